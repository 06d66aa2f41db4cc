// SSSE3 halving: 16 destination samples from two 32-byte row pieces per step;
// rows averaged with pavgb, then even and odd columns split by shuffles and
// averaged, which is exactly the plain rounding order.
#include <tmmintrin.h>

#include "media/video/scale/scale_box.h"

void scale_plane_half_ssse3(const uint8_t* s, int ss, uint8_t* d, int dw, int dh, int ds)
{
    const __m128i even = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i odd = _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    const int vec = dw & ~15;
    for (int i = 0; i < dh; i++) {
        const uint8_t* a = s + 2 * i * ss;
        const uint8_t* b = a + ss;
        uint8_t* o = d + i * ds;
        for (int j = 0; j < vec; j += 16) {
            const __m128i v0 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * j)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * j)));
            const __m128i v1 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * j + 16)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * j + 16)));
            const __m128i ev = _mm_unpacklo_epi64(_mm_shuffle_epi8(v0, even), _mm_shuffle_epi8(v1, even));
            const __m128i od = _mm_unpacklo_epi64(_mm_shuffle_epi8(v0, odd), _mm_shuffle_epi8(v1, odd));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + j), _mm_avg_epu8(ev, od));
        }
        for (int j = vec; j < dw; j++) {
            const int l = (a[2 * j] + b[2 * j] + 1) >> 1;
            const int r = (a[2 * j + 1] + b[2 * j + 1] + 1) >> 1;
            o[j] = uint8_t((l + r + 1) >> 1);
        }
    }
}
