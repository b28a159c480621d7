// Small helpers of the save over the system's calls, internal to the
// highscores unit: a call made again where a signal interrupts it, closing
// a descriptor (once, or at the end of a scope), time stamps and the
// monotonic clock, and the names in a folder. Nothing here allocates.
#pragma once

#include "highscores/errors.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace highscore_system {

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

// How often a call that answers EINTR or EAGAIN is made again before that
// answer stands: a signal interrupts a call once, and a call that keeps
// asking to wait would otherwise hold the game for ever.
constexpr int transientTries = 100;

// Makes call, a system call that answers -1 on failure with errno's reason,
// again while it answers that it was interrupted or would have to wait, at
// most transientTries times in all; returns its last answer.
template <typename Call> auto retryTransient(Call call)
{
    for (int tries = 1;; ++tries) {
        const auto answer = call();
        if (answer != -1 || tries == transientTries || !highscore_errors::isTransient(errno))
            return answer;
    }
}

// Closes fd and lets its answer go, for a descriptor whose close tells
// nothing the save needs.
void closeQuietly(int fd);

// A time stamp in nanoseconds.
std::int64_t nanosecondsOf(const timespec &time);

// The monotonic clock, in nanoseconds.
std::int64_t monotonicNow();

// A descriptor owned until the end of its scope; -1 owns nothing.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ != -1)
            closeQuietly(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Hands each name in the folder open on fd, but "." and "..", to visit,
// until visit returns false or the names run out. A failed read of the
// folder ends the names, with errno set.
template <typename Visit> void forEachName(int fd, Visit visit)
{
    alignas(dirent64) char entries[8192];
    for (ssize_t got; (got = getdents64(fd, entries, sizeof entries)) > 0;)
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            at += entry->d_reclen;
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
                !visit(static_cast<const char *>(entry->d_name)))
                return;
        }
}

} // namespace highscore_system
