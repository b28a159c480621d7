/*
 * A singly linked list of malloc'd cells whose head pointer is the whole stack: push and pop
 * return the new head, which the caller must store in place of the one it passed in.
 */
#include "stack.h"

#include <cstdlib>

namespace {

/* A new cell holding node with no cell below, or nullptr. */
StackCell *createNode(TreeNode *node)
{
    auto *cell = static_cast<StackCell *>(std::malloc(sizeof(StackCell)));
    if (cell != nullptr)
        *cell = StackCell{node, nullptr};
    return cell;
}

} // namespace

extern "C" StackCell *push(StackCell *stack, TreeNode *node)
{
    StackCell *cell = createNode(node);
    if (cell == nullptr)
        return stack;
    cell->next = stack;
    return cell;
}

extern "C" StackCell *pop(StackCell *stack)
{
    if (stack == nullptr)
        return nullptr;
    // Read before the free, after which the cell is gone.
    StackCell *below = stack->next;
    std::free(stack);
    return below;
}

extern "C" TreeNode *top(StackCell *stack)
{
    return stack == nullptr ? nullptr : stack->node;
}

extern "C" void clearStack(StackCell *stack)
{
    while (stack != nullptr)
        stack = pop(stack);
}
