#include "highscores.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "highscores/file.h"
#include "highscores/playername.h"
#include "highscores/reader.h"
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

constexpr size_t nameLimit = sizeof(HighscoreEntry::name) - 1;

/* An entry with what a cut on a character boundary keeps of the length
 * bytes at name, zero-padded. */
HighscoreEntry entryOf(const char *name, size_t length, int32_t score)
{
    HighscoreEntry entry{};
    entry.score = score;
    std::memcpy(entry.name, name, highscore_playername::keptLength(name, length, nameLimit));
    return entry;
}

/* The entry of a name given as text; NULL gives an empty name. Bytes beyond
 * those that a cut could keep are not looked at. */
HighscoreEntry createHighscoreEntry(const char *name, int32_t score)
{
    return name == nullptr ? entryOf("", 0, score) : entryOf(name, strnlen(name, nameLimit + 4), score);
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
    bool mayKeep(int32_t score) const { return count_ < tableRows || score >= entries_[count_ - 1].score; }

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

    /* Adds to the list, and to seen, each entry that seen does not hold,
     * each of seen's entries matching one of these at most. */
    void addWhereNotIn(FileBest &seen) const
    {
        bool matched[tableRows]{};
        HighscoreEntry added[tableRows];
        size_t addedCount = 0;
        for (size_t i = 0; i < count_; ++i) {
            size_t at = 0;
            while (at < seen.count_ &&
                   (matched[at] || compareHighscoreEntries(&seen.entries_[at], &entries_[i]) != 0))
                ++at;
            if (at < seen.count_) {
                matched[at] = true;
                continue;
            }
            insertEntry(entries_[i]);
            added[addedCount++] = entries_[i];
        }
        for (size_t i = 0; i < addedCount; ++i)
            seen.offer(added[i]);
    }

private:
    HighscoreEntry entries_[tableRows]{};
    size_t count_ = 0;
};

/* The list's ten best as they stood before the file was merged into it,
 * so that a save that finds the file replaced since it was read can merge
 * the new file into the list as it was. */
struct ListBeforeFile {
    bool taken = false;
    size_t count = 0;
    HighscoreEntry entries[tableRows]{};
};

ListBeforeFile listBeforeFile;

void takeListBeforeFile()
{
    listBeforeFile = ListBeforeFile{};
    listBeforeFile.taken = true;
    visitTopEntries(
        [](const HighscoreEntry &entry) { listBeforeFile.entries[listBeforeFile.count++] = entry; });
}

void restoreListBeforeFile()
{
    clearTree(highscoreTree);
    highscoreTree = nullptr;
    for (size_t i = 0; i < listBeforeFile.count; ++i)
        insertEntry(listBeforeFile.entries[i]);
}

/* Writes the ten best into content as the file's lines, at most ten of at
 * most 19 + 1 + 11 + 1 bytes; returns their length. */
size_t fileLinesInto(char (&content)[tableRows * 32 + 1])
{
    size_t length = 0;
    visitTopEntries([&](const HighscoreEntry &entry) {
        length += static_cast<size_t>(
            std::snprintf(content + length, sizeof content - length, "%s;%d\n", entry.name, entry.score));
    });
    return length;
}

void printFrameLine()
{
    std::printf("+%*.*s+\n", innerWidth, innerWidth, dashes);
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
    std::printf("|%*.*s%s%*.*s|\n", titlePadding, titlePadding, spaces, title, titlePadding, titlePadding,
                spaces);
    printFrameLine();
    visitTopEntries([](const HighscoreEntry &entry) {
        /* A shown name never fills more columns than it has bytes. */
        const highscore_playername::Shown shown = highscore_playername::show(entry.name);
        std::printf("| %-*s | %*d |\n", columnWidth + shown.bytes - shown.columns, shown.text, columnWidth,
                    entry.score);
        printFrameLine();
    });
}

extern "C" void clearHighscores(void)
{
    clearTree(highscoreTree);
    highscoreTree = nullptr;
    listBeforeFile = ListBeforeFile{};
    highscore_file::close();
}

namespace {

/* What one read of the file saw, to tell two reads of it apart: its
 * length, a digest of its bytes, and whether its last byte is a line
 * feed. */
class ReadSeen {
public:
    void add(const char *bytes, size_t length)
    {
        for (size_t at = 0; at < length; ++at)
            digest_ = (digest_ ^ static_cast<unsigned char>(bytes[at])) * 0x100000001B3U;
        length_ += length;
        if (length > 0)
            endsLine_ = bytes[length - 1] == '\n';
    }
    bool endsLine() const { return endsLine_; }
    bool operator==(const ReadSeen &other) const
    {
        return length_ == other.length_ && digest_ == other.digest_;
    }

private:
    size_t length_ = 0;
    std::uint64_t digest_ = 0xCBF29CE484222325U;
    bool endsLine_ = true;
};

/* What one read of a file found: its ten best, what tells the read from
 * another, and whether it held any text, any entry, and nothing but NUL
 * fill where it held text. */
struct FileRead {
    FileBest best;
    ReadSeen seen;
    bool anyText = false;
    bool anyEntry = false;
    bool onlyNulFill = true;
};

/* Reads the stream to its end, or to a failed read (ferror tells). Only the
 * ten best are ever shown or saved, and the list already holds everything
 * added before, so of a file's entries only its own ten best can still
 * matter: the others are never inserted. This keeps loading linear in the
 * lines and the memory fixed, whatever the file's order. A line longer than
 * 100 bytes is read in pieces, each taken as a line. */
FileRead readFile(std::FILE *file)
{
    FileRead read;
    highscore_reader::Pieces reader(file);
    size_t length = 0;
    for (bool first = true; const char *piece = reader.next(&length); first = false) {
        read.seen.add(piece, length);
        const bool blank = highscore_reader::isBlank(piece, length, first);
        read.anyText = read.anyText || !blank;
        read.onlyNulFill = read.onlyNulFill && (blank || highscore_reader::isNulFill(piece, length));
        highscore_reader::Tokens tokens{};
        if (!highscore_reader::split(piece, length, &tokens))
            continue;
        read.anyEntry = true;
        const int32_t score = highscore_reader::scoreOf(tokens.score, tokens.end);
        if (read.best.mayKeep(score))
            read.best.offer(entryOf(tokens.name, tokens.nameLength, score));
    }
    return read;
}

/* Merges the file open on file into the list, reading it again from its
 * start where it turns out stale on a network filesystem; returns the ten
 * best it merged. */
FileBest mergeFile(std::FILE *file)
{
    bool readBefore = false;
    ReadSeen before;
    while (file != nullptr) {
        const FileRead read = readFile(file);
        const ReadSeen &seen = read.seen;
        /* A file that failed part way, or whose bytes are no highscore list
         * (some other program's notes, say), is not ours to replace. One of
         * white space only is an empty list, and so is one of NUL bytes and
         * line feeds, which no program writes as its notes: a power cut
         * left it, and it would block every save for good.
         * Every save writes a line feed last. A read that ends without one
         * may have stopped at a length that a client's cache held from
         * before another machine replaced the file, and taken as it stands
         * would turn a score cut short into an entry. It is read again once
         * such caches have run out: the second read stands where it ends
         * with a line feed, or shows what the first did, which is then what
         * the file holds; else none of it is taken. */
        if (std::ferror(file)) {
            file = highscore_file::reopenAfter(errno);
            if (file != nullptr)
                continue;
        } else if (!seen.endsLine() && !readBefore && highscore_file::mayReadShort()) {
            readBefore = true;
            before = seen;
            file = highscore_file::readAgainLater();
            continue;
        } else if (!seen.endsLine() && readBefore && !(seen == before)) {
            highscore_file::refuseUnsteady();
            return {};
        } else if (read.anyText && !read.anyEntry && read.onlyNulFill) {
            highscore_file::noteNulFill();
        } else if (read.anyText && !read.anyEntry) {
            highscore_file::refuse(0);
        }
        read.best.addToList();
        return read.best;
    }
    return {};
}

/* Merges the copies of the file that a sync kept apart. Each holds the
 * other side's results since the two sides parted, and the ones before,
 * which the file holds too: an entry is merged where neither the file nor
 * a copy merged before holds it, each of theirs counted once. A copy that
 * fails to be read, or holds text but no entry, is left unmerged. */
void mergeSyncCopies(FileBest seen)
{
    const size_t copies = highscore_file::syncCopies();
    for (size_t index = 0; index < copies; ++index) {
        std::FILE *copy = highscore_file::openSyncCopy(index);
        if (copy == nullptr)
            continue;
        const FileRead read = readFile(copy);
        const int error = std::ferror(copy) ? errno : 0;
        std::fclose(copy);
        const bool merged = error == 0 && (read.anyEntry || !read.anyText);
        if (merged)
            read.best.addWhereNotIn(seen);
        highscore_file::readSyncCopy(index, merged, error);
    }
}

/* The file merged into the list, then what a sync kept apart from it. */
void mergeFileAndCopies(std::FILE *file)
{
    const FileBest merged = mergeFile(file);
    mergeSyncCopies(merged);
}

} // namespace

extern "C" void loadHighscores(const char *fileName)
{
    takeListBeforeFile();
    mergeFileAndCopies(highscore_file::open(fileName));
}

extern "C" void readHighscores(const char *fileName)
{
    mergeFile(highscore_file::openToRead(fileName));
    highscore_file::close();
}

extern "C" void saveHighscores(const char *fileName)
{
    char content[tableRows * 32 + 1];
    if (!highscore_file::isOpenAs(fileName))
        highscore_file::open(fileName);
    std::FILE *replaced = highscore_file::replace(content, fileLinesInto(content), listBeforeFile.taken);
    /* The file was replaced since it was read: the list as it was before
     * the file is merged with what replaced it, and that is saved. */
    if (replaced != nullptr) {
        restoreListBeforeFile();
        mergeFileAndCopies(replaced);
        highscore_file::replace(content, fileLinesInto(content), false);
    }
    highscore_file::close();
}

extern "C" int highscoreFileFailed(void)
{
    return highscore_file::failedSinceStart() ? 1 : 0;
}
