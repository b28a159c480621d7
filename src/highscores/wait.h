// Every wait of the save, internal to the highscores unit: a deadline on the
// monotonic clock, a pause between two tries, and the check for a signal that
// the game holds back, in one place, so that Ctrl-C, a hangup or a
// termination ends any wait at once, whatever the filesystem answers
// meanwhile. Nothing here allocates.
#pragma once

#include <cstdint>

namespace highscore_wait {

// The pause between two tries of a call that another game or a network
// client holds up.
constexpr std::int64_t briefPause = 10'000'000;

// Why a wait goes on or ends: to try again, the deadline has come, or a held
// signal is pending.
enum class Step { again, expired, interrupted };

// Whether a signal that the game holds back is pending.
bool signalPending();

// Called before the next try of a wait that ends at deadline (monotonic
// nanoseconds): interrupted where a held signal is pending, expired where
// the deadline has come; else pauses for pause, but not past the deadline,
// looking for a held signal at least every briefPause, and returns again,
// or interrupted where one came meanwhile.
Step pauseBefore(std::int64_t deadline, std::int64_t pause = briefPause);

// Calls attempt until it returns true, pausing between two calls as
// pauseBefore does: again once attempt has succeeded, else why the wait
// ended first.
template <typename Attempt> Step retryUntil(std::int64_t deadline, Attempt attempt)
{
    for (;;) {
        if (attempt())
            return Step::again;
        if (const Step step = pauseBefore(deadline); step != Step::again)
            return step;
    }
}

} // namespace highscore_wait
