#include "highscores/takeover.h"
#include "highscores/errors.h"

#include <linux/limits.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace highscore_takeover {
namespace {

/* A change the new file was refused: cannotCarry where the system will
 * not let it have it, else failed. */
TakenOver deniedOrFailed(int error)
{
    return {highscore_errors::deniesWrite(error) ? Outcome::cannotCarry : Outcome::failed, error};
}

/* Gives the temporary file the old file's owner, group and permission bits,
 * so that every player who could use the old file can use the new one. */
TakenOver takeOverOwnership(int fd, const struct stat &old)
{
    struct stat made {};
    if (fstat(fd, &made) != 0)
        return {Outcome::failed, errno};
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) && fchown(fd, old.st_uid, old.st_gid) != 0)
        return deniedOrFailed(errno);
    if (fchmod(fd, old.st_mode & 07777) != 0)
        return deniedOrFailed(errno);
    return {Outcome::done, 0};
}

bool startsWith(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

/* What a look at one user attribute and at the ACL tells of the file's
 * attributes: that the filesystem keeps neither kind, so that there is
 * nothing to carry over and the list is not asked for (an SMB share through
 * FUSE answers a listing with an I/O error and drops its connection for
 * seconds); that it may keep some; or nothing, where a look answers EIO
 * (rclone's mount answers every look so), and a rewrite in place keeps
 * whatever the file has. */
enum class Attributes { none, some, untold };

Attributes attributesOf(int fd)
{
    for (const char *name : {"user.pairhunt", "system.posix_acl_access"}) {
        if (fgetxattr(fd, name, nullptr, 0) >= 0)
            return Attributes::some;
        if (highscore_errors::mayBeLostServer(errno))
            return Attributes::untold;
        if (!highscore_errors::lacks(highscore_errors::Call::any, errno))
            return Attributes::some;
    }
    return Attributes::none;
}

/* The attributes a new file takes over: the access ACL, as POSIX words it
 * or as NFSv4 does (an NFSv4 client lists one for every file, read and set
 * whole as this attribute), and the user attributes. */
bool isCarried(const char *name)
{
    return std::strcmp(name, "system.posix_acl_access") == 0 || std::strcmp(name, "system.nfs4_acl") == 0 ||
           startsWith(name, "user.");
}

/* Gives the temporary file the old file's access ACL and user attributes,
 * so that the players an ACL names keep their access. Security labels are
 * the kernel's to set. An attribute of another kind, or one the system
 * will not let the new file have, cannot be carried over. */
TakenOver carryAttributes(int from, int to)
{
    static char names[XATTR_LIST_MAX];
    static char value[XATTR_SIZE_MAX];
    switch (attributesOf(from)) {
    case Attributes::none:
        return {Outcome::done, 0};
    case Attributes::untold:
        return {Outcome::cannotCarry, 0};
    case Attributes::some:
        break;
    }
    const ssize_t listed = flistxattr(from, names, sizeof names);
    if (listed < 0) {
        const int error = errno;
        if (highscore_errors::lacks(highscore_errors::Call::any, error))
            return {Outcome::done, 0};
        return {highscore_errors::isTooLarge(error) ? Outcome::cannotCarry : Outcome::failed, error};
    }
    for (const char *name = names; name < names + listed; name += std::strlen(name) + 1) {
        if (startsWith(name, "security."))
            continue;
        if (!isCarried(name))
            return {Outcome::cannotCarry, 0};
        const ssize_t size = fgetxattr(from, name, value, sizeof value);
        if (size < 0 && highscore_errors::isNoAttribute(errno))
            continue;
        if (size < 0)
            return {highscore_errors::isTooLarge(errno) ? Outcome::cannotCarry : Outcome::failed, errno};
        if (fsetxattr(to, name, value, static_cast<size_t>(size), 0) != 0)
            return highscore_errors::lacks(highscore_errors::Call::any, errno)
                       ? TakenOver{Outcome::cannotCarry, errno}
                       : deniedOrFailed(errno);
    }
    return {Outcome::done, 0};
}

} // namespace

TakenOver takeOver(int from, const struct stat &old, int to)
{
    const TakenOver attributes = carryAttributes(from, to);
    return attributes.outcome == Outcome::done ? takeOverOwnership(to, old) : attributes;
}

} // namespace highscore_takeover
