#include "highscores/lock.h"
#include "highscores/beside.h"
#include "highscores/errors.h"
#include "highscores/holder.h"
#include "highscores/system.h"
#include "highscores/wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace highscore_lock {
namespace {

using highscore_holder::Verdict;
using highscore_system::monotonicNow;
using highscore_system::nanosecondsPerSecond;
using highscore_wait::Step;

constexpr int answersBelieved = 5;
constexpr std::int64_t releaseRetryLimit = 5 * nanosecondsPerSecond;
constexpr std::int64_t putBackWait = 2 * nanosecondsPerSecond;

/* One game's try to take the lock, from takeLockBeside's start to its end. */
struct Attempt {
    const Place &place;
    const Listener &listener;
    Breaking breaking;
    std::int64_t startedAt;
    std::int64_t changedHandsAt; /* when this game last saw the lock change holder */
    char name[PATH_MAX] = "";
    highscore_identity::LockText text = "";
    highscore_holder::Watched watched{};
    int deniedInARow = 0;
    int racesInARow = 0;
    std::optional<bool> takesNewLocks{}; /* asked once the races are believed */
    bool waitingTold = false;
};

/* The end of the wait: the wait limit after the lock last changed hands, or
 * after the wait began, and the queue limit after it began at the latest. */
std::int64_t deadlineOf(const Attempt &attempt)
{
    return std::min(attempt.changedHandsAt + waitLimit, attempt.startedAt + queueLimit);
}

/* What one try to make the lock came to: held by this game now; taken by
 * another game; to be tried again after a pause; not to be had in this
 * folder; ended by a held signal; or failed, with the reason in error. */
enum class Made { held, taken, again, unavailable, interrupted, failed };

struct Try {
    Made made;
    int error;
};

/* Whether the lock as read holds this game's text. */
bool holdsOwnText(const Attempt &attempt, const highscore_lockentry::Entry &entry)
{
    return entry.kind == highscore_lockentry::Kind::folder
               ? highscore_lockentry::holdsText(attempt.place.folder, attempt.name, attempt.text)
               : std::strcmp(entry.text, attempt.text) == 0;
}

/* What a lock read back as made shows where a look by its name did not
 * find this game's text in it: a folder whose listing holds that text is
 * held; one that holds no text at all is this game's own, whose text the
 * folder's server lost or hides, and is removed, for the lock to be made
 * anew; anything else is another game's. */
Made madeShows(const Attempt &attempt, const highscore_lockentry::Entry &made)
{
    highscore_lockentry::Entry listed{};
    if (made.kind != highscore_lockentry::Kind::folder ||
        highscore_lockentry::read(attempt.place.folder, attempt.name, listed, true) != 0 ||
        std::strcmp(listed.key, made.key) != 0)
        return Made::taken;
    if (std::strcmp(listed.text, attempt.text) == 0)
        return Made::held;
    if (listed.text[0] != '\0')
        return Made::taken;
    highscore_lockentry::removeFolderLock(attempt.place.folder, attempt.name, attempt.text);
    return Made::again;
}

/* Records the lock just made as held: the key read back from it. A game
 * breaking a stale lock may have moved this one aside just now, in a race
 * it lost, and puts it back at once: a lock found missing is waited for
 * that long, and made anew where it stays missing; one found in another's
 * hands is another's. Where the lock cannot be read, it is removed again. */
Try holdMade(const Attempt &attempt, Held &held)
{
    highscore_lockentry::Entry made{};
    int error = 0;
    const Step step = highscore_wait::retryUntil(monotonicNow() + putBackWait, [&attempt, &made, &error] {
        error = highscore_lockentry::read(attempt.place.folder, attempt.name, made, false);
        return !highscore_errors::isMissing(error);
    });
    if (step == Step::interrupted)
        return {Made::interrupted, 0};
    if (step == Step::expired)
        return {Made::again, error};
    if (error != 0) {
        highscore_lockentry::removeMade(attempt.place.folder, attempt.name, attempt.text);
        return {Made::failed, error};
    }
    if (!holdsOwnText(attempt, made)) {
        if (const Made shown = madeShows(attempt, made); shown != Made::held)
            return {shown, 0};
    }
    std::memcpy(held.name, attempt.name, sizeof held.name);
    std::memcpy(held.key, made.key, sizeof held.key);
    std::memcpy(held.text, attempt.text, sizeof held.text);
    return {Made::held, 0};
}

/* Whether the folder takes a new lock of this game's kind: one is made
 * under this game's scratch name, and removed again. */
bool takesNewLocks(const Attempt &attempt)
{
    char scratch[PATH_MAX];
    if (!highscore_beside::lockScratchName(attempt.place.base, scratch, sizeof scratch))
        return false;
    if (const highscore_lockentry::Making made =
            highscore_lockentry::make(attempt.place.folder, attempt.place.profile, scratch, attempt.text);
        made.error != 0)
        return highscore_errors::isTaken(made.error);
    highscore_lockentry::removeMade(attempt.place.folder, scratch, attempt.text);
    return true;
}

/* A race is believed only in a folder that takes no new lock at all (as
 * /proc's): in one that takes one under the scratch name, a lock that keeps
 * answering ENOENT is held by a game that another client of the folder's
 * server made, which this client does not show yet (davfs2 shows another
 * mount's new folder a second or two late), and is waited for as any
 * other. */
Made afterRace(Attempt &attempt)
{
    if (++attempt.racesInARow < answersBelieved)
        return Made::again;
    if (!attempt.takesNewLocks)
        attempt.takesNewLocks = takesNewLocks(attempt);
    return *attempt.takesNewLocks ? Made::taken : Made::unavailable;
}

/* A denial or a race counts as the folder's answer only once it has been
 * seen answersBelieved times in a row; a client that has lost its server
 * is waited out until the deadline. A folder that takes no lock, or is gone
 * itself, leaves the game to the flock alone. */
Try makeLock(Attempt &attempt, Held &held)
{
    const int folder = attempt.place.folder;
    const highscore_lockentry::Making made =
        highscore_lockentry::make(folder, attempt.place.profile, attempt.name, attempt.text);
    if (made.error == 0)
        return holdMade(attempt, held);
    if (made.textUnseen)
        return {monotonicNow() < deadlineOf(attempt) ? Made::again : Made::failed, made.error};
    const int error = made.error;
    struct stat folderInfo {};
    const bool folderThere = fstat(folder, &folderInfo) == 0 && folderInfo.st_nlink > 0;
    const highscore_errors::LockAnswer answer = highscore_errors::answerOfMakeLock(error, folderThere);
    using highscore_errors::LockAnswer;
    if (answer != LockAnswer::maybeTaken)
        attempt.deniedInARow = 0;
    if (answer != LockAnswer::race)
        attempt.racesInARow = 0;
    switch (answer) {
    case LockAnswer::taken:
        return {Made::taken, 0};
    case LockAnswer::maybeTaken:
        if (faccessat(folder, attempt.name, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
            attempt.deniedInARow = 0;
            return {Made::taken, 0};
        }
        return {++attempt.deniedInARow < answersBelieved ? Made::again : Made::unavailable, error};
    case LockAnswer::race:
        return {afterRace(attempt), error};
    case LockAnswer::lostServer:
        return {monotonicNow() < deadlineOf(attempt) ? Made::again : Made::failed, error};
    case LockAnswer::unavailable:
        return {Made::unavailable, error};
    case LockAnswer::failed:
        break;
    }
    return {Made::failed, error};
}

Outcome endedBy(Step step)
{
    return {step == Step::interrupted ? Status::interrupted : Status::busy, 0};
}

/* Waits a moment for the holder as judged: says once, after
 * waitingToldAfter, whose game it waits for, and ends the wait where a held
 * signal is pending or the deadline has come: busy where one holder has kept
 * the lock for the wait limit, queueTooLong where holders have taken turns
 * for the queue limit. Nothing where the wait goes on. */
std::optional<Outcome> waitForHolder(Attempt &attempt, const highscore_holder::Judged &judged)
{
    const bool known = judged.verdict != Verdict::gone;
    if (known && judged.holder.text[0] != '\0' && !attempt.waitingTold &&
        monotonicNow() >= attempt.startedAt + waitingToldAfter) {
        attempt.waitingTold = true;
        attempt.listener.waiting(attempt.place, highscore_identity::ownerOf(judged.holder.text));
    }
    switch (highscore_wait::pauseBefore(
        highscore_holder::waitEndsAt(attempt.watched, known, deadlineOf(attempt)))) {
    case Step::again:
        return std::nullopt;
    case Step::interrupted:
        return Outcome{Status::interrupted, 0};
    case Step::expired:
        break;
    }
    const bool oneHolder = monotonicNow() - attempt.changedHandsAt >= waitLimit;
    return Outcome{oneHolder ? Status::busy : Status::queueTooLong, 0};
}

BrokenFor brokenFor(highscore_holder::Staleness staleness)
{
    using highscore_holder::Staleness;
    return staleness == Staleness::ended          ? BrokenFor::ended
           : staleness == Staleness::noOwnerShown ? BrokenFor::noOwnerShown
                                                  : BrokenFor::heldTooLong;
}

/* One round of the wait for another game's lock: judged, broken where
 * stale, waited for where not. Nothing where the next round makes the lock
 * again. */
std::optional<Outcome> waitOnce(Attempt &attempt)
{
    const highscore_holder::Judged judged =
        highscore_holder::judge(attempt.place.folder, attempt.place.base, attempt.name, attempt.watched,
                                monotonicNow() < deadlineOf(attempt));
    if (judged.verdict == Verdict::failed)
        return Outcome{Status::failed, judged.error};
    if (judged.verdict != Verdict::gone)
        attempt.changedHandsAt = std::max(attempt.changedHandsAt, attempt.watched.since);
    if (judged.verdict == Verdict::stale && attempt.breaking == Breaking::never)
        return Outcome{Status::unavailable, 0};
    if (judged.verdict == Verdict::stale) {
        const highscore_holder::Broken broken = highscore_holder::breakStale(
            attempt.place.folder, attempt.place.profile, attempt.place.base, attempt.name, judged.holder);
        switch (broken.result) {
        case highscore_holder::Break::broken:
            attempt.listener.broke(attempt.place, highscore_identity::ownerOf(judged.holder.text),
                                   brokenFor(judged.staleness));
            return std::nullopt;
        case highscore_holder::Break::lost:
            return std::nullopt;
        case highscore_holder::Break::forbidden:
            return Outcome{Status::unavailable, broken.error};
        case highscore_holder::Break::failed:
            return Outcome{Status::failed, broken.error};
        }
    }
    return waitForHolder(attempt, judged);
}

/* Whether the lock as read is the one this game holds. */
bool isOwn(const Place &place, const Held &held, const highscore_lockentry::Entry &entry)
{
    return entry.kind == highscore_lockentry::Kind::folder
               ? highscore_lockentry::holdsText(place.folder, held.name, held.text)
               : std::strcmp(entry.key, held.key) == 0;
}

/* Removes the lock this game holds, if it is still its own. True once that
 * is settled: removed, found not to be its own, or failed for good; false
 * where a client that has lost its server asks for another try. */
bool removedOwnLock(const Place &place, const Held &held)
{
    highscore_lockentry::Entry holder{};
    if (const int error = highscore_lockentry::read(place.folder, held.name, holder, false); error != 0)
        return !highscore_errors::mayBeLostServer(error);
    if (!isOwn(place, held, holder))
        return true;
    std::memcpy(holder.text, held.text, sizeof holder.text);
    if (holder.kind != highscore_lockentry::Kind::folder)
        return unlinkat(place.folder, held.name, 0) == 0 || !highscore_errors::mayBeLostServer(errno);
    /* A folder is renamed out of the lock's way before it is removed: on an
     * SMB share a name is "delete pending" while its folder goes, and a
     * client that looks at it then drops its connection for seconds. */
    char aside[PATH_MAX];
    if (!highscore_beside::lockScratchName(place.base, aside, sizeof aside))
        return true;
    if (renameat(place.folder, held.name, place.folder, aside) == 0) {
        highscore_lockentry::remove(place.folder, aside, holder);
        return true;
    }
    if (highscore_errors::mayBeLostServer(errno))
        return false;
    highscore_lockentry::remove(place.folder, held.name, holder);
    return true;
}

} // namespace

std::int64_t deadlineFromNow()
{
    return monotonicNow() + waitLimit;
}

Outcome takeLockBeside(const Place &place, const Listener &listener, Breaking breaking, Held &held)
{
    releaseLockBeside(place, held);
    const std::int64_t start = monotonicNow();
    Attempt attempt{place, listener, breaking, start, start};
    if (!highscore_beside::lockName(place.base, attempt.name, sizeof attempt.name) ||
        !highscore_identity::makeLockText(attempt.text))
        return {Status::unavailable, 0};
    for (;;) {
        const Try made = makeLock(attempt, held);
        switch (made.made) {
        case Made::held:
            return {Status::held, 0};
        case Made::unavailable:
            return {Status::unavailable, made.error};
        case Made::failed:
            return {Status::failed, made.error};
        case Made::interrupted:
            return {Status::interrupted, 0};
        case Made::again:
            if (const Step step = highscore_wait::pauseBefore(deadlineOf(attempt)); step == Step::interrupted)
                return endedBy(step);
            continue;
        case Made::taken:
            break;
        }
        if (const std::optional<Outcome> ended = waitOnce(attempt))
            return *ended;
    }
}

/* A client that has lost its server for a moment is given a few seconds: a
 * lock left behind would hold every other game up for the whole stale
 * age. */
void releaseLockBeside(const Place &place, Held &held)
{
    if (!held.any())
        return;
    highscore_wait::retryUntil(monotonicNow() + releaseRetryLimit,
                               [&place, &held] { return removedOwnLock(place, held); });
    held = Held{};
}

} // namespace highscore_lock
