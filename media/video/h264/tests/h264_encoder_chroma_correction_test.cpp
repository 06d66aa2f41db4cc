// Luma stripes that move over still colour stripes: the luma's best vector
// smears the colours by a whole stripe, while the zero vector the search
// also tried keeps them and leaves the luma to the residual. The chroma
// correction has to take the zero vector back.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "media/video/h264/tests/h264_encoder_proof_util.h"

namespace {

constexpr int kW = 320, kH = 240, kStep = 2; // luma samples of motion per picture

h264_proof::Bytes stripes(int n)
{
    h264_proof::Bytes f(size_t(kW * kH * 3 / 2));
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++)
            f[size_t(y * kW + x)] = uint8_t(((x - kStep * n) & 7) < 4 ? 160 : 96);
    uint8_t* u = f.data() + kW * kH;
    uint8_t* v = u + kW * kH / 4;
    for (int y = 0; y < kH / 2; y++)
        for (int x = 0; x < kW / 2; x++) {
            const bool on = (x & 3) < 2;
            u[y * kW / 2 + x] = uint8_t(on ? 220 : 36);
            v[y * kW / 2 + x] = uint8_t(on ? 36 : 220);
        }
    return f;
}

using h264_proof::plane_psnr;

// Mean chroma PSNR over the P pictures of the moving stripes.
double chroma_psnr(const char* tune, uint32_t qp)
{
    h264_proof::EncoderOptions o;
    o.fixed_qp = qp;
    o.tune = tune;
    h264_proof::Encoder enc(o);
    const int frames = 12;
    std::vector<h264_proof::Bytes> source;
    for (int i = 0; i < frames; i++) {
        source.push_back(stripes(i));
        EXPECT_TRUE(enc.encode(source.back(), kW, kH, 90000 + 3000 * uint64_t(i)));
    }
    EXPECT_EQ(enc.pictures.size(), size_t(frames));
    const size_t luma = size_t(kW * kH), chroma = luma / 4;
    double sum = 0;
    for (size_t i = 1; i < enc.pictures.size(); i++)
        sum += (plane_psnr(enc.pictures[i].recon, source[i], luma, chroma) +
                plane_psnr(enc.pictures[i].recon, source[i], luma + chroma, chroma)) /
               2;
    return sum / double(enc.pictures.size() - 1);
}

TEST(H264EncoderChromaCorrection, ColoursPickTheTrueVectorAmongLumaAliases)
{
    for (uint32_t qp : {26u, 36u}) {
        SCOPED_TRACE("QP " + std::to_string(qp));
        // Without Intra4x4 trials: a macroblock whose vector smears the
        // colours would otherwise turn intra and hide the correction.
        const double with = chroma_psnr("i4=0", qp);
        const double without = chroma_psnr("chroma_correction=0;i4=0", qp);
        // Measured: about 1.5 dB better at both QPs.
        EXPECT_GT(with, without + 1.0) << "with " << with << " without " << without;
    }
}

} // namespace
