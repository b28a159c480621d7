/*
 * Checks blocks dealt by createNumbers against the rules they must keep, and getDuplicate alone on
 * fixed inputs. deal() creates a block, copies it, records its duplicate and frees it, so the
 * tests compare plain values. The clock value in fakeNow selects the deal and has to be set before
 * deal() is called.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "numbers.h"
#include "support.h"

namespace {

struct Deal {
    std::vector<uint32_t> values;
    uint32_t duplicate = 0;
};

Deal deal(uint32_t count)
{
    uint32_t *block = createNumbers(count);
    EXPECT_NE(block, nullptr);
    Deal result;
    // EXPECT_NE records a failure but does not return, so a null block must be kept away from the
    // copy. The caller then gets an empty vector.
    if (block != nullptr) {
        result.values.assign(block, block + count);
        result.duplicate = getDuplicate(block, count);
        // getDuplicate must not reorder the caller's block.
        EXPECT_EQ(std::vector<uint32_t>(block, block + count), result.values);
        std::free(block);
    }
    return result;
}

class DealtBlock : public testing::TestWithParam<uint32_t> {};

// For many seeds: values from 1 to 2n, exactly one value twice, and its two
// positions at least two apart wherever the count allows it.
TEST_P(DealtBlock, HoldsExactlyOneRepeatedValueFarEnoughApart)
{
    const uint32_t count = GetParam();
    // Count 1000 is dealt for 20 seeds, the smaller counts for 300 each.
    const int seeds = count >= 500 ? 20 : 300;
    for (int seed = 0; seed < seeds; ++seed) {
        fakeNow = 1700000000 + seed;
        const Deal dealt = deal(count);
        ASSERT_EQ(dealt.values.size(), count);
        std::map<uint32_t, std::vector<size_t>> positions;
        for (size_t i = 0; i < dealt.values.size(); ++i) {
            ASSERT_GE(dealt.values[i], 1u);
            ASSERT_LE(dealt.values[i], 2 * count);
            positions[dealt.values[i]].push_back(i);
        }
        // One number cannot hold a pair, so getDuplicate reports 0, which no dealt value can
        // equal.
        if (count == 1) {
            EXPECT_EQ(dealt.duplicate, 0u);
            continue;
        }
        // Together with the pair size below, this proves that every other value occurs once: 5
        // numbers with 4 distinct values, one of them at two positions, leave 3 single ones.
        ASSERT_EQ(positions.size(), count - 1) << "seed " << seed;
        const std::vector<size_t> &pair = positions.at(dealt.duplicate);
        ASSERT_EQ(pair.size(), 2u);
        // Positions were stored in ascending order, so the unsigned difference cannot wrap. With
        // count 2 the only possible distance is 1.
        if (count >= 3) {
            EXPECT_GE(pair[1] - pair[0], 2u) << "seed " << seed;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, DealtBlock, testing::Values(1u, 2u, 3u, 4u, 5u, 17u, 1000u));

TEST(Numbers, CountOfZeroGivesNull)
{
    EXPECT_EQ(createNumbers(0), nullptr);
}

TEST(Numbers, DealsWithinOneSecondAreEqual)
{
    fakeNow = 1800000000;
    const Deal first = deal(50);
    const Deal second = deal(50);
    EXPECT_EQ(first.values, second.values);
    fakeNow = 1800000001;
    EXPECT_NE(deal(50).values, first.values);
}

TEST(Numbers, GetDuplicateFindsTheSmallestRepeatedValue)
{
    struct Case {
        std::vector<uint32_t> values;
        uint32_t expected;
    };
    // In {8, 3, 8, 3} the 8 is the first to repeat, yet 3 is expected because it is smaller.
    const Case cases[] = {
        {{4, 1, 3, 2}, 0},
        {{9, 7, 9}, 9},
        {{5, 8, 5, 8, 2}, 5},
        {{8, 3, 8, 3}, 3},
        {{4294967295u, 1, 4294967295u}, 4294967295u},
        {{7}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(getDuplicate(c.values.data(), static_cast<uint32_t>(c.values.size())), c.expected);
}

TEST(Numbers, GetDuplicateWithoutBlockOrCountGivesZero)
{
    const uint32_t values[] = {3, 3};
    EXPECT_EQ(getDuplicate(nullptr, 2), 0u);
    EXPECT_EQ(getDuplicate(values, 0), 0u);
}

} // namespace
