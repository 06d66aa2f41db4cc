#pragma once
// Engine internals shared by its source files.

#include <cstdint>

#include "media/media_common/include/race_annotations.h"
#include "media/media_framework/engine/media_framework.h"

// Process-wide keepalive settings, shared by every instance.
extern uint32_t mf_keepalive_failure_time_ms;
extern uint32_t mf_keepalives_per_report_setting;

// Largest allocations of the message and data-block allocators.
#define MF_MESSAGE_ALLOC_MAX 4096u
#define MF_DATA_BLOCK_ALLOC_MAX (4u * 1024u * 1024u)

inline void mf_worker_set_activity(mf_worker_state_t* w, const char* activity)
{
    if (w != nullptr)
        __atomic_store_n(&w->activity, activity, __ATOMIC_RELAXED);
}

inline uint64_t mf_hr_now(mf_global_context* ctx)
{
    return mf_high_resolution_real_time_clock(ctx);
}

// Longest control text a message can carry inline.
uint32_t mf_message_max_text_length();
// Counts a refusal of an oversized text, payload or data block.
void mf_count_oversize_refusal();

// Scheduler set-up, called by mf_init.
void mf_scheduler_init(mf_global_context* ctx, int index, mf_scheduler_state_t* scheduler);
void mf_worker_state_init(mf_global_context* ctx, mf_worker_state_t* worker, int index);
void mf_worker_thread_entry(void* argument);
// Wakes every worker once, so that one sleeping until upkeep because the
// instance had no object looks again now that it has one.
void mf_wake_idle_workers(mf_global_context* ctx);
// Brings the list's periodic-tasks pass forward to a 90 kHz due time (mf_object.cpp).
void mf_lower_periodic_tasks_due(mf_global_context* ctx, mf_object_list_t* list, uint64_t due90);
// Marks the instance's atomic-only words for valgrind's race detector; before
// any other thread can reach the instance.
void mf_mark_atomic_words(mf_global_context* ctx);
void mf_monitor_thread_entry(void* argument);

// Status text through the callback, with the error "sad" log line.
void mf_voutputf(mf_global_context* ctx, mf_object_handle_t object, mf_status_t type, const char* fmt,
                 __builtin_va_list arguments);
void mf_send_status(mf_global_context* ctx, mf_object_handle_t object, mf_status_t type, const char* text);

// Debug commands of the framework.
void mf_register_debug_commands(mf_global_context* ctx);
