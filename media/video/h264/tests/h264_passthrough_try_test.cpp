// The encoder's passthrough step against a real registry source: refused
// without the switch, waiting for a key frame, joining on a complete key
// frame and forwarding the source's units through the encoder's own
// packets, leaving when the picture comes from no source.
#include <gtest/gtest.h>

#include <vector>

#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_media_control.h"
#include "media/video/h264/h264_encoder_output.h"
#include "media/video/h264/h264_passthrough.h"
#include "media/video/h264/h264_passthrough_try.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using Bytes = std::vector<uint8_t>;

rtp_output_errorcode_t collect(void* user, rtp_packet_t* p)
{
    static_cast<std::vector<Bytes>*>(user)->emplace_back(p->data, p->data + p->length);
    return RTP_OUTPUT_OK;
}

// The NAL units of RTP packets: single units, STAP-A taken apart, FU-A joined.
std::vector<Bytes> units_of(const std::vector<Bytes>& packets)
{
    std::vector<Bytes> out;
    for (const Bytes& p : packets) {
        const size_t cc = p[0] & 0x0f;
        size_t header = 12 + 4 * cc;
        if ((p[0] & 0x10) != 0)
            header += 4 + 4 * size_t((p[header + 2] << 8) | p[header + 3]);
        const Bytes pl(p.begin() + long(header), p.end());
        const uint8_t type = pl[0] & 0x1f;
        if (type == 24) {
            for (size_t at = 1; at + 2 <= pl.size();) {
                const size_t n = size_t((pl[at] << 8) | pl[at + 1]);
                out.emplace_back(pl.begin() + long(at + 2), pl.begin() + long(at + 2 + n));
                at += 2 + n;
            }
        } else if (type == 28) {
            if ((pl[1] & 0x80) != 0)
                out.push_back({uint8_t((pl[0] & 0xe0) | (pl[1] & 0x1f))});
            out.back().insert(out.back().end(), pl.begin() + 2, pl.end());
        } else {
            out.push_back(pl);
        }
    }
    return out;
}

Bytes unit(uint8_t header, size_t n, uint8_t seed)
{
    Bytes u = {header};
    for (size_t i = 0; i < n; i++)
        u.push_back(uint8_t(seed + i * 7 + 1) | 0x01);
    return u;
}

struct Fixture
{
    rtp_tx_t* tx;
    std::vector<Bytes> sent;
    h264_encoder* enc;
    h264_passthrough_context pc{};
    video_passthrough_id_t source;
    uint16_t seq = 10;

    Fixture()
    {
        tx = rtp_tx_create(async_environment(), "passthrough try");
        rtp_tx_set_output_callback(tx, &sent, collect);
        rtp_packet_builder_t* pb = rtp_tx_get_packet_builder(tx);
        rtp_packet_builder_set_payload_type(pb, 96);
        rtp_packet_builder_set_max_size(pb, 1500);
        video_encoder_parameters_t p{};
        p.codec_name = "h264";
        p.name = "pt";
        p.packet_builder = pb;
        p.packetization_mode = 1;
        p.allow_passthrough = 1;
        p.media_environment = async_environment();
        enc = static_cast<h264_encoder*>(h264_encoder_create(&p));
        video_encoder_ratecontrol_parameters_t rc{};
        rc.target_bitrate = 8000000;
        h264_encoder_ratecontrol(enc, &rc);
        enc->pps_cabac = 1;
        enc->ack_history = 0xffffffff;
        source = video_passthrough_create(nullptr, "src");
    }
    ~Fixture()
    {
        h264_encoder_leave_passthrough(enc, &pc);
        video_passthrough_destroy(source);
        h264_encoder_destroy(enc);
        rtp_tx_destroy(tx);
    }
    bool allows_p = false;
    zq_media_control_container* pane_data = nullptr; // carried by the decoded pictures
    // The motion hint of the next decoded picture: its sample times and
    // whether the source coded it as a reference picture.
    struct Hint
    {
        uint64_t sample_time, reference_time;
        bool reference;
    };
    // A received frame: its packets, then its decoded picture's statistics.
    void frame(uint64_t ts, const std::vector<Bytes>& payloads, const Hint* hint = nullptr)
    {
        for (size_t i = 0; i < payloads.size(); i++) {
            rtp_packet* p = rtp_packet_create(nullptr, 96, i + 1 == payloads.size() ? 1 : 0, seq++, uint32_t(ts), 0x11,
                                              payloads[i].data(), int32_t(payloads[i].size()), nullptr, 0);
            video_passthrough_add_packet(source, p, true);
            rtp_packet_destroy(p);
        }
        videosurface* pic = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 48, 0);
        pic->metadata.timestamp = ts;
        if (pane_data != nullptr)
            pic->pane_data = zq_media_control_container_reference(pane_data);
        if (hint != nullptr) {
            pic->mh = mhint_create(64, 48, true);
            pic->mh->surface_sample_time = hint->sample_time;
            pic->mh->reference_sample_time = hint->reference_time;
            pic->mh->is_reference = hint->reference;
        }
        video_passthrough_extra_caps caps{1, 0, 0, 2, 0};
        video_passthrough_update_stats_from_surf(source, pic, &caps, nullptr, 0);
        videosurface_destroy(pic);
    }
    // Joins the source at its key frame (after a predicted frame, which does not join).
    bool join()
    {
        frame(87000, {});
        attempt(87000, 500000);
        frame(90000, {unit(0x41, 300, 1)});
        attempt(90000, 503000);
        frame(93000, {unit(0x67, 12, 2), unit(0x68, 4, 3), unit(0x65, 300, 4)});
        return attempt(93000, 506000) && pc.state == H264_PASSTHROUGH_JOINED;
    }
    // The encoder's picture: decoded from the source at source time ts, arriving at its own time.
    bool attempt(uint64_t ts, uint64_t own, bool marked = true, video_passthrough_id_t id = ~0ull)
    {
        videosurface* pic = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 48, 0);
        pic->metadata.timestamp = own;
        pic->metadata.frame_duration = 3000;
        videosurface_set_passthrough_id(pic, id == ~0ull ? source : id, ts, marked, 0);
        bool claimed = false;
        const bool handled = h264_encoder_try_passthrough(enc, &pc, pic, &claimed, nullptr, &allows_p);
        videosurface_destroy(pic);
        return handled;
    }
};

TEST(H264PassthroughTry, SwitchedOffOrUnmarkedPicturesAreEncoded)
{
    Fixture f;
    encoded_video_passthrough_enable = false;
    EXPECT_FALSE(f.attempt(0, 1000));
    EXPECT_EQ(f.pc.state, 0u);
    EXPECT_EQ(f.pc.flags, 0x1u);
    encoded_video_passthrough_enable = true;

    EXPECT_FALSE(f.attempt(0, 1000, false));
    EXPECT_EQ(f.pc.state, uint32_t(H264_PASSTHROUGH_NOT_MARKED));
    EXPECT_EQ(f.pc.flags & 0x5000u, 0x5000u);

    encoded_video_forward_enable = false;
    EXPECT_FALSE(f.attempt(0, 1000));
    EXPECT_EQ(f.pc.state, uint32_t(H264_PASSTHROUGH_NOT_POSSIBLE));
    encoded_video_forward_enable = true;
    EXPECT_TRUE(f.sent.empty());
}

TEST(H264PassthroughTry, JoinsOnACompleteKeyFrameAndForwardsTheSourceUnits)
{
    Fixture f;
    f.frame(87000, {});
    // No picture of the source yet: wait for a key frame, ask for one.
    EXPECT_FALSE(f.attempt(87000, 500000));
    EXPECT_EQ(f.pc.state, uint32_t(H264_PASSTHROUGH_WAIT_KEY));
    EXPECT_EQ(f.pc.flags & 0x4u, 0x4u);
    video_passthrough_usage usage{};
    video_passthrough_get_usage(f.source, &usage);
    EXPECT_EQ(usage.num_encoders, 1u);

    // A predicted frame alone does not join.
    f.frame(90000, {unit(0x41, 300, 1)});
    EXPECT_FALSE(f.attempt(90000, 503000));
    EXPECT_EQ(f.pc.state, uint32_t(H264_PASSTHROUGH_WAIT_KEY));
    EXPECT_TRUE(f.sent.empty());

    const Bytes sps = unit(0x67, 12, 2), pps = unit(0x68, 4, 3), idr = unit(0x65, 2500, 4), p1 = unit(0x41, 700, 5);
    const Bytes stap = {0x78, 0, uint8_t(sps.size()), sps[0], sps[1], sps[2], sps[3], sps[4], sps[5], sps[6], sps[7],
                        sps[8], sps[9], sps[10], sps[11], sps[12], 0, uint8_t(pps.size()), pps[0], pps[1], pps[2],
                        pps[3], pps[4]};
    // The IDR slice arrives as two fragments.
    Bytes fu_a = {0x7c, 0x85};
    fu_a.insert(fu_a.end(), idr.begin() + 1, idr.begin() + 1201);
    Bytes fu_b = {0x7c, 0x45};
    fu_b.insert(fu_b.end(), idr.begin() + 1201, idr.end());
    f.frame(93000, {stap, fu_a, fu_b});
    EXPECT_TRUE(f.attempt(93000, 506000));
    EXPECT_EQ(f.pc.state, uint32_t(H264_PASSTHROUGH_JOINED)) << std::hex << f.pc.flags;
    EXPECT_EQ(f.pc.joins, 1u);
    EXPECT_EQ(f.pc.width, 64);

    // A media-control message queued meanwhile goes ahead of the next forwarded frame.
    const uint8_t message[12] = {18, 7, 0, 4, 0, 0, 0, 0, 1, 2, 3, 4};
    ASSERT_TRUE(h264_encoder_enqueue_media_control(f.enc, message, sizeof message, "test"));
    f.frame(96000, {p1});
    EXPECT_TRUE(f.attempt(96000, 509000));
    EXPECT_EQ(f.pc.frames, 2u);
    const std::vector<Bytes> units = units_of(f.sent);
    ASSERT_EQ(units.size(), 5u);
    EXPECT_EQ(std::vector<Bytes>(units.begin(), units.begin() + 3), (std::vector<Bytes>{sps, pps, idr}));
    EXPECT_EQ(units[3][0] & 0x1f, 6) << "media-control SEI";
    EXPECT_EQ(units[4], p1);
    EXPECT_TRUE(f.enc->mc_out == nullptr || zq_media_control_container_empty(f.enc->mc_out));
    // Our own SSRC and time stamps: the frames keep their spacing on the encoder's clock.
    ASSERT_GE(f.sent.size(), 2u);
    auto ts_of = [](const Bytes& p) { return (uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7]; };
    EXPECT_EQ(ts_of(f.sent.back()) - ts_of(f.sent.front()), 3000u);
    EXPECT_EQ(ts_of(f.sent.front()), 506000u);

    // Joined, nothing due: handled with nothing sent.
    const size_t before = f.sent.size();
    EXPECT_TRUE(f.attempt(96000, 509100));
    EXPECT_EQ(f.sent.size(), before);

    // A picture from no source leaves; the next own picture must be a key frame.
    EXPECT_FALSE(f.attempt(0, 512000, true, 0));
    EXPECT_EQ(f.pc.state, 0u);
    EXPECT_EQ(f.pc.source, 0u);
    EXPECT_EQ(f.pc.keyframe_needed, 1);
    video_passthrough_get_usage(f.source, &usage);
    EXPECT_EQ(usage.num_encoders, 0u);
}

TEST(H264PassthroughTry, ALowerBitRateLimitFallsBackToEncoding)
{
    Fixture f;
    video_encoder_ratecontrol_parameters_t rc{};
    rc.target_bitrate = 1000000; // the source measures 4 Mbit/s at first
    h264_encoder_ratecontrol(f.enc, &rc);
    f.frame(87000, {});
    EXPECT_FALSE(f.attempt(87000, 500000));
    EXPECT_EQ(f.pc.flags & 0x80u, 0x80u);
    EXPECT_EQ(f.pc.state, uint32_t(H264_PASSTHROUGH_NOT_POSSIBLE));
}

TEST(H264PassthroughTry, ASourceWithNonReferencePicturesAllowsPredictionAfterItsReferencePictures)
{
    Fixture f;
    f.frame(87000, {});
    EXPECT_FALSE(f.attempt(87000, 500000));
    // Per delivered picture decoded for the claimed source time: whether the
    // source coded it as a reference picture, and what the step answers.
    struct Case
    {
        uint64_t ts, sample_time;
        bool reference, allows_p;
    } cases[] = {
        {90000, 90000, true, false},  // no non-reference picture seen yet
        {93000, 93000, false, false}, // a non-reference picture allows nothing after it
        {96000, 96000, true, true},   // a reference picture after one does
        {99000, 99000, true, true},   // and keeps doing while one is in the history
        {102000, 1, false, false},    // a hint of another picture is not looked at
        {105000, 105000, true, true},
    };
    uint8_t seed = 1;
    for (const Case& c : cases) {
        const Fixture::Hint hint{c.sample_time, c.ts - 3000, c.reference};
        f.frame(c.ts, {unit(0x41, 200, seed++)}, &hint);
        f.allows_p = !c.allows_p;
        EXPECT_FALSE(f.attempt(c.ts, 500000 + c.ts));
        EXPECT_EQ(f.allows_p, c.allows_p) << c.ts;
    }
    // A picture without source leaves nothing to look at.
    EXPECT_FALSE(f.attempt(0, 700000, true, 0));
    EXPECT_FALSE(f.allows_p);
}

TEST(H264PassthroughTry, AHintAgainstOurReferenceIsHeldAndReported)
{
    Fixture f;
    f.frame(87000, {});
    EXPECT_FALSE(f.attempt(87000, 500000, false));
    // Our newest reference picture was coded from the source's picture at 90000.
    f.pc.hint_reference_time = 90000;
    const Fixture::Hint other{93000, 87000, true};
    f.frame(93000, {unit(0x41, 200, 1)}, &other);
    EXPECT_FALSE(f.attempt(93000, 503000, false));
    EXPECT_EQ(f.pc.state, uint32_t(H264_PASSTHROUGH_NOT_MARKED));
    EXPECT_EQ(f.pc.hint, nullptr);

    const Fixture::Hint against_ours{96000, 90000, true};
    f.frame(96000, {unit(0x41, 200, 2)}, &against_ours);
    EXPECT_FALSE(f.attempt(96000, 506000, false));
    EXPECT_EQ(f.pc.state, uint32_t(H264_PASSTHROUGH_NOT_MARKED_HINT));
    EXPECT_EQ(f.pc.flags & 0x7000u, 0x3000u);
    ASSERT_NE(f.pc.hint, nullptr);
    EXPECT_EQ(f.pc.hint->surface_sample_time, 96000u);

    // The next call lets it go unless a new one matches.
    f.frame(99000, {unit(0x41, 200, 3)}, &other);
    EXPECT_FALSE(f.attempt(99000, 509000, false));
    EXPECT_EQ(f.pc.hint, nullptr);
    EXPECT_EQ(f.pc.state, uint32_t(H264_PASSTHROUGH_NOT_MARKED));
}

// While forwarding, a key frame the encoder needs is asked of the source;
// the claim notes each request's time, and the limit-th request within the
// limit's interval marks the claim and keeps the need standing instead of
// clearing it; the source's figures then refuse the claim.
// The process-wide key-frame request limit for one test, restored after it.
struct IframeLimit
{
    IframeLimit(int limit, int interval_s) { EXPECT_TRUE(video_passthrough_set_iframe_req_limit(limit, interval_s)); }
    ~IframeLimit() { video_passthrough_set_iframe_req_limit(4, 0); }
};

TEST(H264PassthroughTry, KeyFrameRequestsWithinTheIntervalHitTheLimit)
{
    const IframeLimit limit(4, 10);
    Fixture f;
    ASSERT_TRUE(f.join());
    // Requests 3 s apart: the fourth lies 9 s after the first.
    const struct
    {
        uint64_t ms_before;
        bool limit_hit;
    } requests[] = {{1000, false}, {3000, false}, {3000, false}, {3000, true}};
    uint64_t ts = 93000;
    uint8_t seed = 10;
    for (const auto& r : requests) {
        advance_ms(r.ms_before);
        ts += 3000;
        f.pc.keyframe_needed = 1;
        f.frame(ts, {unit(0x41, 200, seed++)});
        EXPECT_TRUE(f.attempt(ts, 506000 + (ts - 93000)));
        EXPECT_EQ(f.pc.keyframe_needed, r.limit_hit ? 1 : 0) << ts;
        // The registry answers the next claim with the limit flag, and the
        // encoder leaves the source to code its own key frame.
        f.frame(ts + 1500, {unit(0x41, 200, seed++)});
        EXPECT_EQ(f.attempt(ts + 1500, 506000 + (ts + 1500 - 93000)), !r.limit_hit);
        EXPECT_EQ((f.pc.flags & 0x20000000u) != 0, r.limit_hit) << ts;
        EXPECT_EQ(f.pc.state == H264_PASSTHROUGH_JOINED, !r.limit_hit);
        ts += 1500;
    }
}

TEST(H264PassthroughTry, SpacedKeyFrameRequestsStayBelowTheLimit)
{
    const IframeLimit limit(4, 10);
    Fixture f;
    ASSERT_TRUE(f.join());
    uint64_t ts = 93000;
    for (int i = 0; i < 6; i++) {
        advance_ms(4000); // four requests span 12 s
        ts += 3000;
        f.pc.keyframe_needed = 1;
        f.frame(ts, {unit(0x41, 200, uint8_t(20 + i))});
        EXPECT_TRUE(f.attempt(ts, 506000 + (ts - 93000)));
        EXPECT_EQ(f.pc.keyframe_needed, 0) << i;
        EXPECT_EQ(f.pc.flags & 0x20000000u, 0u) << i;
    }
}

// While the far end still reflects reference-picture feedback, the first
// attempt acknowledges its hello with the features of a forwarded stream
// (ahead of the encoder's own next picture, which is encoded).
TEST(H264PassthroughTry, ReflectedFeedbackIsAcknowledgedFirst)
{
    Fixture f;
    f.enc->hello_id = 0x0807060504030201ull;
    f.enc->remote_features = 0xf000fef7u;
    f.enc->reflected_features = 0xf000fef7u;
    f.frame(87000, {});
    EXPECT_FALSE(f.attempt(87000, 500000));
    EXPECT_EQ(f.pc.state, uint32_t(H264_PASSTHROUGH_CAPS));
    EXPECT_EQ(f.pc.flags & 0x2u, 0x2u);
    ASSERT_NE(f.enc->mc_out, nullptr);
    uint8_t m[64];
    ASSERT_EQ(zq_media_control_container_extract_head(f.enc->mc_out, sizeof m, m), 24);
    const uint8_t expected[24] = {18,   2,    0,    16,   m[4], m[5], m[6], m[7], 1,    2,    3,    4,
                                  5,    6,    7,    8,    0x03, 0xf6, 0x00, 0xf0, 0xf7, 0xfe, 0x00, 0xf0};
    EXPECT_EQ(Bytes(m, m + 24), Bytes(expected, expected + 24));

    // Once the far end reflects the forwarded stream's features, the source is waited for.
    f.enc->reflected_features = 0xf000f603u;
    f.frame(90000, {unit(0x41, 200, 1)});
    EXPECT_FALSE(f.attempt(90000, 503000));
    EXPECT_EQ(f.pc.state, uint32_t(H264_PASSTHROUGH_WAIT_KEY));
    EXPECT_EQ(f.pc.flags & 0x6u, 0x4u);
}

// A forwarded frame's pane data (from its decoded picture) is held for the
// far end that reads pane data, like that of the encoder's own pictures.
TEST(H264PassthroughTry, ForwardedFramesPaneDataIsHeldForTheFarEnd)
{
    Fixture f;
    f.enc->remote_features = MEDIA_CONTROL_FEATURE_PDAT;
    ASSERT_TRUE(f.join());
    EXPECT_EQ(f.enc->passthrough_pane_data, nullptr);
    f.pane_data = zq_media_control_container_create(async_environment(), "pane", 256);
    ASSERT_NE(f.pane_data, nullptr);
    const uint8_t message[12] = {18, 34, 0, 4, 0, 0, 0, 0, 9, 8, 7, 6};
    ASSERT_TRUE(zq_media_control_container_append_raw(f.pane_data, message, sizeof message));
    f.frame(96000, {unit(0x41, 200, 5)});
    zq_media_control_container_destroy(f.pane_data);
    f.pane_data = nullptr;
    EXPECT_TRUE(f.attempt(96000, 509000));
    ASSERT_NE(f.enc->passthrough_pane_data, nullptr);
    uint8_t m[32];
    ASSERT_EQ(zq_media_control_container_extract_head(f.enc->passthrough_pane_data, sizeof m, m), 12);
    EXPECT_EQ(Bytes(m, m + 12), Bytes(message, message + 12));
}

} // namespace
