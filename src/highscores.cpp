#include "highscores.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tree.h"

namespace {

static_assert(sizeof(HighscoreEntry) == 24, "the list's key size and record layout are fixed");

constexpr size_t tableRows = 10;
constexpr int innerWidth = 45;
constexpr int columnWidth = 20;
constexpr char title[] = "H I G H S C O R E S";
constexpr int titlePadding = (innerWidth - static_cast<int>(sizeof title - 1)) / 2;
constexpr char dashes[] = "---------------------------------------------";
constexpr char spaces[] = "                                             ";
static_assert(sizeof dashes - 1 >= innerWidth && sizeof spaces - 1 >= innerWidth);

/* The list, best first; empty at start and after clearHighscores. */
TreeNode *highscoreTree = nullptr;

/* An entry with the first 19 bytes of name, zero-padded; NULL gives "". */
HighscoreEntry createHighscoreEntry(const char *name, int32_t score)
{
    HighscoreEntry entry{};
    entry.score = score;
    if (name != nullptr) {
        std::strncpy(entry.name, name, sizeof entry.name - 1);
        entry.name[sizeof entry.name - 1] = '\0';
    }
    return entry;
}

/* Rank order: higher score first, equal scores by name in byte order. */
int32_t compareHighscoreEntries(const void *stored, const void *inserted)
{
    const auto *old = static_cast<const HighscoreEntry *>(stored);
    const auto *added = static_cast<const HighscoreEntry *>(inserted);
    if (old->score != added->score)
        return added->score > old->score ? 1 : -1;
    return std::strcmp(old->name, added->name);
}

/* (1000 - seconds) * count truncated toward zero; beyond the int32 range
 * the nearest limit, and 0 for NaN. */
int32_t calculateScore(double seconds, uint32_t count)
{
    const double points = (1000.0 - seconds) * static_cast<double>(count);
    if (std::isnan(points))
        return 0;
    if (points >= 2147483648.0)
        return INT32_MAX;
    if (points <= -2147483649.0)
        return INT32_MIN;
    return static_cast<int32_t>(points);
}

void insertEntry(const HighscoreEntry &entry)
{
    highscoreTree = addToTree(highscoreTree, &entry, sizeof entry, compareHighscoreEntries, nullptr);
}

/* Hands the first tableRows entries in rank order to visit. An empty list
 * starts no walk: a walk call without a tree would resume whatever walk came
 * before, possibly over a released list. */
template <typename Visit> void visitTopEntries(Visit visit)
{
    if (highscoreTree == nullptr)
        return;
    const void *data = nextTreeData(highscoreTree);
    for (size_t row = 0; row < tableRows && data != nullptr; ++row) {
        visit(*static_cast<const HighscoreEntry *>(data));
        data = nextTreeData(nullptr);
    }
}

/* The best entries of one file, at most tableRows, in rank order. */
class FileBest {
public:
    /* False if an entry of this score would surely be dropped. */
    bool mayKeep(int32_t score) const
    {
        return count_ < tableRows || score >= entries_[count_ - 1].score;
    }

    void offer(const HighscoreEntry &entry)
    {
        /* Ties with the last kept entry are dropped: entries that compare
         * equal are byte for byte the same, so either copy prints alike. */
        if (count_ == tableRows && compareHighscoreEntries(&entries_[count_ - 1], &entry) <= 0)
            return;
        size_t at = 0;
        while (at < count_ && compareHighscoreEntries(&entries_[at], &entry) <= 0)
            ++at;
        const size_t kept = count_ < tableRows ? count_++ : tableRows - 1;
        std::memmove(&entries_[at + 1], &entries_[at], (kept - at) * sizeof entry);
        entries_[at] = entry;
    }

    void addToList() const
    {
        for (size_t i = 0; i < count_; ++i)
            insertEntry(entries_[i]);
    }

private:
    HighscoreEntry entries_[tableRows]{};
    size_t count_ = 0;
};

void printFrameLine()
{
    std::printf("+%*.*s+\n", innerWidth, innerWidth, dashes);
}

/* What fgets with a 101-byte buffer yields at most per call. */
constexpr size_t pieceLength = 100;

/* Hands every piece of the file to take as [begin, end), split exactly as
 * reading it with fgets and a 101-byte buffer splits it: at most 100 bytes,
 * each ending after its line feed if it has one. After a read error, the
 * piece that fgets would still have completed is taken and the one it would
 * have failed on is dropped. */
template <typename Take> void forEachPiece(int fd, Take take)
{
    char buffer[1 << 15];
    size_t begin = 0;
    size_t filled = 0;
    bool atEnd = false;
    bool failed = false;
    for (;;) {
        while (filled - begin < pieceLength && !atEnd) {
            std::memmove(buffer, buffer + begin, filled - begin);
            filled -= begin;
            begin = 0;
            const ssize_t got = read(fd, buffer + filled, sizeof buffer - filled);
            if (got > 0)
                filled += static_cast<size_t>(got);
            else if (got == 0)
                atEnd = true;
            else if (errno != EINTR)
                atEnd = failed = true;
        }
        const size_t available = filled - begin;
        const char *piece = buffer + begin;
        const auto *lineFeed =
            static_cast<const char *>(std::memchr(piece, '\n', std::min(available, pieceLength)));
        const size_t length = lineFeed != nullptr ? static_cast<size_t>(lineFeed - piece) + 1
                                                  : std::min(available, pieceLength);
        if (length == 0 || (failed && lineFeed == nullptr && length < pieceLength))
            return;
        take(piece, piece + length);
        begin += length;
    }
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "eightDigits reads the first digit as the lowest byte");

/* If the eight bytes at text are all decimal digits, stores their value and
 * returns true. Bytes are tested and combined eight at a time: a byte is a
 * digit exactly when neither subtracting '0' nor adding 0x46 sets its top
 * bit, and no carry or borrow crosses bytes unless some byte is no digit. */
bool eightDigits(const char *text, uint64_t *value)
{
    uint64_t chunk = 0;
    std::memcpy(&chunk, text, sizeof chunk);
    const uint64_t digits = chunk - 0x3030303030303030u;
    if (((chunk + 0x4646464646464646u) | digits) & 0x8080808080808080u)
        return false;
    /* The first digit is the lowest byte. Pairs, then quadruples, then all
     * eight are combined by multiply and shift. */
    uint64_t combined = (digits * 2561) >> 8;
    combined = ((combined & 0x00FF00FF00FF00FFu) * 6553601) >> 16;
    *value = ((combined & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32;
    return true;
}

/* strtoll(text, NULL, 10) on the score token that starts at text, in a piece
 * that ends at end: leading white space, one sign, digits up to the first
 * other byte, 0 without digits, and the nearest 64-bit limit beyond the
 * range. The score is the low 32 bits of that. */
int32_t scoreOf(const char *text, const char *end)
{
    /* White space as isspace knows it in the C locale, which the game keeps. */
    while (text < end && (*text == ' ' || (*text >= '\t' && *text <= '\r')))
        ++text;
    const bool negative = text < end && *text == '-';
    if (text < end && (*text == '-' || *text == '+'))
        ++text;
    const auto digitAt = [](const char *at) {
        return static_cast<unsigned>(static_cast<unsigned char>(*at)) - unsigned{'0'};
    };
    /* Eighteen digits stay below 10^18 < 2^63 and cannot overflow. */
    const char *uncheckedEnd = text + std::min<ptrdiff_t>(end - text, 18);
    uint64_t magnitude = 0;
    for (uint64_t eight = 0; uncheckedEnd - text >= 8 && eightDigits(text, &eight); text += 8)
        magnitude = magnitude * 100000000 + eight;
    for (unsigned digit = 0; text < uncheckedEnd && (digit = digitAt(text)) <= 9; ++text)
        magnitude = magnitude * 10 + digit;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (unsigned digit = 0; text < end && (digit = digitAt(text)) <= 9; ++text)
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    const uint64_t value = negative ? 0 - magnitude : magnitude;
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

bool isDelimiter(char c)
{
    return c == ';' || c == '\n';
}

/* Reads one piece as strtok with the delimiters ";\n" splits it: runs of
 * delimiters count as one, leading ones are skipped, the text ends at the
 * piece's end or its first zero byte. The first token is the name, the second
 * the score text, further ones are ignored; a piece without both is skipped.
 * The score conversion may run on past the score token: it stops at any
 * delimiter, and the only white space it could cross is a final line feed. */
void readPiece(const char *text, const char *end, FileBest &best)
{
    if (const void *zero = std::memchr(text, '\0', static_cast<size_t>(end - text)))
        end = static_cast<const char *>(zero);
    const char *name = text;
    while (name < end && isDelimiter(*name))
        ++name;
    /* A line feed ends a piece, so it can only be the last byte. */
    const char *lineEnd = end > name && end[-1] == '\n' ? end - 1 : end;
    const auto *semicolon =
        static_cast<const char *>(std::memchr(name, ';', static_cast<size_t>(lineEnd - name)));
    const char *nameEnd = semicolon != nullptr ? semicolon : lineEnd;
    const char *scoreText = nameEnd;
    while (scoreText < end && isDelimiter(*scoreText))
        ++scoreText;
    if (name == nameEnd || scoreText == end)
        return;
    const int32_t score = scoreOf(scoreText, end);
    if (!best.mayKeep(score))
        return;
    HighscoreEntry entry{};
    entry.score = score;
    std::memcpy(entry.name, name, std::min(static_cast<size_t>(nameEnd - name), sizeof entry.name - 1));
    best.offer(entry);
}

/* The descriptor whose lock guards the highscore phase, or -1. */
int lockDescriptor = -1;

/* Takes an exclusive lock on the highscore file for the rest of the phase,
 * waiting while another game holds it. A missing file is created empty, as
 * the phase ends by writing it anyway, so that there is an inode to lock.
 * The lock belongs to an inode, and a save renames a new inode into place:
 * a file that was replaced while we waited is therefore locked anew. Where
 * the file cannot be opened or its filesystem has no locks, the phase goes
 * on unlocked. The kernel drops the lock if the process dies. */
void lockHighscoreFile(const char *fileName)
{
    while (lockDescriptor == -1) {
        const int fd = open(fileName, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd == -1)
            return;
        int locked = flock(fd, LOCK_EX);
        while (locked == -1 && errno == EINTR)
            locked = flock(fd, LOCK_EX);
        struct stat held {};
        struct stat named {};
        if (locked == -1 || fstat(fd, &held) != 0) {
            close(fd);
            return;
        }
        const bool isNamed = stat(fileName, &named) == 0;
        const bool vanished = !isNamed && errno == ENOENT;
        if (isNamed && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            lockDescriptor = fd;
            return;
        }
        close(fd);
        if (!isNamed && !vanished)
            return;
    }
}

void unlockHighscoreFile()
{
    if (lockDescriptor != -1)
        close(lockDescriptor);
    lockDescriptor = -1;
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

bool writeAll(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written == -1 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

/* The plain rewrite: truncate, then write. A failure part way loses the old
 * content, so it serves only where no temporary file can be made. */
void rewriteInPlace(const char *path, const char *content, size_t length)
{
    FILE *file = std::fopen(path, "w");
    if (file == nullptr)
        return;
    std::fwrite(content, 1, length, file);
    std::fclose(file);
}

/* The path that receives the content: the target of a symbolic link, so that
 * the link stays a link, or the name itself. False if it cannot be found. */
bool resolveTarget(const char *fileName, char (&target)[PATH_MAX])
{
    struct stat link {};
    if (lstat(fileName, &link) == 0 && S_ISLNK(link.st_mode))
        return realpath(fileName, target) != nullptr;
    const size_t length = std::strlen(fileName);
    if (length >= sizeof target)
        return false;
    std::memcpy(target, fileName, length + 1);
    return true;
}

/* The length of path's folder part, up to and including its last slash; 0
 * for a name in the current folder. */
int folderLength(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<int>(slash - path + 1);
}

/* A mkstemp pattern for a hidden file beside target, in the same folder so
 * that the rename cannot cross filesystems. */
bool temporaryPattern(const char *target, char (&pattern)[PATH_MAX])
{
    const int folder = folderLength(target);
    const int length =
        std::snprintf(pattern, sizeof pattern, "%.*s.%s.XXXXXX", folder, target, target + folder);
    return length > 0 && static_cast<size_t>(length) < sizeof pattern;
}

mode_t creationMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

void syncFolderOf(const char *path)
{
    char folder[PATH_MAX];
    const int length = folderLength(path);
    if (length == 0)
        std::strcpy(folder, ".");
    else
        std::snprintf(folder, sizeof folder, "%.*s", length, path);
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd != -1) {
        fsync(fd);
        close(fd);
    }
}

/* Replaces the file's content so that it holds either all of its old bytes
 * or all of the new ones: they go to a temporary file in the same folder,
 * which is flushed to disk and then renamed over the file. A symbolic link
 * stays a link and its target receives the content; an existing file keeps
 * its permission bits. On any failure the old file stays byte for byte and
 * the temporary file is removed. A file that we may not write, or that is no
 * regular file, is left to the plain rewrite, which fails just as it would
 * without a temporary file. */
void replaceFileContent(const char *fileName, const char *content, size_t length)
{
    const FileSizeSignalIgnored fileSizeSignalIgnored;
    char target[PATH_MAX];
    char temporary[PATH_MAX];
    struct stat old {};
    const bool exists = stat(fileName, &old) == 0;
    if ((exists && !S_ISREG(old.st_mode)) || (exists && access(fileName, W_OK) != 0) ||
        !resolveTarget(fileName, target) || !temporaryPattern(target, temporary)) {
        rewriteInPlace(fileName, content, length);
        return;
    }
    const int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd == -1) {
        /* The folder takes no new file, but the file itself may be writable. */
        if (errno == EACCES || errno == EPERM || errno == ENAMETOOLONG)
            rewriteInPlace(target, content, length);
        return;
    }
    bool written = fchmod(fd, exists ? (old.st_mode & 07777) : creationMode()) == 0 &&
                   writeAll(fd, content, length) && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary, target) != 0) {
        unlink(temporary);
        return;
    }
    syncFolderOf(target);
}

} // namespace

extern "C" int32_t addHighscore(const char *name, double seconds, uint32_t count)
{
    const HighscoreEntry entry = createHighscoreEntry(name, calculateScore(seconds, count));
    insertEntry(entry);
    return entry.score;
}

extern "C" void showHighscores(void)
{
    printFrameLine();
    std::printf("|%*.*s%s%*.*s|\n", titlePadding, titlePadding, spaces, title, titlePadding,
                titlePadding, spaces);
    printFrameLine();
    visitTopEntries([](const HighscoreEntry &entry) {
        std::printf("| %-*s | %*d |\n", columnWidth, entry.name, columnWidth, entry.score);
        printFrameLine();
    });
}

extern "C" void clearHighscores(void)
{
    clearTree(highscoreTree);
    highscoreTree = nullptr;
    unlockHighscoreFile();
}

extern "C" void loadHighscores(const char *fileName)
{
    lockHighscoreFile(fileName);
    const int fd = open(fileName, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd == -1)
        return;
    /* Only the ten best are ever shown or saved, and the list already holds
     * everything added before, so of the file's entries only its own ten best
     * can still matter: the others are never inserted. This keeps loading
     * linear in the lines and the memory fixed, whatever the file's order. */
    FileBest best;
    forEachPiece(fd, [&best](const char *begin, const char *end) {
        readPiece(begin, end, best);
    });
    close(fd);
    best.addToList();
}

extern "C" void saveHighscores(const char *fileName)
{
    lockHighscoreFile(fileName);
    /* At most ten lines of at most 19 + 1 + 11 + 1 bytes. */
    char content[tableRows * 32 + 1];
    size_t length = 0;
    visitTopEntries([&](const HighscoreEntry &entry) {
        length += static_cast<size_t>(std::snprintf(content + length, sizeof content - length,
                                                    "%s;%d\n", entry.name, entry.score));
    });
    replaceFileContent(fileName, content, length);
    unlockHighscoreFile();
}
