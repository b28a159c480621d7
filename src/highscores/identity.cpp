#include "highscores/identity.h"
#include "highscores/errors.h"
#include "highscores/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace highscore_identity {
namespace {

/* The boot id as the kernel gives it, without its line feed; empty if
 * /proc is not there. */
void readBoot(char (&boot)[40])
{
    boot[0] = '\0';
    const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return;
    const ssize_t got = read(fd, boot, sizeof boot - 1);
    close(fd);
    size_t length = got > 0 ? static_cast<size_t>(got) : 0;
    while (length > 0 && (boot[length - 1] == '\n' || boot[length - 1] == ' '))
        --length;
    boot[length] = '\0';
    /* The id is hex digits and dashes; anything else is no id of a kernel. */
    for (size_t at = 0; at < length; ++at)
        if (std::strchr("0123456789abcdef-", boot[at]) == nullptr)
            boot[0] = '\0';
}

Identity readSelf()
{
    Identity identity{};
    if (gethostname(identity.host, sizeof identity.host) != 0 || identity.host[0] == '\0')
        std::strcpy(identity.host, "localhost");
    identity.host[sizeof identity.host - 1] = '\0';
    readBoot(identity.boot);
    struct stat space {};
    if (stat("/proc/self/ns/pid", &space) == 0)
        identity.pidNamespace = space.st_ino;
    return identity;
}

bool complete(const Identity &identity)
{
    return identity.boot[0] != '\0' && identity.pidNamespace != 0;
}

/* FNV-1a over the three parts, each ended by a zero byte. */
unsigned long long markOf(const Identity &identity)
{
    unsigned long long hash = 14695981039346656037ULL;
    const auto add = [&hash](const void *bytes, size_t size) {
        for (size_t at = 0; at < size; ++at) {
            hash ^= static_cast<const unsigned char *>(bytes)[at];
            hash *= 1099511628211ULL;
        }
    };
    add(identity.host, std::strlen(identity.host) + 1);
    add(identity.boot, std::strlen(identity.boot) + 1);
    add(&identity.pidNamespace, sizeof identity.pidNamespace);
    return hash;
}

bool runsNoLonger(long process)
{
    return process > 0 && kill(static_cast<pid_t>(process), 0) == -1 && highscore_errors::isNoProcess(errno);
}

/* The next part of text up to a space or its end, into part; the text
 * after the space, or nullptr where there is no such part. */
const char *nextPart(const char *text, char *part, size_t size)
{
    if (text == nullptr)
        return nullptr;
    const size_t length = std::strcspn(text, " ");
    if (length == 0 || length >= size)
        return nullptr;
    std::memcpy(part, text, length);
    part[length] = '\0';
    return text[length] == ' ' ? text + length + 1 : text + length;
}

} // namespace

/* Read at the first call. The game has one thread, and a guarded local
 * static would need the C++ runtime, which the program does not link. */
const Identity &self()
{
    static Identity identity;
    static bool read = false;
    if (!read) {
        identity = readSelf();
        read = true;
    }
    return identity;
}

bool hasEnded(const Identity &owner, long process)
{
    const Identity &mine = self();
    return complete(mine) && std::strcmp(owner.host, mine.host) == 0 &&
           std::strcmp(owner.boot, mine.boot) == 0 && owner.pidNamespace == mine.pidNamespace &&
           runsNoLonger(process);
}

unsigned long long mark()
{
    return markOf(self());
}

bool isLive(unsigned long long markOfOwner, long process)
{
    return complete(self()) && markOfOwner == mark() && process > 0 &&
           (kill(static_cast<pid_t>(process), 0) == 0 || highscore_errors::isOthersProcess(errno));
}

bool hasEndedByMark(unsigned long long markOfOwner, long process)
{
    return complete(self()) && markOfOwner == mark() && runsNoLonger(process);
}

bool makeLockText(LockText &text)
{
    static unsigned serial = 0;
    const Identity &mine = self();
    const int length =
        std::snprintf(text, sizeof text, "%s %ld %lld-%u %s %llu", mine.host, static_cast<long>(getpid()),
                      static_cast<long long>(highscore_system::monotonicNow()), ++serial,
                      mine.boot[0] != '\0' ? mine.boot : "-", mine.pidNamespace);
    return length > 0 && static_cast<size_t>(length) < sizeof text;
}

/* The game that a text names; of an older game's text, or one that is no
 * text at all, the parts it lacks stay unknown. */
Owner ownerOf(const char *text)
{
    Owner owner{};
    char host[sizeof owner.identity.host] = "";
    char number[32] = "";
    const char *rest = nextPart(nextPart(text, host, sizeof host), number, sizeof number);
    if (rest == nullptr)
        return owner;
    char *end = nullptr;
    const long process = std::strtol(number, &end, 10);
    if (end == number || *end != '\0')
        return owner;
    std::memcpy(owner.identity.host, host, sizeof host);
    owner.process = process;
    char serial[64] = "";
    char boot[sizeof owner.identity.boot] = "";
    rest = nextPart(nextPart(rest, serial, sizeof serial), boot, sizeof boot);
    if (rest == nullptr || std::strcmp(boot, "-") == 0)
        return owner;
    const unsigned long long space = std::strtoull(rest, &end, 10);
    if (end == rest || *end != '\0')
        return owner;
    std::memcpy(owner.identity.boot, boot, sizeof boot);
    owner.identity.pidNamespace = space;
    return owner;
}

} // namespace highscore_identity
