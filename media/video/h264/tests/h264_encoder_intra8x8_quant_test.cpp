// The Intra8x8 quantiser and level scaling through the residual kernels
// (plain and vector) against the coefficient-by-coefficient versions, over
// every QP, the rounding tables a tuning can make and the level cap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_intra8x8_quant.h"
#include "media/video/h264/h264_encoder_intra8x8_trial.h"
#include "media/video/h264/h264_encoder_residual.h"
#include "media/video/h264/h264_predict.h"
#include "media/video/h264/h264_transform.h"

namespace {

// The residual kernels of each capability set the processor has.
std::vector<unsigned> kernel_sets()
{
    zq_cpu_info(nullptr);
    std::vector<unsigned> sets = {0};
    if (zq_cpu_get_caps() & ZQ_CPU_CAP_SSSE3)
        sets.push_back(zq_cpu_get_caps());
    return sets;
}

struct restore_kernels
{
    ~restore_kernels() { h264_encoder_residual_setup(zq_cpu_get_caps()); }
};

enum class Rounding
{
    Fixed,       // no table: a third of a step
    Decaying,    // as a tuning's table: largest at DC, shrinking with frequency
    WholeStep,   // 65535 everywhere
    LargestFit,  // the largest offset the kernels' sums hold at this QP
    PastFit,     // one more: the plain code must take over
    Negative,    // a tuning string's negative rounding
};

struct Case
{
    Rounding rounding;
    bool vector;  // whether the quantiser may use the kernels
};
const Case kCases[] = {{Rounding::Fixed, true},       {Rounding::Decaying, true}, {Rounding::WholeStep, true},
                       {Rounding::LargestFit, true},  {Rounding::PastFit, false}, {Rounding::Negative, false}};

void make_rounding(Rounding kind, int qd, std::mt19937& rng, int32_t* table)
{
    for (int i = 0; i < 64; i++) {
        const int r = i >> 3, c = i & 7;
        switch (kind) {
        case Rounding::Fixed:
            break;
        case Rounding::Decaying:
            table[i] = int32_t(22640 >> ((r + c) / 3)) + int32_t(rng() % 7);
            break;
        case Rounding::WholeStep:
            table[i] = 65535;
            break;
        case Rounding::LargestFit:
            table[i] = int32_t((int64_t(1) << (31 - qd)) - 1 - (i == 5 ? 0 : rng() % 1000));
            break;
        case Rounding::PastFit:
            table[i] = i == 37 ? int32_t(int64_t(1) << (31 - qd)) : 20000;
            break;
        case Rounding::Negative:
            table[i] = i == 0 ? -5000 : 20000;
            break;
        }
    }
}

// Coefficients: random over the 16-bit range, small ones, the extremes, and
// those whose level lands on or beside the cap of 2047.
void make_coefficients(int pattern, int qd, int qm, std::mt19937& rng, int16_t* c)
{
    const int16_t edges[] = {0, 1, -1, 32767, -32768, -32767, 2047, -2047, 300, -300};
    for (int i = 0; i < 64; i++) {
        switch (pattern) {
        case 0:
            c[i] = int16_t(rng());
            break;
        case 1:
            c[i] = int16_t(int(rng() % 801) - 400);
            break;
        case 2:
            c[i] = edges[(i + qd + qm) % 10];
            break;
        default: {
            // Around the coefficient of level 2047 with no rounding at the
            // smallest multiplier (7282 at QP % 6 = 5, else 13107-class).
            const int64_t step = (int64_t(2047) << (16 + qd)) / 6428;
            const int64_t v = std::min<int64_t>(step + int(rng() % 41) - 20, 32767);
            c[i] = int16_t((i & 1) ? -v : v);
        }
        }
    }
}

TEST(H264EncoderIntra8x8Quant, QuantiserEqualsTheCoefficientByCoefficientOne)
{
    restore_kernels restore;
    std::mt19937 rng(61);
    for (unsigned caps : kernel_sets()) {
        h264_encoder_residual_setup(caps);
        for (int qp = 0; qp <= 51; qp++)
            for (const Case& k : kCases)
                for (int pattern = 0; pattern < 4; pattern++) {
                    const int qd = qp / 6, qm = qp % 6;
                    int32_t table[64];
                    make_rounding(k.rounding, qd, rng, table);
                    const int32_t* rounding = k.rounding == Rounding::Fixed ? nullptr : table;
                    h264_encoder_i8_quantiser iq;
                    h264_encoder_i8_quantiser_set(&iq, qd, qm, rounding);
                    ASSERT_EQ(iq.vector, k.vector) << "qp " << qp << " rounding " << int(k.rounding);
                    alignas(16) int16_t c[64], want[64], got[64];
                    make_coefficients(pattern, qd, qm, rng, c);
                    const bool any = h264_encoder_i8_quantise_plain(qd, qm, rounding, c, want);
                    memset(got, 0x55, sizeof got);
                    EXPECT_EQ(h264_encoder_i8_quantise(&iq, c, got), any);
                    ASSERT_EQ(memcmp(want, got, sizeof want), 0)
                        << "caps " << caps << " qp " << qp << " rounding " << int(k.rounding) << " pattern " << pattern;
                }
    }
}

// The plain quantiser is the encoder's own per-coefficient rounding, and
// large coefficients stop at the cap.
TEST(H264EncoderIntra8x8Quant, PlainQuantiserRoundsAndCaps)
{
    int16_t c[64], l[64];
    for (int i = 0; i < 64; i++)
        c[i] = int16_t((i & 1) ? -32768 : 32767);
    for (int qp = 0; qp <= 5; qp++) {
        EXPECT_TRUE(h264_encoder_i8_quantise_plain(qp / 6, qp % 6, nullptr, c, l));
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(l[i], (i & 1) ? -H264_ENCODER_MAX_LEVEL : H264_ENCODER_MAX_LEVEL) << "qp " << qp;
    }
    // DC at QP 0: multiplier 13107, a third of a step added before the shift by 16.
    memset(c, 0, sizeof c);
    c[0] = 10;
    EXPECT_TRUE(h264_encoder_i8_quantise_plain(0, 0, nullptr, c, l));
    EXPECT_EQ(l[0], h264_encoder_quantise_with(10, 13107, 16, h264_encoder_fixed_rounding(true)));
    c[0] = 0;
    EXPECT_FALSE(h264_encoder_i8_quantise_plain(0, 0, nullptr, c, l));
}

// The scaling of levels up to the cap (and beyond, to the 16-bit limits)
// for every QP: the kernels against the plain formula.
TEST(H264EncoderIntra8x8Quant, DequantisationEqualsThePlainOne)
{
    restore_kernels restore;
    std::mt19937 rng(67);
    for (unsigned caps : kernel_sets()) {
        h264_encoder_residual_setup(caps);
        for (int qp = 0; qp <= 51; qp++)
            for (int pattern = 0; pattern < 3; pattern++) {
                alignas(16) int16_t levels[64], want[64], got[64];
                for (int i = 0; i < 64; i++)
                    levels[i] = pattern == 0   ? int16_t(int(rng() % 4095) - 2047)
                                : pattern == 1 ? int16_t((i & 1) ? -H264_ENCODER_MAX_LEVEL : H264_ENCODER_MAX_LEVEL)
                                               : int16_t(rng());
                h264_encoder_i8_dequant_plain(qp / 6, qp % 6, levels, want);
                h264_encoder_i8_dequant(qp / 6, qp % 6, levels, got);
                ASSERT_EQ(memcmp(want, got, sizeof want), 0) << "caps " << caps << " qp " << qp << " pattern " << pattern;
            }
    }
}

// Level words of blocks: empty, full, single levels at the ends, runs of
// 14, 15 and 16 zeros (the second word starts at 15), the largest runs,
// the cap's magnitude with both signs and random sparse blocks; the
// non-zero walk against the position-by-position one.
TEST(H264EncoderIntra8x8Quant, LevelWordsEqualThePositionByPositionOnes)
{
    std::mt19937 rng(71);
    std::vector<std::vector<int>> blocks;  // scan positions of non-zero levels; empty for none
    blocks.push_back({});
    std::vector<int> all(64);
    for (int k = 0; k < 64; k++)
        all[size_t(k)] = k;
    blocks.push_back(all);
    blocks.push_back({0});
    blocks.push_back({63});
    blocks.push_back({14});
    blocks.push_back({15});
    blocks.push_back({16});
    blocks.push_back({0, 15, 31, 32, 47, 63});
    blocks.push_back({0, 16, 33, 49});
    blocks.push_back({62, 63});
    for (int round = 0; round < 200; round++) {
        std::vector<int> b;
        const unsigned density = 1 + rng() % 16;
        for (int k = 0; k < 64; k++)
            if (rng() % 16 < density && rng() % 2)
                b.push_back(k);
        blocks.push_back(b);
    }
    for (size_t i = 0; i < blocks.size(); i++) {
        alignas(16) int16_t levels[64] = {};
        for (int k : blocks[i]) {
            const int m = i % 3 == 0 ? H264_ENCODER_MAX_LEVEL : 1 + int(rng() % 40);
            levels[h264_zigzag_8x8[k]] = int16_t(rng() % 2 ? -m : m);
        }
        uint16_t want[80], got[80];
        memset(got, 0x55, sizeof got);
        int want_count = -1, got_count = -2;
        const int want_n = h264_encoder_i8_level_words_plain(levels, want, &want_count);
        const int got_n = h264_encoder_i8_level_words(levels, got, &got_count);
        ASSERT_EQ(want_count, int(blocks[i].size())) << "block " << i;
        ASSERT_EQ(got_count, want_count) << "block " << i;
        ASSERT_EQ(got_n, want_n) << "block " << i;
        ASSERT_EQ(memcmp(want, got, sizeof(uint16_t) * size_t(want_n)), 0) << "block " << i;
    }
}

// The trial's SADs from the once-filtered edge against predicting each mode
// with the plain predictor and summing: every neighbour combination, every
// mode, on random pictures, on the extremes 0 and 255 and on smooth ramps
// (where the filter's rounding decides), at several strides.
TEST(H264EncoderIntra8x8Quant, TrialSadsEqualPredictingEachMode)
{
    zq_cpu_info(nullptr);
    if (!(zq_cpu_get_caps() & ZQ_CPU_CAP_SSSE3))
        GTEST_SKIP() << "no SSSE3";
    std::mt19937 rng(73);
    for (int round = 0; round < 60; round++) {
        const int stride = 24 + 8 * (round % 3) + round % 5;
        const int fill = round % 3;  // random, extremes, ramp
        // The block at (8, 1) with a column left of it and 16 samples above.
        std::vector<uint8_t> pic(size_t(stride * 10)), src(size_t(8 * 13));
        for (size_t i = 0; i < pic.size(); i++)
            pic[i] = fill == 0 ? uint8_t(rng()) : fill == 1 ? uint8_t((rng() & 1) ? 255 : 0) : uint8_t((i * 3 + round) & 255);
        for (uint8_t& v : src)
            v = fill == 1 ? uint8_t((rng() & 1) ? 255 : 0) : uint8_t(rng());
        uint8_t* p = pic.data() + stride + 8;
        for (int have = 0; have < 16; have++) {
            const bool left = have & 1, top_left = have & 2, top = have & 4, top_right = have & 8;
            h264_i8_trial_edge edge;
            h264_encoder_i8_trial_edge_ssse3(p, stride, left, top, top_left, top_right, &edge);
            for (int mode = 0; mode < 9; mode++) {
                std::vector<uint8_t> work = pic;
                uint8_t* q = work.data() + stride + 8;
                h264_predict_intra_8x8_slow(q, stride, mode, left, top, top_left, top_right);
                uint32_t want = 0;
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++)
                        want += uint32_t(std::abs(int(q[y * stride + x]) - int(src[size_t(y * 13 + x)])));
                ASSERT_EQ(h264_encoder_i8_trial_sad_ssse3(&edge, mode, left, top, src.data(), 13), want)
                    << "round " << round << " have " << have << " mode " << mode;
            }
        }
    }
}

} // namespace
