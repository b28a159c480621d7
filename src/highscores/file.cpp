#include "highscores/file.h"
#include "highscores/beside.h"
#include "highscores/errors.h"
#include "highscores/lock.h"
#include "highscores/path.h"
#include "highscores/record.h"
#include "highscores/route.h"
#include "highscores/state.h"
#include "highscores/system.h"
#include "highscores/wait.h"
#include "highscores/words.h"
#include "highscores/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace highscore_file {
namespace {

using highscore_record::Mode;
using highscore_record::OpenFile;
using highscore_state::Call;
using highscore_state::State;
using highscore_system::closeQuietly;

/* How often a stale file is opened again, and how often a save may start
 * over from the open. */
constexpr int staleTries = 5;
constexpr int startOvers = 1;
/* How long a client may hold the length of a file that another machine
 * replaced: FUSE's attribute cache keeps it a second. */
constexpr std::int64_t cachedLengthWait = 2 * highscore_system::nanosecondsPerSecond;

OpenFile current;

/* A call that the file's state does not allow is a misuse of this room:
 * told as a save that was not made, for want of a file open for it
 * (EBADF), and nothing is written. */
void tellMisuse()
{
    highscore_words::tellSave(current.place, "not saved", EBADF);
}

/* Moves the file to next; false, told as a misuse, where the chart does not
 * allow the move. */
bool move(State next)
{
    if (highscore_record::enter(current, next))
        return true;
    tellMisuse();
    return false;
}

/* Whether the file's state allows call; false, told as a misuse, where it
 * does not. */
bool admits(Call call)
{
    if (highscore_state::allows(current.state, call))
        return true;
    tellMisuse();
    return false;
}

/* Lets go of the file's stream and refuses it, once told why: nothing will
 * be written to it. */
void refuseTold()
{
    if (current.stream != nullptr)
        std::fclose(current.stream);
    current.stream = nullptr;
    move(State::refused);
}

/* Removes the copies merged into a list that has lasted now, each only where
 * its name still stands for the file as read, and tells what became of
 * each. */
void removeMergedCopies()
{
    for (std::size_t index = 0; index < current.copies.count; ++index) {
        const highscore_copies::Copy &copy = current.copies.copies[index];
        if (copy.merged)
            highscore_words::tellSyncCopy(
                current.place, copy.name, true,
                highscore_copies::removeIfUnchanged(current.place.folder, copy));
    }
}

/* Tells that the file is left as it is, and why, and refuses it. */
void refuseFile(const char *reason, int errorNumber)
{
    highscore_words::tellLeftAlone(current.place, reason, errorNumber);
    refuseTold();
}

/* Opens the file of the place, creating it if missing where it is opened
 * for a save. Where it may be read but not written, it is opened for
 * reading and why says why not. It is opened without blocking, so that a
 * FIFO or a device cannot hold the game before it is seen to be no regular
 * file. -1 with errno's reason if it cannot be opened. */
int openNamedFile()
{
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const highscore_path::Place &place = current.place;
    if (current.mode == Mode::read)
        return openat(place.folder, place.base, O_RDONLY | flags);
    int fd = openat(place.folder, place.base, O_RDWR | O_CREAT | flags, 0666);
    if (fd == -1 && highscore_errors::deniesWrite(errno)) {
        current.why = errno;
        fd = openat(place.folder, place.base, O_RDONLY | flags);
    }
    return fd;
}

/* True if the game may go on after a lock's outcome: it holds the lock, or
 * the folder or filesystem has none. Else the file is refused, and told. */
bool mayGoOnAfter(const highscore_lock::Outcome &outcome)
{
    if (outcome.status == highscore_lock::Status::held ||
        outcome.status == highscore_lock::Status::unavailable)
        return true;
    highscore_words::tellLock(current.place, outcome);
    refuseTold();
    return false;
}

/* What one look at the name found: the file, checked and locked; a name
 * to be looked at again, and the words and reason to tell should that
 * last to the deadline (error 0: the name stands for another file by
 * now); or a file that must not be read (refused, told). */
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
 * looked at again at once. */
bool waitToLookAgain(const Look &look, std::int64_t deadline)
{
    if (highscore_errors::isStale(look.error) && current.staleLeft-- <= 0) {
        refuseFile(look.reason, look.error);
        return false;
    }
    const highscore_wait::Step step = look.error == 0 ? highscore_wait::pauseBefore(deadline, 0)
                                                      : current.lookPauses.pauseBefore(deadline);
    switch (step) {
    case highscore_wait::Step::again:
        return true;
    case highscore_wait::Step::interrupted:
        mayGoOnAfter({highscore_lock::Status::interrupted, 0});
        return false;
    case highscore_wait::Step::expired:
        break;
    }
    refuseFile(look.reason, look.error != 0 ? look.error : ESTALE);
    return false;
}

/* Checks that the file open on fd is a regular file, takes its flock and
 * checks that the name still stands for it; sets lock to the flock's
 * outcome. fd is closed unless the file is locked. */
Look checkAndLock(int fd, std::int64_t deadline, highscore_lock::Outcome &lock)
{
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        if (highscore_errors::isStale(error))
            return {Found::again, "cannot be read", error};
        refuseFile("cannot be read", error);
        return {Found::refused};
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        refuseFile("is not a regular file", 0);
        return {Found::refused};
    }
    lock = highscore_lock::waitForFileLock(current.place, highscore_words::lockListener, fd, deadline);
    if (lock.status == highscore_lock::Status::failed && highscore_errors::isStale(lock.error)) {
        ::close(fd);
        return {Found::again, "cannot be locked", lock.error};
    }
    if (!mayGoOnAfter(lock)) {
        ::close(fd);
        return {Found::refused};
    }
    /* A save renames a new file into place, and the flock belongs to the
     * old one: a file that was replaced while we waited is opened and
     * locked anew. */
    const highscore_path::Named named = highscore_path::stillNamed(current.place, fd);
    if (named.naming != highscore_path::Naming::same) {
        ::close(fd);
        return {Found::again, "cannot be read", named.naming == highscore_path::Naming::failed ? named.error : 0};
    }
    return {Found::locked};
}

/* The stream on the locked file open on fd, in the state its mode gives;
 * nullptr where none can be made (refused, told). */
std::FILE *holdStream(int fd)
{
    current.stream = fdopen(fd, "r");
    if (current.stream == nullptr) {
        const int error = errno;
        ::close(fd);
        refuseFile("cannot be read", error);
        return nullptr;
    }
    const State next = current.mode == Mode::read ? State::forReading
                       : current.why != 0         ? State::unwritable
                                                  : State::forSave;
    return move(next) ? current.stream : nullptr;
}

/* Opens the file of the place under the locks taken so far, checks it and
 * takes its flock, opening it again where it was replaced meanwhile, and
 * sweeps what killed games left. Leads to the state its mode gives, and
 * returns the stream; nullptr where the file must not be read (refused,
 * told) or is missing. */
std::FILE *openLocked(std::int64_t deadline)
{
    for (;;) {
        current.why = 0;
        const int fd = openNamedFile();
        if (fd == -1) {
            if (highscore_errors::isMissing(errno) && (current.why != 0 || current.mode == Mode::read))
                move(current.mode == Mode::read ? State::nothingToRead : State::notCreated);
            else
                refuseFile("cannot be read", errno);
            return nullptr;
        }
        highscore_lock::Outcome lock{highscore_lock::Status::failed, 0};
        const Look look = checkAndLock(fd, deadline, lock);
        if (look.found == Found::refused)
            return nullptr;
        if (look.found == Found::again) {
            if (!waitToLookAgain(look, deadline))
                return nullptr;
            continue;
        }
        if (current.mode == Mode::save && (current.lock.any() || lock.status == highscore_lock::Status::held))
            highscore_beside::sweep(current.place.folder, current.place.base, highscore_lock::leftNameAge);
        return holdStream(fd);
    }
}

/* Resolves the name, takes the lock beside the file and opens it for
 * mode. The lock beside the file comes first: a game that waits for it
 * holds nothing open that the holder's rename would replace. */
std::FILE *openFile(const char *fileName, Mode mode)
{
    close();
    current.mode = mode;
    current.staleLeft = staleTries;
    current.startOversLeft = startOvers;
    const highscore_path::Resolved resolved = highscore_path::resolve(fileName, current.place);
    switch (resolved.resolution) {
    case highscore_path::Resolution::found:
        break;
    case highscore_path::Resolution::foreignLink:
        refuseFile("is a symbolic link that belongs to another user", 0);
        return nullptr;
    case highscore_path::Resolution::failed:
        refuseFile("cannot be read", resolved.error);
        return nullptr;
    }
    /* No lock holds where a client keeps what it saw of the folder: games
     * there waited for locks that were gone, broke live ones, and lost
     * results without a word. */
    if (mode == Mode::save && current.place.profile.hidesOtherMachinesChanges) {
        refuseFile("is on a 9p mount whose cache hides other machines' changes (cache=loose or fscache)", 0);
        return nullptr;
    }
    {
        const highscore_write::FileSizeSignalIgnored fileSizeSignalIgnored;
        const highscore_lock::Breaking breaking =
            mode == Mode::read ? highscore_lock::Breaking::never : highscore_lock::Breaking::allowed;
        if (!mayGoOnAfter(highscore_lock::takeLockBeside(current.place, highscore_words::lockListener,
                                                         breaking, current.lock)))
            return nullptr;
    }
    return openLocked(highscore_lock::deadlineFromNow());
}

/* Where a save of the file open for it found it replaced since it was read,
 * before anything of it was written: opens the name again, under the same
 * locks, for the caller to merge what now stands there. A file that went
 * meanwhile and cannot be made again is told here, as no further replace
 * comes to tell it. */
std::FILE *startOver()
{
    --current.startOversLeft;
    if (current.stream != nullptr)
        std::fclose(current.stream);
    current.stream = nullptr;
    std::FILE *again = openLocked(highscore_lock::deadlineFromNow());
    if (current.state == State::notCreated) {
        highscore_words::tellSave(current.place, "cannot be created", current.why);
        move(State::finished);
    }
    return again;
}

} // namespace

std::FILE *openToRead(const char *fileName)
{
    return openFile(fileName, Mode::read);
}

std::FILE *open(const char *fileName)
{
    return openFile(fileName, Mode::save);
}

bool isOpenAs(const char *fileName)
{
    return current.state != State::closed && std::strcmp(current.place.shown, fileName) == 0;
}

std::FILE *reopenAfter(int errorNumber)
{
    if (!admits(Call::reopenAfter))
        return nullptr;
    if (!highscore_errors::isStale(errorNumber)) {
        refuseFile("cannot be read", errorNumber);
        return nullptr;
    }
    const std::int64_t deadline = highscore_lock::deadlineFromNow();
    if (!waitToLookAgain({Found::again, "cannot be read", errorNumber}, deadline))
        return nullptr;
    std::fclose(current.stream);
    current.stream = nullptr;
    return openLocked(deadline);
}

void refuse(int errorNumber)
{
    if (!admits(Call::refuse))
        return;
    refuseFile(errorNumber == 0 ? "holds no highscore entries" : "cannot be read", errorNumber);
}

bool mayReadShort()
{
    return highscore_state::allows(current.state, Call::mayReadShort) && current.place.profile.keepsFilesElsewhere;
}

std::FILE *readAgainLater()
{
    if (!admits(Call::readAgainLater))
        return nullptr;
    if (highscore_wait::pauseBefore(highscore_system::monotonicNow() + cachedLengthWait, cachedLengthWait) ==
        highscore_wait::Step::interrupted) {
        refuseFile("the wait to read it again was interrupted", 0);
        return nullptr;
    }
    if (highscore_path::stillNamed(current.place, fileno(current.stream)).naming != highscore_path::Naming::same)
        return reopenAfter(ESTALE);
    if (std::fseek(current.stream, 0, SEEK_SET) != 0)
        return reopenAfter(errno);
    return current.stream;
}

void refuseUnsteady()
{
    if (!admits(Call::refuseUnsteady))
        return;
    refuseFile("ends without a line feed, at other bytes at each read", 0);
}

std::size_t syncCopies()
{
    if (!highscore_state::allows(current.state, Call::syncCopies))
        return 0;
    if (!current.copiesFound)
        highscore_copies::find(current.place.folder, current.place.base, current.copies);
    current.copiesFound = true;
    return current.copies.count;
}

std::FILE *openSyncCopy(std::size_t index)
{
    if (!admits(Call::openSyncCopy))
        return nullptr;
    if (index >= current.copies.count) {
        tellMisuse();
        return nullptr;
    }
    highscore_copies::Copy &copy = current.copies.copies[index];
    const highscore_copies::Opened opened = highscore_copies::open(current.place.folder, copy);
    if (opened.stream == nullptr)
        highscore_words::tellSyncCopy(current.place, copy.name, false, opened.error);
    return opened.stream;
}

void readSyncCopy(std::size_t index, bool merged, int errorNumber)
{
    if (!admits(Call::readSyncCopy))
        return;
    if (index >= current.copies.count) {
        tellMisuse();
        return;
    }
    highscore_copies::Copy &copy = current.copies.copies[index];
    copy.merged = merged;
    if (!merged)
        highscore_words::tellSyncCopy(current.place, copy.name, false, errorNumber);
}

void noteNulFill()
{
    if (!admits(Call::noteNulFill))
        return;
    highscore_words::tellNulFill(current.place);
}

std::FILE *replace(const char *content, std::size_t length, bool mayStartOver)
{
    if (!admits(Call::replace) || current.state == State::refused)
        return nullptr;
    if (current.state == State::notCreated || current.state == State::unwritable) {
        const char *outcome = current.state == State::notCreated ? "cannot be created" : "not saved";
        if (move(State::finished))
            highscore_words::tellSave(current.place, outcome, current.why);
        return nullptr;
    }
    const highscore_write::FileSizeSignalIgnored fileSizeSignalIgnored;
    const highscore_route::Routed routed = highscore_route::save(current, content, length);
    /* A file that turns out stale only now was replaced after it was read,
     * so the list to be written may lack what replaced it. Nothing of it was
     * written: the name is opened again, once, for the caller to merge what
     * now stands there; where it cannot, the player is told. */
    const bool replacedMeanwhile = routed.ended == highscore_route::Ended::replacedMeanwhile ||
                                   (routed.ended == highscore_route::Ended::written &&
                                    routed.outcome.status == highscore_write::Status::notSaved &&
                                    highscore_errors::isStale(routed.outcome.error));
    if (replacedMeanwhile && mayStartOver && current.startOversLeft > 0)
        return startOver();
    if (!move(State::finished))
        return nullptr;
    highscore_words::tellRouted(current.place, routed);
    if (routed.ended == highscore_route::Ended::written &&
        (routed.outcome.status == highscore_write::Status::saved ||
         routed.outcome.status == highscore_write::Status::blankLinesLeft))
        removeMergedCopies();
    return nullptr;
}

void close()
{
    if (current.stream != nullptr)
        std::fclose(current.stream);
    current.stream = nullptr;
    highscore_lock::releaseLockBeside(current.place, current.lock);
    if (current.place.folder != -1)
        closeQuietly(current.place.folder);
    current = OpenFile{};
}

bool failedSinceStart()
{
    return highscore_words::anyTold();
}

} // namespace highscore_file
