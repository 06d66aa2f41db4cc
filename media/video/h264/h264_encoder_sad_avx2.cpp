// AVX2 quadrant SADs of 16x16 blocks at each quarter-sample phase: rows r
// and r + 8 share one register, which matches the source copy's interleaved
// rows (row r and row r + 8 side by side in 32 bytes), so one psadbw gives
// all four quadrants' partial sums, and each step's rows below are the next
// step's rows, loaded once. (The whole-sample SADs stay SSSE3: they are
// bound by their loads, which 256-bit lanes do not reduce.)
#include <immintrin.h>

#include "media/video/h264/h264_dispatch_avx2.h"

namespace {

inline __m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Rows r (low half) and r + 8 (high half) of a block.
inline __m256i rows_r_r8(const uint8_t* p, int s)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(loadu(p)), loadu(p + 8 * s), 1);
}

inline __m256i source_row(const uint8_t* src, int r)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + r * 32));
}

inline __m256i avg(__m256i a, __m256i b) { return _mm256_avg_epu8(a, b); }

// The 64-bit sums top-left, top-right, bottom-left, bottom-right become the
// table's lanes bottom-left, bottom-right, top-left, top-right.
inline void store_quad(__m256i sum, h264_sad_quad* out)
{
    const __m256i order = _mm256_setr_epi32(4, 6, 0, 2, 4, 6, 0, 2);
    _mm_store_si128(reinterpret_cast<__m128i*>(out->lane),
                    _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(sum, order)));
}

// Rows r and r + 8 of the approximated quarter-sample block (the plain
// kernels' rounded averages of the four whole-sample neighbours) from the
// neighbours A (the rows themselves), B (one to the right), C (one below)
// and D (below right).
template <int DX, int DY> inline __m256i qpel_rows(__m256i A, __m256i B, __m256i C, __m256i D)
{
    if constexpr (DX == 0 && DY == 0) {
        return A;
    } else if constexpr (DY == 0) {
        if constexpr (DX == 1)
            return avg(A, avg(A, B));
        else if constexpr (DX == 2)
            return avg(A, B);
        else
            return avg(B, avg(B, A));
    } else if constexpr (DX == 0) {
        if constexpr (DY == 1)
            return avg(A, avg(A, C));
        else if constexpr (DY == 2)
            return avg(A, C);
        else
            return avg(C, avg(C, A));
    } else {
        const __m256i H0 = avg(A, B), H1 = avg(C, D);
        if constexpr (4 * DY + DX == 5)
            return avg(H0, avg(A, C));
        else if constexpr (4 * DY + DX == 6)
            return avg(H0, avg(H0, H1));
        else if constexpr (4 * DY + DX == 7)
            return avg(H0, avg(B, D));
        else if constexpr (4 * DY + DX == 9)
            return avg(avg(A, avg(A, B)), avg(C, avg(C, D)));
        else if constexpr (4 * DY + DX == 10)
            return avg(H0, H1);
        else if constexpr (4 * DY + DX == 11)
            return avg(avg(B, avg(B, A)), avg(D, avg(D, C)));
        else if constexpr (4 * DY + DX == 13)
            return avg(avg(A, C), H1);
        else if constexpr (4 * DY + DX == 14)
            return avg(H1, avg(H1, H0));
        else
            return avg(avg(B, D), H1);
    }
}

template <int DX, int DY> h264_sad_quad sad_qpel_avx2(const uint8_t* p, int s, const uint8_t* src)
{
    const __m256i zero = _mm256_setzero_si256();
    __m256i sum = zero;
    // The rows below of one step are the rows themselves of the next.
    __m256i A = rows_r_r8(p, s);
    __m256i B = DX != 0 ? rows_r_r8(p + 1, s) : zero;
    for (int r = 0; r < 8; r++) {
        const uint8_t* below = p + (r + 1) * s;
        const __m256i C = DY != 0 ? rows_r_r8(below, s) : zero;
        const __m256i D = DX != 0 && DY != 0 ? rows_r_r8(below + 1, s) : zero;
        sum = _mm256_add_epi64(sum, _mm256_sad_epu8(qpel_rows<DX, DY>(A, B, C, D), source_row(src, r)));
        if (r == 7)
            break;
        if constexpr (DY != 0) {
            A = C;
            B = D;
        } else {
            A = rows_r_r8(below, s);
            if constexpr (DX != 0)
                B = rows_r_r8(below + 1, s);
        }
    }
    h264_sad_quad out;
    store_quad(sum, &out);
    return out;
}

} // namespace

const h264_sad_qpel_fn h264_sad_16x16_qpel_avx2[16] = {
    sad_qpel_avx2<0, 0>, sad_qpel_avx2<1, 0>, sad_qpel_avx2<2, 0>, sad_qpel_avx2<3, 0>,
    sad_qpel_avx2<0, 1>, sad_qpel_avx2<1, 1>, sad_qpel_avx2<2, 1>, sad_qpel_avx2<3, 1>,
    sad_qpel_avx2<0, 2>, sad_qpel_avx2<1, 2>, sad_qpel_avx2<2, 2>, sad_qpel_avx2<3, 2>,
    sad_qpel_avx2<0, 3>, sad_qpel_avx2<1, 3>, sad_qpel_avx2<2, 3>, sad_qpel_avx2<3, 3>};
