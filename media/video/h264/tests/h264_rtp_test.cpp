// Decoding H.264 received as RTP: streams made by x264 at test time are
// packetised by ffmpeg and GStreamer onto a loopback UDP socket, every
// datagram goes to the decoder as one packet, and the pictures must equal
// ffmpeg's decode of the Annex B source. Loss, SSRC changes and arrival
// jumps are made by editing the captured packets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/h264/h264_decoder.h"
#include "media/video/video_passthrough/video_passthrough.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Datagram
{
    Bytes bytes;
    uint16_t sequence() const { return uint16_t((bytes[2] << 8) | bytes[3]); }
    uint32_t timestamp() const { return (uint32_t(bytes[4]) << 24) | (bytes[5] << 16) | (bytes[6] << 8) | bytes[7]; }
    size_t header() const { return 12 + 4 * size_t(bytes[0] & 0x0f); }
    int nal_type() const { return bytes.size() > header() ? bytes[header()] & 31 : -1; }
};

struct Output
{
    bool picture = false;
    uint32_t error = 0;
    uint32_t rtp_timestamp = 0;
    bool resynchronised = false;
    const videosurface* surface = nullptr;
    uint64_t passthrough_id = 0;
    Bytes yuv;
};

struct Collector
{
    std::vector<Output> outputs;
    static void output(void* context, video_decoder_output_t* out)
    {
        Output o;
        o.picture = out->picture != nullptr;
        o.error = out->error;
        o.rtp_timestamp = out->rtp_timestamp;
        o.resynchronised = out->resynchronised;
        o.surface = out->picture;
        if (out->picture)
            o.passthrough_id = videosurface_get_passthrough_id(out->picture, nullptr, nullptr, nullptr);
        if (const videosurface* s = out->picture) {
            for (int y = 0; y < s->height; y++)
                o.yuv.insert(o.yuv.end(), s->y + y * s->stride_y, s->y + y * s->stride_y + s->width);
            for (uint8_t* plane : {s->u, s->v})
                for (int y = 0; y < (s->height + 1) / 2; y++)
                    o.yuv.insert(o.yuv.end(), plane + y * s->stride_uv, plane + y * s->stride_uv + (s->width + 1) / 2);
        }
        static_cast<Collector*>(context)->outputs.push_back(std::move(o));
    }
    std::vector<const Output*> pictures() const
    {
        std::vector<const Output*> r;
        for (const auto& o : outputs)
            if (o.picture)
                r.push_back(&o);
        return r;
    }
    bool has_error(uint32_t code) const
    {
        for (const auto& o : outputs)
            if (o.error == code)
                return true;
        return false;
    }
};

// Runs the sender (with @PORT@ replaced by a loopback port) and returns the
// datagrams it sent there, in arrival order.
std::vector<Datagram> capture(const std::string& command)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd, 0);
    int buffer = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string cmd = command;
    const size_t at = cmd.find("@PORT@");
    cmd.replace(at, 6, std::to_string(ntohs(a.sin_port)));
    std::atomic<bool> done{false};
    std::thread sender([&] {
        h264_trace::run_capture(cmd + " >/dev/null 2>&1");
        done = true;
    });
    std::vector<Datagram> got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) {
            if (done)
                break;
            continue;
        }
        uint8_t b[65536];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n >= 12)
            got.push_back(Datagram{Bytes(b, b + n)});
    }
    sender.join();
    close(fd);
    return got;
}

// Decodes the datagrams; edit may change each packet (or drop it by returning false).
Collector decode_packets(const std::vector<Datagram>& packets, int concealment = 0,
                         const std::function<bool(size_t, rtp_packet*)>& edit = nullptr, const char* codec = "h264",
                         bool passthrough = false)
{
    Collector c;
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = Collector::output;
    p.callback_context = &c;
    p.reference_mode = 1;
    p.codec_name = codec;
    p.decoder_name = "rtp test";
    p.passthrough_allowed = passthrough;
    void* d = h264_decoder_fns.create(&p);
    video_decoder_control control;
    memset(&control, 0, sizeof control);
    control.set_concealment = 1;
    control.concealment = concealment;
    h264_decoder_fns.control(d, &control);
    for (size_t i = 0; i < packets.size(); i++) {
        rtp_packet* pkt = rtp_packet_create_copy(nullptr, packets[i].bytes.data(), int32_t(packets[i].bytes.size()),
                                                 "test", false);
        pkt->x_timestamp = pkt->timestamp;
        pkt->handover_time = 1000000 + i * 300;  // 90 kHz arrival, a few ms apart
        if (!edit || edit(i, pkt)) {
            video_decoder_input_t in{nullptr, 0, pkt};
            h264_decoder_fns.decode(d, &in);
        }
        rtp_packet_destroy(pkt);
    }
    h264_decoder_fns.destroy(d);
    return c;
}

class H264Rtp : public ::testing::Test
{
public:
    static void SetUpTestSuite() { dir_ = h264_trace::make_temp_dir(); }
    static void TearDownTestSuite()
    {
        if (!getenv("H264_TEST_KEEP"))
            h264_trace::remove_dir(dir_);
    }

    static std::string encode(const std::string& name, int frames, const std::string& options)
    {
        const std::string y4m = dir_ + "/" + name + ".y4m", out = dir_ + "/" + name + ".264";
        h264_trace::run_capture("ffmpeg -nostdin -loglevel error -y -f lavfi -i \"testsrc2=size=176x144:rate=30,"
                                "noise=alls=12:allf=t\" -frames:v " + std::to_string(frames) +
                                " -pix_fmt yuv420p " + y4m);
        h264_trace::run_capture("x264 --quiet --threads 1 --bframes 0 " + options + " -o " + out + " " + y4m +
                                " 2>&1");
        return out;
    }

    // ffmpeg's decode of the Annex B file, one entry per picture.
    static std::vector<Bytes> reference(const std::string& path)
    {
        h264_trace::run_capture("ffmpeg -nostdin -loglevel error -y -threads 1 -i " + path +
                                " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + path + ".yuv");
        const Bytes raw = h264_trace::read_file(path + ".yuv");
        std::vector<Bytes> frames;
        for (size_t o = 0; o + kFrameBytes <= raw.size(); o += kFrameBytes)
            frames.emplace_back(raw.begin() + long(o), raw.begin() + long(o + kFrameBytes));
        return frames;
    }

    static std::vector<Datagram> ffmpeg_rtp(const std::string& path)
    {
        return capture("ffmpeg -nostdin -loglevel error -re -f h264 -i " + path +
                       " -c copy -f rtp -payload_type 96 \"rtp://127.0.0.1:@PORT@?pkt_size=500\"");
    }

    static std::vector<Datagram> gst_rtp(const std::string& path)
    {
        return capture("gst-launch-1.0 -q filesrc location=" + path +
                       " ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! rtph264pay "
                       "aggregate-mode=max-stap mtu=1400 config-interval=-1 pt=96 ! udpsink host=127.0.0.1 "
                       "port=@PORT@");
    }

    // Picture index of an output from its RTP timestamp: the packetisers
    // give each picture its own timestamp, in decoding order.
    static size_t index_of(const std::vector<Datagram>& packets, uint32_t ts)
    {
        std::vector<uint32_t> seen;
        for (const auto& d : packets) {
            if (seen.empty() || seen.back() != d.timestamp())
                seen.push_back(d.timestamp());
            if (d.timestamp() == ts)
                return seen.size() - 1;
        }
        return size_t(-1);
    }

    static constexpr int kWidth = 176, kHeight = 144;
    static constexpr size_t kFrameBytes = size_t(kWidth * kHeight * 3 / 2);
    static std::string dir_;
};

std::string H264Rtp::dir_;

void expect_contiguous(const std::vector<Datagram>& packets)
{
    ASSERT_FALSE(packets.empty());
    for (size_t i = 1; i < packets.size(); i++)
        ASSERT_EQ(uint16_t(packets[i - 1].sequence() + 1), packets[i].sequence()) << "capture lost packet " << i;
}

// Packets that give no packet notification: FU-A, an FU-A inside an
// STAP-A, and payloads of one byte or less.
bool notifies(const Datagram& d)
{
    const size_t h = d.header();
    if (d.bytes.size() <= h + 1)
        return false;
    if (d.nal_type() == 28)
        return false;
    if (d.nal_type() == 24 && d.bytes.size() > h + 3 && (d.bytes[h + 3] & 31) == 28)
        return false;
    return true;
}

// timed: the packetiser gave each picture its own RTP timestamp.
void expect_bit_exact(const std::vector<Datagram>& packets, const std::vector<Bytes>& ref, bool timed)
{
    const Collector c = decode_packets(packets);
    const auto pictures = c.pictures();
    ASSERT_EQ(pictures.size(), ref.size());
    for (size_t f = 0; f < ref.size(); f++) {
        EXPECT_EQ(pictures[f]->error, 0u) << "picture " << f;
        ASSERT_TRUE(pictures[f]->yuv == ref[f]) << "picture " << f;
        if (timed)
            EXPECT_EQ(H264Rtp::index_of(packets, pictures[f]->rtp_timestamp), f);
    }
    size_t notifications = 0, expected = 0;
    for (const auto& o : c.outputs)
        notifications += !o.picture && o.error == 0;
    for (const auto& d : packets)
        expected += notifies(d);
    EXPECT_EQ(notifications, expected);
}

} // namespace

TEST_F(H264Rtp, FfmpegPacketsDecodeLikeTheAnnexBStream)
{
    // Baseline CAVLC and High CABAC with the 8x8 transform; 500-byte packets
    // split the pictures into FU-A fragments and aggregate SPS and PPS.
    for (const char* options : {"--profile baseline --keyint 30", "--profile high --keyint 30"}) {
        SCOPED_TRACE(options);
        const std::string path = encode(std::string("ff_") + (options[10] == 'b' ? "base" : "high"), 20, options);
        const auto packets = ffmpeg_rtp(path);
        expect_contiguous(packets);
        if (HasFatalFailure())
            return;
        std::set<int> types;
        for (const auto& d : packets)
            types.insert(d.nal_type());
        EXPECT_TRUE(types.count(24) && types.count(28)) << "expected STAP-A and FU-A packets";
        expect_bit_exact(packets, reference(path), true);
    }
}

TEST_F(H264Rtp, GstreamerAggregatesOfSlicesDecodeLikeTheAnnexBStream)
{
    const std::string path = encode("gst_slices", 20, "--profile main --slices 4 --aud --keyint 30");
    const auto packets = gst_rtp(path);
    expect_contiguous(packets);
    if (HasFatalFailure())
        return;
    // Every picture travels in one STAP-A holding several slices.
    size_t aggregates = 0;
    for (const auto& d : packets)
        aggregates += d.nal_type() == 24;
    EXPECT_GE(aggregates, 20u);
    // Without a frame rate in the file every picture has the same timestamp.
    expect_bit_exact(packets, reference(path), false);
}

namespace {

// Index of the first packet of picture `picture` that continues an FU-A
// (neither its start nor its end), or of its first packet when none does.
size_t middle_of_picture(const std::vector<Datagram>& packets, size_t picture)
{
    size_t first = packets.size();
    for (size_t i = 0; i < packets.size(); i++) {
        if (H264Rtp::index_of(packets, packets[i].timestamp()) != picture)
            continue;
        if (first == packets.size())
            first = i;
        const Datagram& d = packets[i];
        if (d.nal_type() == 28 && (d.bytes[d.header() + 1] & 0xc0) == 0)
            return i;
    }
    return first;
}

} // namespace

TEST_F(H264Rtp, LostFragmentIsConcealedOrRepeatedUntilTheNextIdr)
{
    const std::string path = encode("loss", 36, "--profile baseline --keyint 30");
    const auto packets = ffmpeg_rtp(path);
    expect_contiguous(packets);
    if (HasFatalFailure())
        return;
    const auto ref = reference(path);
    ASSERT_EQ(ref.size(), 36u);
    const size_t lost = middle_of_picture(packets, 5);
    ASSERT_EQ(packets[lost].nal_type(), 28);
    const auto drop = [&](size_t i, rtp_packet*) { return i != lost; };

    // Mode 0: the loss is reported, the damaged references are still shown
    // (concealed), and the IDR picture brings back the exact pictures.
    const Collector shown = decode_packets(packets, 0, drop);
    EXPECT_TRUE(shown.has_error(VIDEO_DECODER_ERROR_FU_A_DROPPED_PACKET));
    EXPECT_TRUE(shown.has_error(VIDEO_DECODER_ERROR_FRAME_NUM_GAP));
    bool resynchronised_at_idr = false;
    for (const Output* o : shown.pictures()) {
        const size_t f = index_of(packets, o->rtp_timestamp);
        ASSERT_LT(f, ref.size());
        if (f < 5 || f >= 30)
            EXPECT_TRUE(o->yuv == ref[f]) << "picture " << f;
        else
            EXPECT_FALSE(o->yuv == ref[f]) << "picture " << f << " cannot be exact after the loss";
        if (f == 30)
            resynchronised_at_idr = o->resynchronised;
        if (f > 30)
            EXPECT_EQ(o->error, 0u) << "picture " << f;
    }
    EXPECT_TRUE(resynchronised_at_idr);

    // Mode 2: every picture between the loss and the IDR repeats the last
    // good one.
    const Collector repeated = decode_packets(packets, 2, drop);
    size_t repeats = 0;
    for (const Output* o : repeated.pictures()) {
        const size_t f = index_of(packets, o->rtp_timestamp);
        ASSERT_LT(f, ref.size());
        if (f > 5 && f < 30) {
            EXPECT_TRUE(o->yuv == ref[4]) << "picture " << f;
            repeats++;
        } else if (f != 5) {
            EXPECT_TRUE(o->yuv == ref[f]) << "picture " << f;
        }
    }
    EXPECT_GE(repeats, 20u);
}

TEST_F(H264Rtp, MoreThanEightLostPacketsAreADroppedPacketError)
{
    // Sequence numbers that skip ahead without any slice missing: only the
    // count of lost packets can flag the picture.
    const std::string path = encode("burst", 12, "--profile baseline --keyint 30");
    const auto packets = ffmpeg_rtp(path);
    expect_contiguous(packets);
    if (HasFatalFailure())
        return;
    const auto ref = reference(path);
    size_t from = 0;
    while (from < packets.size() && index_of(packets, packets[from].timestamp()) != 4)
        from++;
    ASSERT_LT(from, packets.size());
    for (const int skipped : {8, 9}) {
        SCOPED_TRACE(skipped);
        const Collector c = decode_packets(packets, 0, [&](size_t i, rtp_packet* p) {
            if (i >= from)
                rtp_packet_rewrite_sequence_number(p, uint16_t(p->sequence_number + skipped));
            return true;
        });
        const auto pictures = c.pictures();
        ASSERT_EQ(pictures.size(), ref.size());
        for (size_t f = 0; f < ref.size(); f++) {
            EXPECT_TRUE(pictures[f]->yuv == ref[f]) << "picture " << f;
            const uint32_t expected = skipped > 8 && f == 4 ? VIDEO_DECODER_ERROR_DROPPED_PACKET : 0;
            EXPECT_EQ(pictures[f]->error, expected) << "picture " << f;
        }
        EXPECT_FALSE(c.has_error(VIDEO_DECODER_ERROR_OUT_OF_SYNC));
    }
}

TEST_F(H264Rtp, RecoveryPointBringsBackExactPicturesAfterLoss)
{
    const std::string path = encode("refresh", 40, "--profile baseline --intra-refresh --keyint 10");
    const auto packets = ffmpeg_rtp(path);
    expect_contiguous(packets);
    if (HasFatalFailure())
        return;
    const auto ref = reference(path);
    const size_t lost = middle_of_picture(packets, 5);
    const Collector c = decode_packets(packets, 0, [&](size_t i, rtp_packet*) { return i != lost; });
    EXPECT_TRUE(c.has_error(VIDEO_DECODER_ERROR_FRAME_NUM_GAP) ||
                c.has_error(VIDEO_DECODER_ERROR_FU_A_DROPPED_PACKET));
    size_t resynchronised_at = 0;
    for (const Output* o : c.pictures()) {
        const size_t f = index_of(packets, o->rtp_timestamp);
        if (f > 5 && o->resynchronised && !resynchronised_at)
            resynchronised_at = f;
        if (resynchronised_at)
            EXPECT_TRUE(o->yuv == ref[f]) << "picture " << f;
    }
    // There is no IDR after the first picture: only the recovery point can resync.
    EXPECT_GT(resynchronised_at, 5u);
    EXPECT_LT(resynchronised_at, 30u);
}

struct ResetCase
{
    const char* name;
    std::function<void(rtp_packet*)> change;  // applied to every packet from the chosen one on
    bool resets;
};

TEST_F(H264Rtp, SsrcChangeSequenceJumpAndArrivalJumpResetTheStream)
{
    // Slices that fit a packet each, so that a picture is open at the reset.
    const std::string path = encode("reset", 36, "--profile baseline --keyint 30 --slice-max-size 400");
    const auto packets = ffmpeg_rtp(path);
    expect_contiguous(packets);
    if (HasFatalFailure())
        return;
    const auto ref = reference(path);
    const size_t from = middle_of_picture(packets, 10) + 1;
    ASSERT_EQ(index_of(packets, packets[from].timestamp()), 10u);
    const int64_t limit = 3000 * 90;
    const ResetCase cases[] = {
        {"ssrc change", [](rtp_packet* p) { rtp_packet_rewrite_ssrc(p, p->ssrc + 1); }, true},
        {"129 lost", [](rtp_packet* p) { rtp_packet_rewrite_sequence_number(p, uint16_t(p->sequence_number + 129)); },
         true},
        {"128 lost", [](rtp_packet* p) { rtp_packet_rewrite_sequence_number(p, uint16_t(p->sequence_number + 128)); },
         false},
        {"forward jump at the limit", [&](rtp_packet* p) { p->handover_time += uint64_t(limit - 300); }, false},
        {"forward jump past the limit", [&](rtp_packet* p) { p->handover_time += uint64_t(limit - 300 + 1); }, true},
        {"backward jump of 3 s", [](rtp_packet* p) { p->handover_time -= 270000 + 300; }, false},
        {"backward jump past 3 s", [](rtp_packet* p) { p->handover_time -= 270000 + 300 + 1; }, true},
        // 0x40 exempts a packet from the arrival check; the packetiser's
        // latency-tolerant flag 0x20 does not.
        {"late by 10,000,000 ticks", [](rtp_packet* p) { p->handover_time += 10000000; }, true},
        {"late by 10,000,000 ticks, exempt",
         [](rtp_packet* p) {
             p->handover_time += 10000000;
             p->flags |= 0x40u;
         },
         false},
        {"late by 10,000,000 ticks, latency tolerant",
         [](rtp_packet* p) {
             p->handover_time += 10000000;
             p->flags |= RTP_PACKET_LATENCY_TOLERANT;
         },
         true},
    };
    for (const ResetCase& rc : cases) {
        SCOPED_TRACE(rc.name);
        const Collector c = decode_packets(packets, 0, [&](size_t i, rtp_packet* p) {
            if (i >= from)
                rc.change(p);
            return true;
        });
        EXPECT_EQ(c.has_error(VIDEO_DECODER_ERROR_OUT_OF_SYNC), rc.resets);
        // The picture open at the reset is ended with its missing macroblocks concealed.
        if (rc.resets)
            EXPECT_TRUE(c.has_error(VIDEO_DECODER_ERROR_MISSING_MACROBLOCKS_AT_END));
        // Either way the IDR picture and those after it are exact again.
        const auto pictures = c.pictures();
        ASSERT_FALSE(pictures.empty());
        EXPECT_EQ(index_of(packets, pictures.back()->rtp_timestamp), ref.size() - 1);
        EXPECT_TRUE(pictures.back()->yuv == ref.back());
    }
}

TEST_F(H264Rtp, PayloadWalkEdgesAndNotifications)
{
    const std::string path = encode("walk", 3, "--profile baseline --keyint 30");
    const auto packets = ffmpeg_rtp(path);
    expect_contiguous(packets);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(packets[0].nal_type(), 24);  // SPS and PPS aggregated

    // Odd payloads ahead of the stream: an unknown type and an empty STAP-A
    // each give one notification, a one-byte payload none; the unknown type
    // is reported before the next NAL unit is decoded.
    std::vector<Datagram> odd;
    const Bytes header(packets[0].bytes.begin(), packets[0].bytes.begin() + long(packets[0].header()));
    for (const Bytes& payload : {Bytes{0x19, 0x00}, Bytes{0x18, 0x00}, Bytes{0x65}}) {
        Datagram d{header};
        d.bytes.insert(d.bytes.end(), payload.begin(), payload.end());
        odd.push_back(d);
    }
    std::vector<Datagram> stream = odd;
    stream.insert(stream.end(), packets.begin(), packets.end());
    for (size_t i = 0; i < stream.size(); i++) {
        stream[i].bytes[2] = uint8_t((1000 + i) >> 8);
        stream[i].bytes[3] = uint8_t(1000 + i);
    }
    const Collector c = decode_packets(stream);
    ASSERT_GE(c.outputs.size(), 3u);
    EXPECT_FALSE(c.outputs[0].picture);
    EXPECT_EQ(c.outputs[0].error, 0u);
    EXPECT_EQ(c.outputs[1].error, 0u);                                       // empty STAP-A
    EXPECT_EQ(c.outputs[2].error, uint32_t(VIDEO_DECODER_ERROR_UNKNOWN_TYPE));  // pending, at the SPS
    EXPECT_EQ(c.pictures().size(), 3u);

    // A second size field that runs past the payload: the SPS before it is
    // decoded, the PPS is lost, so the slices find no PPS.
    std::vector<Datagram> overrun = packets;
    Datagram& stap = overrun[0];
    const size_t h = stap.header();
    const size_t second = h + 1 + 2 + size_t((stap.bytes[h + 1] << 8) | stap.bytes[h + 2]);
    ASSERT_LT(second + 1, stap.bytes.size());
    stap.bytes[second] = 0x7f;
    const Collector o = decode_packets(overrun);
    EXPECT_TRUE(o.has_error(VIDEO_DECODER_ERROR_STAP_A_OVERRUN));
    EXPECT_TRUE(o.has_error(VIDEO_DECODER_ERROR_BAD_PPS));
    EXPECT_FALSE(o.has_error(VIDEO_DECODER_ERROR_BAD_SPS));
    EXPECT_TRUE(o.pictures().empty());
}

TEST_F(H264Rtp, FragmentInsideAnAggregateIsDecodedAsThatFragment)
{
    const std::string path = encode("stapfu", 3, "--profile baseline --keyint 30");
    const auto packets = ffmpeg_rtp(path);
    expect_contiguous(packets);
    if (HasFatalFailure())
        return;
    // Wrap every FU-A in an STAP-A right after its size field: same pictures,
    // and still no notification for them.
    std::vector<Datagram> wrapped;
    for (const auto& d : packets) {
        if (d.nal_type() != 28) {
            wrapped.push_back(d);
            continue;
        }
        Datagram w{Bytes(d.bytes.begin(), d.bytes.begin() + long(d.header()))};
        const size_t n = d.bytes.size() - d.header();
        w.bytes.push_back(0x18);
        w.bytes.push_back(uint8_t(n >> 8));
        w.bytes.push_back(uint8_t(n));
        w.bytes.insert(w.bytes.end(), d.bytes.begin() + long(d.header()), d.bytes.end());
        wrapped.push_back(w);
    }
    expect_bit_exact(wrapped, reference(path), true);
}

TEST_F(H264Rtp, StreamStartRegistersAPassthroughSource)
{
    const std::string path = encode("passthrough", 6, "--profile baseline --keyint 30");
    const auto packets = ffmpeg_rtp(path);
    expect_contiguous(packets);
    if (HasFatalFailure())
        return;
    struct Case
    {
        const char* codec;
        bool allowed;
        bool registered;
    } cases[] = {{"h264", true, true}, {"h264", false, false}, {"h264_rud", true, false}};
    for (const Case& pc : cases) {
        SCOPED_TRACE(std::string(pc.codec) + (pc.allowed ? " allowed" : " not allowed"));
        const Collector c = decode_packets(packets, 0, nullptr, pc.codec, pc.allowed);
        const auto pictures = c.pictures();
        ASSERT_EQ(pictures.size(), 6u);
        EXPECT_EQ(pictures[0]->passthrough_id != 0, pc.registered);
        if (pc.registered)
            EXPECT_GE(pictures[0]->passthrough_id, VIDEO_PASSTHROUGH_FIRST_HANDLE);
    }
}
