// The skip-block debug switch: the macroblock rows of the input picture's
// ready band are coded like skips (no luma residual, no intra macroblock in
// P pictures, no Intra4x4 trial in intra pictures); off, or outside the
// band, nothing changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"
#include "media/video/h264/tests/h264_test_decode_ours.h"

namespace {

using h264_proof::Bytes;

constexpr int kW = 64, kH = 64, kColumns = kW / 16, kRows = kH / 16;
constexpr uint32_t kBandFirst = 1, kBandEnd = 3;

// The process switch for one test, off again however it ends.
struct SkipBlockSwitch
{
    explicit SkipBlockSwitch(bool on) { h264_encoder_set_skip_block_enabled(on); }
    ~SkipBlockSwitch() { h264_encoder_set_skip_block_enabled(false); }
};

Bytes stripes() { return h264_proof::shifted_stripes(kW, kH); }

// Luma noise that nothing in the stripes predicts; grey chroma.
Bytes noise() { return h264_proof::luma_noise(kW, kH, 11); }

// Codes the pictures, each surface carrying the ready band [first, end).
Bytes encode(const std::vector<Bytes>& pictures, uint32_t first, uint32_t end, std::vector<Bytes>* recons)
{
    h264_proof::EncoderOptions o;
    o.fixed_qp = 26;
    o.tune = "dbf=0;partition_search=0"; // each macroblock's samples as coded, one vector each
    h264_proof::Encoder enc(o);
    enc.prepare_surface = [&](videosurface_t* surf) {
        h264_picture_set_band(surf, first, end);
        return true;
    };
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

// Whether macroblock (column, row) of a P picture's luma is its reference
// moved by the whole-sample vector (mv_x, mv_y) (quarter samples, edges
// repeated): a P16x16 macroblock predicted without a luma residual. (The
// search limited to the candidates weighs whole-sample vectors only.)
bool moved_copy(const Bytes& picture, const Bytes& reference, int column, int row, int mv_x, int mv_y)
{
    if (mv_x % 4 != 0 || mv_y % 4 != 0)
        return false;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            const int px = column * 16 + x, py = row * 16 + y;
            const int rx = std::clamp(px + mv_x / 4, 0, kW - 1), ry = std::clamp(py + mv_y / 4, 0, kH - 1);
            if (picture[size_t(py * kW + px)] != reference[size_t(ry * kW + rx)])
                return false;
        }
    return true;
}

TEST(H264EncoderSkipBlock, BandRowsAreCodedLikeSkips)
{
    const std::vector<Bytes> pictures = {stripes(), noise()};
    std::vector<Bytes> recons;
    Bytes stream;
    {
        SkipBlockSwitch on(true);
        stream = encode(pictures, kBandFirst, kBandEnd, &recons);
    }
    ASSERT_EQ(recons.size(), 2u);
    uint32_t errors = 0;
    std::vector<std::vector<mhint_mb_t>> hints;
    const std::vector<Bytes> decoded = h264_test::decode_ours(stream, &errors, &hints);
    EXPECT_EQ(errors, 0u);
    ASSERT_EQ(decoded.size(), 2u);
    ASSERT_EQ(hints.size(), 2u);
    ASSERT_EQ(hints[0].size(), size_t(kColumns * kRows));
    ASSERT_EQ(hints[1].size(), size_t(kColumns * kRows));
    for (size_t i = 0; i < 2; i++)
        EXPECT_TRUE(std::equal(recons[i].begin(), recons[i].end(), decoded[i].begin())) << "picture " << i;

    // The intra picture: Intra16x16 in the band, Intra4x4 outside it.
    for (int row = 0; row < kRows; row++) {
        const bool in_band = row >= int(kBandFirst) && row < int(kBandEnd);
        int intra4x4 = 0;
        for (int column = 0; column < kColumns; column++) {
            const int mode = hints[0][size_t(row * kColumns + column)].mode;
            intra4x4 += mode == 4;
            if (in_band)
                EXPECT_EQ(mode, 5) << "row " << row << " column " << column;
        }
        if (!in_band)
            EXPECT_GT(intra4x4, 0) << "row " << row;
    }
    // The P picture: in the band every macroblock is skipped or the
    // reference moved by its vector, with no residual; outside it the noise
    // is coded.
    for (int row = 0; row < kRows; row++) {
        const bool in_band = row >= int(kBandFirst) && row < int(kBandEnd);
        int coded = 0;
        for (int column = 0; column < kColumns; column++) {
            const mhint_mb_t& h = hints[1][size_t(row * kColumns + column)];
            const bool skipped = h.mode == 1 || h.mode == 2;
            const bool inter = skipped || h.mode == 3;
            const bool copy =
                skipped || (h.mode == 3 && moved_copy(recons[1], recons[0], column, row, h.mv_x, h.mv_y));
            coded += !copy;
            if (in_band) {
                EXPECT_TRUE(inter) << "row " << row << " column " << column << " mode " << int(h.mode);
                EXPECT_TRUE(copy) << "row " << row << " column " << column << " mode " << int(h.mode);
            }
        }
        if (!in_band)
            EXPECT_GT(coded, 0) << "row " << row;
    }
}

// Off, the band changes nothing; on, an empty band changes nothing either.
TEST(H264EncoderSkipBlock, OffOrWithoutBandTheOutputIsUnchanged)
{
    const std::vector<Bytes> pictures = {stripes(), noise(), stripes()};
    const Bytes plain = encode(pictures, 0, 0, nullptr);
    ASSERT_FALSE(plain.empty());
    EXPECT_TRUE(encode(pictures, kBandFirst, kBandEnd, nullptr) == plain);
    EXPECT_TRUE(encode(pictures, 0, uint32_t(kRows), nullptr) == plain);
    SkipBlockSwitch on(true);
    EXPECT_TRUE(encode(pictures, 0, 0, nullptr) == plain);
    EXPECT_TRUE(encode(pictures, 2, 2, nullptr) == plain);
    EXPECT_FALSE(encode(pictures, kBandFirst, kBandEnd, nullptr) == plain);
}

} // namespace
