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

/* Whether two looks at a name saw one entry, unchanged between them. */
bool sameEntry(const struct stat &first, const struct stat &second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino &&
           first.st_ctim.tv_sec == second.st_ctim.tv_sec && first.st_ctim.tv_nsec == second.st_ctim.tv_nsec;
}

/* A look at a name in a folder, by its name alone. Opening it, even with
 * O_PATH, would make a network client keep the file under a hidden name
 * (".nfs...") for as long as it is open, should another game rename a new
 * file over it meanwhile. A look in flight at that moment can make the NFS
 * client do so too, but only until the look returns: the hidden name is
 * gone then, and the renamed file is the one the name stands for. The look
 * stays, as it comes before the lock: which folder's lock to take is known
 * only once the name is known to be no link. */
enum class Look { notLink, link, foreignLink, failed };

/* Looks at base in folder, and where it is a symbolic link that the player
 * or the folder's owner made, reads its target into target. The link is
 * looked at again after its target is read, so that the target read is the
 * trusted link's even where someone swaps links meanwhile. */
Look lookAt(int folder, const char *base, char (&target)[PATH_MAX], int &error)
{
    struct stat linkInfo {};
    if (fstatat(folder, base, &linkInfo, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return highscore_errors::isMissing(error) ? Look::notLink : Look::failed;
    }
    if (!S_ISLNK(linkInfo.st_mode))
        return Look::notLink;
    struct stat folderInfo {};
    if (linkInfo.st_uid != geteuid() &&
        (fstat(folder, &folderInfo) != 0 || linkInfo.st_uid != folderInfo.st_uid))
        return Look::foreignLink;
    const ssize_t length = readlinkat(folder, base, target, sizeof target - 1);
    struct stat again {};
    if (length < 0 || fstatat(folder, base, &again, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return Look::failed;
    }
    if (!sameEntry(linkInfo, again)) {
        error = EAGAIN;
        return Look::failed;
    }
    target[length] = '\0';
    return Look::link;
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
        const int opening = next == -1 ? errno : 0;
        if (at != AT_FDCWD)
            closeQuietly(at);
        if (next == -1)
            return {Resolution::failed, opening};
        at = next;
        int error = 0;
        const Look look = lookAt(at, place.base, path, error);
        if (look == Look::notLink) {
            place.folder = at;
            place.profile = highscore_profile::profileOf(at);
            return {Resolution::found, 0};
        }
        if (look == Look::link && hop < linkHops)
            continue;
        closeQuietly(at);
        if (look == Look::foreignLink)
            return {Resolution::foreignLink, 0};
        return {Resolution::failed, look == Look::link ? ELOOP : error};
    }
}

bool linksShowReplaced(unsigned long fileLinks, unsigned long folderLinks)
{
    return fileLinks == 0 && folderLinks > 0;
}

Named stillNamed(const Place &place, int fd)
{
    struct stat held {};
    if (fstat(fd, &held) != 0)
        return {Naming::failed, errno};
    /* Asked past the client's caches, a FUSE or network filesystem also
     * renews the length that reads of the file stop at: one cached from
     * before another machine replaced the file would cut the read short.
     * virtiofs shows a file replaced on the host by no links, while the
     * name that was opened still leads to it from the client's cache; a
     * filesystem that shows no links at all, its folder's neither, is not
     * taken for that. */
    struct statx fresh {};
    struct stat folder {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_NLINK, &fresh) != 0) {
        if (highscore_errors::isStale(errno))
            return {Naming::failed, errno};
    } else if (fresh.stx_nlink == 0 && fstat(place.folder, &folder) == 0 &&
               linksShowReplaced(fresh.stx_nlink, folder.st_nlink)) {
        return {Naming::failed, ESTALE};
    }
    struct stat named {};
    if (fstatat(place.folder, place.base, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return {highscore_errors::isMissing(errno) ? Naming::other : Naming::failed, errno};
    return {held.st_dev == named.st_dev && held.st_ino == named.st_ino ? Naming::same : Naming::other, 0};
}

} // namespace highscore_path
