#include "highscores/state.h"

#include <cstdint>

namespace highscore_state {
namespace {

constexpr std::uint32_t bit(State state)
{
    return std::uint32_t{1} << static_cast<unsigned>(state);
}

constexpr std::uint32_t openedForSave =
    bit(State::forSave) | bit(State::unwritable) | bit(State::notCreated) | bit(State::refused);
constexpr std::uint32_t openedToRead =
    bit(State::forReading) | bit(State::nothingToRead) | bit(State::refused);
constexpr std::uint32_t readable = bit(State::forSave) | bit(State::unwritable) | bit(State::forReading);

/* The states each state may move to, in the order of State. */
constexpr std::uint32_t movesFrom[] = {
    openedForSave | openedToRead,                             // closed
    bit(State::letGo) | bit(State::finished) | openedForSave, // forSave
    bit(State::finished) | openedForSave,                     // letGo
    bit(State::finished) | openedForSave,                     // unwritable
    openedToRead,                                             // forReading
    bit(State::finished),                                     // notCreated
    0,                                                        // nothingToRead
    0,                                                        // refused
    0,                                                        // finished
};

/* The states in which each call is allowed, in the order of Call. */
constexpr std::uint32_t callableIn[] = {
    readable,            // reopenAfter
    readable,            // refuse
    readable,            // mayReadShort
    readable,            // readAgainLater
    readable,            // refuseUnsteady
    readable,            // noteNulFill
    bit(State::forSave), // syncCopies
    bit(State::forSave), // openSyncCopy
    bit(State::forSave), // readSyncCopy
    bit(State::forSave) | bit(State::unwritable) | bit(State::notCreated) | bit(State::refused), // replace
};

static_assert(sizeof movesFrom / sizeof movesFrom[0] == static_cast<unsigned>(State::finished) + 1);
static_assert(sizeof callableIn / sizeof callableIn[0] == static_cast<unsigned>(Call::replace) + 1);

} // namespace

bool allowed(State from, State to)
{
    return to == State::closed || (movesFrom[static_cast<unsigned>(from)] & bit(to)) != 0;
}

bool allows(State state, Call call)
{
    return (callableIn[static_cast<unsigned>(call)] & bit(state)) != 0;
}

} // namespace highscore_state
