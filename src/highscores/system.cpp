/*
 * Turns clock readings into single nanosecond counts that waits can compare and add, and closes
 * descriptors without reporting a failure.
 */
#include "highscores/system.h"

#include <unistd.h>

namespace highscore_system {

void closeQuietly(int fd)
{
    ::close(fd);
}

std::int64_t nanosecondsOf(const timespec &time)
{
    return std::int64_t{time.tv_sec} * nanosecondsPerSecond + time.tv_nsec;
}

std::int64_t monotonicNow()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return nanosecondsOf(time);
}

} // namespace highscore_system
