/*
 * Keeps process-wide tallies of session, media and codec records made and freed, and returns all
 * six as one struct so callers can compare two snapshots.
 */
#include "common/session_description/session_description.h"
#include "common/session_description/session_description_internal.h"

#include <atomic>

namespace
{
// One slot per counter enumerator; SD_COUNTER_COUNT sizes the array, so an enumerator added before
// it gets a slot. Static storage starts every slot at zero.
std::atomic<uint64_t> g_counters[SD_COUNTER_COUNT];
}

void session_description_count(SESSION_DESCRIPTION_COUNTER counter)
{
    // Relaxed order is enough because only the totals are read, never used to order other memory.
    // The counter must be below SD_COUNTER_COUNT.
    g_counters[counter].fetch_add(1, std::memory_order_relaxed);
}

// Each slot is loaded on its own, so a snapshot taken while other threads allocate may mix counts
// from slightly different moments.
SessionDescriptionAllocationDebug getSessionDescriptionAllocationDebug()
{
    SessionDescriptionAllocationDebug result;
    result.sessionDescriptionsAllocated = g_counters[SD_COUNTER_SESSION_ALLOCATED].load(std::memory_order_relaxed);
    result.sessionDescriptionsFreed = g_counters[SD_COUNTER_SESSION_FREED].load(std::memory_order_relaxed);
    result.mediaDescriptionsAllocated = g_counters[SD_COUNTER_MEDIA_ALLOCATED].load(std::memory_order_relaxed);
    result.mediaDescriptionsFreed = g_counters[SD_COUNTER_MEDIA_FREED].load(std::memory_order_relaxed);
    result.mediaCodecsAllocated = g_counters[SD_COUNTER_CODEC_ALLOCATED].load(std::memory_order_relaxed);
    result.mediaCodecsFreed = g_counters[SD_COUNTER_CODEC_FREED].load(std::memory_order_relaxed);
    return result;
}
