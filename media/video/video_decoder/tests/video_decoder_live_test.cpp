// The decoder object against a real sender: ffmpeg sends an x264 stream as
// RTP (and SRTP) on loopback; every datagram goes through a test socket into
// video_decoder_packet_rx; the pictures delivered to the consumers must equal
// ffmpeg's own decoding of the stream, and a stream with dropped datagrams
// must lose and regain sync with key-frame requests in between.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/media_common/rtp/tests/rtp_stream_peers.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"
#include "media/video/video_decoder/video_decoder.h"
#include "media/video/video_decoder/tests/video_decoder_test_util.h"

namespace {

const char* kKeyBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";  // bytes 0..29

struct Stream
{
    std::string file;
    std::vector<std::string> md5s;
};

std::string* g_dir = nullptr;
Stream* g_baseline = nullptr;
Stream* g_high = nullptr;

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
        const std::string d = *g_dir;
        run_command("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 300 -pix_fmt "
                    "yuv420p -f rawvideo " + d + "/in.yuv");
        auto make = [&](const char* profile) {
            Stream* s = new Stream;
            s->file = d + "/" + profile + ".264";
            run_command("x264 --quiet --threads 1 --bframes 0 --keyint 30 --profile " + std::string(profile) +
                        " --input-res 1280x720 --fps 30 -o " + s->file + " " + d + "/in.yuv 2>/dev/null");
            s->md5s = frame_md5s(run_command("ffmpeg -loglevel error -threads 1 -i " + s->file + " -f framemd5 -"));
            return s;
        };
        g_baseline = make("baseline");
        g_high = make("high");
    }

    void SetUp() override
    {
        if (g_baseline == nullptr || g_baseline->md5s.size() != 300 || g_high->md5s.size() != 300)
            GTEST_SKIP() << "x264 or ffmpeg missing";
        d = video_decoder_create(nullptr, on_key_frame_request, &requests, nullptr, nullptr, nullptr, nullptr, "live",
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
        Udp in;
        if (srtp) {
            uint8_t key[30];
            for (int i = 0; i < 30; ++i)
                key[i] = uint8_t(i);
            video_decoder_set_srtp(d, 0, true, SRTP_AES_128_CM_SHA1_80, key, sizeof key);
        }
        const std::string url = std::string(srtp ? "srtp" : "rtp") + "://127.0.0.1:" + std::to_string(in.port) +
                                "?pkt_size=1200";
        const std::string opts =
            srtp ? std::string("-srtp_out_suite AES_CM_128_HMAC_SHA1_80 -srtp_out_params ") + kKeyBase64 + " " : "";
        Child ffmpeg("ffmpeg -loglevel error -re -i " + s.file + " -c copy -f rtp -payload_type 96 " + opts + "\"" +
                     url + "\" >/dev/null 2>&1");
        int index = 0;
        bool ended = false;
        for (;;) {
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
    EXPECT_NE(r.find("FramesDecoded 300\n"), std::string::npos) << r;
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
    // A burst of lost datagrams early in the second second of the stream.
    run(*g_baseline, false, [](int i) { return i >= 400 && i < 410; });
    const std::string r = report();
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
    ASSERT_EQ(small.sizes.size(), 300u);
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
        ASSERT_EQ(bytes.size(), frame * 300);
        for (size_t f : {size_t(0), size_t(150), size_t(299)}) {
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
