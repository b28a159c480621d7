#include "highscore_file.h"
#include "highscore_lock.h"
#include "highscore_takeover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <ctime>

namespace highscore_file {
namespace {

constexpr int linkHops = 8;

/* The file between open() and close(). Nothing here allocates: the game
 * must be able to save when memory has run out. */
struct OpenFile {
    char name[PATH_MAX] = "";    /* as the caller named it */
    int folder = -1;             /* the folder that holds the file itself, links followed */
    char base[PATH_MAX] = "";    /* the file's name in that folder */
    std::FILE *stream = nullptr; /* on the file; its descriptor holds the flock */
    int reopened = -1;           /* on the file again, after the stream was closed for a rename */
    int writeError = 0;          /* why the file may not be written, or 0 */
    bool missing = false;        /* there was none, and none could be made */
    bool refused = false;        /* not read, so never written */
};

OpenFile current;
bool anyFailure = false;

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

void tellNotSaved(int errorNumber)
{
    tellSave("not saved", errorNumber);
}

void tellNotDurable(int errorNumber)
{
    tellSave("saved, but it may not have reached the disk", errorNumber);
}

/* Copies text into a buffer of PATH_MAX bytes; false if it does not fit. */
bool copyPath(char (&to)[PATH_MAX], const char *text)
{
    const size_t length = strnlen(text, sizeof to);
    if (length == sizeof to) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(to, text, length + 1);
    return true;
}

/* Closes fd, keeping errno as it was. */
void closeQuietly(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

/* Opens the folder part of path, relative to the folder at, and sets base
 * to its last name. -1 if the folder cannot be opened. */
int openFolderOf(int at, char (&path)[PATH_MAX], char (&base)[PATH_MAX])
{
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::memcpy(base, path, sizeof base);
        return openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    std::memcpy(base, slash + 1, std::strlen(slash + 1) + 1);
    slash[slash == path ? 1 : 0] = '\0';
    return openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

enum class Resolution { found, foreignLink, failed };

/* Finds the folder and name of the file that fileName stands for, following
 * a symbolic link only if it belongs to the player or to the owner of the
 * folder it is in: a link that someone else planted in a shared folder must
 * not turn a save into a write to a file of the planter's choice. A missing
 * file is found too. On failure errno tells why. */
Resolution resolve(const char *fileName, int &folder, char (&base)[PATH_MAX])
{
    char path[PATH_MAX];
    if (!copyPath(path, fileName))
        return Resolution::failed;
    int at = AT_FDCWD;
    for (int hop = 0;; ++hop) {
        const int next = openFolderOf(at, path, base);
        if (at != AT_FDCWD)
            closeQuietly(at);
        if (next == -1)
            return Resolution::failed;
        at = next;
        const int link = openat(at, base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat linkInfo {};
        if (link == -1 || fstat(link, &linkInfo) != 0 || !S_ISLNK(linkInfo.st_mode)) {
            const bool missing = link == -1 && errno == ENOENT;
            if (link != -1)
                closeQuietly(link);
            folder = at;
            return link != -1 || missing ? Resolution::found : Resolution::failed;
        }
        struct stat folderInfo {};
        const bool trusted = linkInfo.st_uid == geteuid() ||
                             (fstat(at, &folderInfo) == 0 && linkInfo.st_uid == folderInfo.st_uid);
        const ssize_t length = trusted && hop < linkHops ? readlinkat(link, "", path, sizeof path - 1) : -1;
        if (hop == linkHops)
            errno = ELOOP;
        closeQuietly(link);
        if (!trusted || length < 0) {
            closeQuietly(at);
            return trusted ? Resolution::failed : Resolution::foreignLink;
        }
        path[length] = '\0';
    }
}

/* Whether the name in the folder still stands for the file open on fd. */
bool stillNamed(int fd)
{
    struct stat held {};
    struct stat named {};
    return fstat(fd, &held) == 0 && fstatat(current.folder, current.base, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

/* Opens the file named in current, creating it if missing. Where it may be
 * read but not written, it is opened for reading and writeError says why.
 * It is opened without blocking, so that a FIFO or a device cannot hold the
 * game before it is seen to be no regular file. -1 if it cannot be opened;
 * then a missing file that could not be created leaves writeError set. */
int openNamedFile()
{
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(current.folder, current.base, O_RDWR | O_CREAT | flags, 0666);
    if (fd == -1 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == EISDIR ||
                     errno == ETXTBSY || errno == ENOSPC || errno == EDQUOT)) {
        current.writeError = errno;
        fd = openat(current.folder, current.base, O_RDONLY | flags);
    }
    return fd;
}

/* While alive, a write beyond the file-size limit fails with an error
 * instead of killing the process, so that the failure can be cleaned up. */
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, &previous_);
    }
    ~FileSizeSignalIgnored() { sigaction(SIGXFSZ, &previous_, nullptr); }
    FileSizeSignalIgnored(const FileSizeSignalIgnored &) = delete;
    FileSizeSignalIgnored &operator=(const FileSizeSignalIgnored &) = delete;

private:
    struct sigaction previous_ {};
};

/* Removes the temporary files and broken locks that killed games left
 * beside the file. Only the holder of the lock calls this, so no other game
 * is writing one of them. Best effort: in a sticky folder only the owner of
 * such a file may remove it, and a folder that cannot be read is left as it
 * is. */
void removeLeftTemporaries()
{
    const int fd = openat(current.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return;
    alignas(dirent64) char entries[8192];
    for (ssize_t got; (got = getdents64(fd, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            at += entry->d_reclen;
            struct stat info {};
            if (highscore_lock::isPassingName(current.base, entry->d_name) &&
                fstatat(current.folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)))
                unlinkat(current.folder, entry->d_name, 0);
        }
    }
    closeQuietly(fd);
}

/* A new file in the folder of the open file, to be renamed over it. Where
 * the filesystem allows and /proc is there to link it in, it has no name
 * until it is complete; else it is made with a hidden name of its own. A
 * SIGKILL between its naming and the rename leaves it behind, for the next
 * game that holds the lock to remove. The destructor removes whatever was
 * not renamed into place. */
class Temporary {
public:
    Temporary()
    {
        fd_ = openat(current.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd_ != -1 && !procLinkFor(fd_, self_)) {
            closeQuietly(fd_);
            fd_ = -1;
            errno = ENOENT;
        }
        if (fd_ == -1 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT))
            createNamed();
    }
    ~Temporary()
    {
        if (fd_ != -1)
            closeQuietly(fd_);
        if (name_[0] != '\0')
            unlinkat(current.folder, name_, 0);
    }
    Temporary(const Temporary &) = delete;
    Temporary &operator=(const Temporary &) = delete;

    /* -1 if none could be made; errno tells why. */
    int descriptor() const { return fd_; }

    /* Closes the complete file and renames it over the open file. On
     * failure errno tells why and the temporary file is removed. */
    bool commit()
    {
        if (name_[0] == '\0' && !linkUnnamed())
            return false;
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 || renameat(current.folder, name_, current.folder, current.base) != 0)
            return false;
        name_[0] = '\0';
        return true;
    }

private:
    /* Sets link to the entry of fd in /proc, through which an unnamed file
     * can be linked without privilege; false where /proc is not mounted, as
     * in many a chroot or container. */
    static bool procLinkFor(int fd, char (&link)[64])
    {
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        return faccessat(AT_FDCWD, link, F_OK, 0) == 0;
    }

    void createNamed()
    {
        char candidate[PATH_MAX];
        for (int attempt = 0;
             attempt < 100 && highscore_lock::passingName(current.base, "", candidate, sizeof candidate);
             ++attempt) {
            fd_ =
                openat(current.folder, candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ != -1) {
                std::memcpy(name_, candidate, sizeof name_);
                return;
            }
            if (errno != EEXIST)
                return;
        }
    }

    bool linkUnnamed()
    {
        char candidate[PATH_MAX];
        for (int attempt = 0;
             attempt < 100 && highscore_lock::passingName(current.base, "", candidate, sizeof candidate);
             ++attempt) {
            if (linkat(AT_FDCWD, self_, current.folder, candidate, AT_SYMLINK_FOLLOW) == 0) {
                std::memcpy(name_, candidate, sizeof name_);
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    int fd_ = -1;
    char self_[64] = "";       /* the unnamed file's entry in /proc */
    char name_[PATH_MAX] = ""; /* in the folder, until renamed into place */
};

/* A failure of making, linking or renaming the new file that rewriting the
 * old file in place can get around: a folder that takes no new file or
 * denies the rename, or that has no room or inode left for a new one while
 * the old file's blocks can be reused. */
bool mayRewriteInPlace(int errorNumber)
{
    return errorNumber == EACCES || errorNumber == EPERM || errorNumber == ENAMETOOLONG ||
           errorNumber == ENOSPC || errorNumber == EDQUOT;
}

/* Line feeds to pad an in-place rewrite with: blank lines, which a reader
 * skips. */
char lineFeeds[1 << 16];

/* Writes content followed by line feeds up to total bytes from offset 0,
 * in one call wherever total is below 64 MiB. On failure errno tells why,
 * and written how many bytes went in before it. */
bool writeFromStart(int fd, const char *content, size_t length, size_t total, size_t &written)
{
    if (lineFeeds[0] != '\n')
        std::memset(lineFeeds, '\n', sizeof lineFeeds);
    size_t &offset = written;
    offset = 0;
    while (offset < total) {
        iovec parts[IOV_MAX];
        int count = 0;
        size_t planned = 0;
        if (offset < length) {
            parts[count++] = {const_cast<char *>(content + offset), length - offset};
            planned = length - offset;
        }
        while (count < IOV_MAX && offset + planned < total) {
            const size_t pad = std::min(sizeof lineFeeds, total - offset - planned);
            parts[count++] = {lineFeeds, pad};
            planned += pad;
        }
        const ssize_t done = pwritev(fd, parts, count, static_cast<off_t>(offset));
        if (done == -1 && errno == EINTR)
            continue;
        if (done <= 0) {
            if (done == 0)
                errno = ENOSPC;
            return false;
        }
        offset += static_cast<size_t>(done);
    }
    return true;
}

/* The fallback where no new file can take the old one's place. The file
 * reads as its old list or as the new one at every moment: the new content
 * is written over the old from offset 0, padded with line feeds to the old
 * length, and only once that has reached the disk is the file cut to the
 * new length. The room is reserved and the file-size limit checked first,
 * so that a full disk or the limit fails before a byte changes. */
void rewriteInPlace(int fd, const char *content, size_t length, const struct stat &old)
{
    const size_t oldLength = static_cast<size_t>(old.st_size);
    const size_t total = std::max(length, oldLength);
    rlimit sizeLimit{};
    if (getrlimit(RLIMIT_FSIZE, &sizeLimit) == 0 && sizeLimit.rlim_cur != RLIM_INFINITY &&
        total > sizeLimit.rlim_cur) {
        tellNotSaved(EFBIG);
        return;
    }
    if (total > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total)) != 0 &&
        errno != EOPNOTSUPP) {
        tellNotSaved(errno);
        return;
    }
    /* A write that failed part way has left the new list's first bytes
     * over the old list: the file may then read as neither. */
    size_t written = 0;
    if (!writeFromStart(fd, content, length, total, written)) {
        if (written == 0)
            tellNotSaved(errno);
        else
            tellSave("written in part only, so it may read as neither list", errno);
        return;
    }
    if (fsync(fd) != 0) {
        tellNotDurable(errno);
        return;
    }
    if (length < oldLength && ftruncate(fd, static_cast<off_t>(length)) != 0)
        tellSave("saved, but blank lines are left at its end", errno);
}

/* Makes the rename last through a power cut. A folder that the player may
 * not read cannot be opened for this, which is no failure of the save. */
void syncFolder()
{
    const int fd = openat(current.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) {
        if (errno != EACCES)
            tellNotDurable(errno);
        return;
    }
    if (fsync(fd) != 0 && errno != EINVAL)
        tellNotDurable(errno);
    ::close(fd);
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

} // namespace

std::FILE *open(const char *fileName)
{
    close();
    if (!copyPath(current.name, fileName)) {
        refuseFile("cannot be read", errno);
        return nullptr;
    }
    const int64_t deadline = highscore_lock::deadlineFromNow();
    bool folderLockTried = false;
    for (;;) {
        switch (resolve(fileName, current.folder, current.base)) {
        case Resolution::found:
            break;
        case Resolution::foreignLink:
            refuseFile("is a symbolic link that belongs to another user", 0);
            return nullptr;
        case Resolution::failed:
            refuseFile("cannot be read", errno);
            return nullptr;
        }
        /* The lock beside the file comes first: a game that waits for it
         * holds nothing open that the holder's rename would replace. */
        if (!folderLockTried) {
            folderLockTried = true;
            const FileSizeSignalIgnored fileSizeSignalIgnored;
            if (!mayGoOnAfter(
                    highscore_lock::takeFolderLock(current.folder, current.base, current.name, deadline)))
                return nullptr;
        }
        current.writeError = 0;
        const int fd = openNamedFile();
        struct stat info {};
        if (fd == -1) {
            if (errno == ENOENT && current.writeError != 0)
                current.missing = true;
            else
                refuseFile("cannot be read", errno);
            return nullptr;
        }
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            refuseFile("is not a regular file", 0);
            return nullptr;
        }
        const highscore_lock::Outcome lock = highscore_lock::waitForFileLock(fd, deadline);
        if (!mayGoOnAfter(lock)) {
            closeQuietly(fd);
            return nullptr;
        }
        /* A save renames a new file into place, and the flock belongs to the
         * old one: a file that was replaced while we waited is opened and
         * locked anew. */
        if (stillNamed(fd)) {
            if (highscore_lock::holdsFolderLock() || lock == highscore_lock::Outcome::held)
                removeLeftTemporaries();
            current.stream = fdopen(fd, "r");
            if (current.stream == nullptr) {
                closeQuietly(fd);
                refuseFile("cannot be read", errno);
                return nullptr;
            }
            return current.stream;
        }
        ::close(fd);
        ::close(current.folder);
        current.folder = -1;
    }
}

void refuse(int errorNumber)
{
    refuseFile(errorNumber == 0 ? "holds no highscore entries" : "cannot be read", errorNumber);
}

void replace(const char *fileName, const char *content, std::size_t length)
{
    if (std::strcmp(current.name, fileName) != 0)
        open(fileName);
    if (current.refused)
        return;
    if (current.missing) {
        tellSave("cannot be created", current.writeError);
        return;
    }
    if (current.stream == nullptr || current.writeError != 0) {
        tellNotSaved(current.writeError);
        return;
    }
    const FileSizeSignalIgnored fileSizeSignalIgnored;
    const int oldFd = fileno(current.stream);
    struct stat old {};
    if (fstat(oldFd, &old) != 0) {
        tellNotSaved(errno);
        return;
    }
    /* A second name of the file is to show the new content too. */
    if (old.st_nlink > 1) {
        rewriteInPlace(oldFd, content, length, old);
        return;
    }
    Temporary temporary;
    const int fd = temporary.descriptor();
    if (fd == -1) {
        if (mayRewriteInPlace(errno))
            rewriteInPlace(oldFd, content, length, old);
        else
            tellNotSaved(errno);
        return;
    }
    const highscore_takeover::Outcome takeover = highscore_takeover::takeOver(oldFd, old, fd);
    if (takeover == highscore_takeover::Outcome::refused) {
        rewriteInPlace(oldFd, content, length, old);
        return;
    }
    size_t written = 0;
    if (takeover == highscore_takeover::Outcome::failed ||
        !writeFromStart(fd, content, length, length, written) || fsync(fd) != 0) {
        tellNotSaved(errno);
        return;
    }
    /* Under the lock beside the file no other game holds the old file open,
     * and this one lets go of it too: a network filesystem keeps a file that
     * is open while it is replaced as a hidden file (".nfs...",
     * ".fuse_hidden..."), which could then outlive every game. */
    const bool oldFileClosed = highscore_lock::holdsFolderLock();
    if (oldFileClosed) {
        std::fclose(current.stream);
        current.stream = nullptr;
    }
    if (!temporary.commit()) {
        /* A sticky folder lets no one but the owner replace the file. */
        const int refusal = errno;
        if (refusal != EACCES && refusal != EPERM) {
            tellNotSaved(refusal);
            return;
        }
        const int target = oldFileClosed ? reopenOldFile(old) : oldFd;
        if (target == -1)
            tellNotSaved(errno);
        else
            rewriteInPlace(target, content, length, old);
        return;
    }
    syncFolder();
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
