#pragma once
// Latency trace: a reference-counted list of timestamped trace points that
// can travel with one picture or packet through the pipeline. No trace is
// ever created in this program (creation returns null) and every operation
// accepts the null trace; the operations still define a real trace.

#include <cstdint>

#define LATENCY_TRACE_MAX_ENTRIES 128
#define LATENCY_TRACE_MARKER 0xbeef7654u

struct latency_trace_entry
{
    uint64_t time_us;
    uint32_t type;
    uint32_t argument;
};

struct latency_trace
{
    int32_t references;
    uint32_t marker;
    uint32_t count;
    latency_trace_entry entries[LATENCY_TRACE_MAX_ENTRIES];
};
typedef struct latency_trace latency_trace_t;

latency_trace_t* latency_trace_create();
latency_trace_t* latency_trace_create_int();
void latency_trace(latency_trace_t* trace, uint32_t type, uint32_t argument);
latency_trace_t* latency_trace_reference(latency_trace_t* trace);
void latency_trace_destroy(latency_trace_t* trace);
void latency_trace_safe_destroy(latency_trace_t** trace);
void latency_trace_show(latency_trace_t* trace);
int32_t latency_trace_serialize(latency_trace_t* trace, uint8_t* out, int size);
latency_trace_t* latency_trace_deserialize(const uint8_t* data, int length);
const char* event_to_name(uint32_t type);

namespace latency_trace_detail {
// A real trace from the media environment's allocator, for tests of the non-null paths.
latency_trace_t* create_for_test();
}
