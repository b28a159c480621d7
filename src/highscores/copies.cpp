#include "highscores/copies.h"
#include "highscores/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace highscore_copies {
namespace {

/* Whether text starts with prefix; moves text past it where it does. */
bool take(const char *&text, const char *prefix)
{
    const std::size_t length = std::strlen(prefix);
    if (std::strncmp(text, prefix, length) != 0)
        return false;
    text += length;
    return true;
}

/* Whether text starts with count bytes that are each one of the set;
 * moves text past them where it does. */
bool takeEach(const char *&text, std::size_t count, const char *set)
{
    // The explicit zero test is needed because strchr also finds the set's own terminator; it also
    // stops the loop before text is read past its end.
    for (std::size_t at = 0; at < count; ++at)
        if (text[at] == '\0' || std::strchr(set, text[at]) == nullptr)
            return false;
    text += count;
    return true;
}

constexpr char digits[] = "0123456789";
constexpr char deviceLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
/* More digits than any count of conflicts a folder sees. */
constexpr std::size_t maxNumberDigits = 9;

bool takeDate(const char *&text)
{
    // Checks the shape only: 2024-99-99 passes too.
    return takeEach(text, 4, digits) && take(text, "-") && takeEach(text, 2, digits) && take(text, "-") &&
           takeEach(text, 2, digits);
}

/* Whether text starts with Unison's mark of a copy, " (conflict_on_DATE)"
 * or " (conflict #N_on_DATE)" with N from 1; moves text past it where it
 * does. */
bool takeUnisonMark(const char *&text)
{
    const char *at = text;
    if (!take(at, " (conflict"))
        return false;
    if (take(at, " #")) {
        if (*at < '1' || *at > '9')
            return false;
        std::size_t count = 0;
        while (at[count] >= '0' && at[count] <= '9' && count < maxNumberDigits)
            ++count;
        at += count;
    }
    if (!take(at, "_on_") || !takeDate(at) || !take(at, ")"))
        return false;
    text = at;
    return true;
}

/* Whether text, which follows the stem, is one or more of Unison's marks,
 * a copy's copy having one more, and then ext, and ends. */
bool isUnisonMarksThenEnd(const char *text, const char *ext)
{
    if (!takeUnisonMark(text))
        return false;
    while (takeUnisonMark(text)) {
    }
    return std::strcmp(text, ext) == 0;
}

/* Whether text, which follows the stem, is one of the forms' middle parts,
 * and then ext, and ends. */
bool isMiddleThenEnd(const char *text, const char *ext)
{
    const char *syncthing = text;
    if (take(syncthing, ".sync-conflict-") && takeEach(syncthing, 8, digits) && take(syncthing, "-") &&
        takeEach(syncthing, 6, digits) && take(syncthing, "-") && takeEach(syncthing, 7, deviceLetters) &&
        std::strcmp(syncthing, ext) == 0)
        return true;
    const char *nextcloud = text;
    if (take(nextcloud, " (conflicted copy ") && takeDate(nextcloud) && take(nextcloud, " ") &&
        takeEach(nextcloud, 6, digits) && take(nextcloud, ")") && std::strcmp(nextcloud, ext) == 0)
        return true;
    if (isUnisonMarksThenEnd(text, ext))
        return true;
    const char *dropbox = text;
    if (!take(dropbox, " ("))
        return false;
    const char *owner = dropbox;
    const char *ownerEnd = std::strstr(owner, "'s conflicted copy ");
    if (ownerEnd == nullptr || ownerEnd == owner)
        return false;
    for (const char *at = owner; at < ownerEnd; ++at)
        if (*at == '(' || *at == ')' || static_cast<unsigned char>(*at) < 0x20 || *at == 0x7F)
            return false;
    dropbox = ownerEnd;
    return take(dropbox, "'s conflicted copy ") && takeDate(dropbox) && take(dropbox, ")") &&
           std::strcmp(dropbox, ext) == 0;
}

/* Whether name is base followed by rclone bisync's mark of a side's copy. */
bool isBisyncCopy(const char *base, const char *name)
{
    const std::size_t length = std::strlen(base);
    return std::strncmp(name, base, length) == 0 &&
           (std::strcmp(name + length, "..path1") == 0 || std::strcmp(name + length, "..path2") == 0);
}

} // namespace

bool isSyncCopy(const char *base, const char *name)
{
    const char *dot = std::strrchr(base, '.');
    const std::size_t stemLength =
        dot != nullptr && dot != base ? static_cast<std::size_t>(dot - base) : std::strlen(base);
    const char *ext = base + stemLength;
    return (std::strncmp(name, base, stemLength) == 0 && isMiddleThenEnd(name + stemLength, ext)) ||
           isBisyncCopy(base, name);
}

void find(int folder, const char *base, Found &found)
{
    found.count = 0;
    const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing == -1)
        return;
    const highscore_system::Descriptor owned(listing);
    highscore_system::forEachName(listing, [&found, base](const char *name) {
        if (std::strlen(name) < sizeof found.copies[0].name && isSyncCopy(base, name)) {
            Copy &copy = found.copies[found.count++];
            copy = Copy{};
            std::memcpy(copy.name, name, std::strlen(name) + 1);
        }
        // Turns false once the eighth copy is stored, as there is no ninth slot.
        return found.count < most;
    });
}

Opened open(int folder, Copy &copy)
{
    // O_NONBLOCK keeps a FIFO under this name from holding up the open until a writer comes; the
    // type check below then refuses it.
    const int fd = openat(folder, copy.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1)
        return {nullptr, errno};
    struct stat info {};
    const int looked = fstat(fd, &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : EINVAL;
    if (looked != 0) {
        highscore_system::closeQuietly(fd);
        return {nullptr, looked};
    }
    copy.device = info.st_dev;
    copy.inode = info.st_ino;
    copy.size = info.st_size;
    copy.modified = highscore_system::nanosecondsOf(info.st_mtim);
    std::FILE *stream = fdopen(fd, "r");
    if (stream == nullptr) {
        // errno is saved first, since closing may change it. fd must still be closed here, as only
        // a successful fdopen hands it to the stream.
        const int error = errno;
        highscore_system::closeQuietly(fd);
        return {nullptr, error};
    }
    return {stream, 0};
}

int removeIfUnchanged(int folder, const Copy &copy)
{
    struct stat info {};
    if (fstatat(folder, copy.name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    // Device and inode tell a file put in the copy's place, size and modification time one
    // rewritten in place; either may hold results that were not read.
    if (info.st_dev != copy.device || info.st_ino != copy.inode || info.st_size != copy.size ||
        highscore_system::nanosecondsOf(info.st_mtim) != copy.modified)
        return EBUSY;
    return unlinkat(folder, copy.name, 0) == 0 ? 0 : errno;
}

} // namespace highscore_copies
