#include "highscores/path.h"
#include "highscores/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace highscore_path {
namespace {

constexpr int linkHops = 8;

using highscore_system::closeQuietly;

/* Opens the folder part of path, relative to the folder at, and sets base
 * to its last name. -1 if the folder cannot be opened. */
int openFolderOf(int at, char (&path)[PATH_MAX], char (&base)[PATH_MAX])
{
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::memcpy(base, path, sizeof base);
        return openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    std::memcpy(base, slash + 1, std::strlen(slash + 1) + 1);
    slash[slash == path ? 1 : 0] = '\0';
    return openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

bool copyPath(char (&to)[PATH_MAX], const char *text)
{
    const size_t length = strnlen(text, sizeof to);
    if (length == sizeof to) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(to, text, length + 1);
    return true;
}

/* A link that someone else planted in a shared folder must not turn a save
 * into a write to a file of the planter's choice. */
Resolution resolve(const char *fileName, int &folder, char (&base)[PATH_MAX])
{
    char path[PATH_MAX];
    if (!copyPath(path, fileName))
        return Resolution::failed;
    int at = AT_FDCWD;
    for (int hop = 0;; ++hop) {
        const int next = openFolderOf(at, path, base);
        if (at != AT_FDCWD)
            closeQuietly(at);
        if (next == -1)
            return Resolution::failed;
        at = next;
        const int link = openat(at, base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat linkInfo {};
        if (link == -1 || fstat(link, &linkInfo) != 0 || !S_ISLNK(linkInfo.st_mode)) {
            const bool missing = link == -1 && errno == ENOENT;
            if (link != -1)
                closeQuietly(link);
            folder = at;
            return link != -1 || missing ? Resolution::found : Resolution::failed;
        }
        struct stat folderInfo {};
        const bool trusted = linkInfo.st_uid == geteuid() ||
                             (fstat(at, &folderInfo) == 0 && linkInfo.st_uid == folderInfo.st_uid);
        const ssize_t length = trusted && hop < linkHops ? readlinkat(link, "", path, sizeof path - 1) : -1;
        if (hop == linkHops)
            errno = ELOOP;
        closeQuietly(link);
        if (!trusted || length < 0) {
            closeQuietly(at);
            return trusted ? Resolution::failed : Resolution::foreignLink;
        }
        path[length] = '\0';
    }
}

bool stillNamed(int folder, const char *base, int fd)
{
    struct stat held {};
    struct stat named {};
    return fstat(fd, &held) == 0 && fstatat(folder, base, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace highscore_path
