#pragma once
// One process-wide queue of small work items (a function and up to 32 bytes
// of argument data) that any thread submits and the framework's workers run
// between their other duties. An item reports whether it finished, must run
// again, or must wait; waiting items are parked until waiters are woken.
// Threads waiting for a counter help run queued work meanwhile.

#include <cstdint>

struct media_environment;

#define MAX_DATA_LENGTH 32

typedef uint8_t work_function_return_t;
#define WORK_FUNCTION_NOT_READY 0
#define WORK_FUNCTION_WAIT 1
#define WORK_FUNCTION_FINISHED 2
#define WORK_FUNCTION_FINISHED_ALT 3

typedef work_function_return_t (*work_function)(uint8_t* data, int length);

struct work_queue_profile_callback_t
{
    void (*fn)(void* context, uint64_t elapsed_native_ticks);
    void* context;
};

void work_queue_init(media_environment* environment);
void work_queue_submit(work_function fn, const uint8_t* data, int length, bool worker_only);
// Runs blocks on the calling thread until the run queue is drained.
void work_queue_execute_all(const work_queue_profile_callback_t* profile);
// Returns once *counter >= value, running queued work and sleeping meanwhile.
void work_queue_wait_until_greater_than(volatile int* counter, int value);
void work_queue_wake_waiters();

// Blocks currently parked (for tests and diagnostics).
int work_queue_parked_count();
