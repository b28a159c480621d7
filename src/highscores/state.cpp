#include "highscores/state.h"

namespace highscore_state {

bool isReadable(State state)
{
    return state == State::forSave || state == State::unwritable || state == State::forReading;
}

namespace {

bool isOpenedForSave(State state)
{
    return state == State::forSave || state == State::unwritable || state == State::missing ||
           state == State::refused;
}

bool isOpenedToRead(State state)
{
    return state == State::forReading || state == State::missing || state == State::refused;
}

} // namespace

bool allowed(State from, State to)
{
    if (to == State::closed)
        return true;
    switch (from) {
    case State::closed:
        return isOpenedForSave(to) || isOpenedToRead(to);
    case State::forSave:
        return to == State::letGo || to == State::finished || isOpenedForSave(to);
    case State::letGo:
    case State::unwritable:
        return to == State::finished || isOpenedForSave(to);
    case State::forReading:
        return isOpenedToRead(to);
    case State::missing:
        return to == State::finished;
    case State::refused:
    case State::finished:
        return false;
    }
    return false;
}

bool enter(OpenFile &file, State next)
{
    if (!allowed(file.state, next))
        return false;
    file.state = next;
    return true;
}

} // namespace highscore_state
