/*
 * Integer transforms, quantization, coefficient scanning, reconstruction and SAD kernels for an
 * H.264 block coder. They work on 16-bit coefficient blocks stored back to back (16 per 4x4 block,
 * 64 per 8x8 block) and on 8-bit sample planes with explicit strides. On the encoding side, the
 * difference functions produce residual blocks plus a bitmask of the 4x4 blocks kept; the forward
 * transforms and quantize_blocks turn these into levels and compact them, and the scan functions
 * pack the levels into run/level words with a cost score. On the decoding side, dequantization,
 * the inverse transform and reconstruction add the rounded residual back onto the prediction,
 * taking blocks in the same mask-bit order the difference functions write. Zig-zag tables, inverse
 * scan positions and search offsets are built at compile time, and the 8x8 paths use SSE2 when
 * __SSE2__ is defined, kept equal to the plain code.
 */
#include "media/video/h264/h264_transform.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "media/media_common/zq_media_util/zq_media_assert.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Frame zig-zag: anti-diagonals, alternately walked up and down.
template <int N> constexpr std::array<uint8_t, N * N> make_zigzag()
{
    // Each entry maps a scan position to the raster index row * N + column. For N = 4 the walk
    // starts 0, 1, 4, 8, 5, 2.
    std::array<uint8_t, N * N> z{};
    int i = 0;
    // Odd diagonals run down-left with the row rising from max(0, d - N + 1). Even diagonals run
    // up-right with the row falling from min(d, N - 1). The two bounds keep each walk inside the
    // block.
    for (int d = 0; d <= 2 * (N - 1); d++) {
        if (d & 1) {
            for (int r = d < N ? 0 : d - N + 1; r <= d && r < N; r++)
                z[size_t(i++)] = uint8_t(r * N + (d - r));
        } else {
            for (int r = d < N ? d : N - 1; r >= 0 && d - r < N; r--)
                z[size_t(i++)] = uint8_t(r * N + (d - r));
        }
    }
    return z;
}

// Evaluated at compile time; the exported h264_zigzag tables below copy them element by element.
constexpr auto kZigzag4 = make_zigzag<4>();
constexpr auto kZigzag8 = make_zigzag<8>();

// Builds the 40-entry search pattern. It starts with four unit-step cross points, then adds eight
// entries for each step of 2, 4, 8 and 16 that visit each axis direction twice, then four points
// at distance 32. 4 + 4 * 8 + 4 fills the array exactly.
constexpr std::array<uint32_t, 40> make_offsets()
{
    std::array<uint32_t, 40> o{};
    // dx fills the low 16 bits as two's complement and dy fills the high 16, so pack(-1, 0) is
    // 0x0000ffff and pack(0, -1) is 0xffff0000.
    auto pack = [](int dx, int dy) { return (uint32_t(dx) & 0xffffu) | (uint32_t(dy) << 16); };
    int i = 0;
    const int cross[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    for (auto& c : cross)
        o[size_t(i++)] = pack(c[0], c[1]);
    for (int step = 2; step <= 16; step *= 2) {
        const int rows[8][2] = {{step, 0}, {-step, 0}, {0, step}, {0, -step}, {-step, 0}, {step, 0}, {0, -step}, {0, step}};
        for (auto& c : rows)
            o[size_t(i++)] = pack(c[0], c[1]);
    }
    const int last[4][2] = {{32, 0}, {-32, 0}, {0, 32}, {0, -32}};
    for (auto& c : last)
        o[size_t(i++)] = pack(c[0], c[1]);
    return o;
}

constexpr auto kOffsets = make_offsets();

// Saturates to 0..255: -7 gives 0 and 300 gives 255.
inline uint8_t clip255(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }
// Rounds halves upward: avg(3, 4) is 4 and avg(-3, -2) is -2.
inline int avg(int a, int b) { return (a + b + 1) >> 1; }

// In-place 4-point forward transform on values step apart (step 1 for a row, 4 for a column), with
// matrix rows (1 1 1 1), (2 1 -1 -2), (1 -1 -1 1), (1 -2 2 -1). Input (1, 0, 0, 0) gives (1, 2, 1,
// 1), and results are truncated to int16_t.
void forward4(int16_t* x, int step)
{
    const int s03 = x[0] + x[3 * step], d03 = x[0] - x[3 * step];
    const int s12 = x[step] + x[2 * step], d12 = x[step] - x[2 * step];
    x[0] = int16_t(s03 + s12);
    x[step] = int16_t(2 * d03 + d12);
    x[2 * step] = int16_t(s03 - s12);
    x[3 * step] = int16_t(d03 - 2 * d12);
}

// In-place inverse with the odd inputs halved. Input (4, 2, 0, 0) gives e = f = 4, g = 1 and h =
// 2, so the output is (6, 5, 3, 2). The flooring >> 1 drops the low bit of an odd d1 or d3.
void inverse4(int16_t* d, int step)
{
    const int e = d[0] + d[2 * step], f = d[0] - d[2 * step];
    const int g = (d[step] >> 1) - d[3 * step], h = d[step] + (d[3 * step] >> 1);
    d[0] = int16_t(e + h);
    d[step] = int16_t(f + g);
    d[2 * step] = int16_t(f - g);
    d[3 * step] = int16_t(e - h);
}

// In-place 8-point forward transform on values step apart. Even outputs come from the sums
// s07..s34, and odd outputs come from the differences through the a4..a7 butterflies with >> 1 and
// >> 2 scaling. Each a value is truncated to int16_t before the final stage.
void forward8(int16_t* x, int step)
{
    // Inputs are copied out first because the outputs overwrite them in place.
    int v[8];
    for (int i = 0; i < 8; i++)
        v[i] = x[i * step];
    const int s07 = v[0] + v[7], s16 = v[1] + v[6], s25 = v[2] + v[5], s34 = v[3] + v[4];
    const int d07 = v[0] - v[7], d16 = v[1] - v[6], d25 = v[2] - v[5], d34 = v[3] - v[4];
    const int16_t a0 = int16_t(s07 + s34), a1 = int16_t(s16 + s25), a2 = int16_t(s07 - s34), a3 = int16_t(s16 - s25);
    const int16_t a4 = int16_t(d16 + d25 + d07 + (d07 >> 1));
    const int16_t a5 = int16_t(d07 - d34 - d25 - (d25 >> 1));
    const int16_t a6 = int16_t(d07 + d34 - d16 - (d16 >> 1));
    const int16_t a7 = int16_t(d16 - d25 + d34 + (d34 >> 1));
    x[0] = int16_t(a0 + a1);
    x[step] = int16_t(a4 + (a7 >> 2));
    x[2 * step] = int16_t(a2 + (a3 >> 1));
    x[3 * step] = int16_t(a5 + (a6 >> 2));
    x[4 * step] = int16_t(a0 - a1);
    x[5 * step] = int16_t(a6 - (a5 >> 2));
    x[6 * step] = int16_t((a2 >> 1) - a3);
    x[7 * step] = int16_t((a4 >> 2) - a7);
}

// In-place 8-point inverse. The even half b0, b2, b4, b6 comes from d0, d2, d4, d6, and the odd
// half b1, b3, b5, b7 comes from d1, d3, d5, d7. Output i and output 7 - i are the sum and
// difference of one pair from each half. Only the eight outputs are cast to int16_t, never an
// intermediate.
void inverse8(int16_t* x, int step)
{
    int d[8];
    for (int i = 0; i < 8; i++)
        d[i] = x[i * step];
    const int a0 = d[0] + d[4], a4 = d[0] - d[4];
    const int a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
    const int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
    const int a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
    const int a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    const int a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
    const int a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    const int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
    const int out[8] = {b0 + b7, b2 + b5, b4 + b3, b6 + b1, b6 - b1, b4 - b3, b2 - b5, b0 - b7};
    for (int i = 0; i < 8; i++)
        x[i * step] = int16_t(out[i]);
}

#if defined(__SSE2__)
// The 8x8 transforms four lanes at a time in 32 bits, the plain versions'
// int arithmetic: every intermediate the plain versions cast to int16_t is
// wrapped the same way, so the results equal theirs for every input.

// The low 16 bits of each lane, sign-extended: an int16_t cast.
inline __m128i wrap16(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }

// Transposes eight rows of eight 16-bit lanes in three interleave rounds of 16, 32 and 64 bits.
// Afterwards r[i] holds what was column i, so a second call restores the original layout.
inline void transpose8x8(__m128i* r)
{
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// forward8 across eight vectors of 32-bit lanes (outputs not yet wrapped).
inline void forward8_lanes(const __m128i* v, __m128i* x)
{
    const __m128i s07 = _mm_add_epi32(v[0], v[7]), s16 = _mm_add_epi32(v[1], v[6]);
    const __m128i s25 = _mm_add_epi32(v[2], v[5]), s34 = _mm_add_epi32(v[3], v[4]);
    const __m128i d07 = _mm_sub_epi32(v[0], v[7]), d16 = _mm_sub_epi32(v[1], v[6]);
    const __m128i d25 = _mm_sub_epi32(v[2], v[5]), d34 = _mm_sub_epi32(v[3], v[4]);
    // Wrapped here because forward8 casts a0..a7 to int16_t at this same point.
    const __m128i a0 = wrap16(_mm_add_epi32(s07, s34)), a1 = wrap16(_mm_add_epi32(s16, s25));
    const __m128i a2 = wrap16(_mm_sub_epi32(s07, s34)), a3 = wrap16(_mm_sub_epi32(s16, s25));
    const __m128i a4 = wrap16(_mm_add_epi32(_mm_add_epi32(d16, d25), _mm_add_epi32(d07, _mm_srai_epi32(d07, 1))));
    const __m128i a5 = wrap16(_mm_sub_epi32(_mm_sub_epi32(d07, d34), _mm_add_epi32(d25, _mm_srai_epi32(d25, 1))));
    const __m128i a6 = wrap16(_mm_sub_epi32(_mm_add_epi32(d07, d34), _mm_add_epi32(d16, _mm_srai_epi32(d16, 1))));
    const __m128i a7 = wrap16(_mm_add_epi32(_mm_sub_epi32(d16, d25), _mm_add_epi32(d34, _mm_srai_epi32(d34, 1))));
    x[0] = _mm_add_epi32(a0, a1);
    x[1] = _mm_add_epi32(a4, _mm_srai_epi32(a7, 2));
    x[2] = _mm_add_epi32(a2, _mm_srai_epi32(a3, 1));
    x[3] = _mm_add_epi32(a5, _mm_srai_epi32(a6, 2));
    x[4] = _mm_sub_epi32(a0, a1);
    x[5] = _mm_sub_epi32(a6, _mm_srai_epi32(a5, 2));
    x[6] = _mm_sub_epi32(_mm_srai_epi32(a2, 1), a3);
    x[7] = _mm_sub_epi32(_mm_srai_epi32(a4, 2), a7);
}

// inverse8 across eight vectors of 32-bit lanes (outputs not yet wrapped).
inline void inverse8_lanes(const __m128i* d, __m128i* x)
{
    const __m128i a0 = _mm_add_epi32(d[0], d[4]), a4 = _mm_sub_epi32(d[0], d[4]);
    const __m128i a2 = _mm_sub_epi32(_mm_srai_epi32(d[2], 1), d[6]), a6 = _mm_add_epi32(d[2], _mm_srai_epi32(d[6], 1));
    const __m128i b0 = _mm_add_epi32(a0, a6), b2 = _mm_add_epi32(a4, a2);
    const __m128i b4 = _mm_sub_epi32(a4, a2), b6 = _mm_sub_epi32(a0, a6);
    const __m128i a1 = _mm_sub_epi32(_mm_sub_epi32(d[5], d[3]), _mm_add_epi32(d[7], _mm_srai_epi32(d[7], 1)));
    const __m128i a3 = _mm_sub_epi32(_mm_add_epi32(d[1], d[7]), _mm_add_epi32(d[3], _mm_srai_epi32(d[3], 1)));
    const __m128i a5 = _mm_add_epi32(_mm_sub_epi32(d[7], d[1]), _mm_add_epi32(d[5], _mm_srai_epi32(d[5], 1)));
    const __m128i a7 = _mm_add_epi32(_mm_add_epi32(d[3], d[5]), _mm_add_epi32(d[1], _mm_srai_epi32(d[1], 1)));
    const __m128i b1 = _mm_add_epi32(a1, _mm_srai_epi32(a7, 2)), b7 = _mm_sub_epi32(a7, _mm_srai_epi32(a1, 2));
    const __m128i b3 = _mm_add_epi32(a3, _mm_srai_epi32(a5, 2)), b5 = _mm_sub_epi32(_mm_srai_epi32(a3, 2), a5);
    x[0] = _mm_add_epi32(b0, b7);
    x[1] = _mm_add_epi32(b2, b5);
    x[2] = _mm_add_epi32(b4, b3);
    x[3] = _mm_add_epi32(b6, b1);
    x[4] = _mm_sub_epi32(b6, b1);
    x[5] = _mm_sub_epi32(b4, b3);
    x[6] = _mm_sub_epi32(b2, b5);
    x[7] = _mm_sub_epi32(b0, b7);
}

// One 1-D pass of an 8x8 block held as eight rows of 16-bit lanes: the
// transform runs across the vectors (down each column), each half of the
// lanes widened to 32 bits and the outputs wrapped back to 16.
template <void (*Lanes)(const __m128i*, __m128i*)>
inline void pass8(__m128i* r)
{
    __m128i lo[8], hi[8], olo[8], ohi[8];
    for (int i = 0; i < 8; i++) {
        // unpacklo places each sample in the high half of a 32-bit lane, and the arithmetic shift
        // by 16 sign-extends it. That gives lanes 0-3 here and lanes 4-7 in hi.
        lo[i] = _mm_srai_epi32(_mm_unpacklo_epi16(r[i], r[i]), 16);
        hi[i] = _mm_srai_epi32(_mm_unpackhi_epi16(r[i], r[i]), 16);
    }
    Lanes(lo, olo);
    Lanes(hi, ohi);
    for (int i = 0; i < 8; i++)
        r[i] = _mm_packs_epi32(wrap16(olo[i]), wrap16(ohi[i]));
}

// The same two passes in 16-bit lanes, eight at a time. Exact where no
// intermediate leaves 16 bits: each pass multiplies the largest magnitude
// by at most 9 (the forward pass; 8 the inverse), counting the partial
// sums, so inputs within 404 keep every value within 81 * 404 < 32768 and
// nothing wraps, in the plain versions or here.
inline void forward8_16(__m128i* v)
{
    const __m128i s07 = _mm_add_epi16(v[0], v[7]), s16 = _mm_add_epi16(v[1], v[6]);
    const __m128i s25 = _mm_add_epi16(v[2], v[5]), s34 = _mm_add_epi16(v[3], v[4]);
    const __m128i d07 = _mm_sub_epi16(v[0], v[7]), d16 = _mm_sub_epi16(v[1], v[6]);
    const __m128i d25 = _mm_sub_epi16(v[2], v[5]), d34 = _mm_sub_epi16(v[3], v[4]);
    const __m128i a0 = _mm_add_epi16(s07, s34), a1 = _mm_add_epi16(s16, s25);
    const __m128i a2 = _mm_sub_epi16(s07, s34), a3 = _mm_sub_epi16(s16, s25);
    const __m128i a4 = _mm_add_epi16(_mm_add_epi16(d16, d25), _mm_add_epi16(d07, _mm_srai_epi16(d07, 1)));
    const __m128i a5 = _mm_sub_epi16(_mm_sub_epi16(d07, d34), _mm_add_epi16(d25, _mm_srai_epi16(d25, 1)));
    const __m128i a6 = _mm_sub_epi16(_mm_add_epi16(d07, d34), _mm_add_epi16(d16, _mm_srai_epi16(d16, 1)));
    const __m128i a7 = _mm_add_epi16(_mm_sub_epi16(d16, d25), _mm_add_epi16(d34, _mm_srai_epi16(d34, 1)));
    v[0] = _mm_add_epi16(a0, a1);
    v[1] = _mm_add_epi16(a4, _mm_srai_epi16(a7, 2));
    v[2] = _mm_add_epi16(a2, _mm_srai_epi16(a3, 1));
    v[3] = _mm_add_epi16(a5, _mm_srai_epi16(a6, 2));
    v[4] = _mm_sub_epi16(a0, a1);
    v[5] = _mm_sub_epi16(a6, _mm_srai_epi16(a5, 2));
    v[6] = _mm_sub_epi16(_mm_srai_epi16(a2, 1), a3);
    v[7] = _mm_sub_epi16(_mm_srai_epi16(a4, 2), a7);
}

inline void inverse8_16(__m128i* d)
{
    const __m128i a0 = _mm_add_epi16(d[0], d[4]), a4 = _mm_sub_epi16(d[0], d[4]);
    const __m128i a2 = _mm_sub_epi16(_mm_srai_epi16(d[2], 1), d[6]), a6 = _mm_add_epi16(d[2], _mm_srai_epi16(d[6], 1));
    const __m128i b0 = _mm_add_epi16(a0, a6), b2 = _mm_add_epi16(a4, a2);
    const __m128i b4 = _mm_sub_epi16(a4, a2), b6 = _mm_sub_epi16(a0, a6);
    const __m128i a1 = _mm_sub_epi16(_mm_sub_epi16(d[5], d[3]), _mm_add_epi16(d[7], _mm_srai_epi16(d[7], 1)));
    const __m128i a3 = _mm_sub_epi16(_mm_add_epi16(d[1], d[7]), _mm_add_epi16(d[3], _mm_srai_epi16(d[3], 1)));
    const __m128i a5 = _mm_add_epi16(_mm_sub_epi16(d[7], d[1]), _mm_add_epi16(d[5], _mm_srai_epi16(d[5], 1)));
    const __m128i a7 = _mm_add_epi16(_mm_add_epi16(d[3], d[5]), _mm_add_epi16(d[1], _mm_srai_epi16(d[1], 1)));
    const __m128i b1 = _mm_add_epi16(a1, _mm_srai_epi16(a7, 2)), b7 = _mm_sub_epi16(a7, _mm_srai_epi16(a1, 2));
    const __m128i b3 = _mm_add_epi16(a3, _mm_srai_epi16(a5, 2)), b5 = _mm_sub_epi16(_mm_srai_epi16(a3, 2), a5);
    d[0] = _mm_add_epi16(b0, b7);
    d[1] = _mm_add_epi16(b2, b5);
    d[2] = _mm_add_epi16(b4, b3);
    d[3] = _mm_add_epi16(b6, b1);
    d[4] = _mm_sub_epi16(b6, b1);
    d[5] = _mm_sub_epi16(b4, b3);
    d[6] = _mm_sub_epi16(b2, b5);
    d[7] = _mm_sub_epi16(b0, b7);
}

// Whether every value of the eight rows lies within -404 .. 404.
inline bool within_404(const __m128i* r)
{
    __m128i hi = r[0], lo = r[0];
    for (int i = 1; i < 8; i++) {
        hi = _mm_max_epi16(hi, r[i]);
        lo = _mm_min_epi16(lo, r[i]);
    }
    // A lane compares true only where a column maximum exceeds 404 or a minimum is below -404. Any
    // such lane sets mask bits, so a zero movemask means the whole block is in range.
    const __m128i out = _mm_or_si128(_mm_cmpgt_epi16(hi, _mm_set1_epi16(404)), _mm_cmplt_epi16(lo, _mm_set1_epi16(-404)));
    return _mm_movemask_epi8(out) == 0;
}

// Rows first, then columns, as the plain versions.
template <void (*Lanes)(const __m128i*, __m128i*), void (*Lanes16)(__m128i*)>
void transform8x8_sse2(int16_t* c, int n)
{
    for (int b = 0; b < n; b++, c += 64) {
        __m128i r[8];
        for (int i = 0; i < 8; i++)
            r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8 * i));
        // Range is tested once on the input. The bound stated above covers both passes, so the
        // second pass may also use 16-bit lanes without checking again.
        const bool narrow = within_404(r);
        // After this transpose each vector holds one input column, so transforming across the
        // vectors combines the eight values of each row. This first pass is the row pass.
        transpose8x8(r);
        if (narrow)
            Lanes16(r);
        else
            pass8<Lanes>(r);
        // Transposing back makes the second pass run down the columns and leaves r in row order
        // for the stores.
        transpose8x8(r);
        if (narrow)
            Lanes16(r);
        else
            pass8<Lanes>(r);
        for (int i = 0; i < 8; i++)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 8 * i), r[i]);
    }
}
#endif

// 4-point Hadamard on values step apart, with output order (+ + + +), (+ + - -), (+ - - +), (+ - +
// -). Input (1, 2, 3, 4) gives a = 3, b = -1, c = 7, d = -1, so the output is (10, -4, 0, -2).
void hadamard4(int* v, int step)
{
    const int a = v[0] + v[step], b = v[0] - v[step], c = v[2 * step] + v[3 * step], d = v[2 * step] - v[3 * step];
    v[0] = a + c;
    v[step] = a - c;
    v[2 * step] = b - d;
    v[3 * step] = b + d;
}

// Rows then columns, computed on int copies. Every result is then shifted right by shift before it
// is truncated to 16 bits; the shift floors, so -3 >> 1 is -2.
void hadamard4x4(int16_t* c, int shift)
{
    int v[16];
    for (int i = 0; i < 16; i++)
        v[i] = c[i];
    for (int r = 0; r < 4; r++)
        hadamard4(v + 4 * r, 1);
    for (int col = 0; col < 4; col++)
        hadamard4(v + col, 4);
    for (int i = 0; i < 16; i++)
        c[i] = int16_t(v[i] >> shift);
}

// Quantizes the blocks selected by mask and compacts them in place. Bits are visited from width -
// 1 down to 0. Each set bit consumes the next input block of size coefficients and each clear bit
// consumes nothing, so c must hold one block per set bit, in that order. The result has a bit set
// for each block left with a nonzero level.
uint32_t quantize_blocks(int16_t* c, int width, const int16_t* m, int q, uint32_t mask, bool drop, const int32_t* r,
                         int size)
{
    uint32_t result = 0;
    int16_t* in = c;
    int16_t* out = c;
    for (int bit = width - 1; bit >= 0; bit--) {
        if (!(mask & (1u << bit)))
            continue;
        int16_t levels[64];
        bool nonzero = false;
        for (int i = 0; i < size; i++) {
            const int x = in[i];
            // m is read as unsigned 16-bit and multiplied by |x|. The sign is restored afterwards,
            // so a negative input rounds by magnitude just as a positive one does.
            const uint32_t prod = uint32_t(x < 0 ? -x : x) * uint32_t(uint16_t(m[i]));
            // This requires q >= 16. With x = -10, m = 13107, q = 16 and r = 32768, the sum is
            // 131070 + 32768 = 163838, which >> 16 gives 2, so the stored level is -2.
            uint32_t level = ((prod >> (q - 16)) + uint32_t(r[i])) >> 16;
            if (level > 65535u)
                level = 65535u;
            const int16_t l16 = int16_t(uint16_t(level));
            levels[i] = x < 0 ? int16_t(-l16) : l16;
            nonzero |= levels[i] != 0;
        }
        in += size;
        // out never passes in, and the size values written at out reach at most the block just
        // copied into levels, so blocks not yet read stay intact.
        memcpy(out, levels, size_t(size) * sizeof(int16_t));
        if (nonzero)
            result |= 1u << bit;
        // With drop set, an all-zero block is not kept: out stays put and the next block
        // overwrites it, so kept blocks stay contiguous. Without drop, every selected block keeps
        // its slot.
        if (nonzero || !drop)
            out += size;
    }
    return result;
}

// Sum of absolute differences over a w x h area, with a separate stride for each plane.
uint32_t sad_rows(const uint8_t* a, int s1, const uint8_t* b, int s2, int w, int h)
{
    uint32_t sad = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            sad += uint32_t(abs(a[y * s1 + x] - b[y * s2 + x]));
    return sad;
}

// Approximate quarter-sample value from the four integer neighbours.
template <int DX, int DY> int qpel_value(const uint8_t* q, int s)
{
    // Reads one sample to the right and one below, so the plane must extend one column and one row
    // past the 16x16 block.
    const int A = q[0], B = q[1], C = q[s], D = q[s + 1];
    const int H0 = avg(A, B), H1 = avg(C, D);
    // Selector 4 * DY + DX matches the kernel table order. Each case nests rounding averages
    // weighted toward the nearer neighbours: with A = 0 and B = 8, case 1 is avg(0, avg(0, 8)) =
    // avg(0, 4) = 2, a quarter of the way from A to B.
    switch (4 * DY + DX) {
    case 0: return A;
    case 1: return avg(A, avg(A, B));
    case 2: return H0;
    case 3: return avg(B, avg(B, A));
    case 4: return avg(A, avg(A, C));
    case 5: return avg(H0, avg(A, C));
    case 6: return avg(H0, avg(H0, H1));
    case 7: return avg(H0, avg(B, D));
    case 8: return avg(A, C);
    case 9: return avg(avg(A, avg(A, B)), avg(C, avg(C, D)));
    case 10: return avg(H0, H1);
    case 11: return avg(avg(B, avg(B, A)), avg(D, avg(D, C)));
    case 12: return avg(C, avg(C, A));
    case 13: return avg(avg(A, C), H1);
    case 14: return avg(H1, avg(H1, H0));
    default: return avg(avg(B, D), H1);
    }
}

// Compares the interpolated 16x16 prediction at quarter offset (DX, DY) with the source rows
// returned by h264_interleaved_row. It returns four 8x8 quadrant totals rather than one sum.
template <int DX, int DY> h264_sad_quad sad_qpel(const uint8_t* p, int s, const uint8_t* src)
{
    h264_sad_quad quad{};
    for (int y = 0; y < 16; y++) {
        const uint8_t* row = h264_interleaved_row(src, y);
        for (int x = 0; x < 16; x++) {
            const int d = abs(qpel_value<DX, DY>(p + y * s + x, s) - row[x]);
            // Lanes: bottom-left, bottom-right, top-left, top-right.
            const int lane = (y < 8 ? 2 : 0) + (x < 8 ? 0 : 1);
            quad.lane[lane] += uint32_t(d);
        }
    }
    return quad;
}

} // namespace

// Compile-time zig-zag orders copied into the exported arrays; entry i is the raster index of scan
// position i.
const uint8_t h264_zigzag_4x4[16] = {kZigzag4[0],  kZigzag4[1],  kZigzag4[2],  kZigzag4[3], kZigzag4[4],  kZigzag4[5],
                                     kZigzag4[6],  kZigzag4[7],  kZigzag4[8],  kZigzag4[9], kZigzag4[10], kZigzag4[11],
                                     kZigzag4[12], kZigzag4[13], kZigzag4[14], kZigzag4[15]};
const uint8_t h264_zigzag_8x8[64] = {
#define Z(i) kZigzag8[i]
    Z(0),  Z(1),  Z(2),  Z(3),  Z(4),  Z(5),  Z(6),  Z(7),  Z(8),  Z(9),  Z(10), Z(11), Z(12), Z(13), Z(14), Z(15),
    Z(16), Z(17), Z(18), Z(19), Z(20), Z(21), Z(22), Z(23), Z(24), Z(25), Z(26), Z(27), Z(28), Z(29), Z(30), Z(31),
    Z(32), Z(33), Z(34), Z(35), Z(36), Z(37), Z(38), Z(39), Z(40), Z(41), Z(42), Z(43), Z(44), Z(45), Z(46), Z(47),
    Z(48), Z(49), Z(50), Z(51), Z(52), Z(53), Z(54), Z(55), Z(56), Z(57), Z(58), Z(59), Z(60), Z(61), Z(62), Z(63)
#undef Z
};
// Only the first six run lengths carry a cost; the language zero-fills the rest, so in both tables
// a run of 6 or more adds nothing to a score.
const uint8_t h264_run_cost_4x4[16] = {3, 2, 2, 1, 1, 1};
const uint8_t h264_run_cost_8x8[64] = {3, 2, 2, 1, 1, 1};
// One row per qp % 6, giving the scale for each of the 16 raster positions. Each value depends
// only on whether the position's row and column are even or odd; h264_reconstruct_luma_blocks
// selects the row.
const int16_t h264_dequant_rows_4x4[6][16] = {
    {10, 13, 10, 13, 13, 16, 13, 16, 10, 13, 10, 13, 13, 16, 13, 16},
    {11, 14, 11, 14, 14, 18, 14, 18, 11, 14, 11, 14, 14, 18, 14, 18},
    {13, 16, 13, 16, 16, 20, 16, 20, 13, 16, 13, 16, 16, 20, 16, 20},
    {14, 18, 14, 18, 18, 23, 18, 23, 14, 18, 14, 18, 18, 23, 18, 23},
    {16, 20, 16, 20, 20, 25, 20, 25, 16, 20, 16, 20, 20, 25, 20, 25},
    {18, 23, 18, 23, 23, 29, 23, 29, 18, 23, 18, 23, 23, 29, 23, 29},
};
// Exported copy of kOffsets, with dx in the low 16 bits and dy in the high 16 of each entry.
const uint32_t h264_search_offsets[40] = {
#define O(i) kOffsets[i]
    O(0),  O(1),  O(2),  O(3),  O(4),  O(5),  O(6),  O(7),  O(8),  O(9),  O(10), O(11), O(12), O(13),
    O(14), O(15), O(16), O(17), O(18), O(19), O(20), O(21), O(22), O(23), O(24), O(25), O(26), O(27),
    O(28), O(29), O(30), O(31), O(32), O(33), O(34), O(35), O(36), O(37), O(38), O(39)
#undef O
};

// Forward 4x4 transform of n consecutive 16-coefficient raster blocks, in place: row pass first,
// then column pass.
void h264_forward_transform_4x4(int16_t* c, int n)
{
    for (int b = 0; b < n; b++, c += 16) {
        for (int r = 0; r < 4; r++)
            forward4(c + 4 * r, 1);
        for (int col = 0; col < 4; col++)
            forward4(c + col, 4);
    }
}

void h264_inverse_transform_4x4(int16_t* c, int n)
{
    for (int b = 0; b < n; b++, c += 16) {
        for (int r = 0; r < 4; r++)
            inverse4(c + 4 * r, 1);
        for (int col = 0; col < 4; col++)
            inverse4(c + col, 4);
    }
}

void h264_inverse_transform_ref(int16_t* c, int n) { h264_inverse_transform_4x4(c, n); }

// For each of n blocks, copies the coefficient at index 0 into the other 15 positions, with no
// scaling or rounding.
void h264_dc_inverse_transform(int16_t* c, int n)
{
    for (int b = 0; b < n; b++, c += 16)
        for (int i = 1; i < 16; i++)
            c[i] = c[0];
}

// The SSE2 path keeps every int16_t truncation of the plain code, so both builds produce the same
// coefficients as h264_forward_transform_8x8_ref.
void h264_forward_transform_8x8(int16_t* c, int n)
{
#if defined(__SSE2__)
    transform8x8_sse2<forward8_lanes, forward8_16>(c, n);
#else
    h264_forward_transform_8x8_ref(c, n);
#endif
}

void h264_inverse_transform_8x8(int16_t* c, int n)
{
#if defined(__SSE2__)
    transform8x8_sse2<inverse8_lanes, inverse8_16>(c, n);
#else
    h264_inverse_transform_8x8_ref(c, n);
#endif
}

// Row pass on each of the eight rows, then a column pass with stride 8, for n consecutive
// 64-coefficient blocks.
void h264_forward_transform_8x8_ref(int16_t* c, int n)
{
    for (int b = 0; b < n; b++, c += 64) {
        for (int r = 0; r < 8; r++)
            forward8(c + 8 * r, 1);
        for (int col = 0; col < 8; col++)
            forward8(c + col, 8);
    }
}

void h264_inverse_transform_8x8_ref(int16_t* c, int n)
{
    for (int b = 0; b < n; b++, c += 64) {
        for (int r = 0; r < 8; r++)
            inverse8(c + 8 * r, 1);
        for (int col = 0; col < 8; col++)
            inverse8(c + col, 8);
    }
}

// The forward form halves every output with a flooring shift; the inverse form applies no shift.
void h264_hadamard4x4(int16_t* c) { hadamard4x4(c, 1); }
void h264_ihadamard4x4(int16_t* c) { hadamard4x4(c, 0); }

// Applies a 2x2 Hadamard to two consecutive groups of four (c[0..3], then c[4..7]) and halves each
// output with a flooring shift. Input (4, 2, 0, 0) gives (3, 1, 3, 1).
void hadamard_2x2(int16_t* c)
{
    for (int plane = 0; plane < 2; plane++, c += 4) {
        const int c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
        c[0] = int16_t((c0 + c1 + c2 + c3) >> 1);
        c[1] = int16_t((c0 - c1 + c2 - c3) >> 1);
        c[2] = int16_t((c0 + c1 - c2 - c3) >> 1);
        c[3] = int16_t((c0 - c1 - c2 + c3) >> 1);
    }
}

// Inverse 2x2 Hadamard on two groups of four; the first group is scaled by scale_cb and the second
// by scale_cr. Each unnormalised sum is multiplied by its scale, shifted right by 5 and saturated
// to int16 range. Input (4, 0, 0, 0) with scale 16 gives 4 * 16 >> 5 = 2 in all four positions.
void h264_ihadamard_2x2_scale(int16_t* c, int scale_cb, int scale_cr)
{
    for (int plane = 0; plane < 2; plane++, c += 4) {
        const int scale = plane ? scale_cr : scale_cb;
        const int c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
        const int v[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
        for (int i = 0; i < 4; i++) {
            const int x = (v[i] * scale) >> 5;
            c[i] = int16_t(x < -32768 ? -32768 : (x > 32767 ? 32767 : x));
        }
    }
}

// Fixes the block size at 16 coefficients; the 8x8 wrapper below fixes it at 64. The 64-entry
// levels buffer in quantize_blocks fits both.
uint32_t h264_quantize_4x4_slow(int16_t* c, int width, const int16_t* multiplier, int shift, uint32_t mask, bool drop,
                                const int32_t* rounding)
{
    return quantize_blocks(c, width, multiplier, shift, mask, drop, rounding, 16);
}

uint32_t h264_quantize_8x8_slow(int16_t* c, int width, const int16_t* multiplier, int shift, uint32_t mask, bool drop,
                                const int32_t* rounding)
{
    return quantize_blocks(c, width, multiplier, shift, mask, drop, rounding, 64);
}

// Each of the n blocks uses the same 16-entry row, indexed by raster position i & 15. The product
// and the shifted value are each truncated to 16 bits: coefficient 3 with scale 13 and shift 1
// gives 39 << 1 = 78.
void h264_dequantize(int16_t* c, int n, const int16_t* row, int shift)
{
    for (int i = 0; i < 16 * n; i++)
        c[i] = int16_t(uint16_t(uint16_t(c[i] * row[i & 15]) << shift));
}

// The scale covers all 64 positions. For qp_div6 of 2 or more the product is shifted left by
// qp_div6 - 2. Below 2 it is shifted left by qp_div6 and then right by 2, flooring, so product 10
// gives 2 at qp_div6 0, 5 at 1 and 20 at 3.
void h264_dequantize_8x8(int16_t* c, int n, const int16_t* scale, int qp_div6)
{
    for (int i = 0; i < 64 * n; i++) {
        const int16_t product = int16_t(c[i] * scale[i & 63]);
        if (qp_div6 >= 2)
            c[i] = int16_t(uint16_t(uint16_t(product) << (qp_div6 - 2)));
        else
            c[i] = int16_t(int16_t(uint16_t(uint16_t(product) << qp_div6)) >> 2);
    }
}

// Emits one 16-bit word per nonzero value in scanned[start..end). Bit 15 holds the sign, bits 4-14
// the magnitude clipped to 2047, and bits 0-3 the count of zeros since the previous nonzero value
// or since start. Trailing zeros emit nothing. The score adds h264_run_cost_4x4[run] per word,
// plus 128 if any magnitude is 2 or more.
int h264_block_scan_words(const int16_t* scanned, int start, int end, uint16_t* words, int* score)
{
    int count = 0, total = 0, run = 0;
    bool large = false;
    for (int i = start; i < end; i++) {
        const int v = scanned[i];
        if (v == 0) {
            run++;
            continue;
        }
        const int magnitude = v < 0 ? -v : v;
        large |= magnitude >= 2;
        // The run fits four bits only while end - start is at most 16, which holds for the 4x4
        // caller.
        words[count++] = uint16_t((v < 0 ? 0x8000u : 0u) | (uint32_t(magnitude > 2047 ? 2047 : magnitude) << 4) |
                                  uint32_t(run));
        total += h264_run_cost_4x4[run];
        run = 0;
    }
    *score = total + (large ? 128 : 0);
    return count;
}

// When start is past the last of the 16 positions, returns 0 with score 0. Otherwise it reorders
// the raster block into zig-zag order and encodes positions start..15.
int h264_block_scan_4x4_slow(const int16_t* c, int start, uint16_t* words, int* score)
{
    if (start > 15) {
        *score = 0;
        return 0;
    }
    int16_t scanned[16];
    for (int i = 0; i < 16; i++)
        scanned[i] = c[h264_zigzag_4x4[i]];
    return h264_block_scan_words(scanned, start, 16, words, score);
}

namespace {

// Scan position of each raster position of an 8x8 block.
constexpr std::array<uint8_t, 64> make_scan_of()
{
    std::array<uint8_t, 64> s{};
    const std::array<uint8_t, 64> z = make_zigzag<8>();
    // Inverts the zig-zag permutation: zig-zag position 2 is raster 8, so entry 8 becomes 2.
    for (int i = 0; i < 64; i++)
        s[z[size_t(i)]] = uint8_t(i);
    return s;
}

constexpr std::array<uint8_t, 64> kScanOf8x8 = make_scan_of();

} // namespace

// Returns a mask with bit i set when the coefficient at zig-zag position i is nonzero. It builds a
// raster mask first, then moves each set bit to its scan position through kScanOf8x8, clearing the
// lowest set bit each iteration.
uint64_t h264_scan_mask_8x8(const int16_t* c)
{
    uint64_t raster = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 4; i++) {
        // The compares give 0xffff for zero coefficients. packs_epi16 folds the two vectors into
        // 16 bytes of -1 or 0, so movemask yields one bit per coefficient; inverting it marks the
        // nonzero coefficients 16i to 16i + 15.
        const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * i)), zero);
        const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * i + 8)), zero);
        raster |= uint64_t(~uint32_t(_mm_movemask_epi8(_mm_packs_epi16(a, b))) & 0xffffu) << (16 * i);
    }
#else
    for (int i = 0; i < 64; i++)
        raster |= uint64_t(c[i] != 0) << i;
#endif
    uint64_t scan = 0;
    for (; raster != 0; raster &= raster - 1)
        scan |= uint64_t(1) << kScanOf8x8[size_t(__builtin_ctzll(raster))];
    return scan;
}

// Walks only the nonzero coefficients, in scan order, straight from the scan mask. The run is the
// gap since the previous nonzero position; previous starts at -1, so the first run equals the
// first position. The return value is the nonzero count and *count is the number of words written;
// they differ by the escape words.
int h264_block_scan_8x8(const int16_t* c, int start, uint16_t* words, int* score, int* count)
{
    zq_media_assertf(start == 0, "start==0");
    int nonzero = 0, written = 0, total = 0, run = 0, previous = -1;
    bool large = false;
    // Only the non-zero coefficients, in scan order.
    for (uint64_t scan = h264_scan_mask_8x8(c); scan != 0; scan &= scan - 1) {
        const int i = __builtin_ctzll(scan);
        const int v = c[h264_zigzag_8x8[i]];
        run = i - previous - 1;
        previous = i;
        const int magnitude = v < 0 ? -v : v;
        large |= magnitude >= 2;
        const uint32_t head = (v < 0 ? 0x8000u : 0u) | (uint32_t(magnitude > 2047 ? 2047 : magnitude) << 4);
        // A run of 15 or more does not fit four bits, so the word carries 15 as a marker and the
        // full run follows in its own word. Runs plus nonzero values cover at most 64 positions,
        // so at most 64 words are written.
        if (run >= 15) {
            words[written++] = uint16_t(head | 15u);
            words[written++] = uint16_t(run);
        } else {
            words[written++] = uint16_t(head | uint32_t(run));
        }
        total += h264_run_cost_8x8[run];
        nonzero++;
        run = 0;
    }
    total += large ? 128 : 0;
    // A block totalling under 5 is reported empty. A lone 1 at position 0 scores
    // h264_run_cost_8x8[0] = 3 and is dropped, while a lone 2 scores 3 + 128 and is kept. Words
    // already written stay in the buffer.
    if (nonzero == 0 || total < 5) {
        *score = 0;
        *count = 0;
        return 0;
    }
    *score = total;
    *count = written;
    return nonzero;
}

// Adds each residual, divided by 64 with rounding, to the prediction and clips the result to
// 0..255. Residual 100 adds (100 + 32) >> 6 = 2, and residual -33 adds -1. Coefficients are in
// raster order, four per row.
void h264_reconstruct_4x4(uint8_t* p, int s, const int16_t* c)
{
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            p[y * s + x] = clip255(p[y * s + x] + ((c[4 * y + x] + 32) >> 6));
}

// Treats c as four 16-coefficient 4x4 blocks in the order top-left, top-right, bottom-left,
// bottom-right.
void h264_reconstruct_8x8(uint8_t* p, int s, const int16_t* c)
{
    h264_reconstruct_4x4(p, s, c);
    h264_reconstruct_4x4(p + 4, s, c + 16);
    h264_reconstruct_4x4(p + 4 * s, s, c + 32);
    h264_reconstruct_4x4(p + 4 * s + 4, s, c + 48);
}

// Unlike h264_reconstruct_8x8, the coefficients form one 8x8 raster block with eight per row.
void h264_reconstruct_8x8_tr8x8(uint8_t* p, int s, const int16_t* c)
{
#if defined(__SSE2__)
    // (v + 32) >> 6 as ((v >> 1) + 16) >> 5, equal for every 16-bit v; the
    // sum with a sample stays within 16 bits and the unsigned pack clips.
    const __m128i zero = _mm_setzero_si128(), sixteen = _mm_set1_epi16(16);
    for (int y = 0; y < 8; y++) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8 * y));
        const __m128i add = _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(v, 1), sixteen), 5);
        __m128i* row = reinterpret_cast<__m128i*>(p + y * s);
        const __m128i sum = _mm_add_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(row), zero), add);
        _mm_storel_epi64(row, _mm_packus_epi16(sum, sum));
    }
#else
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            p[y * s + x] = clip255(p[y * s + x] + ((c[8 * y + x] + 32) >> 6));
#endif
}

// n counts the kept blocks, so dequantization and the inverse transform touch only the packed
// coefficients. All of them use the row for qp % 6 and shift qp / 6; qp 28 uses row 4 and shift 4.
// Bit 15 - k selects 4x4 block k, the numbering h264_difference_16x16_threshold writes, and each
// selected block takes the next 16 coefficients.
void h264_reconstruct_luma_blocks(uint8_t* p, int s, int16_t* c, uint32_t mask, int qp)
{
    const int n = __builtin_popcount(mask & 0xffffu);
    h264_dequantize(c, n, h264_dequant_rows_4x4[qp % 6], qp / 6);
    h264_dispatch_table.inverse_transform_4x4(c, n);
    for (int k = 0; k < 16; k++)
        if (mask & (1u << (15 - k))) {
            h264_reconstruct_4x4(p + h264_blk4x4_y(k) * s + h264_blk4x4_x(k), s, c);
            c += 16;
        }
}

// Residual is source minus prediction, in -255..255, in raster order.
void h264_difference_4x4(const uint8_t* src, int s1, const uint8_t* pred, int s2, int16_t* c)
{
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            c[4 * y + x] = int16_t(src[y * s1 + x] - pred[y * s2 + x]);
}

// For each 4x4 quarter (b = 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right), writes a
// residual only if its SAD reaches threshold. Kept blocks are packed back to back and bit 8 >> b
// is set, so the top-left block is bit 3. A threshold of 0 or below keeps all four, giving 0xf.
uint32_t h264_difference_8x8(const uint8_t* src, int s1, const uint8_t* pred, int s2, int16_t* c, int threshold)
{
    uint32_t mask = 0;
    for (int b = 0; b < 4; b++) {
        const int ox = (b & 1) * 4, oy = (b >> 1) * 4;
        const uint8_t* sb = src + oy * s1 + ox;
        const uint8_t* pb = pred + oy * s2 + ox;
        if (int(sad_rows(sb, s1, pb, s2, 4, 4)) >= threshold) {
            h264_difference_4x4(sb, s1, pb, s2, c);
            c += 16;
            mask |= 8u >> b;
        }
    }
    return mask;
}

// Writes the full 8x8 residual in raster order, with no threshold, and returns its SAD.
uint32_t h264_difference_8x8_tr8x8(const uint8_t* src, int s1, const uint8_t* pred, int s2, int16_t* c)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i sad = zero;
    for (int y = 0; y < 8; y++) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + y * s1));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred + y * s2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 8 * y),
                         _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)));
        // The 8-byte loads leave the upper halves zero, so the upper SAD is 0 and the low 32 bits
        // hold the whole total.
        sad = _mm_add_epi32(sad, _mm_sad_epu8(a, b));
    }
    return uint32_t(_mm_cvtsi128_si32(sad));
#else
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            c[8 * y + x] = int16_t(src[y * s1 + x] - pred[y * s2 + x]);
    return sad_rows(src, s1, pred, s2, 8, 8);
#endif
}

// The source is read only through h264_interleaved_row; the prediction uses stride s. A 4x4 block
// k whose SAD is below threshold is skipped. Otherwise its residual is packed into c and bit 15 -
// k is set, so a threshold of 0 keeps all 16.
uint32_t h264_difference_16x16_threshold(const uint8_t* src, int, const uint8_t* pred, int s, int16_t* c,
                                         uint16_t threshold)
{
    uint32_t mask = 0;
    for (int k = 0; k < 16; k++) {
        const int bx = h264_blk4x4_x(k), by = h264_blk4x4_y(k);
        uint32_t sad = 0;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                sad += uint32_t(abs(h264_interleaved_row(src, by + y)[bx + x] - pred[(by + y) * s + bx + x]));
        if (sad < threshold)
            continue;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                c[4 * y + x] = int16_t(h264_interleaved_row(src, by + y)[bx + x] - pred[(by + y) * s + bx + x]);
        c += 16;
        mask |= 1u << (15 - k);
    }
    return mask;
}

uint32_t h264_sad_4x4(const uint8_t* a, int s1, const uint8_t* b, int s2) { return sad_rows(a, s1, b, s2, 4, 4); }
uint32_t sad_8x8(const uint8_t* a, int s1, const uint8_t* b, uint16_t s2) { return sad_rows(a, s1, b, s2, 8, 8); }

// Indexed by 4 * DY + DX, the order of the switch in qpel_value, so entry 6 is the kernel at
// horizontal offset 2 and vertical offset 1.
const h264_sad_qpel_fn h264_sad_16x16_qpel_kernels[16] = {
    sad_qpel<0, 0>, sad_qpel<1, 0>, sad_qpel<2, 0>, sad_qpel<3, 0>, sad_qpel<0, 1>, sad_qpel<1, 1>,
    sad_qpel<2, 1>, sad_qpel<3, 1>, sad_qpel<0, 2>, sad_qpel<1, 2>, sad_qpel<2, 2>, sad_qpel<3, 2>,
    sad_qpel<0, 3>, sad_qpel<1, 3>, sad_qpel<2, 3>, sad_qpel<3, 3>};

// Computes full-sample quadrant SADs of the source against four candidate prediction pointers,
// stores them in out[0..3] and returns a copy of out[0].
h264_sad_quad h264_sad_16x16_x4(const uint8_t* const* p, int s, const uint8_t* src, int, h264_sad_quad* out)
{
    for (int i = 0; i < 4; i++)
        out[i] = sad_qpel<0, 0>(p[i], s, src);
    return out[0];
}
