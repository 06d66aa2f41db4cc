// The encoder's RTP output against real peers: NAL units of 5 to 60000
// bytes and two pictures go through a real packet builder and RTP sender to
// ffmpeg over loopback, whose decode equals the Annex B decode; tshark reads
// the same packets from a capture file and shows NAL types, FU start and
// end bits and the markers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_headers.h"
#include "media/video/h264/h264_encoder_output.h"
#include "media/video/h264/h264_encoder_slice.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Output callback of the RTP sender: the user pointer is the vector of packets, and each packet is
// appended as the bytes packet_bytes returns. Returning RTP_OUTPUT_OK lets sending go on.
rtp_output_errorcode_t collect_rtp(void* user, rtp_packet_t* p)
{
    static_cast<std::vector<Bytes>*>(user)->push_back(packet_bytes(p));
    return RTP_OUTPUT_OK;
}

// Output callback of the Annex B encoder: appends each output's bytes to the Bytes buffer behind
// the user pointer. An output with null data adds nothing.
void collect_annexb(void* user, video_encoder_output_t* out)
{
    auto* b = static_cast<Bytes*>(user);
    if (out->data != nullptr)
        b->insert(b->end(), out->data, out->data + out->length);
}

// An SEI NAL payload (user data unregistered) of about n bytes.
Bytes sei_payload(size_t n)
{
    // SEI payload layout: type 5, then the size as a run of 0xff bytes plus a remainder, then the
    // filler, then the 0x80 stop bit. For n = 1300 the size is 1294, written as five 0xff bytes
    // and 19, so the payload has 1 + 6 + 1294 + 1 = 1302 bytes. Any n up to 24 gives size 17. The
    // filler bytes run from 0x40 to 0x7c and are never zero.
    const size_t size = n > 24 ? n - 6 : 17;
    Bytes p = {5};
    size_t rest = size;
    while (rest >= 255) {
        p.push_back(0xff);
        rest -= 255;
    }
    p.push_back(uint8_t(rest));
    for (size_t i = 0; i < size; i++)
        p.push_back(uint8_t(0x40 + i % 61));
    p.push_back(0x80);
    return p;
}

// The same calls for an RTP encoder and an Annex B encoder: a picture with
// parameter sets and SEI units of many sizes, then a P picture.
void encode(h264_encoder* enc, h264_encoder_frame* frame)
{
    // 64x48 samples are 4x3 macroblocks, which matches slice_prepare(4, 3) and the 12 descriptors
    // below.
    enc->width = 64;
    enc->height = 48;
    enc->padded_width = 64;
    enc->padded_height = 48;
    enc->num_ref_frames = 1;
    for (int picture = 0; picture < 2; picture++) {
        // The two pictures are at 9000 and 12000, 3000 apart on the 90 kHz clock that the SDP
        // declares.
        enc->rtp_timestamp = 9000 + 3000u * uint32_t(picture);
        enc->frame = frame;
        if (picture == 0) {
            h264_encoder_write_sps(enc, {1, 1}, false);
            h264_encoder_write_pps(enc);
            // The sizes lie around the 1212-byte packet limit set in RtpEncoder. Small units can
            // share a packet, and the large ones must be split into FU-A fragments.
            for (size_t n : {5, 40, 1100, 1190, 1199, 1200, 1300, 2399, 5000, 60000}) {
                const Bytes p = sei_payload(n);
                // 0x06 is the NAL header byte with nal_ref_idc 0 and type 6 (SEI).
                h264_encoder_output_slice_bytes(enc, 0x06, p.data(), int(p.size()), false, true);
            }
        }
        h264_encoder_slice s{};
        h264_encoder_slice_prepare(&s, enc, 4, 3);
        s.entropy_functions = cavlc_encode_functions;
        uint64_t memory[8];
        s.entropy_environment = memory;
        s.intra = picture == 0;
        s.qp = 28;
        s.frame_num = uint32_t(picture);
        s.num_ref_idx_active = 1;
        s.default_ref_idx_active = 1;
        s.max_slice_bits = 1 << 20;
        // A 64 KiB bit buffer, far more than twelve small macroblocks need.
        Bytes buffer(1 << 16);
        bs_wr_init(&s.wr, buffer.data(), int(buffer.size()));
        h264_encode_slice_header(&s);
        std::vector<uint8_t> d;
        // Descriptors are in raster order: i = 5 gives column 1, row 1, so both the LEFT and ABOVE
        // neighbour flags are set. Macroblock 0 has neither.
        for (int i = 0; i < 12; i++) {
            const int col = i % 4, row = i / 4;
            const int flags = (col > 0 ? H264_MB_LEFT : 0) | (row > 0 ? H264_MB_ABOVE : 0);
            const size_t at = d.size();
            if (picture == 0) {
                // Each I16x16 record is followed by its two 16-bit DC levels. The size field
                // counts those 4 bytes too, so the records can be walked one after another.
                d.resize(at + sizeof(h264_i16_descriptor_t) + 4, 0);
                auto* m = reinterpret_cast<h264_i16_descriptor_t*>(d.data() + at);
                m->base = {H264_DESC_I16x16, uint16_t(col), uint16_t(row), uint16_t(flags), 0, 2, 0, {}, {}, {}, 0,
                           uint16_t(sizeof(h264_i16_descriptor_t) + 4)};
                m->mode = 2;
                m->dc_count = 2;
                const uint16_t levels[2] = {h264_level(40 + i * 9, 0), h264_level(-7, 2)};
                memcpy(d.data() + at + sizeof(h264_i16_descriptor_t), levels, 4);
            } else {
                d.resize(at + sizeof(h264_inter_descriptor_t), 0);
                auto* m = reinterpret_cast<h264_inter_descriptor_t*>(d.data() + at);
                m->base = {H264_DESC_P16x16, uint16_t(col), uint16_t(row), uint16_t(flags), 0, 0, 0, {}, {}, {}, 0,
                           uint16_t(sizeof(h264_inter_descriptor_t))};
                // Only the macroblocks in column 1 are marked skippable.
                m->skippable = i % 4 == 1;
                // Vector differences vary with position: column 0, row 0 gives (-13, -9) and
                // column 3, row 2 gives (17, 5).
                m->mvd_x[0] = int16_t(10 * col - 13);
                m->mvd_y[0] = int16_t(7 * row - 9);
            }
        }
        // The flush must report all 12 descriptors as coded.
        EXPECT_EQ(h264_encoder_flush_descriptors(&s, d.data(), 12, nullptr, true), 12);
        // The slice NAL header is IDR for picture 0 only, which tshark checks later as one IDR and
        // one non-IDR slice.
        h264_encoder_output_slice(enc, h264_encoder_slice_nal_header(enc, picture == 0, false), &s.wr, true, true);
        h264_encoder_slice_release(&s);
        enc->frame = nullptr;
    }
}

bool udp_port_bound(int port)
{
    // /proc/net/udp gives each local port as 4 uppercase hex digits after a colon. Port 5060
    // becomes ":13C4 ", and hex + 1 yields the "13C4" compared against the end of the
    // local-address field.
    std::ifstream in("/proc/net/udp");
    char hex[8];
    snprintf(hex, sizeof(hex), ":%04X ", port);
    std::string line;
    // The local address is the second column, e.g. "00000000:13C4".
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() > 5 && local.compare(local.size() - 4, 4, std::string(hex + 1, 4)) == 0 &&
            local[local.size() - 5] == ':')
            return true;
    }
    return false;
}

// Binding port 0 on loopback lets the kernel choose a port, which is read back and released.
// Rounding down to even gives the RTP port, with RTCP on port + 1; 40001 becomes 40000. Both ports
// must be unbound, and after 50 failed tries the result is 0.
int free_even_port()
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
        if (port > 1024 && !udp_port_bound(port) && !udp_port_bound(port + 1))
            return port;
    }
    return 0;
}

// framemd5 lines for stream 0 start with '0', and their last space-separated field is the hash.
// Header lines start with '#' and are skipped.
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

// A pcap file (raw IPv4) of the packets as UDP from port 5000 to port.
void write_pcap(const std::string& path, const std::vector<Bytes>& packets, int port)
{
    Bytes f;
    auto u32 = [&](uint32_t v) { f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
    auto u16 = [&](uint16_t v) { f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    // The classic pcap global header, little-endian: magic, version 2.4, zone 0, sigfigs 0 and
    // snaplen 65535.
    u32(0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(101); // raw IP
    uint32_t usec = 0;
    for (const Bytes& p : packets) {
        const uint16_t udp_len = uint16_t(8 + p.size());
        const uint16_t ip_len = uint16_t(20 + udp_len);
        u32(1);
        // Each packet is stamped 1 s plus 100 µs more than the one before.
        u32(usec += 100);
        u32(ip_len);
        u32(ip_len);
        // IPv4 header with version 4, IHL 5, don't-fragment set, TTL 64 and protocol 17 (UDP). The
        // checksum is left zero, and both addresses are 127.0.0.1. A 1200-byte RTP packet gives a
        // UDP length of 1208 and an IP length of 1228.
        const uint8_t ip[20] = {0x45, 0, uint8_t(ip_len >> 8), uint8_t(ip_len), 0, 0, 0x40, 0, 64, 17, 0, 0,
                                127, 0, 0, 1, 127, 0, 0, 1};
        f.insert(f.end(), ip, ip + 20);
        // The source port 0x1388 is 5000. A zero UDP checksum over IPv4 means no checksum.
        const uint8_t udp[8] = {0x13, 0x88, uint8_t(port >> 8), uint8_t(port), uint8_t(udp_len >> 8), uint8_t(udp_len),
                                0, 0};
        f.insert(f.end(), udp, udp + 8);
        f.insert(f.end(), p.begin(), p.end());
    }
    h264_trace::write_file(path, f);
}

// Owns an RTP sender and an encoder that writes into the sender's packet builder. Packets collect
// in `packets`, and the destructor destroys the encoder before the sender.
struct RtpEncoder
{
    rtp_tx_t* tx;
    std::vector<Bytes> packets;
    h264_encoder* enc;
    h264_encoder_frame frame{};
    explicit RtpEncoder(uint32_t features)
    {
        tx = rtp_tx_create(async_environment(), "h264 peer test");
        rtp_tx_set_output_callback(tx, &packets, collect_rtp);
        rtp_packet_builder_t* pb = rtp_tx_get_packet_builder(tx);
        rtp_packet_builder_set_payload_type(pb, 96);
        rtp_packet_builder_set_ssrc(pb, 0x12345678);
        rtp_packet_builder_set_sequence_number(pb, 1000);
        rtp_packet_builder_set_max_size(pb, 1212);
        video_encoder_parameters_t p{};
        p.codec_name = "h264";
        p.name = "enc";
        p.packet_builder = pb;
        // Packetization mode 1 (single NAL, STAP-A and FU-A) matches the fmtp line of the SDP.
        p.packetization_mode = 1;
        p.media_environment = async_environment();
        enc = static_cast<h264_encoder*>(h264_encoder_create(&p));
        enc->remote_features = features;
        h264_encoder_frame_permissions(enc, &frame);
    }
    ~RtpEncoder()
    {
        h264_encoder_destroy(enc);
        rtp_tx_destroy(tx);
    }
};

TEST(H264EncoderRtpPeer, FfmpegDecodesTheRtpStreamLikeTheAnnexBStream)
{
    // The Annex B reference.
    Bytes annexb;
    {
        video_encoder_parameters_t p{};
        p.codec_name = "h264";
        p.name = "annexb";
        p.output_callback = collect_annexb;
        p.output_user_data = &annexb;
        h264_encoder* enc = static_cast<h264_encoder*>(h264_encoder_create(&p));
        // The reference encoder runs the same calls with no frame and writes Annex B.
        encode(enc, nullptr);
        h264_encoder_destroy(enc);
    }
    const std::string dir = h264_trace::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    h264_trace::write_file(dir + "/x.264", annexb);
    const std::vector<std::string> expected = hashes_of(h264_trace::run_capture(
        "ffmpeg -nostdin -v error -xerror -f h264 -i " + dir + "/x.264 -f framemd5 - 2>&1"));
    ASSERT_EQ(expected.size(), 2u);

    RtpEncoder r(0);
    encode(r.enc, &r.frame);
    // The 60000-byte unit alone needs about 50 fragments at 1212 bytes per packet.
    ASSERT_GT(r.packets.size(), 60u);

    const int port = free_even_port();
    ASSERT_NE(port, 0);
    write_pcap(dir + "/rtp.pcap", r.packets, port);
    std::ofstream(dir + "/h264.sdp") << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=enc\nc=IN IP4 127.0.0.1\nt=0 0\nm=video "
                                     << port << " RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n";
    // The shell prints its own pid and then execs ffmpeg, so the pid read below is ffmpeg's and
    // SIGINT reaches it. Frame hashes come back through the pipe, and errors go to ffmpeg.log.
    FILE* ffmpeg = popen(("echo $$; exec ffmpeg -nostdin -v error -protocol_whitelist file,udp,rtp -analyzeduration 0 -probesize 32 "
                          "-i " + dir + "/h264.sdp -f framemd5 - 2>" + dir + "/ffmpeg.log")
                             .c_str(),
                         "r");
    ASSERT_NE(ffmpeg, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof(line), ffmpeg), nullptr);
    const pid_t pid = pid_t(atoi(line));
    std::string output;
    // The pipe is drained on its own thread while packets are sent, so ffmpeg never blocks writing
    // its output.
    std::thread reader([&] {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), ffmpeg)) > 0)
            output.append(buffer, n);
    });
    // ffmpeg binds its port once it has read the description; allow a loaded machine.
    for (int i = 0; i < 600 && !udp_port_bound(port); i++)
        usleep(50000);
    EXPECT_TRUE(udp_port_bound(port));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each round after the first shifts sequence numbers by one pass's packet count and timestamps
    // by 6000. With 70 packets, round 1 starts at sequence 1070 and its pictures fall at 15000 and
    // 18000, continuing 3000 apart from 12000. Sequence numbers wrap through uint16_t.
    for (uint32_t round = 0; round < 6; round++) {
        // Later rounds give ffmpeg later pictures to end the first ones on.
        for (const Bytes& p : r.packets) {
            Bytes copy = p;
            if (round > 0) {
                // RTP header bytes 2-3 hold the sequence number and bytes 4-7 the timestamp, both
                // big-endian.
                const uint16_t seq = uint16_t(((copy[2] << 8) | copy[3]) + round * r.packets.size());
                copy[2] = uint8_t(seq >> 8), copy[3] = uint8_t(seq);
                const uint32_t ts =
                    ((uint32_t(copy[4]) << 24) | (copy[5] << 16) | (copy[6] << 8) | copy[7]) + 6000 * round;
                copy[4] = uint8_t(ts >> 24), copy[5] = uint8_t(ts >> 16), copy[6] = uint8_t(ts >> 8),
                copy[7] = uint8_t(ts);
            }
            sendto(fd, copy.data(), copy.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            // Sends are spaced 300 µs apart so the receiver is not flooded.
            usleep(300);
        }
    }
    close(fd);
    // Two seconds of grace, then SIGINT to end ffmpeg. The reader stops at end of file before the
    // pipe is closed.
    sleep(2);
    kill(pid, SIGINT);
    reader.join();
    pclose(ffmpeg);
    const std::vector<std::string> got = hashes_of(output);
    // Repeated rounds give more than two frames, but only the first two are compared with the
    // reference. ffmpeg's log is printed on failure.
    ASSERT_GE(got.size(), 2u) << output << h264_trace::run_capture("cat " + dir + "/ffmpeg.log");
    EXPECT_EQ(got[0], expected[0]);
    EXPECT_EQ(got[1], expected[1]);
    EXPECT_NE(expected[0], expected[1]) << "the P picture moves macroblocks";

    // The capture read by tshark.
    const std::string fields = h264_trace::run_capture(
        "tshark -r " + dir + "/rtp.pcap -d udp.port==" + std::to_string(port) +
        ",rtp -d rtp.pt==96,h264 -T fields -E 'separator=;' -E aggregator=+ -e rtp.marker -e h264.start.bit "
        "-e h264.end.bit -e _ws.col.Info 2>/dev/null");
    std::vector<std::string> rows;
    std::istringstream in(fields);
    std::string row;
    while (std::getline(in, row))
        rows.push_back(row);
    ASSERT_EQ(rows.size(), r.packets.size()) << fields;
    // Each row: marker;FU start bit;FU end bit;summary.
    int fu_starts = 0, fu_ends = 0;
    // Byte 12 is the first payload byte after the 12-byte fixed RTP header, and type 28 is FU-A.
    // In the FU header at byte 13, 0x80 is the start bit and 0x40 the end bit.
    for (const Bytes& p : r.packets)
        if ((p[12] & 31) == 28) {
            fu_starts += (p[13] & 0x80) != 0;
            fu_ends += (p[13] & 0x40) != 0;
        }
    EXPECT_GE(fu_starts, 4); // the 1300, 2399, 5000 and 60000-byte units at least
    int markers = 0, starts = 0, ends = 0, idr = 0, non_idr = 0, sei_fragments = 0, staps = 0;
    for (const std::string& x : rows) {
        std::vector<std::string> f;
        std::istringstream cols(x);
        std::string c;
        while (std::getline(cols, c, ';'))
            f.push_back(c);
        // Rows with fewer fields get empty strings, which match nothing.
        f.resize(4);
        markers += f[0] == "1";
        starts += f[1] == "1";
        ends += f[2] == "1";
        // The leading space keeps "non-IDR-Slice" from counting as IDR.
        idr += f[3].find(" IDR-Slice") != std::string::npos;
        non_idr += f[3].find("non-IDR-Slice") != std::string::npos;
        sei_fragments += f[3].find("FU-A Start:SEI") != std::string::npos;
        staps += f[3].find("STAP-A") != std::string::npos;
    }
    // One marker per picture, on the last packet of each.
    EXPECT_EQ(markers, 2) << fields;
    EXPECT_EQ(rows.back().rfind("1;", 0), 0u) << "the last packet carries the marker";
    EXPECT_EQ(starts, fu_starts) << fields;
    EXPECT_EQ(ends, fu_ends) << fields;
    EXPECT_EQ(fu_starts, fu_ends);
    EXPECT_EQ(idr, 1) << fields;
    EXPECT_EQ(non_idr, 1) << fields;
    // Every fragmented unit is an SEI, so each slice fits in a single packet.
    EXPECT_EQ(sei_fragments, fu_starts) << fields;
    EXPECT_GE(staps, 1) << fields;
    // The directory is removed only if every ASSERT above passed.
    h264_trace::remove_dir(dir);
}

} // namespace
