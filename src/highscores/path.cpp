#include "highscores/path.h"
#include "highscores/errors.h"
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

/* Copies text into a buffer of PATH_MAX bytes, cut where it does not fit;
 * false then. */
bool copyPath(char (&to)[PATH_MAX], const char *text)
{
    const size_t length = strnlen(text, sizeof to - 1);
    std::memcpy(to, text, length);
    to[length] = '\0';
    return text[length] == '\0';
}

} // namespace

/* A link that someone else planted in a shared folder must not turn a save
 * into a write to a file of the planter's choice. */
Resolved resolve(const char *fileName, Place &place)
{
    char path[PATH_MAX];
    const bool fits = copyPath(place.shown, fileName);
    if (!fits || !copyPath(path, fileName))
        return {Resolution::failed, ENAMETOOLONG};
    int at = AT_FDCWD;
    for (int hop = 0;; ++hop) {
        const int next = openFolderOf(at, path, place.base);
        if (at != AT_FDCWD)
            closeQuietly(at);
        if (next == -1)
            return {Resolution::failed, errno};
        at = next;
        const int link = openat(at, place.base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat linkInfo {};
        if (link == -1 || fstat(link, &linkInfo) != 0 || !S_ISLNK(linkInfo.st_mode)) {
            const int error = errno;
            const bool missing = link == -1 && highscore_errors::isMissing(error);
            if (link != -1)
                closeQuietly(link);
            if (link == -1 && !missing) {
                closeQuietly(at);
                return {Resolution::failed, error};
            }
            place.folder = at;
            return {Resolution::found, 0};
        }
        struct stat folderInfo {};
        const bool trusted = linkInfo.st_uid == geteuid() ||
                             (fstat(at, &folderInfo) == 0 && linkInfo.st_uid == folderInfo.st_uid);
        const ssize_t length = trusted && hop < linkHops ? readlinkat(link, "", path, sizeof path - 1) : -1;
        const int error = hop == linkHops ? ELOOP : errno;
        closeQuietly(link);
        if (!trusted || length < 0) {
            closeQuietly(at);
            return {trusted ? Resolution::failed : Resolution::foreignLink, error};
        }
        path[length] = '\0';
    }
}

bool stillNamed(const Place &place, int fd)
{
    struct stat held {};
    struct stat named {};
    return fstat(fd, &held) == 0 && fstatat(place.folder, place.base, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace highscore_path
