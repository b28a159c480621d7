/*
 * Checks that nodes come back in reverse order of pushing, and that a null pointer serves as the
 * empty stack for top, pop and clearStack.
 */
#include <gtest/gtest.h>

#include "stack.h"

namespace {

TEST(Stack, PopsInReverseOrderOfPushing)
{
    TreeNode nodes[3]{};
    StackCell *stack = nullptr;
    for (TreeNode &node : nodes)
        stack = push(stack, &node);
    for (int i = 2; i >= 0; --i) {
        EXPECT_EQ(top(stack), &nodes[i]);
        stack = pop(stack);
    }
    EXPECT_EQ(stack, nullptr);
}

TEST(Stack, EmptyStackGivesNull)
{
    EXPECT_EQ(top(nullptr), nullptr);
    EXPECT_EQ(pop(nullptr), nullptr);
    clearStack(nullptr);
}

} // namespace
