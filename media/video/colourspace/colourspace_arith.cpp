// BT.709 studio-range arithmetic: the plain RGB32 row kernel, the kernel
// choice, and the one-pixel conversions used for colour constants.
#include <cmath>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/colourspace/colourspace_kernels.h"

// Each step of two columns takes a 2x2 block, so n must be even. Every pixel gets its own luma,
// and one U and one V come from the block. The bytes of each word are unpacked as red in bits
// 16-23, green in 8-15 and blue in 0-7; the top byte is ignored.
void cs_rgb32_rows_plain(const uint32_t* top, const uint32_t* bottom, int n, uint8_t* y_top, uint8_t* y_bottom,
                         uint8_t* u, uint8_t* v, int uv_step)
{
    for (int x = 0; x < n; x += 2) {
        int r[2], g[2], b[2];
        for (int k = 0; k < 2; k++) {
            const uint32_t t = top[x + k], d = bottom[x + k];
            const int tr = (t >> 16) & 0xff, tg = (t >> 8) & 0xff, tb = t & 0xff;
            const int dr = (d >> 16) & 0xff, dg = (d >> 8) & 0xff, db = d & 0xff;
            y_top[x + k] = cs_luma(tr, tg, tb);
            y_bottom[x + k] = cs_luma(dr, dg, db);
            // The two rows are averaged with rounding up, so for example 10 and 13 give 12.
            // cs_chroma then sums the two averaged columns.
            r[k] = (tr + dr + 1) >> 1;
            g[k] = (tg + dg + 1) >> 1;
            b[k] = (tb + db + 1) >> 1;
        }
        // With uv_step 2 and x = 4 the pair goes to u[4] and v[4], which are the third chroma pair
        // of an interleaved row.
        cs_chroma(r[0], g[0], b[0], r[1], g[1], b[1], u + (x / 2) * uv_step, v + (x / 2) * uv_step);
    }
}

// The capability mask is read on each call, so callers fetch the kernel once per conversion.
cs_rgb32_rows_fn cs_rgb32_rows_select()
{
    return (zq_cpu_get_caps() & ZQ_CPU_CAP_SSSE3) ? cs_rgb32_rows_ssse3 : cs_rgb32_rows_plain;
}

namespace {

// Rounds by adding 0.5 in single precision and truncating. Negative sums truncate toward zero and
// then clamp to 0.
uint8_t round_clamp(double x)
{
    const float f = float(x) + 0.5f;
    const int i = int(f);
    return uint8_t(i < 0 ? 0 : (i > 255 ? 255 : i));
}

} // namespace

// White (255, 255, 255) gives 0.859 * 255 + 16 = 235.045 for Y, which becomes 235; U and V both
// come to 128.
void convert_rgb_to_yuv_one(uint8_t r, uint8_t g, uint8_t b, uint8_t* y, uint8_t* u, uint8_t* v)
{
    *y = round_clamp(0.183 * r + 16.0 + 0.614 * g + 0.062 * b);
    *u = round_clamp(128.0 - 0.101 * r - 0.339 * g + 0.439 * b);
    *v = round_clamp(0.439 * r + 128.0 - 0.399 * g - 0.040 * b);
}

void convert_yuv_to_rgb_one(uint8_t y, uint8_t u, uint8_t v, uint8_t* r, uint8_t* g, uint8_t* b)
{
    // The studio offsets are removed first. Y 235 with U and V at 128 gives 1.164 * 219 = 254.9
    // for each channel, which rounds to 255.
    const double yy = y - 16, uu = u - 128, vv = v - 128;
    *r = round_clamp(1.164 * yy + 1.793 * vv);
    *g = round_clamp(1.164 * yy - 0.213 * uu - 0.533 * vv);
    *b = round_clamp(1.164 * yy + 2.112 * uu);
}
