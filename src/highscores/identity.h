// Who a game is, internal to the highscores unit: its host name, the boot of
// the kernel it runs on and its PID namespace, which together make "this
// machine, this process table" certain, and whether a game so named has
// ended. A host name alone is not enough: sandboxes keep the host name but
// have a process table of their own, and machines cloned from one image
// share one name. Nothing here allocates.
#pragma once

#include <climits>

namespace highscore_identity {

// A game's machine and process table. boot is empty and pidNamespace 0
// where they are not known (no /proc, or the text of an older game).
struct Identity {
    char host[HOST_NAME_MAX + 1];
    char boot[40];
    unsigned long long pidNamespace;
};

// The text of a lock: "HOST PID MONOTONIC-SERIAL BOOT PIDNS", which tells
// one game's lock from every other's, even where a filesystem gives a new
// file the inode number of an old one, and names the machine and process
// table of its game. BOOT is "-" where it is not known; older games wrote
// the first three parts only.
using LockText = char[HOST_NAME_MAX + 128];

// The game that a lock's text names: host "?" and process 0 where it names
// none, and the parts an older game's text lacks unknown.
struct Owner {
    Identity identity{"?", "", 0};
    long process = 0;
};

// Sets text to a new text of this game's, different from every other
// game's; false if it does not fit.
bool makeLockText(LockText &text);

// The game that a lock's text names.
Owner ownerOf(const char *text);

// This game's own, read once.
const Identity &self();

// Whether process of the game named by owner is known to have ended: owner
// names this machine and this process table, all three parts known and
// equal to this game's own, and the process runs no longer.
bool hasEnded(const Identity &owner, long process);

// A short mark of this game's identity for names beside the file: sixteen
// hexadecimal digits, the same for every game of one machine and process
// table. Where this game's identity is not wholly known it marks nothing,
// and hasEndedByMark never answers yes.
unsigned long long mark();

// Whether process of a game whose names bore markOfOwner is known to have
// ended, by the rule of hasEnded.
bool hasEndedByMark(unsigned long long markOfOwner, long process);

// Whether process of a game whose names bore markOfOwner is known to run
// still: the mark is this machine's and process table's, and the process is
// there.
bool isLive(unsigned long long markOfOwner, long process);

} // namespace highscore_identity
