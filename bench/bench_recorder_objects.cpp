// The recorder objects' own time per packet: N calls of an audio decoder,
// a video decoder, a 1280x720 compose and a sync pipe on one framework
// worker, fed the recorder's streams (bench_recorder_streams.h) at their own
// pace. Every engine entry point these three object types call, and every
// framework service they call (notify, schedule, report, dispatch), is
// wrapped at link time (the --wrap options beside this program in
// CMakeLists.txt) to count the time spent in it, and every slot the framework
// calls on them (packet, data, run, periodic run and tasks) is timed as well.
// An object's own time is its slots' time less the time in those calls and
// less the timing's own cost per call, measured in the same run. The times
// are TSC readings on the worker, calibrated against the steady clock:
// reading the thread's CPU clock is a system call that would cost more than
// many of the calls it timed. Cache misses in the objects' code (their slots
// run between decodes that evict their data) count as their own time.
//
// Beside it, the engine's null dispatch per message: mf_data into an object
// whose packet slot only counts, from the worker's CPU clock
// ("null_ns_per_message"). "own_over_null" is the objects' own time per
// packet (all three objects, over all packets) against it, goal 1 or less;
// "own_with_services_over_null" counts the framework services they call too.
// ZQ_BENCH_SLOT_DETAIL adds the figures per slot; ZQ_BENCH_RT_PRIORITY runs
// the worker at that SCHED_FIFO priority, so that a machine busy with other
// work does not add its time to whatever the preempted worker was doing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_recorder_framework.h"
#include "bench/bench_recorder_streams.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/audio/audio_decoder/audio_decoder.h"
#include "media/media_framework/audio_decoder/mf_audio_decoder.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/media_framework/grammar/mf_report.h"
#include "media/media_framework/sync_pipe/mf_sync_pipe.h"
#include "media/media_framework/video_compose/mf_video_compose.h"
#include "media/media_framework/video_decoder/mf_video_decoder.h"
#include "media/mf_remote/routing/mf_remote.h"
#include "media/video/video_compose/video_compose.h"
#include "media/video/video_decoder/video_decoder.h"

namespace {

using namespace bench_recorder;
using Clock = std::chrono::steady_clock;

// ---- accounting on the worker ----

enum object_kind { kAudio, kVideo, kCompose, kKinds };
enum slot_kind { kRtpSlot, kDataSlot, kRunSlot, kPeriodicRunSlot, kPeriodicTasksSlot, kSlots };

struct account
{
    std::atomic<uint64_t> slot_cycles{0};
    std::atomic<uint64_t> engine_cycles{0};
    std::atomic<uint64_t> engine_calls{0};
    std::atomic<uint64_t> service_cycles{0};
    std::atomic<uint64_t> service_calls{0};
};
account g_accounts[kKinds][kSlots];
std::atomic<bool> g_counting{false};

thread_local int t_kind = -1;  // the object kind whose slot this thread is in, -1 outside
thread_local int t_depth = 0;  // engine calls in progress (an engine's calls to its own entry points)
thread_local uint64_t t_engine_cycles = 0;
thread_local uint64_t t_engine_calls = 0;
thread_local uint64_t t_service_cycles = 0;  // the framework's services: notify, schedule, reports, dispatch
thread_local uint64_t t_service_calls = 0;

// The outermost engine (or framework service) call within a counted slot is timed.
template <bool Service = false, typename F>
decltype(auto) engine_call(F&& f)
{
    struct timed
    {
        bool on;
        uint64_t start;
        ~timed()
        {
            if (!on)
                return;
            (Service ? t_service_cycles : t_engine_cycles) += __rdtsc() - start;
            (Service ? t_service_calls : t_engine_calls)++;
            t_depth--;
        }
    };
    const bool on = t_kind >= 0 && t_depth == 0;
    if (on)
        t_depth++;
    timed t{on, on ? __rdtsc() : 0};
    return f();
}

class slot_scope
{
public:
    slot_scope(int kind, int slot) : m_on(g_counting.load(std::memory_order_relaxed)), m_slot(slot)
    {
        if (!m_on)
            return;
        t_kind = kind;
        t_engine_cycles = t_engine_calls = t_service_cycles = t_service_calls = 0;
        m_start = __rdtsc();
    }
    ~slot_scope()
    {
        if (!m_on)
            return;
        const uint64_t spent = __rdtsc() - m_start;
        account& a = g_accounts[t_kind][m_slot];
        a.slot_cycles.fetch_add(spent, std::memory_order_relaxed);
        a.engine_cycles.fetch_add(t_engine_cycles, std::memory_order_relaxed);
        a.engine_calls.fetch_add(t_engine_calls, std::memory_order_relaxed);
        a.service_cycles.fetch_add(t_service_cycles, std::memory_order_relaxed);
        a.service_calls.fetch_add(t_service_calls, std::memory_order_relaxed);
        t_kind = -1;
    }

private:
    bool m_on;
    int m_slot;
    uint64_t m_start = 0;
};

// ---- the timed object types ----

const mf_object_call_table_t* const g_real[kKinds] = {&mf_audio_decoder_call_table, &mf_video_decoder_call_table,
                                                      &mf_video_compose_call_table};

template <int K>
bool timed_rtp(mf_global_context* ctx, mf_object_t* o, rtp_packet* p)
{
    slot_scope s(K, kRtpSlot);
    return g_real[K]->process_rtp(ctx, o, p);
}

template <int K>
bool timed_data(mf_global_context* ctx, mf_object_t* o, mf_data_block_t* b)
{
    slot_scope s(K, kDataSlot);
    return g_real[K]->process_data(ctx, o, b);
}

template <int K>
void timed_run(mf_global_context* ctx, mf_object_t* o)
{
    slot_scope s(K, kRunSlot);
    g_real[K]->run(ctx, o);
}

template <int K>
uint64_t timed_periodic_run(mf_global_context* ctx, mf_object_t* o, uint64_t t)
{
    slot_scope s(K, kPeriodicRunSlot);
    return g_real[K]->periodic_run(ctx, o, t);
}

template <int K>
uint64_t timed_periodic_tasks(mf_global_context* ctx, mf_object_t* o, uint64_t t)
{
    slot_scope s(K, kPeriodicTasksSlot);
    return g_real[K]->periodic_tasks(ctx, o, t);
}

template <int K>
mf_object_call_table_t timed(const char* name)
{
    mf_object_call_table_t t = *g_real[K];
    t.name = name;
    if (t.process_rtp != nullptr)
        t.process_rtp = timed_rtp<K>;
    if (t.process_data != nullptr)
        t.process_data = timed_data<K>;
    if (t.run != nullptr)
        t.run = timed_run<K>;
    if (t.periodic_run != nullptr)
        t.periodic_run = timed_periodic_run<K>;
    if (t.periodic_tasks != nullptr)
        t.periodic_tasks = timed_periodic_tasks<K>;
    return t;
}

const mf_object_call_table_t kTimedTables[kKinds] = {timed<kAudio>("bench_timed_audio_decoder"),
                                                     timed<kVideo>("bench_timed_video_decoder"),
                                                     timed<kCompose>("bench_timed_video_compose")};

std::atomic<uint64_t> g_null_seen{0};

bool null_rtp(mf_global_context*, mf_object_t*, rtp_packet* packet)
{
    benchmark::DoNotOptimize(packet->data[0]);
    g_null_seen.fetch_add(1, std::memory_order_release);
    return false;
}

const mf_object_call_table_t kNullTable = [] {
    mf_object_call_table_t t{};
    t.name = "bench_null_rtp";
    t.priority = 9;
    t.media_type = 2;
    t.process_rtp = null_rtp;
    return t;
}();

} // namespace

// ---- the wrapped engine entry points (mangled names, as the linker sees them) ----

#define ZQ_BENCH_WRAP(ret, mangled, params, args)                                                                     \
    extern "C" ret __real_##mangled params;                                                                           \
    extern "C" ret __wrap_##mangled params { return engine_call([&]() -> ret { return __real_##mangled args; }); }

// The audio decoder object's packet, run and report paths.
ZQ_BENCH_WRAP(void, _Z23audio_decoder_packet_rxP15audio_decoder_tP10rtp_packet,
              (audio_decoder_t * d, rtp_packet* p), (d, p))
ZQ_BENCH_WRAP(void, _Z21audio_decoder_processP15audio_decoder_ti, (audio_decoder_t * d, int mode), (d, mode))
ZQ_BENCH_WRAP(void, _Z21audio_decoder_lipsyncP15audio_decoder_t, (audio_decoder_t * d), (d))
ZQ_BENCH_WRAP(uint32_t, _Z24audio_decoder_get_reportP15audio_decoder_tPcjb,
              (audio_decoder_t * d, char* b, uint32_t n, bool r), (d, b, n, r))
ZQ_BENCH_WRAP(uint32_t, _Z29audio_decoder_get_qoem_reportP15audio_decoder_tPcj,
              (audio_decoder_t * d, char* b, uint32_t n), (d, b, n))
ZQ_BENCH_WRAP(uint32_t, _Z31audio_decoder_get_energy_reportP15audio_decoder_tPcj,
              (audio_decoder_t * d, char* b, uint32_t n), (d, b, n))
// The video decoder object's.
ZQ_BENCH_WRAP(void, _Z23video_decoder_packet_rxP13video_decoderP10rtp_packet, (video_decoder * d, rtp_packet* p),
              (d, p))
ZQ_BENCH_WRAP(bool, _Z21video_decoder_processP13video_decoder, (video_decoder * d), (d))
ZQ_BENCH_WRAP(bool, _Z26video_decoder_frame_outputP13video_decoder, (video_decoder * d), (d))
ZQ_BENCH_WRAP(bool, _Z24video_decoder_seen_videoP13video_decoder, (video_decoder * d), (d))
ZQ_BENCH_WRAP(bool, _Z42video_decoder_refresh_last_seen_first_csrcP13video_decoder, (video_decoder * d), (d))
ZQ_BENCH_WRAP(bool, _Z49video_decoder_refresh_previous_decoded_resolutionP13video_decoder, (video_decoder * d), (d))
ZQ_BENCH_WRAP(uint32_t, _Z26video_decoder_periodic_runP13video_decoder, (video_decoder * d), (d))
ZQ_BENCH_WRAP(void, _Z26video_decoder_set_throttleP13video_decoderj, (video_decoder * d, uint32_t level), (d, level))
ZQ_BENCH_WRAP(uint32_t, _Z24video_decoder_get_reportP13video_decoderPcjb,
              (video_decoder * d, char* b, uint32_t n, bool r), (d, b, n, r))
ZQ_BENCH_WRAP(void, _Z25video_decoder_get_latencyP13video_decoderPjS1_S1_,
              (video_decoder * d, uint32_t* a, uint32_t* m, uint32_t* l), (d, a, m, l))
ZQ_BENCH_WRAP(uint32_t, _Z41video_decoder_get_out_of_sync_duration_msP13video_decoder, (video_decoder * d), (d))
ZQ_BENCH_WRAP(uint32_t, _Z34video_decoder_get_last_decoded_csiP13video_decoder, (video_decoder * d), (d))
ZQ_BENCH_WRAP(void, _Z34video_decoder_process_peer_messageP13video_decoderPKhi,
              (video_decoder * d, const uint8_t* b, int n), (d, b, n))
// The compose object's.
ZQ_BENCH_WRAP(bool, _Z17video_compose_runP15video_compose_tjbPjm,
              (video_compose_t * c, uint32_t throttle, bool periodic, uint32_t* next, uint64_t due),
              (c, throttle, periodic, next, due))
ZQ_BENCH_WRAP(void, _Z28video_compose_get_usage_infoP15video_compose_tP24video_compose_usage_info,
              (video_compose_t * c, video_compose_usage_info* info), (c, info))
ZQ_BENCH_WRAP(void, _Z37video_compose_set_optimized_bandwidthP15video_compose_tbj,
              (video_compose_t * c, bool on, uint32_t limit), (c, on, limit))
ZQ_BENCH_WRAP(bool, _Z41video_compose_preferred_input_has_updatedP15video_compose_tib,
              (video_compose_t * c, int input, bool aggressive), (c, input, aggressive))
ZQ_BENCH_WRAP(int32_t, _Z36video_compose_get_pane_location_dataP15video_compose_tiPP32video_compose_pane_location_data,
              (video_compose_t * c, int32_t slot, video_compose_pane_location_data** d), (c, slot, d))
ZQ_BENCH_WRAP(int32_t, _Z41video_compose_get_pane_text_report_stringP15video_compose_tiPcjPi,
              (video_compose_t * c, int32_t slot, char* b, uint32_t n, int32_t* i), (c, slot, b, n, i))
ZQ_BENCH_WRAP(uint32_t, _Z36video_compose_get_main_report_stringP15video_compose_tPcj,
              (video_compose_t * c, char* b, uint32_t n), (c, b, n))
ZQ_BENCH_WRAP(int32_t, _Z36video_compose_get_pane_report_stringP15video_compose_tiPcjPi,
              (video_compose_t * c, int32_t slot, char* b, uint32_t n, int32_t* i), (c, slot, b, n, i))
ZQ_BENCH_WRAP(int, _Z54media_decisions_pixels_per_second_to_desired_bandwidthf, (float rate), (rate))

#define ZQ_BENCH_WRAP_SERVICE(ret, mangled, params, args)                                                             \
    extern "C" ret __real_##mangled params;                                                                           \
    extern "C" ret __wrap_##mangled params                                                                            \
    {                                                                                                                 \
        return engine_call<true>([&]() -> ret { return __real_##mangled args; });                                    \
    }

// The framework's services that the objects call.
ZQ_BENCH_WRAP_SERVICE(void, _Z16mf_object_notifyP17mf_global_contextP11mf_object_t,
                      (mf_global_context * c, mf_object_t* o), (c, o))
ZQ_BENCH_WRAP_SERVICE(void, _Z18mf_object_post_runP17mf_global_contextP11mf_object_tb,
                      (mf_global_context * c, mf_object_t* o, bool b), (c, o, b))
ZQ_BENCH_WRAP_SERVICE(void, _Z18mf_schedule_objectP17mf_global_contextP11mf_object_tj,
                      (mf_global_context * c, mf_object_t* o, uint32_t d), (c, o, d))
ZQ_BENCH_WRAP_SERVICE(void, _Z33mf_object_schedule_deferred_rerunP17mf_global_contextP11mf_object_t,
                      (mf_global_context * c, mf_object_t* o), (c, o))
ZQ_BENCH_WRAP_SERVICE(void, _Z14mf_report_sendP17mf_global_contextmP11mf_report_t,
                      (mf_global_context * c, uint64_t h, mf_report_t* r), (c, h, r))
ZQ_BENCH_WRAP_SERVICE(uint64_t, _Z20mf_millisecond_clockP17mf_global_context, (mf_global_context * c), (c))
ZQ_BENCH_WRAP_SERVICE(uint32_t, _Z33mf_object_get_message_skip_reportP11mf_object_tPcj,
                      (mf_object_t * o, char* b, uint32_t n), (o, b, n))
ZQ_BENCH_WRAP_SERVICE(void, _Z15mf_dispatch_nalP17mf_global_contextmPhi,
                      (mf_global_context * c, uint64_t h, uint8_t* b, int n), (c, h, b, n))
ZQ_BENCH_WRAP_SERVICE(void, _Z24mf_dispatch_lipsync_dataP17mf_global_contextmPhi,
                      (mf_global_context * c, uint64_t h, uint8_t* b, int n), (c, h, b, n))
ZQ_BENCH_WRAP_SERVICE(void, _Z23mf_dispatch_layout_infoP17mf_global_contextmP11layout_info,
                      (mf_global_context * c, uint64_t h, layout_info* i), (c, h, i))
ZQ_BENCH_WRAP_SERVICE(void, _Z28mf_dispatch_application_dataP17mf_global_contextmPhi,
                      (mf_global_context * c, uint64_t h, uint8_t* b, int n), (c, h, b, n))
ZQ_BENCH_WRAP_SERVICE(void, _Z24mf_send_zq_media_controlP17mf_global_contextmjPhi,
                      (mf_global_context * c, uint64_t h, uint32_t ssrc, uint8_t* b, int n), (c, h, ssrc, b, n))

namespace {

// ---- set-up ----

constexpr mf_object_handle_t kNull = 0x90000;

// SCHED_FIFO at ZQ_BENCH_RT_PRIORITY for the worker, when set.
void real_time_worker()
{
    for (pid_t tid : worker_tids())
        real_time(tid);
}

mf_handle_t framework()
{
    static mf_handle_t h = [] {
        const mf_handle_t fw = start_framework([] {
            for (const mf_object_call_table_t& t : kTimedTables)
                mf_register_object(&t);
            mf_register_object(&kNullTable);
        });
        create(fw, kNull, "bench_null_rtp");
        real_time_worker();
        return fw;
    }();
    return h;
}

// TSC ticks per nanosecond, over 200 ms of the steady clock.
double tsc_per_ns()
{
    static const double rate = [] {
        const auto t0 = Clock::now();
        const uint64_t c0 = __rdtsc();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const uint64_t c1 = __rdtsc();
        const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        return double(c1 - c0) / ns;
    }();
    return rate;
}

// The engine's null dispatch: worker CPU per message into the counting object.
double null_dispatch_ns(mf_handle_t fw)
{
    constexpr int kMessages = 20000;
    const Bytes probe = video_items().front().bytes;
    uint64_t target = g_null_seen.load();
    const uint64_t start = workers_cpu_ns();
    for (int i = 0; i < kMessages; i++) {
        mf_remote_data(fw, kNull, probe.data(), uint32_t(probe.size()), true);
        if (i % 256 == 255)  // within the data queue's limit
            wait_until([&] { return g_null_seen.load(std::memory_order_acquire) >= target + uint64_t(i + 1); });
    }
    target += kMessages;
    wait_until([&] { return g_null_seen.load(std::memory_order_acquire) >= target; });
    return double(workers_cpu_ns() - start) / kMessages;
}

// What timing one engine call adds to the slot around it, beyond the engine's
// own time: a wrapped getter on a live decoder, called many times inside a
// slot. The least of 100 batches, so that a preemption of this thread does
// not count; a warm wrapper costs less than a cold one in a slot, which errs
// towards more own time.
double timing_cost_cycles(video_decoder* decoder)
{
    constexpr int kBatches = 100, kCalls = 1000;
    double least = 1e300;
    for (int batch = 0; batch < kBatches; batch++) {
        uint64_t outer = 0, inner = 0, pair = 0;
        t_kind = kVideo;
        for (int i = 0; i < kCalls; i++) {
            t_engine_cycles = 0;
            const uint64_t a = __rdtsc();
            benchmark::DoNotOptimize(__wrap__Z24video_decoder_seen_videoP13video_decoder(decoder));
            const uint64_t b = __rdtsc();
            outer += b - a;
            inner += t_engine_cycles;
        }
        t_kind = -1;
        // Less the slot's own pair of readings, which a slot pays once.
        for (int i = 0; i < kCalls; i++) {
            const uint64_t a = __rdtsc();
            pair += __rdtsc() - a;
        }
        least = std::min(least, (double(outer) - double(inner) - double(pair)) / kCalls);
    }
    t_engine_cycles = t_engine_calls = t_service_cycles = t_service_calls = 0;
    return std::max(0.0, least);
}

struct call
{
    mf_object_handle_t audio, video, compose, pipe;
    int audio_fd = -1, video_fd = -1;
};

void BM_RecorderObjectsOwnTime(benchmark::State& state)
{
    if (video_items().empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    audio_items();
    const mf_handle_t fw = framework();
    const int n = int(state.range(0));
    static uint32_t generation = 0;
    generation++;
    std::vector<call> calls(static_cast<size_t>(n));
    bool made = true;
    for (int i = 0; i < n && made; i++) {
        call& c = calls[size_t(i)];
        const mf_object_handle_t base = 0x100000 + mf_object_handle_t(generation) * 0x1000 + mf_object_handle_t(i) * 4;
        c.audio = base;
        c.video = base + 1;
        c.compose = base + 2;
        c.pipe = base + 3;
        made = create(fw, c.audio, "bench_timed_audio_decoder") && create(fw, c.video, "bench_timed_video_decoder") &&
               create(fw, c.compose, "bench_timed_video_compose") && create(fw, c.pipe, "sync_pipe");
        int a[2], v[2];
        if (!made || pipe2(a, O_CLOEXEC) != 0 || pipe2(v, O_CLOEXEC) != 0) {
            made = false;
            break;
        }
        fcntl(v[0], F_SETPIPE_SZ, 1 << 20);
        fcntl(a[0], F_SETFL, O_NONBLOCK);
        fcntl(v[0], F_SETFL, O_NONBLOCK);
        c.audio_fd = a[0];
        c.video_fd = v[0];
        // The recorder's texts.
        control(fw, c.audio, "configure speex_wb\npayload_type 97\nbit_rate 16000");
        control(fw, c.video, "configure h264\npayload_type 96");
        control(fw, c.compose, "usage_hint\nfixed_framerate");
        control(fw, c.compose, "resolution add_choice\nwidth 1280\nheight 720\nmpi 1\npicture_clock_frequency 30 1");
        control(fw, c.compose, "pane create\nindex 0\nx_denominator 1\ny_denominator 1\nwidth 1\nheight 1\nx 0\ny 0\n"
                               "input_mismatch_behaviour pad\ntype normal");
        control(fw, c.pipe, "pipe_fd\naudio " + std::to_string(a[1]) + "\nvideo " + std::to_string(v[1]) +
                                "\ntake_ownership yes");
        control(fw, c.pipe, "control\nenabled yes\nwidth 1280\nheight 720\naudio_only no");
        mf_remote_connect(fw, fw, c.video, c.compose);
        mf_remote_connect(fw, fw, c.compose, c.pipe);
        mf_remote_connect(fw, fw, c.audio, c.pipe);
    }
    if (!made) {
        state.SkipWithError("call set-up failed");
        return;
    }

    const double null_ns = null_dispatch_ns(fw);
    auto* first = static_cast<mf_video_decoder_context*>(mf_lookup_object(fw, calls[0].video)->state);
    const double cost = timing_cost_cycles(first->decoder);
    const double rate = tsc_per_ns();

    constexpr double kWarmup = 3.0, kMeasure = 4.0;  // the last call starts within 2 s
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> audio_fed{0}, video_fed{0};
    const auto start = Clock::now();
    auto seconds = [start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    std::thread feeder([&] {
        replays r(n);
        while (!stop.load()) {
            const double wait = r.next_time() - seconds();
            if (wait > 0) {
                std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, 0.002)));
                continue;
            }
            const bool counting = g_counting.load(std::memory_order_relaxed);
            r.send_due(seconds(), [&](int i, bool is_video, const Bytes& p) {
                const call& c = calls[size_t(i)];
                mf_data(fw, is_video ? c.video : c.audio, p.data(), uint32_t(p.size()), true);
                if (counting)
                    (is_video ? video_fed : audio_fed).fetch_add(1);
            });
        }
    });

    std::vector<pollfd> fds;
    for (const call& c : calls) {
        fds.push_back({c.audio_fd, POLLIN, 0});
        fds.push_back({c.video_fd, POLLIN, 0});
    }
    static std::vector<uint8_t> sink(1 << 20);
    uint64_t worker_at_mark = 0;
    for (auto _ : state) {
        while (seconds() < kWarmup + kMeasure) {
            if (!g_counting.load() && seconds() >= kWarmup) {
                for (auto& kind : g_accounts)
                    for (account& a : kind) {
                        a.slot_cycles = 0;
                        a.engine_cycles = 0;
                        a.engine_calls = 0;
                        a.service_cycles = 0;
                        a.service_calls = 0;
                    }
                worker_at_mark = workers_cpu_ns();
                g_counting.store(true);
            }
            if (poll(fds.data(), nfds_t(fds.size()), 5) <= 0)
                continue;
            for (size_t k = 0; k < fds.size(); k++)
                if ((fds[k].revents & POLLIN) != 0)
                    while (read(fds[k].fd, sink.data(), sink.size()) > 0) {
                    }
        }
    }
    g_counting.store(false);
    const double worker_ns = double(workers_cpu_ns() - worker_at_mark);
    stop.store(true);
    feeder.join();

    const double audio_packets = double(audio_fed.load()), video_packets = double(video_fed.load());
    const double packets = audio_packets + video_packets;
    double own_total = 0, service_total = 0, calls_total = 0, slots_total = 0;
    const char* names[kKinds] = {"audio_decoder", "video_decoder", "compose"};
    const char* slots[kSlots] = {"rtp", "data", "run", "periodic_run", "periodic_tasks"};
    for (int k = 0; k < kKinds; k++) {
        // Per packet of the object's own stream (the compose's pictures come from the video packets).
        const double per = k == kAudio ? audio_packets : video_packets;
        double own_kind = 0, service_kind = 0, engine_kind = 0;
        for (int slot = 0; slot < kSlots; slot++) {
            const account& a = g_accounts[k][slot];
            const double calls_made = double(a.engine_calls.load() + a.service_calls.load());
            const double own_cycles = double(a.slot_cycles.load()) - double(a.engine_cycles.load()) -
                                      double(a.service_cycles.load()) - calls_made * cost;
            const double own_ns = std::max(0.0, own_cycles) / rate;
            own_kind += own_ns;
            service_kind += double(a.service_cycles.load()) / rate;
            engine_kind += double(a.engine_cycles.load()) / rate;
            slots_total += double(a.slot_cycles.load()) / rate;
            calls_total += calls_made;
            if (a.slot_cycles.load() != 0 && per > 0 && getenv("ZQ_BENCH_SLOT_DETAIL") != nullptr)
                state.counters[std::string(names[k]) + "_" + slots[slot] + "_own_ns_per_pkt"] = own_ns / per;
        }
        own_total += own_kind;
        service_total += service_kind;
        state.counters[std::string(names[k]) + "_own_ns_per_pkt"] = per > 0 ? own_kind / per : 0;
        state.counters[std::string(names[k]) + "_services_ns_per_pkt"] = per > 0 ? service_kind / per : 0;
        state.counters[std::string(names[k]) + "_engine_us_per_pkt"] = per > 0 ? engine_kind / 1000 / per : 0;
    }
    // Over all packets of the calls: the three objects' own code, and that with the framework services it calls.
    const double own_per_packet = packets > 0 ? own_total / packets : 0;
    const double with_services = packets > 0 ? (own_total + service_total) / packets : 0;
    state.counters["calls"] = n;
    state.counters["own_ns_per_packet"] = own_per_packet;
    state.counters["own_with_services_ns_per_packet"] = with_services;
    state.counters["timed_calls_per_packet"] = packets > 0 ? calls_total / packets : 0;
    state.counters["timing_cost_ns_per_call"] = cost / rate;
    state.counters["worker_us_per_packet"] = packets > 0 ? worker_ns / 1000 / packets : 0;
    // The worker's time outside the three objects' slots: the framework's own work, the sync pipes', and the
    // engines' queued jobs (picture scaling) that the worker runs between passes.
    state.counters["worker_outside_slots_us_per_packet"] =
        packets > 0 ? std::max(0.0, worker_ns - slots_total) / 1000 / packets : 0;
    state.counters["null_ns_per_message"] = null_ns;
    state.counters["own_over_null"] = null_ns > 0 ? own_per_packet / null_ns : 0;
    state.counters["own_with_services_over_null"] = null_ns > 0 ? with_services / null_ns : 0;

    for (const call& c : calls) {
        mf_remote_disconnect(fw, fw, c.audio, c.pipe);
        mf_remote_disconnect(fw, fw, c.compose, c.pipe);
        mf_remote_disconnect(fw, fw, c.video, c.compose);
    }
    drain_for(fds, std::chrono::milliseconds(100));
    for (const call& c : calls)
        for (mf_object_handle_t h : {c.pipe, c.compose, c.video, c.audio})
            control(fw, 0, "destroy\nhandle " + std::to_string(h));
    drain_for(fds, std::chrono::milliseconds(300));
    for (const call& c : calls) {
        close(c.audio_fd);
        close(c.video_fd);
    }
}
BENCHMARK(BM_RecorderObjectsOwnTime)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
