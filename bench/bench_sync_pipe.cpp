// The sync pipe writing 1080p pictures into a drained pipe beside a plain
// writev loop of the same planes in the same program: CPU per picture of the
// writing side, heap allocations per picture (no scaling), and the framework
// worker's time per 10 ms audio step.
#include <benchmark/benchmark.h>

#include "bench/bench_allocation_counter.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/media_framework/sync_pipe/mf_sync_pipe.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Handle under which mf_init registers the framework; mf_get_global_context must look it up with
// the same value.
constexpr mf_handle_t kFramework = 0xBEEF0009;
constexpr int kW = 1920, kH = 1080;

// Callbacks handed to mf_init that ignore every status and data report.
void on_status(mf_handle_t, mf_object_handle_t, mf_status_t, const char*) {}
void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

mf_global_context* framework()
{
    // Static local, built once on the first call from any benchmark; every later call, including
    // the plain writev benchmark, reuses the same framework and its threads. Inside, the
    // environment, allocator and multithreading come before the framework is loaded and
    // initialised.
    static mf_global_context* ctx = [] {
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* a = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(a, true);
        mf_load();
        mf_init(a, on_status, on_data, "bench", kFramework, "set_affinity=0", nullptr);
        return mf_get_global_context(kFramework);
    }();
    return ctx;
}

uint64_t thread_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Seconds and nanoseconds folded into one nanosecond count, e.g. 2 s and 500 ns give
    // 2000000500.
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t process_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// A pipe whose reader discards everything as fast as it comes.
struct drained_pipe
{
    drained_pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            abort();
        // Asks for a 1 MiB pipe buffer. A 1080p YUV420 picture is 1920*1080*1.5 = 3110400 bytes,
        // so one picture still takes about three buffer fills. The result is not checked, so the
        // default size stays if the request is refused.
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
        read_fd = fds[0];
        write_fd = fds[1];
        reader = std::thread([this] {
            std::vector<uint8_t> buf(1 << 20);
            // read returns 0 once every write end is closed, which ends the loop. Only then does
            // the reader store its own thread clock, so reader_cpu holds the reader's total only
            // after it has finished.
            while (read(read_fd, buf.data(), buf.size()) > 0) {
            }
            reader_cpu.store(thread_cpu_ns());
        });
    }
    ~drained_pipe()
    {
        // A write_fd of -1 marks a write end the caller has already closed. Closing before the
        // join is what lets the reader reach end of file; joining first would block for ever.
        if (write_fd >= 0)
            close(write_fd);
        if (reader.joinable())
            reader.join();
        close(read_fd);
    }
    int read_fd, write_fd;
    std::thread reader;
    std::atomic<uint64_t> reader_cpu{0};
};

videosurface* picture()
{
    videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, kW, kH, 0);
    // Each luma row is filled with its row number modulo 256 across the visible 1920 bytes only,
    // leaving stride padding untouched. Chroma rows are set to 128, the neutral value.
    for (int r = 0; r < kH; r++)
        memset(s->y + r * s->stride_y, r & 0xFF, kW);
    for (int r = 0; r < kH / 2; r++) {
        memset(s->u + r * s->stride_uv, 128, kW / 2);
        memset(s->v + r * s->stride_uv, 128, kW / 2);
    }
    return s;
}

void BM_SyncPipeVideo(benchmark::State& state)
{
    mf_global_context* ctx = framework();
    // Google Benchmark may call this function several times for one benchmark, and each call
    // creates its own sync_pipe object under the next handle.
    static mf_object_handle_t next = 0x700;
    const mf_object_handle_t handle = ++next;
    mf_object_submit_create(ctx, handle, "sync_pipe", "bench");
    mf_object_t* o = mf_find_object(ctx, handle);
    // The state is set only once the framework has processed the create request, so this spins
    // until it appears.
    while (o->state == nullptr)
        std::this_thread::yield();
    auto* c = static_cast<mf_sync_pipe_context_t*>(o->state);
    uint64_t cpu_before = 0, cpu_after = 0, own_cpu = 0, readers_cpu = 0;
    uint32_t pictures = 0;
    {
        drained_pipe video, audio;
        c->video_fd = video.write_fd;
        c->audio_fd = audio.write_fd;
        c->enabled = 1;
        videosurface* s = picture();
        s->metadata.ssrc = 1;
        cpu_before = process_cpu_ns();
        const uint64_t own_before = thread_cpu_ns();
        ZqBench::AllocationCounter allocations(state, "allocations_per_picture");
        for (auto _ : state) {
            // Timestamps step by 3000 per picture, so picture n carries n*3000.
            s->metadata.timestamp = uint64_t(pictures) * 3000;
            sync_pipe_add_surface(c, s);
            pictures++;
            // Waits for the object's sent-surface count to reach this picture, so each iteration
            // covers the whole write of its picture. The acquire load makes that count visible to
            // this thread.
            while (__atomic_load_n(&c->surfaces_sent, __ATOMIC_ACQUIRE) < pictures)
                std::this_thread::yield();
        }
        own_cpu = thread_cpu_ns() - own_before;
        cpu_after = process_cpu_ns();
        // The pipe is switched off and given -1 descriptors before the pipes close below, so the
        // context keeps no descriptor number that is about to be released.
        c->enabled = 0;
        c->video_fd = c->audio_fd = -1;
        videosurface_destroy(s);
        // The write ends are closed and marked -1 here, and the readers joined, so reader_cpu is
        // final before it is read; the destructors then skip both steps.
        close(video.write_fd);
        close(audio.write_fd);
        video.write_fd = audio.write_fd = -1;
        video.reader.join();
        audio.reader.join();
        readers_cpu = video.reader_cpu.load() + audio.reader_cpu.load();
    }
    // What the process spent beyond the waiting benchmark thread and the readers.
    state.counters["writer_cpu_us_per_picture"] =
        double(cpu_after - cpu_before - own_cpu - readers_cpu) / 1000.0 / pictures;
    // Destroyed after the pipes are gone. Waiting until the object can no longer be found keeps it
    // from overlapping the next run's object.
    mf_object_submit_destroy(ctx, handle);
    while (mf_find_object(ctx, handle) != nullptr)
        std::this_thread::yield();
}
// Real time, because the writing happens on the framework's threads while this thread mostly
// yields.
BENCHMARK(BM_SyncPipeVideo)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlainWritevVideo(benchmark::State& state)
{
    framework();  // the same threads run in the background
    drained_pipe video;
    videosurface* s = picture();
    // 1080 entries, enough for the tallest plane; the chroma planes use only the first 540.
    std::vector<iovec> iov(kH);
    uint32_t pictures = 0;
    const uint64_t cpu_before = process_cpu_ns();
    for (auto _ : state) {
        struct plane
        {
            uint8_t* base;
            int stride, rows, bytes;
        } planes[3] = {{s->y, s->stride_y, kH, kW}, {s->u, s->stride_uv, kH / 2, kW / 2},
                       {s->v, s->stride_uv, kH / 2, kW / 2}};
        for (const plane& p : planes) {
            // One entry per row, covering the visible width only, so stride padding is never
            // written.
            for (int r = 0; r < p.rows; r++)
                iov[r] = {p.base + ptrdiff_t(r) * p.stride, size_t(p.bytes)};
            // Chunks of at most 1024 entries, Linux's limit per writev call. Luma goes out as 1024
            // + 56 rows, and each chroma plane as one call of 540.
            for (int done = 0; done < p.rows; done += 1024) {
                const int n = p.rows - done < 1024 ? p.rows - done : 1024;
                benchmark::DoNotOptimize(writev(video.write_fd, iov.data() + done, n));
            }
        }
        pictures++;
    }
    const uint64_t cpu_after = process_cpu_ns();
    close(video.write_fd);
    video.write_fd = -1;
    video.reader.join();
    state.counters["writer_cpu_us_per_picture"] =
        double(cpu_after - cpu_before - video.reader_cpu.load()) / 1000.0 / pictures;
    videosurface_destroy(s);
}
BENCHMARK(BM_PlainWritevVideo)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One periodic run of the audio step with a long picture span: up to 32 steps.
void BM_SyncPipeAudioStep(benchmark::State& state)
{
    mf_global_context* ctx = framework();
    static mf_object_handle_t next = 0x7000;
    const mf_object_handle_t handle = ++next;
    mf_object_submit_create(ctx, handle, "sync_pipe", "bench");
    mf_object_t* o = mf_find_object(ctx, handle);
    while (o->state == nullptr)
        std::this_thread::yield();
    auto* c = static_cast<mf_sync_pipe_context_t*>(o->state);
    // Only an audio pipe is attached; video_fd keeps whatever value the object gave it.
    drained_pipe audio;
    c->audio_fd = audio.write_fd;
    c->enabled = 1;
    uint64_t time = 0;
    for (auto _ : state) {
        // Pictures just ahead of the audio: one 20 ms step per run, as on a call.
        zq_lock(&c->lock);
        // The picture span is reset before every run, so each periodic run starts from the same
        // span.
        c->first_surface_time = 0;
        c->last_surface_time = c->audio_time;
        zq_unlock(&c->lock);
        const uint64_t start = thread_cpu_ns();
        // The step runs directly on the benchmark thread, with a time that grows by 900 per
        // iteration.
        mf_sync_pipe_periodic_run(ctx, o, time);
        benchmark::DoNotOptimize(thread_cpu_ns() - start);
        time += 900;
    }
    // Disabled and detached before the object is destroyed and before the audio pipe closes at the
    // end of the scope.
    c->enabled = 0;
    c->audio_fd = -1;
    mf_object_submit_destroy(ctx, handle);
    while (mf_find_object(ctx, handle) != nullptr)
        std::this_thread::yield();
}
// No UseRealTime, unlike the video benchmark, because here the measured work runs on the calling
// thread.
BENCHMARK(BM_SyncPipeAudioStep)->Unit(benchmark::kMicrosecond);

} // namespace
