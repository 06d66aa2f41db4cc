// The encoder object over the H.264 codec and a real RTP sender: ffmpeg's
// test pictures go through the object's input and encoding pass; the
// sender's packets leave through both RTP outputs as UDP datagrams on
// loopback, one ffmpeg per output decodes every picture with errors fatal,
// and tshark reads the absolute send time header extension from a capture.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/video_encoder/tests/video_encoder_peer_support.h"
#include "media/video/video_encoder/video_encoder.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using namespace video_encoder_peer;
using Bytes = std::vector<uint8_t>;

// The second field of each /proc/net/udp row is the local address as hex "IP:PORT". The row
// matches when its last four characters equal the port as four upper-case hex digits and a colon
// comes before them: port 5004 is "138C", which matches "0100007F:138C". A port bound on any local
// address counts, and the heading row never matches.
bool udp_port_bound(int port)
{
    std::ifstream in("/proc/net/udp");
    char hex[8];
    snprintf(hex, sizeof(hex), "%04X", port);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() > 5 && local.compare(local.size() - 4, 4, hex) == 0 && local[local.size() - 5] == ':')
            return true;
    }
    return false;
}

// Binding to port 0 lets the kernel pick a free port, which is read back and closed. Clearing the
// low bit gives an even port (40001 becomes 40000). The port is taken only above 1024, unequal to
// avoid, and with both it and its odd neighbour unbound; after 50 refusals the result is 0, which
// the test asserts against.
int free_even_port(int avoid)
{
    for (int attempt = 0; attempt < 50; attempt++) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        close(fd);
        const int port = ntohs(a.sin_port) & ~1;
        if (port > 1024 && port != avoid && !udp_port_bound(port) && !udp_port_bound(port + 1))
            return port;
    }
    return 0;
}

// Per-frame lines of ffmpeg's framemd5 output start with the stream index "0", and headings start
// with '#'. The hash is the text after the last space, so "0, 3, 3, 1, 152064, <hash>" gives
// "<hash>".
std::vector<std::string> hashes_of(const std::string& framemd5)
{
    std::vector<std::string> out;
    std::istringstream in(framemd5);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '0')
            out.push_back(line.substr(line.rfind(' ') + 1));
    return out;
}

// A pcap file (raw IPv4) of the datagrams sent to port.
void write_pcap(const std::string& path, const std::vector<Bytes>& packets, int port)
{
    // The little-endian pcap header holds version 2.4, a zero zone and accuracy, a snap length of
    // 65535 and link type 101 (raw IP). Each record then carries a fake IPv4 and UDP header from
    // 127.0.0.1. A 1000-byte packet gives a UDP length of 1008 and an IP length of 1028.
    Bytes f;
    auto u32 = [&](uint32_t v) { f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
    auto u16 = [&](uint16_t v) { f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    u32(0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(101);
    uint32_t usec = 0;
    for (const Bytes& p : packets) {
        const uint16_t udp_len = uint16_t(8 + p.size());
        const uint16_t ip_len = uint16_t(20 + udp_len);
        u32(1);
        // Timestamps rise by 100 microseconds per record so the capture stays in order.
        u32(usec += 100);
        u32(ip_len);
        u32(ip_len);
        // 0x45 is IPv4 with a 20-byte header, 0x40 sets don't-fragment, 64 is the TTL and 17 is
        // UDP; the checksum is left zero.
        const uint8_t ip[20] = {0x45, 0, uint8_t(ip_len >> 8), uint8_t(ip_len), 0, 0, 0x40, 0, 64, 17, 0, 0,
                                127, 0, 0, 1, 127, 0, 0, 1};
        f.insert(f.end(), ip, ip + 20);
        // Source port 0x1388 is 5000, and the destination is the port tshark is told to decode as
        // RTP. A zero UDP checksum means none.
        const uint8_t udp[8] = {0x13, 0x88, uint8_t(port >> 8), uint8_t(port), uint8_t(udp_len >> 8), uint8_t(udp_len),
                                0, 0};
        f.insert(f.end(), udp, udp + 8);
        f.insert(f.end(), p.begin(), p.end());
    }
    h264_trace::write_file(path, f);
}

TEST(VideoEncoderRtpPeer, FfmpegDecodesEveryPictureOfBothOutputs)
{
    constexpr int kWidth = 352, kHeight = 288, kFrames = 10;
    const std::string dir = h264_trace::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string clip = dir + "/clip_352x288_25.yuv";
    h264_trace::run_capture("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 10 "
                            "-pix_fmt yuv420p -f rawvideo " + clip + " 2>&1");
    const Bytes raw = h264_trace::read_file(clip);
    // 352 × 288 × 3 / 2 = 152064 bytes of YUV 4:2:0 per frame, so the clip must be exactly ten of
    // them.
    const size_t frame_size = size_t(kWidth * kHeight * 3 / 2);
    ASSERT_EQ(raw.size(), frame_size * kFrames);

    rtp_tx_t* tx = rtp_tx_create(async_environment(), "video encoder peer test");
    rtp_packet_builder_t* pb = rtp_tx_get_packet_builder(tx);
    rtp_packet_builder_set_ssrc(pb, 0x0badcafe);
    rtp_packet_builder_set_max_size(pb, 1200);
    video_encoder_t* e = video_encoder_create(async_environment(), pb, "call 4 peer");
    ASSERT_NE(e, nullptr);
    // The sender's packets come back through to_outputs into the encoder's RTP outputs, which the
    // two sinks below are connected to.
    rtp_tx_set_output_callback(tx, e, to_outputs);
    video_codec_info info{};
    snprintf(info.name, sizeof(info.name), "h264");
    info.packetization_mode = 1;
    info.bit_rate = 1500000;
    info.format_mask = 1u << VIDEOSURFACE_PIXEL_FORMAT_YUV420;
    ASSERT_TRUE(video_encoder_configure(e, 96, &info));
    // Extension id 3 is the one counted in tshark's output further down.
    ASSERT_TRUE(video_encoder_set_send_time_header_extension_id(e, 3));

    const int port_a = free_even_port(0);
    const int port_b = free_even_port(port_a);
    ASSERT_NE(port_a, 0);
    ASSERT_NE(port_b, 0);
    FfmpegReceiver ffmpeg_a, ffmpeg_b;
    // With -xerror any decoding error ends ffmpeg, so a damaged picture shows up as missing
    // hashes.
    ASSERT_TRUE(ffmpeg_a.start(dir, "a", port_a, "-xerror"));
    ASSERT_TRUE(ffmpeg_b.start(dir, "b", port_b, "-xerror"));
    // ffmpeg binds its port once it has read the description; allow a loaded machine.
    for (int i = 0; i < 600 && !(udp_port_bound(port_a) && udp_port_bound(port_b)); i++)
        usleep(50000);
    ASSERT_TRUE(udp_port_bound(port_a) && udp_port_bound(port_b));

    // The sinks are made only after both receivers are bound, so no datagram reaches a closed
    // port.
    UdpSink sink_a(port_a), sink_b(port_b);
    video_encoder_configure_rtp_output(e, 0);
    video_encoder_configure_rtp_output(e, 1);
    rtp_connect(video_encoder_get_rtp_output(e, 0), &sink_a.in);
    rtp_connect(video_encoder_get_rtp_output(e, 1), &sink_b.in);

    // Two trailing pictures end the last clip picture at the receivers, whose RTP
    // demuxer hands a picture on when the next one starts.
    for (int i = 0; i < kFrames + 2; i++) {
        // Pictures 10 and 11 repeat clip picture 9, which makes twelve inputs.
        const int k = i < kFrames ? i : kFrames - 1;
        Bytes frame(raw.begin() + long(frame_size) * k, raw.begin() + long(frame_size) * (k + 1));
        uint8_t* y = frame.data();
        // U starts 101376 bytes after Y and V 25344 bytes after U.
        uint8_t* u = y + kWidth * kHeight;
        uint8_t* v = u + kWidth * kHeight / 4;
        videosurface_t* s = videosurface_create_from_raw(kWidth, kHeight, y, u, v, kWidth, kWidth / 2, kWidth / 2,
                                                         nullptr, nullptr, false);
        ASSERT_NE(s, nullptr);
        // 3600 ticks of the 90 kHz clock are 40 ms, the same step as advance_ms, giving 25
        // pictures a second.
        s->metadata.timestamp = 90000 + 3600 * uint64_t(i);
        video_input_t* in = video_encoder_get_input(e);
        in->add_surface(in->context, s);
        videosurface_destroy(s);
        EXPECT_TRUE(video_encoder_process(e, 0));
        advance_ms(40);
        usleep(20000); // keeps the datagrams within the receivers' socket buffers
    }
    // Both outputs saw the same packets.
    EXPECT_EQ(sink_a.sent, sink_b.sent);
    ASSERT_GT(sink_a.sent.size(), size_t(kFrames));
    // Two seconds let the receivers decode what is still in their sockets before they are
    // interrupted.
    sleep(2);
    ffmpeg_a.stop();
    ffmpeg_b.stop();
    const std::vector<std::string> got_a = hashes_of(ffmpeg_a.output);
    const std::vector<std::string> got_b = hashes_of(ffmpeg_b.output);
    ASSERT_GE(got_a.size(), size_t(kFrames)) << ffmpeg_a.output << h264_trace::run_capture("cat " + dir + "/a.log");
    ASSERT_GE(got_b.size(), size_t(kFrames)) << ffmpeg_b.output << h264_trace::run_capture("cat " + dir + "/b.log");
    for (int i = 0; i < kFrames; i++) {
        EXPECT_EQ(got_a[size_t(i)], got_b[size_t(i)]) << i;
        if (i > 0)
            EXPECT_NE(got_a[size_t(i)], got_a[size_t(i - 1)]) << "the clip moves in every picture";
    }

    char report[1024];
    video_encoder_get_report(e, report, sizeof(report), false);
    // All twelve inputs, the trailing two included, were taken and none dropped.
    EXPECT_NE(std::string(report).find("EncoderFramesIn 12\nEncoderFramesDropped 0\n"), std::string::npos) << report;
    // The codec reports each coded frame's figures through the packet builder too: one IDR picture.
    EXPECT_NE(std::string(report).find("IFrames 1\n"), std::string::npos) << report;

    // The send time rides on every picture's packets after the first.
    write_pcap(dir + "/rtp.pcap", sink_a.sent, port_a);
    const std::string ids = h264_trace::run_capture("tshark -r " + dir + "/rtp.pcap -d udp.port==" +
                                                    std::to_string(port_a) +
                                                    ",rtp -T fields -e rtp.marker -e rtp.ext.rfc5285.id 2>/dev/null");
    std::istringstream rows(ids);
    std::string row;
    int with_id = 0, markers = 0, first_picture_without = 0;
    while (std::getline(rows, row)) {
        // A row starting with "1" has the marker bit, which ends a picture. Until the first
        // marker, packets without id 3 are counted, so every packet should either carry the id or
        // belong to the first picture.
        const bool marker = row.rfind("1", 0) == 0;
        const bool has = row.find("\t3") != std::string::npos;
        with_id += has;
        if (markers == 0 && !has)
            first_picture_without++;
        markers += marker;
    }
    // One marker per input picture: ten clip pictures plus the two trailing ones.
    EXPECT_EQ(markers, kFrames + 2) << ids;
    EXPECT_GT(first_picture_without, 0) << "the first picture is sent before any send time was taken";
    EXPECT_EQ(size_t(with_id + first_picture_without), sink_a.sent.size()) << ids;

    // The outputs are disconnected before the encoder and sender are destroyed.
    rtp_disconnect(video_encoder_get_rtp_output(e, 0));
    rtp_disconnect(video_encoder_get_rtp_output(e, 1));
    video_encoder_destroy(e);
    rtp_tx_destroy(tx);
    h264_trace::remove_dir(dir);
}

} // namespace
