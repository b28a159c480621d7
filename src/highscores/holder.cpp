#include "highscores/holder.h"
#include "highscores/beside.h"
#include "highscores/errors.h"
#include "highscores/identity.h"
#include "highscores/system.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace highscore_holder {
namespace {

using highscore_system::monotonicNow;

/* How long a folder lock is watched before its text is read. A folder that
 * someone has open cannot be removed on an SMB share, and a client there
 * drops its connection for seconds where a folder goes while it lists it:
 * most locks are released within this time, and are never opened. */
constexpr std::int64_t folderTextReadAfter = highscore_system::nanosecondsPerSecond / 5;

/* Whether the lock's game is known to have ended. */
bool holderIsGone(const Entry &holder)
{
    const highscore_identity::Owner owner = highscore_identity::ownerOf(holder.text);
    return highscore_identity::hasEnded(owner.identity, owner.process);
}

} // namespace

/* No two machines' clocks are ever compared. The watch starts when the
 * folder's clock was read, not when the look began: a look that a network
 * filesystem holds up for seconds is counted once, in the clock's reading,
 * and the age is never more than the lock's true age. */
Staleness stalenessOf(int folder, const char *base, const Entry &holder, Watched &watched)
{
    if (!watched.any || std::strcmp(watched.key, holder.key) != 0) {
        std::memcpy(watched.key, holder.key, sizeof watched.key);
        watched.any = true;
        std::int64_t folderTime = 0;
        watched.since = monotonicNow();
        const bool read = highscore_beside::folderClock(folder, base, folderTime, watched.since);
        watched.ageThen = read && folderTime > holder.modified ? folderTime - holder.modified : 0;
    }
    if (holderIsGone(holder))
        return Staleness::ended;
    return watched.ageThen + (monotonicNow() - watched.since) >= staleAge ? Staleness::heldTooLong
                                                                          : Staleness::fresh;
}

std::int64_t waitEndsAt(const Watched &watched, bool known, std::int64_t deadline)
{
    constexpr std::int64_t clockResolution = highscore_system::nanosecondsPerSecond;
    const std::int64_t staleAt = watched.since + staleAge - watched.ageThen;
    return known && staleAt <= deadline + clockResolution ? deadline + clockResolution : deadline;
}

Judged judge(int folder, const char *base, const char *name, Watched &watched, bool waitGoesOn)
{
    Judged judged{Verdict::fresh, Staleness::fresh, {}, 0};
    Entry &holder = judged.holder;
    int error = highscore_lockentry::read(folder, name, holder, false);
    const bool folderLock = error == 0 && holder.kind == highscore_lockentry::Kind::folder;
    const bool textRead = folderLock && std::strcmp(holder.key, watched.key) == 0 &&
                          monotonicNow() - watched.since >= folderTextReadAfter;
    if (textRead)
        error = highscore_lockentry::read(folder, name, holder, true);
    /* A lock that cannot be found again was released meanwhile, or is a
     * network client's memory of one: that is waited out like a lock. */
    if (error != 0) {
        const Verdict verdict =
            highscore_errors::lockMayHaveGone(error, waitGoesOn) ? Verdict::gone : Verdict::failed;
        return {verdict, Staleness::fresh, {}, error};
    }
    judged.staleness = stalenessOf(folder, base, holder, watched);
    /* A folder lock is judged once its text is read; one that shows none
     * is being made, and is waited for from when this game first saw it. */
    if (folderLock && !textRead) {
        judged.staleness = Staleness::fresh;
    } else if (folderLock && holder.text[0] == '\0') {
        watched.ageThen = 0;
        judged.staleness =
            monotonicNow() - watched.since >= staleAge ? Staleness::noOwnerShown : Staleness::fresh;
    }
    /* A game releases its lock before it ends, so one seen ended may have
     * released it after it was read: it counts as stale only if it is still
     * there, unchanged, when read again. */
    Entry again{};
    if (judged.staleness != Staleness::fresh && highscore_lockentry::read(folder, name, again, false) == 0 &&
        std::strcmp(again.key, holder.key) == 0)
        judged.verdict = Verdict::stale;
    return judged;
}

/* The lock is renamed to a name of this game's own, which only one rename
 * can do, and is removed only if it is still the one judged stale. A fresh
 * lock that was renamed instead, made by a game that broke the stale one
 * first, is put back unless a newer one has taken its name. */
Broken breakStale(int folder, const highscore_profile::Profile &profile, const char *base, const char *name,
                  const Entry &stale)
{
    char aside[PATH_MAX];
    if (!highscore_beside::lockScratchName(base, aside, sizeof aside))
        return {Break::failed, ENAMETOOLONG};
    if (renameat(folder, name, folder, aside) != 0) {
        const int error = errno;
        if (highscore_errors::isMissing(error))
            return {Break::lost, 0};
        return {highscore_errors::deniesWrite(error) ? Break::forbidden : Break::failed, error};
    }
    Entry moved{};
    const bool read = highscore_lockentry::read(folder, aside, moved, true) == 0;
    const bool same =
        read && std::strcmp(moved.text, stale.text) == 0 &&
        (moved.kind == highscore_lockentry::Kind::folder || std::strcmp(moved.key, stale.key) == 0);
    /* Where the name is taken again, the moved lock's game finds at its end
     * that the lock is no longer its own, and leaves it. */
    if (read && !same)
        static_cast<void>(highscore_lockentry::make(folder, profile, name, moved.text).error);
    highscore_lockentry::remove(folder, aside, moved);
    return {same ? Break::broken : Break::lost, 0};
}

} // namespace highscore_holder
