/*
 * Checks insertion, counting, the ordered walk and the release of the tree, using keys whose tag
 * the order ignores. insert() passes a key to addToTree and returns the root to go on with; walk()
 * collects the keys in order. The position of a walk is kept behind nextTreeData, not by the
 * caller: a root starts a walk and null continues it, so only one walk can be pending at a time.
 * Each tree is released with clearTree by the test that built it.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "tree.h"

namespace {

// A key with a payload that the comparison ignores, to tell equal keys apart.
struct Key {
    int32_t order;
    int32_t tag;
};

// The stored key comes first and the inserted one second. Comparing instead of subtracting keeps
// the sign right for keys far apart, where an int32_t difference could overflow.
int32_t compareKeys(const void *stored, const void *inserted)
{
    const auto *a = static_cast<const Key *>(stored);
    const auto *b = static_cast<const Key *>(inserted);
    return a->order > b->order ? 1 : (a->order < b->order ? -1 : 0);
}

// The found pointer selects how equal keys are treated: with null they are all kept, with a flag
// the insertion is refused and the flag set to 1. The key lives only for this call, so the tree
// has to store a copy.
TreeNode *insert(TreeNode *root, int32_t order, int32_t tag = 0, int32_t *found = nullptr)
{
    const Key key{order, tag};
    return addToTree(root, &key, sizeof key, compareKeys, found);
}

// The keys from a fresh walk, in walk order.
std::vector<Key> walk(TreeNode *root)
{
    std::vector<Key> keys;
    // The root must not be null here, as that would continue a pending walk instead of starting a
    // new one.
    for (void *data = nextTreeData(root); data != nullptr; data = nextTreeData(nullptr))
        keys.push_back(*static_cast<Key *>(data));
    return keys;
}

std::vector<int32_t> orders(const std::vector<Key> &keys)
{
    std::vector<int32_t> result;
    for (const Key &key : keys)
        result.push_back(key.order);
    return result;
}

TEST(Tree, WalkYieldsKeysInComparatorOrderThenNullForGood)
{
    TreeNode *root = nullptr;
    for (int32_t order : {5, 3, 8, 1, 4})
        root = insert(root, order);
    EXPECT_EQ(orders(walk(root)), (std::vector<int32_t>{1, 3, 4, 5, 8}));
    EXPECT_EQ(nextTreeData(nullptr), nullptr);
    EXPECT_EQ(treeSize(root), 5);
    clearTree(root);
}

TEST(Tree, FirstInsertionMakesTheRootAndClearsTheFlag)
{
    // Starts at a value other than 0, so that the check below proves the insertion wrote the flag.
    int32_t found = 7;
    TreeNode *root = insert(nullptr, 42, 0, &found);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(treeSize(root), 1);
    EXPECT_EQ(static_cast<Key *>(nextTreeData(root))->order, 42);
    EXPECT_EQ(nextTreeData(nullptr), nullptr);
    clearTree(root);
}

TEST(Tree, EqualKeyWithFlagIsRefusedAndTreeUnchanged)
{
    TreeNode *root = insert(insert(nullptr, 2), 1);
    int32_t found = 0;
    TreeNode *after = insert(root, 1, 99, &found);
    EXPECT_EQ(after, root);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(treeSize(root), 2);
    for (const Key &key : walk(root))
        EXPECT_NE(key.tag, 99);
    // The flag still holds 1 from the refused key, so reading 0 shows that a successful insertion
    // resets it.
    insert(root, 3, 0, &found);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(treeSize(root), 3);
    clearTree(root);
}

TEST(Tree, EqualKeysWithoutFlagAreAllKeptLaterOnesFirst)
{
    TreeNode *root = nullptr;
    root = insert(root, 5, 1);
    root = insert(root, 9, 0);
    root = insert(root, 5, 2);
    root = insert(root, 5, 3);
    EXPECT_EQ(treeSize(root), 4);
    const std::vector<Key> keys = walk(root);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(orders(keys), (std::vector<int32_t>{5, 5, 5, 9}));
    EXPECT_EQ(keys[0].tag, 3);
    EXPECT_EQ(keys[1].tag, 2);
    EXPECT_EQ(keys[2].tag, 1);
    clearTree(root);
}

TEST(Tree, StoresItsOwnCopyOfTheKey)
{
    Key key{10, 1};
    TreeNode *root = addToTree(nullptr, &key, sizeof key, compareKeys, nullptr);
    key.order = 20;
    key.tag = 2;
    EXPECT_NE(root->data, static_cast<void *>(&key));
    EXPECT_EQ(static_cast<Key *>(root->data)->order, 10);
    EXPECT_EQ(static_cast<Key *>(root->data)->tag, 1);
    clearTree(root);
}

TEST(Tree, EmptyTreeHasNoNodes)
{
    EXPECT_EQ(treeSize(nullptr), 0);
}

TEST(Tree, NodeWithoutKeyYieldsNull)
{
    // Either a null key or a size of 0 gives a node that exists but carries no data.
    TreeNode *root = addToTree(nullptr, nullptr, 4, compareKeys, nullptr);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->data, nullptr);
    EXPECT_EQ(nextTreeData(root), nullptr);
    clearTree(root);
    const Key key{1, 1};
    root = addToTree(nullptr, &key, 0, compareKeys, nullptr);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->data, nullptr);
    clearTree(root);
}

TEST(Tree, NewWalkDiscardsThePendingOne)
{
    TreeNode *first = nullptr;
    TreeNode *second = nullptr;
    for (int32_t order : {4, 2, 6, 1, 3})
        first = insert(first, order);
    for (int32_t order : {20, 10, 30})
        second = insert(second, order);
    // Leaves the first walk pending with 3, 4 and 6 unread; none of them may turn up in the walk
    // of the second tree.
    EXPECT_EQ(static_cast<Key *>(nextTreeData(first))->order, 1);
    EXPECT_EQ(static_cast<Key *>(nextTreeData(nullptr))->order, 2);
    EXPECT_EQ(orders(walk(second)), (std::vector<int32_t>{10, 20, 30}));
    // A walk left pending over a released tree is discarded unread by the
    // next walk (the sanitizer build checks that nothing released is read).
    nextTreeData(first);
    clearTree(first);
    EXPECT_EQ(orders(walk(second)), (std::vector<int32_t>{10, 20, 30}));
    clearTree(second);
}

TEST(Tree, WalkMatchesSortedOrderForManyShapes)
{
    for (uint32_t seed = 1; seed <= 50; ++seed) {
        TreeNode *root = nullptr;
        std::multiset<int32_t> model;
        uint32_t state = seed;
        for (int i = 0; i < 200; ++i) {
            // A fixed generator in wrapping unsigned arithmetic, so each seed gives the same shape
            // on every run. The upper bits are used because the low bits of such a generator
            // repeat quickly. With 200 keys from only 64 values, equal keys are certain.
            state = state * 1103515245u + 12345u;
            const auto order = static_cast<int32_t>((state >> 16) % 64);
            root = insert(root, order);
            model.insert(order);
        }
        EXPECT_EQ(orders(walk(root)), std::vector<int32_t>(model.begin(), model.end()));
        EXPECT_EQ(treeSize(root), 200);
        clearTree(root);
    }
}

// Every operation on a chain of 20,000 keys, run on a 256 KiB stack, where a
// recursive implementation would overflow.
struct ChainRun {
    bool ascending = true;
    int32_t size = -1;
    std::vector<int32_t> walked;
};

void *runChain(void *argument)
{
    auto *run = static_cast<ChainRun *>(argument);
    constexpr int32_t length = 20000;
    TreeNode *root = nullptr;
    // Ascending inserts 0 to 19999, otherwise 20000 down to 1, so each key lands beyond all
    // earlier ones on the same side. Both walks must still come out ascending.
    for (int32_t i = 0; i < length; ++i)
        root = insert(root, run->ascending ? i : length - i);
    run->size = treeSize(root);
    for (void *data = nextTreeData(root); data != nullptr; data = nextTreeData(nullptr))
        run->walked.push_back(static_cast<Key *>(data)->order);
    clearTree(root);
    return nullptr;
}

class DeepChain : public testing::TestWithParam<bool> {};

TEST_P(DeepChain, IsInsertedCountedWalkedAndReleasedOnASmallStack)
{
    ChainRun run;
    run.ascending = GetParam();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, runChain, &run), 0);
    // The thread writes into run, which lives in this frame, so it must have ended before the
    // results are read.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(run.size, 20000);
    ASSERT_EQ(run.walked.size(), 20000u);
    EXPECT_TRUE(std::is_sorted(run.walked.begin(), run.walked.end()));
}

INSTANTIATE_TEST_SUITE_P(Orders, DeepChain, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &order) {
                             return order.param ? "RightChain" : "LeftChain";
                         });

} // namespace
