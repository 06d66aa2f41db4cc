// The motion search's pieces on small pictures: candidate rounding and
// deduplication, the neighbour candidates at the picture's edges, the cost
// rule of four positions at once, cross steps over tested positions, the
// sub-sample refinement's levels, the store's ring and the vector planes of
// consecutive pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_inter.h"
#include "media/video/h264/h264_encoder_mc.h"
#include "media/video/h264/h264_encoder_search.h"
#include "media/video/h264/h264_mem.h"

namespace {

constexpr int kW = 64, kH = 48; // 4x3 macroblocks

// A reference picture (noise, or waves on a slope that repeat nowhere) and
// the search of the macroblock at (column 1, row 1) with free vectors:
// every position costs its SAD.
struct SearchFixture
{
    std::vector<uint8_t> ref = std::vector<uint8_t>(size_t(kW * kH));
    h264_encoder_luma_plane plane{};
    alignas(16) uint8_t source[256];
    int16_t mv_cost[256] = {};
    int16_t ref_cost[4] = {};
    h264_encoder_candidate_store store;
    h264_encoder_search s{};

    explicit SearchFixture(bool smooth)
    {
        h264_mem_init();
        uint32_t seed = 12345;
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++) {
                seed = seed * 1103515245u + 12345u;
                ref[size_t(y * kW + x)] =
                    smooth ? uint8_t(128 + 30 * std::sin(x * 0.3) + 30 * std::cos(y * 0.25) + (x - 32) + (y - 24))
                           : uint8_t(seed >> 24);
            }
        plane = {ref.data(), kW, kW, kH};
        s.ref = ref.data() + 16 * kW + 16;
        s.stride = kW;
        s.plane = &plane;
        s.mb_x = s.mb_y = 16;
        s.source = source;
        s.mv_cost = mv_cost;
        s.ref_idx_cost = ref_cost;
        s.pic_min_x = s.pic_min_y = -64;
        s.pic_max_x = 128;
        s.pic_max_y = 64;
        s.win_min_x = -384;
        s.win_max_x = 384;
        s.win_min_y = -192;
        s.win_max_y = 192;
        s.store = &store;
        h264_encoder_search_reset_best(&s, 0x0fffffff, 0x0fffffff);
        source_at(16, 16);
    }
    // The source is the reference's block at sample (x, y), in the
    // kernels' row order.
    void source_at(int x, int y)
    {
        for (int r = 0; r < 16; r++)
            memcpy(source + (r & 7) * 32 + (r >> 3) * 16, &ref[size_t((y + r) * kW + x)], 16);
    }
};

TEST(H264EncoderSearch, CandidatesRoundToFullSamplesHalvesAwayFromZero)
{
    const int cases[][2] = {{0, 0}, {1, 0}, {2, 4}, {3, 4}, {-1, 0}, {-2, -4}, {-3, -4}, {6, 8}, {-6, -8}, {-5, -4}};
    for (const auto& c : cases)
        EXPECT_EQ(h264_encoder_round_full(c[0]), c[1]) << c[0];
}

TEST(H264EncoderSearch, UniqueCandidatesDropRepeatsOfTheSkipAndOfOneHashBit)
{
    const struct
    {
        const char* name;
        int skip[2];
        std::vector<std::vector<int>> list;
        std::vector<std::vector<int>> given; // the unique ones, as given
    } cases[] = {
        // A full-sample skip vector was scored already: a candidate rounding to it is not.
        {"rounds to the full-sample skip", {4, 0}, {{5, 1}, {8, 0}}, {{8, 0}}},
        // A sub-sample skip vector leaves the set empty: the first candidate is kept.
        {"sub-sample skip", {5, 1}, {{5, 1}, {4, 0}}, {{5, 1}}},
        // (0,0) and (256,0) share bit 0: only the first is kept.
        {"one hash bit", {1, 1}, {{256, 0}, {0, 0}, {4, 0}}, {{256, 0}, {4, 0}}},
        {"at most six", {0, 0}, {{4, 0}, {8, 0}, {12, 0}, {16, 0}, {20, 0}, {24, 0}, {28, 0}},
         {{4, 0}, {8, 0}, {12, 0}, {16, 0}, {20, 0}, {24, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int list[16][2];
        for (size_t i = 0; i < c.list.size(); i++) {
            list[i][0] = c.list[i][0];
            list[i][1] = c.list[i][1];
        }
        h264_encoder_candidates out{};
        h264_encoder_unique_candidates(list, int(c.list.size()), c.skip[0], c.skip[1], &out);
        ASSERT_EQ(out.count, int(c.given.size()));
        for (int i = 0; i < out.count; i++) {
            EXPECT_EQ(out.given[i][0], c.given[size_t(i)][0]);
            EXPECT_EQ(out.given[i][1], c.given[size_t(i)][1]);
            EXPECT_EQ(out.rounded[i][0], h264_encoder_round_full(c.given[size_t(i)][0]));
            EXPECT_EQ(out.rounded[i][1], h264_encoder_round_full(c.given[size_t(i)][1]));
        }
    }
}

// Every macroblock of a 4x3 picture carries its own vector in each
// quadrant: x = 16 * macroblock + quadrant, y = -macroblock.
std::vector<h264_encoder_mb_motion> numbered_motion()
{
    std::vector<h264_encoder_mb_motion> m(12);
    for (int i = 0; i < 12; i++)
        for (int q = 0; q < 4; q++) {
            m[size_t(i)].ref[q] = 0;
            m[size_t(i)].mv[q][0] = int16_t(16 * i + q);
            m[size_t(i)].mv[q][1] = int16_t(-i);
        }
    return m;
}

std::vector<std::vector<int>> as_vectors(const int (*list)[2], int n)
{
    std::vector<std::vector<int>> v;
    for (int i = 0; i < n; i++)
        v.push_back({list[i][0], list[i][1]});
    return v;
}

std::vector<int> block(int mb, int q) { return {16 * mb + q, -mb}; }

TEST(H264EncoderSearch, NeighbourCandidatesStopAtThePictureEdges)
{
    const std::vector<h264_encoder_mb_motion> motion = numbered_motion();
    const std::vector<int> zero{0, 0}, skip{40, 4}, pred{44, 8}, best{-8, 12};
    const struct
    {
        const char* name;
        int column, row;
        std::vector<std::vector<int>> first;   // newest reference
        std::vector<std::vector<int>> further; // a further reference (the predictor being pred)
    } cases[] = {
        {"first row, first column", 0, 0, {zero, skip, pred, zero}, {zero, best, pred, zero}},
        {"first row", 2, 0, {zero, skip, pred, block(1, 3), zero, block(0, 3)}, {zero, best, pred, block(1, 0), zero}},
        {"inside", 1, 1,
         {zero, skip, pred, block(4, 3), block(1, 3), block(2, 3), block(0, 3), zero},
         {zero, best, pred, block(4, 0), block(1, 2), block(2, 2), block(0, 2), zero}},
        {"last column", 3, 1,
         {zero, skip, pred, block(6, 3), block(3, 3), block(2, 3), zero, block(5, 3)},
         {zero, best, pred, block(6, 0), block(3, 2), block(2, 2), zero}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h264_encoder_candidate_context cc{};
        cc.motion = motion.data();
        cc.mb_width = 4;
        cc.column = c.column;
        cc.row = c.row;
        cc.skip_x = skip[0];
        cc.skip_y = skip[1];
        cc.pred_x = pred[0];
        cc.pred_y = pred[1];
        cc.adjacent_thr = 6;
        cc.extended = true;
        int list[20][2];
        EXPECT_EQ(as_vectors(list, h264_encoder_candidate_list(&cc, list)), c.first);
        int more[8][2];
        EXPECT_EQ(as_vectors(more, h264_encoder_reference_candidates(&cc, 1, 0, best[0], best[1], more)), c.further);
    }
}

// The previous picture's vectors around count only when they point at this
// macroblock by more than the threshold; the camera's motion comes second.
TEST(H264EncoderSearch, PreviousVectorsAroundCountWhenPointingHere)
{
    std::vector<int16_t> previous(size_t(2 * 6 * 5)), current(previous.size());
    h264_encoder_hint_vec hints{4, 3, 0, {current.data(), previous.data()}};
    auto set = [&](int column, int row, int x, int y) {
        int16_t* p = &previous[size_t(2 * ((row + 1) * 6 + column + 1))];
        p[0] = int16_t(x);
        p[1] = int16_t(y);
    };
    set(1, 1, 3, 3);   // this macroblock
    set(2, 1, 7, 0);   // right, pointing left beyond 6
    set(0, 1, -6, 0);  // left, not beyond -6
    set(1, 2, 2, 9);   // below, pointing up
    set(1, 0, 0, -7);  // above, pointing down
    set(3, 1, 20, 0);  // two to the right
    const std::vector<h264_encoder_mb_motion> motion = numbered_motion();
    h264_encoder_candidate_context cc{};
    cc.motion = motion.data();
    cc.mb_width = 4;
    cc.column = 1;
    cc.row = 1;
    cc.hints = &hints;
    cc.camera = true;
    cc.camera_x = 12;
    cc.camera_y = -4;
    cc.adjacent_thr = 6;
    cc.extended = true;
    int list[20][2];
    const int n = h264_encoder_candidate_list(&cc, list);
    const std::vector<std::vector<int>> want = {{0, 0},      {12, -4},    {0, 0},     {0, 0},  block(4, 3),
                                                block(1, 3), block(2, 3), block(0, 3), {3, 3}, {7, 0},
                                                {2, 9},      {0, -7},     {20, 0}};
    EXPECT_EQ(as_vectors(list, n), want);
}

// The previous picture's vectors spanned its distance to its reference:
// they are stretched by the temporal scale (the neighbours' threshold
// still judged on the vectors as stored); a further reference's candidates
// are stretched by its distance against that of the reference each points
// to, an intra neighbour counting as the newest.
TEST(H264EncoderSearch, CandidatesStretchToTheReferencesDistanceInTime)
{
    std::vector<int16_t> previous(size_t(2 * 6 * 5)), current(previous.size());
    h264_encoder_hint_vec hints{4, 3, 0, {current.data(), previous.data()}};
    auto set = [&](int column, int row, int x, int y) {
        int16_t* p = &previous[size_t(2 * ((row + 1) * 6 + column + 1))];
        p[0] = int16_t(x);
        p[1] = int16_t(y);
    };
    set(1, 1, 3, 3);  // this macroblock
    set(2, 1, 7, 0);  // right, pointing left beyond 6
    set(0, 1, -6, 0); // left: -9 once stretched, but not beyond -6 as stored
    set(1, 2, 2, 9);  // below
    set(1, 0, 0, -7); // above
    set(3, 1, 20, 0); // two to the right
    std::vector<h264_encoder_mb_motion> motion = numbered_motion();
    motion[4].ref[0] = 1;  // left: reference 1
    motion[1].ref[2] = -1; // above: intra
    motion[2].ref[2] = 2;  // above-right: the reference searched
    const uint32_t distances[4] = {3000, 6000, 9000, 12000};
    h264_encoder_candidate_context cc{};
    cc.motion = motion.data();
    cc.mb_width = 4;
    cc.column = 1;
    cc.row = 1;
    cc.hints = &hints;
    cc.skip_x = 40;
    cc.skip_y = 4;
    cc.pred_x = 44;
    cc.pred_y = 8;
    cc.adjacent_thr = 6;
    cc.extended = true;
    cc.distances = distances;
    cc.temporal_scale = 384; // 1.5: (c * 384 + 128) >> 8
    int list[20][2];
    const std::vector<std::vector<int>> first = {
        {0, 0},      {40, 4},     {44, 8}, {64 + 3, -4}, {16 + 3, -1}, {32 + 3, -2}, {0 + 3, 0},
        {5, 5},      {11, 0},     {3, 14}, {0, -10},     {30, 0}};
    EXPECT_EQ(as_vectors(list, h264_encoder_candidate_list(&cc, list)), first);

    // Reference 2 (9000 ticks) with its own scale 512; the best so far is
    // of reference 0 (3000 ticks, so three times as long here).
    cc.temporal_scale = 512;
    int more[8][2];
    const std::vector<std::vector<int>> further = {
        {0, 0},     // vector 0
        {-24, 36},  // best (-8, 12) of reference 0
        {44, 8},    // the predictor, its own
        {96, -6},   // left (64, -4) of reference 1: 1.5 times, rounded down
        {54, -3},   // above (18, -1), intra: as reference 0
        {34, -2},   // above-right, reference 2 itself
        {6, 0},     // above-left (2, 0) of reference 0
        {6, 6}};    // previous vector (3, 3) by the temporal scale
    EXPECT_EQ(as_vectors(more, h264_encoder_reference_candidates(&cc, 2, 0, -8, 12, more)), further);

    // Without distances nothing moves but by the temporal scale.
    cc.distances = nullptr;
    cc.temporal_scale = 256;
    const std::vector<std::vector<int>> plain = {{0, 0}, {-8, 12}, {44, 8}, {64, -4}, {18, -1}, {34, -2}, {2, 0}, {3, 3}};
    EXPECT_EQ(as_vectors(more, h264_encoder_reference_candidates(&cc, 2, 0, -8, 12, more)), plain);
}

TEST(H264EncoderSearch, ScaledComponentsRoundAndSaturate)
{
    const struct
    {
        int c, scale, want;
    } cases[] = {{3, 384, 5},         {-3, 384, -4},          {7, 256, 7},       {100, 0, 0},
                 {30000, 2048, 32767}, {-30000, 2048, -32768}, {-1, 128, 0},     {1, 128, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(h264_encoder_scale_component(c.c, c.scale), c.want) << c.c << " * " << c.scale;
}

// Four positions at once: the index of the last that lowered the cost; a
// repeat of the best at the same cost does not count.
TEST(H264EncoderSearch, FourPositionsReportTheLastStrictImprovement)
{
    SearchFixture f(false);
    f.source_at(24, 20); // the block at vector (8, 4) samples
    const int pos[4][2] = {{0, 0}, {32, 16}, {4, 0}, {32, 16}};
    EXPECT_EQ(h264_encoder_try_four_positions(&f.s, pos), 1);
    EXPECT_EQ(f.s.best_x, 32);
    EXPECT_EQ(f.s.best_y, 16);
    EXPECT_EQ(f.s.best_cost, 0);
    EXPECT_EQ(f.s.best_index, 1);
    EXPECT_EQ(f.store.count, 4);
    EXPECT_EQ(f.s.sad_calls, 1);
    // Clamped into the picture range before scoring.
    const int far[4][2] = {{-400, 0}, {0, 400}, {0, 0}, {0, 0}};
    h264_encoder_try_four_positions(&f.s, far);
    EXPECT_EQ(f.store.entries[4].x, -64);
    EXPECT_EQ(f.store.entries[5].y, 64);
}

TEST(H264EncoderSearch, CrossOverTestedPositionsScoresNothing)
{
    SearchFixture f(false);
    uint32_t sad[4];
    h264_encoder_search_evaluate(&f.s, 0, 0, false, sad); // the exact match
    h264_encoder_position_set tested;
    tested.insert(0, 0);
    const int cross[4][2] = {{-2, 0}, {2, 0}, {0, -2}, {0, 2}};
    EXPECT_FALSE(h264_encoder_try_cross(&f.s, cross, &tested));
    const int calls = f.s.sad_calls, stored = f.store.count;
    EXPECT_EQ(stored, 5);
    // The best is still vector 0: the same four again score nothing.
    ASSERT_EQ(f.s.best_x, 0);
    EXPECT_FALSE(h264_encoder_try_cross(&f.s, cross, &tested));
    EXPECT_EQ(f.s.sad_calls, calls);
    EXPECT_EQ(f.store.count, stored);
}

// Starting on the exact match nothing improves, so every level runs once:
// scale 0 tries only quarter-sample offsets, 1 half then quarter, 2 from a
// full sample (whose up and down positions share a bit of the tested set,
// so the second of them is never scored).
TEST(H264EncoderSearch, SubSampleRefinementStartsAtItsScale)
{
    const struct
    {
        int scale;
        std::vector<int> steps; // offset of each evaluated position, in order
    } cases[] = {{0, {1, 1, 1, 1}}, {1, {2, 2, 2, 2, 1, 1, 1, 1}}, {2, {4, 4, 4, 2, 2, 2, 2, 1, 1, 1, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        SearchFixture f(false);
        uint32_t sad[4];
        h264_encoder_search_evaluate(&f.s, 0, 0, false, sad);
        ASSERT_EQ(f.s.best_cost, 0);
        const int before = f.store.count;
        h264_encoder_sub_sample_refine(&f.s, c.scale);
        std::vector<int> steps;
        for (int i = before; i < f.store.count; i++)
            steps.push_back(abs(f.store.entries[i].x) + abs(f.store.entries[i].y));
        EXPECT_EQ(steps, c.steps);
    }
}

// Without the exact interpolation a sub-sample position is scored by the
// averaging kernel of its phase; with it, by the standard's prediction.
TEST(H264EncoderSearch, SubSamplePositionsUseThePhaseKernelUnlessAccurate)
{
    for (bool accurate : {false, true}) {
        SCOPED_TRACE(accurate);
        SearchFixture f(false);
        f.s.accurate = accurate;
        uint32_t sad[4];
        h264_encoder_search_evaluate(&f.s, 6, 5, false, sad); // phase (1, 2)
        h264_sad_quad want;
        if (accurate) {
            alignas(16) uint8_t block[256];
            h264_encoder_luma_16x16(&f.plane, 16, 16, 6, 5, block, 16);
            want = h264_dispatch_table.sad_16x16_qpel[0](block, 16, f.source);
        } else {
            want = h264_dispatch_table.sad_16x16_qpel[4 * 1 + 2](f.s.ref + 1 * kW + 1, kW, f.source);
        }
        // Raster order: top-left, top-right, bottom-left, bottom-right.
        EXPECT_EQ(sad[0], want.lane[2]);
        EXPECT_EQ(sad[1], want.lane[3]);
        EXPECT_EQ(sad[2], want.lane[0]);
        EXPECT_EQ(sad[3], want.lane[1]);
    }
    // The two scores differ on this picture, so the check above tells them apart.
    SearchFixture a(false), b(false);
    b.s.accurate = true;
    uint32_t sa[4], sb[4];
    h264_encoder_search_evaluate(&a.s, 6, 5, false, sa);
    h264_encoder_search_evaluate(&b.s, 6, 5, false, sb);
    EXPECT_NE(sa[0] + sa[1] + sa[2] + sa[3], sb[0] + sb[1] + sb[2] + sb[3]);
}

// The directional cross walks to a shifted block on a smooth picture, never
// beyond the slice's vector range.
TEST(H264EncoderSearch, CrossSearchFollowsTheMotionWithinTheWindow)
{
    const struct
    {
        int window, level;
        int want_x, want_y;
    } cases[] = {{384, 2, 12, -8}, {384, 4, 12, -8}, {8, 2, 8, -8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window << " " << c.level);
        SearchFixture f(true);
        f.source_at(19, 14);
        f.s.win_min_x = f.s.win_min_y = -c.window;
        f.s.win_max_x = f.s.win_max_y = c.window;
        uint32_t sad[4];
        h264_encoder_search_evaluate(&f.s, 0, 0, false, sad);
        EXPECT_GT(h264_encoder_cross_search(&f.s, c.level), 0);
        EXPECT_EQ(f.s.best_x, c.want_x);
        EXPECT_EQ(f.s.best_y, c.want_y);
        for (int i = 0; i < f.store.size(); i++) {
            EXPECT_LE(abs(f.store.entries[i].x), c.window);
            EXPECT_LE(abs(f.store.entries[i].y), c.window);
        }
    }
}

// The grid search narrows down to the shifted block; with a predictor so
// far out that the first level finds no position inside the picture, it
// goes on around vector 0. It keeps at most 16 positions, cheapest first,
// all inside the picture, and leaves the best so far alone.
TEST(H264EncoderSearch, FullSearchNarrowsDownInsideThePicture)
{
    const struct
    {
        const char* name;
        int pred_x, full;
    } cases[] = {{"three levels", 0, 1}, {"five levels", 0, 2}, {"first level outside", 4000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SearchFixture f(true);
        f.source_at(18, 17); // vector (8, 4)
        f.s.pred_x = c.pred_x;
        int x = -1, y = -1;
        h264_encoder_full_search(&f.s, c.full, &x, &y);
        EXPECT_EQ(x, 8);
        EXPECT_EQ(y, 4);
        EXPECT_EQ(f.s.best_index, -1);
        ASSERT_GT(f.store.count, 0);
        ASSERT_LE(f.store.count, 16);
        EXPECT_EQ(f.store.entries[0].x, 8);
        EXPECT_EQ(f.store.entries[0].y, 4);
        uint32_t last = 0;
        for (int i = 0; i < f.store.count; i++) {
            const h264_encoder_candidate_store::entry& e = f.store.entries[i];
            const uint32_t sad = e.sad[0] + e.sad[1] + e.sad[2] + e.sad[3];
            EXPECT_GE(sad, last);
            last = sad;
            EXPECT_TRUE(e.x >= f.s.pic_min_x && e.x <= f.s.pic_max_x && e.y >= f.s.pic_min_y && e.y <= f.s.pic_max_y);
        }
    }
}

TEST(H264EncoderSearch, StoreKeepsTheLast128Positions)
{
    h264_encoder_candidate_store store;
    const uint32_t sad[4] = {1, 2, 3, 4};
    for (int i = 0; i < 130; i++)
        store.add(0, i, 0, sad);
    EXPECT_EQ(store.count, 130);
    EXPECT_EQ(store.size(), 128);
    EXPECT_EQ(store.entries[0].x, 128);
    EXPECT_EQ(store.entries[1].x, 129);
    EXPECT_EQ(store.entries[2].x, 2);
}

// The plane written by one picture is read by the next, with zero vectors
// one macroblock outside; the new current plane starts at zero.
TEST(H264EncoderSearch, VectorPlanesMoveOnWithEachPicture)
{
    h264_mem_init();
    auto* enc = static_cast<h264_encoder*>(h264_enc_mem_calloc(int(sizeof(h264_encoder))));
    ASSERT_NE(enc, nullptr);
    ASSERT_TRUE(h264_encoder_hint_vec_next_picture(enc, 4, 3));
    h264_encoder_hint_vec_record(enc->hint_vec, 1, 1, 5, -3);
    h264_encoder_hint_vec_record(enc->hint_vec, 3, 2, -7, 9);
    ASSERT_TRUE(h264_encoder_hint_vec_next_picture(enc, 4, 3));
    const struct
    {
        int column, row, x, y;
    } cases[] = {{1, 1, 5, -3}, {3, 2, -7, 9}, {0, 0, 0, 0}, {-1, 1, 0, 0}, {4, 2, 0, 0}, {3, 3, 0, 0}, {1, -1, 0, 0}};
    for (const auto& c : cases) {
        int x = 1, y = 1;
        h264_encoder_hint_vec_previous(enc->hint_vec, c.column, c.row, &x, &y);
        EXPECT_EQ(x, c.x) << c.column << "," << c.row;
        EXPECT_EQ(y, c.y) << c.column << "," << c.row;
    }
    // Nothing recorded in this picture: the next one sees zero vectors.
    ASSERT_TRUE(h264_encoder_hint_vec_next_picture(enc, 4, 3));
    int x = 1, y = 1;
    h264_encoder_hint_vec_previous(enc->hint_vec, 1, 1, &x, &y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    // A new size starts both planes afresh.
    h264_encoder_hint_vec_record(enc->hint_vec, 1, 1, 5, -3);
    ASSERT_TRUE(h264_encoder_hint_vec_next_picture(enc, 5, 3));
    h264_encoder_hint_vec_previous(enc->hint_vec, 1, 1, &x, &y);
    EXPECT_EQ(x, 0);
    h264_encoder_hint_vec_free(enc->hint_vec);
    h264_enc_mem_free(enc);
}

// Positions scored four at a time land in the store's ring with their
// quadrant SADs in raster order, and the best's store entry is the slot it
// was written to, also after the ring has wrapped.
TEST(H264EncoderSearch, ScoredPositionsKeepTheirRasterSadsAcrossTheRing)
{
    SearchFixture f(false);
    f.source_at(20, 24); // the block at vector (4, 8) samples: cost 0 there
    for (int call = 0; call < 33; call++) {
        // Full-sample vectors around the picture, the exact match last.
        int pos[4][2];
        for (int i = 0; i < 4; i++) {
            const int k = call * 4 + i;
            pos[i][0] = k == 131 ? 16 : 4 * ((k % 9) - 4);
            pos[i][1] = k == 131 ? 32 : 4 * ((k / 9) % 5 - 2);
        }
        h264_encoder_try_four_positions(&f.s, pos);
    }
    EXPECT_EQ(f.store.count, 132);
    EXPECT_EQ(f.s.best_cost, 0);
    EXPECT_EQ(f.s.best_index, 131 % 128);
    for (int slot : {0, 1, 3, 64, 127}) {
        SCOPED_TRACE(slot);
        const h264_encoder_candidate_store::entry& e = f.store.entries[slot];
        const int k = slot < 4 ? 128 + slot : slot;
        EXPECT_EQ(e.x, k == 131 ? 16 : 4 * ((k % 9) - 4));
        const h264_sad_quad want = h264_dispatch_table.sad_16x16_qpel[0](f.s.ref + (e.y >> 2) * kW + (e.x >> 2), kW,
                                                                        f.source);
        EXPECT_EQ(e.sad[0], want.lane[2]);
        EXPECT_EQ(e.sad[1], want.lane[3]);
        EXPECT_EQ(e.sad[2], want.lane[0]);
        EXPECT_EQ(e.sad[3], want.lane[1]);
    }
    const uint32_t zero[4] = {0, 0, 0, 0};
    EXPECT_EQ(memcmp(f.s.best_sad, zero, sizeof zero), 0);
}

// The 16x16 vector predictor and the skip vector from the macroblocks
// around: each neighbour's own quadrant (every quadrant carries its own
// vector here), the upper-left one when the upper-right is missing, a
// single neighbour of the same reference, the slice's first macroblock
// and a neighbour without motion.
TEST(H264EncoderSearch, PredictorsTakeTheNeighboursQuadrants)
{
    struct Case
    {
        const char* what;
        int column, row, first_mb;
        int above_ref, above_right_ref, left_x, left_y;
        int middle_ref; // of macroblock (1, 1)
        int mvp_x, mvp_y, skip_x, skip_y;
    };
    // Neighbours (3x2 macroblocks): quadrant q of a macroblock set to
    // (x, y) carries (x + q, y + 2q).
    const Case cases[] = {
        {"median", 1, 1, 0, 0, 0, 10, 20, 0, 11, 8, 11, 8},
        {"upper-left at the right edge", 2, 1, 0, 0, 0, 10, 20, 0, 3, 8, 3, 8},
        {"upper-left alone of the reference", 2, 1, 0, 0, 1, 10, 20, 1, 33, -2, 33, -2},
        {"one of the same reference", 1, 1, 0, 1, 1, 10, 20, 0, 11, 22, 11, 22},
        {"top row: the left alone", 1, 0, 0, 0, 0, 10, 20, 0, 6, 9, 0, 0},
        {"left at vector 0", 1, 1, 0, 0, 0, -1, -2, 0, 0, 0, 0, 0},
        {"slice starts at the left", 1, 1, 3, 0, 0, 10, 20, 0, 11, 22, 0, 0},
        {"intra above", 1, 1, 0, -1, 0, 10, 20, 0, 0, 8, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h264_encoder_mb_motion motion[6];
        auto set = [&](int column, int row, int ref, int x, int y) {
            h264_encoder_mb_motion& m = motion[row * 3 + column];
            for (int q = 0; q < 4; q++) {
                m.ref[q] = int8_t(ref);
                m.mv[q][0] = int16_t(ref < 0 ? 0 : x + q);
                m.mv[q][1] = int16_t(ref < 0 ? 0 : y + 2 * q);
            }
        };
        set(0, 0, 0, 5, 7);
        set(1, 0, c.above_ref, 30, -8);
        set(2, 0, c.above_right_ref, -6, 4);
        set(0, 1, 0, c.left_x, c.left_y);
        set(1, 1, c.middle_ref, 2, 6);
        set(2, 1, 0, 0, 0);
        h264_encoder_inter_picture pic{};
        pic.motion = motion;
        pic.mb_width = 3;
        pic.mb_height = 2;
        pic.first_mb = c.first_mb;
        pic.ref_count = 2;
        int mvp_x, mvp_y, skip_x, skip_y;
        h264_encoder_predict_vectors(&pic, c.column, c.row, &mvp_x, &mvp_y, &skip_x, &skip_y);
        EXPECT_EQ(mvp_x, c.mvp_x);
        EXPECT_EQ(mvp_y, c.mvp_y);
        EXPECT_EQ(skip_x, c.skip_x);
        EXPECT_EQ(skip_y, c.skip_y);
    }
}

} // namespace
