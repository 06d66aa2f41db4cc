// Recorder load on one worker: N calls, each an audio decoder (Speex 16 kHz),
// a video decoder (H.264 640x360 30 fps, about 600 kbit/s), a 1280x720
// compose and a sync pipe writing into pipes that this program drains. The
// streams (bench_recorder_streams.h) are replayed from memory as RTP.
//
// Two ways of driving the same engines, each holding N calls for a few
// seconds:
// - BM_RecorderLoad: the object types on one framework worker, fed through
//   mf_data and connected by the framework;
// - BM_RecorderPlainLoop: the engines behind the same objects (made and
//   configured by the same control texts, then left alone by the framework)
//   driven by one plain loop thread of this program: packets straight into
//   the decoders, decoder runs, the compose's frame clock and the sync pipe's
//   10 ms step called directly.
// Each run reports the slowest compose's pictures per second, the p99
// lateness of the sync pipes' 10 ms audio steps against their nominal times,
// the CPU share of the thread doing the work, and "ok" (every compose at
// 29 to 31 pictures/s and that p99 at 5 ms or less). BM_RecorderCapacity,
// run last, gives the most calls each way kept "ok" and their ratio, and the
// same for the pictures alone.
//
// The framework looks for due periodic runs every 5 ms unless its options
// say otherwise; ZQ_BENCH_PERIODIC_CHECK_MS sets that interval for a run.
// Lateness on a machine busy with other work follows the time the working
// thread waits for a CPU ("work_runqueue_wait_share"); ZQ_BENCH_RT_PRIORITY
// runs the working thread and the packet feeder at that SCHED_FIFO priority,
// so that only this program's own work makes its steps late.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_recorder_framework.h"
#include "bench/bench_recorder_streams.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/audio/audio_decoder/audio_decoder.h"
#include "media/audio/include/audio_connection.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/media_framework/audio_decoder/mf_audio_decoder.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/media_framework/sync_pipe/mf_sync_pipe.h"
#include "media/media_framework/video_compose/mf_video_compose.h"
#include "media/media_framework/video_decoder/mf_video_decoder.h"
#include "media/mf_remote/routing/mf_remote.h"
#include "media/video/include/video_connection.h"
#include "media/video/video_compose/video_compose.h"
#include "media/video/video_decoder/video_decoder.h"

namespace {

using namespace bench_recorder;
using Clock = std::chrono::steady_clock;

constexpr size_t kPictureBytes = 1280 * 720 * 3 / 2;
constexpr double kAudioBytesPerSecond = 48000.0 * 2;  // the sync pipe's s16le mono at 48 kHz
constexpr double kWarmup = 3.0, kMeasure = 4.0;  // the last call starts within 2 s

// ---- one framework, one worker ----

// Lateness of the sync pipes' 10 ms audio steps: how far past its nominal
// time (90 kHz) each step was called, kept while g_recording.
std::mutex g_lateness_lock;
std::vector<uint64_t> g_lateness;
std::atomic<bool> g_recording{false};

void record_lateness(uint64_t now, uint64_t nominal_time)
{
    if (!g_recording.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> lock(g_lateness_lock);
    g_lateness.push_back(now > nominal_time ? now - nominal_time : 0);
}

uint64_t timed_periodic_run(mf_global_context* ctx, mf_object_t* o, uint64_t nominal_time)
{
    record_lateness(mf_90khz_clock(ctx), nominal_time);
    return mf_sync_pipe_call_table.periodic_run(ctx, o, nominal_time);
}

mf_object_call_table_t timed_sync_pipe()
{
    mf_object_call_table_t t = mf_sync_pipe_call_table;
    t.name = "bench_timed_sync_pipe";
    t.periodic_run = timed_periodic_run;
    return t;
}
const mf_object_call_table_t kTimedSyncPipe = timed_sync_pipe();

// A type's table without the slots through which the framework drives it:
// the object is made, takes its control texts and is destroyed by the
// framework, while the plain loop drives the engine behind it.
mf_object_call_table_t engine_only(const mf_object_call_table_t& real, const char* name)
{
    mf_object_call_table_t t = real;
    t.name = name;
    t.process_rtp = nullptr;
    t.process_data = nullptr;
    t.run = nullptr;
    t.periodic_run = nullptr;
    t.periodic_tasks = nullptr;
    return t;
}
const mf_object_call_table_t kEngineAudioDecoder = engine_only(mf_audio_decoder_call_table, "bench_engine_audio_decoder");
const mf_object_call_table_t kEngineVideoDecoder = engine_only(mf_video_decoder_call_table, "bench_engine_video_decoder");
const mf_object_call_table_t kEngineVideoCompose = engine_only(mf_video_compose_call_table, "bench_engine_video_compose");
const mf_object_call_table_t kEngineSyncPipe = engine_only(mf_sync_pipe_call_table, "bench_engine_sync_pipe");

mf_handle_t framework()
{
    static mf_handle_t h = [] {
        std::string options;
        if (const char* check = getenv("ZQ_BENCH_PERIODIC_CHECK_MS"))
            options += std::string(";periodic_run_check_interval_ms=") + check;
        return start_framework(
            [] {
                for (const mf_object_call_table_t* t : {&kTimedSyncPipe, &kEngineAudioDecoder, &kEngineVideoDecoder,
                                                        &kEngineVideoCompose, &kEngineSyncPipe})
                    mf_register_object(t);
            },
            options);
    }();
    return h;
}

template <typename T>
T* state_of(mf_handle_t fw, mf_object_handle_t handle)
{
    mf_object_t* o = mf_lookup_object(fw, handle);
    return o != nullptr ? static_cast<T*>(o->state) : nullptr;
}

// ---- CPU clocks ----

// Nanoseconds a thread has waited on a run queue for a CPU (the second
// figure of its schedstat): the machine's load as the thread saw it.
uint64_t runqueue_wait_ns(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    uint64_t run = 0, wait = 0;
    f >> run >> wait;
    return wait;
}

pid_t worker_tid()
{
    const std::vector<pid_t> workers = worker_tids();
    return workers.empty() ? 0 : workers.back();
}

// ---- calls ----

// The plain loop's request entry of an audio decoder's output: the codes are
// kept for its next run (the high bit marks a request with code 0).
void plain_audio_request(void* user, int code, float)
{
    __atomic_fetch_or(static_cast<uint32_t*>(user), uint32_t(code) | 0x80000000u, __ATOMIC_ACQ_REL);
}

struct call
{
    mf_object_handle_t audio = 0, video = 0, compose = 0, pipe = 0;
    int audio_fd = -1, video_fd = -1;  // our read ends
    uint64_t video_bytes = 0, audio_bytes = 0;
    uint64_t video_bytes_at_mark = 0;
    double audio_first = -1;  // seconds since start of the first audio bytes
    std::vector<double> audio_offsets;  // arrival time minus nominal time per read

    // The plain loop's hold on the engines.
    audio_decoder_t* audio_engine = nullptr;
    video_decoder_t* video_engine = nullptr;
    video_compose_t* compose_engine = nullptr;
    mf_object_t* pipe_object = nullptr;
    uint32_t audio_requests = 0;  // atomic
    uint64_t compose_due = 0, pipe_due = 0, video_periodic_due = 0;
    uint32_t previous_timestamp = 0, video_packets = 0;
    bool audio_run = false, video_run = false, compose_run = false;
};

bool setup_call(mf_handle_t fw, call& c, mf_object_handle_t base, bool plain)
{
    c.audio = base;
    c.video = base + 1;
    c.compose = base + 2;
    c.pipe = base + 3;
    if (!create(fw, c.audio, plain ? "bench_engine_audio_decoder" : "audio_decoder") ||
        !create(fw, c.video, plain ? "bench_engine_video_decoder" : "video_decoder") ||
        !create(fw, c.compose, plain ? "bench_engine_video_compose" : "video_compose") ||
        !create(fw, c.pipe, plain ? "bench_engine_sync_pipe" : "bench_timed_sync_pipe"))
        return false;
    control(fw, c.audio, "configure speex_wb\npayload_type 97\nbit_rate 16000");
    control(fw, c.video, "configure h264\npayload_type 96");
    control(fw, c.compose, "usage_hint\nfixed_framerate");
    control(fw, c.compose, "resolution add_choice\nwidth 1280\nheight 720\nmpi 1\npicture_clock_frequency 30 1");
    control(fw, c.compose, "pane create\nindex 0\nx_denominator 1\ny_denominator 1\nwidth 1\nheight 1\nx 0\ny 0\n"
                           "input_mismatch_behaviour pad\ntype normal");
    int a[2], v[2];
    if (pipe2(a, O_CLOEXEC) != 0)
        return false;
    if (pipe2(v, O_CLOEXEC) != 0) {
        close(a[0]);
        close(a[1]);
        return false;
    }
    fcntl(v[0], F_SETPIPE_SZ, 1 << 20);
    fcntl(a[0], F_SETFL, O_NONBLOCK);
    fcntl(v[0], F_SETFL, O_NONBLOCK);
    c.audio_fd = a[0];
    c.video_fd = v[0];
    control(fw, c.pipe, "pipe_fd\naudio " + std::to_string(a[1]) + "\nvideo " + std::to_string(v[1]) +
                            "\ntake_ownership yes");
    control(fw, c.pipe, "control\nenabled yes\nwidth 1280\nheight 720\naudio_only no");
    if (!plain) {
        mf_remote_connect(fw, fw, c.video, c.compose);
        mf_remote_connect(fw, fw, c.compose, c.pipe);
        mf_remote_connect(fw, fw, c.audio, c.pipe);
        return true;
    }
    // The texts are applied on the worker: wait for their last effects before
    // this thread takes the engines.
    auto* pipe = state_of<mf_sync_pipe_context_t>(fw, c.pipe);
    auto* compose = state_of<mf_video_compose_context>(fw, c.compose);
    if (pipe == nullptr || compose == nullptr ||
        !wait_until([&] {
            zq_lock(&pipe->lock);
            const bool ready = pipe->enabled && pipe->height == 720 && pipe->video_fd >= 0;
            zq_unlock(&pipe->lock);
            return ready;
        }) ||
        !wait_until([&] { return compose_find_pane(compose->compose, 0) != nullptr; }))
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mf_global_context* ctx = mf_get_global_context(fw);
    c.audio_engine = state_of<mf_audio_decoder_context>(fw, c.audio)->decoder;
    c.video_engine = state_of<mf_video_decoder_context>(fw, c.video)->decoder;
    c.compose_engine = compose->compose;
    c.pipe_object = mf_lookup_object(fw, c.pipe);
    audio_output_t* audio_out = audio_decoder_get_output(c.audio_engine, 0);
    audio_out->request = plain_audio_request;
    audio_out->request_user_data = &c.audio_requests;
    audio_connect(audio_out, mf_sync_pipe_get_audio_input(ctx, c.pipe_object, 0));
    video_connect(video_decoder_get_output(c.video_engine, 0), video_compose_get_input(c.compose_engine, 0));
    video_connect(video_compose_get_output(c.compose_engine, 0), mf_sync_pipe_get_video_input(ctx, c.pipe_object, 0));
    return true;
}

// Keeps reading the calls' pipes for a while, so that a writer in the middle
// of a picture finishes it rather than failing on a closed pipe.
void drain_for(const std::vector<call>& calls, std::chrono::milliseconds time)
{
    std::vector<pollfd> fds;
    for (const call& c : calls)
        for (int fd : {c.audio_fd, c.video_fd})
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
    bench_recorder::drain_for(fds, time);
}

void teardown_calls(mf_handle_t fw, std::vector<call>& calls, bool plain)
{
    for (call& c : calls) {
        if (c.pipe_object != nullptr) {
            audio_disconnect(audio_decoder_get_output(c.audio_engine, 0));
            video_disconnect(video_decoder_get_output(c.video_engine, 0));
            video_disconnect(video_compose_get_output(c.compose_engine, 0));
        } else if (!plain) {
            mf_remote_disconnect(fw, fw, c.audio, c.pipe);
            mf_remote_disconnect(fw, fw, c.compose, c.pipe);
            mf_remote_disconnect(fw, fw, c.video, c.compose);
        }
    }
    drain_for(calls, std::chrono::milliseconds(100));
    for (const call& c : calls)
        for (mf_object_handle_t h : {c.pipe, c.compose, c.video, c.audio})
            if (h != 0)
                control(fw, 0, "destroy\nhandle " + std::to_string(h));
    drain_for(calls, std::chrono::milliseconds(300));
    for (const call& c : calls) {
        if (c.audio_fd >= 0)
            close(c.audio_fd);
        if (c.video_fd >= 0)
            close(c.video_fd);
    }
}

// ---- the plain loop ----

// One thread: due packets into the decoders (as each object's packet slot
// hands them), a decoder run where its object would ask for one, the
// compose's frame clock and the sync pipe's 10 ms step at their nominal
// times, the engines' queued jobs, then a sleep until the next of these falls
// due. (Any thread waiting on a picture runs queued jobs too, the framework's
// idle worker and the sync pipes' writers among them, in both ways of driving.)
void plain_loop(mf_global_context* ctx, std::vector<call>& calls, const std::atomic<bool>& stop,
                const std::function<double()>& seconds)
{
    replays r(int(calls.size()));
    rtp_context* rtp = mf_get_rtp_context(ctx);
    const uint64_t start90 = mf_90khz_clock(ctx);
    for (call& c : calls) {
        c.compose_due = c.pipe_due = c.video_periodic_due = start90;
    }
    while (!stop.load(std::memory_order_relaxed)) {
        r.send_due(seconds(), [&](int i, bool is_video, const Bytes& p) {
            call& c = calls[size_t(i)];
            rtp_packet* packet = rtp_packet_create_copy(rtp, p.data(), int32_t(p.size()), "plain RTP packet", false);
            if (packet == nullptr)
                return;
            if (is_video) {
                rtp_packet_process_header(packet, false);
                const uint32_t timestamp = packet->timestamp;
                const bool marker = (packet->flags & RTP_PACKET_MARKER) != 0;
                video_decoder_packet_rx(c.video_engine, rtp_packet_reference(packet));
                if (timestamp != c.previous_timestamp || c.video_packets % 16 == 0 || marker)
                    c.video_run = true;
                c.video_packets++;
                c.previous_timestamp = timestamp;
            } else {
                audio_decoder_packet_rx(c.audio_engine, packet);
                c.audio_run = true;
            }
            rtp_packet_destroy(packet);
        });
        const uint64_t now = mf_90khz_clock(ctx);
        uint64_t next = now + 90;  // 1 ms at most between looks
        for (call& c : calls) {
            const uint32_t requests = __atomic_exchange_n(&c.audio_requests, 0u, __ATOMIC_ACQ_REL);
            if (c.audio_run || requests != 0) {
                audio_decoder_process(c.audio_engine, int(requests & 0x7fffffffu));
                c.audio_run = false;
            }
            if (c.video_run) {
                video_decoder_process(c.video_engine);
                if (video_decoder_frame_output(c.video_engine))
                    c.compose_run = true;
                c.video_run = false;
            }
            if (c.compose_run) {
                video_compose_run(c.compose_engine, 0, false, nullptr, 0);
                c.compose_run = false;
            }
            if (now >= c.video_periodic_due)
                c.video_periodic_due += std::max<uint64_t>(video_decoder_periodic_run(c.video_engine), 1);
            if (now >= c.compose_due) {
                uint32_t interval = 3000;
                video_compose_run(c.compose_engine, 0, true, &interval, c.compose_due);
                c.compose_due += std::max<uint32_t>(interval, 1);
            }
            if (now >= c.pipe_due) {
                record_lateness(mf_90khz_clock(ctx), c.pipe_due);
                mf_sync_pipe_periodic_run(ctx, c.pipe_object, c.pipe_due);
                c.pipe_due += MF_SYNC_PIPE_RUN_INTERVAL;
            }
            next = std::min({next, c.compose_due, c.pipe_due, c.video_periodic_due});
        }
        // The engines' asynchronous jobs (picture scaling), as the framework's worker runs them between passes.
        work_queue_execute_all(nullptr);
        const double packet_wait = r.next_time() - seconds();
        const uint64_t after = mf_90khz_clock(ctx);
        double wait = next > after ? double(next - after) / 90000.0 : 0.0;
        wait = std::min(wait, packet_wait);
        if (wait > 20e-6)
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
}

// ---- a run ----

// Per N, whether the run kept every compose and the audio steps on time, and
// whether it kept every compose at 30 +- 1 pictures/s.
std::map<int, bool> g_ok_objects, g_ok_plain, g_fps_ok_objects, g_fps_ok_plain;

double percentile99(std::vector<double>& v)
{
    if (v.empty())
        return 1e9;
    std::sort(v.begin(), v.end());
    return v[size_t(double(v.size() - 1) * 0.99)];
}

void run_load(benchmark::State& state, bool plain)
{
    if (video_items().empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    audio_items();
    const mf_handle_t fw = framework();
    mf_global_context* ctx = mf_get_global_context(fw);
    const int n = int(state.range(0));
    static uint32_t generation = 0;
    generation++;
    std::vector<call> calls(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        const mf_object_handle_t base = 0x100000 + mf_object_handle_t(generation) * 0x1000 + mf_object_handle_t(i) * 4;
        if (!setup_call(fw, calls[size_t(i)], base, plain)) {
            teardown_calls(fw, calls, plain);
            state.SkipWithError("call set-up failed");
            return;
        }
    }

    std::atomic<bool> stop{false};
    const auto start = Clock::now();
    auto seconds = [start] { return std::chrono::duration<double>(Clock::now() - start).count(); };

    std::thread driver;
    std::atomic<pid_t> loop_tid{0};
    if (plain) {
        driver = std::thread([&] {
            real_time(0);
            loop_tid.store(pid_t(gettid()));
            plain_loop(ctx, calls, stop, seconds);
        });
        wait_until([&] { return loop_tid.load() != 0; });
    } else {
        driver = std::thread([&] {
            real_time(0);
            replays r(n);
            while (!stop.load()) {
                const double wait = r.next_time() - seconds();
                if (wait > 0) {
                    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, 0.002)));
                    continue;
                }
                r.send_due(seconds(), [&](int i, bool is_video, const Bytes& p) {
                    const call& c = calls[size_t(i)];
                    mf_data(fw, is_video ? c.video : c.audio, p.data(), uint32_t(p.size()), true);
                });
            }
        });
    }
    clockid_t driver_clock{};
    pthread_getcpuclockid(driver.native_handle(), &driver_clock);
    auto work_cpu_ns = [&] { return plain ? cpu_ns(driver_clock) : workers_cpu_ns(); };
    static const pid_t worker = [] {
        const pid_t tid = worker_tid();
        real_time(tid);
        return tid;
    }();
    const pid_t work_tid = plain ? loop_tid.load() : worker;

    // The drainer: every pipe read as it fills; audio arrival times kept after the warm-up.
    std::vector<pollfd> fds;
    for (const call& c : calls) {
        fds.push_back({c.audio_fd, POLLIN, 0});
        fds.push_back({c.video_fd, POLLIN, 0});
    }
    static std::vector<uint8_t> sink(1 << 20);
    bool marked = false;
    uint64_t work_at_mark = 0, wait_at_mark = 0, process_at_mark = 0, worker_at_mark = 0;
    for (auto _ : state) {
        while (seconds() < kWarmup + kMeasure) {
            if (!marked && seconds() >= kWarmup) {
                marked = true;
                {
                    std::lock_guard<std::mutex> lock(g_lateness_lock);
                    g_lateness.clear();
                }
                g_recording.store(true);
                work_at_mark = work_cpu_ns();
                process_at_mark = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
                worker_at_mark = workers_cpu_ns();
                wait_at_mark = runqueue_wait_ns(work_tid);
                for (call& c : calls)
                    c.video_bytes_at_mark = c.video_bytes;
            }
            if (poll(fds.data(), nfds_t(fds.size()), 5) <= 0)
                continue;
            const double now = seconds();
            for (size_t k = 0; k < fds.size(); k++) {
                if ((fds[k].revents & POLLIN) == 0)
                    continue;
                call& c = calls[k / 2];
                for (;;) {
                    const ssize_t got = read(fds[k].fd, sink.data(), sink.size());
                    if (got <= 0)
                        break;
                    if (k % 2 == 1) {
                        c.video_bytes += uint64_t(got);
                        continue;
                    }
                    if (c.audio_first < 0)
                        c.audio_first = now;
                    // The pipe takes audio in steps of whole runs: the nominal time of the last
                    // byte of this read against its arrival.
                    c.audio_bytes += uint64_t(got);
                    if (marked)
                        c.audio_offsets.push_back(now - (c.audio_first + double(c.audio_bytes) / kAudioBytesPerSecond));
                }
            }
        }
    }
    g_recording.store(false);
    const double work_cpu = double(work_cpu_ns() - work_at_mark) * 1e-9;
    const double process_cpu = double(cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - process_at_mark) * 1e-9;
    const double worker_cpu = double(workers_cpu_ns() - worker_at_mark) * 1e-9;
    const double work_wait = double(runqueue_wait_ns(work_tid) - wait_at_mark) * 1e-9;
    std::vector<double> lateness;
    {
        std::lock_guard<std::mutex> lock(g_lateness_lock);
        for (uint64_t t : g_lateness)
            lateness.push_back(double(t) / 90000.0);
        g_lateness.clear();
    }
    const size_t steps = lateness.size();
    const double periodic_p99 = percentile99(lateness);
    stop.store(true);
    driver.join();

    double min_fps = 1e9, worst_p99 = 0;
    for (call& c : calls) {
        min_fps = std::min(min_fps, double(c.video_bytes - c.video_bytes_at_mark) / double(kPictureBytes) / kMeasure);
        if (c.audio_offsets.size() < 10) {
            worst_p99 = 1e9;
            continue;
        }
        // Lateness against the earliest arrival seen, so that a constant offset does not count.
        std::vector<double>& o = c.audio_offsets;
        const double base = *std::min_element(o.begin(), o.end());
        for (double& x : o)
            x -= base;
        worst_p99 = std::max(worst_p99, percentile99(o));
    }
    teardown_calls(fw, calls, plain);

    const bool fps_ok = min_fps >= 29.0 && min_fps <= 31.0;
    const bool ok = fps_ok && periodic_p99 <= 0.005;
    (plain ? g_ok_plain : g_ok_objects)[n] = ok;
    (plain ? g_fps_ok_plain : g_fps_ok_objects)[n] = fps_ok;
    state.counters["calls"] = n;
    state.counters["min_compose_fps"] = min_fps;
    state.counters["audio_periodic_p99_ms"] = periodic_p99 * 1000;
    state.counters["periodic_runs"] = double(steps);
    // Arrival of the audio in its pipe against its nominal time (the pipe's own steps included).
    state.counters["pipe_audio_p99_ms"] = worst_p99 * 1000;
    state.counters["ok"] = ok ? 1 : 0;
    // CPU of the one thread doing the work (the framework's worker, or the plain loop) over the measured time.
    state.counters["work_cpu_share"] = work_cpu / kMeasure;
    // Every thread of the program (writers, feeder and drainer included), and in the plain loop's runs
    // the framework's otherwise idle worker, which takes queued jobs too.
    state.counters["process_cpu_share"] = process_cpu / kMeasure;
    if (plain)
        state.counters["idle_worker_cpu_share"] = worker_cpu / kMeasure;
    // Its time waiting for a CPU while runnable: high on a loaded machine, where lateness follows it.
    state.counters["work_runqueue_wait_share"] = work_wait / kMeasure;
}

void BM_RecorderLoad(benchmark::State& state)
{
    run_load(state, false);
}

void BM_RecorderPlainLoop(benchmark::State& state)
{
    run_load(state, true);
}

// The largest N of a run list up to which every run was "ok".
int most_calls(const std::map<int, bool>& ok)
{
    int most = 0;
    for (const auto& [n, good] : ok) {
        if (!good)
            break;
        most = n;
    }
    return most;
}

void BM_RecorderCapacity(benchmark::State& state)
{
    for (auto _ : state) {
    }
    const int objects = most_calls(g_ok_objects), plain = most_calls(g_ok_plain);
    state.counters["most_calls_objects"] = objects;
    state.counters["most_calls_plain_loop"] = plain;
    state.counters["objects_over_plain"] = plain > 0 ? double(objects) / double(plain) : 0;
    // The pictures alone.
    const int objects_fps = most_calls(g_fps_ok_objects), plain_fps = most_calls(g_fps_ok_plain);
    state.counters["most_calls_30fps_objects"] = objects_fps;
    state.counters["most_calls_30fps_plain_loop"] = plain_fps;
    state.counters["objects_over_plain_30fps"] = plain_fps > 0 ? double(objects_fps) / double(plain_fps) : 0;
}

// The two ways alternate per N, so that both see the machine's load of the moment.
const bool g_registered = [] {
    for (int n : {1, 2, 4, 6, 8, 12, 16, 20, 24, 32}) {
        benchmark::RegisterBenchmark("BM_RecorderLoad", BM_RecorderLoad)
            ->Arg(n)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark("BM_RecorderPlainLoop", BM_RecorderPlainLoop)
            ->Arg(n)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
    }
    benchmark::RegisterBenchmark("BM_RecorderCapacity", BM_RecorderCapacity)->Iterations(1);
    return true;
}();

} // namespace
