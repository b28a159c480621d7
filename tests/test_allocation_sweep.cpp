// Every operation that allocates, swept over its allocations: the n-th fails
// once (transient) or every one from the n-th on fails (persistent), for
// n = 1, 2, ... until a run meets no failure. Each outcome must be the
// documented one, and nothing may leak.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "allocation_failures.h"
#include "highscores.h"
#include "numbers.h"
#include "stack.h"
#include "support.h"
#include "tree.h"

namespace {

namespace injection = allocation_failures;
using injection::Mode;

int32_t compareValues(const void *stored, const void *inserted)
{
    const auto a = *static_cast<const uint32_t *>(stored);
    const auto b = *static_cast<const uint32_t *>(inserted);
    return a > b ? 1 : (a < b ? -1 : 0);
}

TreeNode *treeOf(const std::vector<uint32_t> &keys)
{
    TreeNode *root = nullptr;
    for (uint32_t key : keys)
        root = addToTree(root, &key, sizeof key, compareValues, nullptr);
    return root;
}

std::vector<uint32_t> walk(TreeNode *root)
{
    std::vector<uint32_t> keys;
    if (root == nullptr)
        return keys;
    for (void *data = nextTreeData(root); data != nullptr; data = nextTreeData(nullptr))
        keys.push_back(*static_cast<uint32_t *>(data));
    return keys;
}

// Runs attempt(n) for n = 1, 2, ... until a run meets no failure; each run
// is counted from its start to its end, when everything it made must be
// released again. Returns the number of allocation points met.
template <typename Attempt> size_t sweep(Attempt attempt)
{
    size_t n = 1;
    for (;; ++n) {
        injection::startCounting();
        attempt(n);
        injection::stopCounting();
        EXPECT_EQ(injection::allocations(), injection::releases()) << "leak with n = " << n;
        if (!injection::metFailure() || n > 100000)
            break;
    }
    return n - 1;
}

class Sweep : public testing::TestWithParam<Mode> {
protected:
    bool fails(size_t attempt, size_t n) const
    {
        return GetParam() == Mode::transient ? attempt == n : attempt >= n;
    }
    void report(const char *operation, size_t points)
    {
        RecordProperty(operation, static_cast<int>(points));
        std::printf("[  SWEEP   ] %s: %zu allocation points\n", operation, points);
    }
};

TEST_P(Sweep, FailedInsertionLeavesTheTreeAsItWas)
{
    for (const std::vector<uint32_t> &keys : {std::vector<uint32_t>{}, {50, 30, 80}}) {
        for (bool withFlag : {false, true}) {
            const size_t points = sweep([&](size_t n) {
                TreeNode *root = treeOf(keys);
                const std::vector<uint32_t> before = walk(root);
                int32_t flag = 7;
                const uint32_t key = 40;
                injection::failAt(n, GetParam());
                TreeNode *after = addToTree(root, &key, sizeof key, compareValues, withFlag ? &flag : nullptr);
                injection::stopFailing();
                const std::vector<uint32_t> walked = walk(after);
                clearTree(after);
                std::vector<uint32_t> expected = before;
                if (injection::metFailure()) {
                    EXPECT_EQ(after, root);
                } else {
                    expected.push_back(key);
                    std::sort(expected.begin(), expected.end());
                }
                EXPECT_EQ(walked, expected) << "n = " << n;
                if (withFlag) {
                    EXPECT_EQ(flag, 0) << "n = " << n;
                }
            });
            report("addToTree", points);
        }
    }
}

// The walk that nextTreeData makes when the given pushes fail: a failed push
// skips that node and, since a right subtree is entered only when its node
// is yielded, that node's right subtree too.
std::vector<uint32_t> expectedWalk(TreeNode *root, const std::function<bool(size_t)> &pushFails)
{
    std::vector<TreeNode *> pending;
    size_t pushes = 0;
    const auto pushLeftChain = [&](TreeNode *node) {
        for (; node != nullptr; node = node->left)
            if (!pushFails(++pushes))
                pending.push_back(node);
    };
    std::vector<uint32_t> keys;
    pushLeftChain(root);
    while (!pending.empty()) {
        TreeNode *node = pending.back();
        pending.pop_back();
        keys.push_back(*static_cast<uint32_t *>(node->data));
        pushLeftChain(node->right);
    }
    return keys;
}

TEST_P(Sweep, FailedPushSkipsThatNodeAndItsRightSubtree)
{
    const size_t points = sweep([&](size_t n) {
        TreeNode *root = treeOf({50, 30, 70, 20, 40, 60, 80, 35, 45, 10});
        const std::vector<uint32_t> expected =
            expectedWalk(root, [&](size_t push) { return fails(push, n); });
        std::array<uint32_t, 16> walked{};
        size_t count = 0;
        injection::failAt(n, GetParam());
        for (void *data = nextTreeData(root); data != nullptr && count < walked.size();
             data = nextTreeData(nullptr))
            walked[count++] = *static_cast<uint32_t *>(data);
        injection::stopFailing();
        clearTree(root);
        EXPECT_EQ(std::vector<uint32_t>(walked.begin(), walked.begin() + static_cast<long>(count)), expected)
            << "n = " << n;
    });
    report("nextTreeData", points);
}

// A deal that met a failure returns no block at all: a block whose set of
// drawn values missed one could hold a second pair, and a player naming that
// pair would be told they are wrong.
TEST_P(Sweep, DealingGivesNullOrABlockWithExactlyOnePair)
{
    constexpr uint32_t count = 30;
    fakeNow = 1750000000;
    const size_t points = sweep([&](size_t n) {
        injection::failAt(n, GetParam());
        uint32_t *block = createNumbers(count);
        injection::stopFailing();
        if (injection::metFailure()) {
            EXPECT_EQ(block, nullptr) << "n = " << n;
            return;
        }
        ASSERT_NE(block, nullptr) << "n = " << n;
        std::map<uint32_t, int> seen;
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_GE(block[i], 1u);
            EXPECT_LE(block[i], 2 * count);
            ++seen[block[i]];
        }
        EXPECT_EQ(seen.size(), count - 1);
        std::free(block);
    });
    EXPECT_GT(points, 1u);
    report("createNumbers(30)", points);
}

TEST_P(Sweep, AnswerWithoutSortedCopyIsZero)
{
    const uint32_t block[] = {4, 9, 2, 9, 7};
    const size_t points = sweep([&](size_t n) {
        injection::failAt(n, GetParam());
        const uint32_t duplicate = getDuplicate(block, 5);
        injection::stopFailing();
        EXPECT_EQ(duplicate, injection::metFailure() ? 0u : 9u);
    });
    report("getDuplicate", points);
}

const std::string frame = "+---------------------------------------------+\n";
const std::string header = frame + "|             H I G H S C O R E S             |\n" + frame;

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The entries of a table as "name;score" lines, frames left out.
std::vector<std::string> tableEntries(const std::string &table)
{
    std::vector<std::string> entries;
    const std::vector<std::string> lines = linesOf(table);
    for (size_t i = 3; i < lines.size(); i += 2) {
        const std::string &row = lines[i];
        std::string name = row.substr(2, 20);
        name.erase(name.find_last_not_of(' ') + 1);
        entries.push_back(name + ";" + std::to_string(std::stol(row.substr(25, 20))));
    }
    return entries;
}

bool isSubsequence(const std::vector<std::string> &part, const std::vector<std::string> &whole)
{
    size_t at = 0;
    for (const std::string &line : whole)
        if (at < part.size() && part[at] == line)
            ++at;
    return at == part.size();
}

TEST_P(Sweep, ScoreIsReturnedEvenWhenTheEntryCannotBeAdded)
{
    const size_t points = sweep([&](size_t n) {
        injection::failAt(n, GetParam());
        const int32_t score = addHighscore("anna", 2.0, 1);
        injection::stopFailing();
        const std::string table = captureStdout([] { showHighscores(); });
        clearHighscores();
        EXPECT_EQ(score, 998);
        EXPECT_EQ(tableEntries(table), injection::metFailure() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{"anna;998"});
    });
    report("addHighscore", points);
}

const std::string twelveLines =
    "a;12\nb;11\nc;10\nd;9\ne;8\nf;7\ng;6\nh;5\ni;4\nj;3\nk;2\nl;1\n";
const std::vector<std::string> tenBest = {"a;12", "b;11", "c;10", "d;9", "e;8",
                                          "f;7",  "g;6",  "h;5",  "i;4", "j;3"};

// Loading under failure either leaves out the entries that could not be
// inserted, or, where the file could not be read at all, says so and adds
// none of them.
TEST_P(Sweep, LoadingLeavesOutExactlyTheEntriesThatCouldNotBeInserted)
{
    ScratchDirectory directory;
    writeFile("highscores.txt", twelveLines);
    const size_t points = sweep([&](size_t n) {
        testing::internal::CaptureStderr();
        injection::failAt(n, GetParam());
        loadHighscores("highscores.txt");
        injection::stopFailing();
        const std::string told = testing::internal::GetCapturedStderr();
        const std::vector<std::string> entries =
            tableEntries(captureStdout([] { showHighscores(); }));
        clearHighscores();
        EXPECT_TRUE(isSubsequence(entries, tenBest)) << "n = " << n;
        if (!injection::metFailure()) {
            EXPECT_EQ(entries, tenBest);
            EXPECT_EQ(told, "");
        } else if (!told.empty()) {
            EXPECT_NE(told.find("highscores.txt: cannot be read"), std::string::npos) << told;
            EXPECT_EQ(entries, std::vector<std::string>{}) << "n = " << n;
        } else if (GetParam() == Mode::transient) {
            EXPECT_GE(entries.size(), tenBest.size() - 1) << "n = " << n;
        }
    });
    report("loadHighscores(12 lines)", points);
}

TEST_P(Sweep, WholeHighscorePhaseStaysConsistent)
{
    ScratchDirectory directory;
    // Any entry of these may be left out by a failure, so one more may follow.
    std::vector<std::string> ranked = tenBest;
    ranked.insert(ranked.begin(), "me;2997");
    const std::vector<std::string> best(ranked.begin(), ranked.begin() + 10);
    const size_t points = sweep([&](size_t n) {
        writeFile("highscores.txt", twelveLines);
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        injection::failAt(n, GetParam());
        addHighscore("me", 1.0, 3);
        loadHighscores("highscores.txt");
        showHighscores();
        saveHighscores("highscores.txt");
        clearHighscores();
        std::fflush(stdout);
        injection::stopFailing();
        const std::string table = testing::internal::GetCapturedStdout();
        EXPECT_EQ(table.substr(0, header.size()), header);
        const std::vector<std::string> shown = tableEntries(table);
        const std::vector<std::string> saved = linesOf(readFile("highscores.txt"));
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(isSubsequence(shown, ranked)) << "n = " << n;
        if (!told.empty()) {
            EXPECT_EQ(readFile("highscores.txt"), twelveLines) << "told " << told << " yet the file changed";
        } else {
            EXPECT_TRUE(isSubsequence(saved, ranked)) << "n = " << n;
            EXPECT_LE(saved.size(), 10u);
        }
        if (!injection::metFailure()) {
            EXPECT_EQ(shown, best);
            EXPECT_EQ(saved, best);
        }
    });
    report("whole highscore phase", points);
}

// Every cell is released by clearStack, and the nodes are never touched.
TEST(StackCells, ClearReleasesEveryCellAndNoNode)
{
    TreeNode node{};
    injection::startCounting();
    StackCell *stack = nullptr;
    for (int i = 0; i < 100; ++i)
        stack = push(stack, &node);
    clearStack(stack);
    injection::stopCounting();
    EXPECT_EQ(injection::allocations(), 100u);
    EXPECT_EQ(injection::releases(), 100u);
}

TEST(StackCells, FailedPushLeavesTheStackUnchanged)
{
    TreeNode below{};
    TreeNode refused{};
    StackCell *stack = push(nullptr, &below);
    injection::startCounting();
    injection::failAt(1, Mode::transient);
    StackCell *after = push(stack, &refused);
    injection::stopCounting();
    EXPECT_EQ(after, stack);
    EXPECT_EQ(top(after), &below);
    clearStack(after);
}

// The C library keeps what it loads for a locale until the process ends; it
// is loaded here once, before any count starts, so that it is not taken for
// a leak of the operation that first prints a table.
class LoadedLocale : public testing::Environment {
public:
    void SetUp() override
    {
        addHighscore("warm", 0.0, 3);
        captureStdout([] { showHighscores(); });
        clearHighscores();
    }
};
const testing::Environment *const loadedLocale = testing::AddGlobalTestEnvironment(new LoadedLocale);

INSTANTIATE_TEST_SUITE_P(Modes, Sweep, testing::Values(Mode::transient, Mode::persistent),
                         [](const testing::TestParamInfo<Mode> &mode) {
                             return mode.param == Mode::transient ? "Transient" : "Persistent";
                         });

} // namespace
