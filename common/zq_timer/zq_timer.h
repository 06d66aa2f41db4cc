// The process's monotonic millisecond clock, the timer service with its "ZQ Timer"
// thread, and wall-clock time.
#pragma once

#include <stdint.h>
#include <time.h>

#include "common/include/linked_list/linked_list.h"
#include "common/include/zq_lock/zq_lock.h"
#include "common/zq_environment/zq_environment.h"

class MemoryAllocator;

// Sets the clock's zero; later calls do nothing.
void zq_timer_init();
// Milliseconds since zq_timer_init.
uint64_t zq_timer_now();

// One line on standard output in the console logger's form for a line
// without a level ("HHMMSS.mmm : text"), for what is printed before the
// logging hub exists.
void zq_print_plain_console_line(const char* text);
void zq_timer_format_time_duration(int64_t ms, int& days, int& hours, int& minutes, int& seconds,
                                   int& milliseconds);

// Seconds, milliseconds and nanoseconds since the Unix epoch.
class ZqRealTime
{
public:
    static void generate(ZqRealTime& out);
    static void generateWithSecondsSinceEpoch(int64_t seconds, ZqRealTime& out);
    static void generateWithMillisecondsSinceEpoch(uint64_t ms, ZqRealTime& out);

    // False, leaving out unchanged, when the conversion fails.
    bool getTimestampUTC(tm& out) const;
    bool getTimestampLocal(tm& out) const;
    void getTimestampNTP(uint32_t& seconds, uint32_t& fraction) const;
    // "HHMMSS.mmm" in local time; the buffer must hold at least 64 bytes.
    void printConsoleLogTimestamp(char* buffer, uint32_t length) const;

    int64_t m_seconds = 0;
    uint32_t m_milliseconds = 0;    // 0..999 within the second
    uint32_t m_nanoseconds = 0;     // 0..999999999 within the second
};

class ZqTimerSystem;
class ZqTimer;

// One list of the service with its lock; a timer only ever sits on its own list.
struct ZqTimerList
{
    LinkedList<ZqTimer> m_timers;
    zq_lock_t m_lock;
};

// A one-shot or periodic timer on a ZqTimerSystem. Its callback runs on the service
// thread while the timer's list lock is held: it must be short and must not set, clear
// or destroy any timer.
class ZqTimer
{
public:
    // Arms for the absolute time expiry_ms on the millisecond clock; re-arming moves it.
    void set(uint64_t expiry_ms, void (*callback)(void*), void* argument);
    // period_ms 0 = one-shot.
    void setGeneric(uint64_t expiry_ms, uint64_t period_ms, void (*callback)(void*), void* argument);
    void setPeriodic(uint64_t period_ms, void (*callback)(void*), void* argument);
    void clear();
    bool getExpiryTime(uint64_t* expiry);
    // Disarms and frees the timer; once it returns, the callback is not running and will not run.
    void Destroy();

private:
    friend class ZqTimerSystem;
    ZqTimer(ZqTimerSystem* service, ZqTimerList* list);
    ~ZqTimer() = default;

    ZqTimerSystem* m_service;
    LinkedListLink<ZqTimer> m_link;
    void (*m_callback)(void*) = nullptr;
    void* m_argument = nullptr;
    uint64_t m_expiry = 0;
    uint64_t m_period = 0;
    ZqTimerList* m_list;
};

class ZqTimerSystem
{
public:
    static constexpr uint32_t NUM_LISTS = 16;

    static ZqTimerSystem* Create(MemoryAllocator* allocator);
    ZqTimer* createTimer();
    // Asks the service thread to end; the thread frees the service after one last pass.
    void Destroy();
    // Frees a service whose thread never started.
    void DeallocateAndDestruct();
    // The first timer of list whose expiry is later than expiry: the insertion point.
    static ZqTimer* getTimerToAddBefore(LinkedList<ZqTimer>* list, uint64_t expiry);

private:
    friend class ZqTimer;
    explicit ZqTimerSystem(MemoryAllocator* allocator);
    ~ZqTimerSystem();
    static void threadMain(void* argument);
    void run();
    // Called by an arming thread after its list lock is released.
    void wakeIfEarlier(uint64_t expiry_ms);
    void releaseTimer(ZqTimer* timer);

    uint64_t m_next_wake_time = 0;
    MemoryAllocator* m_allocator;
    ZqNativeMutex* m_mutex = nullptr;
    ZqNativeInterruptibleWait* m_wait = nullptr;
    ZqTimerList m_lists[NUM_LISTS];
    bool m_lists_initialised = false;
    uint32_t m_next_list_index = 0;
    uint32_t m_num_associated_timers = 0;
    bool m_destroyed = false;
    // Set by arming under the service mutex so that a wake-up meant for a thread that is
    // not yet waiting is not lost.
    bool m_wake_requested = false;
};
