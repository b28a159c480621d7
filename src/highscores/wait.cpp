#include "highscores/wait.h"
#include "highscores/system.h"

#include <algorithm>
#include <csignal>
#include <ctime>

namespace highscore_wait {

bool signalPending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && !sigisemptyset(&pending);
}

/* The game holds its ending signals back while it saves, so that a signal
 * only ever waits here to be noticed: the pause is cut into brief slices,
 * each followed by a look at the pending signals. */
Step pauseBefore(std::int64_t deadline, std::int64_t pause)
{
    if (signalPending())
        return Step::interrupted;
    const std::int64_t start = highscore_system::monotonicNow();
    if (start >= deadline)
        return Step::expired;
    const std::int64_t end = std::min(deadline, start + pause);
    for (std::int64_t now = start; now < end; now = highscore_system::monotonicNow()) {
        const std::int64_t slice = std::min(end - now, briefPause);
        const timespec time{static_cast<time_t>(slice / highscore_system::nanosecondsPerSecond),
                            static_cast<long>(slice % highscore_system::nanosecondsPerSecond)};
        nanosleep(&time, nullptr);
        if (signalPending())
            return Step::interrupted;
    }
    return Step::again;
}

Step Backoff::pauseBefore(std::int64_t deadline)
{
    const std::int64_t pause = next_;
    next_ = std::min(2 * next_, longest_);
    return highscore_wait::pauseBefore(deadline, pause);
}

} // namespace highscore_wait
