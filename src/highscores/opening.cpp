#include "highscores/opening.h"
#include "highscores/beside.h"
#include "highscores/errors.h"
#include "highscores/filelock.h"
#include "highscores/lock.h"
#include "highscores/path.h"
#include "highscores/wait.h"
#include "highscores/words.h"
#include "highscores/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace highscore_opening {
namespace {

using highscore_record::Mode;

/* Lets go of the file's stream and refuses it, once told why: nothing will
 * be written to it. */
void refuseTold(OpenFile &file)
{
    if (file.stream != nullptr)
        std::fclose(file.stream);
    file.stream = nullptr;
    move(file, State::refused);
}

/* Opens the file of the place, creating it if missing where it is opened
 * for a save. Where it may be read but not written, it is opened for
 * reading and why says why not. It is opened without blocking, so that a
 * FIFO or a device cannot hold the game before it is seen to be no regular
 * file. -1 with errno's reason if it cannot be opened. */
int openNamedFile(OpenFile &file)
{
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const highscore_path::Place &place = file.place;
    if (file.mode == Mode::read)
        return openat(place.folder, place.base, O_RDONLY | flags);
    int fd = openat(place.folder, place.base, O_RDWR | O_CREAT | flags, 0666);
    if (fd == -1 && highscore_errors::deniesWrite(errno)) {
        file.why = errno;
        fd = openat(place.folder, place.base, O_RDONLY | flags);
    }
    return fd;
}

/* True if the game may go on after a lock's outcome: it holds the lock, or
 * the folder or filesystem has none. Else the file is refused, and told. */
bool mayGoOnAfter(OpenFile &file, const highscore_lock::Outcome &outcome)
{
    if (outcome.status == highscore_lock::Status::held ||
        outcome.status == highscore_lock::Status::unavailable)
        return true;
    highscore_words::tellLock(file.place, outcome);
    refuseTold(file);
    return false;
}

/* What one look at the name found: the file, checked and locked; a name
 * to be looked at again, and the words and reason to tell should that
 * last to the deadline (error 0: the name stands for another file by
 * now, ENOENT: for none); or a file that must not be read (refused,
 * told). */
enum class Found { locked, again, refused };

struct Look {
    Found found;
    const char *reason = nullptr;
    int error = 0;
};

/* Waits before the next look at the name after look, until deadline; false
 * where the file is refused instead, and told: at the deadline, at once
 * where a held signal is pending, and where the open file is stale
 * (ESTALE) and its tries are used up. A stale file is one whose name
 * another client of a network filesystem renamed a new file over before
 * this one held the lock; this client learns of the new file in its own
 * time, which its cache of names and attributes can make a second, and
 * the pauses double from 50 ms. A name found standing for another file is
 * looked at again after the wait's brief pause. */
bool waitToLookAgain(OpenFile &file, const Look &look, std::int64_t deadline)
{
    if (highscore_errors::isStale(look.error) && file.staleLeft-- <= 0) {
        refuse(file, look.reason, look.error);
        return false;
    }
    const highscore_wait::Step step =
        look.error == 0 ? highscore_wait::pauseBefore(deadline) : file.lookPauses.pauseBefore(deadline);
    switch (step) {
    case highscore_wait::Step::again:
        return true;
    case highscore_wait::Step::interrupted:
        mayGoOnAfter(file, {highscore_lock::Status::interrupted, 0});
        return false;
    case highscore_wait::Step::expired:
        break;
    }
    refuse(file, look.reason, look.error != 0 ? look.error : ESTALE);
    return false;
}

/* Checks that the file open on fd is a regular file, takes its flock and
 * checks that the name still stands for it; sets lock to the flock's
 * outcome. fd is closed unless the file is locked. */
Look checkAndLock(OpenFile &file, int fd, std::int64_t deadline, highscore_lock::Outcome &lock)
{
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        if (highscore_errors::isStale(error))
            return {Found::again, "cannot be read", error};
        refuse(file, "cannot be read", error);
        return {Found::refused};
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        refuse(file, "is not a regular file", 0);
        return {Found::refused};
    }
    lock = highscore_filelock::waitForFileLock(file.place, highscore_words::lockListener, fd, deadline);
    if (lock.status == highscore_lock::Status::failed && highscore_errors::isStale(lock.error)) {
        ::close(fd);
        return {Found::again, "cannot be locked", lock.error};
    }
    if (!mayGoOnAfter(file, lock)) {
        ::close(fd);
        return {Found::refused};
    }
    /* A save renames a new file into place, and the flock belongs to the
     * old one: a file that was replaced while we waited is opened and
     * locked anew. */
    const highscore_path::Named named = highscore_path::stillNamed(file.place, fd);
    if (named.naming != highscore_path::Naming::same) {
        ::close(fd);
        return {Found::again, "cannot be read", named.error};
    }
    return {Found::locked};
}

/* The stream on the locked file open on fd, in the state its mode gives;
 * nullptr where none can be made (refused, told). */
std::FILE *holdStream(OpenFile &file, int fd)
{
    file.stream = fdopen(fd, "r");
    if (file.stream == nullptr) {
        const int error = errno;
        ::close(fd);
        refuse(file, "cannot be read", error);
        return nullptr;
    }
    const State next = file.mode == Mode::read ? State::forReading
                       : file.why != 0         ? State::unwritable
                                               : State::forSave;
    return move(file, next) ? file.stream : nullptr;
}

} // namespace

/* A call that the file's state does not allow is a misuse of this room:
 * told as a save that was not made, for want of a file open for it
 * (EBADF), and nothing is written. */
void tellMisuse(const OpenFile &file)
{
    highscore_words::tellSave(file.place, "not saved", EBADF);
}

/* Moves the file to next; false, told as a misuse, where the chart does not
 * allow the move. */
bool move(OpenFile &file, State next)
{
    if (highscore_record::enter(file, next))
        return true;
    tellMisuse(file);
    return false;
}

/* Tells that the file is left as it is, and why, and refuses it. */
void refuse(OpenFile &file, const char *reason, int errorNumber)
{
    highscore_words::tellLeftAlone(file.place, reason, errorNumber);
    refuseTold(file);
}

/* Opens the file of the place under the locks taken so far, checks it and
 * takes its flock, opening it again where it was replaced meanwhile, and
 * sweeps what killed games left. Leads to the state its mode gives, and
 * returns the stream; nullptr where the file must not be read (refused,
 * told) or is missing. */
std::FILE *openLocked(OpenFile &file, std::int64_t deadline)
{
    for (;;) {
        file.why = 0;
        const int fd = openNamedFile(file);
        if (fd == -1) {
            if (highscore_errors::isMissing(errno) && (file.why != 0 || file.mode == Mode::read))
                move(file, file.mode == Mode::read ? State::nothingToRead : State::notCreated);
            else
                refuse(file, "cannot be read", errno);
            return nullptr;
        }
        highscore_lock::Outcome lock{highscore_lock::Status::failed, 0};
        const Look look = checkAndLock(file, fd, deadline, lock);
        if (look.found == Found::refused)
            return nullptr;
        if (look.found == Found::again) {
            if (!waitToLookAgain(file, look, deadline))
                return nullptr;
            continue;
        }
        if (file.mode == Mode::save && (file.lock.any() || lock.status == highscore_lock::Status::held))
            highscore_beside::sweep(file.place.folder, file.place.base, highscore_lock::leftNameAge);
        return holdStream(file, fd);
    }
}

bool waitToReadAgain(OpenFile &file, const char *reason, int errorNumber, std::int64_t deadline)
{
    return waitToLookAgain(file, {Found::again, reason, errorNumber}, deadline);
}

/* The lock beside the file comes first: a game that waits for it
 * holds nothing open that the holder's rename would replace. */
std::FILE *openPlace(OpenFile &file, const char *fileName)
{
    const Mode mode = file.mode;
    const highscore_path::Resolved resolved = highscore_path::resolve(fileName, file.place);
    switch (resolved.resolution) {
    case highscore_path::Resolution::found:
        break;
    case highscore_path::Resolution::foreignLink:
        refuse(file, "is a symbolic link that belongs to another user", 0);
        return nullptr;
    case highscore_path::Resolution::failed:
        refuse(file, "cannot be read", resolved.error);
        return nullptr;
    }
    /* No lock holds where a client keeps what it saw of the folder: games
     * there waited for locks that were gone, broke live ones, and lost
     * results without a word. */
    if (mode == Mode::save && file.place.profile.hidesOtherMachinesChanges) {
        refuse(file, "is on a 9p mount whose cache hides other machines' changes (cache=loose or fscache)",
               0);
        return nullptr;
    }
    {
        const highscore_write::FileSizeSignalIgnored fileSizeSignalIgnored;
        const highscore_lock::Breaking breaking =
            mode == Mode::read ? highscore_lock::Breaking::never : highscore_lock::Breaking::allowed;
        if (!mayGoOnAfter(file, highscore_lock::takeLockBeside(file.place, highscore_words::lockListener,
                                                               breaking, file.lock)))
            return nullptr;
    }
    return openLocked(file, highscore_lock::deadlineFromNow());
}

} // namespace highscore_opening
