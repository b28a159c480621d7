/*
 * Feeds texts to standard input and checks what inputNumber returns and prints, then checks the
 * line that showNumbers prints. Each Answer gives one input, the values expected from successive
 * calls and the number of prompts they print together. End of input has its own test because there
 * the call ends the process instead of returning.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game.h"
#include "support.h"

namespace {

const char prompt[] = "Zahl: ";

struct Answer {
    std::string input;
    std::vector<uint32_t> results; // one per call of inputNumber
    int prompts;                   // prompts printed over all calls
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Answer.
void PrintTo(const Answer &answer, std::ostream *out)
{
    *out << testing::PrintToString(answer.input);
}

class NumberPrompt : public testing::TestWithParam<Answer> {};

TEST_P(NumberPrompt, ReadsLikeUnsignedScanfWithClampedOverflow)
{
    const Answer &answer = GetParam();
    feedStdin(answer.input);
    std::vector<uint32_t> results;
    // All calls share one input, so a case also shows what a call leaves behind: "12 34\n56\n"
    // gives 12, then 56, as the rest of the first line is dropped.
    const std::string printed = captureStdout([&] {
        for (size_t i = 0; i < answer.results.size(); ++i)
            results.push_back(inputNumber(prompt));
    });
    EXPECT_EQ(results, answer.results);
    std::string expectedPrompts;
    for (int i = 0; i < answer.prompts; ++i)
        expectedPrompts += prompt;
    EXPECT_EQ(printed, expectedPrompts);
}

// A minus wraps modulo 2^32, so -5 gives 4294967296 - 5 = 4294967291, while a magnitude above
// 4294967295 is clamped whatever its sign. Blank lines cost no new prompt; a rejected line does.
INSTANTIATE_TEST_SUITE_P(
    Inputs, NumberPrompt,
    testing::Values(Answer{"17\n", {17}, 1}, Answer{"  17abc\n", {17}, 1},
                    Answer{"\n\n \t5\n", {5}, 1}, Answer{"abc\n7\n", {7}, 2},
                    Answer{"12 34\n56\n", {12, 56}, 2}, Answer{"+12\n", {12}, 1},
                    Answer{"- 5\n+\n6\n", {6}, 3}, Answer{"-1\n", {4294967295u}, 1},
                    Answer{"-5\n", {4294967291u}, 1}, Answer{"-4294967295\n", {1}, 1},
                    Answer{"-0\n", {0}, 1}, Answer{"4294967295\n", {4294967295u}, 1},
                    Answer{"4294967296\n", {4294967295u}, 1},
                    Answer{"4294967299\n", {4294967295u}, 1},
                    Answer{"-4294967296\n", {4294967295u}, 1},
                    Answer{"000000000000000000042\n", {42}, 1},
                    Answer{"123456789012345678901234567890\n", {4294967295u}, 1},
                    Answer{"0x1f\n", {0}, 1}, Answer{"9", {9}, 1}));

TEST(NumberPromptEnd, EndOfInputEndsTheProgramWithItsOwnStatus)
{
    for (const char *input : {"", "   \n\n", "abc\n", "-", "x\ny\n"}) {
        feedStdin(input);
        // The call runs in a child process, so its exit does not end the test run.
        EXPECT_EXIT(inputNumber(prompt), testing::ExitedWithCode(GAME_STATUS_INPUT_ENDED), "")
            << "input: " << input;
    }
}

TEST(NumberLine, PrintsEachValueRightAlignedInFive)
{
    const uint32_t values[] = {7, 12, 3, 2000};
    // Each value takes six columns, a space and a field of five: 2000 gets two spaces before it.
    EXPECT_EQ(captureStdout([&] { showNumbers(values, 4); }),
              "Numbers:     7    12     3  2000\n");
    EXPECT_EQ(captureStdout([&] { showNumbers(values, 0); }), "Numbers:\n");
    EXPECT_EQ(captureStdout([] { showNumbers(nullptr, 3); }), "");
}

} // namespace
