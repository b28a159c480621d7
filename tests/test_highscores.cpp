#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "highscores.h"
#include "support.h"

namespace {

const std::string frame = "+---------------------------------------------+\n";
const std::string header = frame + "|             H I G H S C O R E S             |\n" + frame;

std::string row(const std::string &name, const std::string &score)
{
    std::string line = "| " + name + std::string(20 - name.size(), ' ') + " | " +
                       std::string(20 - score.size(), ' ') + score + " |\n";
    return line + frame;
}

class Highscores : public testing::Test {
protected:
    void TearDown() override { clearHighscores(); }
    std::string table() { return captureStdout([] { showHighscores(); }); }
    ScratchDirectory directory;
};

TEST_F(Highscores, ScoreIsTruncatedTowardZeroAndClampedToInt32)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        uint32_t count;
        int32_t expected;
    };
    const Case cases[] = {
        {999.5, 3, 1},
        {1000.5, 3, -1},
        {0.0, 1000, 1000000},
        {1.25, 4, 3995},
        {0.0, 0, 0},
        {-2146483.0, 1000, 2147483000},
        {-1e12, 1000, std::numeric_limits<int32_t>::max()},
        {1e12, 1000, std::numeric_limits<int32_t>::min()},
        {-inf, 3, std::numeric_limits<int32_t>::max()},
        {inf, 3, std::numeric_limits<int32_t>::min()},
        {std::nan(""), 3, 0},
        {inf, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(addHighscore("x", c.seconds, c.count), c.expected)
            << c.seconds << " s, count " << c.count;
    }
}

// Results added in the order given, and the rows the table then shows.
struct Added {
    const char *name;
    double seconds;
    uint32_t count;
};

struct TableCase {
    const char *label;
    std::vector<Added> added;
    std::vector<std::pair<std::string, std::string>> rows;
};

std::vector<Added> twelveResults()
{
    std::vector<Added> added;
    for (int i = 1; i <= 12; ++i)
        added.push_back({"p", 1000.0 - i, 1});
    return added;
}

TEST_F(Highscores, TableShowsTheAddedResultsInRankOrder)
{
    const TableCase cases[] = {
        {"rank order in the frame",
         {{"carla", 1512.0, 1}, {"bernd", 2.0, 1}, {"anna", 2.0, 1}},
         {{"anna", "998"}, {"bernd", "998"}, {"carla", "-512"}}},
        {"equal scores by byte order, equal entries all stay",
         {{"zed", 990.0, 1}, {"Zed", 990.0, 1}, {"zed", 990.0, 1}},
         {{"Zed", "10"}, {"zed", "10"}, {"zed", "10"}}},
        {"names keep their first 19 bytes, null is empty",
         {{"abcdefghijklmnopqrstuvwxy", 999.0, 2}, {nullptr, 999.0, 1}},
         {{"abcdefghijklmnopqrs", "2"}, {"", "1"}}},
        {"at most ten rows",
         twelveResults(),
         {{"p", "12"}, {"p", "11"}, {"p", "10"}, {"p", "9"}, {"p", "8"}, {"p", "7"}, {"p", "6"}, {"p", "5"},
          {"p", "4"}, {"p", "3"}}},
    };
    for (const TableCase &c : cases) {
        SCOPED_TRACE(c.label);
        for (const Added &result : c.added)
            addHighscore(result.name, result.seconds, result.count);
        std::string expected = header;
        for (const auto &[name, score] : c.rows)
            expected += row(name, score);
        EXPECT_EQ(table(), expected);
        clearHighscores();
    }
}

// A table that stopped after ten rows leaves its walk pending; once the list
// is released, neither the table nor the writer may resume that walk.
TEST_F(Highscores, EmptyListNeverResumesAPendingWalk)
{
    EXPECT_EQ(table(), header);
    for (int i = 0; i < 12; ++i)
        addHighscore("p", 1000.0 - i, 1);
    table();
    clearHighscores();
    EXPECT_EQ(table(), header);
    writeFile("highscores.txt", "stale;1\n");
    for (int i = 0; i < 12; ++i)
        addHighscore("p", 1000.0 - i, 1);
    table();
    clearHighscores();
    saveHighscores("highscores.txt");
    EXPECT_EQ(readFile("highscores.txt"), "");
}

TEST_F(Highscores, ReaderTakesEveryValidLineByItsRules)
{
    const std::string longName(150, 'n');
    writeFile("highscores.txt",
              "anna;bob;5\n"          // third token ignored, score text "bob" reads 0
              "solo\n"                // one token: skipped
              ";7\n"                  // leading delimiter skipped, one token: skipped
              "  spaced;  42\n"       // spaces stay in the name, strtol skips them
              "wrap;4294967297\n"     // low 32 bits of 2^32 + 1
              "high;99999999999999999999\n"  // clamps to INT64_MAX, low bits -1
              "low;-99999999999999999999\n"  // clamps to INT64_MIN, low bits 0
              "dos;12\r\n"            // conversion stops at the carriage return
              ";;semi;;;3;\n"         // runs of delimiters count as one
              "minus;-8\n" +
                  longName + ";9\n");
    loadHighscores("highscores.txt");
    // The 150-byte line is read as a 100-byte piece (one token: skipped) and
    // the rest, whose name keeps its first 19 bytes.
    EXPECT_EQ(table(), header + row("  spaced", "42") + row("dos", "12") +
                           row(std::string(19, 'n'), "9") + row("semi", "3") +
                           row("wrap", "1") + row("anna", "0") + row("low", "0") +
                           row("high", "-1") + row("minus", "-8"));
}

TEST_F(Highscores, FileIsRewrittenWithTheTenBestInRankOrder)
{
    std::string content;
    for (int i = 1; i <= 12; ++i)
        content += "p" + std::to_string(i % 5) + ";" + std::to_string((i * 7) % 12) + "\n";
    writeFile("highscores.txt", content);
    addHighscore("me", 995.0, 2);
    loadHighscores("highscores.txt");
    saveHighscores("highscores.txt");
    EXPECT_EQ(readFile("highscores.txt"),
              "p0;11\nme;10\np0;10\np3;9\np3;8\np1;7\np1;6\np1;5\np4;4\np4;3\n");
}

TEST_F(Highscores, EntryEqualToThisGameShowsTwice)
{
    writeFile("highscores.txt", "anna;998\n");
    addHighscore("anna", 2.0, 1);
    loadHighscores("highscores.txt");
    EXPECT_EQ(table(), header + row("anna", "998") + row("anna", "998"));
    saveHighscores("highscores.txt");
    EXPECT_EQ(readFile("highscores.txt"), "anna;998\nanna;998\n");
}

// The phase locks the file from reading to writing, so a missing one is
// created empty to have something to lock.
TEST_F(Highscores, MissingFileReadsAsEmpty)
{
    addHighscore("anna", 2.0, 1);
    loadHighscores("highscores.txt");
    EXPECT_EQ(readFile("highscores.txt"), "");
    EXPECT_EQ(table(), header + row("anna", "998"));
    saveHighscores("highscores.txt");
    EXPECT_EQ(readFile("highscores.txt"), "anna;998\n");
}

} // namespace
