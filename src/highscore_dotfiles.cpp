/*
 * Builds the dotted names that stand beside a highscore file, and finds and deletes leftover
 * scratch files by the same pattern. One formatter writes both kinds of scratch name, and
 * isScratchName parses exactly that layout, so the two must change together. The sweep relies on
 * that parser to pass over the lock and the highscore file itself. The only state kept between
 * calls is the formatter's serial.
 */
#include "highscore_dotfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace highscore_dotfiles {
namespace {

// The trailing dot tells a lock's scratch name from the lock itself, which ends in ".lock".
constexpr char lockInfix[] = "lock.";

/* ".BASE.INFIXPID-N-NS": the process, a serial of this process and the
 * nanoseconds of the monotonic clock, so that no two names made by any game
 * of one machine are alike. */
bool scratchName(const char *base, const char *infix, char *name, std::size_t size)
{
    static unsigned serial = 0;
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    const int length = std::snprintf(name, size, ".%s.%s%ld-%u-%ld", base, infix, static_cast<long>(getpid()),
                                     ++serial, time.tv_nsec);
    // snprintf returns the full length without the terminator, so a length equal to size is
    // already cut short.
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

} // namespace

bool lockName(const char *base, char *name, std::size_t size)
{
    // Nothing here varies by process or call, so games using the same base arrive at the same lock
    // name.
    const int length = std::snprintf(name, size, ".%s.lock", base);
    return length >= 0 && static_cast<std::size_t>(length) < size;
}

bool temporaryName(const char *base, char *name, std::size_t size)
{
    return scratchName(base, "", name, size);
}

bool lockScratchName(const char *base, char *name, std::size_t size)
{
    return scratchName(base, lockInfix, name, size);
}

bool isScratchName(const char *base, const char *name)
{
    const std::size_t baseLength = std::strlen(base);
    // The comparison stops at the end of a shorter name, so the index after it stays within the
    // string.
    if (name[0] != '.' || std::strncmp(name + 1, base, baseLength) != 0 || name[baseLength + 1] != '.')
        return false;
    const char *at = name + baseLength + 2;
    if (std::strncmp(at, lockInfix, sizeof lockInfix - 1) == 0)
        at += sizeof lockInfix - 1;
    // Three runs of digits joined by "-" must fill the rest. With base "a", ".a.lock.41-2-900"
    // passes, while ".a.lock" fails at its "l".
    for (int run = 0; run < 3; ++run) {
        if (run > 0 && *at++ != '-')
            return false;
        if (*at < '0' || *at > '9')
            return false;
        while (*at >= '0' && *at <= '9')
            ++at;
    }
    return *at == '\0';
}

void sweep(int folder, const char *base)
{
    // Opening "." anew gives the listing its own read position, so that of folder is neither used
    // nor moved.
    const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return;
    alignas(dirent64) char entries[8192];
    for (ssize_t got; (got = getdents64(fd, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            // Records vary in length; stepping on before the checks moves past skipped entries
            // too.
            at += entry->d_reclen;
            struct stat info {};
            if (isScratchName(base, entry->d_name) &&
                fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)))
                unlinkat(folder, entry->d_name, 0);
        }
    }
    const int saved = errno;
    close(fd);
    errno = saved;
}

} // namespace highscore_dotfiles
