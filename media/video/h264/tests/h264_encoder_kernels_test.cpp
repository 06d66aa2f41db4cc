// The motion search's kernels: luma and chroma prediction over pictures
// without a border against the decoder's prediction over an edge-extended
// copy, and the vector kernels (SSSE3 and AVX2, the residual transform's
// included) against the plain ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_dispatch_avx2.h"
#include "media/video/h264/h264_encoder_mc.h"
#include "media/video/h264/h264_encoder_residual.h"
#include "media/video/h264/h264_encoder_sad.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/h264/h264_predict.h"
#include "media/video/h264/h264_transform.h"
#include "media/video/videosurface/videosurface.h"

namespace {

bool has_ssse3()
{
    zq_cpu_info(nullptr);
    return (zq_cpu_get_caps() & (ZQ_CPU_CAP_SSSE3 | ZQ_CPU_CAP_SSE41)) == (ZQ_CPU_CAP_SSSE3 | ZQ_CPU_CAP_SSE41);
}

// Samples: random, or only the extremes 0 and 255, which drive the six-tap
// sums to their limits and the clipping to both ends.
void fill(std::vector<uint8_t>* v, std::mt19937& rng, bool extreme)
{
    for (auto& b : *v)
        b = extreme ? uint8_t((rng() & 1) ? 255 : 0) : uint8_t(rng());
}

// The picture whose centre half samples take the largest and smallest
// intermediate sums: rows of the pattern that maximises the six-tap sum,
// and every third and sixth row the pattern that minimises it.
void fill_worst(std::vector<uint8_t>* v, int w, bool inverted)
{
    static const uint8_t kMax[6] = {255, 0, 255, 255, 0, 255};
    for (size_t i = 0; i < v->size(); i++) {
        const int x = int(i) % w, y = int(i) / w;
        const bool low = y % 6 == 1 || y % 6 == 4;
        (*v)[i] = uint8_t(low != inverted ? 255 - kMax[x % 6] : kMax[x % 6]);
    }
}

// A picture held exactly in its own buffer (no border, so the sanitiser
// catches any read outside it) and an edge-extended copy for the decoder's
// prediction, which reads without clamping.
struct Picture
{
    static constexpr int kBorder = 48;
    int w, h;
    std::vector<uint8_t> tight, padded;
    videosurface surf{};

    // Fill 0 random samples, 1 extremes, 2 and 3 the worst case and its inverse.
    Picture(int w_, int h_, std::mt19937& rng, int kind)
        : w(w_), h(h_), tight(size_t(w_ * h_)), padded(size_t((w_ + 2 * kBorder) * (h_ + 2 * kBorder)))
    {
        if (kind >= 2)
            fill_worst(&tight, w, kind == 3);
        else
            fill(&tight, rng, kind == 1);
        const int ps = w + 2 * kBorder;
        for (int y = 0; y < h + 2 * kBorder; y++)
            for (int x = 0; x < ps; x++)
                padded[size_t(y * ps + x)] =
                    tight[size_t(std::clamp(y - kBorder, 0, h - 1) * w + std::clamp(x - kBorder, 0, w - 1))];
        surf.stride_y = int16_t(ps);
        surf.y = padded.data() + kBorder * ps + kBorder;
        // Chroma prediction reads the same samples as a chroma plane.
        surf.stride_uv = surf.stride_y;
        surf.u = surf.v = surf.y;
    }
    h264_encoder_luma_plane plane() const { return {tight.data(), w, w, h}; }
};

// Runs body with the plain kernels and, when the processor has them, the vector ones.
template <typename Body> void for_each_kernel_set(Body body)
{
    h264_encoder_mc_setup(ZQ_CPU_CAP_SSE2);
    body("plain");
    if (has_ssse3()) {
        h264_encoder_mc_setup(ZQ_CPU_CAP_SSSE3 | ZQ_CPU_CAP_SSE2);
        body("ssse3");
    }
    h264_encoder_mc_setup(zq_cpu_get_caps());
}

} // namespace

// Every phase at positions inside, across the edges of and wholly outside
// the picture equals the standard's prediction from the edge-extended copy.
TEST(H264EncoderKernels, LumaPredictionClampsAtTheEdgesLikeAnExtendedPicture)
{
    std::mt19937 rng(7);
    for (const int kind : {0, 1, 2, 3}) {
        Picture pic(48, 32, rng, kind);
        const h264_encoder_luma_plane plane = pic.plane();
        for_each_kernel_set([&](const char* kernels) {
            for (int by = -24; by <= pic.h + 8; by += 5)
                for (int bx = -24; bx <= pic.w + 8; bx += 7)
                    for (int phase = 0; phase < 16; phase++) {
                        const int mvx = 4 * bx + (phase & 3), mvy = 4 * by + (phase >> 2);
                        uint8_t got[16 * 16], want[16 * 16];
                        h264_encoder_luma_16x16(&plane, 0, 0, mvx, mvy, got, 16);
                        videosurface* refs[1] = {&pic.surf};
                        h264_luma_prediction_slow(refs, 0, 0, 0, h264_pack_mv(mvx, mvy, 0), want, 16, 16, 16);
                        ASSERT_EQ(0, memcmp(got, want, sizeof got))
                            << kernels << " fill " << kind << " at " << bx << "," << by << " phase " << phase;
                    }
        });
    }
}

// One set of half planes serves every quarter position within a sample of
// its block, above-left included, both as a prediction and as the SADs of
// that prediction.
TEST(H264EncoderKernels, HalfPlanesGiveEveryNearbyQuarterPosition)
{
    std::mt19937 rng(11);
    h264_mem_init();
    std::vector<uint8_t> source(256);
    fill(&source, rng, false);
    for (const int kind : {0, 1, 2, 3}) {
        Picture pic(64, 48, rng, kind);
        const h264_encoder_luma_plane plane = pic.plane();
        for_each_kernel_set([&](const char* kernels) {
            // Interior blocks are read in place, the others through the window.
            for (const auto& at : {std::pair{24, 16}, std::pair{3, 3}, std::pair{45, 29}, std::pair{0, 40}}) {
                h264_encoder_half_planes planes;
                h264_encoder_half_planes_at(&plane, at.first, at.second, &planes);
                for (int qy = -4; qy <= 3; qy++)
                    for (int qx = -4; qx <= 3; qx++) {
                        uint8_t got[16 * 16], want[16 * 16];
                        h264_encoder_predict_from_planes(&planes, qx, qy, got, 16);
                        videosurface* refs[1] = {&pic.surf};
                        h264_luma_prediction_slow(refs, 0, at.first, at.second, h264_pack_mv(qx, qy, 0), want, 16, 16,
                                                  16);
                        ASSERT_EQ(0, memcmp(got, want, sizeof got)) << kernels << " fill " << kind << " block "
                                                                     << at.first << "," << at.second << " offset "
                                                                     << qx << "," << qy;
                        const h264_sad_quad sad = h264_encoder_sad_from_planes(&planes, qx, qy, source.data());
                        const h264_sad_quad sad_want = h264_sad_16x16_qpel_kernels[0](want, 16, source.data());
                        for (int l = 0; l < 4; l++)
                            ASSERT_EQ(sad.lane[l], sad_want.lane[l]) << kernels << " offset " << qx << "," << qy;
                    }
            }
        });
    }
}

TEST(H264EncoderKernels, ChromaPredictionClampsAtTheEdgesLikeAnExtendedPicture)
{
    std::mt19937 rng(3);
    for (const int kind : {0, 1}) {
        Picture pic(24, 16, rng, kind);
        const h264_encoder_luma_plane plane = pic.plane();
        for_each_kernel_set([&](const char* kernels) {
            for (int by = -12; by <= pic.h + 4; by += 3)
                for (int bx = -12; bx <= pic.w + 4; bx += 3)
                    for (int phase = 0; phase < 64; phase += 3) {
                        const int mvx = 8 * bx + (phase & 7), mvy = 8 * by + (phase >> 3);
                        uint8_t got[8 * 8], want_u[8 * 8], want_v[8 * 8];
                        h264_encoder_chroma_8x8(&plane, 0, 0, mvx, mvy, got, 8);
                        videosurface* refs[1] = {&pic.surf};
                        h264_chroma_prediction_slow(refs, 0, 0, 0, h264_pack_mv(mvx, mvy, 0), want_u, want_v, 8, 8,
                                                    8);
                        ASSERT_EQ(0, memcmp(got, want_u, sizeof got))
                            << kernels << " fill " << kind << " at " << bx << "," << by << " phase " << phase;
                    }
        });
    }
}

// The vector luma prediction of the dispatch table equals the plain one for
// every block size up to 16x16 and every phase, reading no sample outside
// the reach of the six-tap filter: each block's reference is a buffer of
// exactly that reach, so the sanitiser stops any read beyond it.
TEST(H264EncoderKernels, VectorLumaPredictionEqualsThePlainOneWithinTheFilterReach)
{
    if (!has_ssse3())
        GTEST_SKIP() << "no SSSE3";
    std::mt19937 rng(13);
    const int sizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    for (const int kind : {0, 1, 2})
        for (const auto& size : sizes)
            for (int phase = 0; phase < 16; phase++) {
                const int w = size[0], h = size[1], rs = w + 5;
                std::vector<uint8_t> reach(size_t(rs * (h + 5)));
                if (kind == 2)
                    fill_worst(&reach, rs, phase % 2 == 1);
                else
                    fill(&reach, rng, kind == 1);
                videosurface surf{};
                surf.stride_y = int16_t(rs);
                // The block's whole sample (0, 0) sits two samples in.
                surf.y = reach.data() + 2 * rs + 2;
                videosurface* refs[2] = {nullptr, &surf};
                const uint32_t mv = h264_pack_mv(phase & 3, phase >> 2, 1);
                uint8_t got[16 * 16], want[16 * 16];
                memset(got, 0, sizeof got);
                memset(want, 0, sizeof want);
                h264_luma_prediction_ssse3(refs, 0, 0, 0, mv, got, 16, w, h);
                h264_luma_prediction_slow(refs, 0, 0, 0, mv, want, 16, w, h);
                ASSERT_EQ(0, memcmp(got, want, sizeof got)) << w << "x" << h << " fill " << kind << " phase " << phase;
            }
    // A missing reference gives 128 like the plain version.
    videosurface* none[2] = {nullptr, nullptr};
    uint8_t block[16 * 16];
    h264_luma_prediction_ssse3(none, 0, 0, 0, h264_pack_mv(1, 1, 1), block, 16, 16, 16);
    for (uint8_t b : block)
        ASSERT_EQ(b, 128);
}

// The vector SADs at every phase and of four positions at once equal the
// plain ones, lane for lane, on random and extreme blocks.
TEST(H264EncoderKernels, VectorSadsEqualThePlainOnes)
{
    if (!has_ssse3())
        GTEST_SKIP() << "no SSSE3";
    std::mt19937 rng(5);
    for (const bool extreme : {false, true}) {
        const int s = 40;
        std::vector<uint8_t> ref(size_t(s * 40)), src(256);
        for (int round = 0; round < 20; round++) {
            fill(&ref, rng, extreme);
            fill(&src, rng, extreme && round % 2 == 0);
            if (round == 0) {
                // The largest quadrant sums: every difference 255.
                std::fill(ref.begin(), ref.end(), 255);
                std::fill(src.begin(), src.end(), 0);
            }
            for (int phase = 0; phase < 16; phase++) {
                const uint8_t* p = ref.data() + (rng() % 8) * s + rng() % 8;
                const h264_sad_quad want = h264_sad_16x16_qpel_kernels[phase](p, s, src.data());
                const h264_sad_quad got = h264_sad_16x16_qpel_ssse3[phase](p, s, src.data());
                for (int l = 0; l < 4; l++)
                    ASSERT_EQ(got.lane[l], want.lane[l]) << "phase " << phase << " lane " << l;
                if (round == 0 && phase == 0)
                    EXPECT_EQ(want.lane[0], 64u * 255u);
            }
            const uint8_t* blocks[4];
            for (auto& b : blocks)
                b = ref.data() + (rng() % 20) * s + rng() % 20;
            h264_sad_quad want[4], got[4];
            h264_sad_16x16_x4(blocks, s, src.data(), 0, want);
            const h264_sad_quad first = h264_sad_16x16_x4_ssse3(blocks, s, src.data(), 0, got);
            EXPECT_EQ(first.lane[2], got[0].lane[2]);
            for (int i = 0; i < 4; i++)
                for (int l = 0; l < 4; l++)
                    ASSERT_EQ(got[i].lane[l], want[i].lane[l]) << "position " << i << " lane " << l;
        }
    }
}

// The processor's table takes the vector SADs; limited capabilities keep the plain ones.
TEST(H264EncoderKernels, DispatchChoosesTheSadsByCapability)
{
    h264_mem_init();
    const h264_dispatch saved = h264_dispatch_table;
    h264_setup_dispatch(ZQ_CPU_CAP_SSE2);
    EXPECT_EQ(h264_dispatch_table.sad_16x16_x4, &h264_sad_16x16_x4);
    EXPECT_EQ(h264_dispatch_table.luma_prediction, &h264_luma_prediction_slow);
    EXPECT_EQ(h264_dispatch_table.sad_16x16_qpel[10], h264_sad_16x16_qpel_kernels[10]);
    EXPECT_EQ(h264_encoder_mc.half_planes, &h264_encoder_half_planes_slow);
    EXPECT_EQ(h264_encoder_mc.chroma_8x8, &h264_encoder_chroma_8x8_slow);
    // The vector kernels are built for SSE4.1 too: SSSE3 alone is not enough.
    h264_setup_dispatch(ZQ_CPU_CAP_SSE2 | ZQ_CPU_CAP_SSSE3);
    EXPECT_EQ(h264_dispatch_table.sad_16x16_x4, &h264_sad_16x16_x4);
    EXPECT_EQ(h264_encoder_mc.half_planes, &h264_encoder_half_planes_slow);
    h264_setup_dispatch(ZQ_CPU_CAP_SSE2 | ZQ_CPU_CAP_SSSE3 | ZQ_CPU_CAP_SSE41);
    EXPECT_EQ(h264_dispatch_table.sad_16x16_x4, &h264_sad_16x16_x4_ssse3);
    EXPECT_EQ(h264_dispatch_table.sad_16x16_qpel[10], h264_sad_16x16_qpel_ssse3[10]);
    EXPECT_EQ(h264_encoder_mc.half_planes, &h264_encoder_half_planes_ssse3);
    EXPECT_EQ(h264_encoder_mc.average_16x16, &h264_encoder_average_16x16_ssse3);
    EXPECT_EQ(h264_dispatch_table.luma_prediction, &h264_luma_prediction_ssse3);
    h264_dispatch_table = saved;
    h264_encoder_mc_setup(zq_cpu_get_caps());
}

namespace {

bool has_avx2()
{
    zq_cpu_info(nullptr);
    return (zq_cpu_get_caps() & ZQ_CPU_CAP_AVX2) != 0;
}

// Samples of the AVX2 kernel tests: random, the extremes 0 and 255 mixed,
// all 255 or all 0 (against each other the largest differences), and the
// six-tap worst case.
enum class Fill { Random, Extremes, White, Black, Worst };
constexpr Fill kFills[] = {Fill::Random, Fill::Extremes, Fill::White, Fill::Black, Fill::Worst};

void fill_as(std::vector<uint8_t>* v, int w, std::mt19937& rng, Fill f)
{
    switch (f) {
    case Fill::Random: fill(v, rng, false); break;
    case Fill::Extremes: fill(v, rng, true); break;
    case Fill::White: std::fill(v->begin(), v->end(), uint8_t(255)); break;
    case Fill::Black: std::fill(v->begin(), v->end(), uint8_t(0)); break;
    case Fill::Worst: fill_worst(v, w, rng() & 1); break;
    }
}

// A buffer of exactly the samples a kernel may read: rows above .. below
// and columns left .. right around sample (0, 0) at row step s (at least
// the width, plus an odd pad so the rows are not aligned); the sanitiser
// stops any read outside it. pad shifts the whole area off alignment.
struct Reach
{
    std::vector<uint8_t> bytes;
    int s;
    const uint8_t* origin;
    Reach(int above, int below, int left, int right, int extra, int pad, std::mt19937& rng, Fill f)
    {
        const int w = left + right + 1;
        s = w + extra;
        bytes.resize(size_t(pad + (above + below) * s + w));
        fill_as(&bytes, s, rng, f);
        origin = bytes.data() + pad + above * s + left;
    }
};

} // namespace

// Every phase of the AVX2 quadrant SADs equals the plain one, lane for lane,
// over random, extreme and flat blocks against random and flat sources, at
// row steps from the block's own width up and at unaligned addresses,
// reading no sample beyond the 17x17 area a phase may use.
TEST(H264EncoderKernels, Avx2QuarterSampleSadsEqualThePlainOnes)
{
    if (!has_avx2())
        GTEST_SKIP() << "no AVX2";
    h264_mem_init();
    std::mt19937 rng(21);
    int round = 0;
    for (const Fill fr : kFills)
        for (const Fill fs : {Fill::Random, Fill::Black, Fill::White})
            for (const int extra : {0, 7, 64, 1280 - 17})
                for (int phase = 0; phase < 16; phase++, round++) {
                    Reach ref(0, 16, 0, 16, extra, round % 32, rng, fr);
                    std::vector<uint8_t> source(256 + 32);
                    fill_as(&source, 16, rng, fs);
                    // The source copy sits at an address the kernels may not assume aligned.
                    const uint8_t* src = source.data() + (round % 3 == 0 ? 0 : 1 + round % 31);
                    const h264_sad_quad want = h264_sad_16x16_qpel_kernels[phase](ref.origin, ref.s, src);
                    const h264_sad_quad got = h264_sad_16x16_qpel_avx2[phase](ref.origin, ref.s, src);
                    for (int l = 0; l < 4; l++)
                        ASSERT_EQ(got.lane[l], want.lane[l])
                            << "phase " << phase << " lane " << l << " step " << ref.s << " fill " << int(fr);
                    if (fr == Fill::White && fs == Fill::Black)
                        ASSERT_EQ(got.lane[0], 64u * 255u);
                }
}

// The AVX2 half planes equal the plain ones for every mask of planes over
// the 18x18 area, from exactly the reach the kernels may read (rows -3 .. 19,
// columns -3 .. 22), at several row steps and unaligned addresses, on
// random, extreme, flat and worst-case samples; planes outside the mask are
// left as they were.
TEST(H264EncoderKernels, Avx2HalfPlanesEqualThePlainOnes)
{
    if (!has_avx2())
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(23);
    int round = 0;
    for (const Fill f : kFills)
        for (const int extra : {0, 5, 32, 1920 - 26})
            for (int which = 1; which <= H264_ENCODER_PLANES_ALL; which++, round++) {
                Reach reach(3, 19, 3, 22, extra, round % 32, rng, f);
                h264_encoder_half_planes want, got;
                memset(&want, 0x5a, sizeof want);
                memset(&got, 0x5a, sizeof got);
                h264_encoder_half_planes_slow(reach.origin, reach.s, which, &want);
                h264_encoder_half_planes_avx2(reach.origin, reach.s, which, &got);
                const uint8_t* planes_want[3] = {want.b, want.h, want.j};
                const uint8_t* planes_got[3] = {got.b, got.h, got.j};
                for (int p = 0; p < 3; p++) {
                    // The plain kernel writes only the 18 columns of each row.
                    for (int y = 0; y < 18; y++)
                        ASSERT_EQ(0, memcmp(planes_want[p] + y * 32, planes_got[p] + y * 32, 18))
                            << "plane " << p << " row " << y << " mask " << which << " fill " << int(f) << " step "
                            << reach.s;
                    if (!(which & (1 << p)))
                        ASSERT_EQ(planes_got[p][0], 0x5a) << "plane " << p << " written outside mask " << which;
                }
                ASSERT_EQ(got.g, reach.origin);
                ASSERT_EQ(got.gs, reach.s);
            }
}

// The AVX2 transform of 4x4, 8x8 and 16x16 areas equals the plain one on
// random, extreme and flat source against prediction (differences of
// +-255 in every block), at unaligned addresses and several row steps.
TEST(H264EncoderKernels, Avx2ResidualTransformEqualsThePlainOne)
{
    if (!has_avx2())
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(29);
    int round = 0;
    for (const int size : {4, 8, 16})
        for (const Fill fs : kFills)
            for (const Fill fp : kFills)
                for (const int extra : {0, 3, 48}) {
                    round++;
                    Reach src(0, size - 1, 0, size - 1, extra, round % 32, rng, fs);
                    Reach pred(0, size - 1, 0, size - 1, extra + round % 5, (round * 7) % 32, rng, fp);
                    int16_t want[16][16], got[16][16];
                    memset(want, 0x33, sizeof want);
                    memset(got, 0x33, sizeof got);
                    h264_encoder_transform_blocks_slow(src.origin, src.s, pred.origin, pred.s, size, want);
                    h264_encoder_transform_blocks_avx2(src.origin, src.s, pred.origin, pred.s, size, got);
                    ASSERT_EQ(0, memcmp(want, got, sizeof want))
                        << size << "x" << size << " fills " << int(fs) << "," << int(fp) << " steps " << src.s << ","
                        << pred.s;
                }
}

namespace {

// Quantisers of QP 0, 12, 26, 37 and 51 (multipliers of positions (0, 0),
// (1, 1) and the rest for QP % 6, shift 15 + QP / 6), the extreme
// multipliers, and rounding from none to a whole step (-1: random per
// position), calling body with each.
template <typename Body> void for_each_quantiser(std::mt19937& rng, Body body)
{
    struct Quantiser
    {
        int mul[3];
        int shift;
    };
    const Quantiser quantisers[] = {
        {{13107, 5243, 8066}, 15}, {{13107, 5243, 8066}, 17}, {{8192, 3355, 5243}, 19}, {{11916, 4660, 7490}, 21},
        {{9362, 3647, 5825}, 23},  {{32767, 32767, 32767}, 15}, {{1, 1, 1}, 24},
    };
    const int32_t roundings[] = {0, 65536 / 6, 65536 / 3, 65536, -1};
    for (const Quantiser& qz : quantisers)
        for (const int32_t r : roundings) {
            int mul[16];
            int32_t rounding[16];
            for (int i = 0; i < 16; i++) {
                const int x = i & 3, y = i >> 2;
                mul[i] = qz.mul[(x % 2 == 0 && y % 2 == 0) ? 0 : (x % 2 == 1 && y % 2 == 1) ? 1 : 2];
                rounding[i] = r >= 0 ? r : int32_t(rng() % 65537);
            }
            h264_encoder_quantiser q;
            h264_encoder_quantiser_set(&q, mul, qz.shift, rounding);
            body(q, "shift " + std::to_string(qz.shift) + " rounding " + std::to_string(r));
        }
}

} // namespace

// The AVX2 transform and quantisation of a 16x16 area equals the plain one,
// levels and mask of coded blocks, with each test quantiser on random,
// extreme and flat areas: differences of +-255 throughout give the largest
// coefficients and levels at the cap.
TEST(H264EncoderKernels, Avx2TransformQuantiseEqualsThePlainOne)
{
    if (!has_avx2())
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(31);
    int round = 0;
    for_each_quantiser(rng, [&](const h264_encoder_quantiser& q, const std::string& name) {
        for (const Fill fs : kFills)
            for (const Fill fp : {Fill::Random, Fill::Extremes, Fill::White, Fill::Black}) {
                round++;
                Reach src(0, 15, 0, 15, round % 3 == 0 ? 0 : 17, round % 32, rng, fs);
                Reach pred(0, 15, 0, 15, round % 2 == 0 ? 0 : 9, (round * 5) % 32, rng, fp);
                int16_t want[16][16], got[16][16];
                memset(got, 0x55, sizeof got);
                const uint32_t want_mask =
                    h264_encoder_transform_quantise_16x16_slow(src.origin, src.s, pred.origin, pred.s, &q, want);
                const uint32_t got_mask =
                    h264_encoder_transform_quantise_16x16_avx2(src.origin, src.s, pred.origin, pred.s, &q, got);
                ASSERT_EQ(got_mask, want_mask) << name << " fills " << int(fs) << "," << int(fp);
                ASSERT_EQ(0, memcmp(want, got, sizeof want)) << name << " fills " << int(fs) << "," << int(fp);
            }
    });
}

// The AVX2 transform with AC quantisation of 8x8 and 16x16 areas
// equals the plain one: DC coefficients, AC levels (DC level 0) and the mask
// of blocks with AC levels, over the same quantisers and fills.
TEST(H264EncoderKernels, Avx2TransformQuantiseAcEqualsThePlainOne)
{
    if (!has_avx2())
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(37);
    int round = 0;
    for_each_quantiser(rng, [&](const h264_encoder_quantiser& q, const std::string& name) {
        for (const int size : {8, 16})
            for (const Fill fs : kFills)
                for (const Fill fp : {Fill::Random, Fill::Extremes, Fill::White, Fill::Black}) {
                    round++;
                    Reach src(0, size - 1, 0, size - 1, round % 3 == 0 ? 0 : 17, round % 32, rng, fs);
                    Reach pred(0, size - 1, 0, size - 1, round % 2 == 0 ? 0 : 9, (round * 5) % 32, rng, fp);
                    int16_t want[16][16], got[16][16], want_dc[16], got_dc[16];
                    memset(want, 0x55, sizeof want);
                    memset(got, 0x55, sizeof got);
                    memset(want_dc, 0x55, sizeof want_dc);
                    memset(got_dc, 0x55, sizeof got_dc);
                    const uint32_t want_mask = h264_encoder_transform_quantise_ac_slow(
                        src.origin, src.s, pred.origin, pred.s, size, &q, want_dc, want);
                    const uint32_t got_mask = h264_encoder_transform_quantise_ac_avx2(
                        src.origin, src.s, pred.origin, pred.s, size, &q, got_dc, got);
                    const std::string what =
                        name + " size " + std::to_string(size) + " fills " + std::to_string(int(fs)) + "," +
                        std::to_string(int(fp));
                    ASSERT_EQ(got_mask, want_mask) << what;
                    ASSERT_EQ(0, memcmp(want_dc, got_dc, sizeof want_dc)) << what;
                    ASSERT_EQ(0, memcmp(want, got, sizeof want)) << what;
                }
    });
}

// Adding DC values to 4x4, 8x8 and 16x16 areas equals the plain version for
// values at both ends of 16 bits (so the rounding of the largest ones and
// the clip at 0 and 255 are exercised) and random ones, on random and flat
// areas at several row steps and unaligned addresses.
TEST(H264EncoderKernels, Avx2AddDcEqualsThePlainOne)
{
    if (!has_avx2())
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(41);
    const int16_t edges[] = {-32768, 32767, -32767, 32735, 32736, -33, -32, -31, 31, 32, 0, 16000, -16000, 95, -97, 1};
    int round = 0;
    for (const int size : {4, 8, 16})
        for (const Fill f : {Fill::Random, Fill::Extremes, Fill::White, Fill::Black})
            for (const int extra : {0, 5, 40})
                for (int kind = 0; kind < 3; kind++, round++) {
                    Reach want(0, size - 1, 0, size - 1, extra, round % 32, rng, f);
                    Reach got = want;
                    got.origin = got.bytes.data() + (want.origin - want.bytes.data());
                    int16_t dc[16];
                    for (int i = 0; i < 16; i++)
                        dc[i] = kind == 0 ? edges[(i + round) % 16] : int16_t(kind == 1 ? rng() : rng() % 2001 - 1000);
                    h264_encoder_add_dc_slow(const_cast<uint8_t*>(want.origin), want.s, size, dc);
                    h264_encoder_add_dc_avx2(const_cast<uint8_t*>(got.origin), got.s, size, dc);
                    ASSERT_EQ(want.bytes, got.bytes) << "size " << size << " fill " << int(f) << " kind " << kind;
                }
}

// With AVX2 the tables take the AVX2 kernels; a processor with SSSE3 alone
// keeps the SSSE3 ones, so the process runs without AVX2.
TEST(H264EncoderKernels, DispatchChoosesTheAvx2KernelsByCapability)
{
    h264_mem_init();
    const h264_dispatch saved = h264_dispatch_table;
    const unsigned ssse3 = ZQ_CPU_CAP_SSE2 | ZQ_CPU_CAP_SSSE3 | ZQ_CPU_CAP_SSE41;
    h264_setup_dispatch(ssse3);
    EXPECT_EQ(h264_dispatch_table.sad_16x16_qpel[5], h264_sad_16x16_qpel_ssse3[5]);
    EXPECT_EQ(h264_encoder_mc.half_planes, &h264_encoder_half_planes_ssse3);
    EXPECT_EQ(h264_encoder_residual.transform_blocks, &h264_encoder_transform_blocks_ssse3);
    EXPECT_EQ(h264_encoder_residual.transform_quantise_16x16, &h264_encoder_transform_quantise_16x16_ssse3);
    EXPECT_EQ(h264_encoder_residual.transform_quantise_ac, &h264_encoder_transform_quantise_ac_ssse3);
    EXPECT_EQ(h264_encoder_residual.add_dc, &h264_encoder_add_dc_ssse3);
    h264_setup_dispatch(ssse3 | ZQ_CPU_CAP_AVX | ZQ_CPU_CAP_AVX2);
    EXPECT_EQ(h264_dispatch_table.sad_16x16_qpel[5], h264_sad_16x16_qpel_avx2[5]);
    EXPECT_EQ(h264_dispatch_table.sad_16x16_alt, h264_sad_16x16_qpel_avx2[0]);
    EXPECT_EQ(h264_encoder_mc.half_planes, &h264_encoder_half_planes_avx2);
    EXPECT_EQ(h264_encoder_residual.transform_blocks, &h264_encoder_transform_blocks_avx2);
    EXPECT_EQ(h264_encoder_residual.transform_quantise_16x16, &h264_encoder_transform_quantise_16x16_avx2);
    EXPECT_EQ(h264_encoder_residual.transform_quantise_ac, &h264_encoder_transform_quantise_ac_avx2);
    EXPECT_EQ(h264_encoder_residual.add_dc, &h264_encoder_add_dc_avx2);
    // The whole-sample SADs stay SSSE3: the AVX2 forms did not measure faster.
    EXPECT_EQ(h264_dispatch_table.sad_16x16_x4, &h264_sad_16x16_x4_ssse3);
    h264_dispatch_table = saved;
    h264_encoder_mc_setup(zq_cpu_get_caps());
    h264_encoder_residual_setup(zq_cpu_get_caps());
}
