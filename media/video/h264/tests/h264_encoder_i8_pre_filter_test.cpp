// Streams whose tuning sets the Intra8x8 pre-filter: every reference
// picture decodes to the encoder's reconstruction; with the pre-filter
// off nothing changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/video/h264/tests/h264_encoder_proof_util.h"

namespace {

using h264_proof::Bytes;

constexpr int kW = 176, kH = 144, kFrames = 6;

Bytes encode(const std::vector<Bytes>& source, const char* tune, uint32_t fixed_qp, uint32_t bitrate,
             std::vector<h264_proof::Picture>* pictures)
{
    h264_proof::EncoderOptions o;
    o.codec = "h264hp"; // CABAC and the 8x8 transform: Intra8x8 is tried
    o.fixed_qp = fixed_qp;
    o.bitrate = bitrate;
    o.tune = tune;
    h264_proof::Encoder enc(o);
    for (int i = 0; i < kFrames; i++)
        if (!enc.encode(source[size_t(i)], kW, kH, 90000 + 3000 * uint64_t(i)))
            return {};
    if (pictures != nullptr)
        *pictures = enc.pictures;
    return enc.stream;
}

TEST(H264EncoderI8PreFilter, StreamsDecodeToTheReconstruction)
{
    const std::vector<Bytes> source = h264_proof::make_source("testsrc2", kW, kH, kFrames);
    ASSERT_EQ(source.size(), size_t(kFrames));
    const struct
    {
        const char* name;
        uint32_t fixed_qp, bitrate;
    } cases[] = {{"QP 26", 26, 0}, {"QP 10", 10, 0}, {"rate control", 0, 500000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<h264_proof::Picture> pictures;
        const Bytes filtered = encode(source, "i8_pre_filter=1", c.fixed_qp, c.bitrate, &pictures);
        ASSERT_FALSE(filtered.empty());
        h264_proof::AvDecoder av;
        for (const h264_proof::Picture& p : pictures)
            av.decode(p.bytes);
        av.finish();
        EXPECT_EQ(av.errors, 0) << av.first_error;
        ASSERT_EQ(av.frames.size(), pictures.size());
        for (size_t i = 0; i < pictures.size(); i++)
            if (pictures[i].reference)
                EXPECT_TRUE(av.frames[i] == pictures[i].recon) << "picture " << i;
        // The pre-filter chose other modes somewhere; off, the stream is that
        // of a tune string that leaves the preset's values (every preset has
        // dbf=1).
        const Bytes plain = encode(source, "i8_pre_filter=0", c.fixed_qp, c.bitrate, nullptr);
        EXPECT_FALSE(filtered == plain);
        EXPECT_TRUE(encode(source, "dbf=1", c.fixed_qp, c.bitrate, nullptr) == plain);
    }
}

} // namespace
