// A received stream sent on unchanged: ffmpeg sends an x264 stream as RTP on
// loopback, our decoder object decodes it into a compositor with one full
// pane, whose pictures go to the encoder object with passthrough allowed;
// the encoder's packets go to a second ffmpeg on loopback. Once joined, the
// pictures ffmpeg decodes from our stream are the source's own, and the
// slice payloads are byte for byte the sender's. A second pane, pane text
// or a bit-rate limit below the source's rate makes the encoder encode
// again, with the reasons named in its report.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/rtp/tests/rtp_stream_peers.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/fonts/zq_font.h"
#include "media/video/pane_text/pane_text_compose_ops.h"
#include "media/video/video_compose/video_compose.h"
#include "media/video/video_compose/video_compose_resolution_chooser.h"
#include "media/video/video_encoder/tests/passthrough_peer_decoder.h"
#include "media/video/video_encoder/tests/video_encoder_peer_support.h"
#include "media/video/video_encoder/video_encoder.h"

namespace {

using namespace video_encoder_peer;
using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 320, kHeight = 240, kFrames = 150;

// The x264 stream and ffmpeg's decoding of it, made once.
struct Source
{
    std::string dir, file;
    std::vector<std::string> md5s;
};
Source* g_source = nullptr;

// The fonts of pane text, loaded once by a font thread.
zq_font_job_queue_t* fonts()
{
    static zq_font_job_queue_t* q = [] {
        zq_font_job_queue_t* f = zq_font_thread_init(nullptr, 6, "pt fonts");
        if (f != nullptr)
            zq_font_load(f, 0, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        return f;
    }();
    return q;
}

// Hex payloads of the RTP packets of a capture, as tshark reads them.
std::vector<std::string> tshark_payloads(const std::string& pcap, int port)
{
    return lines_of(run_command("tshark -r " + pcap + " -d udp.port==" + std::to_string(port) +
                                ",rtp -T fields -e rtp.payload 2>/dev/null"));
}

std::string report_of(video_encoder_t* e)
{
    char text[4096];
    video_encoder_get_report(e, text, sizeof(text), false);
    return text;
}

// What a run saw.
struct Road
{
    std::vector<std::string> out_md5s;
    std::vector<Bytes> in_datagrams, out_packets;
    std::vector<std::string> reports; // after every pass
    std::string dir;
    int in_port = 0, out_port = 0;
};

// Plays the source through decoder, compositor and encoder. change runs once
// at pass `change_at` (counted from the first joined pass) on the compositor;
// stop_early ends the run soon after it.
void play(Road* run, uint32_t bit_rate, const std::function<void(video_compose_t*)>& change, int change_at,
          bool stop_early)
{
    media_environment* env = zq_media_get_default_media_environment();
    run->dir = scratch_dir();

    void* d = passthrough_peer_decoder_create();
    ASSERT_NE(d, nullptr);

    video_compose_t* c = video_compose_create(env, 2, "pt comp");
    ASSERT_NE(c, nullptr);
    video_compose_set_font_job_queue(c, fonts());
    video_resolution_choice_t choice = {};
    choice.width = kWidth;
    choice.height = kHeight;
    choice.mpi = 1;
    choice.frame_period = 3000;
    video_compose_resolution_chooser_add(video_compose_get_resolution_chooser(c), &choice);
    video_compose_usage_hint hint = {};
    hint.fixed_framerate = 1;
    video_compose_set_usage_hint(c, hint);
    compose_allocate_pane(c, 0);
    compose_set_pane_position(c, 0, 1, 1, 0, 0, 1, 1);
    compose_set_pane_pad_factor(c, 0, 100);
    video_connect(passthrough_peer_decoder_output(d), video_compose_get_input(c, 0));

    rtp_tx_t* tx = rtp_tx_create(env, "pt enc");
    rtp_packet_builder_t* pb = rtp_tx_get_packet_builder(tx);
    rtp_packet_builder_set_ssrc(pb, 0x5eed5eed);
    rtp_packet_builder_set_max_size(pb, 1500);
    video_encoder_t* e = video_encoder_create(env, pb, "call 7 pt");
    ASSERT_NE(e, nullptr);
    rtp_tx_set_output_callback(tx, e, to_outputs);
    video_codec_info info{};
    snprintf(info.name, sizeof(info.name), "h264");
    info.packetization_mode = 1;
    info.bit_rate = bit_rate;
    info.format_mask = 1u << VIDEOSURFACE_PIXEL_FORMAT_YUV420;
    info.allow_passthrough = 1;
    info.allow_passthrough_packetization_mode1 = 1;
    ASSERT_TRUE(video_encoder_configure(e, 96, &info));
    video_connect(video_compose_get_output(c, 0), video_encoder_get_input(e));

    run->out_port = free_udp_port();
    FfmpegReceiver receiver;
    ASSERT_TRUE(receiver.start(run->dir, "out", run->out_port, "", "-fps_mode passthrough"));
    ASSERT_TRUE(wait_for([&] { return udp_port_bound(uint16_t(run->out_port)); }, 30));
    UdpSink sink(run->out_port);
    video_encoder_configure_rtp_output(e, 0);
    rtp_connect(video_encoder_get_rtp_output(e, 0), &sink.in);

    Udp in;
    run->in_port = in.port;
    Child ffmpeg("ffmpeg -loglevel error -re -i " + g_source->file +
                 " -c copy -f rtp -payload_type 96 \"rtp://127.0.0.1:" + std::to_string(in.port) +
                 "?pkt_size=1200\" >/dev/null 2>&1");
    media_clock* clock = env->clock;
    uint64_t next_pass = media_clock_90khz(clock) + 3000;
    int joined_passes = -1;
    uint64_t ended_at = 0;
    // Until the sender has ended and a second has passed without datagrams.
    while (ended_at == 0 || media_clock_90khz(clock) < ended_at + 90000) {
        const Bytes b = in.receive(5);
        if (!b.empty()) {
            run->in_datagrams.push_back(b);
            passthrough_peer_decoder_rx(d, b.data(), b.size());
            ended_at = 0;
        } else if (ended_at == 0 && !ffmpeg.running()) {
            ended_at = media_clock_90khz(clock);
        }
        passthrough_peer_decoder_process(d);
        if (media_clock_90khz(clock) < next_pass)
            continue;
        uint32_t next = 0;
        video_compose_run(c, 0, true, &next, next_pass);
        next_pass += 3000;
        video_encoder_process(e, 0);
        run->reports.push_back(report_of(e));
        if (joined_passes < 0 && run->reports.back().find("PassthroughState 4\n") != std::string::npos)
            joined_passes = 0;
        if (joined_passes >= 0 && joined_passes++ == change_at && change)
            change(c);
        // With a change under test, a second and a half after it (or, never
        // joined, five seconds) tell enough.
        if (stop_early && (joined_passes > change_at + 45 || (joined_passes < 0 && run->reports.size() > 150)))
            break;
    }
    ffmpeg.interrupt();
    // The receiving demuxer hands a picture on when the next begins: a last
    // pass of our own makes sure the source's last picture is out.
    sleep(1);
    receiver.stop();
    run->out_md5s = frame_md5s(receiver.output);
    run->out_packets = sink.sent;

    rtp_disconnect(video_encoder_get_rtp_output(e, 0));
    video_disconnect(video_compose_get_output(c, 0));
    video_disconnect(passthrough_peer_decoder_output(d));
    video_encoder_destroy(e);
    rtp_tx_destroy(tx);
    video_compose_destroy(c);
    passthrough_peer_decoder_destroy(d);
}

class VideoEncoderPassthroughPeer : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        if (!have_program("x264") || !have_program("ffmpeg") || !have_program("tshark"))
            return;
        work_queue_init(nullptr);
        pane_text_install_compose_ops();
        g_source = new Source;
        g_source->dir = scratch_dir();
        const std::string d = g_source->dir;
        g_source->file = d + "/s.264";
        run_command("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" +
                    std::to_string(kHeight) + ":rate=30 -frames:v " +
                    std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo " + d + "/in.yuv");
        run_command("x264 --quiet --threads 1 --bframes 0 --keyint 30 --profile baseline --bitrate 600 --sar 1:1 "
                    "--input-res " + std::to_string(kWidth) + "x" + std::to_string(kHeight) + " --fps 30 -o " + g_source->file + " " + d + "/in.yuv 2>/dev/null");
        g_source->md5s =
            frame_md5s(run_command("ffmpeg -loglevel error -threads 1 -i " + g_source->file + " -f framemd5 -"));
    }
    void SetUp() override
    {
        if (g_source == nullptr || g_source->md5s.size() != size_t(kFrames))
            GTEST_SKIP() << "x264, ffmpeg or tshark missing";
    }
};

// Where the source's pictures start in ours: the first of ours equal to a
// source picture, and how many follow it in the source's order.
size_t matching_run(const std::vector<std::string>& ours, const std::vector<std::string>& source, size_t* source_at)
{
    for (size_t i = 0; i < ours.size(); i++) {
        for (size_t k = 0; k < source.size(); k++) {
            if (ours[i] != source[k])
                continue;
            size_t n = 0;
            while (i + n < ours.size() && k + n < source.size() && ours[i + n] == source[k + n])
                n++;
            *source_at = k;
            return n;
        }
    }
    *source_at = 0;
    return 0;
}

TEST_F(VideoEncoderPassthroughPeer, JoinedStreamIsTheSourcesOwn)
{
    Road run;
    play(&run, 2000000, nullptr, 0, false);
    bool joined = false;
    for (const std::string& r : run.reports)
        joined |= r.find("EncoderMode Passthrough\n") != std::string::npos &&
                  r.find("PassthroughJoinCount 1\n") != std::string::npos &&
                  r.find("PassthroughState 4\n") != std::string::npos &&
                  r.find("PassthroughFrameWidth " + std::to_string(kWidth) + "\nPassthroughFrameHeight " +
                         std::to_string(kHeight) + "\n") != std::string::npos;
    ASSERT_TRUE(joined) << run.reports.back();

    // From the join on, ffmpeg decodes the source's pictures from our stream, to the last.
    size_t source_at = 0;
    const size_t n = matching_run(run.out_md5s, g_source->md5s, &source_at);
    ASSERT_GT(n, 0u) << "no source picture in our stream";
    EXPECT_EQ(source_at % 30, 0u) << "joined at a key picture";
    EXPECT_EQ(source_at + n, g_source->md5s.size()) << "forwarding stopped at source picture " << source_at + n;
    // The source's rate is known after a second of measurement: the join comes
    // at one of the later key pictures.
    EXPECT_GE(n, size_t(30));

    // Every slice payload the sender sent from the join on is in our packets unchanged and in order.
    {
        PcapWriter in_cap(run.dir + "/in.pcap"), out_cap(run.dir + "/out.pcap");
        for (const Bytes& b : run.in_datagrams)
            in_cap.write(0, 5000, uint16_t(run.in_port), b.data(), b.size());
        for (const Bytes& b : run.out_packets)
            out_cap.write(0, 5000, uint16_t(run.out_port), b.data(), b.size());
    }
    const std::vector<std::string> in_payloads = tshark_payloads(run.dir + "/in.pcap", run.in_port);
    const std::vector<std::string> out_payloads = tshark_payloads(run.dir + "/out.pcap", run.out_port);
    ASSERT_EQ(in_payloads.size(), run.in_datagrams.size());
    ASSERT_EQ(out_payloads.size(), run.out_packets.size());
    auto slice = [](const std::string& hex) {
        if (hex.size() < 4)
            return false;
        const int type = std::stoi(hex.substr(0, 2), nullptr, 16) & 0x1f;
        const int inner = std::stoi(hex.substr(2, 2), nullptr, 16) & 0x1f;
        return type == 1 || type == 5 || (type == 28 && (inner == 1 || inner == 5));
    };
    // The first forwarded slice is the key picture's first.
    size_t o = 0;
    while (o < out_payloads.size() && (!slice(out_payloads[o]) || out_payloads[o].substr(0, 2) == "65" ||
                                       std::find(in_payloads.begin(), in_payloads.end(), out_payloads[o]) ==
                                           in_payloads.end()))
        o++;
    ASSERT_LT(o, out_payloads.size()) << "no forwarded slice payload";
    size_t i = size_t(std::find(in_payloads.begin(), in_payloads.end(), out_payloads[o]) - in_payloads.begin());
    size_t forwarded = 0;
    for (; i < in_payloads.size(); i++) {
        if (!slice(in_payloads[i]))
            continue;
        while (o < out_payloads.size() && out_payloads[o] != in_payloads[i])
            o++;
        ASSERT_LT(o, out_payloads.size()) << "sender payload " << i << " not forwarded unchanged";
        forwarded++;
        o++;
    }
    EXPECT_GE(forwarded, n);
}

// After the join the compositor's output stops being the source's picture,
// or the bit-rate limit refuses the source: the encoder codes its own
// pictures and names why.
TEST_F(VideoEncoderPassthroughPeer, FallsBackToEncodingWithTheReasonsNamed)
{
    struct Case
    {
        const char* what;
        uint32_t bit_rate;
        std::function<void(video_compose_t*)> change;
        const char* reason;
    };
    const uint32_t text[] = {'h', 'e', 'l', 'l', 'o'};
    const Case cases[] = {
        {"second pane", 2000000,
         [](video_compose_t* c) {
             compose_set_pane_position(c, 0, 2, 1, 0, 0, 1, 1);
             compose_allocate_pane(c, 1);
             compose_set_pane_position(c, 1, 2, 1, 1, 0, 1, 1);
         },
         "Not1Pane"},
        {"pane text", 2000000,
         [&text](video_compose_t* c) { compose_add_pane_text(c, 0, text, 5, 0, 0, 0, 100, 0, 1, 0, false); }, "NEx"},
        {"bit-rate limit", 150000, nullptr, "Bitrate"},
    };
    auto joined = [](const Road& run) {
        for (const std::string& r : run.reports)
            if (r.find("PassthroughState 4\n") != std::string::npos)
                return true;
        return false;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Road run;
        // The change is made once the encoder has joined the source; a
        // starved machine may not get there within the run, so it is played
        // again (the bit-rate case never joins and is played once).
        for (int attempt = 0; attempt < 3; attempt++) {
            run = Road();
            play(&run, k.bit_rate, k.change, 10, true);
            if (!k.change || joined(run))
                break;
        }
        ASSERT_FALSE(run.reports.empty());
        if (k.change)
            ASSERT_TRUE(joined(run)) << run.reports.back();
        const std::string& last = run.reports.back();
        EXPECT_NE(last.find("EncoderMode Normal\n"), std::string::npos) << last;
        // The reasons are the last name in the failure line or followed by
        // more; a later failure for another cause (a key-frame request on a
        // busy machine) may have replaced them in the last report.
        size_t changed = 0; // the first report after the change
        while (k.change && changed < run.reports.size() &&
               run.reports[changed].find("PassthroughState 4\n") == std::string::npos)
            changed++;
        changed += k.change ? 10 : 0;
        bool named = false;
        for (size_t i = changed; i < run.reports.size(); i++)
            named = named || (run.reports[i].find("PassthroughFailureReason [0x") != std::string::npos &&
                              run.reports[i].find(k.reason) != std::string::npos);
        EXPECT_TRUE(named) << last;
        // Our own pictures decode: ffmpeg's last pictures are none of the source's.
        ASSERT_FALSE(run.out_md5s.empty());
        EXPECT_EQ(std::find(g_source->md5s.begin(), g_source->md5s.end(), run.out_md5s.back()), g_source->md5s.end());
    }
}

} // namespace
