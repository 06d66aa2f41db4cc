// Tracked mutex bookkeeping: locker records, lock-order records, the watchdog and the
// lock table. Everything here is guarded by zq_environment_mutex_list_mutex, which is
// never held while a thread waits for a ZqMutex.

#include "common/zq_environment/zq_environment_mutex.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/text_writer.h"
#include "common/zq_environment/zq_environment_assert.h"

// Wraps each native mutex in a ZqMutex that, when debugging is on, records lock attempts so the
// process can report recursive locks, out-of-order unlocks, lock-order inversions and long-held
// locks. Full tracking runs preLock, the native lock and postLock, then preUnlock, the native
// unlock and completeUnlock, each step updating a ZqMutexLocker kept on its mutex's list and the
// global locker list. Lightweight mode keeps only the place and time of a lock. Released records
// are recycled through a free list, and the exit-cleanup object empties every list before the
// lists' destructors run.
LinkedList<ZqMutex> zq_environment_mutex_global_mutex_list;
LinkedList<ZqMutex> zq_environment_mutex_lightweight_lock_list;
LinkedList<ZqMutexLocker> zq_environment_mutex_locker_list;
LinkedList<ZqMutexLocker> zq_environment_mutex_locker_free_list;
// Checked in preLock. Turning it off through zq_mutex_debug_deadlock_detection_set also discards
// every recorded lock order.
bool zq_environment_mutex_deadlock_detection_enabled = true;
// When set, detectDeadlocks asserts after printing its reports for a held mutex, rather than only
// printing them.
bool zq_environment_mutex_deadlock_detection_assert = false;
// Supplied from outside by zq_mutex_supply_current_time. Lock times are copies of it, and it stays
// 0 until a time is supplied.
std::atomic<uint64_t> zq_environment_mutex_current_lock_time{0};
// Starts at 1 and grows by one per recorded attempt, so the lock table can put each thread's
// records in the order they were attempted.
std::atomic<uint32_t> zq_environment_mutex_lock_index{1};

std::atomic<uint32_t> zq_mutex_num_created{0};
std::atomic<uint32_t> zq_mutex_num_destroyed{0};
std::atomic<uint32_t> zq_mutex_num_lock_operations{0};
std::atomic<uint32_t> zq_mutex_num_unlock_operations{0};
std::atomic<uint32_t> zq_mutex_num_locks_recorded{0};
std::atomic<uint32_t> zq_mutex_num_locks_unrecorded{0};

namespace {

// Stored with a full fence; read without the list lock on every lock and unlock.
std::atomic<bool> g_full_tracking{false};
// Never true together with full tracking, since the initialiser stores lightweight && !full.
std::atomic<bool> g_lightweight{false};
// Set under the list lock once the process's static objects are going: a thread still
// running then may create mutexes, which must not land in lists about to be destroyed.
bool g_lists_closed = false;

// Constructed after the lists above, so destroyed before them: empties the lists so that
// their destructors find them empty. Mutexes and active records are only unlinked, since
// other threads may still use them while the process ends.
struct ZqMutexExitCleanup {
    // Without the list mutex, multithreading was never initialised, and ZqMutex::Create refuses to
    // run then, so the lists can hold nothing.
    ~ZqMutexExitCleanup()
    {
        if (zq_environment_mutex_list_mutex == nullptr)
            return;
        // Switched off first so that lock and unlock calls from threads still running take the
        // plain native path instead of the bookkeeping.
        g_full_tracking.store(false);
        g_lightweight.store(false);
        zq_native_mutex_lock(zq_environment_mutex_list_mutex);
        g_lists_closed = true;
        while (zq_environment_mutex_global_mutex_list.removeStart() != nullptr) {
        }
        while (zq_environment_mutex_lightweight_lock_list.removeStart() != nullptr) {
        }
        while (zq_environment_mutex_locker_list.removeStart() != nullptr) {
        }
        // Recycled records are unused: hand them back rather than leave them unreachable.
        while (ZqMutexLocker* record = zq_environment_mutex_locker_free_list.getStart())
            record->Destroy(zq_environment_memory_allocator);
        zq_native_mutex_unlock(zq_environment_mutex_list_mutex);
    }
} g_exit_cleanup;

// Thread ids are printed as eight hex digits, so only the low 32 bits are kept; two threads can
// print alike.
inline uint32_t low32(ZqThreadId thread)
{
    return uint32_t(thread);
}

void list_lock()
{
    zq_native_mutex_lock(zq_environment_mutex_list_mutex);
}

void list_unlock()
{
    zq_native_mutex_unlock(zq_environment_mutex_list_mutex);
}

// Shared by completeUnlock and postUnlock, which differ only in the words of their lines.
bool complete_unlock(ZqMutexLocker* record, const char* step, const char* file, uint32_t line)
{
    // A record must have been granted by postLock and started by preUnlock; one that skipped
    // either step is refused and left on its lists.
    if (!record->m_locked) {
        fprintf(stderr, "invalid mutex %s - not locked\n", step);
        return false;
    }
    if (!record->m_unlocking) {
        fprintf(stderr, "invalid mutex %s - not unlocking\n", step);
        return false;
    }
    ZqMutex* mutex = record->m_mutex;
    // A null mutex means ZqMutex::Destroy unlinked this record while its unlock was under way; the
    // record is still released below.
    if (mutex != nullptr) {
        if (mutex->m_tracing)
            printf("%08X: mutex \"%s:%X\" unlock complete at %s:%u\n", low32(record->m_thread), mutex->m_name,
                   mutex->m_id, file, line);
        if (mutex->m_lock_count == 0)
            fprintf(stderr, "suspicious mutex %s - 0 lock count\n", step);
        else
            mutex->m_lock_count--;
    }
    record->Release();
    return true;
}

// A record made in the allocator's memory; null when there is none.
template <typename Record>
Record* create_record(MemoryAllocator* allocator, const char* tag)
{
    // Placement new builds the record in the allocator's memory. The Destroy methods run the
    // destructor explicitly and return the memory to an allocator.
    void* memory = allocator->allocateDynamic(sizeof(Record), tag);
    return memory == nullptr ? nullptr : new (memory) Record();
}

} // namespace

// ---------------------------------------------------------------------------------------
// ZqMutexLocker

ZqMutexLocker* ZqMutexLocker::Create(ZqMutex* mutex, const char* file, uint32_t line, bool trylock)
{
    // Callers hold the list lock, which also guards the free list; a recycled record gets every
    // field reset by initialise.
    ZqMutexLocker* record = zq_environment_mutex_locker_free_list.getStart();
    if (record == nullptr) {
        record = create_record<ZqMutexLocker>(zq_environment_memory_allocator, "ZqMutexLocker");
        if (record == nullptr)
            return nullptr;
    }
    record->initialise(mutex, file, line, trylock);
    return record;
}

void ZqMutexLocker::initialise(ZqMutex* mutex, const char* file, uint32_t line, bool trylock)
{
    m_mutex = mutex;
    // After exit cleanup the record still joins its mutex's list, but not the global locker list,
    // which is about to be destroyed.
    m_mutex_link.addToEnd(&mutex->m_lockers);
    if (!g_lists_closed)
        m_global_link.addToEnd(&zq_environment_mutex_locker_list);
    m_file = file;
    m_line = line;
    m_thread = zq_native_thread_get_self();
    // fetch_add returns the old value, so the first record ever made gets index 1.
    m_lock_index = zq_environment_mutex_lock_index.fetch_add(1);
    m_trylock = trylock;
    m_locked = false;
    m_unlocking = false;
    zq_mutex_num_locks_recorded.fetch_add(1);
}

bool ZqMutexLocker::completeUnlock(const char* file, uint32_t line)
{
    return complete_unlock(this, "completeUnlock", file, line);
}

void ZqMutexLocker::Release()
{
    // Unlinked from its mutex first, so findLock, Destroy and the long-lock report no longer count
    // it as a holder or waiter.
    unlinkFromMutex();
    zq_mutex_num_locks_unrecorded.fetch_add(1);
    // A lock given back after the lists were emptied at exit: its record goes
    // back to the allocator, since the free list is about to be destroyed.
    if (g_lists_closed) {
        m_global_link.remove();
        Destroy(zq_environment_memory_allocator);
        return;
    }
    // Appended at the end while Create takes from the start, so freed records are reused oldest
    // first.
    m_global_link.addToEnd(&zq_environment_mutex_locker_free_list);
}

void ZqMutexLocker::unlinkFromMutex()
{
    m_mutex_link.remove();
    m_mutex = nullptr;
}

void ZqMutexLocker::Destroy(MemoryAllocator* allocator)
{
    // Both links are removed before the destructor runs so no list keeps a pointer into the
    // released memory.
    m_mutex_link.remove();
    m_global_link.remove();
    this->~ZqMutexLocker();
    allocator->releaseDynamic(this);
}

// ---------------------------------------------------------------------------------------
// ZqMutexDeadlock

ZqMutexDeadlock* ZqMutexDeadlock::Create(ZqMutex* first, ZqMutex* other, const char* other_file,
                                         uint32_t other_line, const char* first_file, uint32_t first_line)
{
    // The record means other was already held when first was locked. It sits on both mutexes'
    // lists so that either one's Destroy frees it, and detectDeadlocks reports a conflict when it
    // later finds the reverse order.
    ZqMutexDeadlock* record = create_record<ZqMutexDeadlock>(zq_environment_memory_allocator, "ZqMutexDeadlock");
    if (record == nullptr)
        return nullptr;
    record->m_other = other;
    record->m_other_file = other_file;
    record->m_other_line = other_line;
    record->m_first_file = first_file;
    record->m_first_line = first_line;
    record->m_first_link.addToEnd(&first->m_as_first);
    record->m_other_link.addToEnd(&other->m_as_other);
    return record;
}

void ZqMutexDeadlock::Destroy()
{
    m_first_link.remove();
    m_other_link.remove();
    this->~ZqMutexDeadlock();
    zq_environment_memory_allocator->releaseDynamic(this);
}

// ---------------------------------------------------------------------------------------
// ZqMutex

ZqMutex* ZqMutex::Create(MemoryAllocator* allocator, const char* name, const char* file, uint32_t line)
{
    // Both are set by zq_environment_initialise_multithreading, so either being missing means it
    // has not run yet.
    if (allocator == nullptr || zq_environment_mutex_list_mutex == nullptr) {
        fprintf(stderr, "ZqMutex::Create(\"%s\") before zq_environment_initialise_multithreading()\n",
                name ? name : "");
        return nullptr;
    }
    ZqMutex* mutex = create_record<ZqMutex>(allocator, "ZqMutex");
    if (mutex == nullptr)
        return nullptr;
    mutex->m_name = name;
    mutex->m_creator_file = file;
    mutex->m_creator_line = line;
    mutex->m_native = zq_native_mutex_create(false);
    if (mutex->m_native == nullptr) {
        mutex->~ZqMutex();
        allocator->releaseDynamic(mutex);
        return nullptr;
    }
    // Taken before the mutex is published so that enumerations never see it change.
    mutex->m_id = zq_mutex_num_created.fetch_add(1);
    list_lock();
    // After exit cleanup the mutex still locks and unlocks but is never listed, so the
    // enumerations and the cleanup never reach it.
    if (!g_lists_closed)
        mutex->m_global_link.addToEnd(&zq_environment_mutex_global_mutex_list);
    list_unlock();
    return mutex;
}

bool ZqMutex::Destroy(MemoryAllocator* allocator)
{
    // A holder or waiter would be left with a freed lock (and the native destroy of a held
    // mutex is fatal), so a held mutex is reported and kept. The native lock is tried before
    // the list lock, the same order as every lock path.
    const bool taken = zq_native_mutex_trylock(m_native);
    list_lock();
    // A failed trylock means another thread, or this one, holds the native lock, even when
    // tracking recorded nothing.
    bool held = !taken;
    for (ZqMutexLocker* record : m_lockers)
        if (!record->m_unlocking)
            held = true;
    if (held) {
        bool reported = false;
        for (ZqMutexLocker* record : m_lockers) {
            if (record->m_unlocking)
                continue;
            fprintf(stderr, "mutex destroy when locked for \"%s:%X\" (thread %08X, \"%s\", line %u)\n", m_name, m_id,
                    low32(record->m_thread), m_creator_file, m_creator_line);
            fprintf(stderr, "  %s \"%s\", line %u, thread %08X\n", record->m_locked ? "locked by" : "lock in progress at",
                    record->m_file, record->m_line, low32(record->m_thread));
            reported = true;
        }
        // With no tracked record, as under lightweight or untracked locking, only the mutex's
        // creator can be named.
        if (!reported)
            fprintf(stderr, "mutex destroy when locked for \"%s:%X\" (\"%s\", line %u)\n", m_name, m_id, m_creator_file,
                    m_creator_line);
        list_unlock();
        if (taken)
            zq_native_mutex_unlock(m_native);
        return false;
    }

    // Only records whose unlock is under way remain: their completion finds no mutex.
    while (ZqMutexLocker* record = m_lockers.getStart()) {
        if (m_tracing)
            printf("%08X: mutex \"%s:%X\" destroyed during unlock\n", low32(zq_native_thread_get_self()), m_name, m_id);
        record->unlinkFromMutex();
    }
    // Lock-order records naming this mutex on either side are freed, so later detection never
    // follows a pointer to a freed mutex.
    while (ZqMutexDeadlock* order = m_as_first.getStart())
        order->Destroy();
    while (ZqMutexDeadlock* order = m_as_other.getStart())
        order->Destroy();
    m_global_link.remove();
    m_lightweight_link.remove();
    // Read under the list lock and printed after it is released; any nonzero length is reported.
    const uint32_t lockers = m_lockers.getLength();
    const uint32_t as_first = m_as_first.getLength();
    const uint32_t as_other = m_as_other.getLength();
    list_unlock();
    // The native lock taken by trylock is released before destruction, because destroying a locked
    // POSIX mutex fails with EBUSY.
    zq_native_mutex_unlock(m_native);

    if (lockers != 0 || as_first != 0 || as_other != 0) {
        fprintf(stderr, "ZqMutex destroy with list lengths %u / %u / %u\n", lockers, as_first, as_other);
        fprintf(stderr, "  mutex created by %s:%u\n", m_creator_file, m_creator_line);
    }
    zq_native_mutex_destroy(m_native);
    m_native = nullptr;
    // Overwritten before the memory is released, so if the block still holds them, a later use of
    // this mutex is reported by checkSignatures.
    m_start_signature = SIGNATURE_DESTROYED;
    m_end_signature = SIGNATURE_DESTROYED;
    this->~ZqMutex();
    allocator->releaseDynamic(this);
    zq_mutex_num_destroyed.fetch_add(1);
    return true;
}

void ZqMutex::checkSignatures(const char* step, const char* file, uint32_t line)
{
    const uint32_t thread = low32(zq_native_thread_get_self());
    // A bad signature is only printed; the lock operation carries on regardless.
    if (m_start_signature != SIGNATURE_VALID)
        fprintf(stderr, "mutex %s with invalid start signature %08X (thread %08X, \"%s\", line %u)\n", step,
                m_start_signature, thread, file, line);
    if (m_end_signature != SIGNATURE_VALID)
        fprintf(stderr, "mutex %s with invalid end signature %08X (thread %08X, \"%s\", line %u)\n", step,
                m_end_signature, thread, file, line);
}

ZqMutexLocker* ZqMutex::findLock(ZqThreadId thread)
{
    // Returns the thread's first record, whether it is pending, locked or unlocking.
    for (ZqMutexLocker* record : m_lockers)
        if (record->m_thread == thread)
            return record;
    return nullptr;
}

void ZqMutex::preLock(const char* file, uint32_t line, bool trylock)
{
    const ZqThreadId thread = zq_native_thread_get_self();
    list_lock();
    checkSignatures("pre-lock", file, line);
    // A recursive attempt is reported here, before the native lock is tried, and a record is still
    // created for it below.
    if (ZqMutexLocker* existing = findLock(thread)) {
        fprintf(stderr, "recursive mutex lock of \"%s:%X\" (\"%s\", line %u)\n", m_name, m_id, m_creator_file,
                m_creator_line);
        fprintf(stderr, "  first = \"%s\" line %u\n", existing->m_file, existing->m_line);
        fprintf(stderr, "  second = \"%s\" line %u\n", file, line);
    }
    if (m_tracing)
        printf("%08X: mutex %s of \"%s:%X\" attempted at %s:%u\n", low32(thread), trylock ? "trylock" : "lock", m_name,
               m_id, file, line);
    // The record is made before the native lock, so while the thread is blocked the lock table
    // shows it as a lock in progress.
    ZqMutexLocker::Create(this, file, line, trylock);
    if (zq_environment_mutex_deadlock_detection_enabled)
        detectDeadlocks(thread, file, line);
    list_unlock();
}

void ZqMutex::postLock(const char* file, uint32_t line, bool granted)
{
    const ZqThreadId thread = zq_native_thread_get_self();
    list_lock();
    checkSignatures("post-lock", file, line);
    // The attempt's own record is the thread's pending one; looking only at its first
    // record would strand a failed recursive trylock's record for ever.
    ZqMutexLocker* pending = nullptr;
    for (ZqMutexLocker* record : m_lockers) {
        if (record->m_thread == thread && !record->m_locked) {
            pending = record;
            break;
        }
    }
    // With no pending record, a refusal changes nothing, while a grant still raises the lock count
    // below.
    if (pending == nullptr) {
        ZqMutexLocker* record = findLock(thread);
        if (record == nullptr) {
            fprintf(stderr, "unknown mutex lock\n");
        } else if (granted) {
            fprintf(stderr, "mutex debug lock invalid - already locked\n");
        } else if (m_tracing) {
            printf("%08X: mutex lock of \"%s:%X\" not granted to %s:%u\n", low32(thread), m_name, m_id, file, line);
        }
        if (!granted) {
            list_unlock();
            return;
        }
    } else if (!granted) {
        if (m_tracing)
            printf("%08X: mutex lock of \"%s:%X\" not granted to %s:%u\n", low32(thread), m_name, m_id, file, line);
        // A failed trylock leaves nothing held, so its record is released. lock() always passes
        // granted as true, so a refused blocking lock is only reported.
        if (pending->m_trylock)
            pending->Release();
        else
            fprintf(stderr, "mutex debug lock invalid - unlocked, but lock not granted\n");
        list_unlock();
        return;
    } else {
        if (m_tracing)
            printf("%08X: mutex lock of \"%s:%X\" acquired by %s:%u\n", low32(thread), m_name, m_id, file, line);
        pending->m_locked = true;
        // Clearing m_trylock matters, because preUnlock refuses a record that is still flagged as
        // a trylock.
        pending->m_trylock = false;
    }
    // Only the step from 0 to 1 stamps the time; going from 1 to 2 keeps the older stamp, so the
    // time is that of the earliest outstanding holding.
    if (m_lock_count++ == 0)
        m_lock_time = zq_environment_mutex_current_lock_time.load(std::memory_order_relaxed);
    list_unlock();
}

ZqMutexLocker* ZqMutex::preUnlock(const char* file, uint32_t line)
{
    const ZqThreadId thread = zq_native_thread_get_self();
    list_lock();
    checkSignatures("pre-unlock", file, line);
    ZqMutexLocker* record = findLock(thread);
    const char* refusal = nullptr;
    // Any refusal returns before the native unlock, so the mutex stays held by the caller.
    if (record == nullptr)
        fprintf(stderr, "unknown mutex preUnlock at %s:%u\n", file, line);
    else if (record->m_trylock)
        refusal = "mutex debug preUnlock invalid - trylock() in progress\n";
    else if (!record->m_locked)
        refusal = "mutex debug preUnlock invalid - not locked\n";
    else if (record->m_unlocking)
        refusal = "mutex debug preUnlock invalid - unlock already in progress\n";
    if (record == nullptr || refusal != nullptr) {
        if (refusal)
            fputs(refusal, stderr);
        list_unlock();
        return nullptr;
    }
    if (m_tracing)
        printf("%08X: mutex \"%s:%X\" unlock started at %s:%u\n", low32(thread), m_name, m_id, file, line);
    // Records after this one on the global list were made later, so a match is a lock this thread
    // took afterwards and still holds. That mutex is marked non-nested and leaves deadlock
    // reporting; once this mutex is itself marked, the scan is skipped.
    if (!m_non_nested) {
        for (LinkedListLink<ZqMutexLocker>* link = record->m_global_link.m_next; link != nullptr; link = link->m_next) {
            ZqMutexLocker* later = link->m_owner;
            ZqMutex* other = later->m_mutex;
            if (later->m_thread != thread || other == nullptr || other == this || other->m_non_nested)
                continue;
            printf("mutex \"%s:%X\" unlock at %s:%u; not most recent lock\n", m_name, m_id, file, line);
            printf("  also have \"%s:%X\" at %s:%u\n", other->m_name, other->m_id, later->m_file, later->m_line);
            other->m_non_nested = true;
        }
    }
    // Set before the native unlock, so a Destroy on another thread treats this record as finishing
    // rather than as a holder.
    record->m_unlocking = true;
    // The breadcrumb belongs to this holding; clearing it keeps the lock table from showing it
    // against the next holder.
    m_breadcrumb_file = nullptr;
    m_breadcrumb_line = 0;
    list_unlock();
    return record;
}

bool ZqMutex::postUnlock(ZqMutexLocker* record, const char* file, uint32_t line)
{
    list_lock();
    checkSignatures("post-unlock", file, line);
    bool ok = false;
    if (record == nullptr)
        fprintf(stderr, "unknown mutex postUnlock\n");
    else
        ok = complete_unlock(record, "postUnlock", file, line);
    list_unlock();
    return ok;
}

void ZqMutex::detectDeadlocks(ZqThreadId thread, const char* file, uint32_t line)
{
    // Every record in the process is walked under the list lock to find this thread's locked
    // mutexes, so the cost grows with the number of records outstanding.
    for (ZqMutexLocker* held : zq_environment_mutex_locker_list) {
        ZqMutex* other = held->m_mutex;
        if (held->m_thread != thread || !held->m_locked || other == nullptr || other == this)
            continue;
        uint32_t num_potential_deadlocks_detected = 0;
        // A mutex marked non-nested on either side is not reported, but its order is still
        // recorded below.
        if (!m_non_nested && !other->m_non_nested) {
            for (ZqMutexDeadlock* order : other->m_as_first) {
                if (order->m_other != this)
                    continue;
                fprintf(stderr, "potential mutex deadlock detected at %s:%u:\n", file, line);
                fprintf(stderr, "  earlier lock at %s:%u\n", held->m_file, held->m_line);
                fprintf(stderr, "  conflicts with:\n");
                fprintf(stderr, "  %s:%X locked at %s:%u\n", m_name, m_id, order->m_other_file, order->m_other_line);
                fprintf(stderr, "  %s:%X locked at %s:%u\n", other->m_name, other->m_id, order->m_first_file,
                        order->m_first_line);
                num_potential_deadlocks_detected++;
            }
        }
        // With assertion on, any conflict found for this held mutex reaches the fatal assert.
        if (zq_environment_mutex_deadlock_detection_assert)
            ZQ_FATAL_ASSERT(num_potential_deadlocks_detected == 0);
        ensureDeadlockRecord(held, file, line);
    }
}

void ZqMutex::ensureDeadlockRecord(ZqMutexLocker* held_record, const char* file, uint32_t line)
{
    ZqMutex* other = held_record->m_mutex;
    // At most one order record per pair, so its files and lines stay those of the first time the
    // pair was seen.
    for (ZqMutexDeadlock* order : m_as_first)
        if (order->m_other == other)
            return;
    ZqMutexDeadlock::Create(this, other, held_record->m_file, held_record->m_line, file, line);
}

bool ZqMutex::lock(const char* file, uint32_t line)
{
    zq_mutex_num_lock_operations.fetch_add(1);
    // The list lock is taken only inside preLock and postLock, never while blocked on the native
    // lock, as the file's rule requires.
    if (g_full_tracking.load()) {
        preLock(file, line, false);
        zq_native_mutex_lock(m_native);
        postLock(file, line, true);
    } else if (g_lightweight.load()) {
        // The native lock is taken first, so the lightweight list shows only mutexes actually
        // held, never ones being waited for.
        zq_native_mutex_lock(m_native);
        list_lock();
        m_lightweight_file = file;
        m_lightweight_line = line;
        m_lock_time = zq_environment_mutex_current_lock_time.load(std::memory_order_relaxed);
        if (!g_lists_closed)
            m_lightweight_link.addToEnd(&zq_environment_mutex_lightweight_lock_list);
        list_unlock();
    } else {
        zq_native_mutex_lock(m_native);
    }
    return true;
}

bool ZqMutex::trylock(const char* file, uint32_t line)
{
    zq_mutex_num_lock_operations.fetch_add(1);
    bool granted;
    if (g_full_tracking.load()) {
        preLock(file, line, true);
        granted = zq_native_mutex_trylock(m_native);
        // postLock gets the real result, so a failed trylock's record is released instead of being
        // left pending.
        postLock(file, line, granted);
    } else {
        granted = zq_native_mutex_trylock(m_native);
        if (granted && g_lightweight.load()) {
            list_lock();
            m_lightweight_file = file;
            m_lightweight_line = line;
            m_lock_time = zq_environment_mutex_current_lock_time.load(std::memory_order_relaxed);
            if (!g_lists_closed)
                m_lightweight_link.addToEnd(&zq_environment_mutex_lightweight_lock_list);
            list_unlock();
        }
    }
    // Keeps the lock and unlock counters balanced.
    if (!granted)
        zq_mutex_num_unlock_operations.fetch_add(1);
    return granted;
}

bool ZqMutex::unlock(const char* file, uint32_t line)
{
    zq_mutex_num_unlock_operations.fetch_add(1);
    if (g_full_tracking.load()) {
        // Null means preUnlock refused, and the native lock is then left held.
        ZqMutexLocker* record = preUnlock(file, line);
        if (record == nullptr) {
            fprintf(stderr, "mutex unlock failure at %s:%u\n", file, line);
            return false;
        }
        // Between this native unlock and completeUnlock the record is marked unlocking, so a
        // Destroy on another thread may already have cleared its mutex pointer.
        zq_native_mutex_unlock(m_native);
        list_lock();
        const bool completed = record->completeUnlock(file, line);
        list_unlock();
        if (!completed) {
            fprintf(stderr, "mutex unlock failure at %s:%u\n", file, line);
            return false;
        }
        return true;
    }
    if (g_lightweight.load()) {
        list_lock();
        // Cleared before the native unlock, while this thread still holds the mutex, so it cannot
        // erase an entry written by the next holder.
        m_lock_time = 0;
        m_lightweight_link.remove();
        list_unlock();
    }
    zq_native_mutex_unlock(m_native);
    return true;
}

// ---------------------------------------------------------------------------------------
// Module functions

void zq_environment_initialise_mutex_debug(bool full, bool lightweight)
{
    // Full tracking is stored first. Lock paths test it before lightweight, so a call made while
    // the modes change takes one path, never both.
    g_full_tracking.store(full);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    g_lightweight.store(lightweight && !full);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool zq_mutex_debug_enabled()
{
    // Before initialisation there is no list mutex to take, so the flag is read without it.
    if (zq_environment_mutex_list_mutex == nullptr)
        return g_full_tracking.load();
    list_lock();
    const bool enabled = g_full_tracking.load();
    list_unlock();
    return enabled;
}

bool zq_mutex_debug_deadlock_detection_set(bool on)
{
    if (zq_environment_mutex_list_mutex == nullptr)
        return false;
    list_lock();
    // Detection can be turned on only while full tracking is on, since it works from full
    // tracking's records; the return says whether that happened.
    if (on) {
        const bool full = g_full_tracking.load();
        if (full)
            zq_environment_mutex_deadlock_detection_enabled = true;
        list_unlock();
        return full;
    }
    // Each order record is on exactly one mutex's m_as_first, so this walk frees them all, and
    // re-enabling detection starts with no history.
    for (ZqMutex* mutex : zq_environment_mutex_global_mutex_list)
        while (ZqMutexDeadlock* order = mutex->m_as_first.getStart())
            order->Destroy();
    zq_environment_mutex_deadlock_detection_enabled = false;
    list_unlock();
    return true;
}

bool zq_mutex_debug_deadlock_detection_query()
{
    return zq_environment_mutex_deadlock_detection_enabled;
}

void zq_mutex_debug_deadlock_detection_configure_behaviour(bool assert_on_detection)
{
    zq_environment_mutex_deadlock_detection_assert = assert_on_detection;
}

ZqMutex* zq_mutex_create(const char* name, const char* file, uint32_t line)
{
    return ZqMutex::Create(zq_environment_memory_allocator, name, file, line);
}

bool zq_mutex_destroy(ZqMutex* m, const char* file, uint32_t line)
{
    if (m == nullptr)
        return false;
    if (!m->Destroy(zq_environment_memory_allocator)) {
        fprintf(stderr, "mutex destroy failure at %s:%u\n", file, line);
        return false;
    }
    return true;
}

bool zq_mutex_lock(ZqMutex* m, const char* file, uint32_t line)
{
    ZQ_FATAL_ASSERT(m != nullptr);
    return m->lock(file, line);
}

bool zq_mutex_trylock(ZqMutex* m, const char* file, uint32_t line)
{
    ZQ_FATAL_ASSERT(m != nullptr);
    return m->trylock(file, line);
}

bool zq_mutex_unlock(ZqMutex* m, const char* file, uint32_t line)
{
    ZQ_FATAL_ASSERT(m != nullptr);
    return m->unlock(file, line);
}

ZqMutexStatus zq_mutex_get_status(ZqMutex* m)
{
    // Without full tracking there are no records, so nothing can be said.
    if (m == nullptr || !g_full_tracking.load())
        return ZqMutexStatus_CannotTell;
    list_lock();
    // Locked means this thread has any record here, including one still pending or already
    // unlocking.
    const bool held = m->findLock(zq_native_thread_get_self()) != nullptr;
    list_unlock();
    return held ? ZqMutexStatus_Locked : ZqMutexStatus_DefinitelyNotLocked;
}

void zq_mutex_breadcrumb(ZqMutex* m, const char* file, uint32_t line)
{
    if (m == nullptr)
        return;
    list_lock();
    m->m_breadcrumb_file = file;
    m->m_breadcrumb_line = line;
    list_unlock();
}

void zq_mutex_set_tracing(ZqMutex* m, bool on)
{
    if (m == nullptr)
        return;
    list_lock();
    m->m_tracing = on;
    list_unlock();
}

void zq_mutex_lock_enumerate(zq_mutex_lock_enumerate_fn callback, void* user)
{
    list_lock();
    // The callback runs under the list mutex, which is of the default, non-recursive type, so the
    // callback must not call any function here that takes it.
    for (ZqMutexLocker* record : zq_environment_mutex_locker_list) {
        ZqMutex* m = record->m_mutex;
        // A record unlinked by Destroy during its unlock has no mutex, so the mutex fields are
        // passed as null or zero.
        callback(user, m, m ? m->m_name : nullptr, m ? m->m_id : 0, m ? m->m_creator_file : nullptr,
                 m ? m->m_creator_line : 0, m ? m->m_breadcrumb_file : nullptr, m ? m->m_breadcrumb_line : 0,
                 record->m_lock_index, record->m_thread, record->m_locked, m ? m->m_lock_time : 0, record->m_file,
                 record->m_line);
    }
    list_unlock();
}

void zq_mutex_enumerate_all(zq_mutex_enumerate_all_fn callback, void* user)
{
    list_lock();
    for (ZqMutex* m : zq_environment_mutex_global_mutex_list)
        callback(user, m->m_name, m->m_id, m->m_creator_file, m->m_creator_line, m->m_non_nested, m->m_tracing,
                 m->m_breadcrumb_file, m->m_breadcrumb_line, m->m_lock_count, m->m_lock_time);
    list_unlock();
}

namespace {

// One row of the lock table, copied under the list lock and written after it.
struct MutexLockInfoStruct {
    // Rows live in a fixed array on the caller's stack; records past 50 are dropped without
    // notice.
    static constexpr uint32_t MAX_RECORDS = 50;

    struct Row {
        const char* name;
        uint32_t id;
        const char* breadcrumb_file;
        uint32_t breadcrumb_line;
        uint64_t lock_time;
        uint64_t thread;
        uint32_t lock_index;
        const char* file;
        uint32_t line;
        bool locked;
    };
    Row rows[MAX_RECORDS];
    uint32_t count = 0;

    static void enum_fn(void* user, void*, const char* name, uint32_t id, const char*, uint32_t,
                        const char* breadcrumb_file, uint32_t breadcrumb_line, uint32_t lock_index, uint64_t thread,
                        bool locked, uint64_t lock_time, const char* file, uint32_t line)
    {
        MutexLockInfoStruct* info = static_cast<MutexLockInfoStruct*>(user);
        if (info->count >= MAX_RECORDS)
            return;
        // Only pointers are copied, not the strings, so names and files must outlive the table's
        // writing.
        info->rows[info->count++] = Row{name, id, breadcrumb_file, breadcrumb_line, lock_time, thread, lock_index,
                                        file, line, locked};
    }
};

} // namespace

void zq_mutex_write_lock_state(TextBuffer<char>* out, bool list_records, bool table)
{
    if (out == nullptr)
        return;
    // This listing writes while holding the list lock; the table below copies the rows first and
    // writes afterwards.
    if (list_records) {
        list_lock();
        for (ZqMutexLocker* record : zq_environment_mutex_locker_list) {
            ZqMutex* m = record->m_mutex;
            out->printf("mutex \"%s:%X\":\n", m ? m->m_name : nullptr, m ? m->m_id : 0);
            out->printf(record->m_locked ? "  locked by %s:%u\n" : "  lock in progress at %s:%u\n", record->m_file,
                        record->m_line);
        }
        list_unlock();
    }
    if (!table)
        return;
    MutexLockInfoStruct info;
    zq_mutex_lock_enumerate(MutexLockInfoStruct::enum_fn, &info);
    if (info.count == 0)
        return;
    // Sorted by thread, then by lock index, so each thread's locks appear in the order they were
    // attempted.
    std::sort(info.rows, info.rows + info.count, [](const MutexLockInfoStruct::Row& a, const MutexLockInfoStruct::Row& b) {
        return a.thread != b.thread ? a.thread < b.thread : a.lock_index < b.lock_index;
    });
    const uint64_t now = zq_environment_mutex_current_lock_time.load(std::memory_order_relaxed);
    out->printf("Thread   mutex / location\n");
    for (uint32_t i = 0; i < info.count; ++i) {
        const MutexLockInfoStruct::Row& row = info.rows[i];
        char suffix[256] = "";
        if (row.locked && row.breadcrumb_file != nullptr) {
            TextBuffer<char> s(suffix, sizeof(suffix));
            s.printf(", at %s:%u", row.breadcrumb_file, row.breadcrumb_line);
        }
        // With a lock time of 1000 and now at 1750, the line says locked for 750ms. If the stamp
        // is not older than now, for example because no later time was supplied, the duration is
        // left out.
        if (row.locked && row.lock_time < now)
            out->printf("%08X %s:%X (locked for %L64ums%s)\n", low32(row.thread), row.name, row.id, now - row.lock_time,
                        suffix);
        else if (row.locked)
            out->printf("%08X %s:%X (locked%s)\n", low32(row.thread), row.name, row.id, suffix);
        else
            out->printf("%08X %s:%X%s\n", low32(row.thread), row.name, row.id, suffix);
        out->printf("         %s:%u\n", row.file, row.line);
    }
}

void zq_mutex_supply_current_time(uint64_t now_ms)
{
    // Relaxed ordering suffices: the value is a lone timestamp that no other data depends on.
    zq_environment_mutex_current_lock_time.store(now_ms, std::memory_order_relaxed);
}

bool zq_mutex_any_locked_since(uint64_t time_limit, uint64_t report_limit)
{
    if (zq_environment_mutex_list_mutex == nullptr)
        return false;
    bool found = false;
    uint64_t earliest = 0;
    // The report is written after the list lock is released: standard output may block,
    // and every tracked lock operation of the process waits for the list lock.
    std::string report;
    char line[512];
    list_lock();
    for (ZqMutex* m : zq_environment_mutex_global_mutex_list) {
        // Only mutexes with at least one granted record under full tracking count here.
        if (m->m_lock_count == 0)
            continue;
        const uint64_t t = m->m_lock_time;
        // A report_limit of zero turns reporting off. Otherwise a mutex stamped before the limit
        // is reported through its first record, which is the oldest on its list.
        if (report_limit != 0 && t < report_limit) {
            ZqMutexLocker* oldest = m->m_lockers.getStart();
            if (oldest != nullptr && oldest->m_file != nullptr) {
                snprintf(line, sizeof(line), "mutex \"%s:%X\" long lock by %s:%u\n", m->m_name, m->m_id,
                         oldest->m_file, oldest->m_line);
                report += line;
            }
        }
        if (!found || t < earliest)
            earliest = t;
        found = true;
    }
    // Only the head of the lightweight list is examined. Locks are appended as they are taken, so
    // the head is the entry listed earliest.
    if (ZqMutex* m = zq_environment_mutex_lightweight_lock_list.getStart()) {
        const uint64_t t = m->m_lock_time;
        if (report_limit != 0 && t < report_limit) {
            if (m->m_lightweight_file != nullptr)
                snprintf(line, sizeof(line), "mutex \"%s:%X\" long lock by %s:%u\n", m->m_name, m->m_id,
                         m->m_lightweight_file, m->m_lightweight_line);
            else if (m->m_creator_file != nullptr)
                snprintf(line, sizeof(line), "mutex \"%s:%X\" long lock... (created at %s:%u)\n", m->m_name, m->m_id,
                         m->m_creator_file, m->m_creator_line);
            else
                snprintf(line, sizeof(line), "mutex \"%s:%X\" long lock...\n", m->m_name, m->m_id);
            report += line;
        }
        if (!found || t < earliest)
            earliest = t;
        found = true;
    }
    list_unlock();
    if (!report.empty())
        fputs(report.c_str(), stdout);
    // For example, a time_limit of 5000 with an earliest stamp of 4200 gives true; with nothing
    // held the result is false.
    return found && earliest < time_limit;
}
