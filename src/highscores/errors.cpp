/*
 * Sorts errno values into the answers that callers act on, without state or side effects. The same
 * number can mean different things after different calls, EPERM standing for a folder in isFolder
 * but for another user's process in isOthersProcess, so a caller must ask the question that fits
 * the call that failed. answerOfMakeLock builds on deniesWrite and lacks for the errors it does
 * not single out.
 */
#include "highscores/errors.h"

#include <cerrno>

namespace highscore_errors {

bool deniesWrite(int errorNumber)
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

bool lacks(Call call, int errorNumber)
{
    // Because the two are equal, the test for EOPNOTSUPP below covers ENOTSUP as well.
    static_assert(ENOTSUP == EOPNOTSUPP, "one value on Linux");
    if (errorNumber == ENOSYS || errorNumber == EOPNOTSUPP)
        return true;
    switch (call) {
    case Call::openUnnamed:
        // EISDIR and EINVAL mean a missing feature only after this call; deniesWrite counts EISDIR
        // as a refusal instead.
        return errorNumber == EISDIR || errorNumber == EINVAL;
    case Call::fileLock:
        return errorNumber == ENOLCK || errorNumber == EINVAL;
    case Call::syncFolder:
        return errorNumber == EINVAL;
    case Call::any:
    case Call::makeLock:
        return false;
    }
    return false;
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

bool isMissing(int errorNumber)
{
    return errorNumber == ENOENT;
}

bool isTaken(int errorNumber)
{
    return errorNumber == EEXIST;
}

bool isInUse(int errorNumber)
{
    return errorNumber == EBUSY;
}

bool isDenied(int errorNumber)
{
    return errorNumber == EACCES;
}

bool isFolder(int errorNumber)
{
    // EPERM may also be a plain refusal, so a true result is only a reason to try the name as a
    // folder.
    return errorNumber == EISDIR || errorNumber == EPERM;
}

bool isNoProcess(int errorNumber)
{
    return errorNumber == ESRCH;
}

bool isOthersProcess(int errorNumber)
{
    return errorNumber == EPERM;
}

bool isUnreadableLink(int errorNumber)
{
    return errorNumber == ELOOP || errorNumber == EINVAL;
}

bool isNoAttribute(int errorNumber)
{
    return errorNumber == ENODATA;
}

bool isTooLarge(int errorNumber)
{
    return errorNumber == ERANGE;
}

bool isFileLockConflict(int errorNumber, bool openForWriting)
{
    // EACCES counts as another holder's lock only on a descriptor open for writing; EWOULDBLOCK
    // counts on either kind.
    return errorNumber == EWOULDBLOCK || (errorNumber == EACCES && openForWriting);
}

/* SFTP has no word for "exists": sshfs tells a lost race for the name as
 * EPERM. A network client answers ENOENT for a moment where another
 * client's lock has just gone; where the folder itself is gone, or takes no
 * new name (as /proc's), that is the folder's answer instead. */
LockAnswer answerOfMakeLock(int errorNumber, bool folderThere)
{
    if (errorNumber == EEXIST)
        return LockAnswer::taken;
    // Must come before deniesWrite, which holds both numbers and would turn a possibly lost race
    // into unavailable.
    if (errorNumber == EPERM || errorNumber == EACCES)
        return LockAnswer::maybeTaken;
    if (errorNumber == EIO)
        return LockAnswer::lostServer;
    if (errorNumber == ENOENT)
        return folderThere ? LockAnswer::race : LockAnswer::unavailable;
    // ENOSPC, a refusal, and ENOSYS, a missing feature, both give unavailable; a number in neither
    // group, such as EMFILE, gives failed.
    return deniesWrite(errorNumber) || lacks(Call::makeLock, errorNumber) ? LockAnswer::unavailable
                                                                          : LockAnswer::failed;
}

bool lockMayHaveGone(int errorNumber, bool waitGoesOn)
{
    // EIO counts only while the wait goes on; once it is over, EIO is no sign that the lock has
    // gone.
    return errorNumber == ENOENT || errorNumber == ESTALE || (errorNumber == EIO && waitGoesOn);
}

} // namespace highscore_errors
