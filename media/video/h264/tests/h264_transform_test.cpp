/*
 * Tests the encoder's quantise, scan, transform, residual, SAD and dispatch kernels in two ways.
 * The SSSE3 and SSE2 versions are compared with the plain versions on random input from fixed
 * seeds, so a failing round can be replayed. The plain kernels are then pinned down by small cases
 * whose expected numbers are traced by hand. Tests that read the dispatch table or the residual
 * helpers call h264_mem_init first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <unistd.h>
#include <vector>

#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_idct_sse2.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/h264/h264_transform.h"

namespace {

// Kind 0 spans the whole int16 range and kind 1 gives only the two extremes. Kind 2 is zero three
// times in four, otherwise a level from -20 to 20. Any other kind gives -1000 to 1000.
int16_t random_coefficient(std::mt19937& rng, int kind)
{
    switch (kind) {
    case 0: return int16_t(int(rng() % 65536) - 32768);
    case 1: return (rng() & 1) ? int16_t(32767) : int16_t(-32768);
    case 2: return (rng() % 4) ? int16_t(0) : int16_t(int(rng() % 41) - 20);
    default: return int16_t(int(rng() % 2001) - 1000);
    }
}

} // namespace

// Quantisers, vector against plain: 4x4 over n blocks and 8x8, with and
// without the drop flag, random and extreme coefficients, shifts 16 to 47.
TEST(H264Kernels, QuantiseVectorMatchesPlain)
{
    std::mt19937 rng(21);
    for (int round = 0; round < 400; round++) {
        const int kind = round % 4;
        const bool eight = round & 1;
        const int size = eight ? 64 : 16;
        // The 8x8 quantiser takes 1 to 4 blocks and the 4x4 one takes 1 to 16. The mask gets one
        // random bit per block.
        const int width = eight ? 1 + int(rng() % 4) : 1 + int(rng() % 16);
        const uint32_t mask = uint32_t(rng()) & ((1u << width) - 1);
        const bool drop = (round >> 1) & 1;
        const int shift = 16 + int(rng() % 32);
        std::vector<int16_t> m(static_cast<size_t>(size)), c(static_cast<size_t>(size * width));
        std::vector<int32_t> r(static_cast<size_t>(size));
        for (auto& v : m)
            v = int16_t(rng() % 32768);
        for (auto& v : r)
            v = kind == 1 ? int32_t(rng()) : int32_t(rng() % 65536);
        for (auto& v : c)
            v = random_coefficient(rng, kind);
        if (kind == 2 && width > 1)  // a block that quantises to nothing
            memset(c.data() + size, 0, size_t(size) * 2);
        // The quantisers write levels in place, so each kernel gets its own copy. Both the
        // returned block mask and the resulting coefficients must match.
        std::vector<int16_t> a = c, b = c;
        const uint32_t ra = eight ? h264_quantize_8x8_slow(a.data(), width, m.data(), shift, mask, drop, r.data())
                                  : h264_quantize_4x4_slow(a.data(), width, m.data(), shift, mask, drop, r.data());
        const uint32_t rb = eight ? h264_quantize_8x8_ssse3(b.data(), width, m.data(), shift, mask, drop, r.data())
                                  : h264_quantize_4x4_ssse3(b.data(), width, m.data(), shift, mask, drop, r.data());
        ASSERT_EQ(ra, rb) << round;
        ASSERT_EQ(a, b) << round;
    }
}

TEST(H264Kernels, ScanVectorMatchesPlain)
{
    std::mt19937 rng(22);
    for (int round = 0; round < 2000; round++) {
        int16_t c[16];
        for (auto& v : c)
            v = random_coefficient(rng, round % 4);
        if (round % 7 == 0)
            memset(c, 0, sizeof c);
        // Start is checked for %3 first, so round 150 starts at 1. Rounds 50 and 100 start at 16,
        // which leaves nothing to scan.
        const int start = round % 3 == 0 ? 1 : (round % 50 == 0 ? 16 : 0);
        uint16_t wa[16] = {}, wb[16] = {};
        // The two scores start with different values, so a kernel that never writes its score
        // fails the comparison.
        int sa = -1, sb = -2;
        const int na = h264_block_scan_4x4_slow(c, start, wa, &sa);
        const int nb = h264_block_scan_4x4_ssse3(c, start, wb, &sb);
        ASSERT_EQ(na, nb);
        ASSERT_EQ(sa, sb);
        ASSERT_EQ(memcmp(wa, wb, sizeof wa), 0);
    }
}

TEST(H264Quantise, DropKeepsOnlyBlocksWithLevels)
{
    int16_t c[48];
    for (int i = 0; i < 48; i++)
        c[i] = int16_t(i < 16 ? 100 : (i < 32 ? 1 : -200));
    int16_t m[16];
    int32_t r[16];
    for (int i = 0; i < 16; i++) {
        m[i] = 1 << 14;
        r[i] = 0;
    }
    // level = (|x| << 14 >> 0) >> 16 = |x| / 4: the middle block of ones quantises to 0.
    const uint32_t result = h264_quantize_4x4_slow(c, 3, m, 16, 0x7, true, r);
    // Only the blocks of 100 and -200 keep levels, giving two mask bits: 100/4 = 25 and -200/4 =
    // -50.
    EXPECT_EQ(result, 0x5u);
    EXPECT_EQ(c[0], 25);
    // With the drop flag the third block's levels move into the emptied second slot.
    EXPECT_EQ(c[16], -50);
    int16_t d[48];
    for (int i = 0; i < 48; i++)
        d[i] = int16_t(i < 16 ? 100 : (i < 32 ? 1 : -200));
    // Without drop every block keeps its slot: the ones become zero, and the third block stays at
    // index 32.
    EXPECT_EQ(h264_quantize_4x4_slow(d, 3, m, 16, 0x7, false, r), 0x5u);
    EXPECT_EQ(d[16], 0);
    EXPECT_EQ(d[32], -50);
}

TEST(H264Scan, FourByFourWordsAndScores)
{
    int16_t c[16] = {};
    uint16_t words[16];
    int score = -1;
    // Start 16 scans nothing, so the count is 0 and the score is 0.
    EXPECT_EQ(h264_block_scan_4x4_slow(c, 16, words, &score), 0);
    EXPECT_EQ(score, 0);
    c[0] = 1;
    EXPECT_EQ(h264_block_scan_4x4_slow(c, 0, words, &score), 1);
    EXPECT_EQ(score, 3);
    // The word holds the magnitude from bit 4 up and the run in the low four bits; run 0 here.
    EXPECT_EQ(words[0], 1u << 4);
    // Zig-zag position 3 is raster 8: run 2 after position 0, magnitude 3, negative.
    c[8] = -3;
    EXPECT_EQ(h264_block_scan_4x4_slow(c, 0, words, &score), 2);
    // Bit 15 carries the sign. Adding this level raises the score from 3 to 133.
    EXPECT_EQ(words[1], 0x8000u | (3u << 4) | 2u);
    EXPECT_EQ(score, 3 + 2 + 128);
    // Start 1 skips the DC coefficient; the run counts from the start.
    EXPECT_EQ(h264_block_scan_4x4_slow(c, 1, words, &score), 1);
    // From start 1, positions 1 and 2 are zero before the -3, so its run is still 2.
    EXPECT_EQ(words[0] & 15u, 2u);
}

TEST(H264Scan, EightByEightDecimationAndEscape)
{
    int16_t c[64] = {};
    uint16_t words[128];
    int score = -1, count = -1;
    EXPECT_EQ(h264_block_scan_8x8(c, 0, words, &score, &count), 0);
    EXPECT_EQ(score | count, 0);
    c[0] = 1;
    // A lone DC level of 1 in an 8x8 block yields no words and leaves score and count at 0.
    EXPECT_EQ(h264_block_scan_8x8(c, 0, words, &score, &count), 0);
    EXPECT_EQ(score | count, 0);
    c[0] = 2;
    // A DC level of 2 is kept: one word, score 131.
    EXPECT_EQ(h264_block_scan_8x8(c, 0, words, &score, &count), 1);
    EXPECT_EQ(score, 131);
    EXPECT_EQ(count, 1);
    c[h264_zigzag_8x8[21]] = 5;  // 20 zeros after position 0
    EXPECT_EQ(h264_block_scan_8x8(c, 0, words, &score, &count), 2);
    EXPECT_EQ(count, 3);
    // The run of 20 does not fit four bits. The level word carries 15 and a following word carries
    // the full run, so two levels take three words.
    EXPECT_EQ(words[1], (5u << 4) | 15u);
    EXPECT_EQ(words[2], 20u);
}

TEST(H264ScanDeathTest, EightByEightNeedsStartZero)
{
    int16_t c[64] = {};
    uint16_t words[128];
    int score, count;
    // Stdout is redirected onto stderr, where EXPECT_DEATH looks for "start==0".
    EXPECT_DEATH(
        {
            dup2(2, 1);
            h264_block_scan_8x8(c, 1, words, &score, &count);
        },
        "start==0");
}

TEST(H264Transform, ZigzagTablesAreTheFrameScans)
{
    // Each entry gives the raster index of a scan position.
    const uint8_t z4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
    EXPECT_EQ(memcmp(h264_zigzag_4x4, z4, 16), 0);
    const uint8_t z8_head[12] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25};
    EXPECT_EQ(memcmp(h264_zigzag_8x8, z8_head, 12), 0);
    EXPECT_EQ(h264_zigzag_8x8[63], 63);
    // Scan position 35 is raster 56, the start of the last row.
    EXPECT_EQ(h264_zigzag_8x8[35], 56);
}

TEST(H264Transform, FourByFourAgainstMatrices)
{
    std::mt19937 rng(23);
    // This is the forward core matrix: each output must equal Cf X Cf^T exactly for residuals from
    // -255 to 255.
    const int cf[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
    for (int round = 0; round < 50; round++) {
        int16_t x[16];
        for (auto& v : x)
            v = int16_t(int(rng() % 511) - 255);
        int16_t y[16];
        memcpy(y, x, sizeof x);
        h264_forward_transform_4x4(y, 1);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                int sum = 0;
                for (int k = 0; k < 4; k++)
                    for (int l = 0; l < 4; l++)
                        sum += cf[i][k] * x[4 * k + l] * cf[j][l];
                ASSERT_EQ(y[4 * i + j], sum);
            }
        // Inverse with exact halves (inputs multiples of 4) against the real-valued matrix.
        const double ci[4][4] = {{1, 1, 1, 0.5}, {1, 0.5, -1, -1}, {1, -0.5, -1, 1}, {1, -1, 1, -0.5}};
        int16_t d[16];
        for (auto& v : d)
            v = int16_t(4 * (int(rng() % 201) - 100));
        int16_t r[16];
        memcpy(r, d, sizeof d);
        // The dispatch entry is used when it is set, and the plain transform otherwise.
        h264_dispatch_table.inverse_transform_4x4 ? h264_dispatch_table.inverse_transform_4x4(r, 1)
                                                  : h264_inverse_transform_4x4(r, 1);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                double sum = 0;
                for (int k = 0; k < 4; k++)
                    for (int l = 0; l < 4; l++)
                        sum += ci[i][k] * d[4 * k + l] * ci[j][l];
                // Each term has at most two 0.5 factors, and inputs are multiples of 4, so every
                // sum is an integer and int() loses nothing.
                ASSERT_EQ(r[4 * i + j], int(sum));
            }
    }
}

// The decoder's vector inverse transform with addition, one block and two
// side by side, against the plain transform and reconstruction: every kind
// of coefficient (full range, extremes, sparse, moderate), predictions 0 to
// 255. The vector rounding saturates only where the sum clips anyway.
TEST(H264Transform, VectorAddMatchesPlain)
{
    std::mt19937 rng(31);
    for (int round = 0; round < 400; round++) {
        const int kind = round % 4;
        // _mm_load_si128 needs 16-byte alignment. Each half block starts 16 bytes apart, so every
        // load stays aligned.
        alignas(16) int16_t c[2][16];
        for (auto& block : c)
            for (auto& v : block)
                v = random_coefficient(rng, kind);
        // These are four rows of stride 8: block 0 fills columns 0 to 3 and block 1 fills columns
        // 4 to 7.
        uint8_t pred[4 * 8], want[4 * 8], one[4 * 8], pair[4 * 8];
        for (auto& v : pred)
            v = uint8_t(rng());
        memcpy(want, pred, sizeof pred);
        memcpy(one, pred, sizeof pred);
        memcpy(pair, pred, sizeof pred);
        for (int b = 0; b < 2; b++) {
            int16_t t[16];
            memcpy(t, c[b], sizeof t);
            h264_inverse_transform_4x4(t, 1);
            h264_reconstruct_4x4(want + 4 * b, 8, t);
        }
        // rows(b, half) loads eight coefficients, rows 0 to 1 or 2 to 3 of block b.
        auto rows = [&](int b, int half) { return _mm_load_si128(reinterpret_cast<const __m128i*>(c[b] + 8 * half)); };
        h264_sse2::idct4x4_add(one, 8, rows(0, 0), rows(0, 1));
        h264_sse2::idct4x4_add(one + 4, 8, rows(1, 0), rows(1, 1));
        h264_sse2::idct8x4_add(pair, 8, rows(0, 0), rows(0, 1), rows(1, 0), rows(1, 1));
        ASSERT_EQ(0, memcmp(want, one, sizeof want)) << "kind " << kind << " round " << round;
        ASSERT_EQ(0, memcmp(want, pair, sizeof want)) << "kind " << kind << " round " << round;
    }
}

TEST(H264Transform, EightByEightDcAndRoundTripShape)
{
    int16_t c[64] = {};
    c[0] = 40;
    h264_inverse_transform_8x8(c, 1);
    // A DC of 40 alone inverts to a flat block of 40.
    for (int16_t v : c)
        EXPECT_EQ(v, 40);
    for (auto& v : c)
        v = 1;
    h264_forward_transform_8x8(c, 1);
    // A flat block of ones transforms to DC 64, the sum of 64 ones, and no AC energy.
    EXPECT_EQ(c[0], 64);
    for (int i = 1; i < 64; i++)
        EXPECT_EQ(c[i], 0) << i;
    int16_t dc[32];
    for (int i = 0; i < 32; i++)
        dc[i] = int16_t(i);
    h264_dc_inverse_transform(dc, 2);
    EXPECT_EQ(dc[15], 0);
    EXPECT_EQ(dc[31], 16);
}

TEST(H264Transform, HadamardsAndChromaDcScale)
{
    int16_t c[16];
    for (int i = 0; i < 16; i++)
        c[i] = int16_t(i * 3 - 7);
    int16_t f[16];
    memcpy(f, c, sizeof c);
    h264_ihadamard4x4(f);
    h264_ihadamard4x4(f);  // H.H = 4I on each side: 16 times the input
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(f[i], 16 * c[i]);
    int16_t h[16];
    memcpy(h, c, sizeof c);
    h264_hadamard4x4(h);
    int sum = 0;
    for (int16_t v : c)
        sum += v;
    // The inputs are 3i - 7 for i = 0 to 15, so the sum is 360 - 112 = 248. The forward Hadamard
    // DC is that sum halved: 124.
    EXPECT_EQ(h[0], sum >> 1);

    int16_t d[8] = {4, 2, 2, 0, 1000, 1000, 1000, 1000};
    h264_ihadamard_2x2_scale(d, 32, 32 * 20);
    EXPECT_EQ(d[0], 8);
    EXPECT_EQ(d[1], 4);
    EXPECT_EQ(d[4], 32767);  // 4000 * 20 saturates
    int16_t e[8] = {4, 2, 2, 0, 1, 1, 1, 1};
    // hadamard_2x2 gives half of each 2x2 sum: 8 / 2 = 4 for the first group, 4 / 2 = 2 for the
    // ones.
    hadamard_2x2(e);
    EXPECT_EQ(e[0], 4);
    EXPECT_EQ(e[3], 0);
    EXPECT_EQ(e[4], 2);
}

TEST(H264Dequantise, RowsAndEightByEightShifts)
{
    int16_t c[64];
    for (auto& v : c)
        v = 1;
    int16_t scale[64];
    for (auto& v : scale)
        v = 16;
    h264_dequantize_8x8(c, 1, scale, 1);
    // With the last argument 1, a level of 1 at scale 16 comes out as 8.
    EXPECT_EQ(c[0], 8);
    for (auto& v : c)
        v = -3;
    h264_dequantize_8x8(c, 1, scale, 4);
    // With the last argument 4, each level is multiplied by 16 * 4.
    EXPECT_EQ(c[5], -3 * 16 * 4);
    int16_t d[16];
    for (auto& v : d)
        v = 2;
    h264_dequantize(d, 1, h264_dequant_rows_4x4[1], 3);
    // Row 1 of the 4x4 table gives 11 at position 0, 14 at position 1 and 18 at position 5. Each
    // is times the level 2 and times 8.
    EXPECT_EQ(d[0], 2 * 11 * 8);
    EXPECT_EQ(d[5], 2 * 18 * 8);
    EXPECT_EQ(d[1], 2 * 14 * 8);
}

TEST(H264Residual, DifferencesMasksAndReconstruction)
{
    h264_mem_init();
    std::mt19937 rng(24);
    uint8_t src[16 * 16], pred[16 * 16];
    for (auto& b : src)
        b = uint8_t(rng());
    memcpy(pred, src, sizeof src);
    int16_t c[256];
    // With threshold 0 all four 4x4 bits are set even for a zero difference; with 1 only the
    // changed block is.
    EXPECT_EQ(h264_difference_8x8(src, 16, pred, 16, c, 0), 15u);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(c[i], 0);
    pred[4 * 16 + 5] ^= 0x40;  // bottom-left... of the 8x8: row 4, column 5 is the bottom-right 4x4
    EXPECT_EQ(h264_difference_8x8(src, 16, pred, 16, c, 1), 1u);
    EXPECT_EQ(c[1], int16_t(src[4 * 16 + 5] - pred[4 * 16 + 5]));

    // The interleaved layout and luma4x4BlkIdx order of the 16x16 difference.
    uint8_t inter[256];
    for (int r = 0; r < 16; r++)
        memcpy(inter + (r & 7) * 32 + (r >> 3) * 16, src + r * 16, 16);
    uint8_t p2[256];
    memcpy(p2, src, sizeof p2);
    p2[12 * 16 + 4] = uint8_t(src[12 * 16 + 4] + 1 > 255 ? 0 : src[12 * 16 + 4] + 1);  // block k = 11
    const uint32_t mask = h264_difference_16x16_threshold(inter, 0, p2, 16, c, 1);
    // Pixel (x 4, y 12) lies in the bottom-left 8x8, in that 8x8's lower-right 4x4, so
    // luma4x4BlkIdx is 8 + 3 = 11. Block k sets bit 15 - k.
    EXPECT_EQ(mask, 1u << (15 - 11));
    EXPECT_EQ(c[0], int16_t(src[12 * 16 + 4] - p2[12 * 16 + 4]));
    // The changed pixel is at row 12, outside the top-left 8x8 this call compares, so the result
    // is 0.
    EXPECT_EQ(h264_difference_8x8_tr8x8(src, 16, p2, 16, c), 0u);

    // Reconstruction of one DC-only block at luma4x4BlkIdx 3 (x 4, y 4).
    uint8_t rec[256];
    memset(rec, 100, sizeof rec);
    int16_t coeffs[16] = {};
    coeffs[0] = 4;  // qP 28: 4 * 16 << 4 = 1024 after dequantisation; inverse gives 1024; +32 >> 6 = 16
    // Only bit 15 - 3 is set, so only the block at x 4 to 7, y 4 to 7 gets +16. Pixels (0, 0) and
    // (9, 5) stay at 100.
    h264_dispatch_table.reconstruct_luma_blocks(rec, 16, coeffs, 1u << (15 - 3), 28);
    EXPECT_EQ(rec[5 * 16 + 5], 116);
    EXPECT_EQ(rec[0], 100);
    EXPECT_EQ(rec[5 * 16 + 9], 100);
}

TEST(H264Sad, QuadrantsAndApproximatePositions)
{
    std::mt19937 rng(25);
    std::vector<uint8_t> ref(48 * 48);
    for (auto& b : ref)
        b = uint8_t(rng());
    alignas(16) uint8_t src[256];
    for (auto& b : src)
        b = uint8_t(rng());
    const uint8_t* p = ref.data() + 8 * 48 + 8;
    h264_sad_quad q = h264_sad_16x16_qpel_kernels[0](p, 48, src);
    uint32_t quads[4] = {};
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            quads[(y < 8 ? 2 : 0) + (x >= 8)] += uint32_t(abs(p[y * 48 + x] - h264_interleaved_row(src, y)[x]));
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(q.lane[i], quads[i]);
    h264_sad_quad half = h264_sad_16x16_qpel_kernels[2](p, 48, src);
    uint32_t total = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            total += uint32_t(abs(((p[y * 48 + x] + p[y * 48 + x + 1] + 1) >> 1) - h264_interleaved_row(src, y)[x]));
    EXPECT_EQ(half.lane[0] + half.lane[1] + half.lane[2] + half.lane[3], total);
    const uint8_t* cands[4] = {p, p + 1, p + 48, p};
    h264_sad_quad out[4];
    // The fourth candidate repeats the first. Both out[3] and the returned value must then equal
    // the full-pel SAD.
    h264_sad_quad first = h264_sad_16x16_x4(cands, 48, src, 0, out);
    EXPECT_EQ(memcmp(&first, &q, sizeof q), 0);
    EXPECT_EQ(memcmp(&out[3], &q, sizeof q), 0);
    EXPECT_EQ(h264_sad_4x4(p, 48, p, 48), 0u);
}

TEST(H264Dispatch, EveryEntryFilled)
{
    h264_mem_init();
    // The table is read as a row of pointers; entries 1 to 40 are checked, and entry 0 is not.
    const void* const* entries = reinterpret_cast<const void* const*>(&h264_dispatch_table);
    for (int i = 1; i < 41; i++)
        if (i != 28 && i != 29)  // deblocking rows come with the deblocking code
            EXPECT_NE(entries[i], nullptr) << i;
    EXPECT_EQ(h264_dispatch_table.sad_16x16_alt, h264_dispatch_table.sad_16x16_qpel[0]);
    const uint32_t o = h264_search_offsets[4];
    // Each offset packs two signed 16-bit coordinates, one in the low half and one in the high
    // half.
    EXPECT_EQ(int16_t(o & 0xffff), 2);
    EXPECT_EQ(int16_t(h264_search_offsets[39] >> 16), -32);
    EXPECT_EQ(int16_t(h264_search_offsets[9] & 0xffff), 2);
}
