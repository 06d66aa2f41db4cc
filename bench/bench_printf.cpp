// The printf engine against glibc snprintf on the same bounded buffer.
// Goal: the engine is not slower than glibc.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "common/text_utils/zq_printf.h"

namespace
{

// Large enough that no format here is truncated, so both sides write their whole output.
constexpr unsigned BUFFER_SIZE = 512;

// Formats pass through here so that the compiler cannot replace a glibc call
// with its own inline copy; the engine gets the same treatment.
const char* opaque(const char* format)
{
    // Passing the pointer through DoNotOptimize makes the format an unknown value, so neither call
    // can be specialised for a constant format.
    benchmark::DoNotOptimize(format);
    return format;
}

void BM_EngineDecimal(benchmark::State& state)
{
    char out[BUFFER_SIZE];
    // Incrementing the value each iteration gives fresh input, so no result can be reused.
    int value = 123456789;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(zq_sprintf(out, sizeof(out), opaque("%d"), value));
        // Marking the buffer as used keeps the writes into it from being dropped.
        benchmark::DoNotOptimize(out);
        value++;
    }
}
BENCHMARK(BM_EngineDecimal);

void BM_GlibcDecimal(benchmark::State& state)
{
    char out[BUFFER_SIZE];
    int value = 123456789;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(snprintf(out, sizeof(out), opaque("%d"), value));
        benchmark::DoNotOptimize(out);
        value++;
    }
}
BENCHMARK(BM_GlibcDecimal);

void BM_EngineString(benchmark::State& state)
{
    char out[BUFFER_SIZE];
    // The string stays constant; this measures copying a 38-character argument.
    const char* text = "sip:recorder@example.com;transport=tls";
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(zq_sprintf(out, sizeof(out), opaque("%s"), text));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_EngineString);

void BM_GlibcString(benchmark::State& state)
{
    char out[BUFFER_SIZE];
    const char* text = "sip:recorder@example.com;transport=tls";
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(snprintf(out, sizeof(out), opaque("%s"), text));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_GlibcString);

void BM_EngineHexPadded(benchmark::State& state)
{
    char out[BUFFER_SIZE];
    // With "%08x", 0xBEEF formats as "0000beef", so this measures zero padding as well as hex
    // conversion.
    unsigned value = 0xBEEF;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(zq_sprintf(out, sizeof(out), opaque("%08x"), value));
        benchmark::DoNotOptimize(out);
        value++;
    }
}
BENCHMARK(BM_EngineHexPadded);

void BM_GlibcHexPadded(benchmark::State& state)
{
    char out[BUFFER_SIZE];
    unsigned value = 0xBEEF;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(snprintf(out, sizeof(out), opaque("%08x"), value));
        benchmark::DoNotOptimize(out);
        value++;
    }
}
BENCHMARK(BM_GlibcHexPadded);

// A log line: logger name, call number, text, a 64-bit counter and a port.
void BM_EngineLogLine(benchmark::State& state)
{
    char out[BUFFER_SIZE];
    uint64_t counter = 1234567890123ull;
    for (auto _ : state)
    {
        // %L64u is the engine's 64-bit unsigned form, matched by %llu on the glibc side; %5u of
        // 32768 fills the width exactly, and %08X of 0xCAFE gives "0000CAFE".
        benchmark::DoNotOptimize(zq_sprintf(out, sizeof(out), opaque("[%s] call %u: %s (packets %L64u, port %5u, ssrc %08X)"),
                                            "CMGR", 42u, "media started", counter, 32768u, 0xCAFEu));
        benchmark::DoNotOptimize(out);
        counter++;
    }
}
BENCHMARK(BM_EngineLogLine);

void BM_GlibcLogLine(benchmark::State& state)
{
    char out[BUFFER_SIZE];
    // unsigned long long is used here to match %llu, while the engine side keeps uint64_t for
    // %L64u.
    unsigned long long counter = 1234567890123ull;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(snprintf(out, sizeof(out), opaque("[%s] call %u: %s (packets %llu, port %5u, ssrc %08X)"),
                                          "CMGR", 42u, "media started", counter, 32768u, 0xCAFEu));
        benchmark::DoNotOptimize(out);
        counter++;
    }
}
BENCHMARK(BM_GlibcLogLine);

} // namespace
