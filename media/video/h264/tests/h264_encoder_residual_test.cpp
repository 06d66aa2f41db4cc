// The encoder's residual kernels: each vector version against its plain
// version on random, extreme and edge data, and whole encodings with the
// vector kernels against the same encodings with the plain ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_residual.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/h264/h264_predict.h"
#include "media/video/h264/h264_transform.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"

namespace {

bool has_ssse3()
{
    zq_cpu_info(nullptr);
    return (zq_cpu_get_caps() & (ZQ_CPU_CAP_SSSE3 | ZQ_CPU_CAP_SSE41)) == (ZQ_CPU_CAP_SSSE3 | ZQ_CPU_CAP_SSE41);
}

// Samples of a picture area: random, only 0 and 255, or a flat value.
enum class Fill { Random, Extremes, Zero, Full };

void fill(std::vector<uint8_t>* v, std::mt19937& rng, Fill how)
{
    for (uint8_t& x : *v)
        switch (how) {
        case Fill::Random:
            x = uint8_t(rng());
            break;
        case Fill::Extremes:
            x = (rng() & 1) ? 255 : 0;
            break;
        case Fill::Zero:
            x = 0;
            break;
        case Fill::Full:
            x = 255;
            break;
        }
}

constexpr Fill kFills[] = {Fill::Random, Fill::Extremes, Fill::Zero, Fill::Full};

// Residuals of every sign and size, the largest (255 against 0 and back)
// included, in single blocks and 8x8 and 16x16 areas at odd row steps;
// nothing outside a single block's 4 columns is read (the source and
// prediction end right after it).
TEST(H264EncoderResidual, VectorTransformOfBlocksEqualsThePlainOne)
{
    if (!has_ssse3())
        GTEST_SKIP() << "no SSSE3";
    std::mt19937 rng(11);
    for (int size : {4, 8, 16})
        for (Fill fs : kFills)
            for (Fill fp : kFills)
                for (int round = 0; round < 8; round++) {
                    const int ss = size + 3 + round, ps = size + 7;
                    std::vector<uint8_t> src(size_t(ss * (size - 1) + size)), pred(size_t(ps * (size - 1) + size));
                    fill(&src, rng, fs);
                    fill(&pred, rng, fp);
                    int16_t want[16][16], got[16][16];
                    memset(want, 0x55, sizeof want);
                    memset(got, 0x55, sizeof got);
                    h264_encoder_transform_blocks_slow(src.data(), ss, pred.data(), ps, size, want);
                    h264_encoder_transform_blocks_ssse3(src.data(), ss, pred.data(), ps, size, got);
                    ASSERT_EQ(memcmp(want, got, sizeof want), 0) << "size " << size << " round " << round;
                }
}

// Coefficients at the 16-bit limits, zero and near the level cap, with the
// encoder's multipliers, every shift it uses and rounding from none to a
// whole step; the plain quantiser also equals the encoder's per-coefficient one.
TEST(H264EncoderResidual, VectorQuantiserEqualsThePlainOne)
{
    std::mt19937 rng(12);
    const int16_t edges[] = {0, 1, -1, 2, -2, 32767, -32768, -32767, 9180, -9180, 4080, 300, -300};
    const int muls[][3] = {{13107, 8066, 5243}, {7282, 4559, 2893}, {32767, 32767, 32767}, {1, 1, 1}};
    const int32_t roundings[] = {0, 1, 65536 / 6, 65536 / 3, 32768, 65535, 65536};
    for (int shift = 15; shift <= 24; shift++)
        for (const auto& m : muls)
            for (int32_t r : roundings)
                for (int round = 0; round < 6; round++) {
                    int mul[16];
                    int32_t rounding[16];
                    for (int i = 0; i < 16; i++) {
                        mul[i] = m[(i & 1) + ((i >> 2) & 1)];
                        rounding[i] = round < 3 ? r : int32_t(rng() % 65537);
                    }
                    h264_encoder_quantiser q;
                    h264_encoder_quantiser_set(&q, mul, shift, rounding);
                    int16_t c[16];
                    for (int i = 0; i < 16; i++)
                        c[i] = round == 0 ? edges[(i + shift) % 13] : int16_t(rng() % (round == 1 ? 65536 : 600));
                    int16_t want[16], got[16];
                    const bool any_want = h264_encoder_quantise_4x4_slow(c, &q, want);
                    for (int i = 0; i < 16; i++)
                        ASSERT_EQ(want[i], h264_encoder_quantise_with(c[i], mul[i], shift, rounding[i]))
                            << "coefficient " << c[i] << " shift " << shift;
                    bool nonzero = false;
                    for (int16_t l : want)
                        nonzero |= l != 0;
                    EXPECT_EQ(any_want, nonzero);
                    if (!has_ssse3())
                        continue;
                    const bool any_got = h264_encoder_quantise_4x4_ssse3(c, &q, got);
                    ASSERT_EQ(memcmp(want, got, sizeof want), 0) << "shift " << shift << " rounding " << r;
                    ASSERT_EQ(any_want, any_got);
                }
}

// The one-call transform and quantisation of a 16x16 area against the
// per-block path (transform_blocks, then quantise_4x4 of each block):
// random, extreme and flat areas, residual in a single block (the mask bit
// and levels land on that block only), at odd row steps, with quantisers
// from fine to coarse and rounding from none to a whole step.
TEST(H264EncoderResidual, TransformQuantiseOfAreaEqualsThePerBlockPath)
{
    std::mt19937 rng(17);
    struct Quantiser
    {
        int mul[3];
        int shift;
        int32_t rounding;
    };
    const Quantiser quantisers[] = {
        {{13107, 8066, 5243}, 15, 65536 / 3}, {{7282, 4559, 2893}, 19, 65536 / 6},
        {{32767, 32767, 32767}, 15, 65536},   {{1, 1, 1}, 24, 0},
        {{10082, 6554, 4194}, 23, 32768},
    };
    enum class Area { Filled, OneBlock };
    using Fn = uint32_t (*)(const uint8_t*, int, const uint8_t*, int, const h264_encoder_quantiser*, int16_t (*)[16]);
    std::vector<std::pair<const char*, Fn>> versions = {{"plain", h264_encoder_transform_quantise_16x16_slow}};
    if (has_ssse3())
        versions.push_back({"vector", h264_encoder_transform_quantise_16x16_ssse3});
    for (const Quantiser& qz : quantisers)
        for (Fill fs : kFills)
            for (Fill fp : kFills)
                for (Area area : {Area::Filled, Area::OneBlock})
                    for (int round = 0; round < 3; round++) {
                        const int ss = 16 + 5 + round, ps = 16 + 3 * round;
                        std::vector<uint8_t> src(size_t(ss * 15 + 16)), pred(size_t(ps * 15 + 16));
                        fill(&src, rng, fs);
                        fill(&pred, rng, fp);
                        const int lone = int(rng() % 16);
                        if (area == Area::OneBlock) {
                            // Prediction equal to the source outside block lone,
                            // a strong difference inside it.
                            for (int y = 0; y < 16; y++)
                                for (int x = 0; x < 16; x++) {
                                    const bool inside = (y / 4) * 4 + x / 4 == lone;
                                    uint8_t& p = pred[size_t(y * ps + x)];
                                    const uint8_t v = src[size_t(y * ss + x)];
                                    p = inside ? uint8_t(v < 128 ? v + 100 + (x ^ y) : v - 100 - (x & y)) : v;
                                }
                        }
                        int mul[16];
                        int32_t rounding[16];
                        for (int i = 0; i < 16; i++) {
                            mul[i] = qz.mul[(i & 1) + ((i >> 2) & 1)];
                            rounding[i] = qz.rounding;
                        }
                        h264_encoder_quantiser q;
                        h264_encoder_quantiser_set(&q, mul, qz.shift, rounding);
                        int16_t coeffs[16][16];
                        alignas(16) int16_t want[16][16];
                        h264_encoder_transform_blocks_slow(src.data(), ss, pred.data(), ps, 16, coeffs);
                        uint32_t want_mask = 0;
                        for (int b = 0; b < 16; b++)
                            if (h264_encoder_quantise_4x4_slow(coeffs[b], &q, want[b]))
                                want_mask |= 1u << b;
                        if (area == Area::OneBlock && qz.shift < 24 && qz.rounding < 65536)
                            ASSERT_EQ(want_mask, 1u << lone);
                        for (const auto& [name, fn] : versions) {
                            int16_t got[16][16];
                            memset(got, 0x55, sizeof got);
                            const uint32_t mask = fn(src.data(), ss, pred.data(), ps, &q, got);
                            ASSERT_EQ(mask, want_mask) << name << " shift " << qz.shift << " round " << round;
                            ASSERT_EQ(memcmp(want, got, sizeof want), 0) << name << " shift " << qz.shift;
                        }
                    }
}

// The one-call transform with AC quantisation of 8x8 and 16x16 areas
// against the per-block path: the DC coefficients come out unquantised,
// position 0 of the levels stays 0, and the mask marks exactly the blocks
// with an AC level (a block of only a large DC has none).
TEST(H264EncoderResidual, TransformQuantiseAcOfAreaEqualsThePerBlockPath)
{
    std::mt19937 rng(19);
    using Fn = uint32_t (*)(const uint8_t*, int, const uint8_t*, int, int, const h264_encoder_quantiser*, int16_t*,
                            int16_t (*)[16]);
    std::vector<std::pair<const char*, Fn>> versions = {{"plain", h264_encoder_transform_quantise_ac_slow}};
    if (has_ssse3())
        versions.push_back({"vector", h264_encoder_transform_quantise_ac_ssse3});
    enum class Area { Filled, FlatBlock, OneBlock };
    const int shifts[] = {15, 19, 24};
    const int32_t roundings[] = {0, 65536 / 3, 65536};
    for (int size : {8, 16})
        for (int shift : shifts)
            for (int32_t r : roundings)
                for (Fill fs : kFills)
                    for (Fill fp : kFills)
                        for (Area area : {Area::Filled, Area::FlatBlock, Area::OneBlock}) {
                            const int ss = size + 1 + int(rng() % 9), ps = size + int(rng() % 5);
                            std::vector<uint8_t> src(size_t(ss * (size - 1) + size)),
                                pred(size_t(ps * (size - 1) + size));
                            fill(&src, rng, fs);
                            fill(&pred, rng, fp);
                            const int per_row = size / 4, lone = int(rng() % uint32_t(per_row * per_row));
                            if (area != Area::Filled)
                                // The prediction equals the source but in block lone,
                                // where it differs by a constant (DC only) or by a pattern.
                                for (int y = 0; y < size; y++)
                                    for (int x = 0; x < size; x++) {
                                        const uint8_t v = src[size_t(y * ss + x)];
                                        uint8_t& p = pred[size_t(y * ps + x)];
                                        p = v;
                                        if ((y / 4) * per_row + x / 4 != lone)
                                            continue;
                                        const int step = area == Area::FlatBlock ? 120 : 100 + (x ^ y) * 9;
                                        p = uint8_t(v < 128 ? v + step : v - step);
                                    }
                            if (area == Area::FlatBlock)
                                for (int y = 0; y < 4; y++) // the same source sample over the block
                                    for (int x = 0; x < 4; x++) {
                                        const int at = ((lone / per_row) * 4 + y) * ss + (lone % per_row) * 4 + x;
                                        src[size_t(at)] = 20;
                                        pred[size_t(((lone / per_row) * 4 + y) * ps + (lone % per_row) * 4 + x)] = 140;
                                    }
                            int mul[16];
                            int32_t rounding[16];
                            for (int i = 0; i < 16; i++) {
                                mul[i] = (i & 5) == 0 ? 13107 : 5243;
                                rounding[i] = r;
                            }
                            h264_encoder_quantiser q;
                            h264_encoder_quantiser_set(&q, mul, shift, rounding);
                            int16_t coeffs[16][16], want[16][16];
                            int16_t want_dc[16];
                            h264_encoder_transform_blocks_slow(src.data(), ss, pred.data(), ps, size, coeffs);
                            uint32_t want_mask = 0;
                            for (int b = 0; b < per_row * per_row; b++) {
                                want_dc[b] = coeffs[b][0];
                                h264_encoder_quantise_4x4_slow(coeffs[b], &q, want[b]);
                                want[b][0] = 0;
                                for (int i = 1; i < 16; i++)
                                    if (want[b][i] != 0)
                                        want_mask |= 1u << b;
                            }
                            if (area == Area::FlatBlock && r < 65536) {
                                ASSERT_EQ(want_mask, 0u);
                            }
                            for (const auto& [name, fn] : versions) {
                                int16_t got[16][16], got_dc[16];
                                memset(got, 0x55, sizeof got);
                                const uint32_t mask = fn(src.data(), ss, pred.data(), ps, size, &q, got_dc, got);
                                SCOPED_TRACE(std::string(name) + " size " + std::to_string(size) + " shift " +
                                             std::to_string(shift));
                                ASSERT_EQ(mask, want_mask);
                                ASSERT_EQ(memcmp(want, got, sizeof(int16_t) * 16 * size_t(per_row * per_row)), 0);
                                ASSERT_EQ(memcmp(want_dc, got_dc, sizeof(int16_t) * size_t(per_row * per_row)), 0);
                            }
                        }
}

// Adding DC values alone to the blocks of an area equals dequant_add_4x4 of
// blocks whose only level is that value (scale 1), for values over the
// whole 16-bit range on predictions at 0, 255 and random (the rounding and
// both ends of the clip), and the vector version equals the plain one.
// The areas end right after their last sample.
TEST(H264EncoderResidual, DcOnlyReconstructionEqualsTheInverseTransformPath)
{
    std::mt19937 rng(21);
    using Fn = void (*)(uint8_t*, int, int, const int16_t*);
    std::vector<std::pair<const char*, Fn>> versions = {{"plain", h264_encoder_add_dc_slow}};
    if (has_ssse3())
        versions.push_back({"vector", h264_encoder_add_dc_ssse3});
    const int16_t edges[] = {0, 31, 32, -32, -33, 95, -96, 32767, -32768, 16383, -16384, 8160, -8160, 1};
    int16_t unit[16];
    for (int16_t& u : unit)
        u = 1;
    for (int size : {4, 8, 16})
        for (Fill fp : kFills)
            for (int round = 0; round < 40; round++) {
                const int s = size + int(rng() % 7);
                std::vector<uint8_t> start(size_t(s * (size - 1) + size));
                fill(&start, rng, fp);
                const int blocks = (size / 4) * (size / 4);
                int16_t dc[16];
                for (int b = 0; b < blocks; b++)
                    dc[b] = round % 2 ? edges[(b + round) % 14] : int16_t(int(rng() % 4001) - 2000);
                std::vector<uint8_t> want = start;
                for (int b = 0; b < blocks; b++) {
                    int16_t levels[16] = {dc[b]};
                    h264_encoder_dequant_add_4x4_slow(want.data() + (b / (size / 4)) * 4 * s + (b % (size / 4)) * 4,
                                                      s, levels, unit);
                }
                for (const auto& [name, fn] : versions) {
                    std::vector<uint8_t> got = start;
                    fn(got.data(), s, size, dc);
                    ASSERT_EQ(want, got) << name << " size " << size << " round " << round;
                }
            }
}

// The DC quantisers work in 32 bits: for DC values at the ends of what the
// encoder forms (a chroma plane's 2x2 transform within 4 * 4080, the luma
// Hadamard halved within 32640) and every QP up to 51 with the offsets the
// encoder uses, the quantise_4x4 versions equal the 64-bit per-value
// quantiser.
TEST(H264EncoderResidual, DcQuantisationInThirtyTwoBitsEqualsTheWideOne)
{
    std::mt19937 rng(23);
    constexpr int kMul0[6] = {13107, 11916, 10082, 9362, 8192, 7282};
    for (int qp = 0; qp <= 51; qp++)
        for (int luma = 0; luma < 2; luma++)
            for (int intra = 0; intra < 2; intra++) {
                const int qd = qp / 6, mul0 = kMul0[qp % 6], shift = 16 + qd;
                const int limit = luma ? 32640 : 16320;
                const int64_t add = luma ? 2 * ((int64_t(1) << (qd + 15)) / 3)
                                         : (int64_t(h264_encoder_fixed_rounding(intra != 0)) << shift) >> 16;
                h264_encoder_quantiser q;
                q.shift = shift;
                for (int i = 0; i < 16; i++) {
                    q.mul[i] = int16_t(mul0);
                    q.add[i] = uint32_t(add);
                }
                alignas(16) int16_t c[16];
                for (int i = 0; i < 16; i++)
                    c[i] = i < 4 ? int16_t(i & 1 ? -limit : limit) : int16_t(int(rng() % uint32_t(2 * limit + 1)) - limit);
                int16_t want[16], got[16];
                for (int i = 0; i < 16; i++) {
                    const int64_t a = c[i] < 0 ? -c[i] : c[i];
                    const int l = int(std::min<int64_t>((a * mul0 + add) >> shift, H264_ENCODER_MAX_LEVEL));
                    want[i] = int16_t(c[i] < 0 ? -l : l);
                }
                h264_encoder_quantise_4x4_slow(c, &q, got);
                ASSERT_EQ(memcmp(want, got, sizeof want), 0) << "plain qp " << qp << " luma " << luma;
                if (!has_ssse3())
                    continue;
                h264_encoder_quantise_4x4_ssse3(c, &q, got);
                ASSERT_EQ(memcmp(want, got, sizeof want), 0) << "vector qp " << qp << " luma " << luma;
            }
}

// The 8x8 transforms equal their plain versions on residual-sized values,
// on any 16-bit values (the intermediates the plain ones wrap to 16 bits
// wrap the same way) and on the 16-bit extremes, for one and two blocks.
TEST(H264EncoderResidual, TransformsOf8x8EqualThePlainOnes)
{
    std::mt19937 rng(29);
    using Fn = void (*)(int16_t*, int);
    const std::pair<Fn, Fn> pairs[] = {{h264_forward_transform_8x8, h264_forward_transform_8x8_ref},
                                       {h264_inverse_transform_8x8, h264_inverse_transform_8x8_ref}};
    for (int round = 0; round < 600; round++) {
        int16_t in[128];
        for (int16_t& v : in)
            switch (round % 4) {
            case 0: // residuals
                v = int16_t(int(rng() % 511) - 255);
                break;
            case 1: // anything
                v = int16_t(rng());
                break;
            case 2: // the extremes
                v = (rng() & 1) ? 32767 : -32768;
                break;
            default: // sparse levels as the inverse sees them
                v = rng() % 5 == 0 ? int16_t(int(rng() % 8001) - 4000) : 0;
                break;
            }
        for (const auto& [fn, ref] : pairs) {
            const int n = 1 + round % 2;
            int16_t want[128], got[128];
            memcpy(want, in, sizeof want);
            memcpy(got, in, sizeof got);
            ref(want, n);
            fn(got, n);
            ASSERT_EQ(memcmp(want, got, sizeof want), 0) << "round " << round << (fn == pairs[0].first ? " forward" : " inverse");
        }
    }
}

// The 8x8 difference for the 8x8 transform: every sample's difference and
// the SAD, on random, extreme and flat areas at odd row steps, the areas
// ending right after their last sample.
TEST(H264EncoderResidual, DifferenceOf8x8GivesEverySampleAndTheSad)
{
    std::mt19937 rng(31);
    for (Fill fs : kFills)
        for (Fill fp : kFills)
            for (int round = 0; round < 6; round++) {
                const int s1 = 8 + round, s2 = 8 + 2 * round + 1;
                std::vector<uint8_t> src(size_t(s1 * 7 + 8)), pred(size_t(s2 * 7 + 8));
                fill(&src, rng, fs);
                fill(&pred, rng, fp);
                int16_t want[64], got[64];
                uint32_t sad = 0;
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++) {
                        want[8 * y + x] = int16_t(src[size_t(y * s1 + x)] - pred[size_t(y * s2 + x)]);
                        sad += uint32_t(std::abs(want[8 * y + x]));
                    }
                EXPECT_EQ(h264_difference_8x8_tr8x8(src.data(), s1, pred.data(), s2, got), sad);
                ASSERT_EQ(memcmp(want, got, sizeof want), 0) << "round " << round;
            }
}

// The 8x8 quantiser against the per-coefficient one for the 8x8
// multipliers, every shift of QP 0 to 51 and rounding from none to a whole
// step (per position), on coefficients at the 16-bit limits, the level cap
// and zero; the vector version against the plain one.
TEST(H264EncoderResidual, QuantiserOf8x8EqualsThePerCoefficientOne)
{
    std::mt19937 rng(37);
    const int16_t edges[] = {0, 1, -1, 32767, -32768, -32767, 20081, -20081, 2047, -2047, 300, -300, 7};
    const int muls[] = {13107, 11428, 20972, 12222, 16777, 15481, 7282, 6428, 32767, 1};
    for (int shift = 16; shift <= 24; shift++)
        for (int round = 0; round < 12; round++) {
            int mul[64];
            int32_t rounding[64];
            for (int i = 0; i < 64; i++) {
                mul[i] = muls[(i + round) % 10];
                rounding[i] = round < 2 ? (round ? 65536 : 0) : int32_t(rng() % 65537);
            }
            h264_encoder_quantiser_8x8 q;
            h264_encoder_quantiser_8x8_set(&q, mul, shift, rounding);
            int16_t c[64];
            for (int i = 0; i < 64; i++)
                c[i] = round % 3 == 0 ? edges[(i + shift) % 13] : int16_t(rng() % (round % 3 == 1 ? 65536 : 4000));
            int16_t want[64], got[64];
            const bool any = h264_encoder_quantise_8x8_slow(c, &q, want);
            bool nonzero = false;
            for (int i = 0; i < 64; i++) {
                ASSERT_EQ(want[i], h264_encoder_quantise_with(c[i], mul[i], shift, rounding[i]))
                    << "coefficient " << c[i] << " shift " << shift;
                nonzero |= want[i] != 0;
            }
            EXPECT_EQ(any, nonzero);
            if (!has_ssse3())
                continue;
            memset(got, 0x55, sizeof got);
            EXPECT_EQ(h264_encoder_quantise_8x8_ssse3(c, &q, got), any);
            ASSERT_EQ(memcmp(want, got, sizeof want), 0) << "shift " << shift << " round " << round;
        }
}

// The 8x8 scaling of levels for every QP / 6 (left shifts from 6 on,
// rounded right shifts below), with products that leave 16 bits so the
// wrap of the result is exercised; the vector version against the plain
// one and the plain one against the formula.
TEST(H264EncoderResidual, DequantisationOf8x8EqualsThePlainOne)
{
    std::mt19937 rng(41);
    for (int qd = 0; qd <= 8; qd++)
        for (int round = 0; round < 20; round++) {
            int16_t levels[64], scale[64];
            for (int i = 0; i < 64; i++) {
                levels[i] = round % 2 ? int16_t(int(rng() % 4095) - 2047) : int16_t(rng());
                scale[i] = int16_t(16 * (18 + rng() % 41));
            }
            levels[0] = 32767;
            levels[1] = -32768;
            int16_t want[64], got[64];
            h264_encoder_dequant_8x8_slow(levels, scale, qd, want);
            for (int i = 0; i < 64; i++) {
                const int64_t v = int64_t(levels[i]) * scale[i];
                const int64_t r = qd >= 6 ? v * (1 << (qd - 6)) : (v + (1 << (5 - qd))) >> (6 - qd);
                ASSERT_EQ(want[i], int16_t(uint16_t(uint64_t(r) & 0xffff))) << "qd " << qd;
            }
            if (!has_ssse3())
                continue;
            h264_encoder_dequant_8x8_ssse3(levels, scale, qd, got);
            ASSERT_EQ(memcmp(want, got, sizeof want), 0) << "qd " << qd << " round " << round;
        }
}

// The 8x8 reconstruction adds (c + 32) >> 6 to every sample, clipped, for
// values over the whole 16-bit range on predictions at 0, 255 and random.
TEST(H264EncoderResidual, ReconstructionOf8x8AddsTheRoundedValues)
{
    std::mt19937 rng(43);
    for (Fill fp : kFills)
        for (int round = 0; round < 40; round++) {
            const int s = 8 + round % 5;
            std::vector<uint8_t> want(size_t(s * 7 + 8));
            fill(&want, rng, fp);
            std::vector<uint8_t> got = want;
            int16_t c[64];
            for (int16_t& v : c)
                v = round % 2 ? int16_t(rng()) : int16_t(int(rng() % 1201) - 600);
            c[0] = 32767;
            c[1] = -32768;
            c[2] = 31;
            c[3] = -33;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    uint8_t& p = want[size_t(y * s + x)];
                    p = uint8_t(std::clamp(p + ((c[8 * y + x] + 32) >> 6), 0, 255));
                }
            h264_reconstruct_8x8_tr8x8(got.data(), s, c);
            ASSERT_EQ(want, got) << "round " << round;
        }
}

// The 8x8 scan walks only the non-zero coefficients: its words (runs of 15
// zeros or more in a second word), counts and score equal a walk over every
// scan position, for empty, full, sparse and single-coefficient blocks and
// levels beyond the cap.
TEST(H264EncoderResidual, ScanOf8x8EqualsAWalkOverEveryPosition)
{
    std::mt19937 rng(53);
    auto walk = [](const int16_t* c, uint16_t* words, int* score, int* count) {
        int nonzero = 0, written = 0, total = 0, run = 0;
        bool large = false;
        for (int i = 0; i < 64; i++) {
            const int v = c[h264_zigzag_8x8[i]];
            if (v == 0) {
                run++;
                continue;
            }
            const int magnitude = std::abs(v);
            large |= magnitude >= 2;
            const uint32_t head = (v < 0 ? 0x8000u : 0u) | (uint32_t(std::min(magnitude, 2047)) << 4);
            words[written++] = uint16_t(head | uint32_t(std::min(run, 15)));
            if (run >= 15)
                words[written++] = uint16_t(run);
            total += h264_run_cost_8x8[run];
            nonzero++;
            run = 0;
        }
        total += large ? 128 : 0;
        const bool drop = nonzero == 0 || total < 5;
        *score = drop ? 0 : total;
        *count = drop ? 0 : written;
        return drop ? 0 : nonzero;
    };
    for (int round = 0; round < 3000; round++) {
        int16_t c[64] = {};
        const int kind = round % 5;
        if (kind == 1)
            c[rng() % 64] = int16_t(int(rng() % 7) - 3);
        else if (kind == 2)
            for (int16_t& v : c)
                v = int16_t(rng());
        else if (kind == 3)
            for (int i = 0; i < 1 + int(rng() % 5); i++)
                c[rng() % 64] = int16_t((rng() & 1) ? 1 : -1);
        else if (kind == 4)
            for (int i = 0; i < 1 + int(rng() % 20); i++)
                c[rng() % 64] = int16_t(int(rng() % 9001) - 4500);
        uint16_t want[80], got[80];
        int want_score = -1, want_count = -1, got_score = -2, got_count = -2;
        const int want_n = walk(c, want, &want_score, &want_count);
        const int got_n = h264_block_scan_8x8(c, 0, got, &got_score, &got_count);
        ASSERT_EQ(want_n, got_n) << "round " << round;
        ASSERT_EQ(want_score, got_score) << "round " << round;
        ASSERT_EQ(want_count, got_count) << "round " << round;
        ASSERT_EQ(memcmp(want, got, sizeof(uint16_t) * size_t(want_count)), 0) << "round " << round;
    }
}

// Levels and scales whose products wrap 16 bits and whose inverse transform
// reaches both ends of the 16-bit range, over predictions at 0, 255 and
// random, so both the rounding and the clipping of the sum are exercised.
TEST(H264EncoderResidual, VectorDequantisedReconstructionEqualsThePlainOne)
{
    if (!has_ssse3())
        GTEST_SKIP() << "no SSSE3";
    std::mt19937 rng(13);
    for (Fill fp : kFills)
        for (int round = 0; round < 400; round++) {
            const int s = 5 + round % 11;
            std::vector<uint8_t> want(size_t(4 * s)), got;
            fill(&want, rng, fp);
            got = want;
            int16_t levels[16], scale[16];
            for (int i = 0; i < 16; i++) {
                switch (round % 4) {
                case 0: // the encoder's range: levels to the cap, scales to 29 << 8
                    levels[i] = int16_t(int(rng() % 4095) - 2047);
                    scale[i] = int16_t(1 + rng() % 7424);
                    break;
                case 1: // small levels, the common case
                    levels[i] = int16_t(int(rng() % 7) - 3);
                    scale[i] = int16_t(10 + rng() % 20);
                    break;
                case 2: // anything
                    levels[i] = int16_t(rng());
                    scale[i] = int16_t(rng());
                    break;
                default: // the 16-bit extremes directly
                    levels[i] = (rng() & 1) ? 32767 : -32768;
                    scale[i] = 1;
                    break;
                }
            }
            h264_encoder_dequant_add_4x4_slow(want.data(), s, levels, scale);
            h264_encoder_dequant_add_4x4_ssse3(got.data(), s, levels, scale);
            ASSERT_EQ(want, got) << "round " << round;
        }
}

TEST(H264EncoderResidual, VectorSadEqualsThePlainOne)
{
    if (!has_ssse3())
        GTEST_SKIP() << "no SSSE3";
    std::mt19937 rng(14);
    for (Fill fa : kFills)
        for (Fill fb : kFills)
            for (int round = 0; round < 4; round++) {
                const int sa = 16 + round * 5, sb = 17 + round;
                std::vector<uint8_t> a(size_t(16 * sa)), b(size_t(16 * sb));
                fill(&a, rng, fa);
                fill(&b, rng, fb);
                EXPECT_EQ(h264_encoder_sad_16x16_slow(a.data(), sa, b.data(), sb),
                          h264_encoder_sad_16x16_ssse3(a.data(), sa, b.data(), sb));
            }
    for (Fill fa : kFills)
        for (Fill fb : kFills)
            for (int round = 0; round < 8; round++) {
                const int sa = 4 + round * 3, sb = 5 + round;
                std::vector<uint8_t> a(size_t(4 * sa)), b(size_t(4 * sb));
                fill(&a, rng, fa);
                fill(&b, rng, fb);
                EXPECT_EQ(h264_encoder_sad_4x4_slow(a.data(), sa, b.data(), sb),
                          h264_encoder_sad_4x4_ssse3(a.data(), sa, b.data(), sb));
                std::vector<uint8_t> a8(size_t(8 * (sa + 4))), b8(size_t(8 * (sb + 4)));
                fill(&a8, rng, fa);
                fill(&b8, rng, fb);
                EXPECT_EQ(h264_encoder_sad_8x8_slow(a8.data(), sa + 4, b8.data(), sb + 4),
                          h264_encoder_sad_8x8_ssse3(a8.data(), sa + 4, b8.data(), sb + 4));
            }
    // The largest SADs: every sample 255 apart.
    std::vector<uint8_t> zero(256, 0), full(256, 255);
    EXPECT_EQ(h264_encoder_sad_16x16_ssse3(zero.data(), 16, full.data(), 16), 256u * 255u);
    EXPECT_EQ(h264_encoder_sad_4x4_ssse3(zero.data(), 16, full.data(), 16), 16u * 255u);
    EXPECT_EQ(h264_encoder_sad_8x8_ssse3(zero.data(), 16, full.data(), 16), 64u * 255u);
}

// Every Intra16x16 and intra chroma mode over neighbours that drive the plane's gradients to
// both limits (so its sums reach the ends of 16 bits and clip at 0 and 255),
// with and without the above-left sample.
TEST(H264EncoderResidual, VectorIntraPredictionEqualsThePlainOne)
{
    if (!has_ssse3())
        GTEST_SKIP() << "no SSSE3";
    std::mt19937 rng(15);
    const int s = 40;
    for (int mode = 0; mode < 4; mode++)
        for (Fill f : kFills)
            for (int round = 0; round < 24; round++) {
                std::vector<uint8_t> want(size_t(s * 17));
                fill(&want, rng, f);
                // Steps in the middle of the edges of a 16x16 (at 9) or an 8x8 block (at 5).
                const int step = (round & 8) ? 5 : 9;
                if (round % 3 == 1) // rising top and falling left: the largest gradients
                    for (int i = 0; i < 17; i++) {
                        want[size_t(i)] = i < step ? 0 : 255;
                        want[size_t(i * s)] = i < step ? 255 : 0;
                    }
                if (round % 3 == 2) // the opposite directions
                    for (int i = 0; i < 17; i++) {
                        want[size_t(i)] = i < step ? 255 : 0;
                        want[size_t(i * s)] = i < step ? 0 : 255;
                    }
                const std::vector<uint8_t> start = want;
                const bool top_left = (round & 4) != 0;
                // Every neighbour availability the mode can be offered with
                // (plane needs both sides, chroma horizontal the left column).
                for (int avail = 0; avail < 4; avail++) {
                    const bool left = avail & 1, top = avail & 2;
                    if (mode == 3 && !(left && top))
                        continue;
                    want = start;
                    std::vector<uint8_t> got = start;
                    uint8_t* pw = want.data() + s + 1;
                    uint8_t* pg = got.data() + s + 1;
                    h264_predict_intra_16x16(pw, s, mode, left, top, top_left);
                    h264_encoder_predict_16x16_ssse3(pg, s, mode, left, top, top_left);
                    ASSERT_EQ(want, got) << "mode " << mode << " round " << round << " avail " << avail;
                    if (mode == 1 && !left)
                        continue;
                    // The 8x8 chroma prediction over the same neighbours (chroma modes: 0 DC, 1 horizontal,
                    // 2 vertical, 3 plane).
                    h264_predict_intra_chroma(pw, s, pw - s, mode, left, top);
                    h264_encoder_predict_chroma_ssse3(pg, s, pg - s, mode, left, top);
                    ASSERT_EQ(want, got) << "chroma mode " << mode << " round " << round << " avail " << avail;
                }
            }
}

TEST(H264EncoderResidual, DispatchChoosesTheKernelsByCapability)
{
    h264_mem_init();
    const h264_dispatch saved = h264_dispatch_table;
    h264_setup_dispatch(ZQ_CPU_CAP_SSE2);
    EXPECT_EQ(h264_encoder_residual.quantise_4x4, &h264_encoder_quantise_4x4_slow);
    EXPECT_EQ(h264_encoder_residual.transform_blocks, &h264_encoder_transform_blocks_slow);
    EXPECT_EQ(h264_encoder_residual.transform_quantise_16x16, &h264_encoder_transform_quantise_16x16_slow);
    EXPECT_EQ(h264_encoder_residual.transform_quantise_ac, &h264_encoder_transform_quantise_ac_slow);
    EXPECT_EQ(h264_encoder_residual.add_dc, &h264_encoder_add_dc_slow);
    EXPECT_EQ(h264_encoder_residual.scan_4x4, &h264_block_scan_4x4_slow);
    EXPECT_EQ(h264_encoder_residual.quantise_8x8, &h264_encoder_quantise_8x8_slow);
    EXPECT_EQ(h264_encoder_residual.dequant_8x8, &h264_encoder_dequant_8x8_slow);
    h264_setup_dispatch(ZQ_CPU_CAP_SSE2 | ZQ_CPU_CAP_SSSE3);
    EXPECT_EQ(h264_encoder_residual.transform_quantise_ac, &h264_encoder_transform_quantise_ac_slow);
    h264_setup_dispatch(ZQ_CPU_CAP_SSE2 | ZQ_CPU_CAP_SSSE3 | ZQ_CPU_CAP_SSE41);
    EXPECT_EQ(h264_encoder_residual.quantise_4x4, &h264_encoder_quantise_4x4_ssse3);
    EXPECT_EQ(h264_encoder_residual.dequant_add_4x4, &h264_encoder_dequant_add_4x4_ssse3);
    EXPECT_EQ(h264_encoder_residual.transform_quantise_16x16, &h264_encoder_transform_quantise_16x16_ssse3);
    EXPECT_EQ(h264_encoder_residual.transform_quantise_ac, &h264_encoder_transform_quantise_ac_ssse3);
    EXPECT_EQ(h264_encoder_residual.add_dc, &h264_encoder_add_dc_ssse3);
    EXPECT_EQ(h264_encoder_residual.scan_4x4, &h264_block_scan_4x4_ssse3);
    EXPECT_EQ(h264_encoder_residual.quantise_8x8, &h264_encoder_quantise_8x8_ssse3);
    EXPECT_EQ(h264_encoder_residual.dequant_8x8, &h264_encoder_dequant_8x8_ssse3);
    h264_dispatch_table = saved;
    h264_encoder_residual_setup(zq_cpu_get_caps());
}

// Whole streams (intra and inter pictures, both entropy coders, fixed QP
// and rate control) come out byte for byte the same with every vector
// kernel as with the plain ones.
TEST(H264EncoderResidual, EncodingsWithVectorKernelsEqualThoseWithThePlainOnes)
{
    if (!has_ssse3())
        GTEST_SKIP() << "no SSSE3";
    struct Case
    {
        const char* codec;
        const char* source;
        uint32_t qp, rate;
    };
    const Case cases[] = {
        {"h264", "testsrc2", 26, 0},
        {"h264hp", "testsrc2,noise=alls=12:allf=t", 26, 0},
        {"h264", "testsrc2,noise=alls=12:allf=t", 0, 300000},
        {"h264hp", "testsrc2", 0, 300000},
    };
    h264_mem_init();
    const h264_dispatch saved = h264_dispatch_table;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + c.source);
        const std::vector<h264_proof::Bytes> source = h264_proof::make_source(c.source, 176, 144, 12);
        ASSERT_EQ(source.size(), 12u);
        h264_proof::Bytes streams[2];
        for (int vector = 0; vector < 2; vector++) {
            h264_setup_dispatch(vector ? 0 : ZQ_CPU_CAP_SSE2);
            h264_proof::EncoderOptions o;
            o.codec = c.codec;
            o.fixed_qp = c.qp;
            o.bitrate = c.rate;
            h264_proof::Encoder enc(o);
            for (size_t i = 0; i < source.size(); i++)
                ASSERT_TRUE(enc.encode(source[i], 176, 144, 90000 + 3000 * i));
            streams[vector] = enc.stream;
        }
        EXPECT_GT(streams[0].size(), 1000u);
        EXPECT_TRUE(streams[0] == streams[1]);
    }
    h264_dispatch_table = saved;
    h264_setup_dispatch(0);
}

} // namespace
