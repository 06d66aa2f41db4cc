// What the encoder's RTP output messages put on the wire, read back by
// tshark from loopback: an x264 stream over RTP into a video decoder object
// whose pictures a video encoder object encodes; each test sets one message
// and captures the encoder's datagrams.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "media/media_framework/video_encoder/tests/road/road_support.h"

namespace mf_video_encoder_road {
namespace {

struct leg
{
    std::string pcap;
    uint16_t port = 0;
    std::vector<std::string> encoder_errors;
};

// A stream of each size, made once.
const std::string& stream_of(const std::string& size)
{
    static std::map<std::string, std::string>* made = new std::map<std::string, std::string>();
    auto it = made->find(size);
    if (it == made->end()) {
        std::string p;
        const std::string dir = scratch("mf_venc_wire_stream");
        it = made->emplace(size, make_stream(dir, size, 150, "30", &p) ? p : std::string()).first;
    }
    return it->second;
}

// Five seconds of the stream through a decoder into an encoder set up by
// `setup`; the encoder's datagrams to a fresh port are captured.
leg run_leg(mf_object_handle_t decoder, mf_object_handle_t encoder,
            const std::function<void(mf_testing::ZqMfTestDriver*)>& setup, const std::string& size = "320x240")
{
    leg out;
    mf_testing::ZqMfTestDriver* d = driver();
    const std::string dir = scratch("mf_venc_wire");
    EXPECT_TRUE(d->create(decoder, "video_decoder"));
    EXPECT_TRUE(d->create(encoder, "video_encoder"));
    d->control(decoder, "configure h264\npayload_type 96");
    d->control(encoder, "configure h264\npayload_type 96\nbit_rate 1000000\npacketization_mode 1");
    setup(d);
    out.port = free_port_pair();
    out.pcap = dir + "/leg.pcap";
    const pid_t capture = start_capture(out.pcap, out.port, dir);
    d->send_rtp_to(encoder, out.port);
    d->connect(decoder, encoder);
    const pid_t sender = send_stream(stream_of(size), d->listen(decoder), dir);
    int status = 0;
    waitpid(sender, &status, 0);
    d->destroy(decoder);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the pacing queue drains
    interrupt_and_wait(capture);
    for (const mf_testing::status_entry& s : d->statuses())
        if (s.object == encoder && s.type == MF_STATUS_ERROR)
            out.encoder_errors.push_back(s.text);
    d->destroy(encoder);
    return out;
}

std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

bool tools()
{
    for (const char* tool : {"ffmpeg", "x264", "tshark"})
        if (!have(tool))
            return false;
    return !stream_of("320x240").empty();
}

TEST(VideoEncoderWire, RtpConfigureSetsSsrcSequenceAndCsrcs)
{
    if (!tools())
        GTEST_SKIP() << "ffmpeg, x264 or tshark missing";
    const uint32_t csrcs[2] = {0x11111111, 0x2222abcd};
    Bytes block(8);
    memcpy(block.data(), csrcs, 8);
    const leg l = run_leg(0x6D11, 0x6E11, [&](mf_testing::ZqMfTestDriver* d) {
        d->control(0x6E11, "rtp_configure\nssrc 1234abcd\nsequence_number 1000\nnum_csrc 2", block);
    });
    EXPECT_TRUE(l.encoder_errors.empty());
    const std::vector<std::string> rows =
        capture_fields(l.pcap, "udp.port==" + std::to_string(l.port) + ",rtp", "-e rtp.ssrc -e rtp.seq -e rtp.csrc.item");
    ASSERT_GT(rows.size(), 20u);
    EXPECT_EQ(split(rows[0])[1], "1000");
    for (size_t i = 0; i < rows.size(); i++) {
        const std::vector<std::string> f = split(rows[i]);
        ASSERT_EQ(f.size(), 3u) << rows[i];
        EXPECT_EQ(f[0], "0x1234abcd") << i;
        EXPECT_EQ(f[1], std::to_string(1000 + i)) << i;
        EXPECT_EQ(f[2], "0x11111111,0x2222abcd") << i;
    }
}

TEST(VideoEncoderWire, Rfc5285ElementInEveryPacket)
{
    if (!tools())
        GTEST_SKIP() << "ffmpeg, x264 or tshark missing";
    const leg l = run_leg(0x6D12, 0x6E12, [](mf_testing::ZqMfTestDriver* d) {
        d->control(0x6E12, "rfc5285_header_extension\nID 5", {0xde, 0xad, 0xbe, 0xef});
    });
    EXPECT_TRUE(l.encoder_errors.empty());
    const std::vector<std::string> rows = capture_fields(
        l.pcap, "udp.port==" + std::to_string(l.port) + ",rtp", "-e rtp.ext.rfc5285.id -e rtp.ext.rfc5285.data");
    ASSERT_GT(rows.size(), 20u);
    for (const std::string& row : rows)
        EXPECT_EQ(row, "5 deadbeef");
}

TEST(VideoEncoderWire, TurnChannelDataFramesEveryPacket)
{
    if (!tools())
        GTEST_SKIP() << "ffmpeg, x264 or tshark missing";
    const leg l = run_leg(0x6D13, 0x6E13, [](mf_testing::ZqMfTestDriver* d) {
        d->control(0x6E13, "turn_data\nchannel_number 16384");
    });
    EXPECT_TRUE(l.encoder_errors.empty());
    const std::vector<std::string> rows = capture_fields(l.pcap, "udp.port==" + std::to_string(l.port) + ",stun",
                                                         "-e stun.channel -e stun.length -e udp.length");
    ASSERT_GT(rows.size(), 20u);
    for (const std::string& row : rows) {
        const std::vector<std::string> f = split(row);
        ASSERT_EQ(f.size(), 3u) << row;
        EXPECT_EQ(f[0], "0x4000");
        // The length field counts what follows the 4-byte header (the UDP header is 8 bytes).
        EXPECT_EQ(std::stoi(f[1]) + 4 + 8, std::stoi(f[2])) << row;
    }
}

TEST(VideoEncoderWire, DispatchBitRatePacesThePackets)
{
    if (!tools() || stream_of("640x360").empty())
        GTEST_SKIP() << "ffmpeg, x264 or tshark missing";
    const leg l = run_leg(
        0x6D14, 0x6E14,
        [](mf_testing::ZqMfTestDriver* d) {
            // The test pattern's predicted pictures fill one or two packets
            // whatever the bit rate; an IDR picture each 250 ms fills six or
            // more. The stream stays below the paced rate, so the queue runs
            // empty between pictures however many a loaded machine encodes.
            d->control(0x6E14, "configure h264\npayload_type 96\nbit_rate 3000000\npacketization_mode 1");
            d->control(0x6E14, "rtp_configure\nmax_packet_size 1250");
            d->control(0x6E14, "packet_pacing\ndispatch_bit_rate 1000000");
            d->control(0x6E14, "control\nperiodic_iframe 250");
        },
        "640x360");
    EXPECT_TRUE(l.encoder_errors.empty());
    const std::vector<std::string> rows = capture_fields(l.pcap, "udp.port==" + std::to_string(l.port) + ",rtp",
                                                         "-e frame.time_epoch -e udp.length -e rtp.timestamp");
    ASSERT_GT(rows.size(), 40u);
    std::vector<double> times;
    std::vector<int> sizes;
    std::vector<std::string> pictures;
    for (const std::string& row : rows) {
        const std::vector<std::string> f = split(row);
        ASSERT_EQ(f.size(), 3u);
        times.push_back(std::stod(f[0]));
        sizes.push_back(std::stoi(f[1]) - 8);
        pictures.push_back(f[2]);
    }
    // A picture of several packets leaves one packet after the other at the
    // paced rate, which is 125 % of the dispatch rate (1250 bytes each 8 ms),
    // or at the next pacing run after that. Slices are cut to fit a packet,
    // so packets are near, not at, the largest size: each gap is taken per
    // 1250 bytes of the packet before it. An idle stream's first two packets
    // may leave in one run, so a picture's first gap does not count; a packet
    // may catch up with a late periodic run, so the typical gap is the median.
    std::vector<double> gaps;
    for (size_t i = 2; i < times.size(); i++) {
        const double gap = (times[i] - times[i - 1]) * 1000.0;
        if (pictures[i] == pictures[i - 1] && pictures[i - 1] == pictures[i - 2] && sizes[i - 1] >= 1000 &&
            gap <= 25.0)
            gaps.push_back(gap * 1250.0 / sizes[i - 1]);
    }
    ASSERT_GT(gaps.size(), 20u);
    std::sort(gaps.begin(), gaps.end());
    // The pacing wheel's slots round each gap; without pacing they would be
    // close to nothing, at half the rate 16 ms.
    EXPECT_NEAR(gaps[gaps.size() / 2], 8.0, 4.0) << "median gap in ms over " << gaps.size() << " gaps";
    // Over any second the queue sends no more than the rate allows (5 %, and
    // the two packets a late periodic run may let through together).
    for (size_t i = 0; i < times.size(); i++) {
        double bytes = 0;
        for (size_t j = i; j < times.size() && times[j] < times[i] + 1.0; j++)
            bytes += sizes[j];
        EXPECT_LE(bytes * 8.0, 1050000.0 + 2 * 1250 * 8) << "second from packet " << i;
    }
}

TEST(VideoEncoderWire, RtpTunnelSendsTaggedData)
{
    if (!tools())
        GTEST_SKIP() << "ffmpeg, x264 or tshark missing";
    const leg l = run_leg(0x6D15, 0x6E15, [](mf_testing::ZqMfTestDriver* d) {
        d->control(0x6E15, "rtp_configure\nssrc 4242");
        d->control(0x6E15, "rtp_tunnel\ndest_id 42");
    });
    EXPECT_TRUE(l.encoder_errors.empty());
    size_t tagged = 0;
    for (const mf_testing::data_entry& e : driver()->data())
        if (e.object == 0x6E15) {
            EXPECT_EQ(e.tag, "RTP_TUNNEL 42");
            tagged += e.tag == "RTP_TUNNEL 42" ? 1 : 0;
        }
    // The tunnelled bytes are the RTP packets themselves.
    const std::vector<std::string> rows =
        capture_fields(l.pcap, "udp.port==" + std::to_string(l.port) + ",rtp", "-e rtp.ssrc");
    ASSERT_GT(tagged, 20u);
    EXPECT_EQ(rows.size(), tagged);
    for (const std::string& row : rows)
        EXPECT_EQ(row, "0x00004242");
}

} // namespace
} // namespace mf_video_encoder_road
