// One stream through the H.264 encoder: encoded from its pictures against
// forwarded by passthrough (the source's packets taken into the registry,
// the picture's claim checked, the due frame re-sent through the encoder's
// packet builder). CPU time per frame is the figure to compare; arguments
// are width and height.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_passthrough_try.h"
#include "media/video/video_passthrough/video_passthrough.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Timestamps run on the 90 kHz RTP video clock, so 90000 / 3000 gives the 30 frames per second.
// One period is 3000 * 1000 / 90 = 33333 microseconds where it is passed to advance_us.
constexpr uint64_t kPeriod = 3000; // 30 frames per second

// Output callback for the transmitter. It adds each packet's length to the byte counter passed as
// its context and reports success, so no packet leaves the process, yet bytes_per_frame can be
// taken from the total.
rtp_output_errorcode_t drop(void* sent, rtp_packet_t* p)
{
    *static_cast<uint64_t*>(sent) += uint64_t(p->length);
    return RTP_OUTPUT_OK;
}

struct Sender
{
    rtp_tx_t* tx;
    uint64_t bytes = 0;
    Sender()
    {
        tx = rtp_tx_create(async_environment(), "bench passthrough");
        // The transmitter keeps the address of bytes as the callback's context, so a Sender stays
        // at the address it was built at for as long as tx lives.
        rtp_tx_set_output_callback(tx, &bytes, drop);
        rtp_packet_builder_t* pb = rtp_tx_get_packet_builder(tx);
        // Payload type 96 and the 1500-byte packet limit apply to every packet built through this
        // builder, whether by the encoder or by the passthrough path.
        rtp_packet_builder_set_payload_type(pb, 96);
        rtp_packet_builder_set_max_size(pb, 1500);
    }
    ~Sender() { rtp_tx_destroy(tx); }
    rtp_packet_builder_t* builder() { return rtp_tx_get_packet_builder(tx); }
};

// Creates the software H.264 encoder on the given builder with passthrough allowed, which
// BM_Passthrough relies on, and then sets its target bit rate. The returned context is released
// with software_h264_encoder_fns.destroy.
video_encoder_context_t make_encoder(rtp_packet_builder_t* pb, uint32_t bitrate)
{
    video_encoder_parameters_t p{};
    p.codec_name = "h264";
    p.name = "bench";
    p.packet_builder = pb;
    p.packetization_mode = 1;
    p.allow_passthrough = 1;
    p.media_environment = async_environment();
    video_encoder_context_t context = software_h264_encoder_fns.create(&p);
    video_encoder_ratecontrol_parameters_t rc{};
    rc.target_bitrate = bitrate;
    software_h264_encoder_fns.ratecontrol(context, &rc);
    return context;
}

// A moving test picture: diagonal luma ramps shifted by the frame number.
void paint(videosurface_t* s, int n, int kWidth, int kHeight)
{
    // Luma at (x, y) of frame n is (x + y + 4n) mod 256, so frame 2 has 23 at x = 10, y = 5, and
    // each frame shifts the ramp by four levels.
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            s->y[y * s->stride_y + x] = uint8_t((x + y + 4 * n) & 0xff);
    // Chroma planes are flat and change per frame: frame 3 fills U with 131 and V with 125, and n
    // & 15 keeps both within 113..143.
    for (int y = 0; y < kHeight / 2; y++) {
        memset(s->u + y * s->stride_uv, 128 + (n & 15), kWidth / 2);
        memset(s->v + y * s->stride_uv, 128 - (n & 15), kWidth / 2);
    }
}

void BM_Encode(benchmark::State& state)
{
    const int kWidth = int(state.range(0)), kHeight = int(state.range(1));
    Sender sender;
    video_encoder_context_t context = make_encoder(sender.builder(), 2000000);
    // Eight pictures are painted before the timed loop so that painting is not measured. The loop
    // cycles through them, which keeps the content moving from frame to frame.
    std::vector<videosurface_t*> frames;
    for (int i = 0; i < 8; i++) {
        frames.push_back(videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, kWidth, kHeight, 0));
        paint(frames.back(), i, kWidth, kHeight);
    }
    uint64_t ts = 90000;
    size_t i = 0;
    for (auto _ : state) {
        videosurface_t* s = frames[i++ % frames.size()];
        // Each use of a surface overwrites its timestamp, so the encoder sees 90000, 93000, 96000
        // and so on even though the surfaces repeat every eight frames.
        s->metadata.timestamp = ts;
        s->metadata.frame_duration = uint32_t(kPeriod);
        video_encoder_input_t input{s, 0, 0};
        software_h264_encoder_fns.encode(context, &input);
        ts += kPeriod;
        advance_us(kPeriod * 1000 / 90);
    }
    // Every byte the encoder emitted passed through drop, so this is the average encoded size per
    // timed frame.
    state.counters["bytes_per_frame"] =
        benchmark::Counter(double(sender.bytes) / double(state.iterations()), benchmark::Counter::kDefaults);
    software_h264_encoder_fns.destroy(context);
    for (videosurface_t* s : frames)
        videosurface_destroy(s);
}

// Builds a NAL unit: the given header byte followed by n payload bytes. OR-ing in 0x01 makes every
// payload byte odd and so never zero. For seed 1 the first two bytes after the header are 3 and 9.
Bytes unit(uint8_t header, size_t n, uint8_t seed)
{
    Bytes u = {header};
    for (size_t i = 0; i < n; i++)
        u.push_back(uint8_t(seed + i * 7 + 1) | 0x01);
    return u;
}

// A slice unit as FU-A fragments of at most 1200 bytes.
std::vector<Bytes> fragments(const Bytes& u)
{
    std::vector<Bytes> out;
    // The header byte u[0] is not copied; each fragment rebuilds it from its own two leading
    // bytes. A 40001-byte unit gives 34 fragments: 33 of 1200 payload bytes and a last one of 400.
    for (size_t at = 1; at < u.size(); at += 1200) {
        const size_t end = std::min(u.size(), at + 1200);
        const uint8_t start = at == 1 ? 0x80 : 0, stop = end == u.size() ? 0x40 : 0;
        // The first byte keeps the unit's top three bits and puts 28 in the type field. The second
        // carries the start flag on the first fragment, the stop flag on the last, and the unit's
        // own type. A unit that fits in one fragment gets both flags.
        Bytes p = {uint8_t((u[0] & 0xe0) | 28), uint8_t(start | stop | (u[0] & 0x1f))};
        p.insert(p.end(), u.begin() + long(at), u.begin() + long(end));
        out.push_back(std::move(p));
    }
    return out;
}

struct Source
{
    video_passthrough_id_t id = video_passthrough_create(nullptr, "bench src");
    uint16_t seq = 1;
    videosurface_t* decoded;
    Source(int w, int h) : decoded(videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0)) {}
    ~Source()
    {
        videosurface_destroy(decoded);
        video_passthrough_destroy(id);
    }
    // Sends one source frame. Each payload becomes an RTP packet with the next sequence number,
    // the frame's timestamp, and the marker set only on the last packet. Then the decoded
    // surface's stats are updated with that timestamp. With no payloads, only the stats update
    // happens.
    void frame(uint64_t ts, const std::vector<Bytes>& payloads)
    {
        for (size_t i = 0; i < payloads.size(); i++) {
            rtp_packet* p = rtp_packet_create(nullptr, 96, i + 1 == payloads.size() ? 1 : 0, seq++, uint32_t(ts), 0x11,
                                              payloads[i].data(), int32_t(payloads[i].size()), nullptr, 0);
            video_passthrough_add_packet(id, p, true);
            rtp_packet_destroy(p);
        }
        decoded->metadata.timestamp = ts;
        video_passthrough_extra_caps caps{1, 0, 0, 2, 0};
        video_passthrough_update_stats_from_surf(id, decoded, &caps, nullptr, 0);
    }
};

void BM_Passthrough(benchmark::State& state)
{
    const int kWidth = int(state.range(0)), kHeight = int(state.range(1));
    Sender sender;
    // The limit leaves room for the key frame's burst in the measured bit rate.
    auto* enc = static_cast<h264_encoder*>(make_encoder(sender.builder(), 8000000));
    enc->pps_cabac = 1;
    enc->ack_history = 0xffffffff;
    h264_passthrough_context pc{};
    Source source(kWidth, kHeight);
    // The encoder's picture, decoded from the source.
    videosurface_t* picture = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, kWidth, kHeight, 0);
    picture->metadata.frame_duration = uint32_t(kPeriod);
    // ts is the source's RTP timestamp and own is the encoder picture's. Both advance by one
    // period per frame from different starting points.
    uint64_t ts = 90000, own = 500000;
    // Each attempt presents the encoder's picture as a fresh decoding of the source frame with
    // timestamp ts. It then asks the encoder to forward that frame, and returns what
    // h264_encoder_try_passthrough reports.
    auto attempt = [&] {
        picture->metadata.timestamp = own;
        picture->passthrough_id = 0; // a surface takes its identification once: this is a new picture
        videosurface_set_passthrough_id(picture, source.id, ts, true, 0);
        bool claimed = false;
        return h264_encoder_try_passthrough(enc, &pc, picture, &claimed, nullptr);
    };
    // Claim, then join on a key frame (parameter sets in one STAP-A, the IDR slice in fragments).
    source.frame(ts, {});
    attempt();
    for (int i = 0; i < 2; i++) {
        ts += kPeriod;
        own += kPeriod;
        source.frame(ts, {unit(0x41, 300, 1)});
        attempt();
    }
    ts += kPeriod;
    own += kPeriod;
    const Bytes sps = unit(0x67, 12, 2), pps = unit(0x68, 4, 3);
    // STAP-A: the aggregation header byte, then each unit preceded by its 16-bit big-endian size.
    // Here that is 13 for the SPS and 5 for the PPS, 23 bytes in all.
    Bytes stap = {0x78, 0, uint8_t(sps.size())};
    stap.insert(stap.end(), sps.begin(), sps.end());
    stap.insert(stap.end(), {0, uint8_t(pps.size())});
    stap.insert(stap.end(), pps.begin(), pps.end());
    std::vector<Bytes> key = fragments(unit(0x65, 40000, 4));
    // The key frame goes out as 35 packets: the STAP-A first, then the 34 fragments of the IDR
    // slice.
    key.insert(key.begin(), stap);
    source.frame(ts, key);
    // If the join fails, the error is recorded and the measured loop below then runs no
    // iterations.
    if (!attempt() || pc.state != H264_PASSTHROUGH_JOINED) {
        char why[96];
        snprintf(why, sizeof why, "passthrough did not join: state %u flags 0x%x", pc.state, pc.flags);
        state.SkipWithError(why);
    }
    // Predicted frames of about 2 Mbit/s at 30 frames per second.
    const std::vector<Bytes> predicted = fragments(unit(0x41, 8300, 5));
    for (auto _ : state) {
        ts += kPeriod;
        own += kPeriod;
        source.frame(ts, predicted);
        if (!attempt()) {
            state.SkipWithError("picture not forwarded");
            break;
        }
        advance_us(kPeriod * 1000 / 90);
    }
    state.counters["bytes_per_frame"] =
        benchmark::Counter(double(sender.bytes) / double(state.iterations()), benchmark::Counter::kDefaults);
    // Passthrough is left before the picture and the encoder are destroyed.
    h264_encoder_leave_passthrough(enc, &pc);
    videosurface_destroy(picture);
    software_h264_encoder_fns.destroy(enc);
}

} // namespace

// Arguments are width and height: 352x288 and 1280x720 for each case.
BENCHMARK(BM_Encode)->Args({352, 288})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Passthrough)->Args({352, 288})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
