#include "highscores/write.h"
#include "highscores/beside.h"
#include "highscores/errors.h"
#include "highscores/system.h"
#include "highscores/takeover.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace highscore_write {
namespace {

/* How many fresh names a new file may try before it gives up. */
constexpr int nameAttempts = 100;

using highscore_system::closeQuietly;

Outcome failedWith(Status status)
{
    return {status, errno};
}

/* Line feeds to pad an in-place rewrite with: blank lines, which a reader
 * skips. */
char lineFeeds[1 << 16];

const char *filledLineFeeds()
{
    if (lineFeeds[0] != '\n')
        std::memset(lineFeeds, '\n', sizeof lineFeeds);
    return lineFeeds;
}

/* Writes content followed by line feeds up to total bytes from offset 0,
 * in one call wherever total is below 64 MiB. On failure errno tells why,
 * and written how many bytes went in before it. */
bool writeFromStart(int fd, const char *content, size_t length, size_t total, size_t &written)
{
    const char *blank = filledLineFeeds();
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
            parts[count++] = {const_cast<char *>(blank), pad};
            planned += pad;
        }
        const ssize_t done = highscore_system::retryTransient(
            [&] { return pwritev(fd, parts, count, static_cast<off_t>(offset)); });
        if (done <= 0) {
            if (done == 0)
                errno = ENOSPC;
            return false;
        }
        offset += static_cast<size_t>(done);
    }
    return true;
}

/* Appends line feeds to the file open on fd, of length from, up to length
 * to, and makes that last, by a checkpoint of its filesystem alone where
 * byCheckpoint says so, else by fsync: it then reads as before, with blank
 * lines after. On failure errno tells why. */
bool lengthenWithBlankLines(int fd, size_t from, size_t to, bool byCheckpoint)
{
    const char *blank = filledLineFeeds();
    for (size_t offset = from; offset < to;) {
        const ssize_t done = highscore_system::retryTransient([&] {
            return pwrite(fd, blank, std::min(sizeof lineFeeds, to - offset), static_cast<off_t>(offset));
        });
        if (done <= 0) {
            if (done == 0)
                errno = ENOSPC;
            return false;
        }
        offset += static_cast<size_t>(done);
    }
    return byCheckpoint ? syncfs(fd) == 0 : fsync(fd) == 0;
}

/* notSaved, with errno's reason, once the file open on fd is cut back to
 * length. Should the cut fail too, the blank lines it leaves do not change
 * how the old list reads. */
Outcome cutBack(int fd, size_t length)
{
    const Outcome failure = failedWith(Status::notSaved);
    highscore_system::retryTransient([fd, length] { return ftruncate(fd, static_cast<off_t>(length)); });
    return failure;
}

/* Makes the rename last through a power cut: by an fsync of the folder.
 * Where that misses renames, a sync of the whole filesystem through the
 * folder writes them first; only the fsync then tells the device to make
 * them last. A folder that the player may not read cannot be opened for
 * this, which is no failure of the save. */
Outcome syncFolder(int folder, bool bySyncfs)
{
    const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return highscore_errors::isDenied(errno) ? Outcome{Status::saved, 0} : failedWith(Status::notDurable);
    const bool written = !bySyncfs || syncfs(fd) == 0;
    const Outcome outcome =
        !written || (fsync(fd) != 0 && !highscore_errors::lacks(highscore_errors::Call::syncFolder, errno))
            ? failedWith(Status::notDurable)
            : Outcome{Status::saved, 0};
    ::close(fd);
    return outcome;
}

/* Sets link to the entry of fd in /proc, through which an unnamed file can
 * be linked without privilege; false where /proc is not mounted, as in many
 * a chroot or container. */
bool procLinkFor(int fd, char (&link)[64])
{
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return faccessat(AT_FDCWD, link, F_OK, 0) == 0;
}

/* A new temporary name beside base, as the failure of a call that makes
 * it: false with errno ENAMETOOLONG where it does not fit. */
bool nextTemporaryName(const char *base, char (&name)[PATH_MAX])
{
    if (highscore_beside::temporaryName(base, name, sizeof name))
        return true;
    errno = ENAMETOOLONG;
    return false;
}

} // namespace

FileSizeSignalIgnored::FileSizeSignalIgnored()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &previous_);
}

FileSizeSignalIgnored::~FileSizeSignalIgnored()
{
    sigaction(SIGXFSZ, &previous_, nullptr);
}

NewFile::NewFile(int folder, const char *base, bool folderSyncMissesRenames)
    : folder_(folder), base_(base), folderSyncMissesRenames_(folderSyncMissesRenames)
{
    fd_ = openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    /* Without /proc an unnamed file cannot be linked in: it is named from
     * the start instead, as where the filesystem has no unnamed files. */
    const bool unnamedMade = fd_ != -1;
    if (unnamedMade && !procLinkFor(fd_, self_)) {
        closeQuietly(fd_);
        fd_ = -1;
    }
    if (fd_ == -1 && (unnamedMade || highscore_errors::lacks(highscore_errors::Call::openUnnamed, errno)))
        openNamed();
    if (fd_ == -1)
        createError_ = errno;
}

void NewFile::openNamed()
{
    char candidate[PATH_MAX];
    for (int attempt = 0; attempt < nameAttempts && nextTemporaryName(base_, candidate); ++attempt) {
        fd_ = openat(folder_, candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ != -1) {
            std::memcpy(name_, candidate, sizeof name_);
            return;
        }
        if (!highscore_errors::isTaken(errno))
            return;
    }
}

NewFile::~NewFile()
{
    if (fd_ != -1)
        closeQuietly(fd_);
    if (name_[0] != '\0')
        unlinkat(folder_, name_, 0);
}

Outcome NewFile::fill(int oldFd, const struct stat &old, const char *content, std::size_t length)
{
    if (fd_ == -1)
        return {highscore_errors::deniesWrite(createError_) ? Status::replacementDenied : Status::notSaved,
                createError_};
    const highscore_takeover::TakenOver takeover = highscore_takeover::takeOver(oldFd, old, fd_);
    if (takeover.outcome == highscore_takeover::Outcome::cannotCarry)
        return {Status::replacementDenied, EPERM};
    if (takeover.outcome == highscore_takeover::Outcome::failed)
        return {Status::notSaved, takeover.error};
    size_t written = 0;
    if (!writeFromStart(fd_, content, length, length, written) || fsync(fd_) != 0)
        return failedWith(Status::notSaved);
    return {Status::ready, 0};
}

/* The file is closed before the rename, so that a failing close (NFS, FUSE,
 * a quota) is told while the old file is still in place. */
Outcome NewFile::commit()
{
    bool renamed = false;
    if (name_[0] != '\0' || linkUnnamed()) {
        const int fd = fd_;
        fd_ = -1;
        renamed = (fd == -1 || ::close(fd) == 0) && renameat(folder_, name_, folder_, base_) == 0;
    }
    if (!renamed) {
        /* A sticky folder lets no one but the owner replace the file. */
        return failedWith(highscore_errors::deniesWrite(errno) ? Status::replacementDenied
                                                               : Status::notSaved);
    }
    name_[0] = '\0';
    return syncFolder(folder_, folderSyncMissesRenames_);
}

bool NewFile::linkUnnamed()
{
    char candidate[PATH_MAX];
    for (int attempt = 0; attempt < nameAttempts && nextTemporaryName(base_, candidate); ++attempt) {
        if (linkat(AT_FDCWD, self_, folder_, candidate, AT_SYMLINK_FOLLOW) == 0) {
            std::memcpy(name_, candidate, sizeof name_);
            /* Btrfs logs a file that is synced while it has no name
             * without its data: after a power cut its name could stand for
             * an empty file. Synced again once named, it is logged whole. */
            return fsync(fd_) == 0;
        }
        if (!highscore_errors::isTaken(errno))
            return false;
    }
    return false;
}

/* The fallback where no new file can take the old one's place. After a
 * power cut at any moment the file reads as its old list or as the new one,
 * either perhaps followed by blank lines, since no step leaves the disk a
 * size and data that disagree:
 * - A file that grows is first lengthened with line feeds and synced. The
 *   content then goes in within a length already on the disk: written
 *   together, the data could reach the disk before the length that shows it,
 *   and leave the new list cut at the old length.
 * - A file that shrinks is cut, after the padded content is on the disk, only
 *   at a block boundary. A cut within a block zeroes the rest of that block,
 *   and the zeroes may reach the disk before the new length.
 * - On F2FS, each step is committed by a checkpoint. There fsync writes a
 *   block rewritten in place and the node that holds the length with no
 *   flush between them, in records that only the roll-forward of the next
 *   mount applies: a power cut could keep a lengthening's length without
 *   its line feeds (the old list followed by NUL bytes), or, during the next
 *   checkpoint, leave the old list after the game had ended with status 0.
 *   The lengthening takes the checkpoint alone, whose commit comes after a
 *   flush; the content takes fsync and then the checkpoint. Elsewhere a
 *   checkpoint would write out every file of the filesystem.
 * A full disk or the file-size limit fails before the old list changes. */
std::size_t cutLength(std::size_t length, std::size_t oldLength, std::size_t block)
{
    const size_t cut = (length + block - 1) / block * block;
    return cut < oldLength ? cut : oldLength;
}

Outcome rewriteInPlace(int fd, const char *content, std::size_t length, const struct stat &old,
                       bool byCheckpoint)
{
    const size_t oldLength = static_cast<size_t>(old.st_size);
    const size_t total = std::max(length, oldLength);
    rlimit sizeLimit{};
    if (getrlimit(RLIMIT_FSIZE, &sizeLimit) == 0 && sizeLimit.rlim_cur != RLIM_INFINITY &&
        total > sizeLimit.rlim_cur)
        return {Status::notSaved, EFBIG};
    if (total > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total)) != 0 &&
        !highscore_errors::lacks(highscore_errors::Call::any, errno))
        return failedWith(Status::notSaved);
    if (length > oldLength && !lengthenWithBlankLines(fd, oldLength, length, byCheckpoint))
        return cutBack(fd, oldLength);
    size_t written = 0;
    if (!writeFromStart(fd, content, length, total, written)) {
        if (written > 0)
            return failedWith(Status::writtenInPart);
        return length > oldLength ? cutBack(fd, oldLength) : failedWith(Status::notSaved);
    }
    if (fsync(fd) != 0 || (byCheckpoint && syncfs(fd) != 0))
        return failedWith(Status::notDurable);
    const size_t cut =
        cutLength(length, oldLength, old.st_blksize > 0 ? static_cast<size_t>(old.st_blksize) : 4096);
    if (cut < oldLength && ftruncate(fd, static_cast<off_t>(cut)) != 0)
        return failedWith(Status::blankLinesLeft);
    return {Status::saved, 0};
}

} // namespace highscore_write
