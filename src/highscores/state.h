// The highscore file from open to close, internal to the highscores unit:
// what a game holds of it in each state, and the one setter that moves it
// from state to state. Nothing here allocates.
#pragma once

#include "highscores/copies.h"
#include "highscores/lock.h"
#include "highscores/path.h"
#include "highscores/wait.h"

#include <cstdio>

namespace highscore_state {

// The states, and what the file holds in each. In every state but closed,
// place is resolved (its folder open) and lock is the lock beside the file,
// held or not (empty where the folder takes none).
//
// - closed: nothing is held; place and lock are empty, stream is nullptr.
//   The state at start and after close.
// - forSave: stream is open on the file, under its flock where the
//   filesystem has locks, to be read and replaced; copies, once looked for
//   (copiesFound), are the copies a sync kept apart beside it.
// - letGo: as forSave, but stream is nullptr: the rename route let go of
//   the file before its rename. Only the save in progress follows.
// - unwritable: stream is open on the file, which may be read but not
//   written; why is errno's word for why not.
// - forReading: stream is open on the file, to be read only: it is never
//   written, and nothing beside it is swept.
// - missing: stream is nullptr: there was no file, and none could be made
//   (why), or none was there to be read (why 0).
// - refused: stream is nullptr: the file was not read (told), and so is
//   never written.
// - finished: stream may still be open; the save has run and told its
//   outcome, and only close follows.
//
// The moves the setter allows (any state may also move to closed):
//
//   closed ──open──► forSave | unwritable | forReading | missing | refused
//   forSave ──replace──► letGo | finished
//   forSave, unwritable, letGo ──open again, or refuse──►
//       forSave | unwritable | missing | refused
//   forReading ──open again, or refuse──► forReading | missing | refused
//   unwritable, missing, letGo ──replace──► finished
//
// Opening again keeps the mode: a file opened to be read is never written.
enum class State { closed, forSave, letGo, unwritable, forReading, missing, refused, finished };

// What the file is opened for.
enum class Mode { save, read };

// The pauses between two looks at the name of a file that was replaced, or
// that could not be looked at: 50 ms, doubling, 800 ms at most.
constexpr std::int64_t lookPauseFirst = 50'000'000;
constexpr std::int64_t lookPauseLongest = 16 * lookPauseFirst;

// The file between open and close. Its one allocation is the stream
// (fdopen); the rest is fixed in size, so that a game can save when memory
// has run out.
struct OpenFile {
    State state = State::closed;
    Mode mode = Mode::save;
    highscore_path::Place place{};
    highscore_lock::Held lock{};
    std::FILE *stream = nullptr;
    int why = 0;       // unwritable, missing: errno's word for why it cannot be written
    int staleLeft = 0; // how many more times a stale file may be opened again
    highscore_wait::Backoff lookPauses{lookPauseFirst, lookPauseLongest}; // before each look at the name again
    int startOversLeft = 0;
    bool copiesFound = false;
    highscore_copies::Found copies{};
};

// Whether the chart allows the move from one state to another.
bool allowed(State from, State to);

// Moves file to next where the chart allows it; false, with nothing
// changed, where it does not.
bool enter(OpenFile &file, State next);

// Whether the state holds the file open to be read.
bool isReadable(State state);

} // namespace highscore_state
