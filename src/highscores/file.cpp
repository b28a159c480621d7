#include "highscores/file.h"
#include "highscores/beside.h"
#include "highscores/errors.h"
#include "highscores/lock.h"
#include "highscores/playername.h"
#include "highscores/path.h"
#include "highscores/system.h"
#include "highscores/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>

namespace highscore_file {
namespace {

using highscore_system::closeQuietly;
using highscore_system::Descriptor;
using highscore_write::Outcome;
using highscore_write::Status;

/* How often the file is opened again where its name has come to stand for
 * another file, and how often a save may start over from the open. */
constexpr int staleTries = 5;
constexpr int startOvers = 1;

/* The states of the file, from open() or openToRead() to close():
 *
 * - closed: nothing is held; the state at start and after close().
 * - forSave: open() holds it, under the locks, to be read and replaced.
 * - unwritable: open() holds it to be read, but it may not be written
 *   (why); replace() tells that it was not saved.
 * - forReading: openToRead() holds it, to be read only: it is never
 *   written, and nothing beside it is swept.
 * - missing: there was none, and open() could not make one (why), or
 *   openToRead() found none (why 0).
 * - refused: it was not read (told), and so is never written.
 * - finished: replace() has run and told its outcome; only close() follows.
 *
 * reopenAfter(), and a save that starts over, open the name again into the
 * state its mode gives. Every operation checks the state it needs. */
enum class State { closed, forSave, unwritable, forReading, missing, refused, finished };

/* What the file is opened for. */
enum class Mode { save, read };

/* The file between open() and close(). Its one allocation is the stream
 * (fdopen); where that fails, the file is refused like one that cannot be
 * read. The rest is fixed in size, so that a game can save when memory has
 * run out. */
struct OpenFile {
    State state = State::closed;
    char name[PATH_MAX] = "";    /* as the caller named it */
    int folder = -1;             /* the folder that holds the file itself, links followed */
    char base[PATH_MAX] = "";    /* the file's name in that folder */
    std::FILE *stream = nullptr; /* on the file while it is held (its descriptor holds the flock);
                                    closed by the rename route before its rename */
    int why = 0;                 /* unwritable, missing: errno's word for why it cannot be written */
    int staleLeft = staleTries;  /* how many more times a stale file may be opened again */
    int startOversLeft = startOvers;
};

OpenFile current;
bool anyFailure = false;

/* Tells that the file is left as it is, and why: the reason, and the system's
 * word for errorNumber unless it is 0. Nothing will be written to it. */
void refuseFile(const char *reason, int errorNumber)
{
    current.state = State::refused;
    anyFailure = true;
    std::fprintf(stderr, "%s: %s: %s%s%s; it is left as it is, and nothing is saved\n",
                 program_invocation_name, current.name, reason, errorNumber != 0 ? ": " : "",
                 errorNumber != 0 ? std::strerror(errorNumber) : "");
}

/* Tells what became of the save, and why: "not saved" where the file holds
 * its old content, a sentence that begins with "saved" where it holds the
 * new one. */
void tellSave(const char *outcome, int errorNumber)
{
    anyFailure = true;
    std::fprintf(stderr, "%s: %s: %s: %s\n", program_invocation_name, current.name, outcome,
                 std::strerror(errorNumber));
}

/* The player's words for what became of the file. */
void tell(const Outcome &outcome)
{
    switch (outcome.status) {
    case Status::saved:
        return;
    case Status::ready:
    case Status::replacementDenied:
    case Status::notSaved:
        tellSave("not saved", outcome.error);
        return;
    case Status::writtenInPart:
        tellSave("written in part only, so it may read as neither list", outcome.error);
        return;
    case Status::notDurable:
        tellSave("saved, but it may not have reached the disk", outcome.error);
        return;
    case Status::blankLinesLeft:
        tellSave("saved, but blank lines are left at its end", outcome.error);
        return;
    }
}

/* A lock's host as the player reads it. Anyone who may write in the folder
 * can plant a lock, so its text is shown by the rule of the table's names:
 * no byte of it can drive the terminal. */
struct ShownHost {
    char text[HOST_NAME_MAX + 1];
};

ShownHost shownHost(const highscore_lock::Owner &owner)
{
    ShownHost shown{};
    int columns = 0;
    highscore_playername::showInto(owner.identity.host, strnlen(owner.identity.host, HOST_NAME_MAX),
                                   shown.text, columns);
    return shown;
}

/* Said on a terminal only, where a player watches the game wait; a script
 * reading standard error learns of the wait from its outcome. */
void tellWaiting(const highscore_lock::Owner &owner)
{
    if (isatty(STDERR_FILENO) == 0)
        return;
    std::fprintf(stderr, "%s: %s: waiting for the game of %s, process %ld to finish saving\n",
                 program_invocation_name, current.name, shownHost(owner).text, owner.process);
}

/* A bound of the lock, a whole number of seconds, as the player reads it. */
constexpr const char *secondsUpToTwenty[] = {
    "no",       "one",     "two",     "three",     "four",     "five",     "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",   "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
constexpr const char *tensOfSeconds[] = {"no", "ten", "twenty", "thirty", "forty", "fifty", "sixty"};

constexpr bool hasWords(std::int64_t nanoseconds)
{
    const std::int64_t seconds = nanoseconds / 1'000'000'000;
    return nanoseconds % 1'000'000'000 == 0 && seconds > 1 &&
           (seconds < static_cast<std::int64_t>(std::size(secondsUpToTwenty)) ||
            (seconds % 10 == 0 && seconds / 10 < static_cast<std::int64_t>(std::size(tensOfSeconds))));
}

constexpr const char *inWords(std::int64_t nanoseconds)
{
    const std::int64_t seconds = nanoseconds / 1'000'000'000;
    return seconds < static_cast<std::int64_t>(std::size(secondsUpToTwenty)) ? secondsUpToTwenty[seconds]
                                                                             : tensOfSeconds[seconds / 10];
}

static_assert(hasWords(highscore_lock::staleAge) && hasWords(highscore_lock::waitLimit) &&
                  hasWords(highscore_lock::queueLimit),
              "the lock's bounds are told as whole seconds in words");

void tellBroken(const highscore_lock::Owner &owner, bool ended)
{
    if (ended)
        std::fprintf(stderr,
                     "%s: %s: broke the lock of a game that ended without releasing it (%s, process %ld)\n",
                     program_invocation_name, current.name, shownHost(owner).text, owner.process);
    else
        std::fprintf(
            stderr,
            "%s: %s: broke the lock of a game that has held it for more than %s seconds (%s, process %ld)\n",
            program_invocation_name, current.name, inWords(highscore_lock::staleAge), shownHost(owner).text,
            owner.process);
}

constexpr highscore_lock::Listener lockListener{tellWaiting, tellBroken};

/* Opens the file named in current, creating it if missing where it is
 * opened for a save. Where it may be read but not written, it is opened for
 * reading and why says why not. It is opened without blocking, so that a
 * FIFO or a device cannot hold the game before it is seen to be no regular
 * file. -1 if it cannot be opened; then a missing file that could not be
 * created leaves why set. */
int openNamedFile(Mode mode)
{
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (mode == Mode::read)
        return openat(current.folder, current.base, O_RDONLY | flags);
    int fd = openat(current.folder, current.base, O_RDWR | O_CREAT | flags, 0666);
    if (fd == -1 && highscore_errors::refusesWrite(errno)) {
        current.why = errno;
        fd = openat(current.folder, current.base, O_RDONLY | flags);
    }
    return fd;
}

/* True if the game may go on after a lock's outcome: it holds the lock, or
 * the folder or filesystem has none. Else the file is refused, and told. */
bool mayGoOnAfter(highscore_lock::Outcome outcome)
{
    switch (outcome) {
    case highscore_lock::Outcome::held:
    case highscore_lock::Outcome::unavailable:
        return true;
    case highscore_lock::Outcome::busy: {
        char reason[64];
        std::snprintf(reason, sizeof reason, "is busy: another game has held it for %s seconds",
                      inWords(highscore_lock::waitLimit));
        refuseFile(reason, 0);
        return false;
    }
    case highscore_lock::Outcome::queueTooLong: {
        char reason[80];
        std::snprintf(reason, sizeof reason, "is busy: other games have held it in turn for %s seconds",
                      inWords(highscore_lock::queueLimit));
        refuseFile(reason, 0);
        return false;
    }
    case highscore_lock::Outcome::interrupted:
        refuseFile("the wait for another game to release it was interrupted", 0);
        return false;
    case highscore_lock::Outcome::failed:
        refuseFile("cannot be locked", errno);
        return false;
    }
    return false;
}

/* A look at the open file failed with errorNumber. ESTALE says that its
 * name now stands for another file: another client of a network filesystem
 * renamed a new file over it before this one held the lock, and this client
 * still had the old one. True if it is to be opened again; once the tries
 * are used up, as for any other error, false. */
bool mayOpenAgainAfter(int errorNumber)
{
    if (!highscore_errors::isStale(errorNumber) || current.staleLeft <= 0)
        return false;
    /* The client learns of the new file in its own time, which its cache
     * of names and attributes can make a second: the pauses double from
     * 50 ms, 1.55 s in all. */
    const long pause = 50000000L << (staleTries - current.staleLeft--);
    const timespec wait{pause / 1000000000L, pause % 1000000000L};
    nanosleep(&wait, nullptr);
    return true;
}

/* Sets the folder and base of current to where fileName stands; false
 * where it must not be followed or cannot be found (told). */
bool resolveNamed(const char *fileName)
{
    switch (highscore_path::resolve(fileName, current.folder, current.base)) {
    case highscore_path::Resolution::found:
        return true;
    case highscore_path::Resolution::foreignLink:
        refuseFile("is a symbolic link that belongs to another user", 0);
        return false;
    case highscore_path::Resolution::failed:
        refuseFile("cannot be read", errno);
        return false;
    }
    return false;
}

/* What one look at the name found: the file, checked and locked; a name
 * that stands for another file by now, to be opened again; or a file that
 * must not be read (refused, told). */
enum class Look { locked, again, refused };

/* Checks that the file open on fd is a regular file, takes its flock and
 * checks that the name still stands for it; sets lock to the flock's
 * outcome. fd is closed unless the file is locked. */
Look checkAndLock(int fd, int64_t deadline, highscore_lock::Outcome &lock)
{
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        closeQuietly(fd);
        if (mayOpenAgainAfter(errno))
            return Look::again;
        refuseFile("cannot be read", errno);
        return Look::refused;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        refuseFile("is not a regular file", 0);
        return Look::refused;
    }
    lock = highscore_lock::waitForFileLock(fd, deadline);
    if (lock == highscore_lock::Outcome::failed && mayOpenAgainAfter(errno)) {
        ::close(fd);
        return Look::again;
    }
    if (!mayGoOnAfter(lock)) {
        closeQuietly(fd);
        return Look::refused;
    }
    /* A save renames a new file into place, and the flock belongs to the
     * old one: a file that was replaced while we waited is opened and
     * locked anew. */
    if (!highscore_path::stillNamed(current.folder, current.base, fd)) {
        const int why = errno;
        ::close(fd);
        if (highscore_errors::isStale(why) && !mayOpenAgainAfter(why)) {
            refuseFile("cannot be read", why);
            return Look::refused;
        }
        return Look::again;
    }
    return Look::locked;
}

/* The stream on the locked file open on fd, in the state mode gives;
 * nullptr where none can be made (refused, told). */
std::FILE *holdStream(int fd, Mode mode)
{
    current.stream = fdopen(fd, "r");
    if (current.stream == nullptr) {
        closeQuietly(fd);
        refuseFile("cannot be read", errno);
        return nullptr;
    }
    current.state = mode == Mode::read ? State::forReading
                    : current.why != 0 ? State::unwritable
                                       : State::forSave;
    return current.stream;
}

/* Opens the file named in current under the locks taken so far, checks it and
 * takes its flock, opening it again where it was replaced meanwhile, and
 * sweeps what killed games left. Leads to the state mode gives, and returns
 * the stream; nullptr where the file must not be read (refused, told) or is
 * missing. */
std::FILE *openLocked(const char *fileName, Mode mode, int64_t deadline)
{
    for (;; ::close(current.folder), current.folder = -1) {
        if (current.folder == -1 && !resolveNamed(fileName))
            return nullptr;
        current.why = 0;
        const int fd = openNamedFile(mode);
        if (fd == -1) {
            if (errno == ENOENT && (current.why != 0 || mode == Mode::read))
                current.state = State::missing;
            else
                refuseFile("cannot be read", errno);
            return nullptr;
        }
        highscore_lock::Outcome lock = highscore_lock::Outcome::failed;
        switch (checkAndLock(fd, deadline, lock)) {
        case Look::again:
            continue;
        case Look::refused:
            return nullptr;
        case Look::locked:
            break;
        }
        if (mode == Mode::save &&
            (highscore_lock::holdsLockBeside() || lock == highscore_lock::Outcome::held))
            highscore_beside::sweep(current.folder, current.base, highscore_lock::leftNameAge);
        return holdStream(fd, mode);
    }
}

/* Opens the file again for an in-place rewrite, after its stream was closed
 * for a rename that was denied; -1 with errno set if the name no longer
 * stands for the old file. */
int reopenOldFile(const struct stat &old)
{
    const int fd =
        openat(current.folder, current.base, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info {};
    if (fd != -1 && (fstat(fd, &info) != 0 || info.st_dev != old.st_dev || info.st_ino != old.st_ino)) {
        closeQuietly(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

/* Whether the file open on fd has lost its name: every link, or the name
 * now stands for another file. */
bool lostItsName(int fd)
{
    struct stat held {};
    return fstat(fd, &held) == 0 &&
           (held.st_nlink == 0 || !highscore_path::stillNamed(current.folder, current.base, fd));
}

/* How long a name that a refused rename took away may take to be freed. */
constexpr int64_t freedPlaceWait = 2'000'000'000;

/* The kernel's SMB client answers a rename refused over a file that is
 * open (here by this game, which holds it for its flock) by removing that
 * file and trying again, which fails while the file is open: the old file
 * then goes once the last game lets go of it. This game lets go of it,
 * and renames the new file into the freed place, for as long as the other
 * games that wait for the flock may take to let go too. */
Outcome commitInFreedPlace(highscore_write::NewFile &file)
{
    std::fclose(current.stream);
    current.stream = nullptr;
    const int64_t giveUpAt = highscore_system::monotonicNow() + freedPlaceWait;
    Outcome committed = file.commit();
    while (committed.status == Status::replacementDenied && highscore_system::monotonicNow() < giveUpAt) {
        highscore_system::pauseBriefly();
        committed = file.commit();
    }
    return committed;
}

/* The rename route: a new file takes the old one's place. Under the lock
 * beside the file no other game holds the old file open, and this one lets
 * go of it too before the rename: a network filesystem keeps a file that is
 * open while it is replaced as a hidden file (".nfs...", ".fuse_hidden..."),
 * which could then outlive every game. */
Outcome replaceByRename(const struct stat &old, const char *content, size_t length)
{
    highscore_write::NewFile file(current.folder, current.base);
    const Outcome filled = file.fill(fileno(current.stream), old, content, length);
    if (filled.status != Status::ready)
        return filled;
    if (highscore_lock::holdsLockBeside()) {
        std::fclose(current.stream);
        current.stream = nullptr;
    }
    const Outcome committed = file.commit();
    if (committed.status != Status::replacementDenied || current.stream == nullptr ||
        !lostItsName(fileno(current.stream)))
        return committed;
    return commitInFreedPlace(file);
}

/* The rewrite in place after a refused rename, into the old file open on
 * fd. A file that the refusal took the name from is not written, since the
 * list would go with it. */
Outcome rewriteAfterRefusal(int fd, const char *content, size_t length, const struct stat &old)
{
    if (lostItsName(fd))
        return {Status::notSaved, ENOENT};
    return highscore_write::rewriteInPlace(fd, content, length, old);
}

/* The one choice of route. A file with a second hard link is rewritten in
 * place, so that the other name shows the new content too; any other goes
 * by rename, and falls back to the rewrite in place where the system
 * refuses to let a new file take its place. */
Outcome save(const char *content, size_t length)
{
    struct stat old {};
    if (fstat(fileno(current.stream), &old) != 0)
        return {Status::notSaved, errno};
    if (old.st_nlink > 1)
        return highscore_write::rewriteInPlace(fileno(current.stream), content, length, old);
    const Outcome renamed = replaceByRename(old, content, length);
    if (renamed.status != Status::replacementDenied)
        return renamed;
    if (current.stream != nullptr)
        return rewriteAfterRefusal(fileno(current.stream), content, length, old);
    const Descriptor reopened(reopenOldFile(old));
    if (reopened.get() == -1)
        return {Status::notSaved, errno};
    return rewriteAfterRefusal(reopened.get(), content, length, old);
}

/* Takes the locks and opens the file for mode. */
std::FILE *openFile(const char *fileName, Mode mode)
{
    close();
    if (!highscore_path::copyPath(current.name, fileName)) {
        refuseFile("cannot be read", errno);
        return nullptr;
    }
    if (!resolveNamed(fileName))
        return nullptr;
    /* The lock beside the file comes first: a game that waits for it holds
     * nothing open that the holder's rename would replace. */
    {
        const highscore_write::FileSizeSignalIgnored fileSizeSignalIgnored;
        if (!mayGoOnAfter(highscore_lock::takeLockBeside(current.folder, current.base, lockListener)))
            return nullptr;
    }
    return openLocked(fileName, mode, highscore_lock::deadlineFromNow());
}

/* Whether the file is held open, in a state that reads it. */
bool isHeld()
{
    return current.state == State::forSave || current.state == State::unwritable ||
           current.state == State::forReading;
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
    std::FILE *again = openLocked(current.name, Mode::save, highscore_lock::deadlineFromNow());
    if (current.state == State::missing) {
        tellSave("cannot be created", current.why);
        current.state = State::finished;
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

std::FILE *reopenAfter(int errorNumber)
{
    assert(isHeld());
    if (!isHeld() || !mayOpenAgainAfter(errorNumber)) {
        refuse(errorNumber);
        return nullptr;
    }
    const Mode mode = current.state == State::forReading ? Mode::read : Mode::save;
    std::fclose(current.stream);
    current.stream = nullptr;
    return openLocked(current.name, mode, highscore_lock::deadlineFromNow());
}

void refuse(int errorNumber)
{
    refuseFile(errorNumber == 0 ? "holds no highscore entries" : "cannot be read", errorNumber);
}

std::FILE *replace(const char *fileName, const char *content, std::size_t length, bool mayStartOver)
{
    if (current.state == State::closed || std::strcmp(current.name, fileName) != 0)
        open(fileName);
    /* A file opened to be read, or already written, is never written
     * (again). */
    assert(current.state != State::forReading && current.state != State::finished);
    switch (current.state) {
    case State::refused:
        return nullptr;
    case State::missing:
        current.state = State::finished;
        tellSave("cannot be created", current.why);
        return nullptr;
    case State::unwritable:
        current.state = State::finished;
        tellSave("not saved", current.why);
        return nullptr;
    case State::closed:
    case State::forReading:
    case State::finished:
        return nullptr;
    case State::forSave:
        break;
    }
    const highscore_write::FileSizeSignalIgnored fileSizeSignalIgnored;
    const Outcome outcome = save(content, length);
    /* A file that turns out stale only now was replaced after it was read,
     * so the list to be written may lack what replaced it. Nothing of it was
     * written: the name is opened again, once, for the caller to merge what
     * now stands there; where it cannot, the player is told. */
    if (outcome.status == Status::notSaved && highscore_errors::isStale(outcome.error) && mayStartOver &&
        current.startOversLeft > 0)
        return startOver();
    current.state = State::finished;
    tell(outcome);
    return nullptr;
}

void close()
{
    if (current.stream != nullptr)
        std::fclose(current.stream);
    highscore_lock::releaseLockBeside();
    if (current.folder != -1)
        ::close(current.folder);
    current = OpenFile{};
}

bool failedSinceStart()
{
    return anyFailure;
}

} // namespace highscore_file
