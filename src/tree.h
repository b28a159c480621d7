/* Ordered tree: an unbalanced search tree that owns copies of fixed-size keys,
 * and the single program-wide in-order walk over such a tree. */
#ifndef PAIRHUNT_TREE_H
#define PAIRHUNT_TREE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TreeNode {
    void *data;             /* the node's own copy of the key, or NULL */
    struct TreeNode *left;  /* keys placed before this one */
    struct TreeNode *right; /* keys placed after this one */
} TreeNode;

/* Three-way comparison: the stored key first, the key being inserted second.
 * Positive places the new key before the stored one, negative after it. */
typedef int32_t (*Comparator)(const void *stored, const void *inserted);

/* Inserts a copy of the keySize bytes at key and returns the new root.
 * With found given, an equal key is refused (*found = 1, tree unchanged);
 * otherwise *found = 0. Without found, equal keys are all kept, a later one
 * before the earlier ones. If no node can be made the tree is unchanged and
 * *found reads 0. */
TreeNode *addToTree(TreeNode *root, const void *key, size_t keySize, Comparator compare, int32_t *found);

/* Releases every node and key copy of the tree. */
void clearTree(TreeNode *root);

/* The number of nodes, 0 for the empty tree. */
int32_t treeSize(TreeNode *root);

/* With a root: discards any pending walk and yields the tree's first key.
 * With NULL: yields the next key of the pending walk. NULL ends the walk.
 * A node whose cell cannot be allocated is skipped with its right subtree. */
void *nextTreeData(TreeNode *root);

#ifdef __cplusplus
}
#endif

#endif
