// Fuzzes the ordered tree and its walk against a std::multiset model. Each
// input byte is an operation: insert with or without a found flag, start a
// walk, take the next key, or release the tree. Order, counts and flags must
// match the model; equal keys come out latest first.
#include <cstdint>
#include <set>
#include <utility>

#include "tree.h"

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// A key whose comparison ignores its insertion number.
struct Key {
    uint8_t value;
    uint32_t inserted;
};

int32_t compareKeys(const void *stored, const void *added)
{
    const auto *a = static_cast<const Key *>(stored);
    const auto *b = static_cast<const Key *>(added);
    return a->value > b->value ? 1 : (a->value < b->value ? -1 : 0);
}

// Walk order: by value, then the later insertion first.
using Model = std::set<std::pair<uint8_t, int64_t>>;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TreeNode *root = nullptr;
    Model model;
    uint32_t insertions = 0;
    bool walking = false; // a walk over the unchanged tree is pending
    Model::const_iterator next;

    for (size_t i = 0; i < size; ++i) {
        const uint8_t operation = data[i] % 5;
        const auto value = static_cast<uint8_t>((data[i] / 5) % 16);
        switch (operation) {
        case 0:
        case 1: {
            const Key key{value, ++insertions};
            const bool withFlag = operation == 0;
            int32_t found = -1;
            root = addToTree(root, &key, sizeof key, compareKeys, withFlag ? &found : nullptr);
            const auto equal = model.lower_bound({value, INT64_MIN});
            const bool present = equal != model.end() && equal->first == value;
            if (withFlag) {
                require(found == (present ? 1 : 0));
            }
            if (!withFlag || !present)
                model.insert({value, -static_cast<int64_t>(key.inserted)});
            walking = false;
            break;
        }
        case 2:
        case 3: {
            // An empty tree cannot start a walk; a walk may only go on over
            // the tree it started on, unchanged since.
            if (operation == 2 ? root == nullptr : !walking)
                break;
            if (operation == 2)
                next = model.begin();
            const auto *key = static_cast<Key *>(nextTreeData(operation == 2 ? root : nullptr));
            if (next == model.end()) {
                require(key == nullptr && nextTreeData(nullptr) == nullptr);
            } else {
                require(key != nullptr && key->value == next->first &&
                        -static_cast<int64_t>(key->inserted) == next->second);
                ++next;
            }
            walking = true;
            break;
        }
        case 4:
            clearTree(root);
            root = nullptr;
            model.clear();
            walking = false;
            break;
        }
        require(treeSize(root) == static_cast<int32_t>(model.size()));
    }
    clearTree(root);
    return 0;
}
