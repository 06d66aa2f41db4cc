#pragma once
// A trace record that media objects copy from their owner: its first two words
// go first to its function, then a format and its arguments. A null function
// means no tracing.
struct zq_trace_stuff
{
    void* context1;
    void* context2;
    void* spare;
    void (*fn)(void* context1, void* context2, const char* format, ...);
};
