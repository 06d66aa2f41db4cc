#pragma once

// Intrusive, unbalanced binary search tree without duplicate keys. Each object
// embeds a BinaryTreeItem that carries its key; the tree only links items and
// never allocates. Keys compare through binaryTreeCompare(a, b) found by
// argument-dependent lookup (negative, zero, positive like strcmp), or through
// an explicit Compare type.
//
// Removal keeps the tree from leaning to one side: a node with two children is
// replaced by its in-order successor or predecessor, chosen at random.
//
// The tree takes no lock: its owner guards every call.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

template <typename K, typename T>
struct BinaryTreeItem
{
    K key{};
    T* object = nullptr;
    BinaryTreeItem* parent = nullptr;
    BinaryTreeItem* greater = nullptr;
    BinaryTreeItem* lesser = nullptr;
};

// Visitor of the descending walk.
template <typename K, typename T>
class BinaryTreeEnumerator
{
public:
    virtual ~BinaryTreeEnumerator() = default;
    virtual void item(const T* object) = 0;
};

template <typename K>
struct BinaryTreeCompare
{
    int operator()(K a, K b) const { return binaryTreeCompare(a, b); }
};

template <typename K, typename T, typename Compare = BinaryTreeCompare<K>>
class BinarySearchTree
{
public:
    typedef BinaryTreeItem<K, T> Item;

    BinarySearchTree() = default;
    BinarySearchTree(const BinarySearchTree&) = delete;
    BinarySearchTree& operator=(const BinarySearchTree&) = delete;

    // Links item (its key set, its links clear) as a leaf. A key already in the
    // tree is refused with a line on standard output.
    bool insert(Item* item)
    {
        item->parent = item->greater = item->lesser = nullptr;
        if (m_root == nullptr) {
            m_root = item;
            ++m_count;
            return true;
        }
        Item* node = m_root;
        for (;;) {
            int order = m_compare(item->key, node->key);
            if (order == 0) {
                printf("Trying to add duplicate item to BinarySearchTree\n");
                return false;
            }
            Item** child = order > 0 ? &node->greater : &node->lesser;
            if (*child == nullptr) {
                *child = item;
                item->parent = node;
                ++m_count;
                return true;
            }
            node = *child;
        }
    }

    Item* find(K key) const
    {
        Item* node = m_root;
        while (node != nullptr) {
            int order = m_compare(key, node->key);
            if (order == 0)
                return node;
            node = order > 0 ? node->greater : node->lesser;
        }
        return nullptr;
    }

    // Unlinks item; its links are cleared. Inconsistencies are printed on
    // standard output and reported as failure.
    bool remove(Item* item)
    {
        if (item->parent == nullptr && m_root != item) {
            printf("Attempting to remove node in BinarySearchTree which is not in the tree\n");
            return false;
        }
        if (item->parent != nullptr && item->parent->greater != item && item->parent->lesser != item) {
            printf("BinarySearchTree integrity failure when removing node\n");
            return false;
        }
        if (item->greater != nullptr && item->lesser != nullptr) {
            // Relink the in-order neighbour into the item's place.
            if (rand() & 1) {
                ++m_successorReplacements;
                Item* next = item->greater;
                while (next->lesser != nullptr)
                    next = next->lesser;
                if (next->parent != item) {
                    replace(next, next->greater);
                    next->greater = item->greater;
                    next->greater->parent = next;
                }
                replace(item, next);
                next->lesser = item->lesser;
                next->lesser->parent = next;
            } else {
                ++m_predecessorReplacements;
                Item* previous = item->lesser;
                while (previous->greater != nullptr)
                    previous = previous->greater;
                if (previous->parent != item) {
                    replace(previous, previous->lesser);
                    previous->lesser = item->lesser;
                    previous->lesser->parent = previous;
                }
                replace(item, previous);
                previous->greater = item->greater;
                previous->greater->parent = previous;
            }
        } else {
            replace(item, item->greater != nullptr ? item->greater : item->lesser);
        }
        item->parent = item->greater = item->lesser = nullptr;
        --m_count;
        return true;
    }

    // Greater subtree, then the item, then the lesser subtree.
    void enumerateDescending(BinaryTreeEnumerator<K, T>* enumerator) const { walkDescending(m_root, enumerator); }

    // True when every link agrees with its neighbour and keys are in order.
    bool verify() const
    {
        uint32_t seen = 0;
        return (m_root == nullptr || m_root->parent == nullptr) && verifyNode(m_root, nullptr, nullptr, &seen) &&
               seen == m_count;
    }

    uint32_t count() const { return m_count; }
    const Item* root() const { return m_root; }
    uint64_t successorReplacements() const { return m_successorReplacements; }
    uint64_t predecessorReplacements() const { return m_predecessorReplacements; }

private:
    // Puts replacement (may be null) where node hangs from its parent.
    void replace(Item* node, Item* replacement)
    {
        if (node->parent == nullptr)
            m_root = replacement;
        else if (node->parent->greater == node)
            node->parent->greater = replacement;
        else
            node->parent->lesser = replacement;
        if (replacement != nullptr)
            replacement->parent = node->parent;
    }

    void walkDescending(const Item* node, BinaryTreeEnumerator<K, T>* enumerator) const
    {
        // Recursion depth follows the tree's height, which the pool size bounds.
        if (node == nullptr)
            return;
        walkDescending(node->greater, enumerator);
        enumerator->item(node->object);
        walkDescending(node->lesser, enumerator);
    }

    bool verifyNode(const Item* node, const Item* low, const Item* high, uint32_t* seen) const
    {
        if (node == nullptr)
            return true;
        ++*seen;
        if (low != nullptr && m_compare(node->key, low->key) <= 0)
            return false;
        if (high != nullptr && m_compare(node->key, high->key) >= 0)
            return false;
        if (node->greater != nullptr && node->greater->parent != node)
            return false;
        if (node->lesser != nullptr && node->lesser->parent != node)
            return false;
        return verifyNode(node->lesser, low, node, seen) && verifyNode(node->greater, node, high, seen);
    }

    Item* m_root = nullptr;
    uint32_t m_count = 0;
    uint64_t m_successorReplacements = 0;
    uint64_t m_predecessorReplacements = 0;
    Compare m_compare{};
};
