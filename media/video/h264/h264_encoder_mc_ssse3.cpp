// Vector versions of the motion search's kernels: the half samples around a
// block (six-tap filters on byte pairs and in 16-bit lanes) and the quadrant
// SADs of the dispatch table (entries 3 and 4 to 19). Built with
// SSSE3/SSE4.1 and chosen only when the processor reports SSSE3; results
// equal the plain versions.
#include <immintrin.h>

#include <cstring>

#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_encoder_mc.h"
#include "media/video/h264/h264_encoder_sad.h"
#include "media/video/h264/h264_predict.h"
#include "media/video/h264/h264_transform.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Byte pairs of the six-tap filter (1, -5), (20, 20) and (-5, 1) for
// pmaddubsw; no pair sum of samples saturates.
inline __m128i taps_ab() { return _mm_set1_epi16(int16_t(0xfb01)); }
inline __m128i taps_cd() { return _mm_set1_epi16(int16_t(0x1414)); }
inline __m128i taps_ef() { return _mm_set1_epi16(int16_t(0x01fb)); }

// Unrounded horizontal six-tap sums of 8 columns from the 16 samples
// starting two columns before them (the last three are not used).
inline __m128i hsum8(const uint8_t* p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ab = _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8));
    const __m128i cd = _mm_shuffle_epi8(v, _mm_setr_epi8(2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10));
    const __m128i ef = _mm_shuffle_epi8(v, _mm_setr_epi8(4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12));
    return _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(ab, taps_ab()), _mm_maddubs_epi16(cd, taps_cd())),
                         _mm_maddubs_epi16(ef, taps_ef()));
}

// Unrounded vertical six-tap sums of 8 columns from six rows of samples.
inline __m128i vsum8(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f)
{
    return _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), taps_ab()),
                                       _mm_maddubs_epi16(_mm_unpacklo_epi8(c, d), taps_cd())),
                         _mm_maddubs_epi16(_mm_unpacklo_epi8(e, f), taps_ef()));
}

inline __m128i round5(__m128i v) { return _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(16)), 5); }

inline void store8(uint8_t* p, __m128i v16)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v16, v16));
}

// (V + 512) >> 10 of V = (s0 + s5) - 5 (s1 + s4) + 20 (s2 + s3) over six
// rows of horizontal sums, in 16-bit lanes: with A, B, C the three pair
// sums, ((((A - B) >> 2) - B + C) >> 2) + C is exactly V >> 4 (each floor
// loses less than one in the end), and (x + C) >> 2 is taken as the floor of
// the halves' sum so that nothing leaves 16 bits.
inline __m128i centre8(__m128i s0, __m128i s1, __m128i s2, __m128i s3, __m128i s4, __m128i s5)
{
    const __m128i a = _mm_add_epi16(s0, s5), b = _mm_add_epi16(s1, s4), c = _mm_add_epi16(s2, s3);
    const __m128i x = _mm_sub_epi16(_mm_srai_epi16(_mm_sub_epi16(a, b), 2), b);
    const __m128i half = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(x, 1), _mm_srai_epi16(c, 1)),
                                       _mm_and_si128(_mm_and_si128(x, c), _mm_set1_epi16(1)));
    const __m128i v4 = _mm_add_epi16(_mm_srai_epi16(half, 1), c);
    return _mm_srai_epi16(_mm_add_epi16(v4, _mm_set1_epi16(32)), 6);
}

// Quadrant SADs of a 16x16 block against the interleaved source copy, lanes
// bottom-left, bottom-right, top-left, top-right.
inline __m128i quad_of(__m128i top, __m128i bottom)
{
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(bottom), _mm_castsi128_ps(top), _MM_SHUFFLE(2, 0, 2, 0)));
}

inline __m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline __m128i avg(__m128i a, __m128i b) { return _mm_avg_epu8(a, b); }

// Row y of the approximated quarter-sample block (the plain kernels'
// rounded averages of the four whole-sample neighbours).
template <int DX, int DY> inline __m128i qpel_row(const uint8_t* q, int s)
{
    const __m128i A = loadu(q);
    if constexpr (DX == 0 && DY == 0) {
        return A;
    } else if constexpr (DY == 0) {
        const __m128i B = loadu(q + 1);
        if constexpr (DX == 1)
            return avg(A, avg(A, B));
        else if constexpr (DX == 2)
            return avg(A, B);
        else
            return avg(B, avg(B, A));
    } else if constexpr (DX == 0) {
        const __m128i C = loadu(q + s);
        if constexpr (DY == 1)
            return avg(A, avg(A, C));
        else if constexpr (DY == 2)
            return avg(A, C);
        else
            return avg(C, avg(C, A));
    } else {
        const __m128i B = loadu(q + 1), C = loadu(q + s), D = loadu(q + s + 1);
        const __m128i H0 = avg(A, B), H1 = avg(C, D);
        switch (4 * DY + DX) {
        case 5: return avg(H0, avg(A, C));
        case 6: return avg(H0, avg(H0, H1));
        case 7: return avg(H0, avg(B, D));
        case 9: return avg(avg(A, avg(A, B)), avg(C, avg(C, D)));
        case 10: return avg(H0, H1);
        case 11: return avg(avg(B, avg(B, A)), avg(D, avg(D, C)));
        case 13: return avg(avg(A, C), H1);
        case 14: return avg(H1, avg(H1, H0));
        default: return avg(avg(B, D), H1);
        }
    }
}

template <int DX, int DY> h264_sad_quad sad_qpel_ssse3(const uint8_t* p, int s, const uint8_t* src)
{
    __m128i top = _mm_setzero_si128(), bottom = _mm_setzero_si128();
    for (int r = 0; r < 8; r++) {
        top = _mm_add_epi64(top, _mm_sad_epu8(qpel_row<DX, DY>(p + r * s, s), loadu(src + r * 32)));
        bottom = _mm_add_epi64(bottom, _mm_sad_epu8(qpel_row<DX, DY>(p + (r + 8) * s, s), loadu(src + r * 32 + 16)));
    }
    h264_sad_quad out;
    _mm_store_si128(reinterpret_cast<__m128i*>(out.lane), quad_of(top, bottom));
    return out;
}

} // namespace

void h264_encoder_half_planes_ssse3(const uint8_t* src, int s, int which, h264_encoder_half_planes* out)
{
    const bool b = which & H264_ENCODER_PLANE_B, h = which & H264_ENCODER_PLANE_H, j = which & H264_ENCODER_PLANE_J;
    // Eight columns at a time: -1 .. 6, 7 .. 14 and 9 .. 16 (the last two
    // overlap); the horizontal sums read up to column 22.
    static const int kColumns[3] = {-1, 7, 9};
    for (const int x0 : kColumns) {
        __m128i g[23], sums[23]; // whole samples and unrounded horizontal sums of rows -3 .. 19
        for (int r = 0; r < 23; r++) {
            const uint8_t* p = src + (r - 3) * s + x0;
            if (h)
                g[r] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
            if (b || j)
                sums[r] = hsum8(p - 2);
        }
        for (int y = -1; y <= 16; y++) {
            const int r = y + 3;
            const int at = (y + 1) * 32 + x0 + 1;
            if (b)
                store8(out->b + at, round5(sums[r]));
            if (h)
                store8(out->h + at, round5(vsum8(g[r - 2], g[r - 1], g[r], g[r + 1], g[r + 2], g[r + 3])));
            if (j)
                store8(out->j + at, centre8(sums[r - 2], sums[r - 1], sums[r], sums[r + 1], sums[r + 2], sums[r + 3]));
        }
    }
    out->g = src;
    out->gs = s;
}

void h264_encoder_average_16x16_ssse3(const uint8_t* a, int sa, const uint8_t* b, int sb, uint8_t* dst, int ds)
{
    for (int r = 0; r < 16; r++)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + r * ds), avg(loadu(a + r * sa), loadu(b + r * sb)));
}

h264_sad_quad h264_encoder_average_sad_16x16_ssse3(const uint8_t* a, int sa, const uint8_t* b, int sb,
                                                   const uint8_t* src)
{
    __m128i top = _mm_setzero_si128(), bottom = _mm_setzero_si128();
    for (int r = 0; r < 8; r++) {
        const __m128i t = avg(loadu(a + r * sa), loadu(b + r * sb));
        const __m128i u = avg(loadu(a + (r + 8) * sa), loadu(b + (r + 8) * sb));
        top = _mm_add_epi64(top, _mm_sad_epu8(t, loadu(src + r * 32)));
        bottom = _mm_add_epi64(bottom, _mm_sad_epu8(u, loadu(src + r * 32 + 16)));
    }
    h264_sad_quad out;
    _mm_store_si128(reinterpret_cast<__m128i*>(out.lane), quad_of(top, bottom));
    return out;
}

void h264_encoder_chroma_8x8_ssse3(const uint8_t* src, int s, int fx, int fy, uint8_t* dst, int ds)
{
    // Each output row from two rows of (left, right) sample pairs: the upper
    // pairs weighted ((8 - fx) (8 - fy), fx (8 - fy)), the lower ones
    // ((8 - fx) fy, fx fy); every weight fits a signed byte and every sum 16 bits.
    const int wa = (8 - fx) * (8 - fy), wb = fx * (8 - fy), wc = (8 - fx) * fy, wd = fx * fy;
    const __m128i upper = _mm_set1_epi16(int16_t((wb << 8) | wa)), lower = _mm_set1_epi16(int16_t((wd << 8) | wc));
    const __m128i round = _mm_set1_epi16(32);
    auto pairs = [&](const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 1)));
    };
    auto row = [&](__m128i up, __m128i down) {
        const __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(up, upper), _mm_maddubs_epi16(down, lower));
        return _mm_srli_epi16(_mm_add_epi16(sum, round), 6);
    };
    __m128i up = pairs(src);
    for (int r = 0; r < 8; r += 2) {
        const __m128i mid = pairs(src + (r + 1) * s), down = pairs(src + (r + 2) * s);
        const __m128i two = _mm_packus_epi16(row(up, mid), row(mid, down));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + r * ds), two);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (r + 1) * ds), _mm_unpackhi_epi64(two, two));
        up = down;
    }
}

h264_sad_quad h264_sad_16x16_x4_ssse3(const uint8_t* const* p, int s, const uint8_t* src, int, h264_sad_quad* out)
{
    __m128i top[4], bottom[4];
    for (int i = 0; i < 4; i++)
        top[i] = bottom[i] = _mm_setzero_si128();
    for (int r = 0; r < 8; r++) {
        const __m128i st = loadu(src + r * 32), sb = loadu(src + r * 32 + 16);
        for (int i = 0; i < 4; i++) {
            top[i] = _mm_add_epi64(top[i], _mm_sad_epu8(loadu(p[i] + r * s), st));
            bottom[i] = _mm_add_epi64(bottom[i], _mm_sad_epu8(loadu(p[i] + (r + 8) * s), sb));
        }
    }
    for (int i = 0; i < 4; i++)
        _mm_store_si128(reinterpret_cast<__m128i*>(out[i].lane), quad_of(top[i], bottom[i]));
    return out[0];
}

const h264_sad_qpel_fn h264_sad_16x16_qpel_ssse3[16] = {
    sad_qpel_ssse3<0, 0>, sad_qpel_ssse3<1, 0>, sad_qpel_ssse3<2, 0>, sad_qpel_ssse3<3, 0>,
    sad_qpel_ssse3<0, 1>, sad_qpel_ssse3<1, 1>, sad_qpel_ssse3<2, 1>, sad_qpel_ssse3<3, 1>,
    sad_qpel_ssse3<0, 2>, sad_qpel_ssse3<1, 2>, sad_qpel_ssse3<2, 2>, sad_qpel_ssse3<3, 2>,
    sad_qpel_ssse3<0, 3>, sad_qpel_ssse3<1, 3>, sad_qpel_ssse3<2, 3>, sad_qpel_ssse3<3, 3>};

void h264_luma_prediction_ssse3(videosurface* const* refs, int ignored, int x, int y, uint32_t mv, uint8_t* dst,
                                int ds, int width, int height)
{
    videosurface* ref = refs != nullptr ? refs[h264_mv_ref(mv)] : nullptr;
    if (ref == nullptr || width > 16 || height > 16) {
        h264_luma_prediction_slow(refs, ignored, x, y, mv, dst, ds, width, height);
        return;
    }
    const int mvx = h264_mv_x(mv), mvy = h264_mv_y(mv);
    const int s = ref->stride_y;
    const uint8_t* src = ref->y + (y + (mvy >> 2)) * s + x + (mvx >> 2);
    // Exactly the samples the standard reads (two before, three after the
    // block) go into a window laid out for the half-sample kernel; the rest
    // of the window only feeds half samples no phase of the block reads.
    h264_encoder_half_planes planes;
    memset(planes.window, 0, sizeof planes.window);
    for (int r = -2; r < height + 3; r++)
        memcpy(planes.window + (r + 3) * 32 + 1, src + r * s - 2, size_t(width + 5));
    static const uint8_t kNeeded[16] = {0, 1, 1, 1, 2, 3, 5, 3, 2, 6, 4, 6, 2, 3, 5, 3};
    h264_encoder_half_planes_ssse3(planes.window + 3 * 32 + 3, 32, kNeeded[(mvy & 3) * 4 + (mvx & 3)], &planes);
    alignas(16) uint8_t block[256];
    h264_encoder_predict_from_planes(&planes, mvx & 3, mvy & 3, block, 16);
    for (int r = 0; r < height; r++)
        memcpy(dst + r * ds, block + r * 16, size_t(width));
}
