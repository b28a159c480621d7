#include "highscores/system.h"

#include <sys/vfs.h>

#include <cerrno>

namespace highscore_system {

void closeQuietly(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

std::int64_t nanosecondsOf(const timespec &time)
{
    return std::int64_t{time.tv_sec} * nanosecondsPerSecond + time.tv_nsec;
}

std::uint32_t filesystemType(int fd)
{
    struct statfs info {};
    return fstatfs(fd, &info) == 0 ? static_cast<std::uint32_t>(info.f_type) : 0;
}

std::int64_t monotonicNow()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return nanosecondsOf(time);
}

} // namespace highscore_system
