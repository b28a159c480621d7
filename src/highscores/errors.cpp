#include "highscores/errors.h"

#include <cerrno>

namespace highscore_errors {

bool refusesWrite(int errorNumber)
{
    switch (errorNumber) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case E2BIG:
    case ENAMETOOLONG:
    case EISDIR:
    case ETXTBSY:
        return true;
    default:
        return false;
    }
}

bool lacksCall(int errorNumber)
{
    static_assert(ENOTSUP == EOPNOTSUPP, "one value on Linux");
    return errorNumber == ENOSYS || errorNumber == EOPNOTSUPP;
}

bool isStale(int errorNumber)
{
    return errorNumber == ESTALE;
}

bool isTransient(int errorNumber)
{
    static_assert(EWOULDBLOCK == EAGAIN, "one value on Linux");
    return errorNumber == EINTR || errorNumber == EAGAIN;
}

bool mayBeLostServer(int errorNumber)
{
    return errorNumber == EIO;
}

bool isFolder(int errorNumber)
{
    return errorNumber == EISDIR || errorNumber == EPERM;
}

bool lacksUnnamedFiles(int errorNumber)
{
    return lacksCall(errorNumber) || errorNumber == EISDIR || errorNumber == EINVAL;
}

bool lacksFileLocks(int errorNumber)
{
    return lacksCall(errorNumber) || errorNumber == ENOLCK || errorNumber == EINVAL;
}

bool lacksFolderSync(int errorNumber)
{
    return lacksCall(errorNumber) || errorNumber == EINVAL;
}

bool isFileLockConflict(int errorNumber, bool openForWriting)
{
    return errorNumber == EWOULDBLOCK || (errorNumber == EACCES && openForWriting);
}

bool isLockRace(int errorNumber, bool folderThere)
{
    return errorNumber == ENOENT && folderThere;
}

} // namespace highscore_errors
