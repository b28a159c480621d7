// The locks that make the games of one folder take turns, internal to the
// highscores unit: a lock beside the highscore file, a symbolic link made by
// one exclusive call that network filesystems carry to their server, so that
// it holds across machines; and flock on the file itself, for folders where
// no such lock can be made.
//
// Every wait is bounded by one deadline and ends at once when a signal that
// the game holds back is pending. Nothing here allocates.
#pragma once

#include <climits>
#include <cstdint>

namespace highscore_lock {

enum class Outcome { held, unavailable, busy, interrupted, failed };

// The host and process that a lock's text names; "?" and 0 where it names
// none.
struct Owner {
    char host[HOST_NAME_MAX + 1] = "?";
    long process = 0;
};

// The deadline of a wait that starts now: ten seconds on the monotonic clock.
std::int64_t deadlineFromNow();

// Makes the lock ".BASE.lock" in folder, a symbolic link to a text that names
// this host and this process, waiting until the deadline for another game to remove
// its own. A lock is stale, and is broken so that only one game can win, when
// its holder ran on this host and no longer runs, or when it is older than
// the patience of ten seconds, as the folder's own clock tells from a name
// just made there; each lock broken is handed to broke. unavailable where the
// folder takes no lock (no write
// access, no room, a read-only filesystem), or where a stale lock may not be
// broken (a sticky folder); failed with errno set on other errors.
Outcome takeFolderLock(int folder, const char *base, std::int64_t deadline,
                       void (*broke)(const Owner &owner));

// Removes the lock if it is still this game's own. Nothing happens if
// none is held.
void releaseFolderLock();

// Whether this game holds the lock beside the file.
bool holdsFolderLock();

// Polls for an exclusive flock on fd until the deadline. unavailable where
// the filesystem has no locks; failed with errno set on other errors.
Outcome waitForFileLock(int fd, std::int64_t deadline);

} // namespace highscore_lock
