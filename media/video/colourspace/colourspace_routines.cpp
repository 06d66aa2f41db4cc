// The built-in conversion routines. Each reads a validated source whose rows
// it has waited for and fills a destination created by the dispatcher.
// Odd sizes repeat the last row or column of the source for the samples a
// 2x2 block lacks; nothing outside either surface is read or written.
#include <cstring>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/colourspace/colourspace_assert.h"
#include "media/video/colourspace/colourspace_kernels.h"
#include "media/video/colourspace/colourspace_routines.h"
#include "media/video/colourspace/surface_alpha.h"

namespace {

// Single-precision studio-range YUV to RGB with truncation.
inline void float_rgb(int Y, int U, int V, int* r, int* g, int* b)
{
    // The vector kernels repeat these operations in this order so their bytes match. Changing the
    // grouping of fg or the step where 1.164 is applied would make them differ.
    const float y = float(Y - 16) * 1.164f;
    const float u = float(U - 128);
    const float v = float(V - 128);
    const float fr = y + 1.793f * v;
    // int() truncates toward zero, and cs_clamp8 then limits the result to 0..255. Y 16 with U and
    // V at 128 gives black.
    const float fg = (y - 0.213f * u) - 0.533f * v;
    const float fb = y + 2.112f * u;
    *r = cs_clamp8(int(fr));
    *g = cs_clamp8(int(fg));
    *b = cs_clamp8(int(fb));
}

// The top byte, where alpha would be, is left zero.
inline uint32_t rgb_word(int r, int g, int b)
{
    return (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
}

// RGB32 row pairs to luma rows and chroma written with uv_step through u and v.
void rgb32_to_yuv_rows(videosurface_t* src, uint8_t* y, int stride_y, uint8_t* u, uint8_t* v, int stride_c,
                       int uv_step)
{
    // The kernel is chosen once per conversion, not once per row.
    const cs_rgb32_rows_fn kernel = cs_rgb32_rows_select();
    // The row kernels take a multiple of 4 pixels, so for a width of 10 the kernel covers 8 pixels
    // and the loop below does the last 2.
    const int w = src->width, h = src->height, n4 = w & ~3;
    for (int r = 0; r < h; r += 2) {
        // On an odd height the last row pairs with itself. Both luma pointers then name the same
        // row and get the same values.
        const int rb = r + 1 < h ? r + 1 : r;
        const uint32_t* top = src->rgb32 + r * src->stride_rgb;
        const uint32_t* bot = src->rgb32 + rb * src->stride_rgb;
        uint8_t* yt = y + r * stride_y;
        uint8_t* yb = y + rb * stride_y;
        uint8_t* cu = u + (r / 2) * stride_c;
        uint8_t* cv = v + (r / 2) * stride_c;
        if (n4 > 0)
            kernel(top, bot, n4, yt, yb, cu, cv, uv_step);
        // The tail runs through the plain kernel on two-pixel copies, so nothing past the width is
        // read or written. For width 7, x = 4 uses columns 4 and 5, and x = 6 uses column 6 twice.
        for (int x = n4; x < w; x += 2) {
            const int x1 = x + 1 < w ? x + 1 : x;
            const uint32_t tp[2] = {top[x], top[x1]}, bp[2] = {bot[x], bot[x1]};
            uint8_t ly[2][2];
            cs_rgb32_rows_plain(tp, bp, 2, ly[0], ly[1], cu + (x / 2) * uv_step, cv + (x / 2) * uv_step, uv_step);
            yt[x] = ly[0][0];
            yb[x] = ly[1][0];
            // On a repeated column only the first result is stored, because column x1 is outside
            // the surface.
            if (x1 != x) {
                yt[x1] = ly[0][1];
                yb[x1] = ly[1][1];
            }
        }
    }
}

} // namespace

// n may be odd, since each pixel takes chroma from x / 2.
void cs_yuv_row_to_rgb32_plain(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t* out, int n)
{
    for (int x = 0; x < n; x++) {
        int R, G, B;
        float_rgb(y[x], u[x / 2], v[x / 2], &R, &G, &B);
        out[x] = rgb_word(R, G, B);
    }
}

// The capabilities are read once. AVX2 is used when present, and otherwise SSE2, which also needs
// the SSE2 bit. Without either, the plain row routine runs on each row.
void convert_yuv420_to_rgb32(videosurface_t* src, videosurface_t* dst)
{
    const uint32_t caps = zq_cpu_get_caps();
    const auto rows = (caps & ZQ_CPU_CAP_AVX2) ? cs_yuv_rows_to_rgb32_avx2 : cs_yuv_rows_to_rgb32_sse2;
    const bool sse2 = (caps & ZQ_CPU_CAP_SSE2) != 0;
    for (int r = 0; r < src->height; r += 2) {
        // On an odd height both rows name the last row, which the two-row kernels allow.
        const int r1 = r + 1 < src->height ? r + 1 : r;
        const uint8_t* u = src->u + (r / 2) * src->stride_uv;
        const uint8_t* v = src->v + (r / 2) * src->stride_uv;
        if (sse2) {
            rows(src->y + r * src->stride_y, src->y + r1 * src->stride_y, u, v, dst->rgb32 + r * dst->stride_rgb,
                 dst->rgb32 + r1 * dst->stride_rgb, src->width);
        } else {
            cs_yuv_row_to_rgb32_plain(src->y + r * src->stride_y, u, v, dst->rgb32 + r * dst->stride_rgb, src->width);
            cs_yuv_row_to_rgb32_plain(src->y + r1 * src->stride_y, u, v, dst->rgb32 + r1 * dst->stride_rgb,
                                      src->width);
        }
    }
}

void convert_nv_to_rgb32(videosurface_t* src, videosurface_t* dst)
{
    // In NV12 the U byte comes first in each pair, and in NV21 the V byte does.
    const int uo = src->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 ? 0 : 1;
    for (int r = 0; r < src->height; r++) {
        const uint8_t* y = src->y + r * src->stride_y;
        const uint8_t* c = src->uv + (r / 2) * src->stride_uv;
        uint32_t* out = dst->rgb32 + r * dst->stride_rgb;
        for (int x = 0; x < src->width; x++) {
            int R, G, B;
            // (x / 2) * 2 is the start of the chroma pair shared by columns x and x + 1.
            float_rgb(y[x], c[(x / 2) * 2 + uo], c[(x / 2) * 2 + 1 - uo], &R, &G, &B);
            out[x] = rgb_word(R, G, B);
        }
    }
}

void convert_yuv422_to_rgb32(videosurface_t* src, videosurface_t* dst)
{
    for (int r = 0; r < src->height; r++) {
        const uint8_t* p = src->yuv422 + r * src->stride_yuv422;
        uint32_t* out = dst->rgb32 + r * dst->stride_rgb;
        for (int x = 0; x < src->width; x++) {
            const uint8_t* g4 = p + (x / 2) * 4;
            int R, G, B;
            // A group holds Y0, U, Y1, V, and (x & 1) * 2 picks Y0 or Y1. For x = 5 the group
            // starts at byte 8 and luma is at byte 10.
            float_rgb(g4[(x & 1) * 2], g4[1], g4[3], &R, &G, &B);
            out[x] = rgb_word(R, G, B);
        }
    }
}

// The bytes are stored as R, G, B, the order convert_rgb24_to_rgb32 reads them back in.
void convert_yuv420_to_rgb24(videosurface_t* src, videosurface_t* dst)
{
    for (int r = 0; r < src->height; r++) {
        const uint8_t* y = src->y + r * src->stride_y;
        const uint8_t* u = src->u + (r / 2) * src->stride_uv;
        const uint8_t* v = src->v + (r / 2) * src->stride_uv;
        uint8_t* out = dst->rgb24 + r * dst->stride_rgb24;
        for (int x = 0; x < src->width; x++) {
            int R, G, B;
            float_rgb(y[x], u[x / 2], v[x / 2], &R, &G, &B);
            out[3 * x] = uint8_t(R);
            out[3 * x + 1] = uint8_t(G);
            out[3 * x + 2] = uint8_t(B);
        }
    }
}

void convert_yuv420_to_rgb565(videosurface_t* src, videosurface_t* dst)
{
    for (int r = 0; r < src->height; r++) {
        const uint8_t* y = src->y + r * src->stride_y;
        const uint8_t* u = src->u + (r / 2) * src->stride_uv;
        const uint8_t* v = src->v + (r / 2) * src->stride_uv;
        uint16_t* out = dst->rgb565 + r * dst->stride_rgb;
        for (int x = 0; x < src->width; x++) {
            const int Y = y[x], U = u[x / 2], V = v[x / 2];
            // Integer fixed point with 6 fraction bits; blue uses halved coefficients and 5 bits.
            // Each channel is clamped to 0..255 before it is cut to 5, 6 and 5 bits.
            const int R = cs_clamp8((74 * Y + 115 * V - 15843) >> 6);
            const int G = cs_clamp8((74 * Y - 13 * U - 33 * V + 4953) >> 6);
            const int B = cs_clamp8((37 * Y + 68 * U - 9226) >> 5);
            // Full white packs to 31 << 11 | 63 << 5 | 31.
            out[x] = uint16_t(((R >> 3) << 11) | ((G >> 2) << 5) | (B >> 3));
        }
    }
}

void convert_rgb32_to_yuv420(videosurface_t* src, videosurface_t* dst)
{
    zq_media_assertf((zq_cpu_get_caps() & 0x210u) != 0, "convert rgb32 to yuv420 with no SSSE3");
    // uv_step 1 writes U and V as separate planar rows.
    rgb32_to_yuv_rows(src, dst->y, dst->stride_y, dst->u, dst->v, dst->stride_uv, 1);
    // Alpha is copied only when both surfaces carry it; it comes from the top byte of each source
    // word.
    if (videosurface_has_alpha(src) && videosurface_has_alpha(dst)) {
        for (int r = 0; r < src->height; r++) {
            const uint32_t* p = src->rgb32 + r * src->stride_rgb;
            uint8_t* a = dst->alpha + r * dst->stride_alpha;
            for (int x = 0; x < src->width; x++)
                a[x] = uint8_t(p[x] >> 24);
        }
        videosurface_set_uv_alpha(dst);
        videosurface_premultiply_alpha(dst);
    }
}

// One interleaved row is written through two pointers a byte apart, with step 2.
void convert_rgb32_to_nv(videosurface_t* src, videosurface_t* dst)
{
    zq_media_assertf((zq_cpu_get_caps() & 0x210u) != 0, "convert rgb32 to nv with no SSSE3");
    const bool nv12 = dst->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12;
    // NV12 takes U at even bytes, and NV21 takes V there.
    rgb32_to_yuv_rows(src, dst->y, dst->stride_y, dst->uv + (nv12 ? 0 : 1), dst->uv + (nv12 ? 1 : 0),
                      dst->stride_uv, 2);
}

// Each step reads a 2x2 block, in the same way as cs_rgb32_rows_plain: luma per pixel and chroma
// from the vertical averages.
void convert_rgb565_to_yuv420(videosurface_t* src, videosurface_t* dst)
{
    const int w = dst->width, h = dst->height;
    for (int r = 0; r < h; r += 2) {
        const uint16_t* rows[2] = {src->rgb565 + r * src->stride_rgb, src->rgb565 + (r + 1) * src->stride_rgb};
        uint8_t* u = dst->u + (r / 2) * dst->stride_uv;
        uint8_t* v = dst->v + (r / 2) * dst->stride_uv;
        for (int x = 0; x < w; x += 2) {
            int R[2][2], G[2][2], B[2][2];
            for (int i = 0; i < 2; i++)
                for (int k = 0; k < 2; k++) {
                    const int p = rows[i][x + k];
                    const int r5 = p >> 11, g6 = (p >> 5) & 63, b5 = p & 31;
                    // The top bits are repeated into the low bits to widen to 8 bits, so 31
                    // becomes 255 and 0 stays 0.
                    R[i][k] = (r5 << 3) | (r5 >> 2);
                    G[i][k] = (g6 << 2) | (g6 >> 4);
                    B[i][k] = (b5 << 3) | (b5 >> 2);
                    dst->y[(r + i) * dst->stride_y + x + k] = cs_luma(R[i][k], G[i][k], B[i][k]);
                }
            int ar[2], ag[2], ab[2];
            for (int k = 0; k < 2; k++) {
                ar[k] = (R[0][k] + R[1][k] + 1) >> 1;
                ag[k] = (G[0][k] + G[1][k] + 1) >> 1;
                ab[k] = (B[0][k] + B[1][k] + 1) >> 1;
            }
            cs_chroma(ar[0], ag[0], ab[0], ar[1], ag[1], ab[1], u + x / 2, v + x / 2);
        }
    }
}

// ---- repacking ----

namespace {

// Copies width bytes per row, since the two surfaces may have different strides.
void copy_luma(videosurface_t* src, videosurface_t* dst)
{
    for (int r = 0; r < src->height; r++)
        memcpy(dst->y + r * dst->stride_y, src->y + r * src->stride_y, size_t(src->width));
}

} // namespace

void convert_nvxy_to_nvyx(videosurface_t* src, videosurface_t* dst)
{
    // The routine handles only a swap between NV12 and NV21, in either direction.
    CS_ASSERT_TEXT((VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 == src->fmt && VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21 == dst->fmt) ||
                       (VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21 == src->fmt &&
                        VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 == dst->fmt),
                   "(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12==surf->fmt && VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21==target_fmt) "
                   "||(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21==surf->fmt && VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12==target_fmt)");
    // Each plane is synced just before it is read: luma before the luma copy, chroma before the
    // swap.
    videosurface_sync(src, VIDEOSURFACE_PLANE_LUMA);
    copy_luma(src, dst);
    videosurface_sync(src, VIDEOSURFACE_PLANE_CHROMA);
    for (int r = 0; r < src->height / 2; r++) {
        const uint8_t* s = src->uv + r * src->stride_uv;
        uint8_t* d = dst->uv + r * dst->stride_uv;
        for (int k = 0; k < src->width / 2; k++) {
            // The two bytes of each pair trade places.
            d[2 * k] = s[2 * k + 1];
            d[2 * k + 1] = s[2 * k];
        }
    }
}

void convert_nv_to_yuv420(videosurface_t* src, videosurface_t* dst)
{
    videosurface_sync(src, VIDEOSURFACE_PLANE_LUMA);
    copy_luma(src, dst);
    videosurface_sync(src, VIDEOSURFACE_PLANE_CHROMA);
    // uo is the position of U within each source pair.
    const int uo = src->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 ? 0 : 1;
    for (int r = 0; r < src->height / 2; r++) {
        const uint8_t* s = src->uv + r * src->stride_uv;
        uint8_t* u = dst->u + r * dst->stride_uv;
        uint8_t* v = dst->v + r * dst->stride_uv;
        for (int k = 0; k < src->width / 2; k++) {
            u[k] = s[2 * k + uo];
            v[k] = s[2 * k + 1 - uo];
        }
    }
}

void convert_yuv420_to_nv(videosurface_t* src, videosurface_t* dst)
{
    videosurface_sync(src, VIDEOSURFACE_PLANE_LUMA);
    copy_luma(src, dst);
    videosurface_sync(src, VIDEOSURFACE_PLANE_CHROMA);
    // Here uo places U within each destination pair.
    const int uo = dst->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 ? 0 : 1;
    for (int r = 0; r < src->height / 2; r++) {
        const uint8_t* u = src->u + r * src->stride_uv;
        const uint8_t* v = src->v + r * src->stride_uv;
        uint8_t* d = dst->uv + r * dst->stride_uv;
        for (int k = 0; k < src->width / 2; k++) {
            d[2 * k + uo] = u[k];
            d[2 * k + 1 - uo] = v[k];
        }
    }
}

namespace {

// Packed 4:2:2 row pairs to luma and vertically averaged chroma; offsets of
// Y0, U, Y1, V inside a four-byte group.
template <typename Put>
void packed422_rows(videosurface_t* src, videosurface_t* dst, int oy0, int ou, int oy1, int ov, Put put)
{
    // The rows are taken in pairs. Each chroma sample is the rounded-up average of the two rows,
    // and put stores it at chroma row i / 2, column x / 2.
    const int w = src->width, h = src->height;
    for (int i = 0; i < h; i += 2) {
        // On an odd height the last row is averaged with itself.
        const int i1 = i + 1 < h ? i + 1 : i;
        const uint8_t* a = src->yuv422 + i * src->stride_yuv422;
        const uint8_t* b = src->yuv422 + i1 * src->stride_yuv422;
        uint8_t* ya = dst->y + i * dst->stride_y;
        uint8_t* yb = dst->y + i1 * dst->stride_y;
        for (int x = 0; x < w; x += 2) {
            // Each pair of pixels takes four bytes, so pixel x starts at byte 2 * x.
            const uint8_t* ga = a + 2 * x;
            const uint8_t* gb = b + 2 * x;
            ya[x] = ga[oy0];
            yb[x] = gb[oy0];
            // On an odd width the last group gives only its first luma.
            if (x + 1 < w) {
                ya[x + 1] = ga[oy1];
                yb[x + 1] = gb[oy1];
            }
            put(i / 2, x / 2, uint8_t((ga[ou] + gb[ou] + 1) >> 1), uint8_t((ga[ov] + gb[ov] + 1) >> 1));
        }
    }
}

} // namespace

void convert_yuv422_to_yuv420(videosurface_t* src, videosurface_t* dst)
{
    // The groups are laid out Y0, U, Y1, V.
    packed422_rows(src, dst, 0, 1, 2, 3, [dst](int r, int k, uint8_t u, uint8_t v) {
        dst->u[r * dst->stride_uv + k] = u;
        dst->v[r * dst->stride_uv + k] = v;
    });
}

void convert_uyvy_to_yuv420(videosurface_t* src, videosurface_t* dst)
{
    // The groups are laid out U, Y0, V, Y1.
    packed422_rows(src, dst, 1, 0, 3, 2, [dst](int r, int k, uint8_t u, uint8_t v) {
        dst->u[r * dst->stride_uv + k] = u;
        dst->v[r * dst->stride_uv + k] = v;
    });
}

void convert_yuv422_to_nv(videosurface_t* src, videosurface_t* dst)
{
    const int uo = dst->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 ? 0 : 1;
    // The averaged pair goes into the interleaved row in NV12 or NV21 order.
    packed422_rows(src, dst, 0, 1, 2, 3, [dst, uo](int r, int k, uint8_t u, uint8_t v) {
        uint8_t* d = dst->uv + r * dst->stride_uv + 2 * k;
        d[uo] = u;
        d[1 - uo] = v;
    });
}

void convert_yuv420_to_yuv422(videosurface_t* src, videosurface_t* dst)
{
    // pairs is the width divided by 2, rounded up, so width 5 gives 3 groups.
    const int pairs = ((src->width - 1) / 2) + 1;
    for (int r = 0; r < src->height; r++) {
        const uint8_t* y = src->y + r * src->stride_y;
        // Each output row takes chroma row r / 2, so two source rows share one chroma row.
        const uint8_t* u = src->u + (r / 2) * src->stride_uv;
        const uint8_t* v = src->v + (r / 2) * src->stride_uv;
        uint8_t* d = dst->yuv422 + r * dst->stride_yuv422;
        for (int k = 0; k < pairs; k++) {
            d[4 * k] = y[2 * k];
            d[4 * k + 1] = u[k];
            d[4 * k + 2] = y[2 * k + 1];
            d[4 * k + 3] = v[k];
        }
    }
}

void convert_rgb24_to_rgb32(videosurface_t* src, videosurface_t* dst)
{
    for (int r = 0; r < src->height; r++) {
        const uint8_t* s = src->rgb24 + r * src->stride_rgb24;
        uint32_t* d = dst->rgb32 + r * dst->stride_rgb;
        for (int x = 0; x < src->width; x++)
            d[x] = (uint32_t(s[3 * x]) << 16) + (uint32_t(s[3 * x + 1]) << 8) + s[3 * x + 2];
    }
}

void convert_rgb565_to_rgb32(videosurface_t* src, videosurface_t* dst)
{
    for (int r = 0; r < src->height; r++) {
        const uint16_t* s = src->rgb565 + r * src->stride_rgb;
        uint32_t* d = dst->rgb32 + r * dst->stride_rgb;
        for (int x = 0; x < src->width; x++) {
            const uint32_t p = s[x];
            // The channels are shifted up without repeating their bits, so the low bits are zero
            // and full red (31) gives 248.
            d[x] = ((p >> 11) << 3 << 16) | (((p >> 5) & 63) << 2 << 8) | ((p & 31) << 3);
        }
    }
}
