// The decoder object against a real sender: ffmpeg sends an x264 stream as
// RTP (and SRTP) on loopback; every datagram goes through a test socket into
// video_decoder_packet_rx; the pictures delivered to the consumers must equal
// ffmpeg's own decoding of the stream, and a stream with dropped datagrams
// must lose and regain sync with key-frame requests in between.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cmake/zq_test_cache.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/media_common/rtp/tests/rtp_stream_peers.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"
#include "media/video/video_decoder/video_decoder.h"
#include "media/video/video_decoder/tests/video_decoder_test_util.h"

namespace {

const size_t kFrames = 120;  // 30 a second

const char* kKeyBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";  // bytes 0..29

struct Stream
{
    std::string file;
    std::vector<std::string> md5s;
};

// An SEI NAL unit (Annex B, start code included) carrying one media-control
// message, with emulation prevention.
std::vector<uint8_t> media_control_sei(const std::vector<uint8_t>& message)
{
    std::vector<uint8_t> rbsp = {5, uint8_t(16 + message.size())};
    rbsp.insert(rbsp.end(), zq_media_control_sei_uuid, zq_media_control_sei_uuid + 16);
    rbsp.insert(rbsp.end(), message.begin(), message.end());
    rbsp.push_back(0x80);
    std::vector<uint8_t> nal = {0, 0, 0, 1, 0x06};
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            nal.push_back(3);
            zeros = 0;
        }
        nal.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return nal;
}

// The stream with the SEI inserted before its first IDR slice.
std::string with_sei_before_first_idr(const std::string& bytes, const std::vector<uint8_t>& sei)
{
    for (size_t i = 0; i + 4 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1f) == 5) {
            const size_t at = (i > 0 && bytes[i - 1] == 0) ? i - 1 : i;
            return bytes.substr(0, at) + std::string(sei.begin(), sei.end()) + bytes.substr(at);
        }
    }
    return bytes;
}

std::string* g_dir = nullptr;

std::vector<std::string> g_trace_lines;

void collect_trace(void*, void*, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_trace_lines.emplace_back(text);
}
Stream* g_baseline = nullptr;
Stream* g_high = nullptr;
Stream* g_far_end = nullptr;

const uint32_t kRemoteFlags = MEDIA_CONTROL_FEATURE_HLLO | MEDIA_CONTROL_FEATURE_RPS | MEDIA_CONTROL_FEATURE_USGE |
                              MEDIA_CONTROL_FEATURE_PANE;
const uint32_t kLocalFlags = 0xf000fef7u;  // the H.264 decoder's own

struct Requests
{
    std::vector<std::chrono::steady_clock::time_point> times;
};

void on_key_frame_request(void* context, uint8_t, uint32_t, uint32_t, bool, uint32_t)
{
    static_cast<Requests*>(context)->times.push_back(std::chrono::steady_clock::now());
}

struct Live : ::testing::Test
{
    static void SetUpTestSuite()
    {
        if (!have_program("x264") || !have_program("ffmpeg"))
            return;
        work_queue_init(nullptr);
        g_dir = new std::string(scratch_dir());
        // The streams and ffmpeg's decoding of them are made once per build and
        // shared by the suite's processes. Four seconds: a key frame each second,
        // so a loss in the second second is regained at the third's IDR with a
        // whole second of pictures after it.
        const std::string source = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " +
                                   std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo ";
        const std::string encode = "x264 --quiet --threads 1 --bframes 0 --keyint 30 --input-res 1280x720 --fps 30 ";
        const std::string decode = "ffmpeg -loglevel error -threads 1 -f h264 -i ";
        const std::string cache = zq_test_cache("video_decoder_live", source + encode + decode, [&](const std::string& c) {
            run_command(source + c + "/in.yuv");
            for (const char* profile : {"baseline", "high"}) {
                const std::string file = c + "/" + profile + ".264";
                run_command(encode + "--profile " + profile + " -o " + file + " " + c + "/in.yuv 2>/dev/null");
                std::ofstream(file + ".md5") << run_command(decode + file + " -f framemd5 -");
            }
            std::filesystem::remove(c + "/in.yuv");
            return frame_md5s(read_file(c + "/baseline.264.md5")).size() == kFrames &&
                   frame_md5s(read_file(c + "/high.264.md5")).size() == kFrames;
        });
        if (cache.empty())
            return;
        auto load = [&](const char* profile) {
            Stream* s = new Stream;
            s->file = cache + "/" + profile + ".264";
            s->md5s = frame_md5s(read_file(s->file + ".md5"));
            return s;
        };
        g_baseline = load("baseline");
        g_high = load("high");
        // The far encoder's hello acknowledgement in the stream.
        std::vector<uint8_t> ack = {18, 2, 0, 16, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
        for (uint32_t v : {kRemoteFlags, kLocalFlags})
            for (int i = 0; i < 4; ++i)
                ack.push_back(uint8_t(v >> (8 * i)));
        g_far_end = new Stream(*g_baseline);
        g_far_end->file = *g_dir + "/far_end.264";
        std::ofstream(g_far_end->file, std::ios::binary)
            << with_sei_before_first_idr(read_file(g_baseline->file), media_control_sei(ack));
    }

    void SetUp() override
    {
        if (g_baseline == nullptr || g_baseline->md5s.size() != kFrames || g_high->md5s.size() != kFrames)
            GTEST_SKIP() << "x264 or ffmpeg missing";
        d = video_decoder_create(nullptr, on_key_frame_request, &requests, on_send, this, nullptr, nullptr, "live",
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(d, nullptr);
        info = *mf_find_video_codec("h264");
        info.compliant_dpb = 1;  // a standard stream: the full reference-list handling
        ASSERT_TRUE(video_decoder_configure(d, 96, 255, &info, false));
        consumer.keep_planes = true;
        consumer.want(1280, 720);
        video_connect(video_decoder_get_output(d, 0), &consumer.input);
    }
    void TearDown() override
    {
        if (d == nullptr)
            return;
        video_disconnect(video_decoder_get_output(d, 0));
        video_decoder_destroy(d);
    }

    // Sends the file through ffmpeg and feeds every datagram (except those
    // `drop` refuses) to the decoder until the sender ends and the socket is
    // quiet.
    void run(const Stream& s, bool srtp, const std::function<bool(int)>& drop = nullptr)
    {
        Udp in, rtcp;
        if (srtp) {
            uint8_t key[30];
            for (int i = 0; i < 30; ++i)
                key[i] = uint8_t(i);
            video_decoder_set_srtp(d, 0, true, SRTP_AES_128_CM_SHA1_80, key, sizeof key);
        }
        const std::string url = std::string(srtp ? "srtp" : "rtp") + "://127.0.0.1:" + std::to_string(in.port) +
                                "?pkt_size=1200&rtcpport=" + std::to_string(rtcp.port);
        const std::string opts =
            srtp ? std::string("-srtp_out_suite AES_CM_128_HMAC_SHA1_80 -srtp_out_params ") + kKeyBase64 + " " : "";
        Child ffmpeg("ffmpeg -loglevel error -re -i " + s.file + " -c copy -f rtp -payload_type 96 " + opts + "\"" +
                     url + "\" >/dev/null 2>&1");
        int index = 0;
        bool ended = false;
        for (;;) {
            // Sender reports: their NTP and RTP times are the stream's lip-sync pair.
            for (std::vector<uint8_t> r = rtcp.receive(0); !r.empty(); r = rtcp.receive(0)) {
                if (srtp || r.size() < 20 || r[1] != 200)
                    continue;
                uint64_t ntp = 0;
                uint32_t rtp = 0;
                for (int i = 8; i < 16; ++i)
                    ntp = ntp << 8 | r[size_t(i)];
                for (int i = 16; i < 20; ++i)
                    rtp = rtp << 8 | r[size_t(i)];
                sender_reports.emplace_back(ntp, rtp);
                video_decoder_set_lipsync(d, ntp, rtp, 0);
                if (!link.empty())
                    video_decoder_lipsync_link(d, link.data(), int(link.size()), true, d->current_ssrc);
            }
            const std::vector<uint8_t> b = in.receive(ended ? 1500 : 100);
            if (b.empty()) {
                video_decoder_process(d);
                if (ended)
                    break;
                ended = !ffmpeg.running();
                continue;
            }
            if (drop && drop(index++))
                continue;
            video_decoder_packet_rx(d, rtp_packet_create_copy(nullptr, b.data(), int32_t(b.size()), "live", false));
            video_decoder_process(d);
        }
        // The receiver holds the last packets for reordering a little while.
        for (int i = 0; i < 50 && video_decoder_num_packets(d) > 0; ++i) {
            usleep(20000);
            video_decoder_process(d);
        }
    }

    std::vector<std::string> delivered_md5s()
    {
        const std::string raw = *g_dir + "/out.yuv";
        std::ofstream f(raw, std::ios::binary);
        for (const auto& p : consumer.pictures)
            f.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
        f.close();
        return frame_md5s(run_command("ffmpeg -loglevel error -f rawvideo -pix_fmt yuv420p -s 1280x720 -i " + raw +
                                      " -f framemd5 -"));
    }

    std::string report()
    {
        char text[8192];
        video_decoder_get_report(d, text, sizeof text, false);
        return text;
    }

    static void on_send(void* c, const uint8_t* b, int n, uint32_t)
    {
        static_cast<Live*>(c)->sent.push_back({std::vector<uint8_t>(b, b + n), std::chrono::steady_clock::now()});
    }
    std::vector<std::pair<std::vector<uint8_t>, std::chrono::steady_clock::time_point>> of_type(uint8_t type)
    {
        std::vector<std::pair<std::vector<uint8_t>, std::chrono::steady_clock::time_point>> out;
        for (const auto& m : sent)
            if (m.bytes.size() >= 8 && m.bytes[1] == type)
                out.emplace_back(m.bytes, m.at);
        return out;
    }

    struct SentMessage
    {
        std::vector<uint8_t> bytes;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<SentMessage> sent;
    std::vector<std::pair<uint64_t, uint32_t>> sender_reports;
    std::vector<uint8_t> link;  // a lip-sync link record given with each sender report
    video_decoder_t* d = nullptr;
    video_codec_info_t info{};
    TestConsumer consumer;
    Requests requests;
};

void expect_equal_pictures(Live& t, const Stream& s, bool srtp)
{
    t.run(s, srtp);
    EXPECT_EQ(t.delivered_md5s(), s.md5s) << s.file;
    const std::string r = t.report();
    EXPECT_NE(r.find("FramesDecoded " + std::to_string(kFrames) + "\n"), std::string::npos) << r;
    EXPECT_NE(r.find("FrameErrors 0\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("LastFrameError"), std::string::npos) << r;
    EXPECT_NE(r.find("DecodedWidth 1280\nDecodedHeight 720\n"), std::string::npos) << r;
}

TEST_F(Live, BaselineRtpDecodesToFfmpegsPictures) { expect_equal_pictures(*this, *g_baseline, false); }
TEST_F(Live, BaselineSrtpDecodesToFfmpegsPictures) { expect_equal_pictures(*this, *g_baseline, true); }
TEST_F(Live, HighRtpDecodesToFfmpegsPictures) { expect_equal_pictures(*this, *g_high, false); }
TEST_F(Live, HighSrtpDecodesToFfmpegsPictures) { expect_equal_pictures(*this, *g_high, true); }

TEST_F(Live, DroppedDatagramsLoseSyncRequestKeyFramesAndRegainAtTheNextIdr)
{
    std::vector<std::string>& lines = g_trace_lines;
    lines.clear();
    zq_trace_stuff trace{};
    trace.fn = collect_trace;
    video_decoder_set_trace(d, &trace);
    const uint32_t bounds[] = {100, 2000};
    video_decoder_set_concealment_duration_intervals(d, 3, bounds);
    // A burst of lost datagrams early in the second second of the stream.
    run(*g_baseline, false, [](int i) { return i >= 400 && i < 410; });
    const std::string r = report();
    auto traced = [&](const std::string& part) {
        for (const std::string& l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(traced("live [video decoder] lost sync"));
    EXPECT_TRUE(traced("live [video decoder] gained sync"));
    EXPECT_TRUE(traced("live [video decoder] request fur"));
    // Each error line names the error by its text.
    bool error_line = false;
    for (const std::string& l : lines) {
        unsigned code = 0;
        char text[64] = "";
        if (sscanf(l.c_str(), "live [video decoder] err 0x%x [%63[^]]]", &code, text) == 2) {
            EXPECT_STREQ(text, video_decoder_error_to_string(code));
            error_line = true;
        }
    }
    EXPECT_TRUE(error_line);
    // Two finished out-of-sync runs: the empty one before the first IDR and
    // the loss, which lasted until the next IDR (under a second).
    EXPECT_NE(r.find("ConcealmentDurations 1 1 0\n"), std::string::npos) << r;
    EXPECT_NE(r.find("LostSync 1\n"), std::string::npos) << r;
    // The decoder starts out of sync: the first IDR is the first gain.
    EXPECT_NE(r.find("GainedSync 2\n"), std::string::npos) << r;
    EXPECT_NE(r.find("LastFrameError "), std::string::npos) << r;
    EXPECT_NE(r.find("ConcealedTime90khz "), std::string::npos) << r;
    ASSERT_GE(requests.times.size(), 1u) << r;
    // Requests while out of sync are at least the first back-off step apart.
    for (size_t i = 1; i < requests.times.size(); ++i)
        EXPECT_GE(requests.times[i] - requests.times[i - 1], std::chrono::milliseconds(250));
    // From the next IDR on the pictures equal ffmpeg's again: the last 30
    // delivered pictures are the stream's last 30.
    const std::vector<std::string> got = delivered_md5s();
    ASSERT_GE(got.size(), 30u);
    EXPECT_TRUE(std::equal(got.end() - 30, got.end(), g_baseline->md5s.end() - 30));
}

TEST_F(Live, ConsumersGetTheSizesTheyAskForCloseToFfmpegsScaling)
{
    TestConsumer small, smaller, unscaled, no_query(false);
    small.want(640, 360);
    smaller.want(480, 270);
    unscaled.want(320, 180, true);
    small.keep_planes = smaller.keep_planes = true;
    video_connect(video_decoder_get_output(d, 1), &small.input);
    video_connect(video_decoder_get_output(d, 2), &smaller.input);
    video_connect(video_decoder_get_output(d, 3), &unscaled.input);
    video_connect(video_decoder_get_output(d, 4), &no_query.input);
    run(*g_baseline, false);
    for (int i = 1; i <= 4; ++i)
        video_disconnect(video_decoder_get_output(d, i));
    ASSERT_EQ(small.sizes.size(), kFrames);
    EXPECT_EQ(small.sizes[0], std::make_pair(640, 360));
    EXPECT_EQ(smaller.sizes[0], std::make_pair(480, 270));
    EXPECT_EQ(unscaled.sizes[0], std::make_pair(1280, 720));
    EXPECT_EQ(no_query.sizes[0], std::make_pair(1280, 720));
    EXPECT_EQ(consumer.sizes[0], std::make_pair(1280, 720));
    // PSNR of the luma of a few pictures against ffmpeg's scaler.
    for (TestConsumer* c : {&small, &smaller}) {
        const int w = c->sizes[0].first, h = c->sizes[0].second;
        const std::string ref = *g_dir + "/scaled.yuv";
        run_command("ffmpeg -loglevel error -y -i " + g_baseline->file + " -vf scale=" + std::to_string(w) + ":" +
                    std::to_string(h) + " -pix_fmt yuv420p -f rawvideo " + ref);
        const std::string bytes = read_file(ref);
        const size_t frame = size_t(w * h * 3 / 2);
        ASSERT_EQ(bytes.size(), frame * kFrames);
        for (size_t f : {size_t(0), kFrames / 2, kFrames - 1}) {
            double se = 0;
            for (size_t i = 0; i < size_t(w * h); ++i) {
                const double e = double(uint8_t(bytes[f * frame + i])) - double(c->pictures[f][i]);
                se += e * e;
            }
            const double mse = se / double(w * h);
            const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
            EXPECT_GE(psnr, 35.0) << w << "x" << h << " picture " << f;
        }
    }
}

} // namespace

namespace {

TEST_F(Live, FarEndFeedbackLeavesThroughTheSendCallback)
{
    // Datagrams lost after the acknowledgement: requests become messages.
    run(*g_far_end, false, [](int i) { return i >= 400 && i < 410; });
    const auto hellos = of_type(ZQ_MEDIA_CONTROL_HELLO);
    ASSERT_GE(hellos.size(), 2u);
    uint32_t flags, view;
    memcpy(&flags, hellos.back().first.data() + 16, 4);
    memcpy(&view, hellos.back().first.data() + 20, 4);
    EXPECT_EQ(hellos.back().first.size(), 24u);
    EXPECT_EQ(flags, (kLocalFlags & 0x0FFF7FFFu) | 0x60008000u);
    EXPECT_EQ(view, kRemoteFlags);
    // Reflected flags equal the local ones: one hello a second by the decoder's media
    // clock. The test stamps each at its callback, which a loaded machine can delay
    // by tens of milliseconds after the decoder read its clock: hence the margin.
    for (size_t i = 2; i < hellos.size(); ++i)
        EXPECT_GE(hellos[i].second - hellos[i - 1].second, std::chrono::milliseconds(900));
    const auto hints = of_type(ZQ_MEDIA_CONTROL_DECODER_USAGE_INFO);
    ASSERT_GE(hints.size(), 5u);
    zq_media_control_decoder_usage_info_v3 u;
    memcpy(&u, hints.back().first.data(), sizeof u);
    EXPECT_EQ(hints.back().first.size(), 36u);
    EXPECT_EQ(u.header.version, 18);
    EXPECT_EQ(zq_media_control_payload_length(&u.header), 28);
    EXPECT_EQ(u.size_valid, 1);
    EXPECT_EQ(u.width, 1280);
    EXPECT_EQ(u.height, 720);
    EXPECT_EQ(u.bit_rate_valid, 0);  // the consumer gave no bit rate
    EXPECT_EQ(u.total_valid, 0);
    // An unchanged hint goes out once per 500 ms, not with every picture.
    for (size_t i = 1; i < hints.size(); ++i)
        EXPECT_GE(hints[i].second - hints[i - 1].second, std::chrono::milliseconds(400));
    // At most one per 500 ms of the run (less the callback margin above), however
    // long a loaded machine took: not one per picture.
    const auto span = hints.back().second - hints.front().second;
    EXPECT_LE(hints.size(), size_t(1 + span / std::chrono::milliseconds(400))) << hints.size();
    EXPECT_LT(hints.size(), g_far_end->md5s.size()) << hints.size();
    const auto panes = of_type(ZQ_MEDIA_CONTROL_LAYOUT_PANE_USAGE);
    ASSERT_GE(panes.size(), 1u);
    EXPECT_EQ(panes[0].first[8], 0x5 | LPU_FLAG_PRODUCER);
    const auto out_of_sync = of_type(ZQ_MEDIA_CONTROL_RPB);
    ASSERT_GE(out_of_sync.size(), 1u);
    const uint8_t want[24] = {18, 3, 0, 16, 0, 0, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(out_of_sync[0].first, std::vector<uint8_t>(want, want + 24));
    EXPECT_TRUE(requests.times.empty());
    EXPECT_NE(report().find("ZqMediaControlFeatures "), std::string::npos);
}

} // namespace

namespace {

TEST_F(Live, PicturesCarryTheSendersTimeFromRtcpAndTheLinkedRenderTime)
{
    // A render target from the audio side: 40 bytes, the last 8 ignored.
    ls_ts_t target{};
    target.ntp = uint64_t(7) << 32;
    target.delay = uint64_t(1) << 31;  // 500 ms
    target.clock_rate = 90000;
    link.assign(40, 0xee);
    memcpy(link.data(), &target, sizeof target);
    // ffmpeg reports every five seconds and its first report, sent before the
    // first packet, is for a source not yet seen: the stream twice over lasts
    // long enough for a second.
    Stream twice;
    twice.file = *g_dir + "/twice.264";
    std::ofstream(twice.file, std::ios::binary) << read_file(g_baseline->file) << read_file(g_baseline->file);
    run(twice, false);
    ASSERT_GE(sender_reports.size(), 1u);
    const auto& sr = sender_reports.back();
    size_t checked = 0;
    for (size_t i = 0; i < consumer.timestamps.size(); ++i) {
        if (!(consumer.flags[i] & VIDEO_DECODER_PICTURE_SENDER_TIME))
            continue;
        EXPECT_NE(consumer.flags[i] & VIDEO_DECODER_PICTURE_RENDER_TIME, 0u);
        // Pictures after the last report: its pair and the 90 kHz step.
        const int32_t ticks = int32_t(uint32_t(consumer.timestamps[i]) - sr.second);
        if (ticks < 0)
            continue;
        const uint64_t want = sr.first + uint64_t((int64_t(ticks) << 32) / 90000);
        EXPECT_EQ(consumer.ntp[i], want) << i;
        ++checked;
    }
    EXPECT_GE(checked, 1u);
    // The presentation time is the picture's own: each new picture has a new one.
    ASSERT_EQ(consumer.presentation.size(), consumer.timestamps.size());
    for (size_t i = 0; i < consumer.presentation.size(); ++i) {
        EXPECT_EQ(consumer.presentation[i], consumer.timestamps[i]) << i;
        if (i > 0)
            EXPECT_GT(consumer.presentation[i], consumer.presentation[i - 1]) << i;
    }
}

} // namespace
