// Residual coding of the encoder against bits that buy nothing back: a few
// isolated ones in a luma quadrant, in a whole macroblock, in a chroma
// plane or in an Intra16x16 macroblock's AC are dropped, larger or denser
// levels kept, and the reconstruction is always what a decoder makes of the
// levels written. The sources are built as a decoder would reconstruct
// chosen levels, so the quantiser finds those levels again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/h264/h264_encoder_tuning.h"
#include "media/video/h264/h264_transform.h"

namespace {

// One chosen level: 4x4 block (raster order of blocks in the area),
// coefficient (raster order in the block), value.
struct Level
{
    int block, coefficient, value;
};

// Adds to an area of 4x4 blocks (per_row blocks a row) what a decoder adds
// for the given levels at a QP (a DC level as a 4x4 block's own DC).
void add_levels(uint8_t* area, int stride, int per_row, const std::vector<Level>& levels, int qp)
{
    for (int b = 0; b < per_row * per_row; b++) {
        int16_t d[16] = {};
        bool any = false;
        for (const Level& l : levels)
            if (l.block == b) {
                d[l.coefficient] = int16_t((l.value * h264_dequant_rows_4x4[qp % 6][l.coefficient]) << (qp / 6));
                any = true;
            }
        if (!any)
            continue;
        h264_inverse_transform_4x4(d, 1);
        h264_reconstruct_4x4(area + (b / per_row) * 4 * stride + (b % per_row) * 4, stride, d);
    }
}

// A macroblock whose prediction (already in the reconstruction for inter
// coding) is flat 128 and whose source is the prediction plus chosen levels.
struct Macroblock
{
    uint8_t src_y[16 * 16], src_u[8 * 8], src_v[8 * 8];
    uint8_t rec_y[16 * 16], rec_u[8 * 8], rec_v[8 * 8];
    h264_encoder_mb_pixels px{};
    h264_encoder_quant q{};
    alignas(8) uint8_t out[H264_ENCODER_MAX_DESCRIPTOR_BYTES] = {};
    uint16_t chroma[H264_ENCODER_MAX_CHROMA_LEVELS] = {};

    explicit Macroblock(int qp)
    {
        for (uint8_t* p : {src_y, rec_y})
            memset(p, 128, 256);
        for (uint8_t* p : {src_u, src_v, rec_u, rec_v})
            memset(p, 128, 64);
        px = {src_y, src_u, src_v, 16, 8, rec_y, rec_u, rec_v, 16, 8, 0, nullptr, 0};
        h264_encoder_quant_set(&q, qp, 0);
    }
    h264_base_descriptor_t* base() { return reinterpret_cast<h264_base_descriptor_t*>(out); }
    bool rec_equals_src() const
    {
        return memcmp(rec_y, src_y, 256) == 0 && memcmp(rec_u, src_u, 64) == 0 && memcmp(rec_v, src_v, 64) == 0;
    }
    bool rec_flat() const
    {
        for (int i = 0; i < 256; i++)
            if (rec_y[i] != 128)
                return false;
        for (int i = 0; i < 64; i++)
            if (rec_u[i] != 128 || rec_v[i] != 128)
                return false;
        return true;
    }
};

// A level of one costs by the zero run before it in scan order: 3 for none
// (the DC coefficient of an inter luma block, the first AC coefficient of an
// AC-only block), less for longer runs; a level of magnitude 2 or more keeps
// its block whatever it costs.
struct LumaCase
{
    const char* name;
    std::vector<Level> levels; // blocks in raster order of the macroblock's 4x4 blocks
    int cbp;                   // luma 8x8 quadrants expected coded
};

// Inter luma: a quadrant of cost 4 or less is dropped, and every quadrant when
// the kept ones cost 5 or less together.
TEST(H264EncoderQualityResidual, InterLumaDropsIsolatedOnes)
{
    const std::vector<LumaCase> cases = {
        {"one lone level", {{0, 0, 1}}, 0},
        {"two levels in one quadrant", {{0, 0, 1}, {1, 0, -1}}, 1},
        {"one level in each of two quadrants", {{0, 0, 1}, {15, 0, 1}}, 0},
        {"a dense quadrant beside a lone level", {{0, 0, 1}, {1, 0, 1}, {15, 0, 1}}, 1},
        {"a lone level of two", {{10, 1, 2}}, 8},
        {"levels far down the scan", {{5, 15, 1}, {4, 4, 1}}, 0},
    };
    for (const LumaCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int qp = 28;
        Macroblock mb(qp);
        add_levels(mb.src_y, 16, 4, c.levels, qp);
        uint16_t levels[256];
        const int n = h264_encoder_code_luma_4x4(&mb.q, &mb.px, mb.base(), levels);
        EXPECT_EQ(mb.base()->cbp & 15, c.cbp);
        if (c.cbp == 0) {
            EXPECT_EQ(n, 0);
            EXPECT_TRUE(mb.rec_flat());
        } else {
            // Each kept quadrant carries its chosen levels and is reconstructed exactly.
            EXPECT_GT(n, 0);
            for (int k = 0; k < 16; k++) {
                if (!((c.cbp >> (k / 4)) & 1)) {
                    EXPECT_EQ(mb.base()->luma_counts[k], 0) << "block " << k;
                }
            }
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++) {
                    const int quadrant = (y / 8) * 2 + x / 8;
                    const int expected = (c.cbp >> quadrant) & 1 ? mb.src_y[y * 16 + x] : 128;
                    EXPECT_EQ(mb.rec_y[y * 16 + x], expected) << x << "," << y;
                }
        }
    }
}

struct ChromaCase
{
    const char* name;
    std::vector<Level> cb, cr; // blocks in raster order of the plane's 4x4 blocks
    bool skippable;
    bool coded; // chroma AC expected
};

// Chroma: a plane's AC of cost 4 or less is dropped, and all AC when the rest
// costs 5 or less, or 7 or less in a macroblock that would otherwise be
// skipped.
TEST(H264EncoderQualityResidual, ChromaDropsIsolatedOnes)
{
    const std::vector<ChromaCase> cases = {
        {"one lone level in Cb", {{0, 1, 1}}, {}, false, false},
        {"one lone level in each plane", {{0, 1, 1}}, {{3, 1, -1}}, false, false},
        {"two levels in Cb", {{0, 1, 1}, {2, 1, 1}}, {}, false, true},
        {"two levels in Cb of a skippable macroblock", {{0, 1, 1}, {2, 1, 1}}, {}, true, false},
        {"three levels in Cb of a skippable macroblock", {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}}, {}, true, true},
        {"a lone level of two in Cr", {}, {{1, 1, -2}}, false, true},
    };
    for (const ChromaCase& c : cases) {
        SCOPED_TRACE(c.name);
        Macroblock mb(30);
        const int cqp = mb.q.chroma_qp;
        add_levels(mb.src_u, 8, 2, c.cb, cqp);
        add_levels(mb.src_v, 8, 2, c.cr, cqp);
        h264_encoder_code_chroma(&mb.q, &mb.px, -1, mb.base(), mb.chroma, c.skippable);
        const h264_base_descriptor_t* d = mb.base();
        if (!c.coded) {
            EXPECT_EQ(d->cbp & 0x30, 0);
            EXPECT_EQ(d->chroma_level_count, 0);
            EXPECT_TRUE(mb.rec_flat());
            continue;
        }
        EXPECT_EQ(d->cbp & 0x30, 0x30);
        int counted = 0;
        for (int b = 0; b < 8; b++)
            counted += d->chroma_ac_counts[b];
        EXPECT_EQ(counted, int(c.cb.size() + c.cr.size()));
        EXPECT_TRUE(mb.rec_equals_src());
    }
}

// A chroma DC level whose value a decoder rounds to nothing is not written:
// at chroma QP 4 a DC level of one adds 8 / 64 of a sample. Two samples one
// above the prediction in each 4x4 block of Cb make exactly that level; the
// whole plane one above makes a level of 8, which shows as that one.
TEST(H264EncoderQualityResidual, ChromaDcThatRoundsAwayIsDropped)
{
    for (const bool whole_plane : {false, true}) {
        SCOPED_TRACE(whole_plane ? "whole plane" : "two samples a block");
        Macroblock mb(4);
        ASSERT_EQ(mb.q.chroma_qp, 4);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                if (whole_plane || ((x & 3) == (y & 3) && (y & 3) < 2))
                    mb.src_u[y * 8 + x] = 129;
        h264_encoder_code_chroma(&mb.q, &mb.px, -1, mb.base(), mb.chroma);
        const h264_base_descriptor_t* d = mb.base();
        if (!whole_plane) {
            EXPECT_EQ(d->cbp & 0x30, 0);
            EXPECT_EQ(d->chroma_level_count, 0);
            EXPECT_TRUE(mb.rec_flat());
        } else {
            EXPECT_EQ(d->cbp & 0x30, 0x10);
            EXPECT_EQ(d->chroma_dc_counts[0], 1);
            EXPECT_TRUE(mb.rec_equals_src());
        }
    }
}

// Intra16x16 AC follows the same limits; the DC prediction of a macroblock
// without neighbours is 128, so the levels stand on a flat prediction.
TEST(H264EncoderQualityResidual, Intra16x16AcDropsIsolatedOnes)
{
    const std::vector<LumaCase> cases = {
        {"one lone level", {{5, 1, 1}}, 0},
        {"two levels in one quadrant", {{0, 1, 1}, {4, 1, 1}}, 15},
        {"a lone level of three", {{15, 4, 3}}, 15},
    };
    for (const LumaCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int qp = 26;
        Macroblock mb(qp);
        add_levels(mb.src_y, 16, 4, c.levels, qp);
        memset(mb.rec_y, 0, sizeof mb.rec_y); // the prediction is written by the coding
        h264_encode_i16_macroblock(&mb.q, &mb.px, 2, 0, 0, mb.out, mb.chroma);
        EXPECT_EQ(mb.base()->cbp & 15, c.cbp);
        EXPECT_TRUE(c.cbp == 0 ? mb.rec_flat() : mb.rec_equals_src());
    }
}

// An intra macroblock's chroma takes the mode that predicts it, not the one
// of its luma direction: flat luma (DC), chroma rows that repeat the left
// neighbours' samples (horizontal). Searched, the chroma needs no levels;
// following the luma, it needs them.
TEST(H264EncoderQualityResidual, IntraChromaModeIsSearched)
{
    for (const bool search : {true, false}) {
        SCOPED_TRACE(search ? "searched" : "luma direction");
        // Pictures two macroblocks wide: the left one is the neighbour.
        uint8_t src_y[16 * 32], src_u[8 * 16], src_v[8 * 16], rec_y[16 * 32], rec_u[8 * 16], rec_v[8 * 16];
        memset(src_y, 128, sizeof src_y);
        memset(rec_y, 128, sizeof rec_y);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 16; x++) {
                src_u[y * 16 + x] = rec_u[y * 16 + x] = uint8_t(60 + 17 * y);
                src_v[y * 16 + x] = rec_v[y * 16 + x] = uint8_t(200 - 13 * y);
            }
        h264_encoder_mb_pixels px = {src_y + 16, src_u + 8, src_v + 8, 32, 16,          rec_y + 16, rec_u + 8,
                                     rec_v + 8,  32,        16,        H264_MB_LEFT, nullptr,    0};
        h264_encoder_quant q{};
        h264_encoder_quant_set(&q, 30, 0);
        q.chroma_mode_search = search;
        alignas(8) uint8_t out[H264_ENCODER_MAX_DESCRIPTOR_BYTES] = {};
        uint16_t chroma[H264_ENCODER_MAX_CHROMA_LEVELS] = {};
        h264_encode_intra_macroblock(&q, &px, 1, 0, out, chroma);
        const auto* d = reinterpret_cast<const h264_base_descriptor_t*>(out);
        const int chroma_mode = d->kind == H264_DESC_I16x16
                                    ? reinterpret_cast<const h264_i16_descriptor_t*>(out)->chroma_mode
                                    : reinterpret_cast<const h264_i4_descriptor_t*>(out)->chroma_mode;
        if (search) {
            EXPECT_EQ(chroma_mode, 1);
            EXPECT_EQ(d->cbp & 0x30, 0);
            EXPECT_EQ(memcmp(rec_u, src_u, sizeof rec_u), 0);
            EXPECT_EQ(memcmp(rec_v, src_v, sizeof rec_v), 0);
        } else {
            EXPECT_EQ(chroma_mode, 0);
            EXPECT_NE(d->cbp & 0x30, 0);
        }
    }
}

// The frame's rounding tables replace the fixed dead zone: the preset's
// inter table rounds the lowest frequency up by about a third of a step, the
// fixed dead zone by a sixth. Two blocks of one quadrant each 3 above their
// prediction carry DC coefficients of 0.75 of a step at QP 28: coded with the
// tables, dropped without.
TEST(H264EncoderQualityResidual, RoundingTablesShapeTheDeadZone)
{
    h264_encoder_tuning t;
    h264_encoder_tuning_init(&t, false);
    h264_encoder_rounding_tables tables;
    h264_encoder_rounding_tables_compute(&t, &tables);
    for (const bool with_tables : {false, true}) {
        SCOPED_TRACE(with_tables ? "tables" : "fixed");
        Macroblock mb(28);
        mb.q.rounding = with_tables ? &tables : nullptr;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 8; x++)
                mb.src_y[y * 16 + x] = 131;
        uint16_t levels[256];
        const int n = h264_encoder_code_luma_4x4(&mb.q, &mb.px, mb.base(), levels);
        EXPECT_EQ(n, with_tables ? 2 : 0);
        EXPECT_EQ(mb.base()->cbp & 15, with_tables ? 1 : 0);
        // A level of one stands for 4 at this QP.
        EXPECT_EQ(mb.rec_y[0], with_tables ? 132 : 128);
        EXPECT_EQ(mb.rec_y[3 * 16 + 7], with_tables ? 132 : 128);
    }
}

// The SAD test that proves an inter residual all zero skips only work whose
// result it knows: with the test on and off, inter luma and chroma coding
// write the same descriptor, levels and reconstruction at every QP, for
// single samples of growing size at every position (each reaches the
// transform's largest weight somewhere), flat blocks (all in the DC) and
// random sparse residuals around the levels' thresholds.
TEST(H264EncoderQualityResidual, ZeroResidualTestChangesNothing)
{
    std::mt19937 rng(47);
    struct Residual
    {
        std::vector<std::pair<int, int>> luma, chroma; // (sample index, difference)
    };
    std::vector<Residual> residuals;
    for (int at = 0; at < 16; at++)
        for (int m : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 127})
            for (int sign : {1, -1}) {
                const int y = (at / 4) * 5, x = (at % 4) * 5; // spread over blocks and positions
                residuals.push_back({{{y * 16 + x, sign * m}}, {{(y / 2) * 8 + x / 2, sign * m}}});
            }
    for (int d : {1, 2, 4, 7, 12, 20, 40}) {
        Residual flat;
        for (int y = 4; y < 8; y++)
            for (int x = 8; x < 12; x++) {
                flat.luma.push_back({y * 16 + x, d});
                flat.chroma.push_back({(y - 4) * 8 + x - 8, -d});
            }
        residuals.push_back(flat);
    }
    for (int r = 0; r < 60; r++) {
        Residual sparse;
        const int n = 1 + int(rng() % 24), cap = 1 + int(rng() % 127);
        for (int i = 0; i < n; i++) {
            const int v = int(rng() % uint32_t(2 * cap + 1)) - cap;
            sparse.luma.push_back({int(rng() % 256), v});
            sparse.chroma.push_back({int(rng() % 64), v / 2});
        }
        residuals.push_back(sparse);
    }
    int outcomes[2][2] = {}; // [luma, chroma][failed, proved zero]
    for (int qp = 0; qp <= 51; qp++)
        for (size_t r = 0; r < residuals.size(); r++) {
            Macroblock mb[2] = {Macroblock(qp), Macroblock(qp)};
            int n[2];
            for (int with_test = 0; with_test < 2; with_test++) {
                Macroblock& m = mb[with_test];
                for (const auto& [at, v] : residuals[r].luma)
                    m.src_y[at] = uint8_t(std::clamp(m.src_y[at] + v, 0, 255));
                for (const auto& [at, v] : residuals[r].chroma) {
                    m.src_u[at] = uint8_t(std::clamp(m.src_u[at] + v, 0, 255));
                    m.src_v[at] = uint8_t(std::clamp(m.src_v[at] - 2 * v, 0, 255));
                }
                // Off: a failed test and a count that is not due; on: due at once.
                m.q.zero_test_credit[0] = m.q.zero_test_credit[1] = int8_t(with_test ? 0 : -1);
                m.q.zero_test_probe = 1;
                uint16_t levels[256];
                n[with_test] = h264_encoder_code_luma_4x4(&m.q, &m.px, m.base(), levels);
                memcpy(m.out + 512, levels, sizeof(uint16_t) * size_t(n[with_test]));
                m.q.zero_test_probe = 1;
                h264_encoder_code_chroma(&m.q, &m.px, -1, m.base(), m.chroma, r % 2 == 0);
                if (with_test)
                    for (int kind = 0; kind < 2; kind++)
                        outcomes[kind][m.q.zero_test_credit[kind] > 0]++;
            }
            SCOPED_TRACE("qp " + std::to_string(qp) + " residual " + std::to_string(r));
            ASSERT_EQ(n[0], n[1]);
            ASSERT_EQ(memcmp(mb[0].out, mb[1].out, sizeof mb[0].out), 0);
            ASSERT_EQ(memcmp(mb[0].chroma, mb[1].chroma, sizeof mb[0].chroma), 0);
            ASSERT_EQ(memcmp(mb[0].rec_y, mb[1].rec_y, 256), 0);
            ASSERT_EQ(memcmp(mb[0].rec_u, mb[1].rec_u, 64), 0);
            ASSERT_EQ(memcmp(mb[0].rec_v, mb[1].rec_v, 64), 0);
        }
    // Both outcomes of the test were met many times, for luma and chroma.
    for (int kind = 0; kind < 2; kind++)
        for (int zero = 0; zero < 2; zero++)
            EXPECT_GT(outcomes[kind][zero], 500) << "kind " << kind << " zero " << zero;
}

} // namespace
