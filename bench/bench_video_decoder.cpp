// The whole video decoder object (receiver, codec, delivery to two consumers,
// one of them scaled to 640x360) against bare h264_decode of the same RTP
// packets, for 720p30 and 1080p30 baseline streams that ffmpeg sends as RTP
// on loopback at start-up; CPU time per picture of each, and report calls.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/video/video_decoder/video_decoder.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using Datagram = std::vector<uint8_t>;

// The datagrams from one capture and the frame count, set only when encoding succeeded.
struct Stream
{
    std::vector<Datagram> packets;
    int frames = 0;
};

// The stream's RTP datagrams as ffmpeg sends them.
std::vector<Datagram> capture(const std::string& file)
{
    std::vector<Datagram> out;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Asks for a 64 MiB receive buffer so that a burst of datagrams is not dropped before recv
    // drains it; the kernel may cap the size.
    int size = 64 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound to loopback with port 0, so the kernel picks a free port; getsockname reads it back
    // for the ffmpeg URL.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    // The trailing & runs ffmpeg in the background so this thread can start receiving at once. -re
    // paces sending at the stream's frame rate, and pkt_size limits each datagram to 1200 bytes.
    const std::string send = "ffmpeg -nostdin -loglevel error -re -i " + file +
                             " -c copy -f rtp -payload_type 96 \"rtp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                             "?pkt_size=1200\" >/dev/null 2>&1 &";
    // With the command in the background, the shell returns as soon as ffmpeg has been started.
    if (system(send.c_str()) == 0) {
        pollfd p{fd, POLLIN, 0};
        // Waits up to 10 s for the first datagram, then takes a 1.5 s silence as the end of the
        // stream. Sending 90 frames at 30 per second takes about 3 s.
        while (poll(&p, 1, out.empty() ? 10000 : 1500) > 0) {
            // 2048 bytes, more than the 1200-byte limit, so no datagram is cut short.
            Datagram d(2048);
            const ssize_t got = recv(fd, d.data(), d.size(), 0);
            if (got <= 0)
                break;
            d.resize(size_t(got));
            out.push_back(std::move(d));
        }
    }
    close(fd);
    return out;
}

const Stream& stream(int which)
{
    static Stream streams[2];
    static bool made[2];
    static const char* sizes[2] = {"1280x720", "1920x1080"};
    // Each stream is built at most once. made is set before the attempt, so a failed build is not
    // retried; it leaves packets empty, and the benchmarks report that as a skip.
    if (!made[which]) {
        made[which] = true;
        char dir[] = "/tmp/bench_video_decoder_XXXXXX";
        if (!mkdtemp(dir))
            return streams[which];
        const std::string out = std::string(dir) + "/s.264";
        // 90 frames of a 30 fps test pattern are piped as raw YUV into x264: baseline profile, no
        // B frames, one thread and a keyframe every 30 frames, so three keyframes in all.
        const std::string make = std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=") +
                                 sizes[which] + ":rate=30 -frames:v 90 -pix_fmt yuv420p -f rawvideo - | x264 --quiet "
                                 "--threads 1 --bframes 0 --keyint 30 --profile baseline --input-res " + sizes[which] +
                                 " --fps 30 -o " + out + " - 2>/dev/null";
        if (system(make.c_str()) == 0) {
            streams[which].packets = capture(out);
            streams[which].frames = 90;
        }
        (void)system((std::string("rm -rf ") + dir).c_str());
    }
    return streams[which];
}

void no_request(void*, uint8_t, uint32_t, uint32_t, bool, uint32_t) {}

// A video input that counts the pictures delivered to it and answers size queries with answer.
struct Consumer
{
    explicit Consumer(int w, int h)
    {
        video_input_init(&input, this, add, query, nullptr);
        answer.max_size_present = 1;
        answer.max_width = uint16_t(w);
        answer.max_height = uint16_t(h);
    }
    ~Consumer() { video_input_destroy(&input); }
    static void add(void* c, videosurface* s)
    {
        // Syncs luma and chroma, so a picture is counted only after its planes are synced.
        videosurface_sync(s, VIDEOSURFACE_PLANE_LUMA | VIDEOSURFACE_PLANE_CHROMA);
        static_cast<Consumer*>(c)->pictures++;
    }
    static void query(void* c, video_backchannel_data_t* d) { *d = static_cast<Consumer*>(c)->answer; }
    video_input_t input;
    video_backchannel_data_t answer{};
    int pictures = 0;
};

// An environment whose clock the run moves, so that the receiver releases
// every packet at once and no waiting is measured.
media_environment* environment()
{
    // Built once: the clock starts already advanced by 10000000, and the work queue is
    // initialised.
    static media_environment env = [] {
        media_environment e = *zq_media_get_default_media_environment();
        e.clock = media_clock_create(e.block_allocator, 0, -1);
        media_clock_asynchronous_mode_advance(e.clock, 10000000);
        work_queue_init(nullptr);
        return e;
    }();
    return &env;
}

void run_object(benchmark::State& state, int which, bool scaled)
{
    const Stream& s = stream(which);
    if (s.packets.empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    media_environment* env = environment();
    video_codec_info_t info = *mf_find_video_codec("h264");
    // A local copy of the h264 entry; compliant_dpb is changed only in this copy.
    info.compliant_dpb = 1;
    int pictures = 0;
    for (auto _ : state) {
        // A new decoder per iteration, so each iteration decodes the whole stream from its first
        // packet.
        video_decoder_t* d = video_decoder_create(env, no_request, nullptr, nullptr, nullptr, nullptr, nullptr, "bench",
                                                  nullptr, nullptr, nullptr, nullptr, nullptr);
        video_decoder_configure(d, 96, 255, &info, false);
        video_decoder_set_decode_behavour(d, VIDEO_DECODER_DECODE_ALWAYS);
        // full reports a maximum size of 0x0 and small one of 640x360. In the unscaled case, small
        // instead asks for unscaled pictures with no maximum size.
        Consumer full(0, 0), small(640, 360);
        if (!scaled)
            small.answer.max_size_present = 0, small.answer.unscaled = 1;
        video_connect(video_decoder_get_output(d, 0), &full.input);
        video_connect(video_decoder_get_output(d, 1), &small.input);
        for (const Datagram& p : s.packets) {
            // The created packet is handed to the decoder and is not freed here.
            video_decoder_packet_rx(d, rtp_packet_create_copy(nullptr, p.data(), int32_t(p.size()), "bench", false));
            // The clock moves 400 per packet.
            media_clock_asynchronous_mode_advance(env->clock, 400);
            video_decoder_process(d);
        }
        // Drains what the decoder still holds: at most 100 more rounds, each advancing the clock
        // 20000, stopping once no packets remain.
        for (int i = 0; i < 100 && video_decoder_num_packets(d) > 0; ++i) {
            media_clock_asynchronous_mode_advance(env->clock, 20000);
            video_decoder_process(d);
        }
        // Only the full-size consumer's pictures are counted.
        pictures += full.pictures;
        video_disconnect(video_decoder_get_output(d, 0));
        video_disconnect(video_decoder_get_output(d, 1));
        video_decoder_destroy(d);
    }
    state.counters["pictures/s"] = benchmark::Counter(pictures, benchmark::Counter::kIsRate);
}

void run_bare(benchmark::State& state, int which)
{
    const Stream& s = stream(which);
    if (s.packets.empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    int pictures = 0;
    for (auto _ : state) {
        video_decoder_parameters_t p{};
        // A captureless lambda, so it converts to a plain function pointer; it counts only outputs
        // that carry a picture.
        p.output_callback = [](void* c, video_decoder_output_t* o) {
            if (o->picture != nullptr)
                ++*static_cast<int*>(c);
        };
        p.callback_context = &pictures;
        p.codec_name = "h264";
        p.reference_mode = 1;
        p.environment = environment();
        // The codec is created directly through h264_decoder_fns, without the receiver or the
        // delivery to consumers.
        void* codec = h264_decoder_fns.create(&p);
        for (const Datagram& bytes : s.packets) {
            rtp_packet_t* packet = rtp_packet_create_copy(nullptr, bytes.data(), int32_t(bytes.size()), "bench", false);
            video_decoder_input_t in{};
            in.packet = packet;
            h264_decoder_fns.decode(codec, &in);
            // Each packet is freed right after its decode call.
            rtp_packet_destroy(packet);
        }
        h264_decoder_fns.destroy(codec);
    }
    state.counters["pictures/s"] = benchmark::Counter(pictures, benchmark::Counter::kIsRate);
}

void BM_DecoderObject720p(benchmark::State& s) { run_object(s, 0, false); }
void BM_DecoderObject720pScaled(benchmark::State& s) { run_object(s, 0, true); }
void BM_BareDecode720p(benchmark::State& s) { run_bare(s, 0); }
void BM_DecoderObject1080p(benchmark::State& s) { run_object(s, 1, false); }
void BM_DecoderObject1080pScaled(benchmark::State& s) { run_object(s, 1, true); }
void BM_BareDecode1080p(benchmark::State& s) { run_bare(s, 1); }

// Report calls: how many a core makes per second (one per decoder and
// second is what the framework asks).
void BM_TextReport(benchmark::State& state)
{
    // An unconfigured decoder; each iteration writes one report into the 8192-byte buffer.
    video_decoder_t* d = video_decoder_create(environment(), no_request, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              "bench", nullptr, nullptr, nullptr, nullptr, nullptr);
    char text[8192];
    for (auto _ : state)
        benchmark::DoNotOptimize(video_decoder_get_report(d, text, sizeof text, true));
    video_decoder_destroy(d);
}

// Registered per size as bare decode first, then the object without and with scaling, so they are
// listed side by side.
BENCHMARK(BM_BareDecode720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderObject720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderObject720pScaled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecode1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderObject1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderObject1080pScaled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextReport);

} // namespace
