// Separable four-tap cubic scaling with 8-bit weights from the base tables;
// runs as an asynchronous scaling job.
#include "media/video/scale/scale_cubic.h"

#include <cmath>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/scale/scale_coeffs.h"
#include "media/video/scale/scale_job.h"
#include "media/video/scale/scale_methods.h"

#define SC_ASSERT_TEXT(expr, text) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(text, "media/video/scale/scale_cubic", __LINE__, __PRETTY_FUNCTION__))

uint32_t make_coeffs_s8(float c0, float c1, float c2, float c3)
{
    const float c[4] = {c0, c1, c2, c3};
    int k[4];
    // Rounds each weight to 64ths. For example, the Catmull-Rom phase 16 weights become -4, 36,
    // 36, -4, which already sum to 64, so the loop below makes no change.
    for (int n = 0; n < 4; n++)
        k[n] = (int(c[n] * 64.0f * 1024.0f) + 512) >> 10;
    // Moves one unit at a time towards a sum of 64. Each unit goes to the tap whose new value lies
    // nearest its exact scaled weight.
    for (;;) {
        const int sum = k[0] + k[1] + k[2] + k[3];
        if (sum == (1 << FOUR_TAP_FIXED_COEFF_SHIFT))
            break;
        const int s = sum > 64 ? -1 : 1;
        int best = 0;
        float best_e = 0;
        for (int n = 0; n < 4; n++) {
            float e = std::fabs(c[n] * 64.0f - float(k[n] + s));
            if (n == 0 && e > 10000.0f)
                e = 10000.0f;
            if (n == 0 || e < best_e) {
                best = n;
                best_e = e;
            }
        }
        k[best] += s;
    }
    SC_ASSERT_TEXT(k[0] + k[1] + k[2] + k[3] == (1 << FOUR_TAP_FIXED_COEFF_SHIFT),
                   "c0+c1+c2+c3==(1<<FOUR_TAP_FIXED_COEFF_SHIFT)");
    // Each weight is stored as a two's-complement byte, with tap -1 in the lowest byte. tap()
    // sign-extends the bytes back.
    return uint32_t(uint8_t(k[0])) | uint32_t(uint8_t(k[1])) << 8 | uint32_t(uint8_t(k[2])) << 16 |
           uint32_t(uint8_t(k[3])) << 24;
}

namespace {

inline int clampi(int v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

inline int tap(uint32_t packed, int n)
{
    return int(int8_t(uint8_t(packed >> (8 * n))));
}

} // namespace

void scale_plane_cubic(const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh, int ds)
{
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0)
        return;
    // The 16.16 step is rounded to nearest. For example, 1280 to 640 gives 0x20000. The single
    // table chosen by this horizontal step serves the vertical pass as well.
    const int32_t xs = int32_t((int64_t(sw) * 65536 + dw / 2) / dw);
    const int32_t ys = int32_t((int64_t(sh) * 65536 + dh / 2) / dh);
    const scale_coeff_table_t* base = get_all_base_coefficients(uint32_t(xs));
    uint32_t table[32];
    for (int p = 0; p < 32; p++)
        table[p] = make_coeffs_s8((*base)[p][0], (*base)[p][1], (*base)[p][2], (*base)[p][3]);
    // The start offset xs/2 - 0.5 places each destination sample at the centre of its source span.
    // At 2:1, the first sample sits at source position 0.5.
    const int32_t x0 = xs / 2 - 0x8000, y0 = ys / 2 - 0x8000;
    for (int i = 0; i < dh; i++) {
        const int32_t y = y0 + i * ys;
        const int hy = y >> 16;
        // Bits 11 to 15 of the position are the phase in 32nds of a source sample.
        const uint32_t vw = table[(y >> 11) & 31];
        const uint8_t* rows[4];
        for (int r = 0; r < 4; r++)
            rows[r] = s + clampi(hy - 1 + r, 0, sh - 1) * ss;
        uint8_t* o = d + i * ds;
        for (int j = 0; j < dw; j++) {
            const int32_t x = x0 + j * xs;
            const int hx = x >> 16;
            const uint32_t hw = table[(x >> 11) & 31];
            int cols[4];
            for (int c = 0; c < 4; c++)
                cols[c] = clampi(hx - 1 + c, 0, sw - 1);
            // Both weight sets sum to 64, so the full gain is 4096. Starting at 2048 makes the
            // final shift by 12 round to nearest.
            int acc = 2048;
            for (int r = 0; r < 4; r++) {
                int hsum = 0;
                for (int c = 0; c < 4; c++)
                    hsum += tap(hw, c) * rows[r][cols[c]];
                acc += tap(vw, r) * hsum;
            }
            // Negative sums clamp to 0. Any sum of 256 * 4096 or more clamps to 255.
            o[j] = acc < 0 ? 0 : (acc > 0xFFFFF ? 255 : uint8_t(acc >> 12));
        }
    }
}

namespace {

void cubic_plane(const scale_job_data*, const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh, int ds)
{
    scale_plane_cubic(s, sw, sh, ss, d, dw, dh, ds);
}

work_function_return_t scale_cubic_yuv420_async(uint8_t* data, int)
{
    const auto* job = reinterpret_cast<const scale_job_data*>(data);
    SC_ASSERT_TEXT(job->src->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420, "surf->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV420");
    SC_ASSERT_TEXT(job->dest->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420, "dest->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV420");
    return scale_job_run(data, cubic_plane);
}

} // namespace

videosurface_t* scale_cubic(videosurface_t* surf, int w, int h)
{
    // Declines overlay images, zero sizes and formats other than YUV420. It also declines when the
    // CPU capability word has none of the bits the mask tests.
    if ((surf->metadata.flags & VIDEOSURFACE_METADATA_OVERLAY_IMAGE) || w == 0 || h == 0 ||
        surf->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420 || (zq_cpu_get_caps() & 0x210u) == 0)
        return nullptr;
    // The offsets are passed as zero because cubic_plane ignores them.
    return scale_job_start(surf, w, h, scale_cubic_yuv420_async, 0, 0);
}
