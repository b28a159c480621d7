#include "highscore_lock.h"
#include "highscore_dotfiles.h"
#include "highscore_identity.h"
#include "highscore_lockentry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace highscore_lock {
namespace {

constexpr int64_t nanosecondsPerSecond = 1000000000;
constexpr int refusalsBelieved = 5;
constexpr int64_t clockResolution = nanosecondsPerSecond;

int64_t nanosecondsOf(const timespec &time)
{
    return int64_t{time.tv_sec} * nanosecondsPerSecond + time.tv_nsec;
}

int64_t monotonicNow()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return nanosecondsOf(time);
}

/* A signal that the caller holds back is waiting to end the program. */
bool heldSignalPending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && !sigisemptyset(&pending);
}

void pauseBriefly()
{
    const timespec pause{0, 10000000L};
    nanosleep(&pause, nullptr);
}

void closeQuietly(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
}

using highscore_identity::Token;
using highscore_lockentry::Entry;

/* The lock this game holds: a descriptor of its folder of its own, so
 * that the caller may close and reopen the folder meanwhile, and the key
 * that tells it from every other lock. */
struct HeldLock {
    int folder = -1;
    char base[PATH_MAX] = "";
    char name[PATH_MAX] = "";
    Token key = "";
    Token token = "";
};

HeldLock held;

/* How long a folder lock is watched before its text is read. A folder that
 * someone has open cannot be removed on an SMB share, and a client there
 * drops its connection for seconds where a folder goes while it lists it:
 * most locks are released within this time, and are never opened. */
constexpr int64_t folderTextPatience = nanosecondsPerSecond / 5;

/* Whether the lock's game is known to have ended. */
bool holderIsGone(const Entry &holder)
{
    const highscore_identity::Owner owner = highscore_identity::ownerOf(holder.token);
    return highscore_identity::hasEnded(owner.identity, owner.process);
}

/* A lock found held, as this game has watched it: since when, and how old
 * the folder's clock said it was then. */
struct Watched {
    Token key = "";
    bool any = false;
    int64_t since = 0;
    int64_t ageThen = 0;
};

enum class Staleness { fresh, ended, heldTooLong };

/* Whether the lock is stale: its game is known to have ended, or it is older
 * than the patience. Its age is the folder clock's when it was first seen,
 * plus the time this game has watched it since, so no two machines' clocks
 * are ever compared. */
Staleness stalenessOf(int folder, const char *base, const Entry &holder, Watched &watched)
{
    const int64_t now = monotonicNow();
    if (!watched.any || std::strcmp(watched.key, holder.key) != 0) {
        std::memcpy(watched.key, holder.key, sizeof watched.key);
        watched.any = true;
        watched.since = now;
        int64_t folderTime = 0;
        watched.ageThen =
            highscore_dotfiles::folderClock(folder, base, folderTime) && folderTime > holder.modified
                ? folderTime - holder.modified
                : 0;
    }
    if (holderIsGone(holder))
        return Staleness::ended;
    return watched.ageThen + (now - watched.since) >= patience ? Staleness::heldTooLong : Staleness::fresh;
}

enum class Break { broken, lost, refused, failed };

/* Breaks a stale lock so that of the games that found it only one can win:
 * the lock is renamed to a name of this game's own, which only one rename
 * can do, and is removed only if it is still the one judged stale. A fresh
 * lock that was renamed instead, made by a game that broke the stale one
 * first, is put back unless a newer one has taken its name. */
Break breakLock(int folder, const char *name, const char *base, const Entry &stale)
{
    char aside[PATH_MAX];
    if (!highscore_dotfiles::lockScratchName(base, aside, sizeof aside))
        return Break::failed;
    if (renameat(folder, name, folder, aside) != 0)
        return errno == ENOENT                     ? Break::lost
               : errno == EPERM || errno == EACCES ? Break::refused
                                                   : Break::failed;
    Entry moved{};
    const bool read = highscore_lockentry::read(folder, aside, moved, true);
    const bool same =
        read && std::strcmp(moved.token, stale.token) == 0 &&
        (moved.kind == highscore_lockentry::Kind::folder || std::strcmp(moved.key, stale.key) == 0);
    /* Where the name is taken again, the moved lock's game finds at its end
     * that the lock is no longer its own, and leaves it. */
    if (read && !same)
        static_cast<void>(highscore_lockentry::make(folder, name, moved.token));
    highscore_lockentry::remove(folder, aside, moved);
    return same ? Break::broken : Break::lost;
}

/* Whether the lock as read is the one this game holds. */
bool isOwn(const Entry &entry)
{
    return entry.kind == highscore_lockentry::Kind::folder
               ? highscore_lockentry::holdsText(held.folder, held.name, held.token)
               : std::strcmp(entry.key, held.key) == 0;
}

} // namespace

int64_t deadlineFromNow()
{
    return monotonicNow() + patience;
}

Outcome takeFolderLock(int folder, const char *base, int64_t deadline, const Listener &listener)
{
    releaseFolderLock();
    char name[PATH_MAX];
    Token token;
    if (!highscore_dotfiles::lockName(base, name, sizeof name) || !highscore_identity::makeToken(token))
        return Outcome::unavailable;
    Watched watched;
    int refusals = 0;
    const int64_t waitingToldAt = monotonicNow() + nanosecondsPerSecond;
    bool waitingTold = false;
    for (;;) {
        if (highscore_lockentry::make(folder, name, token)) {
            held.folder = fcntl(folder, F_DUPFD_CLOEXEC, 3);
            Entry made{};
            if (held.folder == -1 || !highscore_lockentry::read(folder, name, made, false)) {
                const int saved = errno;
                highscore_lockentry::removeMade(folder, name, token);
                if (held.folder != -1)
                    closeQuietly(held.folder);
                held.folder = -1;
                errno = saved;
                return Outcome::failed;
            }
            std::memcpy(held.name, name, sizeof held.name);
            std::snprintf(held.base, sizeof held.base, "%s", base);
            std::memcpy(held.key, made.key, sizeof held.key);
            std::memcpy(held.token, token, sizeof held.token);
            return Outcome::held;
        }
        /* SFTP has no word for "exists": sshfs tells a lost race for the
         * name as EPERM. A refusal counts as one only while no lock is
         * there, and only once it has been seen a few times in a row. */
        if (errno == EPERM || errno == EACCES) {
            const int refusal = errno;
            if (faccessat(folder, name, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
                errno = EEXIST;
            } else if (++refusals < refusalsBelieved) {
                pauseBriefly();
                continue;
            } else {
                errno = refusal;
            }
        }
        /* A network client that has lost its server for a moment (smbnetfs
         * does, for seconds) answers EIO: that is waited out until the
         * deadline, and told as the failure only then. */
        if (errno == EIO && monotonicNow() < deadline) {
            pauseBriefly();
            continue;
        }
        if (errno != EEXIST)
            return errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOSPC ||
                           errno == EDQUOT || errno == EFBIG || errno == ENAMETOOLONG ||
                           errno == EOPNOTSUPP || errno == ENOENT
                       ? Outcome::unavailable
                       : Outcome::failed;
        /* A lock that cannot be found again was released meanwhile, or is
         * a network client's memory of one: that is waited out like a lock. */
        Entry holder{};
        bool found = highscore_lockentry::read(folder, name, holder, false);
        if (found && holder.kind == highscore_lockentry::Kind::folder &&
            std::strcmp(holder.key, watched.key) == 0 && monotonicNow() - watched.since >= folderTextPatience)
            found = highscore_lockentry::read(folder, name, holder, true);
        /* ESTALE: a network client's memory of a lock that another client
         * has replaced; it is looked at again like one that is gone, as is
         * one that a client could not reach (EIO) before the deadline. */
        if (!found && errno != ENOENT && errno != ESTALE && (errno != EIO || monotonicNow() >= deadline))
            return Outcome::failed;
        /* A game releases its lock before it ends, so one seen ended may
         * have released it after it was read: it counts as stale only if it
         * is still there, unchanged, when read again. */
        Entry again{};
        const Staleness staleness = found ? stalenessOf(folder, base, holder, watched) : Staleness::fresh;
        if (staleness != Staleness::fresh && highscore_lockentry::read(folder, name, again, false) &&
            std::strcmp(again.key, holder.key) == 0) {
            switch (breakLock(folder, name, base, holder)) {
            case Break::broken:
                listener.broke(highscore_identity::ownerOf(holder.token), staleness == Staleness::ended);
                continue;
            case Break::lost:
                continue;
            case Break::refused:
                return Outcome::unavailable;
            case Break::failed:
                return Outcome::failed;
            }
        }
        if (heldSignalPending())
            return Outcome::interrupted;
        if (found && holder.token[0] != '\0' && !waitingTold && monotonicNow() >= waitingToldAt) {
            waitingTold = true;
            listener.waiting(highscore_identity::ownerOf(holder.token));
        }
        /* A lock that was there before the wait began is stale by the
         * deadline, give or take the folder clock's resolution: it is given
         * that much longer rather than called busy a moment too soon. */
        const int64_t staleAt = watched.since + patience - watched.ageThen;
        if (monotonicNow() >= deadline && !(found && staleAt <= deadline + clockResolution))
            return Outcome::busy;
        pauseBriefly();
    }
}

void releaseFolderLock()
{
    if (held.folder == -1)
        return;
    /* A client that has lost its server for a moment (EIO) is given a few
     * seconds: a lock left behind would hold every other game up for the
     * whole patience. */
    const int64_t giveUpAt = monotonicNow() + 5 * nanosecondsPerSecond;
    for (;;) {
        Entry holder{};
        if (highscore_lockentry::read(held.folder, held.name, holder, false)) {
            if (!isOwn(holder))
                break;
            std::memcpy(holder.token, held.token, sizeof holder.token);
            if (holder.kind != highscore_lockentry::Kind::folder) {
                if (unlinkat(held.folder, held.name, 0) == 0 || errno != EIO)
                    break;
            } else {
                /* A folder is renamed out of the lock's way before it is
                 * removed: on an SMB share a name is "delete pending" while
                 * its folder goes, and a client that looks at it then drops
                 * its connection for seconds. */
                char aside[PATH_MAX];
                if (!highscore_dotfiles::lockScratchName(held.base, aside, sizeof aside))
                    break;
                if (renameat(held.folder, held.name, held.folder, aside) == 0) {
                    highscore_lockentry::remove(held.folder, aside, holder);
                    break;
                }
                if (errno != EIO) {
                    highscore_lockentry::remove(held.folder, held.name, holder);
                    break;
                }
            }
        }
        if (errno != EIO || monotonicNow() >= giveUpAt)
            break;
        pauseBriefly();
    }
    closeQuietly(held.folder);
    held = HeldLock{};
}

bool holdsFolderLock()
{
    return held.folder != -1;
}

Outcome waitForFileLock(int fd, int64_t deadline)
{
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return Outcome::held;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL ? Outcome::unavailable
                                                                             : Outcome::failed;
        if (heldSignalPending())
            return Outcome::interrupted;
        if (monotonicNow() >= deadline)
            return Outcome::busy;
        pauseBriefly();
    }
}

} // namespace highscore_lock
