#pragma once
// Platform layer: start-up hooks, the runtime allocator, detached named
// threads, thread-local storage, sleeping, native locks and the monotonic clock.

#include <atomic>
#include <cstdint>

class MemoryAllocator;

typedef struct ZqNativeMutexImplementation ZqNativeMutex;
typedef struct ZqNativeSemaphoreImplementation ZqNativeSemaphore;
typedef struct ZqNativeInterruptibleWaitImplementation ZqNativeInterruptibleWait;
typedef struct ZqNativeCondImplementation ZqNativeCond;

// Process-wide settings and counters.
extern MemoryAllocator* zq_environment_memory_allocator;
extern bool zq_environment_use_named_threads;
extern ZqNativeMutex* zq_environment_mutex_list_mutex;
extern bool zq_thread_start_output_enabled;  // debugging switch, off
extern std::atomic<uint32_t> zq_thread_num_started;
extern std::atomic<uint32_t> zq_thread_num_finished;

// Start-up hooks, called from the main thread before any other thread exists.
void zq_native_environment_initialise();
void zq_environment_initialise_multithreading(MemoryAllocator* allocator, bool named_threads);
void zq_environment_initialise_networking();

// Threads. Callers pass their own source place; a null name names the
// thread after it ("file:line", cut to the kernel's 15 characters).
bool zq_thread_start_impl(void (*fn)(void*), void* arg, const char* name, const char* file, int line,
                          const char* function);
bool zq_native_thread_start(void (*fn)(void*), void* arg, bool set_name, const char* name, const char* file,
                            int line, const char* function);
uint64_t zq_native_thread_get_self();
void zq_sleep(uint32_t ms);
void zq_yield();
void zq_barrier();

// Thread-local storage.
uint32_t zq_thread_local_storage_key_create();
void zq_thread_local_storage_key_destroy(uint32_t key);
bool zq_thread_local_storage_set_value(uint32_t key, void* value);
void* zq_thread_local_storage_get_value(uint32_t key);

// Native mutex (not recursive). Lock, unlock and destroy return true or do not return.
ZqNativeMutex* zq_native_mutex_create(bool adaptive);
bool zq_native_mutex_destroy(ZqNativeMutex* mutex);
bool zq_native_mutex_lock(ZqNativeMutex* mutex);
bool zq_native_mutex_trylock(ZqNativeMutex* mutex);
bool zq_native_mutex_unlock(ZqNativeMutex* mutex);

// Native counting semaphore.
ZqNativeSemaphore* zq_native_semaphore_create(uint32_t initial_count);
bool zq_native_semaphore_destroy(ZqNativeSemaphore* semaphore);
void zq_native_semaphore_wait(ZqNativeSemaphore* semaphore);
bool zq_native_semaphore_timed_wait(ZqNativeSemaphore* semaphore, uint32_t ms);
void zq_native_semaphore_post(ZqNativeSemaphore* semaphore);

// Interruptible wait: one timed wait with a native mutex the caller holds.
ZqNativeInterruptibleWait* zq_native_interruptible_wait_create();
bool zq_native_interruptible_wait_destroy(ZqNativeInterruptibleWait* wait);
void zq_native_interruptible_wait_wait(ZqNativeInterruptibleWait* wait, uint32_t ms, ZqNativeMutex* held_mutex);
void zq_native_interruptible_wait_interrupt(ZqNativeInterruptibleWait* wait);

// Native condition variable (no timed wait).
ZqNativeCond* zq_native_cond_create();
bool zq_native_cond_destroy(ZqNativeCond* cond);
bool zq_native_cond_wait(ZqNativeCond* cond, ZqNativeMutex* held_mutex);
bool zq_native_cond_signal(ZqNativeCond* cond);
bool zq_native_cond_broadcast(ZqNativeCond* cond);

// Native clock (CLOCK_MONOTONIC in nanoseconds) and process information.
uint64_t zq_native_clock_frequency();
uint64_t zq_native_clock_value();
void zq_native_clock_to_ntp(uint32_t* seconds, uint32_t* fraction, uint64_t clock_value);
bool zq_file_handles_get_use_count(uint32_t* count, bool system_wide);
