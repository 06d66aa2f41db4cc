/*
 * Checks the H.264 prediction code: luma and chroma motion compensation, intra 4x4, 8x8, 16x16 and
 * chroma prediction, weighted prediction, CPU dispatch selection and reference picture resizing.
 * Most tests run a plain per-sample version and a vector or table version on identical copies of
 * the same input and require byte-identical output. The inputs are random noise or random mixes of
 * two extreme values. The remaining tests compare single samples with values worked out by hand
 * from the standard's formulas. RefPicture supplies padded reference planes and IntraArea supplies
 * a neighbourhood buffer. Fixed rng seeds make every run reproduce the same inputs. The dispatch
 * tests save and restore the process-wide dispatch table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_dispatch_avx2.h"
#include "media/video/h264/h264_encoder_sad.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/h264_predict.h"
#include "media/video/h264/h264_transform.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// A 4:2:0 reference picture with a wide border, so motion vectors may point
// well outside the picture without leaving the buffers.
struct RefPicture
{
    // Luma gets a 32-sample border on every side. Each chroma plane is allocated 32 samples wider
    // and taller than its 32x32 picture, which gives a 16-sample border per side.
    static constexpr int kW = 64, kH = 64, kPad = 32;
    std::vector<uint8_t> y, u, v;
    videosurface surf{};

    // With extreme >= 0, each sample is either extreme or 255 - extreme, chosen by a random bit;
    // extreme 1 gives only 1 and 254. With the default -1, samples are uniform noise.
    explicit RefPicture(std::mt19937& rng, int extreme = -1)
        : y(size_t((kW + 2 * kPad) * (kH + 2 * kPad))), u(size_t((kW / 2 + kPad) * (kH / 2 + kPad))), v(u.size())
    {
        for (auto* plane : {&y, &u, &v})
            for (auto& b : *plane)
                b = extreme >= 0 ? uint8_t((rng() & 1) ? extreme : 255 - extreme) : uint8_t(rng());
        // Strides span picture plus both borders: 64 + 64 = 128 for luma and 32 + 32 = 64 for
        // chroma.
        surf.stride_y = int16_t(kW + 2 * kPad);
        surf.stride_uv = int16_t(kW / 2 + kPad);
        // Points y at the first picture sample, 32 rows and 32 columns into the buffer, so offsets
        // down to -32 in either direction stay inside it.
        surf.y = y.data() + kPad * surf.stride_y + kPad;
        // Chroma origins sit 16 rows and 16 columns in, matching the 16-sample chroma border.
        surf.u = u.data() + (kPad / 2) * surf.stride_uv + kPad / 2;
        surf.v = v.data() + (kPad / 2) * surf.stride_uv + kPad / 2;
    }
};

// Direct 6-tap reference values of 8.4.2.2.1 at one position, for a handful of checks.
int tap(const uint8_t* q, int step)
{
    // Unscaled six-tap sum (1, -5, 20, 20, -5, 1) over q[-2*step] .. q[3*step], giving the half
    // sample between q[0] and q[step]. Use step 1 for horizontal and the stride for vertical. The
    // range is -2550 .. 10710 for 8-bit input.
    return q[-2 * step] - 5 * q[-step] + 20 * q[0] + 20 * q[step] - 5 * q[2 * step] + q[3 * step];
}
int clip(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// A neighbourhood buffer for intra prediction: the block at (8, 8) of a 32x32 area.
struct IntraArea
{
    // 32x32 samples with the block at (8, 8): 8 neighbours to the left and above, and columns up
    // to 23 in the row above for an 8x8 block's above-right samples.
    uint8_t buf[32 * 32];
    static constexpr int kS = 32;
    // Pointer to the block's top-left sample; neighbours are at negative offsets from it.
    uint8_t* block() { return buf + 8 * kS + 8; }
    void randomise(std::mt19937& rng, int extreme = -1)
    {
        for (auto& b : buf)
            b = extreme >= 0 ? uint8_t((rng() & 1) ? extreme : 255 - extreme) : uint8_t(rng());
    }
};

// The decoder's luma block kernels: the plain-vector one and, where the
// processor has AVX2, the wide one.
std::vector<h264_mc_luma_fn> luma_block_kernels()
{
    // The plain kernel is always tested; the AVX2 one is added only when the running CPU reports
    // AVX2.
    std::vector<h264_mc_luma_fn> kernels{h264_mc_luma};
    // Called before zq_cpu_get_caps, as every capability check in this file does.
    zq_cpu_info(nullptr);
    if (zq_cpu_get_caps() & ZQ_CPU_CAP_AVX2)
        kernels.push_back(h264_mc_luma_avx2);
    return kernels;
}

} // namespace

TEST(H264Luma, NullReferenceFills128)
{
    // Prefilled with 7, so any sample the prediction leaves unwritten would fail the 128 check.
    std::vector<uint8_t> dst(16 * 16, 7);
    videosurface* refs[16] = {};
    // The packed vector's third argument is the reference index (2 here), and that entry is null.
    // The whole 16x16 block must fall back to mid-grey 128.
    h264_luma_prediction_slow(refs, 0, 0, 0, h264_pack_mv(5, -3, 2), dst.data(), 16, 16, 16);
    for (uint8_t b : dst)
        EXPECT_EQ(b, 128);
}

TEST(H264Luma, FractionsFollowTheSixTapFilter)
{
    std::mt19937 rng(1);
    RefPicture ref(rng);
    videosurface* refs[16] = {};
    refs[3] = &ref.surf;
    const int s = ref.surf.stride_y;
    // Block at (8, 4) with whole-sample vector part (-3, 2). Each fraction is added to 4 * ix and
    // 4 * iy below.
    const int x = 8, y = 4, ix = -3, iy = 2;
    // G is the whole sample the vector's integer part lands on; every expected value is built from
    // its neighbourhood.
    const uint8_t* G = ref.surf.y + (y + iy) * s + x + ix;
    // b is the horizontal half sample between G[0] and G[1], and h is the vertical half sample
    // between G[0] and G[s]. Each is rounded with +16 >> 5 and clipped.
    const int b = clip((tap(G, 1) + 16) >> 5), h = clip((tap(G, s) + 16) >> 5);
    // j, the centre half sample, applies the vertical six taps to six unrounded horizontal sums.
    // This scales by 32 * 32, hence the rounding of +512 >> 10.
    int jsum = 0;
    const int k[6] = {1, -5, 20, 20, -5, 1};
    for (int i = 0; i < 6; i++)
        jsum += k[i] * tap(G + (i - 2) * s, 1);
    const int j = clip((jsum + 512) >> 10);
    // s_below is the horizontal half sample one row down, and m_right is the vertical half sample
    // one column right. Quarter samples on the far side of b, h and j need them.
    const int s_below = clip((tap(G + s, 1) + 16) >> 5), m_right = clip((tap(G + 1, s) + 16) >> 5);
    // Indexed by f = xFrac + 4 * yFrac. Quarter positions average their two nearest whole or half
    // samples, rounding up. For example, f = 1 averages G and b, f = 5 averages b and h
    // diagonally, and f = 15 averages m_right and s_below.
    const int expected[16] = {G[0],
                              (G[0] + b + 1) >> 1,
                              b,
                              (G[1] + b + 1) >> 1,
                              (G[0] + h + 1) >> 1,
                              (b + h + 1) >> 1,
                              (b + j + 1) >> 1,
                              (b + m_right + 1) >> 1,
                              h,
                              (h + j + 1) >> 1,
                              j,
                              (j + m_right + 1) >> 1,
                              (G[s] + h + 1) >> 1,
                              (h + s_below + 1) >> 1,
                              (j + s_below + 1) >> 1,
                              (m_right + s_below + 1) >> 1};
    for (int f = 0; f < 16; f++) {
        uint8_t out = 0;
        // A single 1x1 sample per fraction. For f = 6 the vector is (4 * -3 + 2, 4 * 2 + 1) =
        // (-10, 9) with reference index 3.
        h264_luma_prediction_slow(refs, 0, x, y, h264_pack_mv(4 * ix + (f & 3), 4 * iy + (f >> 2), 3), &out, 1, 1, 1);
        EXPECT_EQ(out, expected[f]) << "fraction " << (f & 3) << "," << (f >> 2);
    }
}

// The decoder's vector block kernel against the plain per-sample filter:
// every fraction and partition size, on noise and on 0/255 and 1/254
// patterns that take the intermediate sums to their extremes and the
// results to both clipping ends.
TEST(H264Luma, DecoderBlockKernelMatchesPlain)
{
    // The seven luma partition sizes, from 16x16 down to 4x4.
    const int sizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    std::mt19937 rng(5);
    for (h264_mc_luma_fn kernel : luma_block_kernels())
    for (int extreme : {-1, 0, 1})
        for (int round = 0; round < 3; round++) {
            RefPicture ref(rng, extreme);
            videosurface* refs[1] = {&ref.surf};
            const int s = ref.surf.stride_y;
            for (const auto& size : sizes)
                for (int f = 0; f < 16; f++) {
                    const int w = size[0], h = size[1];
                    // Whole-sample offsets that reach into the border on every side.
                    const int x = 16 * int(rng() % 4) - 16 + int(rng() % 9), y = 16 * int(rng() % 4) - 16 + int(rng() % 9);
                    // Whole-sample parts from -4 to 4 with the fraction taken from f, so all 16
                    // fractions are covered for every size.
                    const int mvx = 4 * (int(rng() % 9) - 4) + (f & 3), mvy = 4 * (int(rng() % 9) - 4) + (f >> 2);
                    uint8_t want[16 * 16], got[16 * 16];
                    h264_luma_prediction_slow(refs, 0, x, y, h264_pack_mv(mvx, mvy, 0), want, 16, w, h);
                    // got is prefilled with 0xaa; only the first w bytes of each row are compared,
                    // so columns beyond w are ignored.
                    memset(got, 0xaa, sizeof got);
                    // The kernel takes a pointer to the integer-sample position plus the two
                    // fractions. Shifting and masking split negative vectors by floor: mvx = -13
                    // gives -13 >> 2 = -4 and -13 & 3 = 3, since -16 + 3 = -13.
                    kernel(ref.surf.y + (y + (mvy >> 2)) * s + x + (mvx >> 2), s, got, 16, w, h, mvx & 3, mvy & 3);
                    for (int r = 0; r < h; r++)
                        ASSERT_EQ(0, memcmp(want + 16 * r, got + 16 * r, size_t(w)))
                            << w << "x" << h << " fraction " << (f & 3) << "," << (f >> 2) << " row " << r
                            << " extreme " << extreme;
                }
        }
}

// The centre half sample where its vertical sum of horizontal sums leaves
// 16 bits on either side: rows whose horizontal sums are the largest (255
// under the positive taps, 0 under the negative ones) or the smallest,
// arranged so the vector kernel's 16-bit intermediate saturates.
TEST(H264Luma, CentreHalfSampleAtTheSumExtremes)
{
    std::mt19937 rng(9);
    // high puts 255 under the positive taps (1, 20, 20, 1) and 0 under the -5 taps, so its
    // horizontal sum is 42 * 255 = 10710. low gives -10 * 255 = -2550.
    const uint8_t high[6] = {255, 0, 255, 255, 0, 255}, low[6] = {0, 255, 0, 0, 255, 0};
    // Row kinds (true: largest sum) for rows -2 .. 3 around the sample.
    const bool above_range[6] = {true, false, true, true, false, true};
    // The reverse arrangement gives 42 * -2550 - 10 * 10710 = -214200, the lowest value the centre
    // sum can reach.
    const bool below_range[6] = {false, true, false, false, true, false};
    for (h264_mc_luma_fn kernel : luma_block_kernels())
    for (const bool* rows : {above_range, below_range})
        for (int size : {16, 8, 4}) {
            RefPicture ref(rng);
            videosurface* refs[1] = {&ref.surf};
            const int s = ref.surf.stride_y, x = 16, y = 16;
            for (int r = 0; r < 6; r++)
                memcpy(ref.surf.y + (y - 2 + r) * s + x - 2, rows[r] ? high : low, 6);
            for (int f = 0; f < 16; f++) {
                uint8_t want[16 * 16], got[16 * 16];
                // The vector has no whole-sample part, so f alone sets the fraction and the kernel
                // reads from (x, y) directly.
                h264_luma_prediction_slow(refs, 0, x, y, h264_pack_mv(f & 3, f >> 2, 0), want, 16, size, size);
                kernel(ref.surf.y + y * s + x, s, got, 16, size, size, f & 3, f >> 2);
                for (int r = 0; r < size; r++)
                    ASSERT_EQ(0, memcmp(want + 16 * r, got + 16 * r, size_t(size)))
                        << "size " << size << " fraction " << (f & 3) << "," << (f >> 2) << " row " << r
                        << (rows == above_range ? " above" : " below");
            }
        }
}

TEST(H264Chroma, NullReferenceAndIntegerCopy)
{
    std::mt19937 rng(2);
    RefPicture ref(rng);
    videosurface* refs[16] = {};
    uint8_t cb[64], cr[64];
    // The zero vector names reference index 0, which is null. Both versions report failure by
    // returning false.
    EXPECT_FALSE(h264_chroma_prediction_slow(refs, 0, 0, 0, 0, cb, cr, 8, 8, 8));
    EXPECT_FALSE(h264_chroma_prediction_ssse3(refs, 0, 0, 0, 0, cb, cr, 8, 8, 8));
    // Checked after both calls, which write the same buffers; the grey fill must hold for the last
    // writer.
    for (int i = 0; i < 64; i++)
        EXPECT_TRUE(cb[i] == 128 && cr[i] == 128);
    refs[0] = &ref.surf;
    // Block at luma (4, 2) is chroma (2, 1). Vector (16, -8) in luma quarters is (2, -1) whole
    // chroma samples. The result is a plain copy from chroma (4, 0), matching the indices below.
    ASSERT_TRUE(h264_chroma_prediction_slow(refs, 0, 4, 2, h264_pack_mv(16, -8, 0), cb, cr, 8, 8, 8));
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++) {
            EXPECT_EQ(cb[r * 8 + c], ref.surf.u[(1 - 1 + r) * ref.surf.stride_uv + 2 + 2 + c]);
            EXPECT_EQ(cr[r * 8 + c], ref.surf.v[(1 - 1 + r) * ref.surf.stride_uv + 2 + 2 + c]);
        }
}

// The vector chroma version against the plain one: every eighth-sample
// fraction and whole-sample vectors, widths 2 to 16, random and extreme samples.
TEST(H264Kernels, ChromaVectorMatchesPlain)
{
    std::mt19937 rng(3);
    for (int extreme : {-1, 0, 255}) {
        RefPicture ref(rng, extreme);
        videosurface* refs[16] = {};
        refs[5] = &ref.surf;
        for (int width : {2, 4, 8, 16})
            for (int height : {2, 4, 8})
                for (int f = 0; f < 72; f++) {
                    // The last eight: whole-sample vectors, which the vector version copies.
                    const int mvx = f < 64 ? int(rng() % 64) - 32 + (f & 7) - 8 * 2 : 8 * (int(rng() % 8) - 4);
                    const int mvy = f < 64 ? int(rng() % 64) - 32 + (f >> 3) : 8 * (int(rng() % 8) - 4);
                    // Reference index 5 selects refs[5], the only non-null entry.
                    const uint32_t mv = h264_pack_mv(mvx, mvy, 5);
                    uint8_t a[2][16 * 16], b[2][16 * 16];
                    // Both outputs start as 1 and the whole arrays are compared, so a version
                    // writing outside width x height would be caught.
                    memset(a, 1, sizeof a);
                    memset(b, 1, sizeof b);
                    ASSERT_TRUE(h264_chroma_prediction_slow(refs, 0, 16, 16, mv, a[0], a[1], 16, width, height));
                    ASSERT_TRUE(h264_chroma_prediction_ssse3(refs, 0, 16, 16, mv, b[0], b[1], 16, width, height));
                    ASSERT_EQ(memcmp(a, b, sizeof a), 0) << width << "x" << height << " mv " << mvx << "," << mvy;
                }
    }
}

// The decoder's plane-pointer chroma kernels against the plain one: every
// fraction, widths 2 to 8 and heights 2 to 8, on noise and on 0/255
// patterns that take the weighted sums to their largest.
TEST(H264Kernels, DecoderChromaKernelsMatchPlain)
{
    // The plain h264_mc_chroma is the reference; the SSSE3 kernel is always tested and the AVX2
    // one only on CPUs that report it.
    std::vector<h264_mc_chroma_fn> kernels{h264_mc_chroma_ssse3};
    zq_cpu_info(nullptr);
    if (zq_cpu_get_caps() & ZQ_CPU_CAP_AVX2)
        kernels.push_back(h264_mc_chroma_avx2);
    std::mt19937 rng(6);
    for (int extreme : {-1, 0, 255}) {
        RefPicture ref(rng, extreme);
        const int s = ref.surf.stride_uv;
        for (h264_mc_chroma_fn kernel : kernels)
            for (int width : {2, 4, 8})
                for (int height : {2, 4, 8})
                    for (int f = 0; f < 64; f++) {
                        // Offsets that reach into the border on every side.
                        const int at = (int(rng() % 33) - 16) * s + int(rng() % 33) - 16;
                        uint8_t a[2][16 * 8], b[2][16 * 8];
                        memset(a, 1, sizeof a);
                        memset(b, 1, sizeof b);
                        // f & 7 and f >> 3 run through all 64 eighth-sample fraction pairs exactly
                        // once per size.
                        h264_mc_chroma(ref.surf.u + at, ref.surf.v + at, s, a[0], a[1], 16, width, height, f & 7, f >> 3);
                        kernel(ref.surf.u + at, ref.surf.v + at, s, b[0], b[1], 16, width, height, f & 7, f >> 3);
                        ASSERT_EQ(memcmp(a, b, sizeof a), 0)
                            << width << "x" << height << " fraction " << (f & 7) << "," << (f >> 3);
                    }
    }
}

TEST(H264Kernels, ChromaEightRowsIsPiecewise)
{
    h264_mem_init();
    std::mt19937 rng(4);
    RefPicture ref(rng);
    videosurface* refs[16] = {&ref.surf};
    uint8_t a[2][8 * 16], b[2][8 * 16];
    const uint32_t mv = h264_pack_mv(-13, 21, 0);
    // The 8-row helper must give the same 16x8 output as the general version, with both vector
    // components fractional here.
    EXPECT_TRUE(h264_chroma_prediction_8_rows(refs, 0, 8, 8, mv, a[0], a[1], 16, 16));
    EXPECT_TRUE(h264_chroma_prediction_slow(refs, 0, 8, 8, mv, b[0], b[1], 16, 16, 8));
    EXPECT_EQ(memcmp(a, b, sizeof a), 0);
    // Emptying reference 0 must make the helper return false.
    refs[0] = nullptr;
    EXPECT_FALSE(h264_chroma_prediction_8_rows(refs, 0, 8, 8, mv, a[0], a[1], 16, 16));
}

// Every 8x8 intra mode with every availability combination, vector against plain.
TEST(H264Kernels, Intra8x8VectorMatchesPlain)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 30; round++)
        for (int mode = 0; mode <= 9; mode++)
            for (int avail = 0; avail < 16; avail++) {
                IntraArea base;
                // Rounds 0-9 use noise; rounds 10-29 use only 0 and 255 in random placement.
                base.randomise(rng, round < 10 ? -1 : (round < 20 ? 0 : 255));
                IntraArea a = base, b = base;
                // Availability bits: 1 left, 2 top, 4 top-left, 8 top-right; all 16 combinations
                // are covered for every mode.
                const bool l = avail & 1, t = avail & 2, tl = avail & 4, tr = avail & 8;
                int ra = h264_predict_intra_8x8_slow(a.block(), IntraArea::kS, mode, l, t, tl, tr);
                int rb = h264_predict_intra_8x8_ssse3(b.block(), IntraArea::kS, mode, l, t, tl, tr);
                // The return values must agree as well as the samples.
                ASSERT_EQ(ra, rb) << mode << " " << avail;
                // The whole 32x32 area is compared, so writes outside the block count as
                // mismatches.
                ASSERT_EQ(memcmp(a.buf, b.buf, sizeof a.buf), 0) << "mode " << mode << " avail " << avail;
            }
}

// The table and vector 4x4 predictions against the formulas evaluated
// sample by sample: every mode (and modes out of range, predicted as DC),
// every availability combination, random, flat and extreme neighbours;
// nothing outside the block may change.
TEST(H264Intra, FourByFourVersionsMatchFormulas)
{
    zq_cpu_info(nullptr);
    struct Version
    {
        const char* name;
        h264_intra_nxn_fn fn;
        // Versions whose instruction set the CPU lacks are skipped instead of failing.
        bool usable;
    };
    const Version versions[] = {
        {"tables", h264_predict_intra_4x4_tables, true},
        {"ssse3", h264_predict_intra_4x4_ssse3, (zq_cpu_get_caps() & ZQ_CPU_CAP_SSSE3) != 0},
    };
    std::mt19937 rng(12);
    // Indexed by round % 6: three noise rounds, then 0/255, 1/254 and 128/127 mixes. The last of
    // these is overwritten by the flat fill below.
    const int fills[] = {-1, -1, -1, 0, 1, 128};
    for (const Version& v : versions) {
        if (!v.usable)
            continue;
        for (int round = 0; round < 36; round++)
            for (int mode = -1; mode <= 10; mode++)
                for (int avail = 0; avail < 16; avail++) {
                    IntraArea base;
                    base.randomise(rng, fills[round % 6]);
                    if (round % 6 == 5)
                        memset(base.buf, round & 1 ? 255 : 0, sizeof base.buf); // flat at either end
                    IntraArea a = base, b = base;
                    const bool l = avail & 1, t = avail & 2, tl = avail & 4, tr = avail & 8;
                    // Each version works on its own copy of base, so the two outputs come from
                    // identical neighbours.
                    const int ra = h264_predict_intra_4x4_slow(a.block(), IntraArea::kS, mode, l, t, tl, tr);
                    const int rb = v.fn(b.block(), IntraArea::kS, mode, l, t, tl, tr);
                    ASSERT_EQ(ra, rb) << v.name << " mode " << mode << " avail " << avail;
                    ASSERT_EQ(memcmp(a.buf, b.buf, sizeof a.buf), 0) << v.name << " mode " << mode << " avail " << avail;
                }
    }
}

TEST(H264Intra, FourByFourResultsAndSubstitutions)
{
    IntraArea a;
    std::mt19937 rng(6);
    a.randomise(rng);
    // DC with no neighbours returns 0 and fills the block with 128.
    EXPECT_EQ(h264_predict_intra_4x4(a.block(), IntraArea::kS, 2, false, false, false, false), 0);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(a.block()[y * IntraArea::kS + x], 128);
    // Returns 1 when a mode lacks a neighbour it uses here: mode 4 without above-left and mode 0
    // without top. Mode 1 without left and mode 9 also return 1. Mode 8 with only the left column
    // returns 0.
    EXPECT_EQ(h264_predict_intra_4x4(a.block(), IntraArea::kS, 4, true, true, false, true), 1);
    EXPECT_EQ(h264_predict_intra_4x4(a.block(), IntraArea::kS, 9, true, true, true, true), 1);
    EXPECT_EQ(h264_predict_intra_4x4(a.block(), IntraArea::kS, 0, true, false, true, true), 1);
    EXPECT_EQ(h264_predict_intra_4x4(a.block(), IntraArea::kS, 1, false, true, true, true), 1);
    EXPECT_EQ(h264_predict_intra_4x4(a.block(), IntraArea::kS, 8, true, false, false, false), 0);

    // Diagonal down-left without the above-right samples repeats the last top sample.
    IntraArea d;
    d.randomise(rng);
    uint8_t* p = d.block();
    const int s = IntraArea::kS;
    EXPECT_EQ(h264_predict_intra_4x4(p, s, 3, true, true, true, false), 0);
    // Read after prediction; the row above is outside the block and stays untouched.
    const int t2 = p[-s + 2], t3 = p[-s + 3];
    // Without above-right, t4 .. t7 all equal t3. The bottom-right formula (t6 + 3 * t7 + 2) >> 2
    // then becomes (t3 + 3 * t3 + 2) >> 2.
    EXPECT_EQ(p[3 * s + 3], (t3 + 3 * t3 + 2) >> 2);
    // Sample (2, 0) uses (t2 + 2 * t3 + t4 + 2) >> 2 with t4 replaced by t3.
    EXPECT_EQ(p[0 * s + 2], (t2 + 2 * t3 + t3 + 2) >> 2);
}

// Vertical 8x8 prediction shows the reference filter at both ends of the row:
// no above-left sample, and above-right samples repeated from the last top one.
TEST(H264Intra, EightByEightReferenceFilterEdges)
{
    IntraArea a;
    std::mt19937 rng(11);
    a.randomise(rng);
    uint8_t* p = a.block();
    const int s = IntraArea::kS;
    const uint8_t* t = p - s;
    // The top samples are read before prediction; a vertical prediction copies the filtered top
    // row into every block row.
    const int t0 = t[0], t1 = t[1], t2 = t[2], t6 = t[6], t7 = t[7], t3 = t[3];
    // Vertical 8x8 with only the top row available returns 0.
    EXPECT_EQ(h264_predict_intra_8x8_slow(p, s, 0, false, true, false, false), 0);
    // Without above-left, the first filtered sample is (3 * t0 + t1 + 2) >> 2.
    EXPECT_EQ(p[5 * s + 0], (3 * t0 + t1 + 2) >> 2);
    EXPECT_EQ(p[5 * s + 2], (t1 + 2 * t2 + t3 + 2) >> 2);
    // Without above-right, t8 is taken as t7, so the last filtered sample is (t6 + 3 * t7 + 2) >>
    // 2.
    EXPECT_EQ(p[7 * s + 7], (t6 + 3 * t7 + 2) >> 2);
    // Mode 4 without above-left returns 1, as does out-of-range mode 12.
    EXPECT_EQ(h264_predict_intra_8x8_slow(p, s, 4, true, true, false, true), 1);
    EXPECT_EQ(h264_predict_intra_8x8_slow(p, s, 12, true, true, true, true), 1);
}

TEST(H264Intra, FourByFourShortPathMatchesGeneralOne)
{
    std::mt19937 rng(7);
    // Modes 0 (vertical), 1 (horizontal) and 2 (DC) use no above-right samples. Their output must
    // not depend on that flag.
    for (int mode = 0; mode < 3; mode++) {
        IntraArea a;
        a.randomise(rng);
        IntraArea b = a;
        h264_predict_intra_4x4(a.block(), IntraArea::kS, mode, true, true, true, true);
        // Same inputs through the general path: a block without the above-right flag set.
        h264_predict_intra_4x4(b.block(), IntraArea::kS, mode, true, true, true, false);
        EXPECT_EQ(memcmp(a.buf, b.buf, sizeof a.buf), 0) << mode;
        const uint8_t* p = a.block();
        const int s = IntraArea::kS;
        // Starts at 4 to round DC = (4 top + 4 left + 4) >> 3.
        int sum = 4;
        for (int i = 0; i < 4; i++)
            sum += p[-s + i] + p[i * s - 1];
        if (mode == 2)
            EXPECT_EQ(p[s + 1], sum >> 3);
        if (mode == 0)
            EXPECT_EQ(p[3 * s + 2], p[-s + 2]);
        if (mode == 1)
            EXPECT_EQ(p[2 * s + 3], p[2 * s - 1]);
    }
}

TEST(H264Intra, SixteenBySixteenModes)
{
    std::mt19937 rng(8);
    std::vector<uint8_t> big(48 * 48);
    for (auto& b : big)
        b = uint8_t(rng());
    // Block at (16, 16) of a 48x48 area with stride 48, so the top row and left column are
    // readable.
    uint8_t* q = big.data() + 16 * 48 + 16;
    // DC with no neighbours fills 128.
    h264_predict_intra_16x16(q, 48, 0, false, false, false);
    EXPECT_EQ(q[15 * 48 + 15], 128);
    int sum = 0;
    for (int i = 0; i < 16; i++)
        sum += q[-48 + i];
    h264_predict_intra_16x16(q, 48, 2, false, true, false);
    // DC with only the top row: (sum of 16 top samples + 8) >> 4.
    EXPECT_EQ(q[5 * 48 + 9], (sum + 8) >> 4);
    // Plane over a linear ramp reproduces the ramp.
    auto plane = [](int x, int y) { return 100 + 2 * x + 3 * y; };
    // Starting at -1 also sets the corner sample, to plane(-1, -1) = 95. The top row and left
    // column then follow the ramp, which peaks at 175 and so fits in a byte.
    for (int i = -1; i < 16; i++) {
        q[-48 + i] = uint8_t(plane(i, -1));
        q[i * 48 - 1] = uint8_t(plane(-1, i));
    }
    h264_predict_intra_16x16(q, 48, 3, true, true, true);
    // A tolerance of 1 allows for rounding in the plane mode's fixed-point gradients.
    EXPECT_NEAR(q[10 * 48 + 5], plane(5, 10), 1);
    EXPECT_NEAR(q[15 * 48 + 15], plane(15, 15), 1);
}

TEST(H264Intra, ChromaModesAndSad)
{
    std::vector<uint8_t> big(32 * 32);
    std::mt19937 rng(9);
    for (auto& b : big)
        b = uint8_t(rng());
    uint8_t* p = big.data() + 8 * 32 + 8;
    const uint8_t* top = p - 32;
    uint8_t src[64];
    for (auto& b : src)
        b = uint8_t(rng());
    // Mode 3 without top-left, mode 1 without left and mode 2 without top each return the sentinel
    // 0xffffff instead of a SAD.
    EXPECT_EQ(h264_intra_chroma_sad(p, 32, top, 3, true, true, false, src, 8), 0xffffffu);
    EXPECT_EQ(h264_intra_chroma_sad(p, 32, top, 1, false, true, true, src, 8), 0xffffffu);
    EXPECT_EQ(h264_intra_chroma_sad(p, 32, top, 2, true, false, true, src, 8), 0xffffffu);
    // DC with only the left column: the top-right quarter falls back to the left samples.
    int left_top = 0, top_right_sum = 0;
    for (int i = 0; i < 4; i++) {
        left_top += p[i * 32 - 1];
        top_right_sum += top[4 + i];
    }
    // The SAD call also writes its prediction into p, which is why the sample check below reads p
    // after it.
    const uint32_t sad = h264_intra_chroma_sad(p, 32, top, 0, true, false, false, src, 8);
    EXPECT_LT(sad, 0xffffffu);
    // Sample (6, 1) is in the top-right 4x4 quarter. With only the left column, that quarter uses
    // left rows 0 .. 3.
    EXPECT_EQ(p[1 * 32 + 6], (left_top + 2) >> 2);
    h264_predict_intra_chroma(p, 32, top, 0, true, true);
    // With both edges available, the top-right quarter uses only top[4 .. 7].
    EXPECT_EQ(p[1 * 32 + 6], (top_right_sum + 2) >> 2);
    uint32_t expected = 0;
    h264_predict_intra_chroma(p, 32, top, 2, true, true);
    // Mode 2 repeats the top row in every row, so the expected SAD is sum |top[x] - src| over the
    // 8x8 source.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            expected += uint32_t(abs(top[x] - src[y * 8 + x]));
    EXPECT_EQ(h264_intra_chroma_sad(p, 32, top, 2, true, true, true, src, 8), expected);
}

TEST(H264Weighted, FormulaAndIdentity)
{
    std::mt19937 rng(10);
    uint8_t blk[16 * 16], orig[16 * 16];
    for (auto& b : blk)
        b = uint8_t(rng());
    memcpy(orig, blk, sizeof blk);
    // Denominator 0, weight 1 and offset 0 must leave every sample unchanged.
    h264_weighted_prediction(blk, 16, 16, 16, 0, 1, 0);
    EXPECT_EQ(memcmp(blk, orig, sizeof blk), 0);
    // Width 12 of stride 16, so columns 12 .. 15 must stay. For v = 100, (100 * 45 + 16) >> 5 =
    // 141, and 141 - 7 = 134.
    h264_weighted_prediction(blk, 16, 12, 16, 5, 45, -7);
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++) {
            const int v = orig[r * 16 + c];
            const int want = c < 12 ? clip(((v * 45 + 16) >> 5) - 7) : v;
            ASSERT_EQ(blk[r * 16 + c], want);
        }
}

// The decoder's vector weighting against the plain one: every block size,
// denominators 0 and 7, weights and offsets at both ends of their ranges,
// samples at 0 and 255 among noise; samples beside the block stay.
TEST(H264Weighted, DecoderBlockVersionMatchesPlain)
{
    const int sizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}};
    // Each row holds denominator, weight and offset; weights and offsets span -128 .. 127.
    const int params[][3] = {{0, 1, 0}, {0, 127, 127}, {0, -128, -128}, {7, 127, -128}, {7, -128, 127},
                             {5, 45, -7}, {6, 64, 0},  {1, -1, 3},    {3, 9, 127}};
    h264_mem_init(); // the dispatch table serves the narrow blocks
    std::mt19937 rng(12);
    for (const auto& size : sizes)
        for (const auto& prm : params) {
            // A 20x20 area with the block at (2, 2) leaves a 2-sample margin, where any stray
            // write would show.
            uint8_t want[20 * 20], got[20 * 20];
            for (auto& b : want)
                b = uint8_t(rng() % 4 == 0 ? (rng() & 1) * 255 : rng());
            memcpy(got, want, sizeof want);
            h264_weighted_prediction(want + 20 * 2 + 2, 20, size[0], size[1], prm[0], prm[1], prm[2]);
            h264_weight_block(got + 20 * 2 + 2, 20, size[0], size[1], prm[0], prm[1], prm[2]);
            ASSERT_EQ(0, memcmp(want, got, sizeof want))
                << size[0] << "x" << size[1] << " denominator " << prm[0] << " weight " << prm[1] << " offset " << prm[2];
        }
}

TEST(H264Dispatch, CapabilityMaskPicksVersions)
{
    h264_mem_init();
    // The table is global, so it is copied here and restored at the end for later tests.
    const h264_dispatch saved = h264_dispatch_table;
    // SSE and SSE2 only: every entry checked must stay at its plain version, and initialised must
    // be 1.
    h264_setup_dispatch(ZQ_CPU_CAP_SSE | ZQ_CPU_CAP_SSE2);
    EXPECT_EQ(h264_dispatch_table.chroma_prediction, &h264_chroma_prediction_slow);
    EXPECT_EQ(h264_dispatch_table.predict_intra_8x8, &h264_predict_intra_8x8_slow);
    EXPECT_EQ(h264_dispatch_table.predict_intra_4x4, &h264_predict_intra_4x4_tables);
    EXPECT_EQ(h264_dispatch_table.mc_luma, &h264_mc_luma);
    EXPECT_EQ(h264_dispatch_table.mc_chroma, &h264_mc_chroma);
    EXPECT_EQ(h264_dispatch_table.initialised, 1u);
    // With SSSE3 and SSE4.1, those versions replace the plain ones. mc_luma stays plain without
    // AVX2.
    h264_setup_dispatch(ZQ_CPU_CAP_SSE2 | ZQ_CPU_CAP_SSSE3 | ZQ_CPU_CAP_SSE41);
    EXPECT_EQ(h264_dispatch_table.chroma_prediction, &h264_chroma_prediction_ssse3);
    EXPECT_EQ(h264_dispatch_table.predict_intra_8x8, &h264_predict_intra_8x8_ssse3);
    EXPECT_EQ(h264_dispatch_table.quantize_4x4, &h264_quantize_4x4_ssse3);
    EXPECT_EQ(h264_dispatch_table.quantize_8x8, &h264_quantize_8x8_ssse3);
    EXPECT_EQ(h264_dispatch_table.block_scan_4x4, &h264_block_scan_4x4_ssse3);
    EXPECT_EQ(h264_dispatch_table.luma_prediction, &h264_luma_prediction_ssse3);
    EXPECT_EQ(h264_dispatch_table.predict_intra_4x4, &h264_predict_intra_4x4_ssse3);
    EXPECT_EQ(h264_dispatch_table.weighted_prediction, &h264_weighted_prediction);
    EXPECT_EQ(h264_dispatch_table.mc_luma, &h264_mc_luma);
    EXPECT_EQ(h264_dispatch_table.mc_chroma, &h264_mc_chroma_ssse3);
    // The AVX2 entries are checked only on CPUs that have AVX2.
    if (zq_cpu_get_caps() & ZQ_CPU_CAP_AVX2) {
        h264_setup_dispatch(ZQ_CPU_CAP_SSE2 | ZQ_CPU_CAP_SSSE3 | ZQ_CPU_CAP_SSE41 | ZQ_CPU_CAP_AVX2);
        EXPECT_EQ(h264_dispatch_table.mc_luma, &h264_mc_luma_avx2);
        EXPECT_EQ(h264_dispatch_table.mc_chroma, &h264_mc_chroma_avx2);
    }
    h264_dispatch_table = saved;
}

// With the mask narrowed to SSE2 before the first codec call, the vector
// entries keep their plain versions (fresh process).
TEST(H264DispatchDeathTest, LimitedCapsBeforeFirstUseKeepPlainVersions)
{
    // The threadsafe style re-executes the test binary for the child, so the child starts with a
    // fresh, unset dispatch table.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the child, the capability mask is narrowed to SSE2 before the allocation, the first codec
    // call. Exit code 0 means every listed entry is still plain.
    EXPECT_EXIT(
        {
            zq_cpu_info(nullptr);
            zq_cpu_info_limit_caps("sse2");
            void* p = h264_dec_mem_alloc(16);
            const h264_dispatch& t = h264_dispatch_table;
            const bool plain = t.chroma_prediction == &h264_chroma_prediction_slow &&
                               t.predict_intra_8x8 == &h264_predict_intra_8x8_slow &&
                               t.quantize_4x4 == &h264_quantize_4x4_slow && t.quantize_8x8 == &h264_quantize_8x8_slow &&
                               t.block_scan_4x4 == &h264_block_scan_4x4_slow;
            h264_dec_mem_free(p);
            exit(plain ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(H264ReferenceResize, ResizeAndEnforce)
{
    // Surface waits help run the scaler's jobs on the media work queue.
    work_queue_init(nullptr);
    // A 64x48 4:2:0 picture; luma is filled with 90 and chroma with 100 and 110, so scaled samples
    // can be checked against constants.
    videosurface_t* pic = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 48, 0);
    ASSERT_NE(pic, nullptr);
    for (int y = 0; y < 48; y++)
        memset(pic->y + y * pic->stride_y, 90, 64);
    for (int y = 0; y < 24; y++) {
        memset(pic->u + y * pic->stride_uv, 100, 32);
        memset(pic->v + y * pic->stride_uv, 110, 32);
    }
    h264_picture_set_history_hash(pic, 0x1234);
    // The resize returns a separate 32x32 picture, leaves the source at 64 wide and carries a
    // history hash derived from the source's.
    videosurface_t* r = h264_reference_picture_resize(pic, 32, 32);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->width, 32);
    EXPECT_EQ(r->height, 32);
    EXPECT_EQ(h264_picture_history_hash(r), videosurface_history_hash(0xC0FFEE, 0x1234, "unknown"));
    EXPECT_EQ(pic->width, 64);
    // Scaling a flat plane may round by at most 1.
    EXPECT_NEAR(r->y[5 * r->stride_y + 5], 90, 1);
    EXPECT_NEAR(r->y[-1], 90, 1);  // padded border

    // holder takes its own reference to r, so the enforce calls below act on holder without
    // touching the r pointer kept for the final destroy.
    videosurface_t* holder = videosurface_reference(r);
    // A matching size leaves holder pointing at the same picture.
    h264_enforce_picture_size(&holder, 32, 32, false, "x");
    EXPECT_EQ(holder, r);
    // With the flag true, a different size replaces holder with a picture of the requested width.
    h264_enforce_picture_size(&holder, 16, 16, true, "x");
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->width, 16);
    // With the flag false, a size mismatch clears holder to null.
    h264_enforce_picture_size(&holder, 64, 64, false, "x");
    EXPECT_EQ(holder, nullptr);
    videosurface_destroy(r);
    videosurface_destroy(pic);
}
