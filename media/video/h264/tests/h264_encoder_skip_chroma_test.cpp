// A macroblock whose luma barely changes may still change colour: the skip
// decision must not keep a stale chroma prediction. Static bars whose hue
// turns a little every picture keep the luma still while the chroma moves;
// the reconstruction's chroma has to follow the source.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "media/video/h264/tests/h264_encoder_proof_util.h"

namespace {

using h264_proof::plane_psnr;

TEST(H264EncoderSkipChroma, ColourTurningUnderStillLumaIsFollowed)
{
    const int w = 320, h = 240, frames = 60;
    // The hue turns by 3 degrees a picture; the hue filter keeps the luma.
    const std::vector<h264_proof::Bytes> source = h264_proof::make_source("smptebars,hue=H=PI*n/60", w, h, frames);
    ASSERT_EQ(source.size(), size_t(frames));
    for (uint32_t qp : {30u, 40u}) {
        SCOPED_TRACE("QP " + std::to_string(qp));
        h264_proof::EncoderOptions o;
        o.fixed_qp = qp;
        h264_proof::Encoder enc(o);
        for (int i = 0; i < frames; i++)
            ASSERT_TRUE(enc.encode(source[size_t(i)], w, h, 90000 + 3000 * uint64_t(i)));
        ASSERT_EQ(enc.pictures.size(), size_t(frames));
        const size_t luma = size_t(w * h), chroma = size_t(w / 2 * h / 2);
        const h264_proof::Bytes& last = enc.pictures.back().recon;
        const h264_proof::Bytes& want = source.back();
        const double y = plane_psnr(last, want, 0, luma);
        const double u = plane_psnr(last, want, luma, chroma);
        const double v = plane_psnr(last, want, luma + chroma, chroma);
        // A frozen chroma prediction is about 90 degrees of hue behind by
        // the last picture (below 25 dB); a followed one stays close to the
        // luma's quality.
        EXPECT_GT(u, 32.0) << "Y " << y << " V " << v;
        EXPECT_GT(v, 32.0) << "Y " << y << " U " << u;
    }
}

} // namespace
