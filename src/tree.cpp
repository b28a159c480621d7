#include "tree.h"

#include <cstdlib>
#include <cstring>

#include "stack.h"

namespace {

/* A new leaf holding a copy of the key, or nullptr if either allocation fails.
 * A null key or a size of 0 gives a leaf without a key copy. */
TreeNode *createNode(const void *key, size_t keySize)
{
    auto *node = static_cast<TreeNode *>(std::malloc(sizeof(TreeNode)));
    if (node == nullptr)
        return nullptr;
    *node = TreeNode{nullptr, nullptr, nullptr};
    if (key != nullptr && keySize > 0) {
        node->data = std::malloc(keySize);
        if (node->data == nullptr) {
            std::free(node);
            return nullptr;
        }
        std::memcpy(node->data, key, keySize);
    }
    return node;
}

/* Pushes node and its whole chain of left children. A failed push skips that
 * node only; the loop goes on down the chain. */
StackCell *pushLeftNodes(StackCell *stack, TreeNode *node)
{
    for (; node != nullptr; node = node->left)
        stack = push(stack, node);
    return stack;
}

} // namespace

extern "C" TreeNode *addToTree(TreeNode *root, const void *key, size_t keySize, Comparator compare,
                               int32_t *found)
{
    /* link always points at the child slot that the key belongs in. */
    TreeNode **link = &root;
    while (*link != nullptr) {
        const int32_t rc = compare((*link)->data, key);
        if (rc == 0 && found != nullptr) {
            *found = 1;
            return root;
        }
        link = rc < 0 ? &(*link)->right : &(*link)->left;
    }
    *link = createNode(key, keySize);
    if (found != nullptr)
        *found = 0;
    return root;
}

extern "C" void clearTree(TreeNode *root)
{
    /* Rotating every left child up turns the tree into a right spine that is
     * released from the top; no recursion and no extra memory. */
    while (root != nullptr) {
        if (root->left != nullptr) {
            TreeNode *left = root->left;
            root->left = left->right;
            left->right = root;
            root = left;
        } else {
            TreeNode *right = root->right;
            std::free(root->data);
            std::free(root);
            root = right;
        }
    }
}

extern "C" int32_t treeSize(TreeNode *root)
{
    /* Threaded walk: the rightmost node of each left subtree briefly points
     * back at its successor and is restored on the second visit, so the tree
     * is unchanged on return and no memory is needed. */
    int32_t count = 0;
    TreeNode *node = root;
    while (node != nullptr) {
        if (node->left == nullptr) {
            ++count;
            node = node->right;
            continue;
        }
        TreeNode *predecessor = node->left;
        while (predecessor->right != nullptr && predecessor->right != node)
            predecessor = predecessor->right;
        if (predecessor->right == nullptr) {
            predecessor->right = node;
            node = node->left;
        } else {
            predecessor->right = nullptr;
            ++count;
            node = node->right;
        }
    }
    return count;
}

extern "C" void *nextTreeData(TreeNode *root)
{
    /* The nodes not yet yielded on the left chains entered so far. */
    static StackCell *stack = nullptr;

    if (root != nullptr) {
        clearStack(stack);
        stack = pushLeftNodes(nullptr, root);
    }
    TreeNode *node = top(stack);
    if (node == nullptr)
        return nullptr;
    stack = pop(stack);
    stack = pushLeftNodes(stack, node->right);
    return node->data;
}
