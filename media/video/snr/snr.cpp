/*
 * Measures how far two pictures differ. Both pictures are converted to planar 4:2:0 and synced,
 * each plane is wrapped in a Plane record and scanned in square tiles for squared error, and the
 * converted copies are destroyed before returning. PSNR comes from the total squared error over
 * the whole plane; tiles serve only to locate and print mismatching regions when verbose is set.
 * Equality compares the selected planes row by row and stops at the first differing row or plane.
 * Luma uses 16-sample tiles and chroma 8, and chroma is half the width and height.
 */
#include "media/video/snr/snr.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/video/colourspace/colourspace.h"

// The failure message carries the expression text itself, which is what the death test matches,
// e.g. "b!=0".
#define SNR_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, "media/video/snr/snr", __LINE__, __PRETTY_FUNCTION__))

namespace {

struct Plane
{
    const char* name;
    const uint8_t* a;
    const uint8_t* b;
    // tile is the side of the square blocks the plane is scanned in. The last row and column of
    // tiles are cut to what remains of the plane.
    int stride_a, stride_b, w, h, tile;
};

// Sum of squared differences over one tile. It is at most 16 * 16 * 255² = 16,646,400, well within
// 32 bits.
uint32_t tile_sum(const Plane& p, int x, int y, int tw, int th)
{
    uint32_t sum = 0;
    for (int r = 0; r < th; r++) {
        const uint8_t* pa = p.a + (y + r) * p.stride_a + x;
        const uint8_t* pb = p.b + (y + r) * p.stride_b + x;
        for (int c = 0; c < tw; c++) {
            const int d = pa[c] - pb[c];
            sum += uint32_t(d * d);
        }
    }
    return sum;
}

// Prints the tile's differences a - b, then the raw a and b samples in hex side by side, one tile
// row per line.
void dump_tile(const Plane& p, int x, int y, int tw, int th)
{
    const uint8_t* ta = p.a + y * p.stride_a + x;
    const uint8_t* tb = p.b + y * p.stride_b + x;
    printf("[%s] mismatch @ %d %d\n", p.name, x, y);
    printf("berr %p %p\n", static_cast<const void*>(ta), static_cast<const void*>(tb));
    for (int r = 0; r < th; r++) {
        for (int c = 0; c < tw; c++)
            printf("%3d ", ta[r * p.stride_a + c] - tb[r * p.stride_b + c]);
        printf("\n");
    }
    printf("\n");
    for (int r = 0; r < th; r++) {
        for (int c = 0; c < tw; c++)
            printf("%2.2x ", ta[r * p.stride_a + c]);
        printf("    ");
        for (int c = 0; c < tw; c++)
            printf("%2.2x ", tb[r * p.stride_b + c]);
        printf("\n");
    }
    printf("\n");
}

float plane_psnr(const Plane& p, bool verbose)
{
    // An empty plane, such as the chroma of a one-row picture, counts as identical.
    if (p.w <= 0 || p.h <= 0)
        return 1000.0f;
    uint64_t total = 0;
    for (int y = 0; y < p.h; y += p.tile) {
        const int th = p.h - y < p.tile ? p.h - y : p.tile;
        for (int x = 0; x < p.w; x += p.tile) {
            const int tw = p.w - x < p.tile ? p.w - x : p.tile;
            const uint32_t s = tile_sum(p, x, y, tw, th);
            if (s != 0 && verbose)
                dump_tile(p, x, y, tw, th);
            total += s;
        }
    }
    // Identical planes report 1000 instead of the infinite PSNR that a zero error would give.
    if (total == 0)
        return 1000.0f;
    // Example: one sample off by 1 in a 16x16 plane gives mse 1/256, so the result is 10
    // log10(255² · 256) ≈ 72.2 dB.
    const double mse = double(total) / (double(p.w) * double(p.h));
    return float(10.0 * std::log10(255.0 * 255.0 / mse));
}

bool line_identical(const uint8_t* a, const uint8_t* b, int n)
{
    // Both rows must start on 16-byte boundaries, so the plane bases and strides of the converted
    // surfaces must keep that alignment or the assert stops the program.
    const bool aligned = ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 15) == 0;
    SNR_ASSERT(aligned);
    int i = 0;
    // Whole 16-byte blocks are compared first, then the remaining tail one byte at a time.
    for (; i + 16 <= n; i += 16)
        if (memcmp(a + i, b + i, 16) != 0)
            return false;
    for (; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

bool plane_identical(const uint8_t* a, int sa, const uint8_t* b, int sb, int w, int h)
{
    for (int r = 0; r < h; r++)
        if (!line_identical(a + r * sa, b + r * sb, w))
            return false;
    return true;
}

} // namespace

void videosurface_psnr(videosurface_t* a, videosurface_t* b, float* y, float* u, float* v, bool verbose)
{
    SNR_ASSERT(a!=0);
    SNR_ASSERT(b!=0);
    // Different sizes print an error and return before any result is written.
    if (a->width != b->width || a->height != b->height) {
        printf("videosurface_psnr: size error %dx%d and %dx%d\n", a->width, a->height, b->width, b->height);
        return;
    }
    videosurface_t* ca = videosurface_convert(a, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    videosurface_t* cb = videosurface_convert(b, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    // A failed conversion returns silently and also leaves the results untouched.
    if (ca == nullptr || cb == nullptr) {
        if (ca != nullptr)
            videosurface_destroy(ca);
        if (cb != nullptr)
            videosurface_destroy(cb);
        return;
    }
    videosurface_sync(ca, VIDEOSURFACE_PLANE_ALL);
    videosurface_sync(cb, VIDEOSURFACE_PLANE_ALL);
    const int w = ca->width, h = ca->height;
    // Integer halving drops the last chroma column and row of odd sizes, and a one-row picture has
    // no chroma rows to compare.
    const int cw = w / 2, ch = h >= 2 ? h / 2 : 0;
    if (y != nullptr)
        *y = plane_psnr({"Y:", ca->y, cb->y, ca->stride_y, cb->stride_y, w, h, 16}, verbose);
    if (u != nullptr)
        *u = plane_psnr({"U:", ca->u, cb->u, ca->stride_uv, cb->stride_uv, cw, ch, 8}, verbose);
    if (v != nullptr)
        *v = plane_psnr({"V:", ca->v, cb->v, ca->stride_uv, cb->stride_uv, cw, ch, 8}, verbose);
    videosurface_destroy(ca);
    videosurface_destroy(cb);
}

bool videosurface_compare_eq(videosurface_t* a, videosurface_t* b, bool y, bool u, bool v)
{
    // A null input gives a null converted surface, so the next assert fails before a->width is
    // ever read.
    videosurface_t* ca = a != nullptr ? videosurface_convert(a, VIDEOSURFACE_PIXEL_FORMAT_YUV420) : nullptr;
    videosurface_t* cb = b != nullptr ? videosurface_convert(b, VIDEOSURFACE_PIXEL_FORMAT_YUV420) : nullptr;
    SNR_ASSERT(ca && cb);
    SNR_ASSERT(a->width==b->width);
    SNR_ASSERT(a->height==b->height);
    videosurface_sync(ca, VIDEOSURFACE_PLANE_ALL);
    videosurface_sync(cb, VIDEOSURFACE_PLANE_ALL);
    const int w = ca->width, h = ca->height;
    bool same = true;
    if (y)
        same = plane_identical(ca->y, ca->stride_y, cb->y, cb->stride_y, w, h);
    // Chroma is skipped for pictures under two rows, and once a plane differs the remaining planes
    // are not compared.
    if (same && u && h >= 2)
        same = plane_identical(ca->u, ca->stride_uv, cb->u, cb->stride_uv, w / 2, h / 2);
    if (same && v && h >= 2)
        same = plane_identical(ca->v, ca->stride_uv, cb->v, cb->stride_uv, w / 2, h / 2);
    videosurface_destroy(ca);
    videosurface_destroy(cb);
    return same;
}
