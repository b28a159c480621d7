// The one choice of how the highscore file is written, internal to the
// highscores unit: by a new file renamed into place, or in place, and the
// fallback from one to the other. The write itself is highscore_write's;
// what the player reads is the caller's. Nothing here allocates.
#pragma once

#include "highscores/record.h"
#include "highscores/write.h"

#include <sys/types.h>

#include <cstddef>

namespace highscore_route {

// How the route ended: with the write room's outcome; interrupted where a
// held signal ended its wait for a freed place; or before anything was
// written, because the name stands for another file than the one read.
enum class Ended { written, interrupted, replacedMeanwhile };

struct Routed {
    Ended ended;
    highscore_write::Outcome outcome;
};

// The route a save takes first: in place, by rename, or by rename after
// letting go of the old file's stream.
enum class Route { inPlace, rename, renameLettingGo };

// The first route for a file of links names, where the lock beside it is
// held or not. A file with a second hard link is rewritten in place, so
// that the other name shows the new content too; any other goes by rename,
// and under the lock beside the file, which no other game then holds open,
// lets go of it first: a network filesystem keeps a file that is open while
// it is replaced as a hidden file (".nfs...", ".fuse_hidden..."). Under the
// flock alone the stream is kept, so that a denied rename can fall back to
// the rewrite in place.
Route firstRoute(nlink_t links, bool lockBesideHeld);

// Writes content into the file held forSave, by the route doc/design.md (5)
// names. The rename route may let go of the file's stream first (the state
// becomes letGo): where the lock beside the file is held, so that no
// network client keeps the old file as a hidden one, and where a refused
// rename waits for the old file's place to be freed.
Routed save(highscore_record::OpenFile &file, const char *content, std::size_t length);

} // namespace highscore_route
