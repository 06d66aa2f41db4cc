/*
 * Records timestamped events into a fixed array inside a reference-counted trace, and prints them
 * when the last reference is dropped. latency_trace appends by atomically claiming the next slot,
 * so several threads may add events. latency_trace_reference and latency_trace_destroy move the
 * count up and down, and the final destroy prints, overwrites the marker and frees the block.
 * latency_trace_serialize copies the entries into a byte buffer. Every entry point here accepts a
 * null trace and then does nothing.
 */
#include "media/media_common/latency_trace/latency_trace.h"

#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

#define MARKER LATENCY_TRACE_MARKER
#define MAX_ENTRIES LATENCY_TRACE_MAX_ENTRIES

latency_trace_t* latency_trace_create()
{
    return nullptr;
}

latency_trace_t* latency_trace_create_int()
{
    return nullptr;
}

void latency_trace(latency_trace_t* l, uint32_t type, uint32_t argument)
{
    if (l == nullptr)
        return;
    ZQ_FATAL_ASSERT(l->marker==MARKER);
    // The relaxed fetch-add gives each caller its own slot; claiming one past the array is fatal
    // rather than overwriting.
    const uint32_t n = __atomic_fetch_add(&l->count, 1u, __ATOMIC_RELAXED);
    ZQ_FATAL_ASSERT(n<MAX_ENTRIES);
    l->entries[n].time_us = zq_microsecond_clock();
    l->entries[n].type = type;
    l->entries[n].argument = argument;
}

latency_trace_t* latency_trace_reference(latency_trace_t* l)
{
    if (l == nullptr)
        return nullptr;
    __atomic_fetch_add(&l->references, 1, __ATOMIC_RELAXED);
    return l;
}

void latency_trace_destroy(latency_trace_t* l)
{
    if (l == nullptr)
        return;
    ZQ_FATAL_ASSERT(l->marker==MARKER);
    // Only the caller that takes the count to zero continues. Acquire-release ordering makes the
    // other holders' writes visible before the entries are printed and freed.
    if (__atomic_sub_fetch(&l->references, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    latency_trace_show(l);
    l->marker = 0xdead;
    zq_free(l);
}

void latency_trace_safe_destroy(latency_trace_t** trace)
{
    if (trace == nullptr || *trace == nullptr)
        return;
    // Nulls the caller's pointer after dropping its reference, even when other references keep the
    // trace alive.
    latency_trace_destroy(*trace);
    *trace = nullptr;
}

void latency_trace_show(latency_trace_t* l)
{
    if (l == nullptr)
        return;
    uint32_t n = __atomic_load_n(&l->count, __ATOMIC_RELAXED);
    // count is clamped to the array size before any entry is read.
    if (n > MAX_ENTRIES)
        n = MAX_ENTRIES;
    zq_printf("latency tracer with %d entries\n", int(n));
    for (uint32_t i = 0; i < n; i++) {
        const latency_trace_entry& e = l->entries[i];
        // Times are in microseconds, relative to the first entry and to the one before. For entry
        // 0 the second column is its raw clock value cut to 32 bits.
        const uint32_t since_first = uint32_t(e.time_us - l->entries[0].time_us);
        const uint32_t since_previous = i == 0 ? uint32_t(e.time_us) : uint32_t(e.time_us - l->entries[i - 1].time_us);
        zq_printf("%2d) %32s %010u %010u [%08x]\n", int(i), event_to_name(e.type), since_first, since_previous,
                  e.argument);
    }
}

int32_t latency_trace_serialize(latency_trace_t* l, uint8_t* out, int size)
{
    (void)size;
    if (l == nullptr)
        return 0;
    uint32_t n = __atomic_load_n(&l->count, __ATOMIC_RELAXED);
    if (n > MAX_ENTRIES)
        n = MAX_ENTRIES;
    // The buffer layout is the low byte of the entry count, then the entries copied byte for byte;
    // the returned length is 1 plus that many entry sizes.
    out[0] = uint8_t(n & 0xFF);
    memcpy(out + 1, l->entries, n * sizeof(latency_trace_entry));
    return int32_t(1 + n * sizeof(latency_trace_entry));
}

latency_trace_t* latency_trace_deserialize(const uint8_t* data, int length)
{
    (void)data;
    (void)length;
    return nullptr;
}

const char* event_to_name(uint32_t type)
{
    // Any type not listed prints as unknown.
    switch (type) {
    case 1: return "create";
    case 2: return "propogate";
    case 3: return "h264 enc start";
    case 4: return "h264 enc output slice";
    case 5: return "video i/o camera output";
    case 6: return "display start";
    case 7: return "rtp receive";
    case 8: return "decoder output";
    case 9: return "compose";
    case 16: return "bitmapifier in";
    case 17: return "bitmapifier out";
    case 18: return "h264 decode packet";
    case 19: return "h264 decode slice";
    case 20: return "h264 create surface";
    case 21: return "test";
    default: return "unknown";
    }
}

namespace latency_trace_detail {

latency_trace_t* create_for_test()
{
    // The caller holds the single reference, and the marker is the value that latency_trace and
    // latency_trace_destroy assert on.
    latency_trace_t* l = static_cast<latency_trace_t*>(zq_calloc(sizeof(latency_trace_t), "latency trace"));
    l->references = 1;
    l->marker = MARKER;
    return l;
}

} // namespace latency_trace_detail
