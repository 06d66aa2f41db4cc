// Loss repair against our own decoder as the far end: the encoder's RTP
// packets go to the decoder, the decoder's feedback messages come back
// through the encoder's media-control entry. With feedback on both ends a
// lost frame is repaired from an acknowledged picture (no IDR picture) and
// the decoder is in sync again with pictures equal to the encoder's
// reconstruction; without it the decoder's key-frame request brings an IDR.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"
#include "media/video/h264/h264_decoder.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_frame.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 176, kHeight = 144;

rtp_output_errorcode_t collect_packet(void* user, rtp_packet_t* p)
{
    static_cast<std::vector<Bytes>*>(user)->emplace_back(p->data, p->data + p->length);
    return RTP_OUTPUT_OK;
}

std::vector<Bytes> make_source(int frames)
{
    const std::string dir = h264_trace::make_temp_dir();
    const std::string file = dir + "/src.yuv";
    h264_trace::run_capture("ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=" + std::to_string(kWidth) + "x" +
                            std::to_string(kHeight) + ":rate=30' -frames:v " + std::to_string(frames) +
                            " -pix_fmt yuv420p -f rawvideo '" + file + "' 2>&1");
    const Bytes all = h264_trace::read_file(file);
    h264_trace::remove_dir(dir);
    const size_t frame = size_t(kWidth * kHeight * 3 / 2);
    std::vector<Bytes> out;
    for (size_t at = 0; at + frame <= all.size(); at += frame)
        out.emplace_back(all.begin() + long(at), all.begin() + long(at + frame));
    return out;
}

// NAL unit types of one RTP payload (STAP-A units taken apart, FU-A by its start).
std::vector<int> nal_types(const Bytes& packet)
{
    const size_t header = 12 + 4 * size_t(packet[0] & 0x0f);
    const uint8_t* pl = packet.data() + header;
    const size_t n = packet.size() - header;
    std::vector<int> out;
    const int type = pl[0] & 0x1f;
    if (type == 24) {
        for (size_t at = 1; at + 2 < n;) {
            const size_t len = size_t((pl[at] << 8) | pl[at + 1]);
            // A STAP-A may end with the first fragment of an FU-A.
            const int unit = pl[at + 2] & 0x1f;
            out.push_back(unit == 28 && at + 3 < n ? pl[at + 3] & 0x1f : unit);
            at += 2 + len;
        }
    } else if (type == 28) {
        if (pl[1] & 0x80)
            out.push_back(pl[1] & 0x1f);
    } else {
        out.push_back(type);
    }
    return out;
}

Bytes planes_of(const videosurface* s)
{
    Bytes f;
    for (int y = 0; y < s->height; y++)
        f.insert(f.end(), s->y + y * s->stride_y, s->y + y * s->stride_y + s->width);
    for (const uint8_t* plane : {s->u, s->v})
        for (int y = 0; y < s->height / 2; y++)
            f.insert(f.end(), plane + y * s->stride_uv, plane + y * s->stride_uv + s->width / 2);
    return f;
}

struct Peer
{
    rtp_tx_t* tx = nullptr;
    std::vector<Bytes> sent;
    video_encoder_context_t enc = nullptr;
    void* dec = nullptr;
    std::vector<Bytes> back; // feedback of the decoder, delivered before the next picture
    std::map<uint32_t, Bytes> decoded;
    std::map<uint32_t, Bytes> reconstructed;
    std::vector<uint32_t> errors; // per decoder output
    bool decoder_error = false;

    explicit Peer(bool feedback)
    {
        tx = rtp_tx_create(async_environment(), "feedback peer");
        rtp_tx_set_output_callback(tx, &sent, collect_packet);
        rtp_packet_builder_t* pb = rtp_tx_get_packet_builder(tx);
        rtp_packet_builder_set_payload_type(pb, 96);
        rtp_packet_builder_set_max_size(pb, 1300);
        video_encoder_parameters_t p{};
        p.codec_name = "h264";
        p.name = "fb";
        p.packet_builder = pb;
        p.packetization_mode = 1;
        p.media_environment = async_environment();
        enc = software_h264_encoder_fns.create(&p);
        video_encoder_ratecontrol_parameters_t rc{};
        rc.fixed_qp = 28;
        software_h264_encoder_fns.ratecontrol(enc, &rc);

        video_decoder_parameters_t d;
        memset(&d, 0, sizeof d);
        d.output_callback = on_output;
        d.callback_context = this;
        d.media_control_send = on_feedback;
        d.media_control_send_context = this;
        d.reference_mode = 0;
        d.codec_name = "h264";
        d.decoder_name = "far";
        dec = h264_decoder_fns.create(&d);

        // The far end's hello: its features, with or without feedback.
        const uint32_t features = feedback ? 0xf000fef7u : 0xf000fef7u & ~0x4u;
        uint8_t hello[24] = {18, 1, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8};
        memcpy(hello + 16, &features, 4);
        software_h264_encoder_fns.media_control(enc, hello, sizeof hello);
    }
    ~Peer()
    {
        h264_decoder_fns.destroy(dec);
        software_h264_encoder_fns.destroy(enc);
        rtp_tx_destroy(tx);
    }

    static void on_output(void* context, video_decoder_output_t* out)
    {
        auto* self = static_cast<Peer*>(context);
        self->errors.push_back(out->error);
        if (out->error != 0)
            self->decoder_error = true;
        if (out->picture != nullptr && out->error == 0)
            self->decoded[h264_picture_timestamp(out->picture)] = planes_of(out->picture);
    }
    static void on_feedback(void* context, const uint8_t* message, int length, uint32_t, bool)
    {
        static_cast<Peer*>(context)->back.emplace_back(message, message + length);
    }

    // Encodes one picture; its packets reach the decoder unless dropped.
    std::vector<Bytes> frame(const Bytes& pixels, uint64_t ts, bool drop)
    {
        for (const Bytes& m : back)
            software_h264_encoder_fns.media_control(enc, m.data(), uint32_t(m.size()));
        back.clear();
        Bytes y(pixels.begin(), pixels.begin() + kWidth * kHeight);
        Bytes u(pixels.begin() + kWidth * kHeight, pixels.begin() + kWidth * kHeight * 5 / 4);
        Bytes v(pixels.begin() + kWidth * kHeight * 5 / 4, pixels.end());
        videosurface_t* surf = videosurface_create_from_raw(kWidth, kHeight, y.data(), u.data(), v.data(), kWidth,
                                                            kWidth / 2, kWidth / 2, nullptr, nullptr, false);
        surf->metadata.timestamp = ts;
        video_encoder_input_t input{surf, 0, 0};
        const size_t before = sent.size();
        software_h264_encoder_fns.encode(enc, &input);
        videosurface_destroy(surf);
        Bytes rec;
        for (int p = 0; p < 3; p++) {
            int stride = 0;
            const uint8_t* plane = h264_encoder_last_reconstruction(static_cast<h264_encoder*>(enc), p, &stride);
            const int pw = p == 0 ? kWidth : kWidth / 2, ph = p == 0 ? kHeight : kHeight / 2;
            for (int r = 0; r < ph; r++)
                rec.insert(rec.end(), plane + r * stride, plane + r * stride + pw);
        }
        reconstructed[uint32_t(ts)] = rec;
        std::vector<Bytes> packets(sent.begin() + long(before), sent.end());
        if (!drop) {
            for (size_t i = 0; i < packets.size(); i++) {
                // Protection packets are the receiver's business, not the decoder's.
                if (packets[i].size() <= 12 || (packets[i][0] & 0xc0) != 0x80 || (packets[i][1] & 0x7f) != 96)
                    continue;
                rtp_packet* pkt = rtp_packet_create_copy(nullptr, packets[i].data(), int32_t(packets[i].size()),
                                                         "test", false);
                pkt->x_timestamp = pkt->timestamp;
                pkt->handover_time = ts + i * 30;
                video_decoder_input_t in{nullptr, 0, pkt};
                h264_decoder_fns.decode(dec, &in);
                rtp_packet_destroy(pkt);
            }
        }
        return packets;
    }
};

struct Stream
{
    std::vector<std::vector<int>> types; // NAL types per frame
    std::vector<uint32_t> timestamps;
    size_t lost_frame = 0;
};

// Whether a packet carries (the start of) a slice of a reference picture.
bool reference_slice(const Bytes& packet)
{
    const size_t header = 12 + 4 * size_t(packet[0] & 0x0f);
    const uint8_t* pl = packet.data() + header;
    const size_t n = packet.size() - header;
    auto slice_ref = [](uint8_t nal) { return ((nal & 0x1f) == 1 || (nal & 0x1f) == 5) && (nal & 0x60) != 0; };
    const int type = pl[0] & 0x1f;
    if (type == 24) {
        for (size_t at = 1; at + 2 < n; at += 2 + size_t((pl[at] << 8) | pl[at + 1]))
            if (slice_ref(pl[at + 2]))
                return true;
        return false;
    }
    if (type == 28)
        return (pl[1] & 0x80) != 0 && slice_ref(uint8_t((pl[0] & 0xe0) | (pl[1] & 0x1f)));
    return slice_ref(pl[0]);
}

// Thirty pictures; from the twelfth on they are lost up to and including
// the first reference picture (a lost non-reference picture leaves the
// decoder in step). Without feedback the test plays the receiving object: a
// decoder error makes it ask the encoder for a key frame.
void run(Peer& peer, Stream* r, bool ask_for_key_frames)
{
    const std::vector<Bytes> source = make_source(30);
    ASSERT_EQ(source.size(), 30u);
    bool reference_lost = false;
    for (size_t i = 0; i < source.size(); i++) {
        if (ask_for_key_frames && peer.decoder_error) {
            video_encoder_control_parameters_t control{};
            control.idr_request = 1;
            software_h264_encoder_fns.control(peer.enc, &control);
            peer.decoder_error = false;
        }
        const uint64_t ts = 90000 + i * 3000;
        const bool drop = i >= 12 && !reference_lost;
        const std::vector<Bytes> packets = peer.frame(source[i], ts, drop);
        if (drop) {
            r->lost_frame = i;
            for (const Bytes& p : packets)
                reference_lost = reference_lost || reference_slice(p);
        }
        std::vector<int> types;
        for (const Bytes& p : packets)
            for (int t : nal_types(p))
                types.push_back(t);
        r->types.push_back(types);
        r->timestamps.push_back(uint32_t(ts));
    }
}

bool has(const std::vector<int>& v, int t)
{
    return std::find(v.begin(), v.end(), t) != v.end();
}

TEST(H264EncoderFeedbackPeer, LostFrameIsRepairedFromAnAcknowledgedPicture)
{
    Peer peer(true);
    Stream r;
    run(peer, &r, false);
    ASSERT_TRUE(has(r.types[0], 5));
    for (size_t i = 1; i < r.types.size(); i++)
        EXPECT_FALSE(has(r.types[i], 5)) << "IDR picture at frame " << i;
    // The frame after the lost one is damaged at the decoder.
    bool damaged = false;
    for (uint32_t e : peer.errors)
        damaged |= e != 0;
    EXPECT_TRUE(damaged) << "the loss went unnoticed";
    // Some picture after the loss comes out intact again, and from then on
    // every picture equals the encoder's reconstruction.
    const uint32_t lost_ts = r.timestamps[r.lost_frame];
    uint32_t first_good = 0;
    int good = 0;
    for (size_t i = r.lost_frame + 1; i < r.timestamps.size(); i++) {
        const auto d = peer.decoded.find(r.timestamps[i]);
        if (d == peer.decoded.end()) {
            EXPECT_EQ(first_good, 0u) << "frame " << i << " missing after the repair";
            continue;
        }
        if (first_good == 0)
            first_good = r.timestamps[i];
        EXPECT_EQ(d->second, peer.reconstructed[r.timestamps[i]]) << "frame " << i;
        good++;
    }
    EXPECT_GT(first_good, lost_ts);
    EXPECT_LE(first_good, lost_ts + 4 * 3000) << "the repair came late";
    EXPECT_GE(good, 12);
    EXPECT_EQ(peer.errors.back(), 0u);
}

TEST(H264EncoderFeedbackPeer, WithoutFeedbackALossBringsAnIdrPicture)
{
    Peer peer(false);
    Stream r;
    run(peer, &r, true);
    ASSERT_TRUE(has(r.types[0], 5));
    size_t idr = 0;
    for (size_t i = r.lost_frame + 1; i < r.types.size() && idr == 0; i++)
        if (has(r.types[i], 5))
            idr = i;
    ASSERT_NE(idr, 0u) << "no IDR picture after the loss";
    EXPECT_LE(idr, r.lost_frame + 3);
    for (size_t i = idr; i < r.timestamps.size(); i++) {
        const auto d = peer.decoded.find(r.timestamps[i]);
        ASSERT_NE(d, peer.decoded.end()) << "frame " << i;
        EXPECT_EQ(d->second, peer.reconstructed[r.timestamps[i]]) << "frame " << i;
    }
    EXPECT_EQ(peer.errors.back(), 0u);
}

// Forward error correction follows the far end's announcement: with the
// FEC feature on both ends protection packets go out beside the media packets
// (IDR pictures fully protected; a clean link leaves the others alone),
// without it none; the decoder sees the same pictures either way.
TEST(H264EncoderFeedbackPeer, ProtectionPacketsOnlyWhenBothEndsAnnounceFec)
{
    const std::vector<Bytes> source = make_source(6);
    ASSERT_EQ(source.size(), 6u);
    for (const bool fec : {true, false}) {
        SCOPED_TRACE(fec ? "FEC" : "no FEC");
        Peer peer(true);
        const uint32_t features = fec ? 0xf000fef7u : 0xf000fef7u & ~0x40u;
        uint8_t hello[24] = {18, 1, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8};
        memcpy(hello + 16, &features, 4);
        software_h264_encoder_fns.media_control(peer.enc, hello, sizeof hello);
        size_t media = 0, protection = 0;
        for (size_t i = 0; i < source.size(); i++) {
            // A second IDR picture: the sender's protection starts with the
            // first protected packet and covers those after it.
            if (i == 3) {
                video_encoder_control_parameters_t control{};
                control.idr_request = 1;
                software_h264_encoder_fns.control(peer.enc, &control);
            }
            for (const Bytes& p : peer.frame(source[i], 90000 + 3000 * i, false)) {
                const bool ours = p.size() > 12 && (p[0] & 0xc0) == 0x80 && (p[1] & 0x7f) == 96;
                (ours ? media : protection)++;
            }
        }
        EXPECT_GT(media, 0u);
        if (fec)
            EXPECT_GT(protection, 0u);
        else
            EXPECT_EQ(protection, 0u);
        EXPECT_EQ(peer.decoded.size(), source.size());
        for (uint32_t e : peer.errors)
            EXPECT_EQ(e, 0u);
    }
}

} // namespace
