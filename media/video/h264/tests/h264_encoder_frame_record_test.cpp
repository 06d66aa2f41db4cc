// What frame encoding keeps of each picture beside its coding: the layer
// hints of a temporal-layer picture, the passthrough state's time stamp and
// the source time of the passthrough step, kept for the output record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_frame.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"
#include "media/video/video_passthrough/video_passthrough.h"

namespace {

using h264_proof::Bytes;

// The 64x48 picture is 4 by 3 macroblocks of 16 samples.
constexpr int kW = 64, kH = 48;

// This is a 4:2:0 frame: 64*48 luma plus two quarter-size chroma planes gives 64*48*3/2 = 4608
// bytes. Every sample is 128, so luma and chroma are flat mid-grey.
Bytes grey() { return Bytes(size_t(kW * kH * 3 / 2), 128); }

TEST(H264EncoderFrameRecord, LayerHints)
{
    // Each case has the inputs to h264_encoder_layer_hints_of (layer count, temporal id, picture
    // count) and the three hint fields it must return.
    const struct
    {
        int layers, id;
        uint32_t count;
        bool below;
        int value;
        bool four_layer;
    } cases[] = {
        {1, 0, 0, false, 0, false}, {1, 0, 4, false, 0, false}, // one layer: none
        {2, 0, 0, false, 0, false}, {2, 1, 1, false, 0, false}, // two: no layer below the second-highest
        {3, 0, 0, true, 1, false},  {3, 1, 2, false, 0, false}, {3, 2, 3, false, 0, false},
        {4, 0, 8, true, 3, false},  {4, 1, 4, true, 1, true},   {4, 2, 2, false, 0, false},
        {4, 2, 6, false, 0, true},  {4, 3, 5, false, 0, false}, {4, 3, 7, false, 0, false},
        {4, 1, 12, true, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.layers) + " layers, id " + std::to_string(c.id) + ", count " +
                     std::to_string(c.count));
        // The hints depend only on these three arguments, so each case is checked on its own, with
        // no encoder.
        const h264_encoder_layer_hints h = h264_encoder_layer_hints_of(c.layers, c.id, c.count);
        EXPECT_EQ(h.below, c.below);
        EXPECT_EQ(int(h.value), c.value);
        EXPECT_EQ(h.four_layer, c.four_layer);
    }
}

// Every picture of a four-layer stream keeps the hints of its layer and
// count, and the passthrough state takes each input's time stamp.
TEST(H264EncoderFrameRecord, PicturesKeepTheirLayerHintsAndTimeStamp)
{
    // These are the temporal ids the four-layer encoder must give to pictures 0 to 7. After that
    // the cycle repeats, so pictures 8 and 9 take ids 0 and 3 again.
    static constexpr int kPattern[8] = {0, 3, 2, 3, 1, 3, 2, 3};
    h264_proof::EncoderOptions o;
    o.fixed_qp = 30;
    h264_proof::Encoder enc(o);
    video_encoder_control_parameters_t c{};
    c.temporal_layers_present = 1;
    c.temporal_layers = 4;
    enc.control(&c);
    auto* e = static_cast<h264_encoder*>(enc.context);
    // Ten pictures run past one 8-picture cycle, so the wrap of the pattern is covered too.
    for (uint32_t i = 0; i < 10; i++) {
        // Adding 2^33 pushes the time stamp past 33 bits. For example, i = 0 gives 90000 +
        // 8589934592, and passthrough_timestamp must keep that full value.
        const uint64_t ts = 90000 + 3000 * uint64_t(i) + (uint64_t(1) << 33);
        ASSERT_TRUE(enc.encode(grey(), kW, kH, ts));
        ASSERT_EQ(enc.pictures.size(), size_t(i + 1));
        SCOPED_TRACE(i);
        EXPECT_EQ(int(e->picture_temporal_id), kPattern[i % 8]);
        // The expected hints come from the same function, with the picture index as the count.
        const h264_encoder_layer_hints want = h264_encoder_layer_hints_of(4, kPattern[i % 8], i);
        EXPECT_EQ(e->picture_layer_hints.below, want.below);
        EXPECT_EQ(e->picture_layer_hints.value, want.value);
        EXPECT_EQ(e->picture_layer_hints.four_layer, want.four_layer);
        EXPECT_EQ(e->passthrough_timestamp, ts);
    }
}

// A received stream standing by (its source claimed, its pictures not
// marked for forwarding): the source time of each picture that is not
// discardable is kept; a discardable picture leaves the last one.
TEST(H264EncoderFrameRecord, PassthroughSourceTimeOfPicturesNotDiscarded)
{
    std::vector<Bytes> packets;
    // Each packet the transmitter outputs is copied into packets. The encoder packetizes through
    // this transmitter's builder.
    rtp_tx_t* tx = rtp_tx_create(async_environment(), "ptvalue");
    rtp_tx_set_output_callback(tx, &packets, [](void* user, rtp_packet_t* p) {
        static_cast<std::vector<Bytes>*>(user)->emplace_back(p->data, p->data + p->length);
        return RTP_OUTPUT_OK;
    });
    rtp_packet_builder_t* pb = rtp_tx_get_packet_builder(tx);
    rtp_packet_builder_set_payload_type(pb, 96);
    rtp_packet_builder_set_max_size(pb, 1200);
    std::string kinds;
    video_encoder_parameters_t p{};
    p.codec_name = "h264";
    p.name = "ptvalue";
    p.packet_builder = pb;
    p.packetization_mode = 1;
    p.media_environment = async_environment();
    p.allow_passthrough = 1;
    p.allow_discardable = 1;
    p.output_user_data = &kinds;
    p.output_callback = [](void* user, video_encoder_output_t* out) {
        // Outputs that carry no surface add no letter.
        if (out->surf == nullptr)
            return;
        const uint32_t f = h264_picture_flags(out->surf);
        *static_cast<std::string*>(user) += (f & H264_PICTURE_FLAG_IDR) != 0 ? 'I'
                                            : (f & H264_PICTURE_FLAG_NON_REFERENCE) != 0 ? 'D'
                                                                                         : 'P';
    };
    video_encoder_context_t context = software_h264_encoder_fns.create(&p);
    video_encoder_ratecontrol_parameters_t rc{};
    rc.fixed_qp = 30;
    software_h264_encoder_fns.ratecontrol(context, &rc);
    video_encoder_control_parameters_t control{};
    control.tune = "lq_frames=0";
    software_h264_encoder_fns.control(context, &control);
    auto* e = static_cast<h264_encoder*>(context);

    // Every packet and surface below is tied to this passthrough id.
    video_passthrough_id_t id = video_passthrough_create(nullptr, "src");
    const Bytes picture = grey();
    std::vector<uint64_t> kept;
    uint16_t seq = 1;
    for (int i = 0; i < 6; i++) {
        // Each picture's source time lies 3000 ticks before its surface time stamp (87000 against
        // 90000 for i = 0). This shows which of the two times passthrough_value keeps.
        const uint64_t source_time = 87000 + 3000 * uint64_t(i);
        const Bytes payload = {0x41, 0x9a, 0x22, uint8_t(i + 1)};
        rtp_packet* pkt = rtp_packet_create(nullptr, 96, 1, seq++, uint32_t(source_time), 0x11, payload.data(),
                                            int32_t(payload.size()), nullptr, 0);
        video_passthrough_add_packet(id, pkt, true);
        rtp_packet_destroy(pkt);
        videosurface* decoded = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, kW, kH, 0);
        decoded->metadata.timestamp = source_time;
        video_passthrough_extra_caps caps{1, 0, 0, 2, 0};
        video_passthrough_update_stats_from_surf(id, decoded, &caps, nullptr, 0);
        videosurface_destroy(decoded);

        // create_from_raw takes non-const plane pointers. U starts at 64*48 = 3072 and V at
        // 64*48*5/4 = 3840.
        auto* y = const_cast<uint8_t*>(picture.data());
        videosurface_t* surf = videosurface_create_from_raw(kW, kH, y, y + kW * kH, y + kW * kH * 5 / 4, kW, kW / 2,
                                                            kW / 2, nullptr, nullptr, false);
        ASSERT_NE(surf, nullptr);
        surf->metadata.timestamp = 90000 + 3000 * uint64_t(i);
        surf->metadata.frame_duration = 3000;
        // The surface carries the source time of its passthrough step.
        videosurface_set_passthrough_id(surf, id, source_time, false, 0);
        video_encoder_input_t input{surf, 0, 0};
        software_h264_encoder_fns.encode(context, &input);
        videosurface_destroy(surf);
        // The value is read after each encode, so kept holds one entry per input picture.
        kept.push_back(e->passthrough_value);
    }
    // Destroying the passthrough id before this check would leave nothing to compare against.
    EXPECT_NE(e->passthrough.source, 0u) << "the source was not claimed";
    software_h264_encoder_fns.destroy(context);
    rtp_tx_destroy(tx);
    video_passthrough_destroy(id);
    // Pictures 2 and 4 are discardable (D), and each lies between reference pictures.
    ASSERT_EQ(kinds, "IPDPDP");
    const std::vector<uint64_t> want = {87000, 90000, 90000, 96000, 96000, 102000};
    EXPECT_EQ(kept, want);
}

} // namespace
