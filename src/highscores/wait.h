// How the save waits, internal to the highscores unit: a deadline on the
// monotonic clock, a pause between two tries, growing where tries keep
// failing, and the check for a signal that the game holds back. Every loop
// of the save that waits before it tries again pauses here, so that each
// ends at its deadline, and Ctrl-C, a hangup or a termination ends it at
// once, whatever the filesystem answers meanwhile; a call that a signal
// interrupts is made again at once, a bounded number of times
// (highscore_system::retryTransient). Nothing here allocates.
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

// The pauses of one wait whose tries keep failing: first, then each twice
// the one before, up to longest.
class Backoff {
public:
    constexpr Backoff(std::int64_t first, std::int64_t longest) : next_(first), longest_(longest) {}

    // pauseBefore(deadline) with the next pause.
    Step pauseBefore(std::int64_t deadline);

private:
    std::int64_t next_;
    std::int64_t longest_;
};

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
