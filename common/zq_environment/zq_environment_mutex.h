#pragma once
// ZqMutex: the named, tracked mutex of every application-level lock. Each lock and unlock
// names the caller's source place. In full tracking the bookkeeping reports recursion,
// wrong-thread and out-of-order unlocks, corrupted records and lock-order inversions
// (before the thread blocks); a watchdog query and a lock table show long-held locks.

#include <atomic>
#include <cstdint>

#include "common/include/linked_list/linked_list.h"
#include "common/zq_environment/zq_environment.h"

class MemoryAllocator;
template <typename CharType>
class TextBuffer;

typedef uint64_t ZqThreadId;

enum ZqMutexStatus {
    ZqMutexStatus_CannotTell = 0,       // full tracking off, or lightweight mode
    ZqMutexStatus_Locked = 1,           // the calling thread holds it
    ZqMutexStatus_DefinitelyNotLocked = 2,
};

class ZqMutex;
class ZqMutexDeadlock;

// One lock attempt under full tracking; recycled through a free list, never freed.
class ZqMutexLocker {
public:
    static ZqMutexLocker* Create(ZqMutex* mutex, const char* file, uint32_t line, bool trylock);
    void initialise(ZqMutex* mutex, const char* file, uint32_t line, bool trylock);
    bool completeUnlock(const char* file, uint32_t line);
    void Release();
    void unlinkFromMutex();
    void Destroy(MemoryAllocator* allocator);

    ZqMutex* m_mutex = nullptr;
    LinkedListLink<ZqMutexLocker> m_mutex_link{this};
    LinkedListLink<ZqMutexLocker> m_global_link{this};
    const char* m_file = nullptr;
    uint32_t m_line = 0;
    ZqThreadId m_thread = 0;
    uint32_t m_lock_index = 0;
    bool m_trylock = false;
    bool m_locked = false;
    bool m_unlocking = false;
};

// Lock-order record (first F, other O): some thread locked F while it held O.
class ZqMutexDeadlock {
public:
    static ZqMutexDeadlock* Create(ZqMutex* first, ZqMutex* other, const char* other_file, uint32_t other_line,
                                   const char* first_file, uint32_t first_line);
    void Destroy();

    LinkedListLink<ZqMutexDeadlock> m_first_link{this};
    ZqMutex* m_other = nullptr;
    LinkedListLink<ZqMutexDeadlock> m_other_link{this};
    const char* m_other_file = nullptr;
    uint32_t m_other_line = 0;
    const char* m_first_file = nullptr;
    uint32_t m_first_line = 0;
};

class ZqMutex {
public:
    static ZqMutex* Create(MemoryAllocator* allocator, const char* name, const char* file, uint32_t line);
    // False, with the holders reported and nothing freed, while the mutex is held or awaited:
    // destroying it then would pull the lock from under its holder.
    bool Destroy(MemoryAllocator* allocator);

    bool lock(const char* file, uint32_t line);
    bool trylock(const char* file, uint32_t line);
    bool unlock(const char* file, uint32_t line);

    // Steps of the full-tracking algorithms; preLock..postUnlock take the list lock themselves.
    void preLock(const char* file, uint32_t line, bool trylock);
    void postLock(const char* file, uint32_t line, bool granted);
    ZqMutexLocker* preUnlock(const char* file, uint32_t line);
    bool postUnlock(ZqMutexLocker* record, const char* file, uint32_t line);
    void detectDeadlocks(ZqThreadId thread, const char* file, uint32_t line);
    void ensureDeadlockRecord(ZqMutexLocker* held_record, const char* file, uint32_t line);
    ZqMutexLocker* findLock(ZqThreadId thread);
    void checkSignatures(const char* step, const char* file, uint32_t line);

    static constexpr uint32_t SIGNATURE_VALID = 0x1298f1c3;
    static constexpr uint32_t SIGNATURE_DESTROYED = 0x7412b09a;

    uint32_t m_start_signature = SIGNATURE_VALID;
    ZqNativeMutex* m_native = nullptr;
    const char* m_name = nullptr;
    uint32_t m_id = 0;
    const char* m_creator_file = nullptr;
    uint32_t m_creator_line = 0;
    LinkedListLink<ZqMutex> m_global_link{this};
    LinkedListLink<ZqMutex> m_lightweight_link{this};
    LinkedList<ZqMutexLocker> m_lockers;
    LinkedList<ZqMutexDeadlock> m_as_first;
    LinkedList<ZqMutexDeadlock> m_as_other;
    bool m_non_nested = false;
    bool m_tracing = false;
    const char* m_breadcrumb_file = nullptr;
    uint32_t m_breadcrumb_line = 0;
    uint32_t m_lock_count = 0;
    uint64_t m_lock_time = 0;
    const char* m_lightweight_file = nullptr;
    uint32_t m_lightweight_line = 0;
    uint32_t m_end_signature = SIGNATURE_VALID;
};

// Global bookkeeping, guarded by zq_environment_mutex_list_mutex.
extern LinkedList<ZqMutex> zq_environment_mutex_global_mutex_list;
extern LinkedList<ZqMutex> zq_environment_mutex_lightweight_lock_list;
extern LinkedList<ZqMutexLocker> zq_environment_mutex_locker_list;
extern LinkedList<ZqMutexLocker> zq_environment_mutex_locker_free_list;
extern bool zq_environment_mutex_deadlock_detection_enabled;
extern bool zq_environment_mutex_deadlock_detection_assert;
extern std::atomic<uint64_t> zq_environment_mutex_current_lock_time;
extern std::atomic<uint32_t> zq_environment_mutex_lock_index;

extern std::atomic<uint32_t> zq_mutex_num_created;
extern std::atomic<uint32_t> zq_mutex_num_destroyed;
extern std::atomic<uint32_t> zq_mutex_num_lock_operations;
extern std::atomic<uint32_t> zq_mutex_num_unlock_operations;
extern std::atomic<uint32_t> zq_mutex_num_locks_recorded;
extern std::atomic<uint32_t> zq_mutex_num_locks_unrecorded;

// Mode and detection control.
void zq_environment_initialise_mutex_debug(bool full, bool lightweight);
bool zq_mutex_debug_enabled();
bool zq_mutex_debug_deadlock_detection_set(bool on);
bool zq_mutex_debug_deadlock_detection_query();
void zq_mutex_debug_deadlock_detection_configure_behaviour(bool assert_on_detection);

// Mutex life and use; callers pass their own __FILE__ and __LINE__.
ZqMutex* zq_mutex_create(const char* name, const char* file, uint32_t line);
bool zq_mutex_destroy(ZqMutex* m, const char* file, uint32_t line);
bool zq_mutex_lock(ZqMutex* m, const char* file, uint32_t line);
bool zq_mutex_trylock(ZqMutex* m, const char* file, uint32_t line);
bool zq_mutex_unlock(ZqMutex* m, const char* file, uint32_t line);
ZqMutexStatus zq_mutex_get_status(ZqMutex* m);
void zq_mutex_breadcrumb(ZqMutex* m, const char* file, uint32_t line);
void zq_mutex_set_tracing(ZqMutex* m, bool on);

// Inspection. Callbacks run under the list lock and must not call any function here.
typedef void (*zq_mutex_lock_enumerate_fn)(void* user, void* mutex, const char* name, uint32_t id,
                                           const char* creator_file, uint32_t creator_line,
                                           const char* breadcrumb_file, uint32_t breadcrumb_line,
                                           uint32_t lock_index, uint64_t thread, bool locked, uint64_t lock_time,
                                           const char* record_file, uint32_t record_line);
typedef void (*zq_mutex_enumerate_all_fn)(void* user, const char* name, uint32_t id, const char* creator_file,
                                          uint32_t creator_line, bool non_nested, bool tracing,
                                          const char* breadcrumb_file, uint32_t breadcrumb_line,
                                          uint32_t lock_count, uint64_t lock_time);
void zq_mutex_lock_enumerate(zq_mutex_lock_enumerate_fn callback, void* user);
void zq_mutex_enumerate_all(zq_mutex_enumerate_all_fn callback, void* user);
void zq_mutex_write_lock_state(TextBuffer<char>* out, bool list_records, bool table);

// Lock times are the last supplied time (the endpoint supplies zq_timer_now() once a second).
void zq_mutex_supply_current_time(uint64_t now_ms);
// Watchdog: true when a mutex has been held since before time_limit; with a non-zero
// report_limit, prints each lock older than it. Both are absolute supplied times.
bool zq_mutex_any_locked_since(uint64_t time_limit, uint64_t report_limit);
