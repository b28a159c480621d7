#include "timer.h"

#include <cstdint>
#include <ctime>

namespace {

/* 0 while the stopwatch is stopped; a clock reading while it runs. */
uint64_t startClocks = 0;

/* Monotonic elapsed time in microseconds, offset by one so that a reading is
 * never 0 and a stored mark always means running. */
uint64_t readClock()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u + 1u;
}

} // namespace

extern "C" void startTimer(void)
{
    startClocks = readClock();
}

extern "C" double stopTimer(void)
{
    const uint64_t now = readClock();
    if (startClocks == 0)
        return -1.0;
    const double seconds = (static_cast<double>(now) - static_cast<double>(startClocks)) / 1000000.0;
    startClocks = 0;
    return seconds;
}
