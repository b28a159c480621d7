#include "highscores/lock.h"
#include "highscores/beside.h"
#include "highscores/errors.h"
#include "highscores/identity.h"
#include "highscores/lockentry.h"
#include "highscores/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

namespace highscore_lock {
namespace {

using highscore_system::closeQuietly;
using highscore_system::monotonicNow;
using highscore_system::nanosecondsPerSecond;
using highscore_system::pauseBriefly;

constexpr int refusalsBelieved = 5;
constexpr int64_t clockResolution = nanosecondsPerSecond;
constexpr int64_t waitingToldAfter = nanosecondsPerSecond;
constexpr int64_t releaseRetryLimit = 5 * nanosecondsPerSecond;

/* A signal that the caller holds back is waiting to end the program. */
bool heldSignalPending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && !sigisemptyset(&pending);
}

using highscore_identity::LockText;
using highscore_lockentry::Entry;
using highscore_lockentry::Key;

/* The lock this game holds: a descriptor of its folder of its own, so
 * that the caller may close and reopen the folder meanwhile, and the key
 * that tells it from every other lock. */
struct HeldLock {
    int folder = -1;
    char base[PATH_MAX] = "";
    char name[PATH_MAX] = "";
    Key key = "";
    LockText text = "";
};

HeldLock ownLock;

/* How long a folder lock is watched before its text is read. A folder that
 * someone has open cannot be removed on an SMB share, and a client there
 * drops its connection for seconds where a folder goes while it lists it:
 * most locks are released within this time, and are never opened. */
constexpr int64_t folderTextReadAfter = nanosecondsPerSecond / 5;

/* Whether the lock's game is known to have ended. */
bool holderIsGone(const Entry &holder)
{
    const highscore_identity::Owner owner = highscore_identity::ownerOf(holder.text);
    return highscore_identity::hasEnded(owner.identity, owner.process);
}

/* A lock found held, as this game has watched it: since when, and how old
 * the folder's clock said it was then. */
struct Watched {
    Key key = "";
    bool any = false;
    int64_t since = 0;
    int64_t ageThen = 0;
};

enum class Staleness { fresh, ended, heldTooLong };

/* Whether the lock is stale: its game is known to have ended, or it is older
 * than the stale age. Its age is the folder clock's when it was first seen,
 * plus the time this game has watched it since, so no two machines' clocks
 * are ever compared. The watch starts when the folder's clock was read, not
 * when the look began: a look that a network filesystem holds up for
 * seconds is counted once, in the clock's reading, and the age is never
 * more than the lock's true age. */
Staleness stalenessOf(int folder, const char *base, const Entry &holder, Watched &watched)
{
    if (!watched.any || std::strcmp(watched.key, holder.key) != 0) {
        std::memcpy(watched.key, holder.key, sizeof watched.key);
        watched.any = true;
        int64_t folderTime = 0;
        watched.since = monotonicNow();
        const bool read = highscore_beside::folderClock(folder, base, folderTime, watched.since);
        watched.ageThen = read && folderTime > holder.modified ? folderTime - holder.modified : 0;
    }
    if (holderIsGone(holder))
        return Staleness::ended;
    return watched.ageThen + (monotonicNow() - watched.since) >= staleAge ? Staleness::heldTooLong
                                                                          : Staleness::fresh;
}

/* What breaking a stale lock came to: broken by this game; lost to another
 * game, which moved or renewed it first; forbidden by the folder, which
 * lets no one but the lock's owner move it (a sticky folder) or takes no
 * change; or failed, with errno set. */
enum class Break { broken, lost, forbidden, failed };

/* Breaks a stale lock so that of the games that found it only one can win:
 * the lock is renamed to a name of this game's own, which only one rename
 * can do, and is removed only if it is still the one judged stale. A fresh
 * lock that was renamed instead, made by a game that broke the stale one
 * first, is put back unless a newer one has taken its name. */
Break breakLock(int folder, const char *name, const char *base, const Entry &stale)
{
    char aside[PATH_MAX];
    if (!highscore_beside::lockScratchName(base, aside, sizeof aside))
        return Break::failed;
    if (renameat(folder, name, folder, aside) != 0)
        return errno == ENOENT                         ? Break::lost
               : highscore_errors::refusesWrite(errno) ? Break::forbidden
                                                       : Break::failed;
    Entry moved{};
    const bool read = highscore_lockentry::read(folder, aside, moved, true);
    const bool same =
        read && std::strcmp(moved.text, stale.text) == 0 &&
        (moved.kind == highscore_lockentry::Kind::folder || std::strcmp(moved.key, stale.key) == 0);
    /* Where the name is taken again, the moved lock's game finds at its end
     * that the lock is no longer its own, and leaves it. */
    if (read && !same)
        static_cast<void>(highscore_lockentry::make(folder, name, moved.text));
    highscore_lockentry::remove(folder, aside, moved);
    return same ? Break::broken : Break::lost;
}

/* Whether the lock as read is the one this game holds. */
bool isOwn(const Entry &entry)
{
    return entry.kind == highscore_lockentry::Kind::folder
               ? highscore_lockentry::holdsText(ownLock.folder, ownLock.name, ownLock.text)
               : std::strcmp(entry.key, ownLock.key) == 0;
}

/* One game's try to take the lock, from takeLockBeside's start to its end. */
struct Attempt {
    int folder;
    const char *base;
    const Listener &listener;
    std::int64_t startedAt;
    std::int64_t changedHandsAt; /* when this game last saw the lock change holder */
    char name[PATH_MAX] = "";
    LockText text = "";
    Watched watched{};
    int refusalsInARow = 0;
    int racesInARow = 0;
    bool waitingTold = false;
};

/* The end of the wait: the wait limit after the lock last changed hands, or
 * after the wait began, and the queue limit after it began at the latest. */
int64_t deadlineOf(const Attempt &attempt)
{
    return std::min(attempt.changedHandsAt + waitLimit, attempt.startedAt + queueLimit);
}

/* Records the lock just made as this game's own: a descriptor of its folder
 * and the key read back from it. False with errno set, and the lock
 * removed, where either cannot be had. */
bool holdMade(const Attempt &attempt)
{
    ownLock.folder = fcntl(attempt.folder, F_DUPFD_CLOEXEC, 3);
    Entry made{};
    if (ownLock.folder == -1 || !highscore_lockentry::read(attempt.folder, attempt.name, made, false)) {
        const int saved = errno;
        highscore_lockentry::removeMade(attempt.folder, attempt.name, attempt.text);
        if (ownLock.folder != -1)
            closeQuietly(ownLock.folder);
        ownLock.folder = -1;
        errno = saved;
        return false;
    }
    std::memcpy(ownLock.name, attempt.name, sizeof ownLock.name);
    std::snprintf(ownLock.base, sizeof ownLock.base, "%s", attempt.base);
    std::memcpy(ownLock.key, made.key, sizeof ownLock.key);
    std::memcpy(ownLock.text, attempt.text, sizeof ownLock.text);
    return true;
}

/* What one try to make the lock came to: held by this game now; taken by
 * another game; to be tried again after a pause; not to be had in this
 * folder; or failed, with the reason in error. */
enum class Made { held, taken, again, unavailable, failed };

struct Try {
    Made made;
    int error;
};

Try makeLock(Attempt &attempt)
{
    if (highscore_lockentry::make(attempt.folder, attempt.name, attempt.text))
        return holdMade(attempt) ? Try{Made::held, 0} : Try{Made::failed, errno};
    const int error = errno;
    /* SFTP has no word for "exists": sshfs tells a lost race for the name as
     * EPERM. A refusal counts as one only while no lock is there, and only
     * once it has been seen refusalsBelieved times in a row. */
    const bool refusal = error == EPERM || error == EACCES;
    if (refusal && faccessat(attempt.folder, attempt.name, F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
        if (++attempt.refusalsInARow < refusalsBelieved)
            return {Made::again, error};
    } else {
        attempt.refusalsInARow = 0;
        if (refusal || error == EEXIST)
            return {Made::taken, 0};
    }
    /* A network client that has lost its server for a moment (smbnetfs
     * does, for seconds) answers EIO: that is waited out until the
     * deadline, and told as the failure only then. */
    if (highscore_errors::mayBeLostServer(error) && monotonicNow() < deadlineOf(attempt))
        return {Made::again, error};
    /* A network client answers ENOENT for a moment where another client's
     * lock has just gone: while the folder is there, that is a race, and
     * counts as a folder that takes no new name (as /proc's) only once it
     * has been seen refusalsBelieved times in a row. */
    struct stat folder {};
    const bool folderThere = fstat(attempt.folder, &folder) == 0 && folder.st_nlink > 0;
    if (!highscore_errors::isLockRace(error, folderThere))
        attempt.racesInARow = 0;
    else if (++attempt.racesInARow < refusalsBelieved)
        return {Made::again, error};
    /* A folder that takes no lock, or is gone itself (ENOENT), leaves the
     * game to the flock alone. */
    const bool noLockHere =
        highscore_errors::refusesWrite(error) || highscore_errors::lacksCall(error) || error == ENOENT;
    return {noLockHere ? Made::unavailable : Made::failed, error};
}

/* What is known of the lock that stands in this game's way: gone by the
 * time it was read; held by a game that may go on; stale; or not to be
 * read, with the reason in error. */
enum class Verdict { gone, fresh, stale, failed };

struct Judged {
    Verdict verdict;
    Staleness staleness;
    Entry holder;
    int error;
};

Judged judgeHolder(Attempt &attempt)
{
    Judged judged{Verdict::fresh, Staleness::fresh, {}, 0};
    Entry &holder = judged.holder;
    bool found = highscore_lockentry::read(attempt.folder, attempt.name, holder, false);
    if (found && holder.kind == highscore_lockentry::Kind::folder &&
        std::strcmp(holder.key, attempt.watched.key) == 0 &&
        monotonicNow() - attempt.watched.since >= folderTextReadAfter)
        found = highscore_lockentry::read(attempt.folder, attempt.name, holder, true);
    /* A lock that cannot be found again was released meanwhile, or is a
     * network client's memory of one: that is waited out like a lock. So is
     * ESTALE, a client's memory of a lock that another client has replaced,
     * and EIO, a client that could not reach its server, before the
     * deadline. */
    if (!found) {
        const int error = errno;
        const bool lookAgain =
            error == ENOENT || highscore_errors::isStale(error) ||
            (highscore_errors::mayBeLostServer(error) && monotonicNow() < deadlineOf(attempt));
        return {lookAgain ? Verdict::gone : Verdict::failed, Staleness::fresh, {}, error};
    }
    judged.staleness = stalenessOf(attempt.folder, attempt.base, holder, attempt.watched);
    attempt.changedHandsAt = std::max(attempt.changedHandsAt, attempt.watched.since);
    /* A game releases its lock before it ends, so one seen ended may have
     * released it after it was read: it counts as stale only if it is still
     * there, unchanged, when read again. */
    Entry again{};
    if (judged.staleness != Staleness::fresh &&
        highscore_lockentry::read(attempt.folder, attempt.name, again, false) &&
        std::strcmp(again.key, holder.key) == 0)
        judged.verdict = Verdict::stale;
    return judged;
}

/* Waits a moment for the holder as judged: says once, after
 * waitingToldAfter, whose game it waits for, and ends the wait where a held
 * signal is pending or the deadline has come: busy where one holder has kept
 * the lock for the wait limit, queueTooLong where holders have taken turns
 * for the queue limit. Nothing where the wait goes on. */
std::optional<Outcome> waitForHolder(Attempt &attempt, const Judged &judged)
{
    if (heldSignalPending())
        return Outcome::interrupted;
    const bool known = judged.verdict != Verdict::gone;
    if (known && judged.holder.text[0] != '\0' && !attempt.waitingTold &&
        monotonicNow() >= attempt.startedAt + waitingToldAfter) {
        attempt.waitingTold = true;
        attempt.listener.waiting(highscore_identity::ownerOf(judged.holder.text));
    }
    /* A lock that was there before the wait began is stale by the
     * deadline, give or take the folder clock's resolution: it is given
     * that much longer rather than called busy a moment too soon. */
    const Watched &watched = attempt.watched;
    const int64_t staleAt = watched.since + staleAge - watched.ageThen;
    const int64_t deadline = deadlineOf(attempt);
    const int64_t now = monotonicNow();
    if (now >= deadline && !(known && staleAt <= deadline + clockResolution))
        return now - attempt.changedHandsAt >= waitLimit ? Outcome::busy : Outcome::queueTooLong;
    pauseBriefly();
    return std::nullopt;
}

/* Removes the lock this game holds, if it is still its own. True once that
 * is settled: removed, found not to be its own, or failed for good; false
 * where a client that has lost its server asks for another try. */
bool removedOwnLock()
{
    Entry holder{};
    if (!highscore_lockentry::read(ownLock.folder, ownLock.name, holder, false))
        return !highscore_errors::mayBeLostServer(errno);
    if (!isOwn(holder))
        return true;
    std::memcpy(holder.text, ownLock.text, sizeof holder.text);
    if (holder.kind != highscore_lockentry::Kind::folder)
        return unlinkat(ownLock.folder, ownLock.name, 0) == 0 || !highscore_errors::mayBeLostServer(errno);
    /* A folder is renamed out of the lock's way before it is removed: on an
     * SMB share a name is "delete pending" while its folder goes, and a
     * client that looks at it then drops its connection for seconds. */
    char aside[PATH_MAX];
    if (!highscore_beside::lockScratchName(ownLock.base, aside, sizeof aside))
        return true;
    if (renameat(ownLock.folder, ownLock.name, ownLock.folder, aside) == 0) {
        highscore_lockentry::remove(ownLock.folder, aside, holder);
        return true;
    }
    if (highscore_errors::mayBeLostServer(errno))
        return false;
    highscore_lockentry::remove(ownLock.folder, ownLock.name, holder);
    return true;
}

} // namespace

int64_t deadlineFromNow()
{
    return monotonicNow() + waitLimit;
}

Outcome takeLockBeside(int folder, const char *base, const Listener &listener)
{
    releaseLockBeside();
    const int64_t start = monotonicNow();
    Attempt attempt{folder, base, listener, start, start};
    if (!highscore_beside::lockName(base, attempt.name, sizeof attempt.name) ||
        !highscore_identity::makeLockText(attempt.text))
        return Outcome::unavailable;
    for (;;) {
        const Try made = makeLock(attempt);
        switch (made.made) {
        case Made::held:
            return Outcome::held;
        case Made::unavailable:
            return Outcome::unavailable;
        case Made::failed:
            errno = made.error;
            return Outcome::failed;
        case Made::again:
            pauseBriefly();
            continue;
        case Made::taken:
            break;
        }
        const Judged judged = judgeHolder(attempt);
        if (judged.verdict == Verdict::failed) {
            errno = judged.error;
            return Outcome::failed;
        }
        if (judged.verdict == Verdict::stale) {
            switch (breakLock(folder, attempt.name, base, judged.holder)) {
            case Break::broken:
                listener.broke(highscore_identity::ownerOf(judged.holder.text),
                               judged.staleness == Staleness::ended);
                continue;
            case Break::lost:
                continue;
            case Break::forbidden:
                return Outcome::unavailable;
            case Break::failed:
                return Outcome::failed;
            }
        }
        if (const std::optional<Outcome> ended = waitForHolder(attempt, judged))
            return *ended;
    }
}

void releaseLockBeside()
{
    if (ownLock.folder == -1)
        return;
    /* A client that has lost its server for a moment is given a few
     * seconds: a lock left behind would hold every other game up for the
     * whole stale age. */
    const int64_t giveUpAt = monotonicNow() + releaseRetryLimit;
    while (!removedOwnLock() && monotonicNow() < giveUpAt)
        pauseBriefly();
    closeQuietly(ownLock.folder);
    ownLock = HeldLock{};
}

bool holdsLockBeside()
{
    return ownLock.folder != -1;
}

Outcome waitForFileLock(int fd, int64_t deadline)
{
    const int flags = fcntl(fd, F_GETFL);
    const bool openForWriting = flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return Outcome::held;
        if (!highscore_errors::isTransient(errno) &&
            !highscore_errors::isFileLockConflict(errno, openForWriting))
            return highscore_errors::lacksFileLocks(errno) ? Outcome::unavailable : Outcome::failed;
        if (heldSignalPending())
            return Outcome::interrupted;
        if (monotonicNow() >= deadline)
            return Outcome::busy;
        pauseBriefly();
    }
}

} // namespace highscore_lock
