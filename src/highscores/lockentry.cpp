#include "highscores/lockentry.h"
#include "highscores/beside.h"
#include "highscores/errors.h"
#include "highscores/system.h"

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

/* Whether folder is on an SMB share through the kernel's client. That
 * client makes symbolic links only as files of a kind of its own, and only
 * where mounted with mfsymlinks; a mount without the option sees them as
 * plain files. */
bool isSmbShare(int folder)
{
    return isSmbFilesystem(highscore_system::filesystemType(folder));
}

} // namespace

bool isSmbFilesystem(std::uint32_t type)
{
    constexpr std::uint32_t smb1Magic = 0xFF534D42;
    constexpr std::uint32_t smb2Magic = 0xFE534D42;
    return type == smb1Magic || type == smb2Magic;
}

bool read(int folder, const char *name, Entry &entry, bool withText)
{
    struct stat info {};
    if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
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
        return false;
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
    return true;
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
 * a client that has lost its server answers the look with EIO too. False
 * with errno set if it exists or cannot be made. */
bool make(int folder, const char *name, const LockText &text)
{
    if (!isSmbShare(folder)) {
        if (symlinkat(text, folder, name) == 0)
            return true;
        if (highscore_errors::mayBeLostServer(errno)) {
            struct stat info {};
            const bool standing = fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
            if (standing || !highscore_errors::isMissing(errno)) {
                errno = standing ? EEXIST : EIO;
                return false;
            }
        } else if (!highscore_errors::lacks(highscore_errors::Call::any, errno)) {
            return false;
        }
    }
    if (mkdirat(folder, name, 0777) != 0)
        return false;
    const int inside = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool written = inside != -1 && mkdirat(inside, text, 0700) == 0;
    if (inside != -1)
        closeQuietly(inside);
    if (!written)
        highscore_beside::removeFolderLock(folder, name, text);
    return written;
}

void remove(int folder, const char *name, const Entry &entry)
{
    if (entry.kind == Kind::folder)
        highscore_beside::removeFolderLock(folder, name, entry.text);
    else
        highscore_beside::removeName(folder, name);
}

void removeMade(int folder, const char *name, const LockText &text)
{
    const int saved = errno;
    if (unlinkat(folder, name, 0) != 0 && highscore_errors::isFolder(errno))
        highscore_beside::removeFolderLock(folder, name, text);
    errno = saved;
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
