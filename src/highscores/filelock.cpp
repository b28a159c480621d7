#include "highscores/filelock.h"
#include "highscores/errors.h"
#include "highscores/system.h"
#include "highscores/wait.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>

namespace highscore_filelock {
namespace {

using highscore_lock::Status;
using highscore_system::monotonicNow;
using highscore_wait::Step;

/* The longest a server may take to grant locks after its start: Debian's
 * NFS lock manager holds its grace period for 90 seconds. */
constexpr std::int64_t heldUpLimit = 120 * highscore_system::nanosecondsPerSecond;

Outcome endedBy(Step step)
{
    return {step == Step::interrupted ? Status::interrupted : Status::busy, 0};
}

/* The wait for a flock that the kernel may hold up: when it began, which
 * bounds it, and whether the player was told. */
struct HeldUp {
    std::int64_t since;
    bool told;
};

/* What one try at the flock came to: errno's value (0 where it is held),
 * or the outcome that ended the wait for it. */
struct Aside {
    int error;
    std::optional<Outcome> ended;
};

/* Tries the flock in a child process, which shares the file's open
 * description, and so the lock, with this game. The kernel's NFS client
 * holds the call up, in a sleep that only SIGKILL ends, while the server's
 * lock manager grants no locks after its start (90 seconds on NFSv3): this
 * game meanwhile looks for a held signal, tells the player once, after a
 * second, and ends the child where the wait ends. Where no child can be
 * made, the call is made here. */
Aside flockAside(const Place &place, const Listener &listener, int fd, HeldUp &heldUp)
{
    const std::int64_t calledAt = monotonicNow();
    const pid_t child = fork();
    if (child == 0)
        _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno);
    if (child == -1)
        return {flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno, std::nullopt};
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child)
            return {WIFEXITED(status) ? WEXITSTATUS(status) : EINTR, std::nullopt};
        if (ended == -1 && !highscore_errors::isTransient(errno))
            return {flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno, std::nullopt};
        /* Only a call held up this long is the server's doing: another
         * game's flock is answered at once, and waited for between calls. */
        if (!heldUp.told && monotonicNow() >= calledAt + highscore_lock::waitingToldAfter) {
            heldUp.told = true;
            listener.serverGrantsNone(place);
        }
        const Step step = highscore_wait::pauseBefore(heldUp.since + heldUpLimit);
        if (step != Step::again) {
            kill(child, SIGKILL);
            highscore_system::retryTransient([child, &status] { return waitpid(child, &status, 0); });
            return {0, step == Step::interrupted ? Outcome{Status::interrupted, 0}
                                                 : Outcome{Status::failed, ENOLCK}};
        }
    }
}

} // namespace

Outcome waitForFileLock(const Place &place, const Listener &listener, int fd, std::int64_t deadline)
{
    const int flags = fcntl(fd, F_GETFL);
    const bool openForWriting = flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
    const bool mayBeHeldUp = place.profile.flockMayBeHeldUp;
    HeldUp heldUp{monotonicNow(), false};
    for (;;) {
        int error = 0;
        if (mayBeHeldUp) {
            const Aside aside = flockAside(place, listener, fd, heldUp);
            if (aside.ended)
                return *aside.ended;
            error = aside.error;
        } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            error = errno;
        }
        if (error == 0)
            return {Status::held, 0};
        if (!highscore_errors::isTransient(error) &&
            !highscore_errors::isFileLockConflict(error, openForWriting))
            return {highscore_errors::lacks(highscore_errors::Call::fileLock, error) ? Status::unavailable
                                                                                     : Status::failed,
                    error};
        if (const Step step = highscore_wait::pauseBefore(deadline); step != Step::again)
            return endedBy(step);
    }
}

} // namespace highscore_filelock
