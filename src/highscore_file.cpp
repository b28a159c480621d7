#include "highscore_file.h"
#include "highscore_dotfiles.h"
#include "highscore_lock.h"
#include "highscore_name.h"
#include "highscore_path.h"
#include "highscore_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace highscore_file {
namespace {

using highscore_write::Outcome;
using highscore_write::Status;

/* How often the file is opened again where its name has come to stand for
 * another file. */
constexpr int staleTries = 5;

/* The file between open() and close(). Nothing here allocates: the game
 * must be able to save when memory has run out.
 *
 * Its states: closed (no name); open, with the stream to read from and
 * writeError 0 where it may be written; missing, where there was none and
 * none could be made (or, read only, none was to be made); refused, where it
 * was not read and so is never written. Read only, it is never written
 * either, and nothing beside it is swept. A rename route that closed the stream and then fell back to the
 * rewrite in place holds the file again on reopened. */
struct OpenFile {
    char name[PATH_MAX] = "";    /* as the caller named it */
    int folder = -1;             /* the folder that holds the file itself, links followed */
    char base[PATH_MAX] = "";    /* the file's name in that folder */
    std::FILE *stream = nullptr; /* on the file; its descriptor holds the flock */
    int reopened = -1;           /* on the file again, after the stream was closed for a rename */
    int writeError = 0;          /* why the file may not be written, or 0 */
    bool missing = false;        /* there was none, and none could be made */
    bool refused = false;        /* not read, so never written */
    bool readOnly = false;       /* opened to be read only: nothing is created, swept or written */
    int staleLeft = staleTries;  /* how many more times a stale file may be opened again */
    bool startedOver = false;    /* a save was started over from the open */
};

OpenFile current;
bool anyFailure = false;

void closeQuietly(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

/* Tells that the file is left as it is, and why: the reason, and the system's
 * word for errorNumber unless it is 0. Nothing will be written to it. */
void refuseFile(const char *reason, int errorNumber)
{
    current.refused = true;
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
    case Status::refused:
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
    highscore_name::showInto(owner.identity.host, strnlen(owner.identity.host, HOST_NAME_MAX), shown.text,
                             columns);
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

void tellBroken(const highscore_lock::Owner &owner, bool ended)
{
    std::fprintf(stderr, "%s: %s: broke the lock of a game that %s (%s, process %ld)\n",
                 program_invocation_name, current.name,
                 ended ? "ended without releasing it" : "has held it for more than ten seconds",
                 shownHost(owner).text, owner.process);
}

constexpr highscore_lock::Listener lockListener{tellWaiting, tellBroken};

/* Opens the file named in current, creating it if missing. Where it may be
 * read but not written, it is opened for reading and writeError says why.
 * It is opened without blocking, so that a FIFO or a device cannot hold the
 * game before it is seen to be no regular file. -1 if it cannot be opened;
 * then a missing file that could not be created leaves writeError set. */
int openNamedFile()
{
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (current.readOnly)
        return openat(current.folder, current.base, O_RDONLY | flags);
    int fd = openat(current.folder, current.base, O_RDWR | O_CREAT | flags, 0666);
    if (fd == -1 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == EISDIR ||
                     errno == ETXTBSY || errno == ENOSPC || errno == EDQUOT)) {
        current.writeError = errno;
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
    case highscore_lock::Outcome::busy:
        refuseFile("is busy: another game has held it for ten seconds", 0);
        return false;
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
    if (errorNumber != ESTALE || current.staleLeft <= 0)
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

/* Opens the file named in current under the locks taken so far, checks it and
 * takes its flock, opening it again where it was replaced meanwhile, and
 * sweeps what killed games left. The stream, or nullptr where the file must
 * not be read (told) or was missing and could not be made. */
std::FILE *openLocked(const char *fileName, int64_t deadline)
{
    for (;; ::close(current.folder), current.folder = -1) {
        if (current.folder == -1 && !resolveNamed(fileName))
            return nullptr;
        current.writeError = 0;
        const int fd = openNamedFile();
        struct stat info {};
        if (fd == -1) {
            if (errno == ENOENT && (current.writeError != 0 || current.readOnly))
                current.missing = true;
            else
                refuseFile("cannot be read", errno);
            return nullptr;
        }
        if (fstat(fd, &info) != 0) {
            closeQuietly(fd);
            if (mayOpenAgainAfter(errno))
                continue;
            refuseFile("cannot be read", errno);
            return nullptr;
        }
        if (!S_ISREG(info.st_mode)) {
            ::close(fd);
            refuseFile("is not a regular file", 0);
            return nullptr;
        }
        const highscore_lock::Outcome lock = highscore_lock::waitForFileLock(fd, deadline);
        if (lock == highscore_lock::Outcome::failed && mayOpenAgainAfter(errno)) {
            ::close(fd);
            continue;
        }
        if (!mayGoOnAfter(lock)) {
            closeQuietly(fd);
            return nullptr;
        }
        /* A save renames a new file into place, and the flock belongs to the
         * old one: a file that was replaced while we waited is opened and
         * locked anew. */
        if (!highscore_path::stillNamed(current.folder, current.base, fd)) {
            const int why = errno;
            ::close(fd);
            if (why == ESTALE && !mayOpenAgainAfter(why)) {
                refuseFile("cannot be read", why);
                return nullptr;
            }
            continue;
        }
        if (!current.readOnly && (highscore_lock::holdsFolderLock() || lock == highscore_lock::Outcome::held))
            highscore_dotfiles::sweep(current.folder, current.base, highscore_lock::patience);
        current.stream = fdopen(fd, "r");
        if (current.stream == nullptr) {
            closeQuietly(fd);
            refuseFile("cannot be read", errno);
        }
        return current.stream;
    }
}

/* Opens the file again for an in-place rewrite, after its stream was closed
 * for a rename that was refused; -1 with errno set if the name no longer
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
    current.reopened = fd;
    return fd;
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
    if (highscore_lock::holdsFolderLock()) {
        std::fclose(current.stream);
        current.stream = nullptr;
    }
    return file.commit();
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
    if (renamed.status != Status::refused)
        return renamed;
    const int target = current.stream != nullptr ? fileno(current.stream) : reopenOldFile(old);
    if (target == -1)
        return {Status::notSaved, errno};
    return highscore_write::rewriteInPlace(target, content, length, old);
}

/* Takes the locks and opens the file in the mode current names. */
std::FILE *openFile(const char *fileName)
{
    if (!highscore_path::copyPath(current.name, fileName)) {
        refuseFile("cannot be read", errno);
        return nullptr;
    }
    const int64_t deadline = highscore_lock::deadlineFromNow();
    if (!resolveNamed(fileName))
        return nullptr;
    /* The lock beside the file comes first: a game that waits for it holds
     * nothing open that the holder's rename would replace. */
    {
        const highscore_write::FileSizeSignalIgnored fileSizeSignalIgnored;
        if (!mayGoOnAfter(
                highscore_lock::takeFolderLock(current.folder, current.base, deadline, lockListener)))
            return nullptr;
    }
    return openLocked(fileName, deadline);
}

} // namespace

std::FILE *openToRead(const char *fileName)
{
    close();
    current.readOnly = true;
    return openFile(fileName);
}

std::FILE *open(const char *fileName)
{
    close();
    return openFile(fileName);
}

std::FILE *reopenAfter(int errorNumber)
{
    if (current.stream == nullptr || !mayOpenAgainAfter(errorNumber)) {
        refuse(errorNumber);
        return nullptr;
    }
    std::fclose(current.stream);
    current.stream = nullptr;
    return openLocked(current.name, highscore_lock::deadlineFromNow());
}

void refuse(int errorNumber)
{
    refuseFile(errorNumber == 0 ? "holds no highscore entries" : "cannot be read", errorNumber);
}

std::FILE *replace(const char *fileName, const char *content, std::size_t length, bool mayStartOver)
{
    if (std::strcmp(current.name, fileName) != 0)
        open(fileName);
    if (current.refused)
        return nullptr;
    if (current.missing) {
        tellSave("cannot be created", current.writeError);
        return nullptr;
    }
    if (current.stream == nullptr || current.writeError != 0) {
        tellSave("not saved", current.writeError);
        return nullptr;
    }
    const highscore_write::FileSizeSignalIgnored fileSizeSignalIgnored;
    const Outcome outcome = save(content, length);
    /* A file that turns out stale only now was replaced after it was read,
     * so the list to be written may lack what replaced it. Nothing of it was
     * written: the name is opened again, once, for the caller to merge what
     * now stands there; where it cannot, the player is told. */
    if (outcome.status == Status::notSaved && outcome.error == ESTALE && mayStartOver &&
        !current.startedOver) {
        current.startedOver = true;
        if (current.stream != nullptr)
            std::fclose(current.stream);
        if (current.reopened != -1)
            ::close(current.reopened);
        current.stream = nullptr;
        current.reopened = -1;
        std::FILE *again = openLocked(current.name, highscore_lock::deadlineFromNow());
        /* A file that went meanwhile and cannot be made again is told
         * here, as no further replace comes to tell it. */
        if (again == nullptr && current.missing)
            tellSave("cannot be created", current.writeError);
        return again;
    }
    tell(outcome);
    return nullptr;
}

void close()
{
    if (current.stream != nullptr)
        std::fclose(current.stream);
    if (current.reopened != -1)
        ::close(current.reopened);
    highscore_lock::releaseFolderLock();
    if (current.folder != -1)
        ::close(current.folder);
    current = OpenFile{};
}

bool failedSinceStart()
{
    return anyFailure;
}

} // namespace highscore_file
