// The coding region a source picture carries (the compositor's display
// region): macroblocks outside it are coded like skips at one vector (0
// without motion hints), never intra in P pictures and without Intra4x4
// trials in intra pictures; inside it, and without a region, nothing
// changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/video/h264/tests/h264_encoder_proof_util.h"
#include "media/video/h264/tests/h264_test_decode_ours.h"
#include "media/video/videoutils/roi.h"

namespace {

using h264_proof::Bytes;

constexpr int kW = 64, kH = 64, kColumns = kW / 16, kRows = kH / 16;

Bytes stripes() { return h264_proof::shifted_stripes(kW, kH); }

// Luma noise that nothing in the stripes predicts; grey chroma.
Bytes noise() { return h264_proof::luma_noise(kW, kH, 3); }

region_of_interest_t region(bool include, int left, int top, int right, int bottom)
{
    region_of_interest_t r{};
    r.valid = 1;
    r.include = include ? 1 : 0;
    r.left = int16_t(left);
    r.top = int16_t(top);
    r.right = int16_t(right);
    r.bottom = int16_t(bottom);
    return r;
}

// Codes the pictures, each surface carrying the region (none when null);
// the luma reconstruction of each goes to recons.
Bytes encode(const std::vector<Bytes>& pictures, const region_of_interest_t* roi, std::vector<Bytes>* recons)
{
    h264_proof::EncoderOptions o;
    o.fixed_qp = 26;
    o.tune = "dbf=0"; // each macroblock's samples as coded
    h264_proof::Encoder enc(o);
    enc.prepare_surface = [&](videosurface_t* surf) { return roi == nullptr || videosurface_region_array_append(&surf->metadata.regions, roi); };
    uint64_t ts = 90000;
    for (const Bytes& p : pictures) {
        if (!enc.encode(p, kW, kH, ts))
            return {};
        ts += 3000;
    }
    if (recons != nullptr)
        for (const h264_proof::Picture& picture : enc.pictures)
            recons->emplace_back(picture.recon.begin(), picture.recon.begin() + kW * kH);
    return enc.stream;
}

bool same_macroblock(const Bytes& a, const Bytes& b, int column, int row)
{
    for (int y = row * 16; y < row * 16 + 16; y++)
        for (int x = column * 16; x < column * 16 + 16; x++)
            if (a[size_t(y * kW + x)] != b[size_t(y * kW + x)])
                return false;
    return true;
}

TEST(H264EncoderCodingRegion, MacroblocksOutsideAreCodedLikeSkips)
{
    const struct
    {
        const char* name;
        region_of_interest_t roi;
        std::string outside; // per macroblock, rows one after another
    } cases[] = {
        {"the left half included", region(true, 0, 0, 30, 64), "..xx..xx..xx..xx"},
        {"the lower right excluded", region(false, 32, 32, 64, 64), "..........xx..xx"},
    };
    const std::vector<Bytes> pictures = {stripes(), noise()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> recons;
        const Bytes stream = encode(pictures, &c.roi, &recons);
        ASSERT_EQ(recons.size(), 2u);
        uint32_t errors = 0;
        std::vector<std::vector<mhint_mb_t>> hints;
        const std::vector<Bytes> decoded = h264_test::decode_ours(stream, &errors, &hints);
        EXPECT_EQ(errors, 0u);
        ASSERT_EQ(decoded.size(), 2u);
        ASSERT_EQ(hints.size(), 2u);
        for (size_t i = 0; i < 2; i++)
            EXPECT_TRUE(std::equal(recons[i].begin(), recons[i].end(), decoded[i].begin())) << "picture " << i;
        int intra4x4_inside = 0, coded_inside = 0;
        for (int mb = 0; mb < kColumns * kRows; mb++) {
            const int column = mb % kColumns, row = mb / kColumns;
            const bool outside = c.outside[size_t(mb)] == 'x';
            const mhint_mb_t& first = hints[0][size_t(mb)];
            const mhint_mb_t& second = hints[1][size_t(mb)];
            // A P macroblock outside at vector 0 without residual is the reference's.
            const bool copy = (second.mode == 1 || second.mode == 3) && second.mv_x == 0 && second.mv_y == 0 &&
                              same_macroblock(recons[1], recons[0], column, row);
            if (outside) {
                EXPECT_EQ(first.mode, 5) << "macroblock " << mb;
                EXPECT_TRUE(copy) << "macroblock " << mb << " mode " << int(second.mode);
            } else {
                intra4x4_inside += first.mode == 4;
                coded_inside += !copy;
            }
        }
        EXPECT_GT(intra4x4_inside, 0);
        EXPECT_GT(coded_inside, 0);
    }
}

// A region covering the picture, an invalid one, or none: the same stream.
TEST(H264EncoderCodingRegion, RegionsCoveringThePictureChangeNothing)
{
    const std::vector<Bytes> pictures = {stripes(), noise(), stripes()};
    const Bytes plain = encode(pictures, nullptr, nullptr);
    ASSERT_FALSE(plain.empty());
    const region_of_interest_t whole = region(true, 0, 0, kW, kH);
    region_of_interest_t invalid = region(true, 0, 0, 16, 16);
    invalid.valid = 0;
    const region_of_interest_t nothing_excluded = region(false, 0, 0, 8, 8);
    EXPECT_TRUE(encode(pictures, &whole, nullptr) == plain);
    EXPECT_TRUE(encode(pictures, &invalid, nullptr) == plain);
    EXPECT_TRUE(encode(pictures, &nothing_excluded, nullptr) == plain);
}

} // namespace
