// 1080p pictures from a pipe_source in one framework to a pipe_sink in
// another of this process, through the in-process pipe transport to a
// consumer that takes them whole, beside two plain copies of the same
// planes (the pipe copies each picture twice: into the transport's packed
// block and into the sink's new picture). Up to three pictures in flight,
// so that the source's queue of eight never drops one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/media_framework/pipe_sink/mf_pipe_sink.h"
#include "media/media_framework/pipe_source/mf_pipe_source.h"
#include "media/video/include/video_connection.h"
#include "media/video/videosurface/videosurface.h"

namespace {

constexpr mf_handle_t kProducer = 0xBEEF0031;
constexpr mf_handle_t kConsumer = 0xBEEF0032;
constexpr mf_object_handle_t kPipe = 0x7700;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr uint64_t kInFlight = 3;

void on_status(mf_handle_t, mf_object_handle_t, mf_status_t, const char*) {}
void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

template <typename F>
bool wait_for(F condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

mf_object_t* create(mf_global_context* ctx, const char* type)
{
    if (!mf_object_submit_create(ctx, kPipe, type, type))
        return nullptr;
    mf_object_t* o = nullptr;
    wait_for([&] {
        o = mf_find_object(ctx, kPipe);
        return o != nullptr && o->status_created != 0 && o->state != nullptr;
    });
    return o;
}

// The sender sleeps until the consumer has taken a picture: a spinning
// sender would take a core from the workers it measures.
std::mutex g_delivery_lock;
std::condition_variable g_delivery;
std::atomic<uint64_t> g_delivered{0};
std::atomic<int> g_delivered_width{0};
void consumer_add(void*, videosurface* s)
{
    g_delivered_width.store(s->width, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(g_delivery_lock);
    g_delivered.fetch_add(1, std::memory_order_release);
    g_delivery.notify_one();
}

// What the producer's notification does: a run of the source.
void run_source(mf_global_context* ctx, mf_object_t* source)
{
    mf_object_post_run(ctx, source, false);
    mf_schedule_object(ctx, source, 0);
}

// A run asked for while the source runs may merge with that run, which
// sends two pictures at most: ask again when nothing came for a while.
bool wait_delivered_above(uint64_t count, mf_global_context* ctx, mf_object_t* source)
{
    for (int i = 0; i < 3000; i++) {
        {
            std::unique_lock<std::mutex> lock(g_delivery_lock);
            if (g_delivery.wait_for(lock, std::chrono::milliseconds(10), [&] { return g_delivered.load() > count; }))
                return true;
        }
        run_source(ctx, source);
    }
    return false;
}
void consumer_wish(void*, video_backchannel_data_t* d)
{
    d->max_size_present = 1;  // width 0: the picture as it is
    d->consumer_count_present = 1;
    d->num_consumers = 1;
}

videosurface* picture()
{
    videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, kWidth, kHeight, 0);
    for (int r = 0; r < kHeight; r++)
        for (int x = 0; x < kWidth; x++)
            s->y[r * s->stride_y + x] = uint8_t(x + r);
    for (int r = 0; r < kHeight / 2; r++) {
        memset(s->u + r * s->stride_uv, 0x80, kWidth / 2);
        memset(s->v + r * s->stride_uv, r & 0xff, kWidth / 2);
    }
    return s;
}

void BM_PipeSourceToSink1080p(benchmark::State& state)
{
    static bool started = [] {
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* a = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(a, true);
        mf_load();
        mf_init(a, on_status, on_data, "bench pipe producer", kProducer, "set_affinity=0", nullptr);
        mf_init(a, on_status, on_data, "bench pipe consumer", kConsumer, "set_affinity=0", nullptr);
        return true;
    }();
    (void)started;
    mf_global_context* producer_ctx = mf_get_global_context(kProducer);
    mf_global_context* consumer_ctx = mf_get_global_context(kConsumer);
    mf_object_t* source = create(producer_ctx, "pipe_source");
    mf_object_t* sink = create(consumer_ctx, "pipe_sink");
    if (source == nullptr || sink == nullptr) {
        state.SkipWithError("pipe objects not created");
        return;
    }
    const std::string add = "add_dest\nmf_handle " + std::to_string(kConsumer);
    mf_object_submit_control(producer_ctx, kPipe, add.c_str(), uint32_t(add.size()), nullptr, 0);
    wait_for([&] { return source->queues[MF_QUEUE_COMMAND].processed > 0; });

    video_output_t producer;
    video_output_init(&producer, nullptr, nullptr);
    video_connect(&producer, mf_pipe_source_get_input(producer_ctx, source, 0));
    video_input_t consumer;
    video_input_init(&consumer, nullptr, consumer_add, consumer_wish, nullptr);
    video_output_t* sink_out = mf_pipe_sink_get_output(consumer_ctx, sink, 0);
    video_connect(sink_out, &consumer);

    videosurface* p = picture();
    const uint64_t base = g_delivered.load();
    uint64_t sent = 0;
    for (auto _ : state) {
        if (sent >= kInFlight && !wait_delivered_above(base + sent - kInFlight, producer_ctx, source)) {
            state.SkipWithError("pictures stopped arriving");
            break;
        }
        video_output_add_surface(&producer, p);
        run_source(producer_ctx, source);
        sent++;
    }
    if (sent > 0)
        wait_delivered_above(base + sent - 1, producer_ctx, source);
    state.counters["pictures_per_s"] =
        benchmark::Counter(double(g_delivered.load() - base), benchmark::Counter::kIsRate);
    state.counters["lost"] = double(sent - (g_delivered.load() - base));
    state.counters["delivered_width"] = double(g_delivered_width.load());
    state.SetBytesProcessed(int64_t(sent) * kWidth * kHeight * 3 / 2);

    video_disconnect(sink_out);
    video_disconnect(&producer);
    videosurface_destroy(p);
    mf_object_submit_destroy(producer_ctx, kPipe);
    mf_object_submit_destroy(consumer_ctx, kPipe);
    wait_for([&] { return mf_find_object(producer_ctx, kPipe) == nullptr && mf_find_object(consumer_ctx, kPipe) == nullptr; });
}

// The floor the pipe is held to: the planes copied packed into one block,
// then that block copied again.
void BM_TwoPlaneCopies1080p(benchmark::State& state)
{
    videosurface* p = picture();
    const size_t luma = size_t(kWidth) * kHeight;
    const size_t chroma = luma / 4;
    std::vector<uint8_t> packed(luma + 2 * chroma), copy(luma + 2 * chroma);
    for (auto _ : state) {
        uint8_t* at = packed.data();
        for (int r = 0; r < kHeight; r++, at += kWidth)
            memcpy(at, p->y + r * p->stride_y, kWidth);
        for (uint8_t* plane : {p->u, p->v})
            for (int r = 0; r < kHeight / 2; r++, at += kWidth / 2)
                memcpy(at, plane + r * p->stride_uv, kWidth / 2);
        memcpy(copy.data(), packed.data(), packed.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.counters["pictures_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packed.size()));
    videosurface_destroy(p);
}

} // namespace

BENCHMARK(BM_PipeSourceToSink1080p)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TwoPlaneCopies1080p)->UseRealTime()->MinTime(2.0);
