// Vector versions of the chroma motion compensation (entry 22) and the 8x8
// intra prediction (entry 33); built with SSSE3/SSE4.1 and chosen only when
// the processor reports SSSE3. Results equal the plain versions.
#include <immintrin.h>

#include <cstring>
#include <type_traits>
#include <utility>

#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_predict.h"
#include "media/video/videosurface/videosurface.h"

namespace {

struct chroma_setup
{
    const uint8_t* planes[2];
    int stride;
    __m128i hweights;  // (8 - dx, dx) byte pairs
    __m128i upper;     // 8 - dy
    __m128i lower;     // dy
};

bool setup(videosurface* const* refs, int x, int y, uint32_t mv, chroma_setup* cs)
{
    videosurface* ref = refs ? refs[h264_mv_ref(mv)] : nullptr;
    if (!ref)
        return false;
    const int mvx = h264_mv_x(mv), mvy = h264_mv_y(mv);
    const int dx = mvx & 7, dy = mvy & 7;
    cs->stride = ref->stride_uv;
    const int offset = ((y >> 1) + (mvy >> 3)) * cs->stride + (x >> 1) + (mvx >> 3);
    cs->planes[0] = ref->u + offset;
    cs->planes[1] = ref->v + offset;
    cs->hweights = _mm_set1_epi16(int16_t((dx << 8) | (8 - dx)));
    cs->upper = _mm_set1_epi16(int16_t(8 - dy));
    cs->lower = _mm_set1_epi16(int16_t(dy));
    return true;
}

// Horizontal pass of one row: (8 - dx) * a[c] + dx * a[c + 1] for 8 columns.
inline __m128i hpass8(const uint8_t* a, __m128i w)
{
    __m128i r0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
    __m128i r1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 1));
    return _mm_maddubs_epi16(_mm_unpacklo_epi8(r0, r1), w);
}

inline __m128i hpass4(const uint8_t* a, __m128i w)
{
    int32_t v0, v1;
    memcpy(&v0, a, 4);
    memcpy(&v1, a + 1, 4);
    return _mm_maddubs_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v0), _mm_cvtsi32_si128(v1)), w);
}

inline __m128i vpass(__m128i up, __m128i down, const chroma_setup& cs)
{
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(up, cs.upper), _mm_mullo_epi16(down, cs.lower));
    sum = _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(32)), 6);
    return _mm_packus_epi16(sum, sum);
}

void fill128(uint8_t* cb, uint8_t* cr, int ds, int width, int height)
{
    h264_set_block_2d(cb, ds, width, height, 128);
    h264_set_block_2d(cr, ds, width, height, 128);
}

} // namespace

bool h264_chroma_prediction_sse3_w4(videosurface* const* refs, int, int x, int y, uint32_t mv, uint8_t* cb,
                                    uint8_t* cr, int ds, int width, int height)
{
    chroma_setup cs;
    if (!setup(refs, x, y, mv, &cs)) {
        fill128(cb, cr, ds, width, height);
        return false;
    }
    uint8_t* outs[2] = {cb, cr};
    for (int k = 0; k < 2; k++) {
        const uint8_t* a = cs.planes[k];
        __m128i up = hpass4(a, cs.hweights);
        for (int r = 0; r < height; r++) {
            __m128i down = hpass4(a + (r + 1) * cs.stride, cs.hweights);
            int32_t v = _mm_cvtsi128_si32(vpass(up, down, cs));
            memcpy(outs[k] + r * ds, &v, 4);
            up = down;
        }
    }
    return true;
}

bool h264_chroma_prediction_ssse3(videosurface* const* refs, int ignored, int x, int y, uint32_t mv, uint8_t* cb,
                                  uint8_t* cr, int ds, int width, int height)
{
    if (width == 4)
        return h264_chroma_prediction_sse3_w4(refs, ignored, x, y, mv, cb, cr, ds, width, height);
    if (width != 8)
        return h264_chroma_prediction_slow(refs, ignored, x, y, mv, cb, cr, ds, width, height);
    chroma_setup cs;
    if (!setup(refs, x, y, mv, &cs)) {
        fill128(cb, cr, ds, width, height);
        return false;
    }
    uint8_t* outs[2] = {cb, cr};
    for (int k = 0; k < 2; k++) {
        const uint8_t* a = cs.planes[k];
        __m128i up = hpass8(a, cs.hweights);
        for (int r = 0; r < height; r++) {
            __m128i down = hpass8(a + (r + 1) * cs.stride, cs.hweights);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(outs[k] + r * ds), vpass(up, down, cs));
            up = down;
        }
    }
    return true;
}

namespace {

// (a + 2b + c + 2) >> 2 on bytes: the rounded mean of b and the floored mean of a and c.
inline __m128i tap3(__m128i a, __m128i b, __m128i c)
{
    const __m128i floor_ac = _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
    return _mm_avg_epu8(floor_ac, b);
}

// The filtered reference samples of an 8x8 block (as
// h264_intra_8x8_filter_refs) in one line, built and filtered in registers:
// e0 holds the left column bottom-up (lanes 0-7), the above-left sample (8)
// and the row above from 0 to 6 (9-15); e1 the row above from 7 to 15
// (lanes 0-8) and its last sample repeated; e2 that sample in every lane.
struct edge8x8
{
    __m128i e0, e1, e2;
};

inline edge8x8 filtered_edge(const uint8_t* p, int s, bool left, bool top, bool top_left, bool top_right)
{
    // The row above with the substitutions of the plain gather.
    const __m128i t0 = top ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p - s)) : _mm_set1_epi8(char(128));
    const __m128i t1 = top_right ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p - s + 8))
                                 : _mm_shuffle_epi8(t0, _mm_set1_epi8(7));
    const __m128i row = _mm_unpacklo_epi64(t0, t1);
    const uint64_t tl = top_left ? p[-s - 1] : 128;
    // Lanes 6-15 of lt: left 7, 7, 6, ..., 0 and the above-left sample.
    uint64_t up = 0x8080808080808080ull;
    if (left) {
        up = 0;
        for (int y = 0; y < 8; y++)
            up |= uint64_t(p[y * s - 1]) << (8 * (7 - y));
    }
    const uint64_t l7 = up & 0xff;
    const __m128i lt = _mm_set_epi64x(int64_t((up >> 8) | (tl << 56)), int64_t((l7 << 48) | (l7 << 56)));
    // The raw line r, its first sample repeating left 7 and its last the
    // row's sample 15, so the three-tap filter gives the end formulas.
    const __m128i r0 = _mm_alignr_epi8(row, lt, 6);
    const __m128i r1 = _mm_shuffle_epi8(row, _mm_setr_epi8(6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15, 15, 15, 15, 15, 15));
    edge8x8 e;
    e.e0 = tap3(r0, _mm_alignr_epi8(r1, r0, 1), _mm_alignr_epi8(r1, r0, 2));
    const __m128i f1 = tap3(r1, _mm_srli_si128(r1, 1), _mm_srli_si128(r1, 2));
    e.e1 = _mm_shuffle_epi8(f1, _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8, 8, 8, 8, 8));
    e.e2 = _mm_shuffle_epi8(f1, _mm_set1_epi8(8));
    if (!top_left) {
        // Next to a missing above-left sample the first left and first top
        // samples stand in for it.
        alignas(16) uint8_t v[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(v), r0);
        alignas(16) uint8_t f[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(f), e.e0);
        f[7] = uint8_t((v[7] + 3 * v[8] + 2) >> 2);
        f[9] = uint8_t((3 * v[10] + v[11] + 2) >> 2);
        e.e0 = _mm_load_si128(reinterpret_cast<const __m128i*>(f));
    }
    return e;
}

// Per-row masks of vertical-right (lanes x < y / 2 of row y take every
// other 3-tap average left of the window) and horizontal-down (lanes
// x >= 2y + 2 take the 3-tap averages along the row above): keep[y] keeps
// the window's lanes, from[y] shuffles the replacements out of F (F[j] in
// lane j - 1), -128 where the window stays.
struct alignas(16) row_mask
{
    int8_t b[16];
};

constexpr row_mask keep_mask(int mode, int y)
{
    row_mask m{};
    for (int x = 0; x < 16; x++) {
        const bool replaced = x < 8 && (mode == 5 ? x < (y >> 1) : x >= 2 * y + 2);
        m.b[x] = replaced ? 0 : -1;
    }
    return m;
}

constexpr row_mask from_mask(int mode, int y)
{
    row_mask m{};
    for (int x = 0; x < 16; x++) {
        const int k = y >> 1;
        const bool replaced = x < 8 && (mode == 5 ? x < k : x >= 2 * y + 2);
        // Plain formulas: F[(y odd ? 8 : 9) - 2k + 2x] and F[7 + x - 2y].
        const int j = mode == 5 ? ((y & 1) ? 8 : 9) - 2 * k + 2 * x : 7 + x - 2 * y;
        m.b[x] = replaced ? int8_t(j - 1) : int8_t(-128);
    }
    return m;
}

template <int Mode> struct row_masks
{
    row_mask keep[8], from[8];
    constexpr row_masks() : keep{}, from{}
    {
        for (int y = 0; y < 8; y++) {
            keep[y] = keep_mask(Mode, y);
            from[y] = from_mask(Mode, y);
        }
    }
};
constexpr row_masks<5> kVerticalRight{};
constexpr row_masks<6> kHorizontalDown{};

inline __m128i load_mask(const row_mask& m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(m.b)); }

// Calls f(std::integral_constant<int, y>) for y = 0 .. 7, so each row's
// window offset is a constant.
template <typename Fn> inline void for_rows(Fn f)
{
    [&]<int... Y>(std::integer_sequence<int, Y...>) { (f(std::integral_constant<int, Y>{}), ...); }
    (std::make_integer_sequence<int, 8>{});
}

inline void store_row(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// The diagonal modes as windows into the filtered edge E (left column
// bottom-up, the above-left sample and the row above), so each output row
// of diagonal down-right, diagonal down-left and vertical-left is a slice
// of its 3-tap (F) or 2-tap (A) averages, taken in registers; vertical-right
// and horizontal-down replace some lanes of their windows by a shuffle of
// F; horizontal-up interleaves the two averages of the left column.
int predict_diagonal(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right)
{
    const edge8x8 e = filtered_edge(p, s, left, top, top_left, top_right);
    if (mode == 8) {
        // Horizontal-up over the left column top-down, its last sample repeated.
        const __m128i a = _mm_shuffle_epi8(e.e0, _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0));
        const __m128i b = _mm_srli_si128(a, 1), c = _mm_srli_si128(a, 2);
        const __m128i last = _mm_shuffle_epi8(e.e0, _mm_setzero_si128());
        // Pairs of (2-tap, 3-tap) means of left samples 0 .. 6, then the last sample.
        const __m128i pairs = _mm_unpacklo_epi8(_mm_avg_epu8(a, b), tap3(a, b, c));
        const __m128i tail = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1);
        const __m128i h0 = _mm_or_si128(_mm_andnot_si128(tail, pairs), _mm_and_si128(tail, last));
        for_rows([&](auto yc) {
            constexpr int y = decltype(yc)::value;
            store_row(p + y * s, _mm_alignr_epi8(last, h0, 2 * y));
        });
        return left ? 0 : 1;
    }
    // F[i + 1] (lane i of f0, then f1) is centred on E[i + 1]; A[i] (lane i
    // of a0, then a1) is the mean of E[i] and E[i + 1].
    const __m128i e01 = _mm_alignr_epi8(e.e1, e.e0, 1), e02 = _mm_alignr_epi8(e.e1, e.e0, 2);
    const __m128i e11 = _mm_alignr_epi8(e.e2, e.e1, 1), e12 = _mm_alignr_epi8(e.e2, e.e1, 2);
    const __m128i f0 = tap3(e.e0, e01, e02), f1 = tap3(e.e1, e11, e12);
    const __m128i a0 = _mm_avg_epu8(e.e0, e01), a1 = _mm_avg_epu8(e.e1, e11);
    switch (mode) {
    case 3:
        // Row y: F[10 + y ..].
        for_rows([&](auto yc) {
            constexpr int y = decltype(yc)::value;
            store_row(p + y * s, _mm_alignr_epi8(f1, f0, 9 + y));
        });
        return top ? 0 : 1;
    case 4:
        // Row y: F[8 - y ..].
        for_rows([&](auto yc) {
            constexpr int y = decltype(yc)::value;
            store_row(p + y * s, _mm_srli_si128(f0, 7 - y));
        });
        return left && top && top_left ? 0 : 1;
    case 7:
        // Row y: A[9 + y / 2 ..] (even) or F[10 + y / 2 ..] (odd).
        for_rows([&](auto yc) {
            constexpr int y = decltype(yc)::value;
            store_row(p + y * s, (y & 1) ? _mm_alignr_epi8(f1, f0, 9 + (y >> 1)) : _mm_alignr_epi8(a1, a0, 9 + (y >> 1)));
        });
        return top ? 0 : 1;
    case 5:
        // Vertical-right: a window of A (even rows) or F (odd rows) from
        // column k = y / 2 on, every other F sample left of it.
        for_rows([&](auto yc) {
            constexpr int y = decltype(yc)::value, k = y >> 1;
            const __m128i window = (y & 1) ? _mm_srli_si128(f0, 7 - k) : _mm_srli_si128(a0, 8 - k);
            const __m128i row = _mm_or_si128(_mm_and_si128(window, load_mask(kVerticalRight.keep[y])),
                                             _mm_shuffle_epi8(f0, load_mask(kVerticalRight.from[y])));
            store_row(p + y * s, row);
        });
        return left && top && top_left ? 0 : 1;
    default: {
        // 6, horizontal-down: A and F of the left column interleaved up to
        // column 2y + 1, then F along the row above.
        const __m128i g0 = _mm_unpacklo_epi8(a0, f0), g1 = _mm_unpackhi_epi8(a0, f0);
        for_rows([&](auto yc) {
            constexpr int y = decltype(yc)::value;
            const __m128i window = _mm_alignr_epi8(g1, g0, 2 * (7 - y));
            const __m128i row = y > 2 ? window
                                      : _mm_or_si128(_mm_and_si128(window, load_mask(kHorizontalDown.keep[y])),
                                                     _mm_shuffle_epi8(f0, load_mask(kHorizontalDown.from[y])));
            store_row(p + y * s, row);
        });
        return left && top && top_left ? 0 : 1;
    }
    }
}

} // namespace

int h264_predict_intra_8x8_ssse3(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right)
{
    if (mode >= 3 && mode <= 8)
        return predict_diagonal(p, s, mode, left, top, top_left, top_right);
    if (mode != 0 && mode != 1 && mode != 2)
        return h264_predict_intra_8x8_slow(p, s, mode, left, top, top_left, top_right);
    const edge8x8 e = filtered_edge(p, s, left, top, top_left, top_right);
    // The filtered row above (lanes 9-16 of the edge) and left column (lanes 7 down to 0).
    const __m128i ftop = _mm_alignr_epi8(e.e1, e.e0, 9);
    if (mode == 0) {
        for (int y = 0; y < 8; y++)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p + y * s), ftop);
        return top ? 0 : 1;
    }
    if (mode == 1) {
        for (int y = 0; y < 8; y++)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p + y * s), _mm_shuffle_epi8(e.e0, _mm_set1_epi8(char(7 - y))));
        return left ? 0 : 1;
    }
    // Sums of the eight filtered samples of each side.
    const __m128i zero = _mm_setzero_si128();
    const int sum_top = _mm_cvtsi128_si32(_mm_sad_epu8(_mm_unpacklo_epi64(ftop, zero), zero));
    const int sum_left = _mm_cvtsi128_si32(_mm_sad_epu8(_mm_unpacklo_epi64(e.e0, zero), zero));
    int v = 128;
    if (left && top)
        v = (sum_top + sum_left + 8) >> 4;
    else if (top)
        v = (sum_top + 4) >> 3;
    else if (left)
        v = (sum_left + 4) >> 3;
    const __m128i row = _mm_set1_epi8(char(v));
    for (int y = 0; y < 8; y++)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + y * s), row);
    return 0;
}

namespace {

constexpr int8_t Z = -128; // shuffle lane left empty

// Per 4x4 mode, where each raster sample comes from: the edge E, its 2-tap
// averages A[k] = avg(E[k], E[k + 1]) or its 3-tap averages G[k] centred on
// E[k + 1] (the layout of E as in the plain table version).
const int8_t kIntra4x4Shuffles[9][3][16] = {
    {{6, 7, 8, 9, 6, 7, 8, 9, 6, 7, 8, 9, 6, 7, 8, 9}, {Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z}, {Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z}},
    {{4, 4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1}, {Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z}, {Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z}},
    {{0}, {0}, {0}}, // DC, computed
    {{Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z}, {Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z}, {6, 7, 8, 9, 7, 8, 9, 10, 8, 9, 10, 11, 9, 10, 11, 12}},
    {{Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z}, {Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z}, {4, 5, 6, 7, 3, 4, 5, 6, 2, 3, 4, 5, 1, 2, 3, 4}},
    {{Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z}, {5, 6, 7, 8, Z, Z, Z, Z, Z, 5, 6, 7, Z, Z, Z, Z}, {Z, Z, Z, Z, 4, 5, 6, 7, 3, Z, Z, Z, 2, 4, 5, 6}},
    {{Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z}, {4, Z, Z, Z, 3, Z, 4, Z, 2, Z, 3, Z, 1, Z, 2, Z}, {Z, 4, 5, 6, Z, 3, Z, 4, Z, 2, Z, 3, Z, 1, Z, 2}},
    {{Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z}, {6, 7, 8, 9, Z, Z, Z, Z, 7, 8, 9, 10, Z, Z, Z, Z}, {Z, Z, Z, Z, 6, 7, 8, 9, Z, Z, Z, Z, 7, 8, 9, 10}},
    {{Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 1, 1, 1, 1, 1, 1}, {3, Z, 2, Z, 2, Z, 1, Z, 1, Z, Z, Z, Z, Z, Z, Z}, {Z, 2, Z, 1, Z, 1, Z, 0, Z, 0, Z, Z, Z, Z, Z, Z}},
};

inline uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

} // namespace

int h264_predict_intra_4x4_ssse3(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right)
{
    // DC and the short paths of vertical and horizontal are plain stores.
    if (mode < 0 || mode > 8 || mode == 2 || (left && top && mode < 2))
        return h264_predict_intra_4x4_tables(p, s, mode, left, top, top_left, top_right);
    // The edge assembled in registers: E[0..4] left 3, 3, 2, 1, 0, E[5]
    // above-left, E[6..13] above 0..7, E[14..15] above 7, with the 128 and
    // above-right substitutions of the plain version.
    const uint32_t t03 = top ? load32(p - s) : 0x80808080u;
    const uint32_t t47 = top_right ? load32(p - s + 4) : 0x01010101u * (t03 >> 24);
    const uint64_t tl = top_left ? p[-s - 1] : 128;
    uint64_t l[4];
    for (int y = 0; y < 4; y++)
        l[y] = left ? p[y * s - 1] : 128;
    const uint64_t lo = l[3] | (l[3] << 8) | (l[2] << 16) | (l[1] << 24) | (l[0] << 32) | (tl << 40) |
                        (uint64_t(t03 & 0xffff) << 48);
    const uint64_t hi = (t03 >> 16) | (uint64_t(t47) << 16) | ((uint64_t(t47 >> 24) * 0x0101u) << 48);
    const __m128i e = _mm_set_epi64x(int64_t(hi), int64_t(lo));
    const __m128i e1 = _mm_srli_si128(e, 1);
    const __m128i a = _mm_avg_epu8(e, e1);
    const __m128i g = tap3(e, e1, _mm_srli_si128(e, 2));
    const __m128i* m = reinterpret_cast<const __m128i*>(kIntra4x4Shuffles[mode]);
    const __m128i out = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(e, _mm_loadu_si128(m)),
                                                  _mm_shuffle_epi8(a, _mm_loadu_si128(m + 1))),
                                     _mm_shuffle_epi8(g, _mm_loadu_si128(m + 2)));
    uint32_t rows[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows), out);
    for (int y = 0; y < 4; y++)
        memcpy(p + y * s, &rows[y], 4);
    switch (mode) {
    case 0: case 3: case 7: return top ? 0 : 1;
    case 1: case 8: return left ? 0 : 1;
    default: return left && top && top_left ? 0 : 1;
    }
}
