/*
 * Checks and sets the state alone; closing the stream is the caller's.
 */
#include "highscores/record.h"

namespace highscore_record {

bool enter(OpenFile &file, State next)
{
    if (!highscore_state::allowed(file.state, next))
        return false;
    file.state = next;
    return true;
}

} // namespace highscore_record
