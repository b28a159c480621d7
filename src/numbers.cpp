#include "numbers.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "tree.h"

namespace {

static_assert(std::is_same_v<int32_t, int>,
              "compareNumbers serves both as a Comparator and as a qsort comparison");

/* +1, -1 or 0 as the first value is greater than, smaller than or equal to
 * the second, compared as unsigned. */
int32_t compareNumbers(const void *first, const void *second)
{
    uint32_t a = 0;
    uint32_t b = 0;
    std::memcpy(&a, first, sizeof a);
    std::memcpy(&b, second, sizeof b);
    return a > b ? 1 : (a < b ? -1 : 0);
}

uint32_t drawBelow(uint32_t bound)
{
    return static_cast<uint32_t>(std::rand()) % bound;
}

/* Fills the block with distinct values drawn from 1 to 2 * count. False if
 * the set of drawn values could not record one of them: the block might then
 * hold a value twice, and another pair beside the dealt one makes a wrong
 * answer of a right one. */
bool fillUniqueRandomNumbers(uint32_t *numbers, uint32_t count)
{
    TreeNode *drawn = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        int32_t found = 1;
        while (found != 0) {
            value = drawBelow(2 * count) + 1;
            drawn = addToTree(drawn, &value, sizeof value, compareNumbers, &found);
        }
        numbers[i] = value;
    }
    /* Every position took one value reported new; each of them was recorded
     * unless its node could not be made. */
    const bool recordedAll = treeSize(drawn) == static_cast<int32_t>(count);
    clearTree(drawn);
    return recordedAll;
}

/* Copies one value over another position and returns the copied value.
 * From 4 values on, source and target are at least two positions apart
 * (the ends do not wrap). With 3 values only the two ends are that far
 * apart, so a middle source is drawn again; with 2 values the target is the
 * other position; a single value has nothing to copy onto and 0 is returned. */
uint32_t duplicateRandomEntry(uint32_t *numbers, uint32_t count)
{
    if (count < 2)
        return 0;
    uint32_t source = drawBelow(count);
    uint32_t target = 0;
    if (count == 2) {
        target = 1 - source;
    } else {
        while (count == 3 && source == 1)
            source = drawBelow(count);
        target = source;
        while (target == source || target == source + 1 || target + 1 == source)
            target = drawBelow(count);
    }
    numbers[target] = numbers[source];
    return numbers[source];
}

} // namespace

extern "C" uint32_t *createNumbers(uint32_t count)
{
    if (count == 0)
        return nullptr;
    auto *numbers = static_cast<uint32_t *>(std::calloc(count, sizeof(uint32_t)));
    if (numbers == nullptr)
        return nullptr;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    if (!fillUniqueRandomNumbers(numbers, count)) {
        std::free(numbers);
        return nullptr;
    }
    duplicateRandomEntry(numbers, count);
    return numbers;
}

extern "C" uint32_t getDuplicate(const uint32_t *numbers, uint32_t count)
{
    if (numbers == nullptr || count == 0)
        return 0;
    auto *sorted = static_cast<uint32_t *>(std::malloc(count * sizeof(uint32_t)));
    if (sorted == nullptr)
        return 0;
    std::memcpy(sorted, numbers, count * sizeof(uint32_t));
    std::qsort(sorted, count, sizeof(uint32_t), compareNumbers);
    uint32_t duplicate = 0;
    for (uint32_t i = 1; i < count && duplicate == 0; ++i)
        if (sorted[i - 1] == sorted[i])
            duplicate = sorted[i];
    std::free(sorted);
    return duplicate;
}
