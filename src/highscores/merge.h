// Reading the highscore file into the list, internal to the highscores
// unit: a file read whole, again where a read may have ended early or
// failed on a stale handle, refused where it is no list, and the copies of
// it that a sync kept apart merged after it, each entry counted once. The
// file itself is highscore_file's. Nothing here allocates but the streams.
#pragma once

#include "highscores/entries.h"

#include <cstdio>

namespace highscore_merge {

using highscore_entries::FileBest;
using highscore_entries::Insert;

// Merges the file open on file (nullptr: none) into the list through
// insert, reading it again from its start where it turns out stale on a
// network filesystem; returns the ten best it merged.
FileBest mergeFile(std::FILE *file, Insert insert);

// The file merged into the list, then what a sync kept apart from it.
void mergeFileAndCopies(std::FILE *file, Insert insert);

} // namespace highscore_merge
