// Macroblocks outside a source picture's coding region keep no AC levels:
// an intra one only its Intra16x16 and chroma DC levels; a predicted one,
// coded as a skip at vector 0, no levels at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/video/h264/tests/h264_encoder_proof_util.h"
#include "media/video/h264/tests/h264_test_decode_ours.h"
#include "media/video/videoutils/roi.h"

namespace {

using h264_proof::Bytes;

constexpr int kW = 64, kH = 64, kCw = kW / 2, kCh = kH / 2;

// Noise in every plane: no prediction fits it, so a block coded with AC
// levels follows the noise.
Bytes noise(uint32_t seed)
{
    Bytes b(size_t(kW * kH * 3 / 2));
    for (uint8_t& v : b) {
        seed = seed * 1664525u + 1013904223u;
        v = uint8_t(40 + ((seed >> 24) % 176));
    }
    return b;
}

// The first macroblock column lies outside the region.
region_of_interest_t right_part()
{
    region_of_interest_t r{};
    r.valid = 1;
    r.include = 1;
    r.left = 16;
    r.top = 0;
    r.right = kW;
    r.bottom = kH;
    return r;
}

// Codes the pictures, each surface carrying the region; the three planes of
// each reconstruction go to recons.
Bytes encode(const std::vector<Bytes>& pictures, const region_of_interest_t& roi, std::vector<Bytes>* recons)
{
    h264_proof::EncoderOptions o;
    o.fixed_qp = 20;
    o.tune = "dbf=0"; // each macroblock's samples as coded
    h264_proof::Encoder enc(o);
    uint64_t ts = 90000;
    for (const Bytes& p : pictures) {
        auto* y = const_cast<uint8_t*>(p.data());
        videosurface_t* surf = videosurface_create_from_raw(kW, kH, y, y + kW * kH, y + kW * kH + kCw * kCh, kW, kCw,
                                                            kCw, nullptr, nullptr, false);
        if (surf == nullptr)
            return {};
        surf->metadata.timestamp = ts;
        ts += 3000;
        if (!videosurface_region_array_append(&surf->metadata.regions, &roi)) {
            videosurface_destroy(surf);
            return {};
        }
        video_encoder_input_t input{surf, 0, 0};
        software_h264_encoder_fns.encode(enc.context, &input);
        videosurface_destroy(surf);
        Bytes rec;
        for (int plane = 0; plane < 3; plane++) {
            int stride = 0;
            const uint8_t* r = h264_encoder_last_reconstruction(static_cast<h264_encoder*>(enc.context), plane, &stride);
            const int w = plane == 0 ? kW : kCw, h = plane == 0 ? kH : kCh;
            for (int row = 0; row < h; row++)
                rec.insert(rec.end(), r + row * stride, r + row * stride + w);
        }
        recons->push_back(rec);
    }
    return enc.stream;
}

// Whether every 4x4 block of the plane's area [x0, x0 + w) x [0, h) differs
// from base by one value (base null: is constant down each of its columns,
// as a DC or vertical prediction plus a DC level leaves it).
bool dc_only(const uint8_t* plane, const uint8_t* base, int stride, int x0, int w, int h)
{
    for (int by = 0; by < h; by += 4)
        for (int bx = x0; bx < x0 + w; bx += 4)
            for (int y = by; y < by + 4; y++)
                for (int x = bx; x < bx + 4; x++) {
                    const int v = plane[y * stride + x], top = plane[by * stride + x];
                    const int d = base != nullptr ? v - base[y * stride + x] : 0;
                    const int d0 = base != nullptr ? plane[by * stride + bx] - base[by * stride + bx] : 0;
                    if (base != nullptr ? d != d0 : v != top)
                        return false;
                }
    return true;
}

TEST(H264EncoderRegionLevels, OutsideTheRegionOnlyDcLevelsAreCoded)
{
    const std::vector<Bytes> pictures = {noise(1), noise(2)};
    std::vector<Bytes> recons;
    const Bytes stream = encode(pictures, right_part(), &recons);
    ASSERT_EQ(recons.size(), 2u);
    uint32_t errors = 0;
    const std::vector<Bytes> decoded = h264_test::decode_ours(stream, &errors);
    EXPECT_EQ(errors, 0u);
    ASSERT_EQ(decoded.size(), 2u);
    for (size_t i = 0; i < 2; i++)
        EXPECT_TRUE(decoded[i] == recons[i]) << "picture " << i;
    const uint8_t* const planes[2][3] = {
        {recons[0].data(), recons[0].data() + kW * kH, recons[0].data() + kW * kH + kCw * kCh},
        {recons[1].data(), recons[1].data() + kW * kH, recons[1].data() + kW * kH + kCw * kCh}};
    // The IDR picture: the first column is Intra16x16 with only the DC and
    // vertical predictions (no left neighbour), so without AC levels each
    // 4x4 block is constant down its columns, luma and chroma alike.
    EXPECT_TRUE(dc_only(planes[0][0], nullptr, kW, 0, 16, kH));
    EXPECT_TRUE(dc_only(planes[0][1], nullptr, kCw, 0, 8, kCh));
    EXPECT_TRUE(dc_only(planes[0][2], nullptr, kCw, 0, 8, kCh));
    // The P picture: vector 0 without any levels, the reference's samples.
    for (int p = 0; p < 3; p++) {
        const int stride = p == 0 ? kW : kCw, w = p == 0 ? 16 : 8, h = p == 0 ? kH : kCh;
        for (int y = 0; y < h; y++)
            EXPECT_TRUE(std::equal(planes[1][p] + y * stride, planes[1][p] + y * stride + w, planes[0][p] + y * stride))
                << "plane " << p << " row " << y;
    }
    // Inside the region the noise is coded (not one value per block).
    EXPECT_FALSE(dc_only(planes[0][0], nullptr, kW, 16, kW - 16, kH));
    EXPECT_FALSE(dc_only(planes[1][1], planes[0][1], kCw, 8, kCw - 8, kCh));
}

} // namespace
