#include "highscores.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "highscores/entries.h"
#include "highscores/file.h"
#include "highscores/merge.h"
#include "highscores/playername.h"
#include "tree.h"

namespace {

using highscore_entries::compareHighscoreEntries;
using highscore_entries::entryOf;
using highscore_entries::nameLimit;
using highscore_entries::tableRows;

static_assert(sizeof(HighscoreEntry) == 24, "the list's key size and record layout are fixed");

constexpr int innerWidth = 45;
constexpr int columnWidth = 20;
constexpr char title[] = "H I G H S C O R E S";
constexpr int titlePadding = (innerWidth - static_cast<int>(sizeof title - 1)) / 2;
constexpr char dashes[] = "---------------------------------------------";
constexpr char spaces[] = "                                             ";
static_assert(sizeof dashes - 1 >= innerWidth && sizeof spaces - 1 >= innerWidth);

/* The list, best first; empty at start and after clearHighscores. */
TreeNode *highscoreTree = nullptr;

/* The entry of a name given as text; NULL gives an empty name. Bytes beyond
 * those that a cut could keep are not looked at. */
HighscoreEntry createHighscoreEntry(const char *name, int32_t score)
{
    return name == nullptr ? entryOf("", 0, score) : entryOf(name, strnlen(name, nameLimit + 4), score);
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

extern "C" void loadHighscores(const char *fileName)
{
    takeListBeforeFile();
    highscore_merge::mergeFileAndCopies(highscore_file::open(fileName), insertEntry);
}

extern "C" void readHighscores(const char *fileName)
{
    highscore_merge::mergeFile(highscore_file::openToRead(fileName), insertEntry);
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
        highscore_merge::mergeFileAndCopies(replaced, insertEntry);
        highscore_file::replace(content, fileLinesInto(content), false);
    }
    highscore_file::close();
}

extern "C" int highscoreFileFailed(void)
{
    return highscore_file::failedSinceStart() ? 1 : 0;
}
