// The Intra4x4 and Intra8x8 trials: which modes a block tries and which it
// keeps, the early end of a block's trial and of its residual, the running
// cost with its escape curve and the Intra8x8 starting bias, and the order
// in which an intra macroblock tries Intra8x8, Intra4x4 and Intra16x16, and
// the run of horizontal chroma modes. The decision values come from
// h264_encoder_set_qp on the preset's tuning.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_intra8x8.h"
#include "media/video/h264/h264_encoder_intra_trial.h"
#include "media/video/h264/h264_encoder_set_qp.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/h264/h264_encoder_tuning.h"

namespace {

enum : int { V = 0, H = 1, DC = 2, DDL = 3, DDR = 4, VR = 5, HD = 6, VL = 7, HU = 8 };

struct ModeCase
{
    const char* name;
    int have, most_probable, ml, mu; // ml, mu -1: unavailable
    int32_t lambda;
    uint32_t escape;
    std::vector<std::pair<int, uint32_t>> sad; // mode and SAD; modes not listed predict badly
    std::vector<int> tried;                    // in order
    int best;
};

// With lambda 256 a predicted mode costs 3 on top of its SAD, another 6.
TEST(H264EncoderIntraTrial, ModesTriedAndChosen)
{
    const std::vector<int> start = {DC, V, H, DDL};
    const std::vector<ModeCase> cases = {
        {"nothing stands out: DC, vertical, horizontal, diagonal down-left", 15, DC, DC, DC, 256, 0, {}, start, DC},
        {"a mode off the list is never tried however well it fits", 15, DC, DC, DC, 256, 0, {{VL, 1}, {HU, 1}},
         start, DC},
        {"the left and upper modes follow DC", 15, DC, HU, DDR, 256, 0, {}, {DC, HU, DDR, V, H, DDL}, DC},
        {"the predicted mode is tried and its cheaper code decides", 15, DDR, DDR, HU, 256, 0,
         {{DDR, 50}, {DC, 48}}, {DC, DDR, HU, V, H, DDL}, DDR},
        {"a best vertical appends vertical-right and vertical-left", 15, DC, DC, DC, 256, 0, {{V, 10}},
         {DC, V, H, DDL, VR, VL}, V},
        {"a best horizontal appends horizontal-up and horizontal-down", 15, DC, DC, DC, 256, 0, {{H, 10}},
         {DC, V, H, DDL, HU, HD}, H},
        {"a best vertical-right appends diagonal down-right", 15, DC, DC, DC, 256, 0, {{V, 20}, {VR, 10}},
         {DC, V, H, DDL, VR, VL, DDR}, VR},
        {"a best horizontal-down appends diagonal down-right", 15, DC, DC, DC, 256, 0, {{H, 20}, {HD, 10}},
         {DC, V, H, DDL, HU, HD, DDR}, HD},
        {"each new best appends its neighbours in turn", 15, DC, DC, DC, 256, 0, {{V, 20}, {H, 10}},
         {DC, V, H, DDL, VR, VL, HU, HD}, H},
        {"an appended mode already tried is not tried again", 15, DC, VR, DC, 256, 0, {{V, 10}},
         {DC, VR, V, H, DDL, VL}, V},
        {"no neighbours: DC alone", 0, DC, -1, -1, 256, 0, {{V, 1}}, {DC}, DC},
        {"left only, horizontal best: DC, horizontal, horizontal-up", 1, DC, H, -1, 256, 0, {{H, 10}, {HU, 5}},
         {DC, H, HU}, HU},
        {"left only, horizontal no better than DC: no horizontal-up", 1, DC, DC, -1, 256, 0, {{HU, 1}}, {DC, H},
         DC},
        {"above only: no diagonal or vertical-right without the other neighbours", 4, DC, -1, DC, 256, 0,
         {{V, 10}}, {DC, V}, V},
        {"above and above-right: diagonal down-left and vertical-left", 12, DC, -1, DC, 256, 0,
         {{V, 10}, {VL, 5}}, {DC, V, DDL, VL}, VL},
        {"a tie keeps the earlier mode", 15, DC, DC, DC, 256, 0, {{V, 47}, {DC, 50}}, start, DC},
        {"a SAD below the escape ends the trial", 15, DC, DC, DC, 256, 25, {{DC, 60}, {V, 20}, {DDL, 1}},
         {DC, V}, V},
        {"a SAD below the escape ends the trial even when its mode loses", 15, DC, V, DC, 256, 15,
         {{DC, 16}, {V, 14}}, {DC, V}, DC},
        // lambda 1000: the predicted code costs (3000 + 128) >> 8 = 12, another (6000 + 128) >> 8 = 23.
        {"rounded code costs, a tie keeps the earlier mode", 15, H, H, H, 1000, 0, {{DC, 39}, {H, 50}},
         {DC, H, V, DDL}, DC},
        {"rounded code costs, one less wins", 15, H, H, H, 1000, 0, {{DC, 39}, {H, 49}},
         {DC, H, V, DDL, HU, HD}, H},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t sad[9];
        for (uint32_t& s : sad)
            s = 500;
        for (const auto& [mode, value] : c.sad)
            sad[mode] = value;
        std::vector<int> tried;
        const h264_intra_block_trial best =
            h264_intra_try_modes(c.have, c.most_probable, c.ml, c.mu, c.lambda, c.escape, [&](int m) {
                tried.push_back(m);
                return sad[m];
            });
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(best.mode, c.best);
        EXPECT_EQ(best.sad, sad[c.best]);
    }
}

TEST(H264EncoderIntraTrial, GiveUpScalesTheRunningCostByTheCurve)
{
    struct Case
    {
        int16_t curve;
        int64_t running;
        uint32_t to_beat;
        bool gives_up;
    };
    const Case cases[] = {
        {256, 100, 100, true},  {256, 99, 100, false}, {128, 200, 100, true},
        {128, 199, 100, false}, {512, 50, 100, true},  {256, -40, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(h264_intra_trial_gives_up(c.curve, c.running, c.to_beat), c.gives_up)
            << c.curve << " " << c.running << " " << c.to_beat;
}

// One macroblock without neighbours, its source flat 128 unless a case
// draws on it, with the slice's decision values of a QP. The escape
// thresholds are off unless a case sets them: every mode is tried.
struct TrialMacroblock
{
    h264_encoder_tuning tune;
    std::unique_ptr<h264_encoder_slice> slice = std::make_unique<h264_encoder_slice>();
    uint8_t src_y[256], src_u[64], src_v[64], rec_y[256], rec_u[64], rec_v[64];
    h264_encoder_mb_pixels px{};
    h264_encoder_quant q{};
    alignas(8) uint8_t out[H264_ENCODER_MAX_DESCRIPTOR_BYTES] = {};
    uint16_t chroma[H264_ENCODER_MAX_CHROMA_LEVELS] = {};

    TrialMacroblock()
    {
        h264_setup_dispatch(0); // the Intra8x8 prediction comes from the kernel table
        h264_encoder_tuning_init(&tune, false);
        tune.i4_thr_mult = 0;
        tune.i8_thr_mult = 0;
    }
    // Applies the QP after the case has changed the tuning.
    void start(int qp)
    {
        memset(src_y, 128, sizeof src_y);
        memset(src_u, 128, sizeof src_u);
        memset(src_v, 128, sizeof src_v);
        slice->tune = &tune;
        slice->num_ref_idx_active = 1;
        slice->decision_qp = 0;
        h264_encoder_set_qp(slice.get(), float(qp), false, false, false, 0, false);
        h264_encoder_quant_set(&q, qp, 0);
        q.slice = slice.get();
        px = {src_y, src_u, src_v, 16, 8, rec_y, rec_u, rec_v, 16, 8, 0, nullptr, 0};
    }
    // The mode code of a block coded with its most probable mode.
    uint32_t predicted_code() const { return uint32_t((slice->lambda * 3 + 128) >> 8); }
    int i4(uint32_t give_up, uint32_t* cost)
    {
        memset(rec_y, 0, sizeof rec_y);
        return h264_encode_i4_macroblock(&q, &px, 0, 0, 0, give_up, cost, out, chroma);
    }
    int i8(uint32_t give_up, uint32_t* cost)
    {
        memset(rec_y, 0, sizeof rec_y);
        return h264_encode_i8_macroblock(&q, &px, 0, 0, 0, give_up, cost, out, chroma);
    }
    int i8_bounded(uint32_t give_up, uint32_t max_quadrant_sad, uint32_t* cost)
    {
        memset(rec_y, 0, sizeof rec_y);
        return h264_encode_i8_macroblock_bounded(&q, &px, 0, 0, 0, give_up, max_quadrant_sad, cost, out, chroma);
    }
    const h264_base_descriptor_t* base() const { return reinterpret_cast<const h264_base_descriptor_t*>(out); }
};

// A flat macroblock costs each block its DC code (every mode predicts it
// exactly, DC is the most probable one); with the escape keys at
// 256 the Intra4x4 trial gives up exactly when that reaches the cost to
// beat. Larger escape keys weigh the early blocks' running cost up (the last
// block stays at 1.0), so the same cost to beat is reached earlier.
TEST(H264EncoderIntraTrial, Intra4x4RunningCostAndEscapeCurve)
{
    TrialMacroblock mb;
    mb.start(28);
    uint32_t cost = 0;
    ASSERT_GT(mb.i4(UINT32_MAX, &cost), 0);
    const uint32_t flat = 16 * mb.predicted_code();
    ASSERT_GT(flat, 0u);
    EXPECT_EQ(cost, flat);
    EXPECT_EQ(mb.i4(flat, &cost), 0);
    EXPECT_GT(mb.i4(flat + 1, &cost), 0);

    for (const int16_t escape : {int16_t(512), int16_t(128)}) {
        SCOPED_TRACE(escape);
        TrialMacroblock scaled;
        scaled.tune.i4_escape_0 = scaled.tune.i4_escape_1 = scaled.tune.i4_escape_2 = escape;
        scaled.start(28);
        EXPECT_EQ(scaled.slice->escape_curve[15], 256);
        // 512: block 11 already weighs 12 codes as 24; 128: only the last block decides.
        const int n = scaled.i4(flat + 1, &cost);
        if (escape > 256) {
            EXPECT_EQ(n, 0);
        } else {
            EXPECT_GT(n, 0);
        }
        EXPECT_EQ(scaled.i4(flat, &cost), 0);
    }
}

// The Intra8x8 running cost starts at the slice's Intra8x8 bias, before any
// block: a larger bias offset costs the trial exactly that much more.
TEST(H264EncoderIntraTrial, Intra8x8RunningCostStartsAtTheBias)
{
    for (const int extra : {0, 300}) {
        SCOPED_TRACE(extra);
        TrialMacroblock mb;
        mb.tune.i8_bias_offset_hq = int16_t(mb.tune.i8_bias_offset_hq + extra);
        mb.start(28);
        uint32_t cost = 0;
        ASSERT_GT(mb.i8(UINT32_MAX, &cost), 0);
        const uint32_t expected = uint32_t(mb.slice->i8_bias) + 4 * mb.predicted_code();
        EXPECT_EQ(cost, expected);
        EXPECT_EQ(mb.i8(expected, &cost), 0);
        EXPECT_GT(mb.i8(expected + 1, &cost), 0);
        // A bias alone at the cost to beat gives up before the first block is coded.
        EXPECT_EQ(mb.i8(uint32_t(mb.slice->i8_bias), &cost), 0);
    }
    // The four blocks read the curve at the 4x4 block indices 0, 4, 8 and 12:
    // a middle escape key weighs the second and third blocks up, not the first.
    TrialMacroblock mb;
    mb.tune.i4_escape_1 = 1024;
    mb.start(28);
    ASSERT_EQ(mb.slice->escape_curve[3], 256);
    ASSERT_EQ(mb.slice->escape_curve[8], 832);
    uint32_t cost = 0;
    EXPECT_EQ(mb.i8(uint32_t(mb.slice->i8_bias) + 4 * mb.predicted_code() + 1, &cost), 0);
}

// A block whose best prediction lies within the escape threshold carries no
// residual: the first quadrant of the source 2 above the DC prediction. The
// threshold follows i4_thr_mult (Intra4x4, SAD 32 a block) and i8_thr_mult
// or the 8x8 threshold (Intra8x8, SAD 128 a block).
TEST(H264EncoderIntraTrial, BlocksWithinTheEscapeCarryNoResidual)
{
    struct Case
    {
        const char* name;
        bool eight;
        int16_t i4_thr_mult, i8_thr_mult, thr_8x8_scale; // -1: the preset's
        bool coded;
    };
    const Case cases[] = {
        {"Intra4x4 without an escape", false, 0, 0, -1, true},
        {"Intra4x4 escape above the block's SAD", false, 30000, 0, -1, false},
        {"Intra8x8 without an escape or 8x8 threshold", true, 0, 0, 0, true},
        {"Intra8x8 escape above the block's SAD", true, 0, 30000, -1, false},
        {"Intra8x8 8x8 threshold above the block's SAD", true, 0, 0, 30000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrialMacroblock mb;
        mb.tune.i4_thr_mult = c.i4_thr_mult;
        mb.tune.i8_thr_mult = c.i8_thr_mult;
        if (c.thr_8x8_scale >= 0)
            mb.tune.thr_8x8_scale = c.thr_8x8_scale;
        mb.start(12);
        // The preset's 8x8 threshold alone lies below the block's SAD.
        if (c.thr_8x8_scale < 0) {
            ASSERT_LT(mb.slice->luma8x8_threshold, 128);
        }
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                mb.src_y[y * 16 + x] = 130;
        uint32_t cost = 0;
        ASSERT_GT(c.eight ? mb.i8(UINT32_MAX, &cost) : mb.i4(UINT32_MAX, &cost), 0);
        EXPECT_EQ((mb.base()->cbp & 1) != 0, c.coded);
        EXPECT_EQ(mb.base()->luma_level_count != 0, c.coded);
        // The reconstruction is what the levels make of the prediction.
        EXPECT_EQ(mb.rec_y[0], c.coded ? 130 : 128);
    }
}

// Sharp horizontal stripes: Intra4x4 repeats the left block's samples,
// Intra8x8 blurs them with its reference filter, Intra16x16 has no left
// neighbour to repeat.
void draw_stripes(uint8_t* y)
{
    for (int r = 0; r < 16; r++)
        memset(y + r * 16, (r & 1) ? 200 : 50, 16);
}

// An intra macroblock tries Intra8x8 first and keeps it when it holds out
// against Intra16x16, even where Intra4x4 would cost less; Intra4x4 only
// where the tuning allows it; each only when the Intra16x16 cost lies above
// its trial threshold.
TEST(H264EncoderIntraTrial, MacroblockTriesEightThenFourThenSixteen)
{
    struct Case
    {
        const char* name;
        bool intra8x8, i4;
        int16_t thr_i4, thr_i8; // the trial threshold keys, lambda / 64 each
        int kind;
    };
    const Case cases[] = {
        {"Intra8x8 that holds out is kept", true, true, 0, 0, H264_DESC_I8x8},
        {"Intra8x8 above its threshold is not tried", true, true, 0, 30000, H264_DESC_I4x4},
        {"without the 8x8 transform Intra4x4", false, true, 0, 0, H264_DESC_I4x4},
        {"Intra4x4 above its threshold is not tried", false, true, 30000, 0, H264_DESC_I16x16},
        {"Intra4x4 switched off in the tuning", false, false, 0, 0, H264_DESC_I16x16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrialMacroblock mb;
        mb.tune.i4 = c.i4;
        mb.tune.check_i4_sad_thr_i_mb_hq = c.thr_i4;
        mb.tune.check_i8_sad_thr_i_mb_hq = c.thr_i8;
        mb.start(28);
        draw_stripes(mb.src_y);
        // The precondition: Intra4x4 would beat Intra8x8, which beats Intra16x16.
        uint32_t cost4 = 0, cost8 = 0;
        ASSERT_GT(mb.i4(UINT32_MAX, &cost4), 0);
        ASSERT_GT(mb.i8(UINT32_MAX, &cost8), 0);
        ASSERT_LT(cost4, cost8);
        memset(mb.rec_y, 0, sizeof mb.rec_y);
        uint32_t sad16 = 0;
        h264_choose_i16_mode(&mb.px, &sad16);
        ASSERT_LT(cost8, sad16 + uint32_t(mb.slice->i16_bias));

        memset(mb.rec_y, 0, sizeof mb.rec_y);
        h264_encode_intra_macroblock(&mb.q, &mb.px, 0, 0, mb.out, mb.chroma, c.intra8x8);
        EXPECT_EQ(mb.base()->kind, c.kind);
    }
}

// Chroma of a macroblock with every neighbour: the left column 100 but 101
// in its top row, the row above 100, each source row its left neighbour.
// Horizontal predicts it exactly; DC and vertical miss the top row by one
// (SAD 16 over both planes) and plane no better than that.
struct ChromaMacroblock
{
    TrialMacroblock mb;
    uint8_t src_u[16 * 16], src_v[16 * 16], rec_u[16 * 16], rec_v[16 * 16];
    explicit ChromaMacroblock(int run)
    {
        mb.start(28);
        for (uint8_t* p : {src_u, src_v, rec_u, rec_v})
            memset(p, 100, 16 * 16);
        for (uint8_t* p : {rec_u, rec_v})
            p[8 * 16 + 7] = 101; // the left neighbour's sample beside the top row
        for (uint8_t* p : {src_u, src_v})
            memset(p + 8 * 16 + 8, 101, 8);
        mb.px.src_u = src_u + 8 * 16 + 8;
        mb.px.src_v = src_v + 8 * 16 + 8;
        mb.px.rec_u = rec_u + 8 * 16 + 8;
        mb.px.rec_v = rec_v + 8 * 16 + 8;
        mb.px.src_stride_uv = mb.px.rec_stride_uv = 16;
        mb.px.avail = H264_MB_LEFT | H264_MB_ABOVE | H264_MB_ABOVE_LEFT | H264_MB_ABOVE_RIGHT;
        mb.q.horizontal_chroma_run = int16_t(run);
    }
};

// Horizontal chroma costs 16 more for each macroblock of the run beyond
// two: with the slice's mode biases, horizontal wins by less than 16 here,
// so it is chosen after a run of two and not after three.
TEST(H264EncoderIntraTrial, HorizontalChromaRunRaisesItsCost)
{
    for (const int run : {0, 2, 3, 10}) {
        SCOPED_TRACE(run);
        ChromaMacroblock c(run);
        const int16_t* bias = c.mb.slice->chroma_mode_bias;
        ASSERT_LT(bias[1], 16 + bias[0]); // horizontal at its bias beats DC at SAD 16
        ASSERT_GT(bias[1] + 16, 16 + bias[0]);
        const int mode = h264_choose_chroma_mode(&c.mb.q, &c.mb.px, 0);
        if (run <= 2) {
            EXPECT_EQ(mode, 1);
        } else {
            EXPECT_NE(mode, 1);
        }
    }
}

// Coding an intra macroblock's chroma extends the run when it is horizontal
// below a coded row and ends it otherwise; inter chroma leaves it alone.
TEST(H264EncoderIntraTrial, HorizontalChromaRunFollowsTheCodedModes)
{
    struct Case
    {
        const char* name;
        int mode; // -1 inter
        bool above;
        int run_after;
    };
    const Case cases[] = {
        {"horizontal below a coded row", 1, true, 4},
        {"horizontal in the top row", 1, false, 0},
        {"DC", 0, true, 0},
        {"vertical", 2, true, 0},
        {"inter chroma", -1, true, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ChromaMacroblock c(3);
        if (!k.above)
            c.mb.px.avail = H264_MB_LEFT;
        h264_encoder_code_chroma(&c.mb.q, &c.mb.px, k.mode,
                                 reinterpret_cast<h264_base_descriptor_t*>(c.mb.out), c.mb.chroma);
        EXPECT_EQ(c.mb.q.horizontal_chroma_run, k.run_after);
    }
}

// The Intra8x8 pre-filter: the modes are chosen first on a copy of the
// neighbours, with the running cost's escape test there; the reconstruction
// is touched only by the coding pass that follows.
TEST(H264EncoderIntraTrial, Intra8x8PreFilterGivesUpOnItsCopy)
{
    TrialMacroblock plain, filtered;
    filtered.tune.i8_pre_filter = true;
    plain.start(28);
    filtered.start(28);
    // A flat macroblock codes the same either way.
    uint32_t cost_plain = 0, cost = 0;
    const int size = plain.i8(UINT32_MAX, &cost_plain);
    ASSERT_GT(size, 0);
    ASSERT_EQ(filtered.i8(UINT32_MAX, &cost), size);
    EXPECT_EQ(cost, cost_plain);
    EXPECT_EQ(memcmp(filtered.out, plain.out, size_t(size)), 0);
    // The escape test: given up at the running cost, before any sample of
    // the reconstruction is written.
    const uint32_t expected = uint32_t(filtered.slice->i8_bias) + 4 * filtered.predicted_code();
    EXPECT_EQ(cost, expected);
    memset(filtered.rec_y, 77, sizeof filtered.rec_y);
    EXPECT_EQ(h264_encode_i8_macroblock(&filtered.q, &filtered.px, 0, 0, 0, expected, &cost, filtered.out,
                                        filtered.chroma),
              0);
    for (uint8_t v : filtered.rec_y)
        ASSERT_EQ(v, 77);
    EXPECT_GT(filtered.i8(expected + 1, &cost), 0);
    // Without the pre-filter the trial predicts into the reconstruction.
    memset(plain.rec_y, 77, sizeof plain.rec_y);
    EXPECT_EQ(h264_encode_i8_macroblock(&plain.q, &plain.px, 0, 0, 0, expected, &cost, plain.out, plain.chroma), 0);
    EXPECT_NE(plain.rec_y[0], 77);
}

// A block whose best cost exceeds the largest quadrant SAD of the result to
// beat ends the pre-filter's first pass, however far the running cost lies
// below that result's cost; without the pre-filter that bound is not read.
// The last quadrant carries a pattern no mode predicts, the others are flat.
TEST(H264EncoderIntraTrial, Intra8x8PreFilterGivesUpAtTheLargestQuadrantSad)
{
    auto draw = [](TrialMacroblock& mb) {
        uint32_t seed = 5;
        for (int y = 8; y < 16; y++)
            for (int x = 8; x < 16; x++) {
                seed = seed * 1664525u + 1013904223u;
                mb.src_y[y * 16 + x] = uint8_t(60 + ((seed >> 24) % 136));
            }
    };
    TrialMacroblock filtered, plain;
    filtered.tune.i8_pre_filter = true;
    filtered.start(28);
    plain.start(28);
    draw(filtered);
    draw(plain);
    uint32_t cost = 0;
    ASSERT_GT(filtered.i8_bounded(UINT32_MAX, UINT32_MAX, &cost), 0);
    // The flat blocks cost their predicted DC codes; the rest is the last block's.
    const uint32_t flat = uint32_t(filtered.slice->i8_bias) + 3 * filtered.predicted_code();
    ASSERT_GT(cost, flat + 100);
    const uint32_t last_block = cost - flat;
    EXPECT_EQ(filtered.i8_bounded(UINT32_MAX, last_block - 1, &cost), 0);
    EXPECT_GT(filtered.i8_bounded(UINT32_MAX, last_block, &cost), 0);
    // A bound below the flat blocks' cost ends the pass at the first block.
    EXPECT_EQ(filtered.i8_bounded(UINT32_MAX, filtered.predicted_code() - 1, &cost), 0);
    EXPECT_GT(plain.i8_bounded(UINT32_MAX, last_block - 1, &cost), 0);
    EXPECT_GT(plain.i8_bounded(UINT32_MAX, 0, &cost), 0);
}

} // namespace
