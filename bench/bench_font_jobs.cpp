// Font jobs per second on the font thread: a name laid out (extent) and then
// rendered (bitmap) for text not seen before, and the same requests answered
// from the glyph cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "media/fonts/zq_font.h"

namespace {

const char* kLatinFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* kChineseFont = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";

zq_font_job_queue_t* service()
{
    static zq_font_job_queue_t* q = [] {
        zq_font_job_queue_t* s = zq_font_thread_init(nullptr, 6, "bench");
        if (s != nullptr) {
            zq_font_load(s, 0, kLatinFont);
            zq_font_load(s, 1, kChineseFont);
        }
        return s;
    }();
    return q;
}

bool wait_ready(const zq_font_job_data_t* d, zq_font_job_data_state_t state)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!zq_font_data_ready(d, state)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// One pane name through both jobs; false when the service failed it.
bool lay_out_and_render(const std::u32string& text, uint32_t size)
{
    zq_font_job_queue_t* q = service();
    zq_font_job_data_t* d = zq_font_data_alloc(q);
    if (d == nullptr)
        return false;
    const uint32_t* points = reinterpret_cast<const uint32_t*>(text.data());
    bool ok = zq_font_extent(q, 0, 1, points, uint32_t(text.size()), size, size, d, 0) &&
              wait_ready(d, ZQ_FONT_JOB_DATA_EXTENT) &&
              zq_font_bitmap(q, 0, 1, points, uint32_t(text.size()), size, size, d, 0) &&
              wait_ready(d, ZQ_FONT_JOB_DATA_BITMAP);
    zq_font_data_free(q, d);
    return ok;
}

std::u32string name(uint64_t n, bool chinese)
{
    std::u32string text = chinese ? U"会议室 " : U"Meeting room ";
    for (char c : std::to_string(n))
        text.push_back(char32_t(c));
    return text;
}

void BM_FontJobsNewText(benchmark::State& state)
{
    if (service() == nullptr) {
        state.SkipWithError("no font service");
        return;
    }
    const bool chinese = state.range(0) != 0;
    uint64_t n = 0;
    for (auto _ : state) {
        if (!lay_out_and_render(name(n++, chinese), 32)) {
            state.SkipWithError("font job failed");
            return;
        }
        // Keep the cache from growing across the run; every name is new anyway.
        if (n % 256 == 0) {
            state.PauseTiming();
            zq_font_cache_flush();
            state.ResumeTiming();
        }
    }
    // Two jobs (extent, bitmap) per name.
    state.counters["jobs_per_s"] = benchmark::Counter(double(2 * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FontJobsNewText)->Arg(0)->Arg(1)->ArgName("chinese")->UseRealTime();

void BM_FontJobsFromCache(benchmark::State& state)
{
    if (service() == nullptr || !lay_out_and_render(name(0, false), 32)) {
        state.SkipWithError("no font service");
        return;
    }
    uint64_t n = 0;
    for (auto _ : state) {
        if (!lay_out_and_render(name(0, false), 32)) {
            state.SkipWithError("font job failed");
            return;
        }
        ++n;
    }
    state.counters["requests_per_s"] = benchmark::Counter(double(2 * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FontJobsFromCache)->UseRealTime();

} // namespace
