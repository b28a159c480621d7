// What a new highscore file takes over from the old one before it is renamed
// into its place, internal to the highscores unit: the owner, the group, the
// permission bits, the access ACL (POSIX or NFSv4) and the user attributes,
// so that every player who could use the old file can use the new one.
// Nothing here allocates.
#pragma once

#include <sys/stat.h>

namespace highscore_takeover {

// done: the new file has all of it. cannotCarry: the system will not let the new
// file have some of it (another player's owner or group, an attribute of a
// kind that is not carried over), so the old file is to be rewritten in place
// instead. failed: any other failure, such as an I/O error, after which the
// save is to be given up and the old file kept.
enum class Outcome { done, cannotCarry, failed };

// An outcome, and errno's reason where a call failed.
struct TakenOver {
    Outcome outcome;
    int error;
};

// Gives the file open on to what the file open on from has: old is from's
// status. The attributes come first, while the new file is still the
// player's own to set them on.
TakenOver takeOver(int from, const struct stat &old, int to);

} // namespace highscore_takeover
