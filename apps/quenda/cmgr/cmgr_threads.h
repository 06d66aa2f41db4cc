#pragma once

// The call-notification list: calls with pending work, in arrival order, and
// the wake-up of the notification thread. One post covers any number of
// entries, since the thread empties the whole list after each wake-up.

#include "common/include/linked_list/linked_list.h"

class MemoryAllocator;
typedef struct ZqNativeMutexImplementation ZqNativeMutex;
typedef struct ZqNativeSemaphoreImplementation ZqNativeSemaphore;

namespace Quenda::Cmgr {

class Call;

class CallNotificationList
{
public:
    // Null when the allocation, the mutex or the semaphore fails.
    static CallNotificationList* Create(MemoryAllocator* allocator);
    void Destroy();

    // A call already on the list stays where it is and posts nothing.
    void add(LinkedListLink<Call>* link);
    void remove(LinkedListLink<Call>* link);
    // Blocks until posted, then clears the outstanding wake-up.
    void wait();
    // The first call, taken off the list; null when empty.
    Call* takeFirst();
    // The first call, left on the list; null when empty.
    Call* first();
    uint32_t size();

    // Posts of the semaphore so far (for inspection).
    uint32_t m_posts = 0;

private:
    CallNotificationList() = default;
    ~CallNotificationList();

    MemoryAllocator* m_allocator = nullptr;
    LinkedList<Call> m_list;
    ZqNativeMutex* m_mutex = nullptr;
    ZqNativeSemaphore* m_semaphore = nullptr;
    bool m_signalled = false;
};

}  // namespace Quenda::Cmgr
