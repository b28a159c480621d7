// The names beside the highscore file that belong to this program, internal
// to the highscores unit: the lock's name, the scratch names that a game
// uses for a moment only, and the sweep of scratch names that killed games
// left behind. What a name is for, and who may remove it, is described in
// doc/design.md. Nothing here allocates.
#pragma once

#include <cstddef>

namespace highscore_dotfiles {

// Sets name to the lock's name beside BASE, ".BASE.lock"; false if it does
// not fit in size bytes.
bool lockName(const char *base, char *name, std::size_t size);

// Sets name to a new temporary file's name beside BASE, ".BASE.PID-N-NS",
// new with each call; false with errno ENAMETOOLONG if it does not fit.
bool temporaryName(const char *base, char *name, std::size_t size);

// Sets name to a name beside BASE for a lock moved aside or a probe of the
// folder's clock, ".BASE.lock.PID-N-NS", new with each call; false with errno
// ENAMETOOLONG if it does not fit.
bool lockScratchName(const char *base, char *name, std::size_t size);

// Whether name is one of the two scratch names beside BASE. Such a file
// outlives its game only if the game was killed.
bool isScratchName(const char *base, const char *name);

// Removes the regular files and symbolic links (never what a link points to)
// with a scratch name beside BASE in folder. Only the holder of the lock may
// call this, so that no other game is using one of them. Best effort: in a
// sticky folder only the player's own can be removed, and a folder that
// cannot be read is left as it is.
void sweep(int folder, const char *base);

} // namespace highscore_dotfiles
