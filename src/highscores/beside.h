// The names beside the highscore file that belong to this program, internal
// to the highscores unit: the lock's name, the scratch names that a game
// uses for a moment only, and the sweep of scratch names that killed games
// left behind. What a name is for, and who may remove it, is described in
// doc/design.md. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace highscore_beside {

// Sets name to the lock's name beside BASE, ".BASE.lock"; false if it does
// not fit in size bytes.
bool lockName(const char *base, char *name, std::size_t size);

// Sets name to a new temporary file's name beside BASE, ".BASE.PID-N-NS-MARK",
// new with each call; false if it does not fit. MARK
// marks this game's machine and process table.
bool temporaryName(const char *base, char *name, std::size_t size);

// Sets name to a name beside BASE for a lock moved aside or a probe of the
// folder's clock, ".BASE.lock.PID-N-NS-MARK", new with each call; false if it
// does not fit.
bool lockScratchName(const char *base, char *name, std::size_t size);

// A scratch name beside BASE read apart: whether it is one at all, the
// process that made it, and its mark, which the names of older games lack.
struct Scratch {
    bool valid = false;
    long process = 0;
    bool marked = false;
    unsigned long long mark = 0;
};

// Reads name apart as a scratch name beside base, of a temporary file or
// of a lock moved aside or a probe.
Scratch scratchOf(const char *base, const char *name);

// Removes name in folder: a symbolic link or file itself, or a folder that
// holds nothing but empty folders, as a lock made where no link can be made
// holds its text. Anything else is left.
void removeName(int folder, const char *name);

// Sets now to the time on the folder's clock, which is the server's on a
// network filesystem and need not agree with this machine's: when a scratch
// name just made there, which opens no file, was made. Sets madeBy to this
// machine's monotonic time once that call returned: the folder's clock read
// now at that moment at the latest, however long the call was held up.
// False if no name can be made.
bool folderClock(int folder, const char *base, std::int64_t &now, std::int64_t &madeBy);

// Removes, as removeName does, the regular files, symbolic links and folders
// with a scratch name beside BASE in folder (with a mark, or without one as
// older games made them) whose game is known to have ended
// (its mark is this machine's and process table's, and its process runs no
// longer), or that are older than age nanoseconds on the folder's clock.
// Only the holder of the lock may call this. Best effort: in a sticky folder
// only the player's own can be removed, and a folder that cannot be read is
// left as it is.
void sweep(int folder, const char *base, std::int64_t age);

} // namespace highscore_beside
