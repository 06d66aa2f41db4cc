/*
 * Motion search of a 16x16 macroblock in quarter-sample vectors. Every evaluated position goes
 * into a 128-entry ring store and competes for the best in h264_encoder_search by cost: the SAD
 * clipped to 0xffff, plus the vector cost of each component's distance from pred, plus the
 * reference cost. Candidate lists gather vectors from neighbours, hints and the previous picture.
 * Full search scans a coarse-to-fine grid, cross search moves in whole-sample steps with the
 * four-position kernel, and sub-sample refinement narrows steps to a quarter sample. Hint vectors
 * sit in two planes swapped per picture: record writes one, and the previous-picture readers read
 * the other.
 */
#include "media/video/h264/h264_encoder_search.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_inter.h"
#include "media/video/h264/h264_encoder_mc.h"
#include "media/video/h264/h264_mem.h"

// Row 2n is a cross of radius 2^n quarter samples, where 4 is one whole sample. Row 2n + 1 doubles
// that radius and swaps each axis's pair, so far entry i continues past near entry i ^ 1.
const int8_t h264_encoder_search_offsets[10][4][2] = {
    {{-1, 0}, {1, 0}, {0, -1}, {0, 1}},   {{2, 0}, {-2, 0}, {0, 2}, {0, -2}},
    {{-2, 0}, {2, 0}, {0, -2}, {0, 2}},   {{4, 0}, {-4, 0}, {0, 4}, {0, -4}},
    {{-4, 0}, {4, 0}, {0, -4}, {0, 4}},   {{8, 0}, {-8, 0}, {0, 8}, {0, -8}},
    {{-8, 0}, {8, 0}, {0, -8}, {0, 8}},   {{16, 0}, {-16, 0}, {0, 16}, {0, -16}},
    {{-16, 0}, {16, 0}, {0, -16}, {0, 16}}, {{32, 0}, {-32, 0}, {0, 32}, {0, -32}}};

// count keeps growing; only the last 128 adds are kept.
void h264_encoder_candidate_store::add(int ref, int x, int y, const uint32_t sad[4])
{
    entry& e = entries[count % 128];
    memcpy(e.sad, sad, sizeof e.sad);
    e.x = int16_t(x);
    e.y = int16_t(y);
    e.ref = ref;
    count++;
}

// The bit is (x mod 16) XOR 8 * (y mod 8), so positions can share one. For example, (0, 0) and (8,
// 1) both give bit 0, and the second then counts as tested.
bool h264_encoder_position_set::insert(int x, int y)
{
    const uint64_t bit = uint64_t(1) << ((x & 15) ^ ((y & 7) * 8));
    if (bits & bit)
        return false;
    bits |= bit;
    return true;
}

namespace {

// Quadrant SADs in raster order from the kernel's lanes (bottom-left,
// bottom-right, top-left, top-right), kept in one vector so that the store
// and the best so far copy them with one store each.
inline __m128i raster_of(const h264_sad_quad& q)
{
    // Swapping the 64-bit halves turns (BL, BR, TL, TR) into (TL, TR, BL, BR).
    return _mm_shuffle_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(q.lane)), _MM_SHUFFLE(1, 0, 3, 2));
}

// A value the compiler has to take as it stands in a register: it may then
// not merge neighbouring narrow stores into one wide load, which would
// wait for those stores to complete.
template <typename T> inline T in_register(T v)
{
    __asm__("" : "+r"(v));
    return v;
}

// The same for a kernel's returned value, which arrives in two 64-bit
// registers: put together there, not stored and loaded again as one.
inline __m128i raster_of_returned(h264_sad_quad q)
{
    uint64_t low, high; // lanes 0 and 1, lanes 2 and 3
    memcpy(&low, q.lane, sizeof low);
    memcpy(&high, q.lane + 2, sizeof high);
    // high, holding the top quadrants, goes into the low half: the same swap as raster_of.
    return _mm_unpacklo_epi64(_mm_cvtsi64_si128(int64_t(in_register(high))),
                              _mm_cvtsi64_si128(int64_t(in_register(low))));
}

void raster(h264_sad_quad q, uint32_t out[4])
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), raster_of_returned(q));
}

void clamp_to(int* x, int* y, int min_x, int min_y, int max_x, int max_y)
{
    *x = std::clamp(*x, min_x, max_x);
    *y = std::clamp(*y, min_y, max_y);
}

uint32_t max_of(const uint32_t sad[4]) { return std::max({sad[0], sad[1], sad[2], sad[3]}); }

// The store's add and the cost rule of h264_encoder_search_submit in one
// step on the SADs (raster order) in a vector: true when the position
// became the best, whose store entry it then is.
inline bool store_and_submit(h264_encoder_search* s, int x, int y, __m128i sads)
{
    h264_encoder_candidate_store* store = s->store;
    // count & 127 is the slot the store's add would use; it becomes best_index if this position
    // wins.
    const int slot = store->count & 127;
    h264_encoder_candidate_store::entry& e = store->entries[slot];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(e.sad), sads);
    e.x = int16_t(x);
    e.y = int16_t(y);
    e.ref = s->ref_idx;
    store->count++;
    // (No quadrant SAD reaches 2^30, so the sum of the four fits.)
    const __m128i pairs = _mm_add_epi32(sads, _mm_shuffle_epi32(sads, _MM_SHUFFLE(1, 0, 3, 2)));
    // Swapping halves gives s0 + s2 and s1 + s3, and lane 0 then adds lane 1.
    const uint32_t sum = uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 1))));
    const int32_t sad16 = int32_t(std::min<uint32_t>(sum, 0xffff));
    // A position whose clipped SAD alone reaches best_cost is rejected before the cost look-ups.
    if (sad16 >= s->best_cost)
        return false;
    // Only a strictly lower cost wins, so at equal cost the earlier position stays best.
    const int32_t cost = sad16 + s->mv_cost[std::min(abs(x - s->pred_x), 255)] +
                         s->mv_cost[std::min(abs(y - s->pred_y), 255)] + s->ref_idx_cost[s->ref_idx & 3];
    if (cost >= s->best_cost)
        return false;
    s->best_cost = cost;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s->best_sad), sads);
    s->best_max_sad = max_of(s->best_sad);
    s->best_x = x;
    s->best_y = y;
    s->best_ref = s->ref_idx;
    s->best_index = slot;
    return true;
}

} // namespace

// best_index -1 means the best is not a store entry. Nothing becomes best until a position costs
// less than cost.
void h264_encoder_search_reset_best(h264_encoder_search* s, int32_t cost, uint32_t max_sad)
{
    s->best_cost = cost;
    s->best_max_sad = max_sad;
    for (uint32_t& q : s->best_sad)
        q = max_sad;
    s->best_x = s->best_y = 0;
    s->best_ref = 0;
    s->best_index = -1;
}

// Same rule as store_and_submit, except that the position is not stored and best_index is left as
// it is.
bool h264_encoder_search_submit(h264_encoder_search* s, int x, int y, const uint32_t sad[4])
{
    const int32_t sad16 = int32_t(std::min<uint32_t>(sad[0] + sad[1] + sad[2] + sad[3], 0xffff));
    if (sad16 >= s->best_cost)
        return false;
    const int32_t cost = sad16 + s->mv_cost[std::min(abs(x - s->pred_x), 255)] +
                         s->mv_cost[std::min(abs(y - s->pred_y), 255)] + s->ref_idx_cost[s->ref_idx & 3];
    if (cost >= s->best_cost)
        return false;
    s->best_cost = cost;
    s->best_max_sad = max_of(sad);
    memcpy(s->best_sad, sad, sizeof s->best_sad);
    s->best_x = x;
    s->best_y = y;
    s->best_ref = s->ref_idx;
    return true;
}

// The window clip (when asked) and then the picture clip give the position that is measured and
// stored. Example: x = 9, y = 6 gives phase 9 at whole sample (2, 1). In accurate mode a
// fractional position is interpolated into block and measured with the phase 0 kernel; otherwise
// the phase's kernel reads the reference directly. sad receives the SADs even when the position
// loses.
bool h264_encoder_search_evaluate(h264_encoder_search* s, int x, int y, bool window, uint32_t sad[4])
{
    if (window)
        clamp_to(&x, &y, s->win_min_x, s->win_min_y, s->win_max_x, s->win_max_y);
    clamp_to(&x, &y, s->pic_min_x, s->pic_min_y, s->pic_max_x, s->pic_max_y);
    const int phase = (y & 3) * 4 + (x & 3);
    __m128i sads;
    if (s->accurate && phase != 0) {
        alignas(16) uint8_t block[256];
        h264_encoder_luma_16x16(s->plane, s->mb_x, s->mb_y, x, y, block, 16);
        sads = raster_of_returned(h264_dispatch_table.sad_16x16_qpel[0](block, 16, s->source));
    } else {
        sads = raster_of_returned(h264_dispatch_table.sad_16x16_qpel[phase](
            s->ref + (y >> 2) * s->stride + (x >> 2), s->stride, s->source));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sad), sads);
    s->sad_calls++;
    return store_and_submit(s, x, y, sads);
}

// The four-position kernel reads whole-sample positions, x >> 2 and y >> 2. The returned index is
// the last position to become best, or -1 if none. Each new best costs less than the one before,
// so that index is the best of the four.
int h264_encoder_try_four_positions(h264_encoder_search* s, const int pos[4][2])
{
    int at[4][2];
    const uint8_t* blocks[4];
    for (int i = 0; i < 4; i++) {
        // (The callers write the positions one component at a time.)
        int x = in_register(pos[i][0]), y = in_register(pos[i][1]);
        clamp_to(&x, &y, s->win_min_x, s->win_min_y, s->win_max_x, s->win_max_y);
        clamp_to(&x, &y, s->pic_min_x, s->pic_min_y, s->pic_max_x, s->pic_max_y);
        at[i][0] = x;
        at[i][1] = y;
        blocks[i] = s->ref + (y >> 2) * s->stride + (x >> 2);
    }
    h264_sad_quad quads[4];
    h264_dispatch_table.sad_16x16_x4(blocks, s->stride, s->source, 0, quads);
    s->sad_calls++;
    int last = -1;
    for (int i = 0; i < 4; i++)
        if (store_and_submit(s, at[i][0], at[i][1], raster_of(quads[i])))
            last = i;
    return last;
}

bool h264_encoder_try_cross(h264_encoder_search* s, const int offsets[4][2], h264_encoder_position_set* tested)
{
    int pos[4][2];
    int n = 0;
    // All offsets come from the best at entry, so a new best found midway does not move the
    // remaining positions. Positions the set already marks as tested are skipped.
    const int cx = s->best_x, cy = s->best_y;
    for (int i = 0; i < 4; i++) {
        int x = cx + offsets[i][0], y = cy + offsets[i][1];
        clamp_to(&x, &y, s->win_min_x, s->win_min_y, s->win_max_x, s->win_max_y);
        if (!tested->insert(x, y))
            continue;
        pos[n][0] = x;
        pos[n][1] = y;
        n++;
    }
    bool improved = false;
    for (int i = 0; i < n; i++) {
        uint32_t sad[4];
        improved |= h264_encoder_search_evaluate(s, pos[i][0], pos[i][1], true, sad);
    }
    return improved;
}

// n = level clamped to 2..4 gives a radius of 2^n quarter samples, one to four whole samples. A
// radius repeats while the best moves and halves when it does not, ending when the one-sample
// cross fails. Each move lowers best_cost, so the loop ends.
int h264_encoder_cross_search(h264_encoder_search* s, int level)
{
    int n = std::clamp(level, 2, 4), r = -1, moves = 0;
    for (;;) {
        // Example: r == 1 means the best moved by near[1] = (+R, 0). near[0] would test the old
        // centre, so far[0] = (+2R, 0) is tried instead.
        const int8_t(*near)[2] = h264_encoder_search_offsets[2 * n];
        const int8_t(*far)[2] = h264_encoder_search_offsets[2 * n + 1];
        // The step back to the previous centre becomes a double step onwards.
        const int8_t* o[4] = {r == 1 ? far[0] : near[0], r == 0 ? far[1] : near[1], r == 3 ? far[2] : near[2],
                              r == 2 ? far[3] : near[3]};
        int pos[4][2];
        for (int i = 0; i < 4; i++) {
            pos[i][0] = s->best_x + o[i][0];
            pos[i][1] = s->best_y + o[i][1];
        }
        r = h264_encoder_try_four_positions(s, pos);
        if (r >= 0) {
            moves++;
            continue;
        }
        if (n == 2)
            return moves;
        n--;
    }
}

// The radius starts at 2^level quarter samples, with level = scale clamped to 0..4, and goes down
// to one quarter sample; each radius repeats while it improves, and tested spans all radii. These
// positions go through evaluate, so fractional ones get their phase's SAD.
void h264_encoder_sub_sample_refine(h264_encoder_search* s, int scale)
{
    h264_encoder_position_set tested;
    tested.insert(s->best_x, s->best_y);
    int level = std::clamp(scale, 0, 4);
    for (;;) {
        int offsets[4][2];
        for (int i = 0; i < 4; i++) {
            offsets[i][0] = h264_encoder_search_offsets[2 * level][i][0];
            offsets[i][1] = h264_encoder_search_offsets[2 * level][i][1];
        }
        if (h264_encoder_try_cross(s, offsets, &tested))
            continue;
        if (level == 0)
            return;
        level--;
    }
}

// Each kLevels row gives vertical reach, horizontal reach and step in quarter samples, and each
// level recentres on the cheapest position so far. Level 0 spans ±32 by ±64 whole samples in
// 4-sample steps, 17 × 33 = 561 SADs. With full below 2 the search stops at the 1-sample level;
// otherwise it continues to half and quarter samples. Positions outside the picture are skipped,
// not clipped.
void h264_encoder_full_search(h264_encoder_search* s, int full, int* out_x, int* out_y)
{
    static constexpr int kLevels[5][3] = {{128, 256, 16}, {16, 32, 8}, {8, 16, 4}, {4, 4, 2}, {2, 2, 1}};
    struct kept
    {
        int32_t cost;
        int x, y;
        uint32_t sad[4];
    };
    kept list[16];
    int n = 0;
    int cx = h264_encoder_round_full(s->pred_x), cy = h264_encoder_round_full(s->pred_y);
    const int levels = full >= 2 ? 5 : 3;
    for (int level = 0; level < levels; level++) {
        const int v = kLevels[level][0], h = kLevels[level][1], step = kLevels[level][2];
        for (int y = cy - v; y <= cy + v; y += step) {
            if (y < s->pic_min_y || y > s->pic_max_y)
                continue;
            for (int x = cx - h; x <= cx + h; x += step) {
                if (x < s->pic_min_x || x > s->pic_max_x)
                    continue;
                uint32_t sad[4];
                raster(h264_dispatch_table.sad_16x16_qpel[(y & 3) * 4 + (x & 3)](
                           s->ref + (y >> 2) * s->stride + (x >> 2), s->stride, s->source),
                       sad);
                s->sad_calls++;
                const int32_t cost = int32_t(std::min<uint32_t>(sad[0] + sad[1] + sad[2] + sad[3], 0xffff)) +
                                     s->mv_cost[std::min(abs(x - s->pred_x), 255)] +
                                     s->mv_cost[std::min(abs(y - s->pred_y), 255)] +
                                     s->ref_idx_cost[s->ref_idx & 3];
                // Kept only below the cheapest-but-last so far, in cost order.
                if (n > 0 && cost >= list[n - 1].cost)
                    continue;
                // A new entry goes after equal costs; when 16 are kept, the last one falls out.
                int at = 0;
                while (at < n && list[at].cost <= cost)
                    at++;
                const int moved = std::min(n, 15) - at;
                if (moved > 0)
                    memmove(&list[at + 1], &list[at], size_t(moved) * sizeof(kept));
                list[at] = {cost, x, y, {sad[0], sad[1], sad[2], sad[3]}};
                n = std::min(n + 1, 16);
            }
        }
        cx = n > 0 ? list[0].x : 0;
        cy = n > 0 ? list[0].y : 0;
    }
    // The kept positions are only stored, without changing the best. The output is the cheapest,
    // or (0, 0) if no position lay inside the picture.
    for (int i = 0; i < n; i++)
        s->store->add(s->ref_idx, list[i].x, list[i].y, list[i].sad);
    *out_x = n > 0 ? list[0].x : 0;
    *out_y = n > 0 ? list[0].y : 0;
}

// Each rounded vector maps to one bit of seen, and a candidate whose bit is already set is
// dropped, even if a different vector set it. A whole-sample skip vector's bit is set first, and
// at most six candidates are kept.
void h264_encoder_unique_candidates(const int (*list)[2], int n, int skip_x, int skip_y,
                                    h264_encoder_candidates* out)
{
    auto bit = [](int h, int v) { return uint64_t(1) << (((h >> 2) ^ v) & 63); };
    uint64_t seen = ((skip_x | skip_y) & 3) == 0 ? bit(skip_x, skip_y) : 0;
    out->count = 0;
    for (int i = 0; i < n && out->count < 6; i++) {
        const int h = h264_encoder_round_full(list[i][0]), v = h264_encoder_round_full(list[i][1]);
        const uint64_t b = bit(h, v);
        if (seen & b)
            continue;
        seen |= b;
        out->given[out->count][0] = list[i][0];
        out->given[out->count][1] = list[i][1];
        out->rounded[out->count][0] = h;
        out->rounded[out->count][1] = v;
        out->count++;
    }
}

namespace {

// Appends without a bound; the lists below add at most 17 and 8 vectors into arrays of 20 and 8.
struct vector_list
{
    int (*v)[2];
    int n = 0;
    void add(int x, int y)
    {
        v[n][0] = x;
        v[n][1] = y;
        n++;
    }
    void add_scaled(int x, int y, int scale)
    {
        if (scale == 256)
            add(x, y);
        else
            add(h264_encoder_scale_component(x, scale), h264_encoder_scale_component(y, scale));
    }
    // The vector of one quadrant of a coded macroblock.
    void add_block(const h264_encoder_candidate_context* c, int column, int row, int quadrant)
    {
        const h264_encoder_mb_motion& m = c->motion[row * c->mb_width + column];
        add(m.mv[quadrant][0], m.mv[quadrant][1]);
    }
    // The same, stretched from the distance of its own reference to ref's.
    void add_block_to(const h264_encoder_candidate_context* c, int ref, int column, int row, int quadrant)
    {
        const h264_encoder_mb_motion& m = c->motion[row * c->mb_width + column];
        add_scaled(m.mv[quadrant][0], m.mv[quadrant][1], distance_scale(c, ref, m.ref[quadrant]));
    }
    // 256 * distance of ref / distance of from (an intra block counts as
    // reference 0).
    static int distance_scale(const h264_encoder_candidate_context* c, int ref, int from)
    {
        if (c->distances == nullptr)
            return 256;
        if (from < 0 || from >= 4)
            from = 0;
        const uint64_t d = c->distances[from];
        return d == 0 ? 256 : int(std::min<uint64_t>(uint64_t(c->distances[ref]) * 256 / d, INT32_MAX));
    }
};

constexpr int kBottomRight = 3, kTopLeft = 0, kBottomLeft = 2;

} // namespace

// Scales by scale / 256 with rounding and clamps to int16. Example: c = 10, scale = 512 gives
// (5120 + 128) >> 8 = 20; c = -3, scale = 128 gives -1.
int h264_encoder_scale_component(int c, int scale)
{
    return int(std::clamp<int64_t>((int64_t(c) * scale + 128) >> 8, INT16_MIN, INT16_MAX));
}

namespace {

// The previous picture's vector plane as h264_encoder_hint_vec_previous
// reads it, taken apart once for the many look-ups of a candidate list.
struct previous_plane
{
    const int16_t* p = nullptr; // pair of (-1, -1)
    int stride = 0, width = 0, height = 0;
    explicit previous_plane(const h264_encoder_hint_vec* h)
    {
        if (h == nullptr)
            return;
        // Each plane has a one-macroblock border: the stride is width + 2, so columns -1..width
        // and rows -1..height are inside. The plane read is the one record is not writing.
        stride = h->width + 2;
        width = h->width;
        height = h->height;
        p = h->planes[h->current ^ 1];
    }
    void get(int column, int row, int* x, int* y) const
    {
        *x = *y = 0;
        if (p == nullptr || column < -1 || row < -1 || column > width || row > height)
            return;
        const int16_t* v = p + 2 * ((row + 1) * stride + column + 1);
        *x = v[0];
        *y = v[1];
    }
};

} // namespace

// Order: hint, the camera vector if any, skip, predictor, then the bottom-right quadrants of the
// left, above, above-right and above-left macroblocks, then the full-search result. Last come
// previous-picture vectors scaled by temporal_scale: the co-located one always, and adjacent ones
// only when the checked component passes adjacent_thr on that side.
int h264_encoder_candidate_list(const h264_encoder_candidate_context* c, int list[20][2])
{
    vector_list l{list};
    const previous_plane previous(c->hints);
    const int column = c->column, row = c->row;
    l.add(c->hint_x, c->hint_y);
    if (c->camera)
        l.add(c->camera_x, c->camera_y);
    l.add(c->skip_x, c->skip_y);
    l.add(c->pred_x, c->pred_y);
    if (column > 0)
        l.add_block(c, column - 1, row, kBottomRight);
    if (row > 0) {
        l.add_block(c, column, row - 1, kBottomRight);
        if (column < c->mb_width - 1)
            l.add_block(c, column + 1, row - 1, kBottomRight);
        if (column > 0)
            l.add_block(c, column - 1, row - 1, kBottomRight);
    }
    if (c->full)
        l.add(c->full_x, c->full_y);
    // The previous picture's vectors spanned its own distance in time.
    const int ts = c->temporal_scale;
    int x, y;
    previous.get(column, row, &x, &y);
    l.add_scaled(x, y, ts);
    // The previous picture's neighbours whose motion points at this macroblock.
    const int thr = c->adjacent_thr;
    previous.get(column + 1, row, &x, &y);
    if (x > thr)
        l.add_scaled(x, y, ts);
    previous.get(column - 1, row, &x, &y);
    if (x < -thr)
        l.add_scaled(x, y, ts);
    previous.get(column, row + 1, &x, &y);
    if (y > thr)
        l.add_scaled(x, y, ts);
    previous.get(column, row - 1, &x, &y);
    if (y < -thr)
        l.add_scaled(x, y, ts);
    // Bounds are checked here because previous.get accepts the border columns too.
    if (c->extended) {
        if (column > 1)
            l.add_block(c, column - 2, row, kBottomRight);
        if (column + 2 < c->mb_width) {
            previous.get(column + 2, row, &x, &y);
            if (x > thr)
                l.add_scaled(x, y, ts);
        }
        if (column > 2) {
            previous.get(column - 2, row, &x, &y);
            if (x < -thr)
                l.add_scaled(x, y, ts);
        }
    }
    return l.n;
}

// Candidates for ref, in order: zero; the best vector stretched from best_ref's distance; the
// unscaled predictor; the left neighbour's top-left and the above neighbours' bottom-left
// quadrants, each stretched from its own reference; and the previous co-located vector. At most 8
// in all.
int h264_encoder_reference_candidates(const h264_encoder_candidate_context* c, int ref, int best_ref, int best_x,
                                      int best_y, int list[8][2])
{
    vector_list l{list};
    const int column = c->column, row = c->row;
    l.add(0, 0);
    l.add_scaled(best_x, best_y, vector_list::distance_scale(c, ref, best_ref));
    l.add(c->pred_x, c->pred_y);
    if (column > 0)
        l.add_block_to(c, ref, column - 1, row, kTopLeft);
    if (row > 0) {
        l.add_block_to(c, ref, column, row - 1, kBottomLeft);
        if (column < c->mb_width - 1)
            l.add_block_to(c, ref, column + 1, row - 1, kBottomLeft);
        if (column > 0)
            l.add_block_to(c, ref, column - 1, row - 1, kBottomLeft);
    }
    int x, y;
    h264_encoder_hint_vec_previous(c->hints, column, row, &x, &y);
    l.add_scaled(x, y, c->temporal_scale);
    return l.n;
}

// With the same size, the planes swap: the last picture's vectors become the ones read as
// previous, and the new current plane is cleared. Otherwise fresh planes of (mb_width + 2) *
// (mb_height + 2) pairs are allocated without a swap, 8540 for 120 by 68 macroblocks. On failure
// false is returned with enc->hint_vec null.
bool h264_encoder_hint_vec_next_picture(h264_encoder* enc, int mb_width, int mb_height)
{
    h264_encoder_hint_vec* h = enc->hint_vec;
    const int pairs = (mb_width + 2) * (mb_height + 2);
    if (h == nullptr || h->width != mb_width || h->height != mb_height) {
        h264_encoder_hint_vec_free(h);
        enc->hint_vec = nullptr;
        h = static_cast<h264_encoder_hint_vec*>(h264_enc_mem_calloc(int(sizeof(h264_encoder_hint_vec))));
        if (h == nullptr)
            return false;
        for (int16_t*& p : h->planes)
            p = static_cast<int16_t*>(h264_enc_mem_calloc(2 * pairs * int(sizeof(int16_t))));
        if (h->planes[0] == nullptr || h->planes[1] == nullptr) {
            h264_encoder_hint_vec_free(h);
            return false;
        }
        h->width = mb_width;
        h->height = mb_height;
        enc->hint_vec = h;
        return true;
    }
    h->current ^= 1;
    memset(h->planes[h->current], 0, size_t(2 * pairs) * sizeof(int16_t));
    return true;
}

void h264_encoder_hint_vec_free(h264_encoder_hint_vec* h)
{
    if (h == nullptr)
        return;
    h264_enc_mem_free(h->planes[0]);
    h264_enc_mem_free(h->planes[1]);
    h264_enc_mem_free(h);
}

void h264_encoder_hint_vec_previous(const h264_encoder_hint_vec* h, int column, int row, int* x, int* y)
{
    *x = *y = 0;
    if (h == nullptr || column < -1 || row < -1 || column > h->width || row > h->height)
        return;
    const int16_t* p = h->planes[h->current ^ 1] + 2 * ((row + 1) * (h->width + 2) + column + 1);
    *x = p[0];
    *y = p[1];
}

// Only positions inside the picture are written, truncated to int16, so the border read by the
// previous-picture look-ups stays as cleared.
void h264_encoder_hint_vec_record(h264_encoder_hint_vec* h, int column, int row, int x, int y)
{
    if (h == nullptr || column < 0 || row < 0 || column >= h->width || row >= h->height)
        return;
    int16_t* p = h->planes[h->current] + 2 * ((row + 1) * (h->width + 2) + column + 1);
    p[0] = int16_t(x);
    p[1] = int16_t(y);
}
