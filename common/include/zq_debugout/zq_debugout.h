#pragma once
// Debug-out rings: each media thread keeps a small ring of its latest trace
// entries (label, time-stamp counter, four values) that the crash handler
// prints after a fatal signal. Writing an entry takes no lock.

#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <x86intrin.h>

class MemoryAllocator;

#define ZQ_DEBUGOUT_MARKER_VALUE 0x12345678u

struct zq_debugout_entry
{
    uint64_t timestamp;   // time-stamp counter
    const char* label;    // null in an entry never written
    uint32_t values[4];   // v0..v3; dbgout64 stores two 64-bit values here
};

// One thread's state; the ring follows the header in the same block.
struct zq_debugout_state
{
    const char* name;
    uint32_t marker;
    MemoryAllocator* allocator;
    uint32_t write_index;   // entries ever written, wraps at 2^32
    uint32_t entry_count;   // a power of two
    zq_debugout_state* next;
    zq_debugout_entry entries[1];
};

// Bytes of a state with its first entry: what a dump probes before reading it.
constexpr uint32_t ZQ_DEBUGOUT_STATE_PROBE_SIZE = sizeof(zq_debugout_state);

extern int32_t debugout_key;
extern std::atomic<bool> zq_debugout_key_ready;

typedef void (*zq_debugout_printer)(void* context, bool also_to_stdout, const char* format, ...);

void zq_debugout_init();
// entry_count must be a non-zero power of two; a second call on a thread changes nothing.
void zq_debugout_thread_init(const char* name, MemoryAllocator* allocator, uint32_t entry_count);
// Writes every ring, the exit message, a note and a backtrace; only the first call does anything.
void zq_debugout_dump(const char* exit_message, zq_debugout_printer printer, void* context);
void dump_backtrace(zq_debugout_printer printer, void* context);
// Head of the list of every thread's state (appended, never removed).
zq_debugout_state* zq_debugout_state_list();

inline zq_debugout_entry* zq_debugout_next_entry(const char* label)
{
    if (!zq_debugout_key_ready.load(std::memory_order_acquire))
        return nullptr;
    zq_debugout_state* dbg_state =
        static_cast<zq_debugout_state*>(zq_thread_local_storage_get_value(static_cast<uint32_t>(debugout_key)));
    if (dbg_state == nullptr)
        return nullptr;
    ZQ_FATAL_ASSERT(dbg_state->marker==ZQ_DEBUGOUT_MARKER_VALUE);
    const uint32_t slot =
        __atomic_fetch_add(&dbg_state->write_index, 1u, __ATOMIC_RELAXED) & (dbg_state->entry_count - 1);
    zq_debugout_entry* entry = &dbg_state->entries[slot];
    entry->timestamp = __rdtsc();
    entry->label = label;
    return entry;
}

inline void dbgout(const char* label, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3)
{
    zq_debugout_entry* entry = zq_debugout_next_entry(label);
    if (entry == nullptr)
        return;
    entry->values[0] = v0;
    entry->values[1] = v1;
    entry->values[2] = v2;
    entry->values[3] = v3;
}

inline void dbgout64(const char* label, uint64_t v0, uint64_t v1)
{
    zq_debugout_entry* entry = zq_debugout_next_entry(label);
    if (entry == nullptr)
        return;
    memcpy(&entry->values[0], &v0, sizeof(v0));
    memcpy(&entry->values[2], &v1, sizeof(v1));
}
