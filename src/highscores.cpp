#include "highscores.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tree.h"

namespace {

static_assert(sizeof(HighscoreEntry) == 24, "the list's key size and record layout are fixed");

constexpr int tableRows = 10;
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
    for (int row = 0; row < tableRows && data != nullptr; ++row) {
        visit(*static_cast<const HighscoreEntry *>(data));
        data = nextTreeData(nullptr);
    }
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
}

extern "C" void loadHighscores(const char *fileName)
{
    FILE *file = std::fopen(fileName, "r");
    if (file == nullptr)
        return;
    char line[101];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const char *name = std::strtok(line, ";\n");
        const char *scoreText = std::strtok(nullptr, ";\n");
        if (name == nullptr || scoreText == nullptr)
            continue;
        const long long score = std::strtoll(scoreText, nullptr, 10);
        insertEntry(createHighscoreEntry(name, static_cast<int32_t>(static_cast<uint32_t>(score))));
    }
    std::fclose(file);
}

extern "C" void saveHighscores(const char *fileName)
{
    FILE *file = std::fopen(fileName, "w");
    if (file == nullptr)
        return;
    visitTopEntries([file](const HighscoreEntry &entry) {
        std::fprintf(file, "%s;%d\n", entry.name, entry.score);
    });
    std::fclose(file);
}
