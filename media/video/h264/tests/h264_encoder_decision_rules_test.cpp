// Rules of the P macroblock decision that only show in particular
// streams: chroma correction in priority regions of interest whatever the
// tuning says; Intra16x16 after a very-fast skip whatever the motion hint
// says; the vector a chroma correction takes is the next picture's
// temporal candidate; the Intra8x8 pre-filter against a predicted result.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/video/h264/h264_encoder_roi.h"
#include "media/video/h264/h264_encoder_search.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"
#include "media/video/h264/tests/h264_test_decode_ours.h"
#include "media/video/mhint/mhint.h"

namespace {

using h264_proof::Bytes;

// Luma stripes moving over still colour stripes: the luma's best vector
// smears the colours, which only the chroma correction takes back.
// With rows, each luma row gets its own offset, so that no intra
// prediction fits the luma either.
Bytes moving_stripes(int w, int h, int n, bool rows = false)
{
    Bytes f(size_t(w * h * 3 / 2));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            f[size_t(y * w + x)] = uint8_t((((x - 2 * n) & 7) < 4 ? 160 : 96) + (rows ? (y * 7) % 5 * 6 : 0));
    uint8_t* u = f.data() + w * h;
    uint8_t* v = u + w * h / 4;
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++) {
            const bool on = (x & 3) < 2;
            u[y * w / 2 + x] = uint8_t(on ? 220 : 36);
            v[y * w / 2 + x] = uint8_t(on ? 36 : 220);
        }
    return f;
}

// Camera metadata of one object whose region of interest covers the whole
// picture (crop coordinates span -1 to 1).
std::vector<metadata_packet> whole_picture_object() { return h264_proof::camera_object(2, 2); }

// Macroblocks of a priority region of interest (level above 7) get the
// chroma correction even where the tuning turns it off: with such a region
// over the whole picture the tuning key changes nothing, while without the
// region it changes the stream.
void priority_regions_correct_the_chroma(int fixed_qp)
{
    const int w = 320, h = 240, frames = 8;
    const std::vector<metadata_packet> object = whole_picture_object();
    ASSERT_EQ(h264_encoder_camera_regions(object.data(), uint32_t(object.size()), w, h).size(), 1u);
    auto encode = [&](const char* tune, bool with_region) {
        h264_proof::EncoderOptions o;
        o.fixed_qp = fixed_qp;
        o.bitrate = fixed_qp == 0 ? 600000 : 0; // one macroblock a superblock either way
        o.roi = true;
        o.tune = tune;
        h264_proof::Encoder enc(o);
        for (int i = 0; i < frames; i++)
            EXPECT_TRUE(enc.encode(moving_stripes(w, h, i), w, h, 90000 + 3000 * uint64_t(i), false,
                                   with_region ? &object : nullptr));
        EXPECT_EQ(enc.pictures.size(), size_t(frames));
        uint32_t errors = 0;
        const std::vector<Bytes> decoded = h264_test::decode_ours(enc.stream, &errors);
        EXPECT_EQ(errors, 0u);
        EXPECT_EQ(decoded.size(), enc.pictures.size());
        for (size_t i = 0; i < decoded.size() && i < enc.pictures.size(); i++)
            EXPECT_TRUE(decoded[i] == enc.pictures[i].recon) << "picture " << i;
        return enc.stream;
    };
    // (Without Intra4x4 a smeared macroblock does not turn intra instead.)
    EXPECT_FALSE(encode("i4=0", false) == encode("chroma_correction=0;i4=0", false));
    EXPECT_TRUE(encode("i4=0", true) == encode("chroma_correction=0;i4=0", true));
}

// Under rate control and at a fixed QP alike: regions of interest make every
// macroblock a superblock of its own, which takes its region's level.
TEST(H264EncoderDecisionRules, PriorityRegionsAlwaysCorrectTheChroma)
{
    for (const int fixed_qp : {0, 26}) {
        SCOPED_TRACE(fixed_qp);
        priority_regions_correct_the_chroma(fixed_qp);
    }
}

// Codes the pictures; the surface of picture i carries the motion hint
// hints[i] for every macroblock when it is not null.
Bytes encode_hinted(const std::vector<Bytes>& pictures, int w, int h, const std::vector<const mhint_mb_t*>& hints,
                    const char* tune)
{
    h264_proof::EncoderOptions o;
    o.fixed_qp = 26;
    o.tune = tune;
    h264_proof::Encoder enc(o);
    const int cw = w / 2, ch = h / 2;
    for (size_t i = 0; i < pictures.size(); i++) {
        auto* y = const_cast<uint8_t*>(pictures[i].data());
        videosurface_t* surf =
            videosurface_create_from_raw(w, h, y, y + w * h, y + w * h + cw * ch, w, cw, cw, nullptr, nullptr, false);
        if (surf == nullptr)
            return {};
        surf->metadata.timestamp = 90000 + 3000 * uint64_t(i);
        if (i < hints.size() && hints[i] != nullptr) {
            surf->mh = mhint_create(w, h, true); // the surface releases it
            for (int m = 0; m < surf->mh->num_mbs; m++)
                surf->mh->macroblocks[m] = *hints[i];
        }
        video_encoder_input_t input{surf, 0, 0};
        software_h264_encoder_fns.encode(enc.context, &input);
        videosurface_destroy(surf);
    }
    return enc.stream;
}

// Decoded macroblock types (the motion-hint numbering: 4 Intra4x4, 5
// Intra16x16, 10 Intra8x8) of each picture; empty when it does not decode.
std::vector<std::vector<int>> macroblock_types(const Bytes& stream)
{
    uint32_t errors = 0;
    std::vector<std::vector<mhint_mb_t>> hints;
    h264_test::decode_ours(stream, &errors, &hints);
    if (errors != 0)
        return {};
    std::vector<std::vector<int>> out;
    for (const auto& picture : hints) {
        out.emplace_back();
        for (const mhint_mb_t& mb : picture)
            out.back().push_back(mb.mode);
    }
    return out;
}

Bytes flat(int w, int h, uint8_t luma)
{
    Bytes f(size_t(w * h * 3 / 2), 128);
    std::fill(f.begin(), f.begin() + w * h, luma);
    return f;
}

// A hint that forbids intra coding (flag 0x40 without a described
// macroblock) no longer holds once the skip vector is taken as a very-fast
// skip: a grey picture that turns brighter at once, all very-fast skips
// under the tuning's floor, becomes Intra16x16 wherever a coded neighbour
// predicts the new level, with the hint as without it.
TEST(H264EncoderDecisionRules, VeryFastSkipLeavesIntra16x16ToThePictureQuality)
{
    const int w = 64, h = 64;
    const std::vector<Bytes> pictures = {flat(w, h, 128), flat(w, h, 200)};
    const mhint_mb_t no_intra{0x40, 3, 26, 0, 0, 0};
    const char* tune = "thr_very_fast_skip_min=30000;i4=0";
    const auto hinted = macroblock_types(encode_hinted(pictures, w, h, {nullptr, &no_intra}, tune));
    const auto plain = macroblock_types(encode_hinted(pictures, w, h, {}, tune));
    ASSERT_EQ(hinted.size(), 2u);
    ASSERT_EQ(plain.size(), 2u);
    const int intra16 = int(std::count(plain[1].begin(), plain[1].end(), 5));
    EXPECT_GT(intra16, (w / 16) * (h / 16) / 2);
    EXPECT_EQ(hinted[1], plain[1]);
}

// The previous picture's vectors that the search takes as candidates are
// those the macroblocks were coded with, also where the chroma correction
// switched to another stored position: moving luma stripes over still
// colour stripes, one reference, no partitions and no intra macroblocks.
TEST(H264EncoderDecisionRules, CorrectedVectorIsTheNextPicturesCandidate)
{
    const int w = 320, h = 240, frames = 6, columns = w / 16, rows = h / 16;
    h264_proof::EncoderOptions o;
    o.fixed_qp = 26;
    o.tune = "max_ref=1;partition_search=0;i4=0;thr_intra_search_hq=30000;thr_intra_search_lq=30000";
    h264_proof::Encoder enc(o);
    std::vector<std::vector<int16_t>> recorded; // per picture, x and y per macroblock
    for (int i = 0; i < frames; i++) {
        ASSERT_TRUE(enc.encode(moving_stripes(w, h, i, true), w, h, 90000 + 3000 * uint64_t(i)));
        const h264_encoder_hint_vec* v = static_cast<h264_encoder*>(enc.context)->hint_vec;
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->width, columns);
        recorded.emplace_back();
        for (int row = 0; row < rows; row++)
            for (int column = 0; column < columns; column++) {
                const int16_t* p = v->planes[v->current] + 2 * ((row + 1) * (v->width + 2) + column + 1);
                recorded.back().push_back(p[0]);
                recorded.back().push_back(p[1]);
            }
    }
    uint32_t errors = 0;
    std::vector<std::vector<mhint_mb_t>> decoded;
    h264_test::decode_ours(enc.stream, &errors, &decoded);
    EXPECT_EQ(errors, 0u);
    ASSERT_EQ(decoded.size(), size_t(frames));
    int compared = 0, differing = 0;
    std::string first;
    for (int i = 1; i < frames; i++)
        for (int mb = 0; mb < columns * rows; mb++) {
            const mhint_mb_t& d = decoded[size_t(i)][size_t(mb)];
            if (d.mode != 1 && d.mode != 2 && d.mode != 3) // skipped or P16x16
                continue;
            compared++;
            const int x = recorded[size_t(i)][size_t(2 * mb)], y = recorded[size_t(i)][size_t(2 * mb + 1)];
            if (x == d.mv_x && y == d.mv_y)
                continue;
            if (differing++ == 0)
                first = "picture " + std::to_string(i) + " macroblock " + std::to_string(mb) + ": candidate " +
                        std::to_string(x) + "," + std::to_string(y) + " coded " + std::to_string(d.mv_x) + "," +
                        std::to_string(d.mv_y);
        }
    EXPECT_EQ(differing, 0) << first;
    EXPECT_GT(compared, (frames - 1) * columns * rows / 2);
}

// The Intra8x8 pre-filter gives up on a block whose best cost exceeds the
// largest quadrant SAD of the predicted result, even where the four
// blocks together would beat that result: on a grey reference, a
// macroblock of three flat quadrants the intra predictions carry on from
// one another and one of noise that no intra prediction fits as well as
// grey does stays predicted; with the pre-filter off it becomes Intra8x8.
TEST(H264EncoderDecisionRules, Intra8x8PreFilterBoundIsTheWorstQuadrantOfThePrediction)
{
    const int w = 64, h = 64, target = 1 * (w / 16) + 1;
    Bytes second = flat(w, h, 128);
    uint32_t seed = 7;
    for (int y = 16; y < 32; y++)
        for (int x = 16; x < 32; x++) {
            seed = seed * 1664525u + 1013904223u;
            second[size_t(y * w + x)] = x >= 24 && y >= 24 ? uint8_t(40 + ((seed >> 24) % 176)) : 160;
        }
    auto target_type = [&](const char* tune) {
        h264_proof::EncoderOptions o;
        o.codec = "h264hp"; // CABAC and the 8x8 transform: Intra8x8 is tried
        o.fixed_qp = 26;
        o.tune = tune;
        h264_proof::Encoder enc(o);
        EXPECT_TRUE(enc.encode(flat(w, h, 128), w, h, 90000));
        EXPECT_TRUE(enc.encode(second, w, h, 93000));
        const auto types = macroblock_types(enc.stream);
        EXPECT_EQ(types.size(), 2u);
        return types.size() == 2 ? types[1][size_t(target)] : -1;
    };
    // No Intra4x4, no Intra16x16 in P macroblocks, no partitions.
    const std::string rest = ";i8=1;i4=0;partition_search=0;thr_intra_search_hq=30000;thr_intra_search_lq=30000";
    EXPECT_EQ(target_type(("i8_pre_filter=0" + rest).c_str()), 10);
    EXPECT_EQ(target_type(("i8_pre_filter=1" + rest).c_str()), 3);
}

} // namespace
