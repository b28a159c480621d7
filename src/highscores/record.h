// What a game holds of the highscore file from open to close, internal to
// the highscores unit: the record of each state's fields, and the one
// setter that moves it along the chart (highscore_state). Nothing here
// allocates.
#pragma once

#include "highscores/copies.h"
#include "highscores/lock.h"
#include "highscores/path.h"
#include "highscores/state.h"
#include "highscores/wait.h"

#include <cstdint>
#include <cstdio>

namespace highscore_record {

using highscore_state::State;

// What the file is opened for.
enum class Mode { save, read };

// The pauses between two looks at the name of a file that was replaced, or
// that could not be looked at: 50 ms, doubling, 800 ms at most.
constexpr std::int64_t lookPauseFirst = 50'000'000;
constexpr std::int64_t lookPauseLongest = 16 * lookPauseFirst;

// The file between open and close. Its one allocation is the stream
// (fdopen); the rest is fixed in size, so that a game can save when memory
// has run out. By state:
//
// - closed: place and lock are empty, stream is nullptr.
// - forSave, unwritable, forReading: stream is open on the file; in
//   unwritable, why is errno's word for why it cannot be written; in
//   forSave, copies, once looked for (copiesFound), are the copies a sync
//   kept apart beside it.
// - letGo, notCreated, nothingToRead, refused: stream is nullptr; in
//   notCreated, why says why the file could not be made.
// - finished: stream may still be open.
struct OpenFile {
    State state = State::closed;
    Mode mode = Mode::save;
    highscore_path::Place place{};
    highscore_lock::Held lock{};
    std::FILE *stream = nullptr;
    int why = 0;       // unwritable, notCreated: errno's word for why it cannot be written
    int staleLeft = 0; // how many more times a stale file may be opened again
    highscore_wait::Backoff lookPauses{lookPauseFirst,
                                       lookPauseLongest}; // before each look at the name again
    int startOversLeft = 0;
    bool copiesFound = false;
    highscore_copies::Found copies{};
};

// Moves file to next where the chart allows it; false, with nothing
// changed, where it does not.
[[nodiscard]] bool enter(OpenFile &file, State next);

} // namespace highscore_record
