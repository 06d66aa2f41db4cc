// Rules of the P macroblock decision that only show in particular
// streams: chroma correction in priority regions of interest whatever the
// tuning says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/video/h264/h264_encoder_roi.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"
#include "media/video/h264/tests/h264_test_decode_ours.h"

namespace {

using h264_proof::Bytes;

// Luma stripes moving over still colour stripes: the luma's best vector
// smears the colours, which only the chroma correction takes back.
Bytes moving_stripes(int w, int h, int n)
{
    Bytes f(size_t(w * h * 3 / 2));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            f[size_t(y * w + x)] = uint8_t(((x - 2 * n) & 7) < 4 ? 160 : 96);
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
std::vector<metadata_packet> whole_picture_object()
{
    std::vector<metadata_packet> m(2);
    m[0].type = METADATA_TYPE_CROP;
    m[0].value = 900;
    m[0].crop.count = 1;
    m[0].crop.entries[0] = {0, 1, 0, {0, 0, 2, 2}, 0};
    m[1].type = METADATA_TYPE_ROI;
    m[1].value = 901;
    m[1].rois.complete = true;
    m[1].rois.count = 1;
    m[1].rois.entries[0].id = 4;
    m[1].rois.entries[0].rect = {0, 0, 2, 2};
    return m;
}

// Macroblocks of a priority region of interest (level above 7) get the
// chroma correction even where the tuning turns it off: with such a region
// over the whole picture the tuning key changes nothing, while without the
// region it changes the stream.
TEST(H264EncoderDecisionRules, PriorityRegionsAlwaysCorrectTheChroma)
{
    const int w = 320, h = 240, frames = 8;
    const std::vector<metadata_packet> object = whole_picture_object();
    ASSERT_EQ(h264_encoder_camera_regions(object.data(), uint32_t(object.size()), w, h).size(), 1u);
    auto encode = [&](const char* tune, bool with_region) {
        h264_proof::EncoderOptions o;
        o.fixed_qp = 0;
        o.bitrate = 600000; // rate control: one macroblock a superblock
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

} // namespace
