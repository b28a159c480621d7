// The player's words for what became of the highscore file, internal to the
// highscores unit: every message that names the file, on standard error.
// Each failure is told here, so this room also knows whether any was.
// Nothing here allocates.
#pragma once

#include "highscores/lock.h"
#include "highscores/path.h"
#include "highscores/route.h"
#include "highscores/write.h"

namespace highscore_words {

using highscore_path::Place;

// Tells that the file is left as it is, and why: the reason, and the
// system's word for errorNumber unless it is 0.
void tellLeftAlone(const Place &place, const char *reason, int errorNumber);

// Tells what became of a save: outcome is "not saved" where the file holds
// its old list, a sentence that begins with "saved" where it holds the new
// one; then the system's word for errorNumber.
void tellSave(const Place &place, const char *outcome, int errorNumber);

// Tells the write room's outcome in those words; nothing for saved.
void tellOutcome(const Place &place, const highscore_write::Outcome &outcome);

// Tells how a save by the route ended: its outcome, an interrupted wait, or
// a file found replaced since it was read, with no start-over left.
void tellRouted(const Place &place, const highscore_route::Routed &routed);

// Tells why a lock's outcome leaves the file alone: busy, busy in turn,
// interrupted, or the lock's failure. Nothing for held or unavailable.
void tellLock(const Place &place, const highscore_lock::Outcome &outcome);

// Tells that a wait of the save was interrupted, as tellLock does.
void tellInterrupted(const Place &place);

// Tells that the file held only NUL bytes, as a power cut can leave, and is
// read as an empty list. No failure.
void tellNulFill(const Place &place);

// Tells what became of a copy of the file that a sync kept apart: merged
// into the list and removed (merged, errorNumber 0), merged but left where
// it could not be removed (merged, errorNumber why), or left as it is
// unmerged, for errorNumber's reason, 0 where it holds no highscore
// entries. None is a failure of the save.
void tellSyncCopy(const Place &place, const char *copy, bool merged, int errorNumber);

// What the game taking the lock says of its wait: on a terminal only, whose
// game it waits for; and each lock it broke.
extern const highscore_lock::Listener lockListener;

// Whether any failure was told since the program started.
bool anyTold();

} // namespace highscore_words
