/* Walk stack: a linked stack of references to tree nodes it does not own. */
#ifndef PAIRHUNT_STACK_H
#define PAIRHUNT_STACK_H

#include "tree.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StackCell {
    TreeNode *node;         /* the pending node, not owned */
    struct StackCell *next; /* the cell below, or NULL */
} StackCell;

/* Returns the new top. If no cell can be allocated the stack is returned
 * unchanged and the node is not pushed. */
StackCell *push(StackCell *stack, TreeNode *node);

/* Releases the top cell and returns the stack below it; NULL for the empty stack. */
StackCell *pop(StackCell *stack);

/* The node of the top cell, or NULL for the empty stack. */
TreeNode *top(StackCell *stack);

/* Releases every cell; the caller's stack variable must be reset to NULL. */
void clearStack(StackCell *stack);

#ifdef __cplusplus
}
#endif

#endif
