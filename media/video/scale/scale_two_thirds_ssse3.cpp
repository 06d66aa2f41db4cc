// SSSE3 two-thirds: 8 destination samples of two rows from 12 source bytes of
// three rows per step. Each weight pair is one pmaddubsw lane and the two
// rows' sums stay at most 128 x 255 + 64, inside the signed 16-bit range, so
// the result equals the plain routine's. Columns whose 16-byte load would pass
// the source picture, and the last odd columns, take the plain routine.
#include <tmmintrin.h>

#include "media/video/scale/scale_box.h"

void scale_plane_two_thirds_ssse3(const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh, int ds)
{
    const __m128i pairs = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
    const __m128i wa = _mm_setr_epi8(57, 28, 28, 57, 57, 28, 28, 57, 57, 28, 28, 57, 57, 28, 28, 57);
    const __m128i wb = _mm_setr_epi8(28, 15, 15, 28, 28, 15, 15, 28, 28, 15, 15, 28, 28, 15, 15, 28);
    const __m128i round = _mm_set1_epi16(64);
    // Groups of 8 outputs read source columns 12g .. 12g + 15.
    int groups = dw / 8;
    while (groups > 0 && 12 * (groups - 1) + 16 > sw)
        groups--;
    const int vec = 8 * groups;
    auto row = [&](int r) { return s + (r < sh ? r : sh - 1) * ss; };
    for (int i = 0; i < dh; i += 2) {
        const int k = i / 2;
        const uint8_t* r0 = row(3 * k);
        const uint8_t* r1 = row(3 * k + 1);
        const uint8_t* r2 = row(3 * k + 2);
        uint8_t* o0 = d + i * ds;
        const bool second = i + 1 < dh;
        for (int g = 0; g < groups; g++) {
            const int c = 12 * g;
            const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + c)), pairs);
            const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + c)), pairs);
            const __m128i mid = _mm_maddubs_epi16(b, wb);
            __m128i top = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(a, wa), mid), round), 7);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o0 + 8 * g), _mm_packus_epi16(top, top));
            if (second) {
                const __m128i e = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r2 + c)), pairs);
                __m128i bot = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(e, wa), mid), round), 7);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o0 + ds + 8 * g), _mm_packus_epi16(bot, bot));
            }
        }
    }
    // The columns from vec on: the plain routine on the shifted planes.
    if (vec < dw) {
        const int m = vec / 2;  // source block column of the first remaining output pair
        scale_plane_two_thirds_plain(s + 3 * m, sw - 3 * m, sh, ss, d + vec, dw - vec, dh, ds);
    }
}
