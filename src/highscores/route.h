// The one choice of how the highscore file is written, internal to the
// highscores unit: by a new file renamed into place, or in place, and the
// fallback from one to the other. The write itself is highscore_write's;
// what the player reads is the caller's. Nothing here allocates.
#pragma once

#include "highscores/record.h"
#include "highscores/write.h"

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

// Writes content into the file held forSave, by the route doc/design.md (5)
// names. The rename route may let go of the file's stream first (the state
// becomes letGo): where the lock beside the file is held, so that no
// network client keeps the old file as a hidden one, and where a refused
// rename waits for the old file's place to be freed.
Routed save(highscore_record::OpenFile &file, const char *content, std::size_t length);

} // namespace highscore_route
