#include "highscore_lock.h"
#include "highscore_dotfiles.h"
#include "highscore_identity.h"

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

/* The text of a lock: "HOST PID MONOTONIC-SERIAL BOOT PIDNS", which tells
 * one game's lock from every other's, even where a filesystem gives a new
 * file the inode number of an old one, and names the machine and process
 * table of its game. BOOT is "-" where it is not known; older games wrote
 * the first three parts only. */
using Token = char[HOST_NAME_MAX + 128];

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

/* A lock as read at one moment. Its key tells it from every other lock: the
 * text of a symbolic link, or the file identity and time of a folder lock,
 * whose text is only read where asked for. The token is empty where it is
 * not read, or while the game that made it has yet to write it. */
struct Holder {
    Token token;
    Token key;
    int64_t modified; /* on the folder's clock */
};

/* How long a folder lock is watched before its text is read. A folder that
 * someone has open cannot be removed on an SMB share, and a client there
 * drops its connection for seconds where a folder goes while it lists it:
 * most locks are released within this time, and are never opened. */
constexpr int64_t folderTextPatience = nanosecondsPerSecond / 5;

/* The text of a lock made as a folder: the name of the one entry in it, or
 * empty while its game has yet to make that. -1 if it cannot be read. */
ssize_t readFolderText(int folder, const char *name, Token &token)
{
    const int inside = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inside == -1)
        return -1;
    alignas(dirent64) char entries[4096];
    token[0] = '\0';
    for (ssize_t got; token[0] == '\0' && (got = getdents64(inside, entries, sizeof entries)) > 0;)
        for (ssize_t at = 0; token[0] == '\0' && at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            at += entry->d_reclen;
            const size_t size = std::strlen(entry->d_name);
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
                size < sizeof token)
                std::memcpy(token, entry->d_name, size + 1);
        }
    closeQuietly(inside);
    return static_cast<ssize_t>(std::strlen(token));
}

/* Reads the lock name in folder: its key, when it was made, and its text:
 * the text a link points to, or, where withText, the one a folder lock
 * holds. False if there is none (errno ENOENT) or it cannot be read. A
 * regular file in its place, which no game of this program makes, reads as
 * a lock with an empty text. */
bool readHolder(int folder, const char *name, Holder &holder, bool withText)
{
    struct stat info {};
    if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    ssize_t got = 0;
    if (S_ISLNK(info.st_mode))
        got = readlinkat(folder, name, holder.token, sizeof holder.token - 1);
    else if (S_ISDIR(info.st_mode) && withText)
        got = readFolderText(folder, name, holder.token);
    if (got < 0)
        return false;
    holder.token[got] = '\0';
    holder.modified = nanosecondsOf(info.st_mtim);
    if (S_ISLNK(info.st_mode))
        std::memcpy(holder.key, holder.token, sizeof holder.key);
    else
        std::snprintf(holder.key, sizeof holder.key, "/%ju %ju %lld", static_cast<uintmax_t>(info.st_dev),
                      static_cast<uintmax_t>(info.st_ino), static_cast<long long>(holder.modified));
    return true;
}

/* The next part of text up to a space or its end, into part; the text
 * after the space, or nullptr where there is no such part. */
const char *nextPart(const char *text, char *part, size_t size)
{
    if (text == nullptr)
        return nullptr;
    const size_t length = std::strcspn(text, " ");
    if (length == 0 || length >= size)
        return nullptr;
    std::memcpy(part, text, length);
    part[length] = '\0';
    return text[length] == ' ' ? text + length + 1 : text + length;
}

/* The game that a token names; of an older game's token, or one that is no
 * token at all, the parts it lacks stay unknown. */
Owner ownerOf(const char *token)
{
    Owner owner{};
    char host[sizeof owner.identity.host] = "";
    char number[32] = "";
    const char *rest = nextPart(nextPart(token, host, sizeof host), number, sizeof number);
    if (rest == nullptr)
        return owner;
    char *end = nullptr;
    const long process = std::strtol(number, &end, 10);
    if (end == number || *end != '\0')
        return owner;
    std::memcpy(owner.identity.host, host, sizeof host);
    owner.process = process;
    char serial[64] = "";
    char boot[sizeof owner.identity.boot] = "";
    rest = nextPart(nextPart(rest, serial, sizeof serial), boot, sizeof boot);
    if (rest == nullptr || std::strcmp(boot, "-") == 0)
        return owner;
    const unsigned long long space = std::strtoull(rest, &end, 10);
    if (end == rest || *end != '\0')
        return owner;
    std::memcpy(owner.identity.boot, boot, sizeof boot);
    owner.identity.pidNamespace = space;
    return owner;
}

/* Whether the lock's game is known to have ended. */
bool holderIsGone(const Holder &holder)
{
    const Owner owner = ownerOf(holder.token);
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
Staleness stalenessOf(int folder, const char *base, const Holder &holder, Watched &watched)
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

/* Makes the lock: a symbolic link that points to the token, made by one
 * call that fails if the name exists, and read back without opening a file.
 * On a network filesystem an open file that loses its name (as a lock does
 * when it is released or broken) can stay behind as a hidden file. Where the
 * filesystem has no symbolic links (an SMB share), the lock is a folder, made
 * by an exclusive mkdir that every filesystem carries out at once, with the
 * token as the name of a folder inside. False with errno set if it exists or
 * cannot be made. */
bool createLock(int folder, const char *name, const Token &token)
{
    if (symlinkat(token, folder, name) == 0)
        return true;
    if ((errno != ENOSYS && errno != EOPNOTSUPP) || mkdirat(folder, name, 0777) != 0)
        return false;
    const int inside = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool written = inside != -1 && mkdirat(inside, token, 0700) == 0;
    if (inside != -1)
        closeQuietly(inside);
    if (!written)
        highscore_dotfiles::removeFolderLock(folder, name, token);
    return written;
}

/* Removes a lock as read: a link or file itself, a folder lock without a
 * listing of it where its text was read. */
void removeLock(int folder, const char *name, const Holder &holder)
{
    if (holder.key[0] == '/')
        highscore_dotfiles::removeFolderLock(folder, name, holder.token);
    else
        highscore_dotfiles::removeName(folder, name);
}

/* Removes a lock this game made with token: a link, or a folder holding it. */
void removeOwnLock(int folder, const char *name, const Token &token)
{
    const int saved = errno;
    if (unlinkat(folder, name, 0) != 0 && (errno == EISDIR || errno == EPERM))
        highscore_dotfiles::removeFolderLock(folder, name, token);
    errno = saved;
}

enum class Break { broken, lost, refused, failed };

/* Breaks a stale lock so that of the games that found it only one can win:
 * the lock is renamed to a name of this game's own, which only one rename
 * can do, and is removed only if it is still the one judged stale. A fresh
 * lock that was renamed instead, made by a game that broke the stale one
 * first, is put back unless a newer one has taken its name. */
Break breakLock(int folder, const char *name, const char *base, const Holder &stale)
{
    char aside[PATH_MAX];
    if (!highscore_dotfiles::lockScratchName(base, aside, sizeof aside))
        return Break::failed;
    if (renameat(folder, name, folder, aside) != 0)
        return errno == ENOENT                     ? Break::lost
               : errno == EPERM || errno == EACCES ? Break::refused
                                                   : Break::failed;
    Holder moved{};
    const bool read = readHolder(folder, aside, moved, true);
    const bool same = read && std::strcmp(moved.token, stale.token) == 0 &&
                      (moved.key[0] == '/' || std::strcmp(moved.key, stale.key) == 0);
    /* Where the name is taken again, the moved lock's game finds at its end
     * that the lock is no longer its own, and leaves it. */
    if (read && !same)
        static_cast<void>(createLock(folder, name, moved.token));
    removeLock(folder, aside, moved);
    return same ? Break::broken : Break::lost;
}

bool makeToken(Token &token)
{
    static unsigned serial = 0;
    const highscore_identity::Identity &self = highscore_identity::self();
    const int length = std::snprintf(token, sizeof token, "%s %ld %lld-%u %s %llu", self.host,
                                     static_cast<long>(getpid()), static_cast<long long>(monotonicNow()),
                                     ++serial, self.boot[0] != '\0' ? self.boot : "-", self.pidNamespace);
    return length > 0 && static_cast<size_t>(length) < sizeof token;
}

/* Whether the lock as read is the one this game holds: its link's text is
 * this game's token, or the folder holds a folder of that name. (A folder's
 * time may read differently from one look to the next where a client keeps
 * it for a while, so it is asked by its text.) */
bool isOwn(const Holder &holder)
{
    if (holder.key[0] != '/')
        return std::strcmp(holder.key, held.key) == 0;
    char inside[PATH_MAX];
    struct stat info {};
    const int length = std::snprintf(inside, sizeof inside, "%s/%s", held.name, held.token);
    return length > 0 && static_cast<size_t>(length) < sizeof inside &&
           fstatat(held.folder, inside, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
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
    if (!highscore_dotfiles::lockName(base, name, sizeof name) || !makeToken(token))
        return Outcome::unavailable;
    Watched watched;
    int refusals = 0;
    const int64_t waitingToldAt = monotonicNow() + nanosecondsPerSecond;
    bool waitingTold = false;
    for (;;) {
        if (createLock(folder, name, token)) {
            held.folder = fcntl(folder, F_DUPFD_CLOEXEC, 3);
            Holder made{};
            if (held.folder == -1 || !readHolder(folder, name, made, false)) {
                const int saved = errno;
                removeOwnLock(folder, name, token);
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
        Holder holder{};
        bool found = readHolder(folder, name, holder, false);
        if (found && holder.key[0] == '/' && std::strcmp(holder.key, watched.key) == 0 &&
            monotonicNow() - watched.since >= folderTextPatience)
            found = readHolder(folder, name, holder, true);
        /* ESTALE: a network client's memory of a lock that another client
         * has replaced; it is looked at again like one that is gone, as is
         * one that a client could not reach (EIO) before the deadline. */
        if (!found && errno != ENOENT && errno != ESTALE && (errno != EIO || monotonicNow() >= deadline))
            return Outcome::failed;
        /* A game releases its lock before it ends, so one seen ended may
         * have released it after it was read: it counts as stale only if it
         * is still there, unchanged, when read again. */
        Holder again{};
        const Staleness staleness = found ? stalenessOf(folder, base, holder, watched) : Staleness::fresh;
        if (staleness != Staleness::fresh && readHolder(folder, name, again, false) &&
            std::strcmp(again.key, holder.key) == 0) {
            switch (breakLock(folder, name, base, holder)) {
            case Break::broken:
                listener.broke(ownerOf(holder.token), staleness == Staleness::ended);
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
        if (found && !waitingTold && monotonicNow() >= waitingToldAt) {
            waitingTold = true;
            listener.waiting(ownerOf(holder.token));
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
        Holder holder{};
        if (readHolder(held.folder, held.name, holder, false)) {
            if (!isOwn(holder))
                break;
            std::memcpy(holder.token, held.token, sizeof holder.token);
            if (holder.key[0] != '/') {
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
                    removeLock(held.folder, aside, holder);
                    break;
                }
                if (errno != EIO) {
                    removeLock(held.folder, held.name, holder);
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
