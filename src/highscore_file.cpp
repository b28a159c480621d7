#include "highscore_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <ctime>

namespace highscore_file {
namespace {

constexpr time_t lockPatienceSeconds = 10;
constexpr int linkHops = 8;

/* The file between open() and close(). Nothing here allocates: the game
 * must be able to save when memory has run out. */
struct OpenFile {
    char name[PATH_MAX] = "";    /* as the caller named it */
    int folder = -1;             /* the folder that holds the file itself, links followed */
    char base[PATH_MAX] = "";    /* the file's name in that folder */
    std::FILE *stream = nullptr; /* on the file; its descriptor holds the lock */
    int writeError = 0;          /* why the file may not be written, or 0 */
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

void tellNotSaved(int errorNumber)
{
    anyFailure = true;
    std::fprintf(stderr, "%s: %s: not saved: %s\n", program_invocation_name, current.name,
                 std::strerror(errorNumber));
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

timespec now()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return time;
}

/* Nanoseconds on the monotonic clock. */
int64_t nanosecondsNow()
{
    const timespec time = now();
    return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
}

/* A signal that the caller holds back is waiting to end the program. */
bool heldSignalPending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && !sigisemptyset(&pending);
}

enum class Lock { held, unsupported, busy, interrupted, failed };

/* Polls for the exclusive lock until the deadline, so that the wait stays
 * bounded and a held signal still ends it. */
Lock waitForLock(int fd, int64_t deadline)
{
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return Lock::held;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL ? Lock::unsupported
                                                                             : Lock::failed;
        if (heldSignalPending())
            return Lock::interrupted;
        if (nanosecondsNow() >= deadline)
            return Lock::busy;
        const timespec pause{0, 10000000L};
        nanosleep(&pause, nullptr);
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
    if (fd == -1 &&
        (errno == EACCES || errno == EPERM || errno == EROFS || errno == EISDIR || errno == ETXTBSY)) {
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

bool writeAll(int fd, const char *bytes, size_t length, off_t offset)
{
    while (length > 0) {
        const ssize_t written = pwrite(fd, bytes, length, offset);
        if (written == -1 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

/* A new file in the folder of the open file, to be renamed over it. Where
 * the filesystem allows, it has no name until it is complete, so that not
 * even SIGKILL can leave it behind. The destructor removes whatever was
 * not renamed into place. */
class Temporary {
public:
    Temporary()
    {
        fd_ = openat(current.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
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
    /* Sets candidate to a hidden name beside the file, new with each call. */
    bool nextCandidate(char (&candidate)[PATH_MAX])
    {
        static unsigned serial = 0;
        const int length = std::snprintf(candidate, sizeof candidate, ".%s.%ld-%u-%ld", current.base,
                                         static_cast<long>(getpid()), ++serial, now().tv_nsec);
        if (length < 0 || static_cast<size_t>(length) >= sizeof candidate) {
            errno = ENAMETOOLONG;
            return false;
        }
        return true;
    }

    void createNamed()
    {
        char candidate[PATH_MAX];
        for (int attempt = 0; attempt < 100 && nextCandidate(candidate); ++attempt) {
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

    /* Gives the unnamed file a name, through its descriptor's entry in
     * /proc, which needs no privilege. */
    bool linkUnnamed()
    {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        char candidate[PATH_MAX];
        for (int attempt = 0; attempt < 100 && nextCandidate(candidate); ++attempt) {
            if (linkat(AT_FDCWD, self, current.folder, candidate, AT_SYMLINK_FOLLOW) == 0) {
                std::memcpy(name_, candidate, sizeof name_);
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    int fd_ = -1;
    char name_[PATH_MAX] = ""; /* in the folder, until renamed into place */
};

/* Gives the temporary file the old file's owner, group and permission bits,
 * so that every player who could use the old file can use the new one.
 * False if that is not allowed. */
bool takeOverOwnership(int fd, const struct stat &old)
{
    struct stat made {};
    if (fstat(fd, &made) != 0)
        return false;
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) && fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    return fchmod(fd, old.st_mode & 07777) == 0;
}

/* The fallback where no new file can take the old one's place: the whole
 * content in one write from offset 0, then the file cut to its length. The
 * room is reserved and the file-size limit checked first, so that a full
 * disk or the limit fails before a byte changes. */
void rewriteInPlace(const char *content, size_t length)
{
    const int fd = fileno(current.stream);
    rlimit sizeLimit{};
    if (getrlimit(RLIMIT_FSIZE, &sizeLimit) == 0 && sizeLimit.rlim_cur != RLIM_INFINITY &&
        length > sizeLimit.rlim_cur) {
        tellNotSaved(EFBIG);
        return;
    }
    if (length > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0 &&
        errno != EOPNOTSUPP) {
        tellNotSaved(errno);
        return;
    }
    if (!writeAll(fd, content, length, 0) || ftruncate(fd, static_cast<off_t>(length)) != 0 || fsync(fd) != 0)
        tellNotSaved(errno);
}

void syncFolder()
{
    const int fd = openat(current.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd != -1) {
        fsync(fd);
        ::close(fd);
    }
}

bool mayTakeFilesPlace(int errorNumber)
{
    return errorNumber == EACCES || errorNumber == EPERM || errorNumber == ENAMETOOLONG;
}

} // namespace

std::FILE *open(const char *fileName)
{
    close();
    if (!copyPath(current.name, fileName)) {
        refuseFile("cannot be read", errno);
        return nullptr;
    }
    const int64_t deadline = nanosecondsNow() + lockPatienceSeconds * int64_t{1000000000};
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
        current.writeError = 0;
        const int fd = openNamedFile();
        struct stat info {};
        if (fd == -1) {
            if (errno != ENOENT || current.writeError == 0)
                refuseFile("cannot be read", errno);
            return nullptr;
        }
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            refuseFile("is not a regular file", 0);
            return nullptr;
        }
        switch (waitForLock(fd, deadline)) {
        case Lock::held:
        case Lock::unsupported:
            break;
        case Lock::busy:
            ::close(fd);
            refuseFile("is busy: another game has held it for ten seconds", 0);
            return nullptr;
        case Lock::interrupted:
            ::close(fd);
            refuseFile("the wait for another game to release it was interrupted", 0);
            return nullptr;
        case Lock::failed:
            closeQuietly(fd);
            refuseFile("cannot be locked", errno);
            return nullptr;
        }
        /* A save renames a new file into place, and the lock belongs to the
         * old one: a file that was replaced while we waited is opened and
         * locked anew. */
        if (stillNamed(fd)) {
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
    if (current.stream == nullptr || current.writeError != 0) {
        tellNotSaved(current.writeError);
        return;
    }
    const FileSizeSignalIgnored fileSizeSignalIgnored;
    struct stat old {};
    if (fstat(fileno(current.stream), &old) != 0) {
        tellNotSaved(errno);
        return;
    }
    Temporary temporary;
    const int fd = temporary.descriptor();
    if (fd == -1) {
        /* The folder takes no new file, but the file itself is writable. */
        if (mayTakeFilesPlace(errno))
            rewriteInPlace(content, length);
        else
            tellNotSaved(errno);
        return;
    }
    if (!takeOverOwnership(fd, old)) {
        rewriteInPlace(content, length);
        return;
    }
    if (!writeAll(fd, content, length, 0) || fsync(fd) != 0) {
        tellNotSaved(errno);
        return;
    }
    if (!temporary.commit()) {
        /* A sticky folder lets no one but the owner replace the file. */
        if (mayTakeFilesPlace(errno))
            rewriteInPlace(content, length);
        else
            tellNotSaved(errno);
        return;
    }
    syncFolder();
}

void close()
{
    if (current.stream != nullptr)
        std::fclose(current.stream);
    if (current.folder != -1)
        ::close(current.folder);
    current = OpenFile{};
}

bool failedSinceStart()
{
    return anyFailure;
}

} // namespace highscore_file
