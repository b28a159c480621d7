#include "highscores/system.h"

#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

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

bool isClientOfFilesElsewhere(std::uint32_t type)
{
    constexpr std::uint32_t clients[] = {
        0x65735546, // FUSE
        0x6969,     // NFS
        0xFF534D42, // SMB 1
        0xFE534D42, // SMB 2 and later
        0x517B,     // the old SMB client
        0x01021997, // 9p
        0x00C36400, // CephFS
        0x6B414653, // AFS
    };
    return std::find(std::begin(clients), std::end(clients), type) != std::end(clients);
}

std::int64_t monotonicNow()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return nanosecondsOf(time);
}

} // namespace highscore_system
