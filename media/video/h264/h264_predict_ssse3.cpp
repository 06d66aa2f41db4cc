// Vector versions of the chroma motion compensation (entry 22) and the 8x8
// intra prediction (entry 33); built with SSSE3/SSE4.1 and chosen only when
// the processor reports SSSE3. Results equal the plain versions.
#include <immintrin.h>

#include <cstring>
#include <type_traits>
#include <utility>

#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_predict.h"
#include "media/video/h264/h264_predict_8x8_rows_ssse3.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// The reference position and weights of one chroma block, shared by both planes, which sit at the
// same offset.
struct chroma_setup
{
    const uint8_t* planes[2];
    int stride;
    int dx, dy;
    __m128i hweights;  // (8 - dx, dx) byte pairs
    __m128i upper;     // 8 - dy
    __m128i lower;     // dy
};

// The weight word keeps 8 - dx in its low byte and dx in its high byte. For dx = 3 it is 0x0305,
// so the multiply-add of the interleaved pairs (a[c], a[c + 1]) gives 5 * a[c] + 3 * a[c + 1].
chroma_setup setup_planes(const uint8_t* u, const uint8_t* v, int s, int dx, int dy)
{
    chroma_setup cs;
    cs.planes[0] = u;
    cs.planes[1] = v;
    cs.stride = s;
    cs.dx = dx;
    cs.dy = dy;
    cs.hweights = _mm_set1_epi16(int16_t((dx << 8) | (8 - dx)));
    cs.upper = _mm_set1_epi16(int16_t(8 - dy));
    cs.lower = _mm_set1_epi16(int16_t(dy));
    return cs;
}

// With no reference list or no picture at the vector's index, returns false so the caller can fill
// the block.
bool setup(videosurface* const* refs, int x, int y, uint32_t mv, chroma_setup* cs)
{
    videosurface* ref = refs ? refs[h264_mv_ref(mv)] : nullptr;
    if (!ref)
        return false;
    const int mvx = h264_mv_x(mv), mvy = h264_mv_y(mv);
    const int s = ref->stride_uv;
    // Chroma has half the luma resolution and the vector is in eighths of a chroma sample. The
    // shift gives the whole part and & 7 the fraction: mvx = -5 gives -1 and 3, that is -1 + 3/8.
    const int offset = ((y >> 1) + (mvy >> 3)) * s + (x >> 1) + (mvx >> 3);
    *cs = setup_planes(ref->u + offset, ref->v + offset, s, mvx & 7, mvy & 7);
    return true;
}

// Horizontal pass of one row: (8 - dx) * a[c] + dx * a[c + 1] for 8 columns.
inline __m128i hpass8(const uint8_t* a, __m128i w)
{
    __m128i r0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
    __m128i r1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 1));
    return _mm_maddubs_epi16(_mm_unpacklo_epi8(r0, r1), w);
}

// Vertical pass in 16-bit lanes, rounded and scaled to samples.
inline __m128i vsum(__m128i up, __m128i down, const chroma_setup& cs)
{
    // The horizontal sums are at most 8 * 255 and the vertical weights add up to 8, so the total
    // of at most 16320 plus 32 fits signed 16 bits. With dx = dy = 0 it is (64a + 32) >> 6 = a.
    const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(up, cs.upper), _mm_mullo_epi16(down, cs.lower));
    return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(32)), 6);
}

inline __m128i vpass(__m128i up, __m128i down, const chroma_setup& cs)
{
    const __m128i sum = vsum(up, down, cs);
    // Only the low 8 bytes of the doubled pack are used.
    return _mm_packus_epi16(sum, sum);
}

void fill128(uint8_t* cb, uint8_t* cr, int ds, int width, int height)
{
    // On a missing reference both planes get mid-grey.
    h264_set_block_2d(cb, ds, width, height, 128);
    h264_set_block_2d(cr, ds, width, height, 128);
}

// A whole-sample vector (weights 64, 0, 0, 0: (64 * a + 32) >> 6 is a) copies
// the samples; the rows are 4 or 8 wide.
template <int W> bool copy_whole_samples(const chroma_setup& cs, uint8_t* cb, uint8_t* cr, int ds, int height)
{
    // Returns false for any fractional vector, so the caller goes on to filter.
    if (cs.dx != 0 || cs.dy != 0)
        return false;
    for (int r = 0; r < height; r++) {
        memcpy(cb + r * ds, cs.planes[0] + r * cs.stride, W);
        memcpy(cr + r * ds, cs.planes[1] + r * cs.stride, W);
    }
    return true;
}

void chroma_w4(const chroma_setup& cs, uint8_t* cb, uint8_t* cr, int ds, int height)
{
    if (copy_whole_samples<4>(cs, cb, cr, ds, height))
        return;
    // Both planes in one vector: Cb in lanes 0-3, Cr in lanes 4-7.
    auto hpass = [&](int r) {
        int32_t u0, u1, v0, v1;
        memcpy(&u0, cs.planes[0] + r * cs.stride, 4);
        memcpy(&u1, cs.planes[0] + r * cs.stride + 1, 4);
        memcpy(&v0, cs.planes[1] + r * cs.stride, 4);
        memcpy(&v1, cs.planes[1] + r * cs.stride + 1, 4);
        const __m128i u = _mm_unpacklo_epi8(_mm_cvtsi32_si128(u0), _mm_cvtsi32_si128(u1));
        const __m128i v = _mm_unpacklo_epi8(_mm_cvtsi32_si128(v0), _mm_cvtsi32_si128(v1));
        return _mm_maddubs_epi16(_mm_unpacklo_epi64(u, v), cs.hweights);
    };
    // Output row r needs source rows r and r + 1, so height + 1 rows are read. Carrying the last
    // horizontal pass in up filters each of them only once.
    __m128i up = hpass(0);
    for (int r = 0; r < height; r++) {
        const __m128i down = hpass(r + 1);
        const __m128i both = vpass(up, down, cs);
        // After the pack, bytes 0-3 hold Cb and bytes 4-7 hold Cr.
        const int32_t u = _mm_cvtsi128_si32(both), v = _mm_cvtsi128_si32(_mm_srli_si128(both, 4));
        memcpy(cb + r * ds, &u, 4);
        memcpy(cr + r * ds, &v, 4);
        up = down;
    }
}

void chroma_w8(const chroma_setup& cs, uint8_t* cb, uint8_t* cr, int ds, int height)
{
    if (copy_whole_samples<8>(cs, cb, cr, ds, height))
        return;
    // Both planes row by row, their results packed into one vector.
    const uint8_t* a = cs.planes[0];
    const uint8_t* b = cs.planes[1];
    __m128i up_u = hpass8(a, cs.hweights), up_v = hpass8(b, cs.hweights);
    for (int r = 0; r < height; r++) {
        const __m128i down_u = hpass8(a + (r + 1) * cs.stride, cs.hweights);
        const __m128i down_v = hpass8(b + (r + 1) * cs.stride, cs.hweights);
        // The saturating pack puts Cb in the low 8 bytes and Cr in the high 8.
        const __m128i both = _mm_packus_epi16(vsum(up_u, down_u, cs), vsum(up_v, down_v, cs));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + r * ds), both);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + r * ds), _mm_unpackhi_epi64(both, both));
        up_u = down_u;
        up_v = down_v;
    }
}

} // namespace

// The unnamed int is not used. Returns false after the grey fill when the reference is missing.
bool h264_chroma_prediction_sse3_w4(videosurface* const* refs, int, int x, int y, uint32_t mv, uint8_t* cb,
                                    uint8_t* cr, int ds, int width, int height)
{
    chroma_setup cs;
    if (!setup(refs, x, y, mv, &cs)) {
        fill128(cb, cr, ds, width, height);
        return false;
    }
    chroma_w4(cs, cb, cr, ds, height);
    return true;
}

// Widths other than 4 and 8 go to the plain version.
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
    chroma_w8(cs, cb, cr, ds, height);
    return true;
}

// Takes the plane pointers and fractions directly, with no reference lookup or grey fill.
void h264_mc_chroma_ssse3(const uint8_t* u, const uint8_t* v, int s, uint8_t* cb, uint8_t* cr, int ds, int width,
                          int height, int dx, int dy)
{
    if (width == 8)
        chroma_w8(setup_planes(u, v, s, dx, dy), cb, cr, ds, height);
    else if (width == 4)
        chroma_w4(setup_planes(u, v, s, dx, dy), cb, cr, ds, height);
    else
        h264_mc_chroma(u, v, s, cb, cr, ds, width, height, dx, dy);
}

namespace {

// Calls f(std::integral_constant<int, y>) for y = 0 .. 7, so each row's
// window offset is a constant.
template <typename Fn> inline void for_rows(Fn f)
{
    // The fold calls f once per row in order 0 to 7, each with its own compile-time row number.
    [&]<int... Y>(std::integer_sequence<int, Y...>) { (f(std::integral_constant<int, Y>{}), ...); }
    (std::make_integer_sequence<int, 8>{});
}

// 1 when the mode's prediction stood in for missing neighbours.
int substituted(int mode, bool left, bool top, bool top_left)
{
    // Vertical, diagonal down-left and vertical-left read only the row above. Horizontal and
    // horizontal-up read only the left column. DC has its own fallback, and the other modes read
    // all three neighbours.
    switch (mode) {
    case 0:
    case 3:
    case 7:
        return top ? 0 : 1;
    case 1:
    case 8:
        return left ? 0 : 1;
    case 2:
        return 0;
    default:
        return left && top && top_left ? 0 : 1;
    }
}

} // namespace

// Modes outside 0..8 go to the plain version and its result is returned. The consume lambda stores
// the low 8 bytes of each generated row, and its 0 only gives with_mode_rows something to return.
int h264_predict_intra_8x8_ssse3(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right)
{
    if (mode < 0 || mode > 8)
        return h264_predict_intra_8x8_slow(p, s, mode, left, top, top_left, top_right);
    const h264_ssse3::edge8x8 e = h264_ssse3::filtered_edge(p, s, left, top, top_left, top_right);
    h264_ssse3::with_mode_rows(e, mode, left, top, [&](auto row) {
        for_rows([&](auto yc) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p + decltype(yc)::value * s), row(yc));
        });
        return 0;
    });
    return substituted(mode, left, top, top_left);
}

namespace {

using h264_ssse3::tap3;

// A shuffle index with the top bit set yields a zero byte, so OR-ing the three shuffled sources
// keeps whichever one the table names for each lane.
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

// An unaligned 4-byte read.
inline uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

} // namespace

// DC, and vertical or horizontal with both neighbours present, are handled by the table version,
// which leaves the vector path only the modes that need averages or substitutions.
int h264_predict_intra_4x4_ssse3(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right)
{
    // DC and the short paths of vertical and horizontal are plain stores.
    if (mode < 0 || mode > 8 || mode == 2 || (left && top && mode < 2))
        return h264_predict_intra_4x4_tables(p, s, mode, left, top, top_left, top_right);
    // The edge assembled in registers: E[0..4] left 3, 3, 2, 1, 0, E[5]
    // above-left, E[6..13] above 0..7, E[14..15] above 7, with the 128 and
    // above-right substitutions of the plain version.
    const uint32_t t03 = top ? load32(p - s) : 0x80808080u;
    // With no above-right samples, above sample 3 (the top byte of t03) is repeated four times.
    const uint32_t t47 = top_right ? load32(p - s + 4) : 0x01010101u * (t03 >> 24);
    const uint64_t tl = top_left ? p[-s - 1] : 128;
    uint64_t l[4];
    for (int y = 0; y < 4; y++)
        l[y] = left ? p[y * s - 1] : 128;
    // Bytes 0-7 of E are left 3, left 3, left 2, left 1, left 0, the above-left sample, then above
    // 0 and 1.
    const uint64_t lo = l[3] | (l[3] << 8) | (l[2] << 16) | (l[1] << 24) | (l[0] << 32) | (tl << 40) |
                        (uint64_t(t03 & 0xffff) << 48);
    // Bytes 8-15 of E are above 2 to 7, then above 7 twice.
    const uint64_t hi = (t03 >> 16) | (uint64_t(t47) << 16) | ((uint64_t(t47 >> 24) * 0x0101u) << 48);
    const __m128i e = _mm_set_epi64x(int64_t(hi), int64_t(lo));
    // Lane k of e1 holds E[k + 1], so lane k of a is avg(E[k], E[k + 1]) and lane k of g is the
    // 3-tap average centred on E[k + 1].
    const __m128i e1 = _mm_srli_si128(e, 1);
    const __m128i a = _mm_avg_epu8(e, e1);
    const __m128i g = tap3(e, e1, _mm_srli_si128(e, 2));
    // Each mode's table row gives three 16-byte masks, for E, A and G in that order.
    const __m128i* m = reinterpret_cast<const __m128i*>(kIntra4x4Shuffles[mode]);
    const __m128i out = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(e, _mm_loadu_si128(m)),
                                                  _mm_shuffle_epi8(a, _mm_loadu_si128(m + 1))),
                                     _mm_shuffle_epi8(g, _mm_loadu_si128(m + 2)));
    uint32_t rows[4];
    // The 16 bytes are the four rows of four, in raster order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows), out);
    for (int y = 0; y < 4; y++)
        memcpy(p + y * s, &rows[y], 4);
    // The same availability rule as substituted, without its DC case, because DC never reaches
    // this point.
    switch (mode) {
    case 0: case 3: case 7: return top ? 0 : 1;
    case 1: case 8: return left ? 0 : 1;
    default: return left && top && top_left ? 0 : 1;
    }
}
