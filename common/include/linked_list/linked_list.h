/*
 * Each link writes its list's start, end and cached length directly, so all splicing goes through
 * the link methods. An add first unlinks the link from wherever it is, then rewires its new
 * neighbours, then calls linked() to count it. remove() reverses this. A link's destructor unlinks
 * it, but a list's destructor aborts unless the list is already empty, so elements must leave or
 * be destroyed before their list. With the debugging switch set, every change ends in a full
 * checkList() walk.
 */
#pragma once
// Intrusive doubly linked list: an element embeds one LinkedListLink per list it
// can be on, so linking and unlinking allocate nothing. Owners do their own locking.
// Structural errors end the process; the message names the operation and element type.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Debugging switch, off: re-walk and check the whole list after every change.
inline bool linked_list_check_counts = false;
// Bumped once per LinkedList constructor and destructor with relaxed ordering, so they are plain
// tallies, not synchronisation.
inline std::atomic<uint32_t> linked_list_num_constructed{0};
inline std::atomic<uint32_t> linked_list_num_destructed{0};

// Prints in the layout of the standard assert message and flushes stderr so the line is out before
// abort() ends the process.
[[noreturn]] inline void linked_list_assert_fail(const char* expression, const char* file, unsigned line,
                                                 const char* function)
{
    fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expression);
    fflush(stderr);
    abort();
}

// Always on: list corruption is never survivable, release build or not.
#define LINKED_LIST_ASSERT(expr) \
    ((expr) ? (void)0 : linked_list_assert_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

template <typename T>
class LinkedList;

template <typename T>
class LinkedListLink {
public:
    // The owner is fixed for the link's whole life; a new link is on no list.
    explicit LinkedListLink(T* owner) : m_owner(owner) {}
    // Unlinking here means a destroyed element never leaves its neighbours or list ends pointing
    // at it.
    ~LinkedListLink() { remove(); }
    LinkedListLink(const LinkedListLink&) = delete;
    LinkedListLink& operator=(const LinkedListLink&) = delete;

    // Appending the current end to the same list, or passing a null list, does nothing. Otherwise
    // remove() runs first, which also covers moves: with {A,B,C}, appending A drops the list to
    // {B,C} and length 2, then gives {B,C,A} and length 3.
    void addToEnd(LinkedList<T>* list)
    {
        if (list == nullptr || (m_list == list && list->m_link_end == this))
            return;
        remove();
        m_list = list;
        m_prev = list->m_link_end;
        m_next = nullptr;
        if (m_prev != nullptr)
            m_prev->m_next = this;
        else
            list->m_link_start = this;
        list->m_link_end = this;
        linked();
    }

    // Mirror of addToEnd: a null list, or a link already at the start of this list, returns at
    // once.
    void addToStart(LinkedList<T>* list)
    {
        if (list == nullptr || (m_list == list && list->m_link_start == this))
            return;
        remove();
        m_list = list;
        m_next = list->m_link_start;
        m_prev = nullptr;
        if (m_next != nullptr)
            m_next->m_prev = this;
        else
            list->m_link_end = this;
        list->m_link_start = this;
        linked();
    }

    // Takes the anchor's list, which may differ from this link's. A self or unlinked anchor is
    // only reported on stderr, before remove(), so nothing moves.
    void addBefore(LinkedListLink* other)
    {
        if (other == this) {
            fprintf(stderr, "LinkedListLink::addBefore() for %p failed - self supplied\n", (void*)this);
            return;
        }
        if (other == nullptr || other->m_list == nullptr) {
            fprintf(stderr, "LinkedListLink::addBefore() for %p failed - link not on list\n", (void*)this);
            return;
        }
        // Already directly before the anchor, so the order would come out the same.
        if (other->m_prev == this)
            return;
        // Unlink first and only then read the anchor's neighbours, which remove() may have
        // rewired.
        remove();
        LinkedList<T>* list = other->m_list;
        m_list = list;
        m_next = other;
        m_prev = other->m_prev;
        if (m_prev != nullptr)
            m_prev->m_next = this;
        else
            list->m_link_start = this;
        other->m_prev = this;
        linked();
    }

    // Mirror of addBefore. For example, with {1,2,3}, moving 1 after 2 unlinks it to give {2,3},
    // then splices it between 2 and 3 to give {2,1,3}.
    void addAfter(LinkedListLink* other)
    {
        if (other == this) {
            fprintf(stderr, "LinkedListLink::addAfter() for %p failed - self supplied\n", (void*)this);
            return;
        }
        if (other == nullptr || other->m_list == nullptr) {
            fprintf(stderr, "LinkedListLink::addAfter() for %p failed - link not on list\n", (void*)this);
            return;
        }
        if (other->m_next == this)
            return;
        remove();
        LinkedList<T>* list = other->m_list;
        m_list = list;
        m_prev = other;
        m_next = other->m_next;
        if (m_next != nullptr)
            m_next->m_prev = this;
        else
            list->m_link_end = this;
        other->m_next = this;
        linked();
    }

    // Clears all three pointers, so getList() reads null afterwards; on a link that is on no list
    // it does nothing.
    void remove()
    {
        if (m_list == nullptr)
            return;
        // A self-pointing neighbour means the list is already corrupt; aborting stops it from
        // being spliced further.
        LINKED_LIST_ASSERT(m_next != this);
        LINKED_LIST_ASSERT(m_prev != this);
        LinkedList<T>* list = m_list;
        if (m_prev != nullptr)
            m_prev->m_next = m_next;
        else
            list->m_link_start = m_next;
        if (m_next != nullptr)
            m_next->m_prev = m_prev;
        else
            list->m_link_end = m_prev;
        // The length must be positive here, or the cached count has drifted from the real links.
        LINKED_LIST_ASSERT(m_list->m_cached_length > 0);
        list->m_cached_length--;
        m_list = nullptr;
        m_next = nullptr;
        m_prev = nullptr;
        // Checks the list just left, since m_list is already cleared.
        if (linked_list_check_counts)
            list->checkList();
    }

    T* getOwner() const { return m_owner; }
    LinkedList<T>* getList() const { return m_list; }
    LinkedListLink* getNext() const { return m_next; }
    LinkedListLink* getPrev() const { return m_prev; }

    // These fields are public, so a caller can change them by hand without passing through
    // linked() or remove(), and checkList() is what catches the mismatch.
    T* const m_owner;
    LinkedList<T>* m_list = nullptr;
    LinkedListLink* m_next = nullptr;
    LinkedListLink* m_prev = nullptr;

private:
    // Shared tail of every add: counts the new member once it is spliced in.
    void linked()
    {
        LINKED_LIST_ASSERT(m_prev != this);
        LINKED_LIST_ASSERT(m_next != this);
        m_list->m_cached_length++;
        if (linked_list_check_counts)
            m_list->checkList();
    }
};

template <typename T>
class LinkedList {
public:
    LinkedList() { linked_list_num_constructed.fetch_add(1, std::memory_order_relaxed); }
    ~LinkedList()
    {
        // Any element still linked would keep pointers into this list once it is freed.
        LINKED_LIST_ASSERT(m_cached_length == 0);
        LINKED_LIST_ASSERT(m_link_start == NULL);
        LINKED_LIST_ASSERT(m_link_end == NULL);
        linked_list_num_destructed.fetch_add(1, std::memory_order_relaxed);
    }
    LinkedList(const LinkedList&) = delete;
    LinkedList& operator=(const LinkedList&) = delete;

    // Unlinks the first element and returns it; null when the list is empty.
    T* removeStart()
    {
        LinkedListLink<T>* link = m_link_start;
        if (link == nullptr)
            return nullptr;
        T* data = link->m_owner;
        // A null owner would make the return look the same as the empty-list case.
        LINKED_LIST_ASSERT(data);
        link->remove();
        return data;
    }

    // Aborts as soon as the walk passes the cached length, so a cycle ends in an assert instead of
    // looping. It also requires the last link reached to be m_link_end.
    void checkList() const
    {
        uint32_t countedLinks = 0;
        for (const LinkedListLink<T>* link = m_link_start; link != nullptr; link = link->m_next) {
            countedLinks++;
            LINKED_LIST_ASSERT(countedLinks <= m_cached_length);
            if (link->m_next == nullptr)
                LINKED_LIST_ASSERT(link == m_link_end);
        }
        LINKED_LIST_ASSERT(countedLinks == m_cached_length);
    }

    uint32_t getLength() const { return m_cached_length; }
    T* getStart() const { return m_link_start != nullptr ? m_link_start->m_owner : nullptr; }
    T* getEnd() const { return m_link_end != nullptr ? m_link_end->m_owner : nullptr; }

    // Walks the owners from start to end. The current element may be removed
    // only after the iterator has moved past it.
    class Iterator {
    public:
        Iterator(const LinkedList* list, LinkedListLink<T>* link) : m_list(list), m_current_link(link) {}
        T* operator*() const { return m_current_link->m_owner; }
        // A removed link has a null m_next, so following it would quietly end the loop early; the
        // assert turns that misuse into an abort.
        Iterator& operator++()
        {
            LINKED_LIST_ASSERT(m_current_link->m_list == m_list);
            m_current_link = m_current_link->m_next;
            return *this;
        }
        // Only links are compared, so end() is simply the null link.
        bool operator==(const Iterator& other) const { return m_current_link == other.m_current_link; }
        bool operator!=(const Iterator& other) const { return m_current_link != other.m_current_link; }

    private:
        const LinkedList* m_list;
        LinkedListLink<T>* m_current_link;
    };

    Iterator begin() const { return Iterator(this, m_link_start); }
    Iterator end() const { return Iterator(this, nullptr); }

    LinkedListLink<T>* m_link_start = nullptr;
    LinkedListLink<T>* m_link_end = nullptr;
    // Maintained only by linked() and remove(); checkList() recounts it.
    uint32_t m_cached_length = 0;
};
