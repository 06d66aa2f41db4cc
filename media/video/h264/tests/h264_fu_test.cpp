/*
 * Checks FU-A reassembly by h264_decode_fu, first on hand-built fragment sequences and buffer
 * growth, then on real RTP streams. run feeds one packet per call to a fresh state and keeps the
 * delivered units and the first error of each kind. For the stream tests make_stream encodes four
 * frames with ffmpeg and x264, an external sender streams the file to RtpSink's loopback socket,
 * and reassemble parses each datagram with rtp_payload and rebuilds the NAL units for comparison
 * with those split from the file. ffmpeg, x264 and gst-launch-1.0 must be installed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/video/h264/h264_fu.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An FU-A payload for NAL header nal with the given fragment bytes.
Bytes fu(uint8_t nal, bool start, bool end, const Bytes& data)
{
    // The indicator keeps the F and NRI bits of nal with type 28; the header carries start 0x80,
    // end 0x40 and the original type, so for nal 0x65 a start fragment begins 0x7C 0x85.
    Bytes p = {uint8_t((nal & 0xE0) | 28), uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal & 0x1F))};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// is_fu_a false passes the payload as a single NAL unit; a gap in an unimportant unit is reported
// as frame_error instead of decoder_error.
struct Packet
{
    Bytes payload;
    uint32_t sequence;
    bool is_fu_a = true;
    bool important = true;
};

struct Outcome
{
    std::vector<Bytes> delivered;
    uint32_t decoder_error = 0;
    uint32_t frame_error = 0;
};

// A nonzero output_length after a call means that call completed a unit; errors are cleared after
// each packet so one packet's error is never read again at the next, and only the first of each
// kind is kept.
Outcome run(const std::vector<Packet>& packets)
{
    h264_decode_fu_state_t s;
    h264_decode_fu_init(&s);
    Outcome o;
    for (const auto& p : packets) {
        h264_decode_fu(&s, p.is_fu_a, p.payload.data(), uint32_t(p.payload.size()), p.sequence, p.important);
        if (s.output_length)
            o.delivered.emplace_back(s.output, s.output + s.output_length);
        if (!o.decoder_error)
            o.decoder_error = s.decoder_error;
        if (!o.frame_error)
            o.frame_error = s.frame_error;
        s.decoder_error = s.frame_error = VIDEO_DECODER_ERROR_OK;
    }
    h264_decode_fu_free(&s);
    return o;
}

// RTP packets received on a loopback UDP socket until the sender has been
// quiet for a while.
struct RtpSink
{
    int fd = -1;
    int port = 0;
    // Binding port 0 lets the system pick a free loopback port, read back with getsockname; the 4
    // MiB receive buffer holds a burst in the kernel until it is read. Return values are not
    // checked.
    RtpSink()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RtpSink() { close(fd); }
    // Waits up to first_wait_ms for the first datagram, then stops once quiet_ms pass with none or
    // poll fails; datagrams over 2048 bytes are truncated.
    std::vector<Bytes> receive(int first_wait_ms, int quiet_ms)
    {
        std::vector<Bytes> packets;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, packets.empty() ? first_wait_ms : quiet_ms) <= 0)
                return packets;
            Bytes b(2048);
            const ssize_t n = recv(fd, b.data(), b.size(), 0);
            if (n > 0) {
                b.resize(size_t(n));
                packets.push_back(b);
            }
        }
    }
};

// Splits an RTP packet into its sequence number and payload.
bool rtp_payload(const Bytes& pkt, uint32_t* sequence, Bytes* payload)
{
    // Requires version 2, skips the 12-byte fixed header and 4 bytes per CSRC, with the extension
    // bit also its 4-byte header and length in words, and with padding trims the count in the last
    // byte. First byte 0x91 has one CSRC and an extension, so off starts at 16.
    if (pkt.size() < 12 || (pkt[0] >> 6) != 2)
        return false;
    size_t off = 12 + 4 * (pkt[0] & 15);
    if (pkt[0] & 0x10) {
        if (pkt.size() < off + 4)
            return false;
        off += 4 + 4 * ((pkt[off + 2] << 8) | pkt[off + 3]);
    }
    size_t end = pkt.size();
    if (pkt[0] & 0x20)
        end -= pkt.back();
    if (off > end)
        return false;
    *sequence = uint32_t((pkt[2] << 8) | pkt[3]);
    payload->assign(pkt.begin() + long(off), pkt.begin() + long(end));
    return true;
}

// Every NAL unit carried by the packets (FU-A rebuilt, STAP-A split), and
// the units that came out of FU-A reassembly.
void reassemble(const std::vector<Bytes>& packets, std::vector<Bytes>* all, std::vector<Bytes>* from_fu,
                const std::vector<uint32_t>& drop = {}, Outcome* errors = nullptr)
{
    h264_decode_fu_state_t s;
    h264_decode_fu_init(&s);
    for (const auto& pkt : packets) {
        uint32_t seq;
        Bytes payload;
        if (!rtp_payload(pkt, &seq, &payload) || payload.empty())
            continue;
        bool skip = false;
        for (uint32_t d : drop)
            skip |= d == seq;
        if (skip)
            continue;
        const int type = payload[0] & 31;
        h264_decode_fu(&s, type == 28, payload.data(), uint32_t(payload.size()), seq, (payload[0] & 0x60) != 0);
        if (errors) {
            if (!errors->decoder_error)
                errors->decoder_error = s.decoder_error;
            if (!errors->frame_error)
                errors->frame_error = s.frame_error;
        }
        s.decoder_error = s.frame_error = VIDEO_DECODER_ERROR_OK;
        if (type == 28) {
            if (s.output_length) {
                all->emplace_back(s.output, s.output + s.output_length);
                from_fu->push_back(all->back());
            }
        } else if (type == 24) {
            // Each unit follows a 16-bit big-endian size after the one-byte STAP-A header; a size
            // running past the payload stops the split. For 18 00 02 AA BB the unit is AA BB.
            for (size_t i = 1; i + 2 <= payload.size();) {
                const size_t n = size_t((payload[i] << 8) | payload[i + 1]);
                if (i + 2 + n > payload.size())
                    break;
                all->emplace_back(payload.begin() + long(i + 2), payload.begin() + long(i + 2 + n));
                i += 2 + n;
            }
        } else {
            all->push_back(payload);
        }
    }
    h264_decode_fu_free(&s);
}

// Four 320x240 test frames become y4m and then an x264 stream without B-frames; tool failures
// surface in the callers' assertions.
std::string make_stream(const std::string& dir)
{
    const std::string y4m = dir + "/in.y4m", out = dir + "/c.264";
    h264_trace::run_capture("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240 -frames:v 4 -f "
                            "yuv4mpegpipe " + y4m);
    h264_trace::run_capture("x264 --quiet --threads 1 --bframes 0 -o " + out + " " + y4m + " 2>&1");
    return out;
}

} // namespace

// Sequence 65534, 65535, 0 counts as consecutive; a gap gives 22, a continuation without start or
// a new start 12, a single unit inside an important unit 15, and a one-byte FU-A payload 44.
TEST(H264Fu, FragmentSequences)
{
    const uint8_t nal = 0x65;  // nal_ref_idc 3, IDR
    const Bytes a = {1, 2, 3}, b = {4, 5}, c = {6};
    const Bytes whole = {0x65, 1, 2, 3, 4, 5, 6};
    struct Case
    {
        const char* name;
        std::vector<Packet> packets;
        std::vector<Bytes> delivered;
        uint32_t decoder_error, frame_error;
    } cases[] = {
        {"start and end in one", {{fu(nal, true, true, a), 7}}, {{0x65, 1, 2, 3}}, 0, 0},
        {"three fragments", {{fu(nal, true, false, a), 7}, {fu(nal, false, false, b), 8}, {fu(nal, false, true, c), 9}},
         {whole}, 0, 0},
        {"sequence wraps", {{fu(nal, true, false, a), 65534}, {fu(nal, false, false, b), 65535}, {fu(nal, false, true, c), 0}},
         {whole}, 0, 0},
        {"missing middle", {{fu(nal, true, false, a), 7}, {fu(nal, false, false, b), 9}, {fu(nal, false, true, c), 10}},
         {}, 22, 0},
        {"unimportant missing middle",
         {{fu(0x01, true, false, a), 7, true, false}, {fu(0x01, false, true, c), 9, true, false}}, {}, 0, 22},
        {"continuation without start", {{fu(nal, false, true, c), 3}}, {}, 12, 0},
        // A new start while a unit is in progress: error 12, and the new unit is still delivered.
        {"restart", {{fu(nal, true, false, a), 7}, {fu(nal, true, false, b), 8}, {fu(nal, false, true, c), 9}},
         {{0x65, 4, 5, 6}}, 12, 0},
        {"single NAL inside an important unit", {{fu(nal, true, false, a), 7}, {{0x41, 9}, 8, false}}, {}, 15, 0},
        {"single NAL inside an unimportant unit",
         {{fu(0x01, true, false, a), 7, true, false}, {{0x41, 9}, 8, false, false}}, {}, 0, 0},
        {"short payload", {{fu(nal, true, false, a), 7}, {{0x7c}, 8}}, {}, 44, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.packets);
        EXPECT_EQ(o.delivered, c.delivered);
        EXPECT_EQ(o.decoder_error, c.decoder_error);
        EXPECT_EQ(o.frame_error, c.frame_error);
    }
}

// One start and 99 further 1000-byte fragments give 100000 bytes plus the rebuilt header byte,
// 100001, in a 131072-byte buffer. The second unit is 21 × 60000 = 1260000 bytes, over 1048576, so
// it is never delivered and capacity stays there.
TEST(H264Fu, BufferGrowsByDoublingUpToTheLimit)
{
    h264_decode_fu_state_t s;
    h264_decode_fu_init(&s);
    const Bytes chunk(1000, 0xAB);
    uint32_t seq = 0;
    h264_decode_fu(&s, true, fu(0x65, true, false, chunk).data(), 1002, seq++, true);
    for (int i = 0; i < 98; i++) {
        const Bytes p = fu(0x65, false, false, chunk);
        h264_decode_fu(&s, true, p.data(), uint32_t(p.size()), seq++, true);
    }
    const Bytes last = fu(0x65, false, true, chunk);
    h264_decode_fu(&s, true, last.data(), uint32_t(last.size()), seq++, true);
    EXPECT_EQ(s.output_length, 100001u);
    EXPECT_EQ(s.capacity, 131072u);
    EXPECT_EQ(s.decoder_error, VIDEO_DECODER_ERROR_OK);

    // Past 1048576 bytes the unit is dropped with error 13.
    const Bytes big(60000, 1);
    h264_decode_fu(&s, true, fu(0x65, true, false, big).data(), 60002, seq++, true);
    bool delivered = false;
    for (int i = 0; i < 20; i++) {
        const Bytes p = fu(0x65, false, i == 19, big);
        h264_decode_fu(&s, true, p.data(), uint32_t(p.size()), seq++, true);
        delivered |= s.output_length != 0;
    }
    EXPECT_FALSE(delivered);
    EXPECT_EQ(s.decoder_error, VIDEO_DECODER_ERROR_FU_A_BUFFER_OVERFLOW);
    EXPECT_EQ(s.capacity, 1048576u);
    h264_decode_fu_free(&s);
}

// ffmpeg's RTP muxer into a loopback socket: every rebuilt NAL unit equals
// its Annex B unit byte for byte; dropping one middle fragment gives 22 and 12.
TEST(H264Fu, FfmpegRtpStreamIsRebuilt)
{
    const std::string dir = h264_trace::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string stream = make_stream(dir);
    const auto nals = h264_trace::split_nals(h264_trace::read_file(stream));
    ASSERT_GT(nals.size(), 4u);
    RtpSink sink;
    // pkt_size=300 forces larger units into FU-A; -re paces sending and the trailing & returns at
    // once, so receive waits up to 30 s for a first packet and stops after 3 s of silence.
    const std::string cmd = "ffmpeg -nostdin -loglevel error -re -i " + stream + " -c copy -f rtp 'rtp://127.0.0.1:" +
                            std::to_string(sink.port) + "?pkt_size=300' > /dev/null 2>&1 &";
    ASSERT_EQ(system(cmd.c_str()), 0);
    const auto packets = sink.receive(30000, 3000);
    ASSERT_FALSE(packets.empty());
    std::vector<Bytes> all, from_fu;
    reassemble(packets, &all, &from_fu);
    EXPECT_GT(from_fu.size(), 2u);
    // Equality means every unit arrived and came out in file order, fragmented ones included.
    EXPECT_EQ(all, nals);

    // Drop a middle fragment of the first fragmented reference unit.
    uint32_t drop = 0;
    bool found = false;
    for (const auto& pkt : packets) {
        uint32_t seq;
        Bytes payload;
        // The first FU-A with nonzero NRI and neither start nor end bit is a middle fragment of an
        // important unit.
        if (rtp_payload(pkt, &seq, &payload) && payload.size() > 2 && (payload[0] & 31) == 28 &&
            (payload[0] & 0x60) && !(payload[1] & 0x80) && !(payload[1] & 0x40)) {
            drop = seq;
            found = true;
            break;
        }
    }
    ASSERT_TRUE(found);
    Outcome errors;
    std::vector<Bytes> all2, fu2;
    reassemble(packets, &all2, &fu2, {drop}, &errors);
    EXPECT_EQ(errors.decoder_error, uint32_t(VIDEO_DECODER_ERROR_FU_A_DROPPED_PACKET));
    // Losing that fragment costs exactly its one rebuilt unit.
    EXPECT_EQ(fu2.size(), from_fu.size() - 1);
    h264_trace::remove_dir(dir);
}

// GStreamer's payloader: each unit rebuilt from FU-A fragments is one of the stream's units.
TEST(H264Fu, GstreamerRtpStreamIsRebuilt)
{
    const std::string dir = h264_trace::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string stream = make_stream(dir);
    const auto nals = h264_trace::split_nals(h264_trace::read_file(stream));
    RtpSink sink;
    const std::string cmd = "gst-launch-1.0 -q filesrc location=" + stream +
                            " ! h264parse ! rtph264pay mtu=300 ! udpsink host=127.0.0.1 port=" +
                            std::to_string(sink.port) + " > /dev/null 2>&1 &";
    ASSERT_EQ(system(cmd.c_str()), 0);
    const auto packets = sink.receive(30000, 3000);
    ASSERT_FALSE(packets.empty());
    std::vector<Bytes> all, from_fu;
    reassemble(packets, &all, &from_fu);
    ASSERT_GT(from_fu.size(), 2u);
    // Only membership is checked, not order or completeness; mtu=300 again forces fragmentation.
    for (const auto& unit : from_fu) {
        bool known = false;
        for (const auto& n : nals)
            known |= n == unit;
        EXPECT_TRUE(known) << "unit of " << unit.size() << " bytes";
    }
    h264_trace::remove_dir(dir);
}
