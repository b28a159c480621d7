// What an errno value tells the save, internal to the highscores unit. Each
// question the save asks of a failed call is answered here, once, so that
// every room decides alike; where one value tells a different thing from
// different calls (a flag an older kernel does not know, a network client's
// word of its own), the call is named, and its dialect is answered here too.
// No other room compares an errno value.
#pragma once

namespace highscore_errors {

// The calls whose answers are read in a dialect of their own.
enum class Call {
    any,         // any call, by the general answers alone
    openUnnamed, // openat with O_TMPFILE, for a new file without a name
    fileLock,    // flock on the file
    syncFolder,  // fsync of a folder
    makeLock,    // symlinkat or mkdirat of the lock beside the file
};

// The folder or the file will not take this write: no permission (or a
// sticky folder), a read-only filesystem, no space or quota left, a name or
// a size beyond the filesystem's limits, a folder or a running program in
// the file's place. The save goes another way, or tells.
bool deniesWrite(int errorNumber);

// The filesystem has no such call, and the caller falls back to another way,
// or does without: ENOSYS, EOPNOTSUPP or ENOTSUP from any call; from
// openUnnamed also EISDIR or EINVAL, as an older kernel answers a flag it
// does not know; from fileLock also ENOLCK (no locks left) or EINVAL (a file
// that takes none); from syncFolder also EINVAL.
bool lacks(Call call, int errorNumber);

// The name stands for another file now: a network client's handle of a
// file or lock that another client has replaced (ESTALE).
bool isStale(int errorNumber);

// The call was interrupted or would have to wait (EINTR, EAGAIN): it is
// made again.
bool isTransient(int errorNumber);

// A network client that has lost its server for a moment (EIO): smbnetfs
// does, for seconds. It is waited out where a wait is bounded anyway.
bool mayBeLostServer(int errorNumber);

// Nothing has the name (ENOENT).
bool isMissing(int errorNumber);

// The name is taken already (EEXIST).
bool isTaken(int errorNumber);

// The folder is in use and cannot be removed yet (EBUSY), as an SMB share
// answers while someone has it open.
bool isInUse(int errorNumber);

// The folder may not be opened by this player (EACCES).
bool isDenied(int errorNumber);

// unlink answered that the name is a folder (EISDIR, or EPERM as POSIX
// words it).
bool isFolder(int errorNumber);

// kill answered that no such process runs (ESRCH), or that one runs that
// this player may not signal (EPERM).
bool isNoProcess(int errorNumber);
bool isOthersProcess(int errorNumber);

// readlink's answer for a name that shows as a link but has no text to
// give: ELOOP or EINVAL.
bool isUnreadableLink(int errorNumber);

// An extended attribute is not there (ENODATA), or does not fit the buffer
// given (ERANGE).
bool isNoAttribute(int errorNumber);
bool isTooLarge(int errorNumber);

// flock found the file locked by another: EWOULDBLOCK, or, from the kernel's
// SMB client, EACCES, where the descriptor is open for writing and so
// cannot have been denied the lock for want of access.
bool isFileLockConflict(int errorNumber, bool openForWriting);

// What an answer of makeLock tells of the lock's name.
enum class LockAnswer {
    taken,       // another game's lock has the name (EEXIST)
    maybeTaken,  // sshfs's word for a name taken, or a true denial (EPERM, EACCES)
    race,        // a network client's memory of a lock that just went (ENOENT, the folder there)
    lostServer,  // a network client that could not reach its server (EIO)
    unavailable, // the folder takes no lock (deniesWrite, lacks, or ENOENT with no folder)
    failed,      // anything else
};
LockAnswer answerOfMakeLock(int errorNumber, bool folderThere);

// Whether an answer of a look at another game's lock says that it has gone,
// or may have, and is to be looked at again: ENOENT (released), ESTALE (a
// client's memory of a lock replaced), or EIO while the wait goes on.
bool lockMayHaveGone(int errorNumber, bool waitGoesOn);

} // namespace highscore_errors
