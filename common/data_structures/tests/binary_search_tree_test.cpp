/*
 * Checks the intrusive binary search tree against std::map and against hand-built shapes. Each
 * Node embeds its own key and a tree item whose key and object point back into the node, so the
 * tree links nodes that the test owns in a fixed pool. Inserts, finds and removals are mirrored in
 * the map, and the count, verify() and a descending walk must all agree with it. Diagnostics that
 * the tree prints are captured from stdout and compared as exact strings.
 */
#include "common/data_structures/binary_search_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

struct Key
{
    int value;
};

// Three-way comparison giving -1, 0 or 1 as a's value is below, equal to or above b's; for example
// 3 against 5 gives -1.
int binaryTreeCompare(const Key* a, const Key* b)
{
    return a->value < b->value ? -1 : a->value > b->value ? 1 : 0;
}

struct Node
{
    Key key;
    BinaryTreeItem<const Key*, Node> item;
};

using Tree = BinarySearchTree<const Key*, Node>;

// Enumerator that records each visited key in order, so the walk can be compared with the map's
// reverse order.
class Collect : public BinaryTreeEnumerator<const Key*, Node>
{
public:
    void item(const Node* node) override { keys.push_back(node->key.value); }
    std::vector<int> keys;
};

// Turns a pool slot into a fresh, unlinked node. The item is reset first so no state left from an
// earlier use survives, and then its key and object are pointed at the node itself.
Node* makeNode(std::vector<Node>& pool, size_t index, int value)
{
    Node* node = &pool[index];
    node->key.value = value;
    node->item = {};
    node->item.key = &node->key;
    node->item.object = node;
    return node;
}

TEST(BinarySearchTree, RandomOperationsAgreeWithStdMap)
{
    // Both generators are seeded, so any rand() use and every step repeat across runs. Drawing
    // from 800 values with 600 pool nodes keeps duplicates and misses common.
    srand(7);
    std::mt19937 random(42);
    std::vector<Node> pool(600);
    std::vector<size_t> freeNodes;
    for (size_t i = 0; i < pool.size(); ++i)
        freeNodes.push_back(i);
    std::map<int, size_t> model;
    Tree tree;
    for (int step = 0; step < 10000; ++step) {
        int value = int(random() % 800);
        Key probe{value};
        auto it = model.find(value);
        // Half the steps try an insert while a node is free. The rest remove the value if the
        // model holds it, or else check that find misses.
        if (random() % 2 == 0 && !freeNodes.empty()) {
            size_t index = freeNodes.back();
            Node* node = makeNode(pool, index, value);
            testing::internal::CaptureStdout();
            bool inserted = tree.insert(&node->item);
            std::string printed = testing::internal::GetCapturedStdout();
            ASSERT_EQ(inserted, it == model.end()) << step;
            if (inserted) {
                // A node leaves the free list only when it is linked, so a rejected duplicate
                // leaves its slot free for the next insert.
                freeNodes.pop_back();
                model[value] = index;
            } else {
                EXPECT_EQ(printed, "Trying to add duplicate item to BinarySearchTree\n");
            }
        } else if (it != model.end()) {
            Tree::Item* found = tree.find(&probe);
            ASSERT_EQ(found, &pool[it->second].item) << step;
            ASSERT_TRUE(tree.remove(found));
            freeNodes.push_back(it->second);
            model.erase(it);
        } else {
            ASSERT_EQ(tree.find(&probe), nullptr) << step;
        }
        ASSERT_EQ(tree.count(), model.size());
        // verify() runs on steps 0, 97, 194 and so on, and once more in full after the loop.
        if (step % 97 == 0)
            ASSERT_TRUE(tree.verify()) << step;
    }
    ASSERT_TRUE(tree.verify());
    Collect walk;
    tree.enumerateDescending(&walk);
    std::vector<int> expected;
    for (auto it = model.rbegin(); it != model.rend(); ++it)
        expected.push_back(it->first);
    EXPECT_EQ(walk.keys, expected);
    // Both counters must be non-zero, so the removals over the run must have used both kinds of
    // replacement.
    EXPECT_GT(tree.successorReplacements(), 0u);
    EXPECT_GT(tree.predecessorReplacements(), 0u);
}

// Two-child removals where the neighbour is the direct child and where it is deeper.
TEST(BinarySearchTree, TwoChildRemovalsKeepOrder)
{
    const std::vector<std::vector<int>> shapes = {
        {50, 30, 70},                      // neighbours are direct children
        {50, 30, 70, 60, 80, 20, 40, 35, 65}, // neighbours deeper, with children of their own
    };
    // Each seed reseeds rand() before the tree is built, so any choice drawn from rand() can
    // differ between runs of the same shape.
    for (int seed = 0; seed < 8; ++seed) {
        for (const auto& shape : shapes) {
            srand(unsigned(seed));
            std::vector<Node> pool(shape.size());
            Tree tree;
            for (size_t i = 0; i < shape.size(); ++i)
                ASSERT_TRUE(tree.insert(&makeNode(pool, i, shape[i])->item));
            Key root{50};
            // Removing 50 removes the root, which has two children in both shapes. Every other key
            // must still be found at its own pool item.
            ASSERT_TRUE(tree.remove(tree.find(&root)));
            ASSERT_TRUE(tree.verify());
            EXPECT_EQ(tree.find(&root), nullptr);
            for (size_t i = 1; i < shape.size(); ++i) {
                Key key{shape[i]};
                EXPECT_EQ(tree.find(&key), &pool[i].item);
            }
        }
    }
}

TEST(BinarySearchTree, RemovingAnUnlinkedItemFails)
{
    std::vector<Node> pool(2);
    Tree tree;
    ASSERT_TRUE(tree.insert(&makeNode(pool, 0, 1)->item));
    Node* stray = makeNode(pool, 1, 2);
    testing::internal::CaptureStdout();
    // The item in stray was never inserted, so remove must refuse it and leave the count at one.
    EXPECT_FALSE(tree.remove(&stray->item));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Attempting to remove node in BinarySearchTree which is not in the tree\n");
    EXPECT_EQ(tree.count(), 1u);
}

} // namespace
