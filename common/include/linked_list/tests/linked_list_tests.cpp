/*
 * Exercises the intrusive list with GoogleTest. A fixture owns two lists and four items with two
 * links each, and turns on the whole-list check for every test, restoring it afterwards. The
 * order() helper walks both directions and compares the result against the length and ends, so
 * each expectation verifies the structure as well as the sequence. Table-driven tests cover valid
 * and rejected inserts, and death tests confirm that the always-on assertions abort, naming the
 * function and failed expression.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/include/linked_list/linked_list.h"

namespace {

// Two links let one item sit on two lists at once, each with this item as owner.
struct Item {
    explicit Item(int id) : id(id) {}
    int id;
    LinkedListLink<Item> link{this};
    LinkedListLink<Item> other_link{this};
};

// Order seen walking forward, checked against the backward walk, the cached
// length and the ends, so every test verifies the whole structure.
std::vector<int> order(const LinkedList<Item>& list)
{
    std::vector<int> forward;
    for (Item* item : list)
        forward.push_back(item->id);
    std::vector<int> backward;
    // Walking m_prev from the end and inserting at the front rebuilds forward order, so a broken
    // back pointer shows as a mismatch.
    for (LinkedListLink<Item>* link = list.m_link_end; link != nullptr; link = link->m_prev)
        backward.insert(backward.begin(), link->m_owner->id);
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward.size(), list.getLength());
    EXPECT_EQ(list.m_link_start == nullptr, forward.empty());
    EXPECT_EQ(list.m_link_end == nullptr, forward.empty());
    // checkList aborts rather than reporting, so a bad count ends the whole test process.
    list.checkList();
    return forward;
}

class LinkedListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The threadsafe style re-runs the test binary for each death test, so the dying child
        // starts fresh.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The switch is a process-wide global, so it is saved here and restored in TearDown.
        m_saved_check = linked_list_check_counts;
        linked_list_check_counts = true;
    }
    void TearDown() override { linked_list_check_counts = m_saved_check; }

    // Lists first: the items are destroyed before them and unlink themselves.
    LinkedList<Item> list;
    LinkedList<Item> second;
    Item a{1}, b{2}, c{3}, d{4};

private:
    bool m_saved_check = false;
};

using Ids = std::vector<int>;

TEST_F(LinkedListTest, AppendAndPrependKeepOrder)
{
    EXPECT_EQ(order(list), Ids{});
    // b and c are appended, then a is prepended, giving {1,2,3}.
    b.link.addToEnd(&list);
    c.link.addToEnd(&list);
    a.link.addToStart(&list);
    EXPECT_EQ(order(list), (Ids{1, 2, 3}));
    EXPECT_EQ(list.getStart(), &a);
    EXPECT_EQ(list.getEnd(), &c);
    EXPECT_EQ(b.link.getList(), &list);
}

TEST_F(LinkedListTest, ReAddingAtSameEndChangesNothing)
{
    a.link.addToEnd(&list);
    b.link.addToEnd(&list);
    // Appending the end and prepending the start both return early, so the length stays 2.
    b.link.addToEnd(&list);
    a.link.addToStart(&list);
    EXPECT_EQ(order(list), (Ids{1, 2}));
    EXPECT_EQ(list.getLength(), 2u);
}

TEST_F(LinkedListTest, AddingMovesWithinAndBetweenLists)
{
    a.link.addToEnd(&list);
    b.link.addToEnd(&list);
    c.link.addToEnd(&list);
    a.link.addToEnd(&list);  // first to last
    EXPECT_EQ(order(list), (Ids{2, 3, 1}));
    c.link.addToStart(&list);  // middle to first
    EXPECT_EQ(order(list), (Ids{3, 2, 1}));
    // Moving between lists unlinks from the old list first, so its length drops too.
    b.link.addToEnd(&second);  // to another list
    EXPECT_EQ(order(list), (Ids{3, 1}));
    EXPECT_EQ(order(second), (Ids{2}));
    EXPECT_EQ(b.link.getList(), &second);
}

TEST_F(LinkedListTest, OneElementOnTwoListsThroughTwoLinks)
{
    a.link.addToEnd(&list);
    a.other_link.addToEnd(&second);
    b.link.addToEnd(&list);
    EXPECT_EQ(order(list), (Ids{1, 2}));
    EXPECT_EQ(order(second), (Ids{1}));
    // Only this link is removed; the item's other link and the second list are untouched.
    a.link.remove();
    EXPECT_EQ(order(list), (Ids{2}));
    EXPECT_EQ(order(second), (Ids{1}));
}

// One row per addBefore or addAfter call, with mover and anchor as indexes into a..d.
struct InsertCase {
    const char* what;
    bool before;   // addBefore, else addAfter
    int mover;     // index into a..d
    int anchor;
    Ids expected;  // starting from {1, 2, 3}; d (4) starts unlinked
};

TEST_F(LinkedListTest, InsertBeforeAndAfter)
{
    const InsertCase cases[] = {
        {"new before start becomes start", true, 3, 0, {4, 1, 2, 3}},
        {"new before middle", true, 3, 1, {1, 4, 2, 3}},
        {"new after end becomes end", false, 3, 2, {1, 2, 3, 4}},
        {"new after middle", false, 3, 1, {1, 2, 4, 3}},
        {"already just before: no change", true, 0, 1, {1, 2, 3}},
        {"already just after: no change", false, 2, 1, {1, 2, 3}},
        {"move end before start", true, 2, 0, {3, 1, 2}},
        {"move start after end", false, 0, 2, {2, 3, 1}},
        {"move start after middle", false, 0, 1, {2, 1, 3}},
    };
    Item* items[] = {&a, &b, &c, &d};
    for (const InsertCase& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Every item is unlinked first, so each row starts from {1,2,3} whatever the previous row
        // left.
        for (Item* item : items)
            item->link.remove();
        a.link.addToEnd(&list);
        b.link.addToEnd(&list);
        c.link.addToEnd(&list);
        // Example: the last row unlinks a to give {2,3}, then places it after b, giving {2,1,3}.
        if (tc.before)
            items[tc.mover]->link.addBefore(&items[tc.anchor]->link);
        else
            items[tc.mover]->link.addAfter(&items[tc.anchor]->link);
        EXPECT_EQ(order(list), tc.expected);
    }
}

TEST_F(LinkedListTest, InsertAcrossListsMovesTheLink)
{
    a.link.addToEnd(&list);
    b.link.addToEnd(&second);
    // a joins the anchor's list, leaving its own list empty.
    a.link.addAfter(&b.link);
    EXPECT_EQ(order(list), Ids{});
    EXPECT_EQ(order(second), (Ids{2, 1}));
}

TEST_F(LinkedListTest, InvalidInsertPrintsAndLeavesLinkInPlace)
{
    a.link.addToEnd(&list);
    b.link.addToEnd(&list);
    struct Case {
        bool before;
        LinkedListLink<Item>* anchor;
        const char* message;
    };
    // c is on no list, a is itself, and null has no list; each call must print exactly one line
    // and change nothing.
    const Case cases[] = {
        {true, &c.link, "LinkedListLink::addBefore() for %p failed - link not on list\n"},
        {false, &c.link, "LinkedListLink::addAfter() for %p failed - link not on list\n"},
        {true, &a.link, "LinkedListLink::addBefore() for %p failed - self supplied\n"},
        {false, &a.link, "LinkedListLink::addAfter() for %p failed - self supplied\n"},
        {true, nullptr, "LinkedListLink::addBefore() for %p failed - link not on list\n"},
    };
    for (const Case& tc : cases) {
        char expected[200];
        // Filled with a.link's address to match the text the header prints.
        snprintf(expected, sizeof(expected), tc.message, (void*)&a.link);
        testing::internal::CaptureStderr();
        if (tc.before)
            a.link.addBefore(tc.anchor);
        else
            a.link.addAfter(tc.anchor);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
        // The order is unchanged, so each rejection happened before remove() ran.
        EXPECT_EQ(order(list), (Ids{1, 2}));
        EXPECT_EQ(c.link.getList(), nullptr);
    }
}

TEST_F(LinkedListTest, RemoveFromAnyPlaceAndWhenUnlinked)
{
    a.link.addToEnd(&list);
    b.link.addToEnd(&list);
    c.link.addToEnd(&list);
    d.link.addToEnd(&list);
    b.link.remove();
    EXPECT_EQ(order(list), (Ids{1, 3, 4}));
    a.link.remove();
    EXPECT_EQ(order(list), (Ids{3, 4}));
    d.link.remove();
    EXPECT_EQ(order(list), (Ids{3}));
    EXPECT_EQ(d.link.getList(), nullptr);
    EXPECT_EQ(d.link.getNext(), nullptr);
    EXPECT_EQ(d.link.getPrev(), nullptr);
    // A link on no list returns at once.
    d.link.remove();  // on no list: nothing
    EXPECT_EQ(order(list), (Ids{3}));
    c.link.remove();
    EXPECT_EQ(order(list), Ids{});
}

TEST_F(LinkedListTest, RemoveStartReturnsOwnersInOrder)
{
    // An empty list gives null without asserting.
    EXPECT_EQ(list.removeStart(), nullptr);
    a.link.addToEnd(&list);
    b.link.addToEnd(&list);
    EXPECT_EQ(list.removeStart(), &a);
    EXPECT_EQ(a.link.getList(), nullptr);
    EXPECT_EQ(list.removeStart(), &b);
    EXPECT_EQ(list.removeStart(), nullptr);
    EXPECT_EQ(order(list), Ids{});
}

TEST_F(LinkedListTest, ElementDestroyedWhileLinkedLeavesListConsistent)
{
    auto first = std::make_unique<Item>(10);
    auto middle = std::make_unique<Item>(11);
    auto last = std::make_unique<Item>(12);
    first->link.addToEnd(&list);
    middle->link.addToEnd(&list);
    last->link.addToEnd(&list);
    // Resetting runs the link destructor, which unlinks the item. Removing middle, then end, then
    // start rewires a neighbour pair, then the end pointer, then the start pointer.
    middle.reset();
    EXPECT_EQ(order(list), (Ids{10, 12}));
    last.reset();
    EXPECT_EQ(order(list), (Ids{10}));
    first.reset();
    EXPECT_EQ(order(list), Ids{});
}

TEST_F(LinkedListTest, RemovingAfterAdvancingIsAllowed)
{
    a.link.addToEnd(&list);
    b.link.addToEnd(&list);
    c.link.addToEnd(&list);
    Ids seen;
    // The iterator moves on before the current item is removed, as Iterator requires.
    for (auto it = list.begin(); it != list.end();) {
        Item* item = *it;
        ++it;
        seen.push_back(item->id);
        if (item->id != 2)
            item->link.remove();
    }
    EXPECT_EQ(seen, (Ids{1, 2, 3}));
    EXPECT_EQ(order(list), (Ids{2}));
    b.link.remove();
}

TEST_F(LinkedListTest, ConstructionAndDestructionAreCounted)
{
    // Other lists may exist in the process, so only the differences are checked.
    const uint32_t made = linked_list_num_constructed;
    const uint32_t gone = linked_list_num_destructed;
    { LinkedList<Item> temporary; }
    EXPECT_EQ(linked_list_num_constructed - made, 1u);
    EXPECT_EQ(linked_list_num_destructed - gone, 1u);
}

using LinkedListDeathTest = LinkedListTest;

TEST_F(LinkedListDeathTest, DestroyingNonEmptyListAborts)
{
    // In the child process, the list is destroyed while a is still linked. The pattern matches the
    // destructor's name and the failed expression.
    EXPECT_DEATH(
        {
            auto doomed = std::make_unique<LinkedList<Item>>();
            a.link.addToEnd(doomed.get());
            doomed.reset();
        },
        "LinkedList<.*Item>::~LinkedList.*m_cached_length == 0");
}

TEST_F(LinkedListDeathTest, RemovingCurrentThenAdvancingAborts)
{
    a.link.addToEnd(&list);
    b.link.addToEnd(&list);
    // remove() clears the current link's list pointer, so the increment hits the iterator's
    // assert.
    EXPECT_DEATH(
        {
            auto it = list.begin();
            (*it)->link.remove();
            ++it;
        },
        "m_current_link->m_list == m_list");
}

TEST_F(LinkedListDeathTest, CheckFindsWrongCachedLength)
{
    a.link.addToEnd(&list);
    b.link.addToEnd(&list);
    // Each death body runs in its own child, so the parent's list is still intact between blocks.
    // Here the cached length is 3 but there are two links: the walk ends at 2 and the final
    // equality fails.
    EXPECT_DEATH(
        {
            list.m_cached_length = 3;
            list.checkList();
        },
        "countedLinks == m_cached_length");
    // With a cached length of 1, the second link raises the count to 2, so the running bound fails
    // first.
    EXPECT_DEATH(
        {
            list.m_cached_length = 1;
            list.checkList();
        },
        "countedLinks <= m_cached_length");
    // With the end set to a, the walk reaches b, which has no next link but is not m_link_end.
    EXPECT_DEATH(
        {
            list.m_link_end = &a.link;
            list.checkList();
        },
        "link == m_link_end");
}

TEST_F(LinkedListDeathTest, SelfLinkedElementIsCaughtOnRemove)
{
    a.link.addToEnd(&list);
    // A self-pointing next link is caught by remove()'s first assert, before any rewiring.
    EXPECT_DEATH(
        {
            a.link.m_next = &a.link;
            a.link.remove();
        },
        "LinkedListLink<.*Item>::remove.*m_next != this");
}

}  // namespace
