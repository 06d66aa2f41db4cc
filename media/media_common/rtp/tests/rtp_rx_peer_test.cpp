// The receiver against outside senders on loopback: an H.264 stream that
// GStreamer packetises, protects with SRTP and impairs with netsim; the
// released packets forwarded plain to ffmpeg decode to the frames of the
// original file.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "common/text_utils/zq_text_encoders.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/rtp/tests/rtp_stream_peers.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"

namespace {

const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";

struct LiveVideo : ::testing::Test
{
    static void SetUpTestSuite()
    {
        if (!have_program("gst-launch-1.0") || !have_program("x264") || !have_program("ffmpeg"))
            return;
        dir = new std::string(scratch_dir());
        const std::string d = *dir;
        run_command("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x480:rate=25 -frames:v 75 -pix_fmt yuv420p "
                    "-f rawvideo " + d + "/in.yuv && x264 --quiet --preset ultrafast --qp 14 --keyint 25 --input-res "
                    "640x480 --fps 25 -o " + d + "/a.mkv " + d + "/in.yuv 2>/dev/null");
        reference = new std::vector<std::string>(
            frame_md5s(run_command("ffmpeg -loglevel error -threads 1 -i " + d + "/a.mkv -f framemd5 -")));
    }
    void SetUp() override
    {
        if (dir == nullptr || reference->empty())
            GTEST_SKIP() << "GStreamer, x264 or ffmpeg missing";
        rx = rtp_rx_create(nullptr, "live video");
        rtp_rx_set_valid_payload_type(rx, 96, 255, 90000, true, 1);
        const std::vector<uint8_t> key = from_hex(kKeyHex);
        rtp_rx_set_srtp(rx, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), uint32_t(key.size()));
    }
    void TearDown() override { rtp_rx_destroy(rx); }

    std::string sender(uint16_t port, const std::string& netsim)
    {
        // The Matroska form of the x264 stream: from a raw byte stream this
        // GStreamer's h264parse gives every frame the same RTP timestamp.
        return "gst-launch-1.0 -q filesrc location=" + *dir + "/a.mkv ! matroskademux ! h264parse ! rtph264pay mtu=1200 pt=96 "
               "config-interval=1 ! srtpenc key=" + kKeyHex + " ! " + netsim + " ! udpsink host=127.0.0.1 port=" +
               std::to_string(port) + " >/dev/null 2>&1";
    }

    // Receives until the sender has ended and the socket is quiet; every
    // released packet goes to `released` (and its bytes to `released_bytes`
    // when kept).
    void run(Udp& in, Child& gst)
    {
        auto take = [&] {
            rtp_packet_t* out[8];
            for (;;) {
                const int n = rtp_rx_get_packets(rx, out, 8);
                for (int i = 0; i < n; ++i) {
                    released.push_back(out[i]->sequence_number);
                    if (keep_bytes)
                        released_bytes.emplace_back(out[i]->data, out[i]->data + out[i]->length);
                    rtp_packet_destroy(out[i]);
                }
                if (n < 8)
                    return;
            }
        };
        bool ended = false;
        for (;;) {
            const std::vector<uint8_t> d = in.receive(ended ? 1000 : 100);
            if (d.empty()) {
                take();
                if (ended)
                    break;
                ended = !gst.running();
                continue;
            }
            arrived.insert(uint16_t(d[2] << 8 | d[3]));
            rtp_packet_t* p = rtp_packet_create_copy(nullptr, d.data(), int32_t(d.size()), "live", false);
            rtp_rx_receive(rx, p);
            rtp_packet_destroy(p);
            take();
        }
    }

    static std::string* dir;
    static std::vector<std::string>* reference;
    rtp_rx_t* rx = nullptr;
    std::vector<uint16_t> released;
    std::set<uint16_t> arrived;
    bool keep_bytes = false;
    std::vector<std::vector<uint8_t>> released_bytes;
};

std::string* LiveVideo::dir = nullptr;
std::vector<std::string>* LiveVideo::reference = nullptr;

TEST_F(LiveVideo, ImpairedSrtpStreamIsReleasedInOrderWithExactLossAccounting)
{
    Udp in;
    Child gst(sender(in.port, "netsim drop-probability=0.03 delay-probability=0.1 min-delay=5 max-delay=60"));
    run(in, gst);
    ASSERT_GT(released.size(), 100u) << arrived.size() << " arrived";
    // Strictly increasing sequence numbers, no duplicates.
    for (size_t i = 1; i < released.size(); ++i)
        ASSERT_EQ(uint16_t(released[i] - released[i - 1]) >= 1 && uint16_t(released[i] - released[i - 1]) < 1000, true)
            << released[i - 1] << " then " << released[i];
    // Every position from the first release up to the next one to release
    // was either released or declared lost; the declared losses are the
    // positions that never arrived plus the late ones. Packets from before
    // the first one received (netsim delayed them past it) are late too but
    // never had a position.
    const uint16_t first = released.front();
    const uint32_t span = uint16_t(rx->next_sequence - first);
    uint32_t never = 0;
    for (uint32_t k = 0; k < span; ++k)
        never += arrived.count(uint16_t(first + k)) == 0 ? 1 : 0;
    uint32_t before_start = 0;
    for (uint16_t s : arrived)
        before_start += uint16_t(first - s) >= 1 && uint16_t(first - s) < 512 ? 1 : 0;
    EXPECT_EQ(uint32_t(rx->c.PacketsDropped) + before_start, never + rx->c.PacketsDroppedLate);
    EXPECT_EQ(uint32_t(rx->c.PacketsDropped) + released.size(), span);
    EXPECT_EQ(rx->c.PacketsDroppedDecryptionFailed, 0);
    EXPECT_EQ(rx->c.DuplicatesReceived, 0);
}

TEST_F(LiveVideo, ReleasedPacketsDecodeToTheOriginalFrames)
{
    Udp in;
    // netsim's delays overshoot their maximum when the machine is busy (a
    // 30 ms maximum has been seen to hold packets 120 ms): the owner's
    // settings for a late, misordering network let the receiver wait.
    rtp_rx_set_high_latency_threshold(rx, 1000);
    rtp_rx_enable_high_misorder(rx, true);
    keep_bytes = true;
    Child gst(sender(in.port, "netsim drop-probability=0 delay-probability=0.1 min-delay=5 max-delay=30"));
    run(in, gst);
    EXPECT_EQ(rx->c.PacketsDropped, 0);
    ASSERT_GT(released_bytes.size(), 100u);
    // netsim drops the packets it still holds back when the file ends, and on
    // a busy machine it holds them long: the last few frames may never have
    // been sent. The frames to decode are those whose last packet (the one
    // with the marker) was released; a trailing part frame is left out.
    while (!released_bytes.empty() && (released_bytes.back()[1] & 0x80) == 0)
        released_bytes.pop_back();
    size_t sent_frames = 0;
    for (size_t i = 0; i < released_bytes.size(); ++i)
        sent_frames += (released_bytes[i][1] & 0x80) != 0 ? 1 : 0;
    ASSERT_GE(sent_frames + 10, reference->size()) << sent_frames << " whole frames released";

    // The released packets are then played to ffmpeg's RTP input. That
    // second hop is plain UDP to a process that may still be starting on a
    // busy machine, so a run that lost datagrams there is played again; the
    // packets are the same every time, so a fault in the receiver shows in
    // every run.
    auto decode = [&](int attempt) {
        Udp out;
        const uint16_t ffmpeg_port = free_udp_port();
        const std::string sdp = *dir + "/fwd" + std::to_string(attempt) + ".sdp";
        {
            FILE* f = fopen(sdp.c_str(), "w");
            fprintf(f, "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=fwd\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       "m=video %u RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", unsigned(ffmpeg_port));
            fclose(f);
        }
        const std::string md5 = *dir + "/fwd" + std::to_string(attempt) + ".md5";
        Child ffmpeg("exec ffmpeg -nostdin -loglevel error -y -threads 1 -protocol_whitelist file,udp,rtp "
                     "-analyzeduration 400000 -probesize 20000 -buffer_size 8388608 -i " + sdp +
                     " -fps_mode passthrough -f framemd5 " + md5);
        if (!wait_for([&] { return udp_port_bound(ffmpeg_port); }, 30))
            return std::vector<std::string>();
        // ffmpeg binds before it reads: give it time to start reading.
        std::this_thread::sleep_for(std::chrono::seconds(1 + attempt));
        for (const std::vector<uint8_t>& packet : released_bytes) {
            out.send_to(ffmpeg_port, packet.data(), packet.size());
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
        }
        // An access unit delimiter one frame later completes the last frame in
        // ffmpeg's parser, which otherwise waits for the next access unit.
        const std::vector<uint8_t>& last = released_bytes.back();
        const uint16_t seq = uint16_t((last[2] << 8 | last[3]) + 1);
        const uint32_t ts = uint32_t(last[4] << 24 | last[5] << 16 | last[6] << 8 | last[7]) + 3600;
        std::vector<uint8_t> aud = rtp_bytes(96, seq, ts, uint32_t(last[8] << 24 | last[9] << 16 | last[10] << 8 | last[11]),
                                             {0x09, 0xF0}, true);
        out.send_to(ffmpeg_port, aud.data(), aud.size());
        // An RTCP BYE ends ffmpeg's input. It arrives on another socket, so
        // it waits until ffmpeg has read the last packets: on a busy machine
        // an early BYE ended the input with the last frames still unread.
        std::this_thread::sleep_for(std::chrono::seconds(1 + attempt));
        const uint8_t bye[] = {0x81, 203, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
        out.send_to(uint16_t(ffmpeg_port + 1), bye, sizeof(bye));
        if (!wait_for([&] { return !ffmpeg.running(); }, 30))
            ffmpeg.interrupt();
        ffmpeg.finish();
        return frame_md5s(read_file(md5));
    };
    // Every frame decoded must equal the file's, and every whole frame sent
    // must be decoded.
    const auto equal_prefix = [&](const std::vector<std::string>& frames) {
        size_t same = 0;
        while (same < frames.size() && same < reference->size() && frames[same] == (*reference)[same])
            ++same;
        return same;
    };
    std::vector<std::string> got;
    for (int attempt = 0; attempt < 3 && (got.size() != sent_frames || equal_prefix(got) != sent_frames); ++attempt) {
        std::vector<std::string> frames = decode(attempt);
        if (equal_prefix(frames) >= equal_prefix(got))
            got = std::move(frames);
    }
    const size_t same = equal_prefix(got);
    const std::string what = std::to_string(got.size()) + " frames decoded, " + std::to_string(reference->size()) +
                             " in the file, the first " + std::to_string(same) + " equal; " +
                             std::to_string(released_bytes.size()) + " packets and " + std::to_string(sent_frames) +
                             " whole frames forwarded";
    EXPECT_EQ(same, got.size()) << what;
    EXPECT_EQ(same, sent_frames) << what;
}

TEST(LiveAudio, NetworkJitterAgreesWithTheAnalyser)
{
    if (!have_program("gst-launch-1.0") || !have_program("tshark"))
        GTEST_SKIP() << "GStreamer or tshark missing";
    const std::string dir = scratch_dir();
    rtp_rx_t* rx = rtp_rx_create(nullptr, "live audio");
    rtp_rx_set_valid_payload_type(rx, 8, 255, 8000, false, 0);
    Udp in;
    Child gst("exec gst-launch-1.0 -q audiotestsrc num-buffers=200 samplesperbuffer=160 ! audio/x-raw,rate=8000,"
              "channels=1 ! alawenc ! rtppcmapay min-ptime=20000000 max-ptime=20000000 ! netsim delay-probability=0.5 "
              "min-delay=0 max-delay=25 ! udpsink host=127.0.0.1 port=" + std::to_string(in.port) +
              " >/dev/null 2>&1");
    const std::string cap = dir + "/jitter.pcap";
    double jitter_sum = 0;
    int jitter_count = 0;
    {
        PcapWriter w(cap);
        bool ended = false;
        for (;;) {
            const std::vector<uint8_t> d = in.receive(ended ? 1000 : 100);
            if (d.empty()) {
                if (ended)
                    break;
                ended = !gst.running();
                continue;
            }
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            rtp_packet_t* p = rtp_packet_create_copy(nullptr, d.data(), int32_t(d.size()), "audio", false);
            const int32_t samples = rx->jitter_samples;
            rtp_rx_receive(rx, p);
            rtp_packet_destroy(p);
            // The jitter follows packets with a new timestamp only; the
            // analyser reads exactly those, and its mean jitter is the mean
            // of the running value after each of them.
            if (rx->jitter_samples > samples) {
                w.write(uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000, 40000, in.port, d.data(),
                        d.size());
                jitter_sum += rx->jitter / 90.0;
                ++jitter_count;
            }
            rtp_packet_t* out[8];
            const int n = rtp_rx_get_packets(rx, out, 8);
            for (int i = 0; i < n; ++i)
                rtp_packet_destroy(out[i]);
        }
    }
    ASSERT_GT(rx->c.PacketsReceived, 150u);
    char report[2048];
    rtp_rx_get_report(rx, report, sizeof(report), false);
    const std::string r = report;
    const size_t at = r.find("NetworkJitter ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::stoi(r.substr(at + 14)), int(rx->jitter / 90.0 + 0.5));
    const double ours = jitter_sum / jitter_count;
    // The analyser's stream table: the mean jitter is the third column from the end.
    const std::string table = run_command("tshark -r " + cap + " -d udp.port==" + std::to_string(in.port) +
                                          ",rtp -q -z rtp,streams 2>/dev/null");
    double mean = -1;
    for (const std::string& line : lines_of(table)) {
        if (line.find("ITU-T G.711 PCMA") == std::string::npos && line.find("g711A") == std::string::npos)
            continue;
        std::vector<std::string> words;
        std::stringstream s(line);
        std::string w;
        while (s >> w)
            words.push_back(w);
        // ... Min Jitter  Mean Jitter  Max Jitter  Problem?
        for (size_t i = words.size(); i-- > 0;) {
            if (words[i].find('.') != std::string::npos) {
                mean = std::stod(words[i - 1]);
                break;
            }
        }
    }
    ASSERT_GE(mean, 0) << table;
    EXPECT_LE(std::abs(ours - mean), std::max(3.0, 0.25 * mean)) << "ours " << ours << " analyser " << mean << "\n"
                                                                   << table;
    rtp_rx_destroy(rx);
}

// ffmpeg's own SRTP sender on several payload types and clock rates: every
// packet is decrypted at release and comes out in order.
TEST(LiveAudio, FfmpegSrtpOnSeveralPayloadTypes)
{
    if (!have_program("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    struct Case
    {
        const char* codec;
        int payload_type;
        uint32_t clock_rate;
        const char* extra;
    };
    const Case cases[] = {
        {"pcm_mulaw", 0, 8000, "-ar 8000"},
        {"pcm_alaw", 8, 8000, "-ar 8000"},
        {"g722", 9, 8000, "-ar 16000"},
        {"libopus", 111, 48000, "-ar 48000 -payload_type 111"},
    };
    std::vector<uint8_t> key(30);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t(0x40 + i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        rtp_rx_t* rx = rtp_rx_create(nullptr, "ffmpeg audio");
        rtp_rx_set_valid_payload_type(rx, uint8_t(c.payload_type), 255, c.clock_rate, false, 0);
        rtp_rx_set_srtp(rx, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
        Udp in;
        Child ffmpeg("exec ffmpeg -nostdin -loglevel error -re -f lavfi -i sine=frequency=440:duration=1.5 -ac 1 " +
                     std::string(c.extra) + " -c:a " + c.codec + " -f rtp -srtp_out_suite AES_CM_128_HMAC_SHA1_80 "
                     "-srtp_out_params " + writeBase64ByteArray(key.data(), key.size(), false) + " srtp://127.0.0.1:" + std::to_string(in.port) +
                     " >/dev/null 2>&1");
        std::vector<uint16_t> released;
        size_t arrived = 0;
        bool ended = false;
        for (;;) {
            const std::vector<uint8_t> d = in.receive(ended ? 1000 : 100);
            if (d.empty()) {
                if (ended)
                    break;
                ended = !ffmpeg.running();
                continue;
            }
            if (d.size() >= 2 && (d[1] & 0x7F) >= 72 && (d[1] & 0x7F) <= 76)
                continue;  // RTCP on the same port
            ++arrived;
            rtp_packet_t* p = rtp_packet_create_copy(nullptr, d.data(), int32_t(d.size()), "audio", false);
            EXPECT_EQ(rtp_rx_receive(rx, p), 0);
            rtp_packet_destroy(p);
            rtp_packet_t* out[8];
            const int n = rtp_rx_get_packets(rx, out, 8);
            for (int i = 0; i < n; ++i) {
                EXPECT_TRUE(out[i]->flags & RTP_PACKET_SRTP_DONE);
                released.push_back(out[i]->sequence_number);
                rtp_packet_destroy(out[i]);
            }
        }
        EXPECT_GT(arrived, 40u);
        EXPECT_EQ(released.size(), arrived);
        for (size_t i = 1; i < released.size(); ++i)
            EXPECT_EQ(uint16_t(released[i] - released[i - 1]), 1);
        EXPECT_EQ(rx->c.PacketsDroppedDecryptionFailed, 0);
        EXPECT_EQ(rx->clock_rate, c.clock_rate);
        rtp_rx_destroy(rx);
    }
}

} // namespace
