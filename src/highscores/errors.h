// What an errno value tells the save, internal to the highscores unit. Each
// question the save asks of a failed call is answered here, once, so that
// every room decides alike; a call's own dialect (a flag an older kernel
// does not know, say) is answered here too, built on the general answers.
#pragma once

namespace highscore_errors {

// The folder or the file will not take this write: no permission (or a
// sticky folder), a read-only filesystem, no space or quota left, a name or
// a size beyond the filesystem's limits, a folder or a running program in
// the file's place. The save goes another way, or tells.
bool refusesWrite(int errorNumber);

// The filesystem has no such call (ENOSYS, EOPNOTSUPP, ENOTSUP): the caller
// falls back to another way, or does without.
bool lacksCall(int errorNumber);

// The name stands for another file now: a network client's handle of a
// file or lock that another client has replaced (ESTALE).
bool isStale(int errorNumber);

// The call was interrupted or would have to wait (EINTR, EAGAIN): it is
// made again.
bool isTransient(int errorNumber);

// A network client that has lost its server for a moment (EIO): smbnetfs
// does, for seconds. It is waited out where a wait is bounded anyway.
bool mayBeLostServer(int errorNumber);

// unlink answered that the name is a folder (EISDIR, or EPERM as POSIX
// words it).
bool isFolder(int errorNumber);

// openat with O_TMPFILE found no unnamed files here: the filesystem lacks
// them, or an older kernel takes the flag for O_DIRECTORY (EISDIR) or does
// not know it (EINVAL).
bool lacksUnnamedFiles(int errorNumber);

// flock found no locks on this file: the filesystem lacks them, or has
// none left (ENOLCK), or the file takes none (EINVAL).
bool lacksFileLocks(int errorNumber);

// fsync of a folder is not done on this filesystem (EINVAL).
bool lacksFolderSync(int errorNumber);

// flock found the file locked by another: EWOULDBLOCK, or, from the kernel's
// SMB client, EACCES, where the descriptor is open for writing and so
// cannot have been refused the lock for want of access.
bool isFileLockConflict(int errorNumber, bool openForWriting);

// symlinkat or mkdirat of the lock answered that a name on its path is
// missing (ENOENT), in a folder that is still there: a network client
// answers that where another client's lock has just gone, and the lock is
// to be made again (a folder that takes no new names, as /proc's, answers
// it every time).
bool isLockRace(int errorNumber, bool folderThere);

} // namespace highscore_errors
