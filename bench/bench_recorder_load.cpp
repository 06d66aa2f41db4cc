// Recorder load on one worker: N calls, each an audio decoder (Speex 16 kHz),
// a video decoder (H.264 640x360 30 fps, about 600 kbit/s), a 1280x720
// compose and a sync pipe writing into pipes that this program drains. The
// streams are made once at start (x264 for the pictures, libspeex for the
// audio) and replayed from memory as RTP at their own pace. Each run holds
// N calls for a few seconds and reports the slowest compose's pictures per
// second, the p99 lateness of the sync pipes' periodic audio runs against their
// nominal times, and (beside it) that of the audio reaching its pipe; "ok" is
// 1 while every compose keeps 29 pictures/s or more and the periodic p99 is
// 5 ms or less ("ok_over_base": within 5 ms of the one-call run's p99).
// The decoders' own time per RTP packet is reported beside it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <speex/speex.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/media_framework/sync_pipe/mf_sync_pipe.h"
#include "media/mf_remote/routing/mf_remote.h"

extern "C" void mf_audio_decoder_link_anchor();

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr size_t kPictureBytes = 1280 * 720 * 3 / 2;
constexpr double kAudioBytesPerSecond = 48000.0 * 2;  // the sync pipe's s16le mono at 48 kHz

struct rtp_item
{
    Bytes bytes;  // RTP header with sequence number, time stamp and SSRC filled per call
    double at;    // seconds from the stream's start
};

// ---- streams made once ----

Bytes read_all(const std::string& path)
{
    Bytes d;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return d;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        d.insert(d.end(), buf, buf + n);
    fclose(f);
    return d;
}

void put_header(Bytes& p, uint8_t pt, bool marker, uint32_t ts)
{
    p.assign(12, 0);
    p[0] = 0x80;
    p[1] = uint8_t(pt | (marker ? 0x80 : 0));
    p[4] = uint8_t(ts >> 24);
    p[5] = uint8_t(ts >> 16);
    p[6] = uint8_t(ts >> 8);
    p[7] = uint8_t(ts);
}

// Annex B NAL units, each without its start code.
std::vector<Bytes> split_nals(const Bytes& s)
{
    std::vector<Bytes> nals;
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && s[end - 1] == 0)
                    end--;
                nals.emplace_back(s.begin() + long(start), s.begin() + long(end));
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    if (start != SIZE_MAX && start < s.size())
        nals.emplace_back(s.begin() + long(start), s.end());
    return nals;
}

// About 600 kbit/s by CRF under a VBV cap: the picture parameter sets x264
// writes in its average-bit-rate mode are refused by our decoder (BAD_PPS).
// One picture per slice NAL (x264 writes one slice per picture): parameter
// sets go with the next picture; large NALs in FU-A fragments of 1200 bytes.
std::vector<rtp_item> video_stream(const std::string& dir)
{
    std::vector<rtp_item> out;
    const std::string yuv = dir + "/src.yuv", h264 = dir + "/s.264";
    if (system(("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 -frames:v 300 -pix_fmt yuv420p "
                "-f rawvideo " + yuv).c_str()) != 0 ||
        system(("x264 --quiet --threads 1 --profile baseline --keyint 60 --fps 30 --crf 23 --vbv-maxrate 600 --vbv-bufsize 600 --input-res 640x360 "
                "-o " + h264 + " " + yuv + " 2>/dev/null").c_str()) != 0) {
        unlink(yuv.c_str());
        unlink(h264.c_str());
        rmdir(dir.c_str());
        return out;
    }
    const Bytes stream = read_all(h264);
    // The raw and coded files are only needed until the stream is in memory.
    unlink(yuv.c_str());
    unlink(h264.c_str());
    rmdir(dir.c_str());
    int picture = 0;
    for (const Bytes& nal : split_nals(stream)) {
        const int type = nal.empty() ? 0 : nal[0] & 0x1f;
        if (type != 1 && type != 5 && type != 7 && type != 8)
            continue;
        const bool slice = type == 1 || type == 5;
        const uint32_t ts = uint32_t(picture) * 3000;
        const double at = picture / 30.0;
        if (nal.size() <= 1200) {
            rtp_item item{{}, at};
            put_header(item.bytes, 96, slice, ts);
            item.bytes.insert(item.bytes.end(), nal.begin(), nal.end());
            out.push_back(std::move(item));
        } else {
            for (size_t off = 1; off < nal.size(); off += 1200) {
                const size_t len = std::min<size_t>(1200, nal.size() - off);
                const bool last = off + len == nal.size();
                rtp_item item{{}, at};
                put_header(item.bytes, 96, slice && last, ts);
                item.bytes.push_back(uint8_t((nal[0] & 0xe0) | 28));
                item.bytes.push_back(uint8_t((off == 1 ? 0x80 : 0) | (last ? 0x40 : 0) | type));
                item.bytes.insert(item.bytes.end(), nal.begin() + long(off), nal.begin() + long(off + len));
                out.push_back(std::move(item));
            }
        }
        if (slice)
            picture++;
    }
    return out;
}

// 10 s of a 500 Hz tone, Speex wideband at 16 kbit/s, one 20 ms frame per packet.
std::vector<rtp_item> audio_stream()
{
    std::vector<rtp_item> out;
    void* enc = speex_encoder_init(&speex_wb_mode);
    int rate = 16000, bitrate = 16000;
    speex_encoder_ctl(enc, SPEEX_SET_SAMPLING_RATE, &rate);
    speex_encoder_ctl(enc, SPEEX_SET_BITRATE, &bitrate);
    SpeexBits bits;
    speex_bits_init(&bits);
    spx_int16_t pcm[320];
    for (int frame = 0; frame < 500; frame++) {
        for (int i = 0; i < 320; i++)
            pcm[i] = spx_int16_t(8000 * std::sin(2 * M_PI * 500 * double(frame * 320 + i) / 16000));
        speex_bits_reset(&bits);
        speex_encode_int(enc, pcm, &bits);
        char payload[256];
        const int n = speex_bits_write(&bits, payload, sizeof(payload));
        rtp_item item{{}, frame * 0.02};
        put_header(item.bytes, 97, false, uint32_t(frame) * 320);
        item.bytes.insert(item.bytes.end(), payload, payload + n);
        out.push_back(std::move(item));
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    return out;
}

// ---- one framework, one worker ----

// The sync pipe as registered, with its periodic run (its 10 ms audio step)
// timed: how far past its nominal time (90 kHz) the worker calls it.
std::mutex g_lateness_lock;
std::vector<uint64_t> g_lateness;  // 90 kHz ticks, kept while g_recording
std::atomic<bool> g_recording{false};

uint64_t timed_periodic_run(mf_global_context* ctx, mf_object_t* o, uint64_t nominal_time)
{
    if (g_recording.load(std::memory_order_relaxed)) {
        const uint64_t now = mf_90khz_clock(ctx);
        std::lock_guard<std::mutex> lock(g_lateness_lock);
        g_lateness.push_back(now > nominal_time ? now - nominal_time : 0);
    }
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

void on_status(mf_handle_t, mf_object_handle_t, mf_status_t type, const char* text)
{
    if (type == MF_STATUS_ERROR)
        fprintf(stderr, "error: %s\n", text);
}
void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

mf_handle_t framework()
{
    static mf_handle_t h = [] {
        mf_audio_decoder_link_anchor();
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* a = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(a, true);
        mf_load();
        mf_register_object(&kTimedSyncPipe);
        mf_remote_config_t config{};
        config.allocator = a;
        config.status_callback = on_status;
        config.data_callback = on_data;
        config.name = "bench";
        config.options = "set_affinity=0;num_threads=1;threads_per_group=1";
        config.media_address = "";
        return mf_remote_init(MF_REMOTE_MODE_LOCAL, &config, nullptr);
    }();
    return h;
}

void control(mf_handle_t fw, mf_object_handle_t object, const std::string& text)
{
    mf_remote_control(fw, object, text.data(), uint32_t(text.size()));
}

bool create(mf_handle_t fw, mf_object_handle_t handle, const char* type)
{
    control(fw, 0, std::string("create ") + type + "\nhandle " + std::to_string(handle));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        mf_object_t* o = mf_lookup_object(fw, handle);
        if (o != nullptr && o->state != nullptr)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}


// Time the framework has spent inside an object's message handling since the
// last look; the engine's reports set the object's figure back to zero.
struct busy_meter
{
    uint64_t last = 0;
    uint64_t total = 0;
    void sample(mf_handle_t fw, mf_object_handle_t handle)
    {
        mf_object_t* o = mf_lookup_object(fw, handle);
        const uint64_t now = o == nullptr ? last : __atomic_load_n(&o->busy_time, __ATOMIC_RELAXED);
        total += now >= last ? now - last : now;
        last = now;
    }
};

struct call
{
    mf_object_handle_t audio, video, compose, pipe;
    int audio_fd = -1, video_fd = -1;  // our read ends
    uint64_t video_bytes = 0, audio_bytes = 0;
    uint64_t video_bytes_at_mark = 0;
    busy_meter audio_busy, video_busy;
    double audio_first = -1;  // seconds since start of the first audio bytes
    std::vector<double> audio_offsets;  // arrival time minus nominal time per read
};

double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_RecorderLoad(benchmark::State& state)
{
    static char dir_template[] = "/tmp/bench_recorder_load_XXXXXX";
    static const std::string dir = mkdtemp(dir_template);
    static const std::vector<rtp_item> video = video_stream(dir);
    static const std::vector<rtp_item> audio = audio_stream();
    if (video.empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    const double video_length = 300 / 30.0, audio_length = 10.0;
    const mf_handle_t fw = framework();
    const int n = int(state.range(0));
    static uint32_t generation = 0;
    generation++;
    std::vector<call> calls(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        call& c = calls[size_t(i)];
        const mf_object_handle_t base = 0x100000 + mf_object_handle_t(generation) * 0x1000 + mf_object_handle_t(i) * 4;
        c.audio = base;
        c.video = base + 1;
        c.compose = base + 2;
        c.pipe = base + 3;
        if (!create(fw, c.audio, "audio_decoder") || !create(fw, c.video, "video_decoder") ||
            !create(fw, c.compose, "video_compose") || !create(fw, c.pipe, "bench_timed_sync_pipe")) {
            state.SkipWithError("object creation failed");
            return;
        }
        control(fw, c.audio, "configure speex_wb\npayload_type 97\nbit_rate 16000");
        control(fw, c.video, "configure h264\npayload_type 96");
        control(fw, c.compose, "usage_hint\nfixed_framerate");
        control(fw, c.compose, "resolution add_choice\nwidth 1280\nheight 720\nmpi 1\npicture_clock_frequency 30 1");
        control(fw, c.compose, "pane create\nindex 0\nx_denominator 1\ny_denominator 1\nwidth 1\nheight 1\nx 0\ny 0\n"
                               "input_mismatch_behaviour pad\ntype normal");
        int a[2], v[2];
        if (pipe2(a, O_CLOEXEC) != 0 || pipe2(v, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe2 failed");
            return;
        }
        fcntl(v[0], F_SETPIPE_SZ, 1 << 20);
        fcntl(a[0], F_SETFL, O_NONBLOCK);
        fcntl(v[0], F_SETFL, O_NONBLOCK);
        c.audio_fd = a[0];
        c.video_fd = v[0];
        control(fw, c.pipe, "pipe_fd\naudio " + std::to_string(a[1]) + "\nvideo " + std::to_string(v[1]) +
                                "\ntake_ownership yes");
        control(fw, c.pipe, "control\nenabled yes\nwidth 1280\nheight 720\naudio_only no");
        mf_remote_connect(fw, fw, c.video, c.compose);
        mf_remote_connect(fw, fw, c.compose, c.pipe);
        mf_remote_connect(fw, fw, c.audio, c.pipe);
    }

    constexpr double kWarmup = 1.0, kMeasure = 4.0;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> packets{0}, audio_packets{0}, video_packets{0};
    const auto start = Clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

    // The feeder: both streams of every call at their own pace, looped, each call its own SSRC.
    std::thread feeder([&] {
        size_t vi = 0, ai = 0;
        uint32_t vloop = 0, aloop = 0;
        uint16_t vseq = 0, aseq = 0;
        Bytes p;
        while (!stop.load()) {
            const double now = seconds();
            const double vt = video[vi].at + vloop * video_length;
            const double at = audio[ai].at + aloop * audio_length;
            const double next = std::min(vt, at);
            if (next > now) {
                std::this_thread::sleep_for(std::chrono::duration<double>(std::min(next - now, 0.002)));
                continue;
            }
            const bool is_video = vt <= at;
            const rtp_item& item = is_video ? video[vi] : audio[ai];
            const uint16_t seq = is_video ? vseq++ : aseq++;
            const uint32_t ts_add = is_video ? vloop * 300 * 3000 : aloop * 500 * 320;
            for (int i = 0; i < n; i++) {
                p = item.bytes;
                p[2] = uint8_t(seq >> 8);
                p[3] = uint8_t(seq);
                const uint32_t ts = (uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7]) + ts_add;
                p[4] = uint8_t(ts >> 24);
                p[5] = uint8_t(ts >> 16);
                p[6] = uint8_t(ts >> 8);
                p[7] = uint8_t(ts);
                const uint32_t ssrc = 0x1000 + uint32_t(i) * 2 + (is_video ? 1 : 0);
                p[8] = uint8_t(ssrc >> 24);
                p[9] = uint8_t(ssrc >> 16);
                p[10] = uint8_t(ssrc >> 8);
                p[11] = uint8_t(ssrc);
                const call& c = calls[size_t(i)];
                mf_data(fw, is_video ? c.video : c.audio, p.data(), uint32_t(p.size()), true);
            }
            packets.fetch_add(uint64_t(n));
            (is_video ? video_packets : audio_packets).fetch_add(uint64_t(n));
            if (is_video && ++vi == video.size()) {
                vi = 0;
                vloop++;
            }
            if (!is_video && ++ai == audio.size()) {
                ai = 0;
                aloop++;
            }
        }
    });

    // The drainer: every pipe read as it fills; audio arrival times kept after the warm-up.
    std::vector<pollfd> fds;
    for (const call& c : calls) {
        fds.push_back({c.audio_fd, POLLIN, 0});
        fds.push_back({c.video_fd, POLLIN, 0});
    }
    static std::vector<uint8_t> sink(1 << 20);
    bool marked = false;
    uint64_t packets_at_mark = 0, audio_at_mark = 0, video_at_mark = 0;
    double cpu_at_mark = 0;
    for (auto _ : state) {
        while (seconds() < kWarmup + kMeasure) {
            if (!marked && seconds() >= kWarmup) {
                marked = true;
                {
                    std::lock_guard<std::mutex> lock(g_lateness_lock);
                    g_lateness.clear();
                }
                g_recording.store(true);
                packets_at_mark = packets.load();
                cpu_at_mark = process_cpu_seconds();
                audio_at_mark = audio_packets.load();
                video_at_mark = video_packets.load();
                for (call& c : calls) {
                    c.video_bytes_at_mark = c.video_bytes;
                    c.audio_busy.sample(fw, c.audio);
                    c.video_busy.sample(fw, c.video);
                    c.audio_busy.total = c.video_busy.total = 0;
                }
            }
            if (marked)
                for (call& c : calls) {
                    c.audio_busy.sample(fw, c.audio);
                    c.video_busy.sample(fw, c.video);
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
    std::vector<uint64_t> lateness;
    {
        std::lock_guard<std::mutex> lock(g_lateness_lock);
        lateness.swap(g_lateness);
    }
    std::sort(lateness.begin(), lateness.end());
    const double periodic_p99 =
        lateness.empty() ? 1e9 : double(lateness[size_t(double(lateness.size() - 1) * 0.99)]) / 90000.0;
    const uint64_t fed = packets.load() - packets_at_mark;
    const double cpu = process_cpu_seconds() - cpu_at_mark;
    const uint64_t audio_fed = audio_packets.load() - audio_at_mark, video_fed = video_packets.load() - video_at_mark;
    uint64_t audio_busy = 0, video_busy = 0;
    for (call& c : calls) {
        c.audio_busy.sample(fw, c.audio);
        c.video_busy.sample(fw, c.video);
        audio_busy += c.audio_busy.total;
        video_busy += c.video_busy.total;
    }
    const double hr = double(mf_high_resolution_real_time_clock_frequency(mf_get_global_context(fw)));
    stop.store(true);
    feeder.join();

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
        std::sort(o.begin(), o.end());
        worst_p99 = std::max(worst_p99, o[size_t(double(o.size() - 1) * 0.99)]);
    }
    for (const call& c : calls) {
        mf_remote_disconnect(fw, fw, c.audio, c.pipe);
        mf_remote_disconnect(fw, fw, c.compose, c.pipe);
        mf_remote_disconnect(fw, fw, c.video, c.compose);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const call& c : calls) {
        control(fw, 0, "destroy\nhandle " + std::to_string(c.pipe));
        control(fw, 0, "destroy\nhandle " + std::to_string(c.compose));
        control(fw, 0, "destroy\nhandle " + std::to_string(c.video));
        control(fw, 0, "destroy\nhandle " + std::to_string(c.audio));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const call& c : calls) {
        close(c.audio_fd);
        close(c.video_fd);
    }
    state.counters["calls"] = n;
    state.counters["min_compose_fps"] = min_fps;
    // The engine looks for due periodic runs every 5 ms, so an idle worker shows some
    // lateness too: the first (one-call) run of the program is the baseline beside it.
    static double baseline_p99 = -1;
    if (baseline_p99 < 0)
        baseline_p99 = periodic_p99;
    state.counters["audio_periodic_p99_ms"] = periodic_p99 * 1000;
    state.counters["audio_periodic_over_base_ms"] = (periodic_p99 - baseline_p99) * 1000;
    state.counters["periodic_runs"] = double(lateness.size());
    // Arrival of the audio in its pipe against its nominal time (the pipe's own steps included).
    state.counters["pipe_audio_p99_ms"] = worst_p99 * 1000;
    state.counters["ok_over_base"] = min_fps >= 29.0 && periodic_p99 - baseline_p99 <= 0.005 ? 1 : 0;
    state.counters["ok"] = min_fps >= 29.0 && periodic_p99 <= 0.005 ? 1 : 0;
    // Process CPU (worker, feeder and drainer) per packet fed, and each decoder's own handling time per packet.
    state.counters["cpu_us_per_packet"] = fed > 0 ? cpu * 1e6 / double(fed) : 0;
    state.counters["audio_dec_us_per_pkt"] = audio_fed > 0 ? double(audio_busy) / hr * 1e6 / double(audio_fed) : 0;
    state.counters["video_dec_us_per_pkt"] = video_fed > 0 ? double(video_busy) / hr * 1e6 / double(video_fed) : 0;
    state.counters["cpu_share"] = cpu / kMeasure;
}
BENCHMARK(BM_RecorderLoad)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(8)->Arg(12)->Arg(16)->Arg(20)->Arg(24)->Arg(32)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace
