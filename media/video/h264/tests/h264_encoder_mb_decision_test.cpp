// Mode decision of predicted macroblocks: intra trials against the inter
// result, and a skip prediction that is already very close still coding
// its luma residual.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "media/media_common/misc/zq_media_control.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"

namespace {

using h264_proof::Bytes;

constexpr int kW = 64, kH = 32;

Bytes grey() { return Bytes(size_t(kW * kH * 3 / 2), 128); }

std::string predicted_kinds(const Bytes& stream) { return h264_proof::predicted_kinds(stream, kH / 16); }

// A grey picture, then the same with vertical stripes of period 4 on its
// right half, shifted by two samples between the macroblock rows: no vector
// predicts them, no 16x16 prediction fits them, but Intra4x4 copies each
// block below a macroblock's first block row from its upper neighbour. The
// trial runs where the tuning permits Intra4x4.
TEST(H264EncoderMbDecision, PredictedMacroblocksTryIntra4x4)
{
    Bytes striped = grey();
    for (int y = 0; y < kH; y++)
        for (int x = kW / 2; x < kW; x++)
            striped[size_t(y * kW + x)] = uint8_t(((x + (y / 16) * 2) % 4) * 50 + 40);
    const struct
    {
        const char* tune;
        bool intra4x4;
    } cases[] = {{nullptr, true}, {"i4=0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tune != nullptr ? c.tune : "default");
        h264_proof::EncoderOptions o;
        o.fixed_qp = 26;
        o.tune = c.tune;
        h264_proof::Encoder enc(o);
        ASSERT_TRUE(enc.encode(grey(), kW, kH, 90000));
        ASSERT_TRUE(enc.encode(striped, kW, kH, 93000));
        ASSERT_EQ(enc.pictures.size(), 2u);
        // The left half stays skipped; the striped half is Intra4x4 ("i") or not.
        const std::string predicted = predicted_kinds(enc.stream);
        ASSERT_EQ(predicted.size(), 8u);
        for (int mb : {0, 1, 4, 5})
            EXPECT_EQ(predicted[size_t(mb)], 'S') << predicted;
        for (int mb : {2, 3, 6, 7})
            EXPECT_EQ(predicted[size_t(mb)] == 'i', c.intra4x4) << predicted;
        h264_proof::AvDecoder av;
        for (const h264_proof::Picture& p : enc.pictures)
            av.decode(p.bytes);
        av.finish();
        ASSERT_EQ(av.frames.size(), 2u);
        EXPECT_EQ(av.errors, 0);
        EXPECT_TRUE(av.frames[1] == enc.pictures[1].recon);
    }
}

// A change of one 4x4 block by 7 keeps every quadrant SAD of the zero
// vector below the very-fast skip threshold's floor (120): the macroblock
// is decided without a search, but its luma residual is still coded, so
// the block does not keep its old value.
TEST(H264EncoderMbDecision, VeryFastSkipStillCodesTheLumaResidual)
{
    Bytes changed = grey();
    for (int y = 4; y < 8; y++)
        for (int x = 20; x < 24; x++)
            changed[size_t(y * kW + x)] = 135;
    h264_proof::EncoderOptions o;
    o.fixed_qp = 26;
    o.tune = "dbf=0"; // the block's edges as coded
    h264_proof::Encoder enc(o);
    ASSERT_TRUE(enc.encode(grey(), kW, kH, 90000));
    ASSERT_TRUE(enc.encode(changed, kW, kH, 93000));
    ASSERT_EQ(enc.pictures.size(), 2u);
    const Bytes& rec = enc.pictures[1].recon;
    int error = 0;
    for (int y = 4; y < 8; y++)
        for (int x = 20; x < 24; x++)
            error += abs(int(rec[size_t(y * kW + x)]) - 135);
    EXPECT_LE(error, 16 * 2) << "mean error " << error / 16.0;
}

// A grey picture, then a smooth diagonal ramp: inside the picture the
// plane prediction from the coded neighbours predicts a macroblock almost
// exactly, so it is Intra16x16 ("I"); with the plane margin so negative
// that the plane is never tried, the other Intra16x16 predictions leave
// the ramp to Intra4x4 or to the inter residual. The ramp stays below 256:
// a wrap is an edge no prediction fits.
TEST(H264EncoderMbDecision, PlaneIsTriedWithinItsMargin)
{
    Bytes ramp = grey();
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++)
            ramp[size_t(y * kW + x)] = uint8_t(20 + 2 * x + 2 * y); // at most 229
    const struct
    {
        const char* tune;
        bool plane;
    } cases[] = {{nullptr, true}, {"plane16_check_bias_offset=-20000", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tune != nullptr ? c.tune : "default");
        h264_proof::EncoderOptions o;
        o.fixed_qp = 26;
        o.tune = c.tune;
        h264_proof::Encoder enc(o);
        ASSERT_TRUE(enc.encode(grey(), kW, kH, 90000));
        ASSERT_TRUE(enc.encode(ramp, kW, kH, 93000));
        const std::string predicted = predicted_kinds(enc.stream);
        ASSERT_EQ(predicted.size(), 8u);
        // The macroblocks with left, above-left and above neighbours.
        for (int mb : {5, 6, 7})
            EXPECT_EQ(predicted[size_t(mb)] == 'I', c.plane) << predicted;
    }
}

// A camera pan of 3 samples right and 2 down over smooth detail: the
// search walks from the candidates to the pan, so each predicted picture
// codes little beyond the newly uncovered edge, whatever search options
// are set; every picture decodes to the reconstruction.
TEST(H264EncoderMbDecision, SearchFollowsAPanWithEveryOption)
{
    constexpr int w = 128, h = 64;
    auto texture = [&](int dx, int dy) {
        Bytes b(size_t(w * h * 3 / 2), 128);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const double u = x - dx, v = y - dy;
                b[size_t(y * w + x)] =
                    uint8_t(128 + 40 * std::sin(u * 0.21 + v * 0.05) + 40 * std::cos(v * 0.17 - u * 0.04));
            }
        return b;
    };
    // Without a vector range (the contrast) only vector 0 is scored and
    // the pictures cost nearly what the first one does. Values out of any
    // sensible range are only required to code exactly.
    enum { kSearched, kNotSearched, kAny };
    const struct
    {
        const char* tune;
        int searched;
    } cases[] = {{nullptr, kSearched},
                 {"accurate_me=1;sub_pel_search_scale=2", kSearched},
                 {"full_search=2", kSearched},
                 {"max_ref=2;multi_ref_search_scale=1;extended_candidates=0", kSearched},
                 {"mv_h_range=0;mv_v_range=0", kNotSearched},
                 {"mv_h_range=-5;mv_v_range=-32768;full_search=9;medium_search_distance=-3;"
                  "wide_search_distance=-32768;hint_vec_adjacent_window_thr=-32768;sub_pel_search_scale=4",
                  kAny}};
    for (const auto& c : cases) {
        const char* tune = c.tune;
        SCOPED_TRACE(tune != nullptr ? tune : "default");
        h264_proof::EncoderOptions o;
        o.fixed_qp = 26;
        o.tune = tune;
        h264_proof::Encoder enc(o);
        for (int i = 0; i < 4; i++)
            ASSERT_TRUE(enc.encode(texture(3 * i, 2 * i), w, h, 90000 + 3000 * uint64_t(i)));
        ASSERT_EQ(enc.pictures.size(), 4u);
        h264_proof::AvDecoder av;
        for (const h264_proof::Picture& p : enc.pictures)
            av.decode(p.bytes);
        av.finish();
        ASSERT_EQ(av.frames.size(), 4u);
        EXPECT_EQ(av.errors, 0);
        for (size_t i = 0; i < 4; i++)
            EXPECT_TRUE(av.frames[i] == enc.pictures[i].recon) << i;
        for (size_t i = 1; i < 4 && c.searched != kAny; i++)
            EXPECT_EQ(2 * enc.pictures[i].bytes.size() < enc.pictures[0].bytes.size(), c.searched == kSearched)
                << i << ": " << enc.pictures[i].bytes.size() << " bytes against " << enc.pictures[0].bytes.size();
    }
}

// A partition shape is coded only when its cost beats the 16x16 result:
// with select biases that price every shape out, no macroblock is coded
// in partitions, while the default biases leave some to the moving noise
// (ffmpeg's marks: '+' 8x8, '-' 16x8, '|' 8x16).
TEST(H264EncoderMbDecision, RejectedPartitionsAreNotCoded)
{
    constexpr int w = 320, h = 240, frames = 4;
    const std::vector<Bytes> source = h264_proof::make_source("testsrc2,noise=alls=12:allf=t", w, h, frames);
    ASSERT_EQ(source.size(), size_t(frames));
    auto partitions = [&](const char* tune) {
        h264_proof::EncoderOptions o;
        o.fixed_qp = 26;
        o.tune = tune;
        h264_proof::Encoder enc(o);
        for (int i = 0; i < frames; i++)
            EXPECT_TRUE(enc.encode(source[size_t(i)], w, h, 90000 + 3000 * uint64_t(i)));
        const std::string kinds = h264_proof::predicted_kinds(enc.stream, h / 16);
        EXPECT_GE(kinds.size(), size_t(w / 16 * h / 16)); // a partitioned macroblock shows two marks
        return std::count_if(kinds.begin(), kinds.end(), [](char c) { return c == '+' || c == '-' || c == '|'; });
    };
    EXPECT_GT(partitions("partition_search=1"), 0);
    EXPECT_EQ(partitions("partition_search=1;p8_select_bias_hq=4000;p8_select_bias_lq=4000;"
                         "ph_select_bias_hq=4000;ph_select_bias_lq=4000"),
              0);
}

// A running intra refresh: the macroblocks of its band are not searched,
// so a static picture that is otherwise all skips codes them intra (only
// Intra16x16 can beat an unsearched macroblock); the next picture, after
// the band moved on, skips them again.
TEST(H264EncoderMbDecision, RefreshBandIsNotSearched)
{
    h264_proof::EncoderOptions o;
    o.fixed_qp = 26;
    h264_proof::Encoder enc(o);
    // A sweep every 10 ms of input time: the band of two columns starts
    // with the first predicted picture and moves on by one column.
    video_encoder_control_parameters_t control{};
    control.intra_refresh_period_present = 1;
    control.intra_refresh_period_ms = 10;
    enc.control(&control);
    ASSERT_TRUE(enc.encode(grey(), kW, kH, 90000));
    const char* kinds[] = {"IISSIISS", "SIISSIIS"};
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(enc.encode(grey(), kW, kH, 93000 + 3000 * uint64_t(i)));
        EXPECT_EQ(predicted_kinds(enc.stream), kinds[i]) << "picture " << i + 1;
    }
    ASSERT_EQ(enc.pictures.size(), 3u);
    h264_proof::AvDecoder av;
    for (const h264_proof::Picture& p : enc.pictures)
        av.decode(p.bytes);
    av.finish();
    ASSERT_EQ(av.frames.size(), 3u);
    EXPECT_EQ(av.errors, 0);
    for (size_t i = 0; i < 3; i++)
        EXPECT_TRUE(av.frames[i] == enc.pictures[i].recon) << i;
}

// A camera pan of 8 samples a picture, announced in the pictures' pan
// positions, under a vector range of one sample: the range widens only for
// a pan to the reference at a far end that said hello, and only then is
// the pan followed; every picture decodes to the reconstruction.
TEST(H264EncoderMbDecision, AnnouncedPanWidensTheVectorRange)
{
    constexpr int w = 128, h = 64;
    auto texture = [&](int dx) {
        Bytes b(size_t(w * h * 3 / 2), 128);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const double u = x - dx, v = y;
                b[size_t(y * w + x)] =
                    uint8_t(128 + 40 * std::sin(u * 0.21 + v * 0.05) + 40 * std::cos(v * 0.17 - u * 0.04));
            }
        return b;
    };
    const struct
    {
        const char* name;
        bool pan, hello, followed;
    } cases[] = {{"pan, hello", true, true, true},
                 {"pan without hello", true, false, false},
                 {"hello without pan", false, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h264_proof::EncoderOptions o;
        o.fixed_qp = 26;
        o.tune = "mv_h_range=1;mv_v_range=1";
        h264_proof::Encoder enc(o);
        if (c.hello)
            static_cast<h264_encoder*>(enc.context)->remote_features |= MEDIA_CONTROL_FEATURE_HLLO;
        std::vector<size_t> sizes;
        std::vector<Bytes> pictures;
        for (int i = 0; i < 4; i++) {
            Bytes frame = texture(8 * i);
            uint8_t* y = frame.data();
            videosurface_t* surf = videosurface_create_from_raw(w, h, y, y + w * h, y + w * h + w * h / 4, w, w / 2,
                                                                w / 2, nullptr, nullptr, false);
            ASSERT_NE(surf, nullptr);
            surf->metadata.timestamp = 90000 + 3000 * uint64_t(i);
            if (c.pan) {
                // The content moves 8 samples right: the reference is 8 to the left.
                h264_picture_add_flags(surf, H264_PICTURE_FLAG_PAN);
                h264_picture_set_pan(surf, uint16_t(1000 - 8 * i), 0);
            }
            video_encoder_input_t input{surf, 0, 0};
            const size_t before = enc.stream.size();
            software_h264_encoder_fns.encode(enc.context, &input);
            videosurface_destroy(surf);
            sizes.push_back(enc.stream.size() - before);
            pictures.emplace_back(enc.stream.begin() + long(before), enc.stream.end());
        }
        for (size_t i = 1; i < 4; i++)
            EXPECT_EQ(3 * sizes[i] < sizes[0], c.followed) << i << ": " << sizes[i] << " bytes against " << sizes[0];
        h264_proof::AvDecoder av;
        for (const Bytes& p : pictures)
            av.decode(p);
        av.finish();
        EXPECT_EQ(av.frames.size(), 4u);
        EXPECT_EQ(av.errors, 0);
    }
}

} // namespace
