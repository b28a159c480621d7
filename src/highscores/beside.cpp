#include "highscores/beside.h"
#include "highscores/errors.h"
#include "highscores/identity.h"
#include "highscores/lockentry.h"
#include "highscores/system.h"
#include "highscores/wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace highscore_beside {
namespace {

using highscore_system::nanosecondsOf;

constexpr char lockInfix[] = "lock.";

constexpr int markDigits = 16;

/* ".BASE.INFIXPID-N-NS-MARK": the process, a serial of this process and the
 * nanoseconds of the monotonic clock, so that no two names made by any game
 * of one machine are alike, and the mark of this game's machine and process
 * table, so that a later game can tell whether the one that made it has
 * ended. */
bool scratchName(const char *base, const char *infix, char *name, std::size_t size)
{
    static unsigned serial = 0;
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    const int length =
        std::snprintf(name, size, ".%s.%s%ld-%u-%ld-%016llx", base, infix, static_cast<long>(getpid()),
                      ++serial, time.tv_nsec, highscore_identity::mark());
    return length >= 0 && static_cast<std::size_t>(length) < size;
}

/* Makes a probe that opens no file: a symbolic link, or an empty folder
 * where the filesystem has no links, and sets removal to the unlinkat flag
 * that removes it. False if none could be made. */
bool makeProbe(int folder, const char *name, int &removal)
{
    removal = 0;
    if (symlinkat(".", folder, name) == 0)
        return true;
    removal = AT_REMOVEDIR;
    return highscore_errors::lacks(highscore_errors::Call::any, errno) && mkdirat(folder, name, 0700) == 0;
}

} // namespace

Scratch scratchOf(const char *base, const char *name)
{
    Scratch scratch;
    const std::size_t baseLength = std::strlen(base);
    if (name[0] != '.' || std::strncmp(name + 1, base, baseLength) != 0 || name[baseLength + 1] != '.')
        return scratch;
    const char *at = name + baseLength + 2;
    if (std::strncmp(at, lockInfix, sizeof lockInfix - 1) == 0)
        at += sizeof lockInfix - 1;
    scratch.process = std::strtol(at, nullptr, 10);
    for (int run = 0; run < 3; ++run) {
        if (run > 0 && *at++ != '-')
            return scratch;
        if (*at < '0' || *at > '9')
            return scratch;
        while (*at >= '0' && *at <= '9')
            ++at;
    }
    if (*at == '-' && std::strspn(at + 1, "0123456789abcdef") == markDigits && at[1 + markDigits] == '\0') {
        scratch.marked = true;
        scratch.mark = std::strtoull(at + 1, nullptr, 16);
        at += 1 + markDigits;
    }
    scratch.valid = *at == '\0';
    return scratch;
}

bool lockName(const char *base, char *name, std::size_t size)
{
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

void removeName(int folder, const char *name)
{
    if (unlinkat(folder, name, 0) != 0 && highscore_errors::isFolder(errno))
        highscore_lockentry::removeFolderLock(folder, name, "");
}

bool folderClock(int folder, const char *base, std::int64_t &now, std::int64_t &madeBy)
{
    char probe[PATH_MAX];
    int removal = 0;
    if (!lockScratchName(base, probe, sizeof probe) || !makeProbe(folder, probe, removal))
        return false;
    madeBy = highscore_system::monotonicNow();
    struct stat info {};
    const bool made = fstatat(folder, probe, &info, AT_SYMLINK_NOFOLLOW) == 0;
    unlinkat(folder, probe, removal);
    now = nanosecondsOf(info.st_mtim);
    return made;
}

void sweep(int folder, const char *base, std::int64_t age)
{
    const highscore_system::Descriptor listed(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listed.get() == -1)
        return;
    int64_t now = 0;
    int64_t probedBy = 0;
    bool nowRead = false;
    bool nowKnown = false;
    highscore_system::forEachName(listed.get(), [&](const char *name) {
        const Scratch scratch = scratchOf(base, name);
        struct stat info {};
        /* A live game's name is not even looked at: it may be going just
         * now, and an SMB client that looks at a name that is going drops
         * its connection. */
        if (!scratch.valid || (scratch.marked && highscore_identity::isLive(scratch.mark, scratch.process)) ||
            fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode) || S_ISDIR(info.st_mode)))
            return true;
        bool left = scratch.marked && highscore_identity::hasEndedByMark(scratch.mark, scratch.process);
        if (!left) {
            if (!nowRead) {
                nowRead = true;
                nowKnown = folderClock(folder, base, now, probedBy);
            }
            left = nowKnown && now - nanosecondsOf(info.st_mtim) > age;
        }
        if (left)
            removeName(folder, name);
        return true;
    });
}

} // namespace highscore_beside
