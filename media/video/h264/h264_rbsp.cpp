/*
 * Removes emulation prevention bytes: a 3 that follows two zero bytes is dropped, and every other
 * byte is copied into a buffer owned by the caller. The buffer grows to at least 65536 bytes and
 * always keeps 16 spare bytes after the payload for the zero padding and the 16-byte stores. Runs
 * of sixteen bytes with no zero go through in one vector copy. Other bytes are handled one at a
 * time, with the count of zeros carried from one path to the other.
 */
#include "media/video/h264/h264_rbsp.h"

#include <emmintrin.h>

#include <cstring>

#include "media/video/h264/h264_mem.h"

int h264_unescape(uint8_t** rbsp, int* capacity, const uint8_t* nal, int length)
{
    if (length + 16 > *capacity) {
        if (*rbsp)
            h264_dec_mem_free(*rbsp);
        *capacity = length + 16 > 65536 ? length + 16 : 65536;
        *rbsp = static_cast<uint8_t*>(h264_dec_mem_alloc(*capacity));
        if (!*rbsp) {
            *capacity = 0;
            return -1;
        }
    }
    uint8_t* out = *rbsp;
    int n = 0, zeros = 0;
    int i = 0;
    while (i < length) {
        // Sixteen bytes without a zero among them hold no escape and end
        // any run of zeros: copied whole.
        if (i + 16 <= length) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(nal + i));
            // The nal[i] == 3 test catches an escape that is still pending from zeros the byte
            // loop just counted, which the zero-free test alone would miss.
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0 && !(zeros >= 2 && nal[i] == 3)) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), v);
                n += 16;
                i += 16;
                zeros = 0;
                continue;
            }
        }
        // At most sixteen bytes go byte by byte before the vector test is tried again.
        const int end = i + 16 < length ? i + 16 : length;
        for (; i < end; i++) {
            const uint8_t b = nal[i];
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            out[n++] = b;
        }
    }
    memset(out + n, 0, 16);
    return n;
}
