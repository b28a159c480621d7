// Differential test of the highscore reader against the plain reader it must
// match, on thousands of random files.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "highscores.h"
#include "plain_reader.h"
#include "support.h"

namespace {

// A file with bytes but no entry is refused with a message, which is not
// what this test looks at.
std::string gameTopTen(const char *path)
{
    testing::internal::CaptureStderr();
    loadHighscores(path);
    testing::internal::GetCapturedStderr();
    saveHighscores("out.txt");
    clearHighscores();
    return readFile("out.txt");
}

class Generator {
public:
    explicit Generator(uint32_t seed) : random_(seed) {}

    size_t below(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(random_); }
    char pick(const std::string &alphabet) { return alphabet[below(alphabet.size())]; }

    std::string run(const std::string &alphabet, size_t longest)
    {
        std::string text;
        for (size_t n = below(longest + 1); n > 0; --n)
            text += pick(alphabet);
        return text;
    }

    // A line that is often valid, with the rough edges of the format.
    std::string line()
    {
        static const std::string nameBytes = std::string("abcXYZ _\t\r\xc3\xa4;") + '\0';
        static const std::string delimiters = ";;;\n";
        std::string text = run(delimiters, 2) + run(nameBytes, below(8) == 0 ? 130 : 24);
        text += run(delimiters, 3) + run(" \t\v\f\r", 2) + run("+-", 2) + run("0123456789", 22);
        if (below(4) == 0)
            text += run("x;\r\t 09", 6);
        if (below(8) != 0)
            text += '\n';
        return text;
    }

    // A long run of one token, which a reader skips piece by piece.
    std::string junk() { return std::string(1 + below(300), 'x') + "\n"; }

private:
    std::mt19937 random_;
};

TEST(HighscoreReader, MatchesThePlainReaderOnRandomFiles)
{
    ScratchDirectory directory;
    for (uint32_t seed = 0; seed < 4000; ++seed) {
        Generator generate(seed);
        std::string content;
        for (size_t lines = generate.below(16); lines > 0; --lines)
            content += generate.line();
        writeFile("in.txt", content);
        ASSERT_EQ(gameTopTen("in.txt"), plainFileText(plainTopTen("in.txt"))) << "seed " << seed;
    }
}

// Large files whose few valid lines fall anywhere, across the reader's
// buffer boundaries, between long lines that are split into pieces.
TEST(HighscoreReader, MatchesThePlainReaderAcrossLargeFiles)
{
    ScratchDirectory directory;
    for (uint32_t seed = 0; seed < 60; ++seed) {
        Generator generate(seed + 100000);
        std::string content;
        while (content.size() < 200000) {
            content += generate.below(40) == 0 ? generate.line() : generate.junk();
        }
        writeFile("in.txt", content);
        ASSERT_EQ(gameTopTen("in.txt"), plainFileText(plainTopTen("in.txt"))) << "seed " << seed;
    }
}

} // namespace
