// The opening of the highscore file under its locks, internal to the
// highscores unit: the name resolved, the lock beside the file taken, the
// file opened, checked and locked with flock, and opened again where its
// name comes to stand for another file, each look again through the one
// wait; and how a refusal or a misuse is told and recorded. Each call works
// on the record it is given (highscore_record). Nothing here allocates but
// the stream (fdopen).
#pragma once

#include "highscores/record.h"

#include <cstdint>
#include <cstdio>

namespace highscore_opening {

using highscore_record::OpenFile;
using highscore_state::State;

// Tells a call that the file's state does not allow: as a save that was
// not made, for want of a file open for it (EBADF). Nothing is written.
void tellMisuse(const OpenFile &file);

// Moves file to next; false, told as a misuse, where the chart does not
// allow the move.
bool move(OpenFile &file, State next);

// Tells that the file is left as it is, and why, lets go of its stream and
// refuses it: nothing will be written to it.
void refuse(OpenFile &file, const char *reason, int errorNumber);

// Resolves fileName into file.place, takes the lock beside the file and
// opens the file for file.mode, as highscore_file::open and openToRead
// describe. Returns the stream; nullptr where the file must not be read
// (refused, told) or is missing (notCreated or nothingToRead).
std::FILE *openPlace(OpenFile &file, const char *fileName);

// Opens the file of the resolved place again, under the locks taken so
// far, until deadline, as openPlace does after the lock beside the file.
std::FILE *openLocked(OpenFile &file, std::int64_t deadline);

// Waits before the file is opened again after a read of it failed with
// errorNumber, until deadline; false where it is refused instead (told),
// for reason.
bool waitToReadAgain(OpenFile &file, const char *reason, int errorNumber, std::int64_t deadline);

} // namespace highscore_opening
