#include "highscores/lockentry.h"
#include "highscores/beside.h"
#include "highscores/errors.h"
#include "highscores/system.h"
#include "highscores/wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace highscore_lockentry {
namespace {

/* How long an SMB share may refuse to remove a folder that someone has open. */
constexpr std::int64_t busyWait = highscore_system::nanosecondsPerSecond;

using highscore_system::closeQuietly;

/* The text of a lock made as a folder: the name of the one entry in it, or
 * empty while its game has yet to make that. -1 if it cannot be read. */
ssize_t readFolderText(int folder, const char *name, LockText &text)
{
    const highscore_system::Descriptor inside(
        openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inside.get() == -1)
        return -1;
    text[0] = '\0';
    highscore_system::forEachName(inside.get(), [&text](const char *entry) {
        const size_t size = std::strlen(entry);
        if (size >= sizeof text)
            return true;
        std::memcpy(text, entry, size + 1);
        return false;
    });
    return static_cast<ssize_t>(std::strlen(text));
}

} // namespace

int read(int folder, const char *name, Entry &entry, bool withText)
{
    struct stat info {};
    if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    ssize_t got = 0;
    bool unreadLink = false;
    if (S_ISLNK(info.st_mode)) {
        got = readlinkat(folder, name, entry.text, sizeof entry.text - 1);
        /* A link that another machine made can show as a link whose text
         * cannot be read (9p mapping links to files for its host): that is
         * a lock of a game unknown, as a regular file is. */
        unreadLink = got < 0 && highscore_errors::isUnreadableLink(errno);
        if (unreadLink)
            got = 0;
    } else if (S_ISDIR(info.st_mode) && withText) {
        got = readFolderText(folder, name, entry.text);
    }
    if (got < 0)
        return errno;
    entry.text[got] = '\0';
    entry.modified = highscore_system::nanosecondsOf(info.st_mtim);
    entry.kind = S_ISLNK(info.st_mode) && !unreadLink ? Kind::link
                 : S_ISDIR(info.st_mode)              ? Kind::folder
                                                      : Kind::file;
    if (entry.kind == Kind::link)
        std::memcpy(entry.key, entry.text, sizeof entry.key);
    else
        std::snprintf(entry.key, sizeof entry.key, "%ju %ju %lld", static_cast<uintmax_t>(info.st_dev),
                      static_cast<uintmax_t>(info.st_ino), static_cast<long long>(entry.modified));
    return 0;
}

/* Makes the lock: a symbolic link that points to the text, made by one
 * call that fails if the name exists, and read back without opening a file.
 * On a network filesystem an open file that loses its name (as a lock does
 * when it is released or broken) can stay behind as a hidden file. Where the
 * filesystem has no symbolic links, or is an SMB share, whose mounts see
 * links alike only where all have the same options, the lock is a folder,
 * made by an exclusive mkdir that every filesystem carries out at once, with
 * the text as the name of a folder inside. So it is where a link answers EIO
 * while nothing stands at the name (rclone's mount refuses every link so);
 * a client that has lost its server answers the look with EIO too.
 * A folder lock that does not show its text is no game's to a game that
 * waits for it: one whose text cannot be made or seen back is removed at
 * once. */
Making make(int folder, const highscore_profile::Profile &profile, const char *name, const LockText &text)
{
    if (!profile.linksAreNoLocks) {
        if (symlinkat(text, folder, name) == 0)
            return {0, false};
        const int error = errno;
        if (highscore_errors::mayBeLostServer(error)) {
            struct stat info {};
            if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0)
                return {EEXIST, false};
            if (!highscore_errors::isMissing(errno))
                return {EIO, false};
        } else if (!highscore_errors::lacks(highscore_errors::Call::any, error)) {
            return {error, false};
        }
    }
    if (mkdirat(folder, name, 0777) != 0)
        return {errno, false};
    const int inside = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = inside == -1 ? errno : mkdirat(inside, text, 0700) == 0 ? 0 : errno;
    if (inside != -1)
        closeQuietly(inside);
    if (error == 0 && !holdsText(folder, name, text))
        error = ENOENT;
    if (error == 0)
        return {0, false};
    removeFolderLock(folder, name, text);
    return {error, true};
}

void removeFolderLock(int folder, const char *name, const char *text)
{
    char textPath[PATH_MAX];
    const int length = std::snprintf(textPath, sizeof textPath, "%s/%s", name, text);
    const bool named = text[0] != '\0' && length > 0 && static_cast<std::size_t>(length) < sizeof textPath;
    if (!named || unlinkat(folder, textPath, AT_REMOVEDIR) != 0) {
        const highscore_system::Descriptor lock(
            openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (lock.get() != -1)
            highscore_system::forEachName(lock.get(), [&lock](const char *entry) {
                unlinkat(lock.get(), entry, AT_REMOVEDIR);
                return true;
            });
    }
    /* An SMB share removes no folder that someone has open, as a game that
     * reads the lock's text has for a moment. */
    highscore_wait::retryUntil(highscore_system::monotonicNow() + busyWait, [folder, name] {
        return unlinkat(folder, name, AT_REMOVEDIR) == 0 || !highscore_errors::isInUse(errno);
    });
}

void remove(int folder, const char *name, const Entry &entry)
{
    if (entry.kind == Kind::folder)
        removeFolderLock(folder, name, entry.text);
    else
        highscore_beside::removeName(folder, name);
}

void removeMade(int folder, const char *name, const LockText &text)
{
    if (unlinkat(folder, name, 0) != 0 && highscore_errors::isFolder(errno))
        removeFolderLock(folder, name, text);
}

bool holdsText(int folder, const char *name, const LockText &text)
{
    char inside[PATH_MAX];
    struct stat info {};
    const int length = std::snprintf(inside, sizeof inside, "%s/%s", name, text);
    return length > 0 && static_cast<size_t>(length) < sizeof inside &&
           fstatat(folder, inside, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

} // namespace highscore_lockentry
