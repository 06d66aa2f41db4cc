// Alpha preparation used by the RGB32-with-alpha conversion: the chroma alpha
// plane halved from the luma alpha, and premultiplication of the colour planes.
#include <cstdint>

#include "media/video/colourspace/colourspace_assert.h"
#include "media/video/colourspace/surface_alpha.h"

namespace {

// Product of a sample and its alpha; aligned 16-sample groups round, the
// samples around them truncate, as the vector path does.
void premultiply_row(uint8_t* p, const uint8_t* a, int n)
{
    // Bytes until p reaches a 16-byte boundary: an address ending in 5 gives (16 - 5) & 15 = 11,
    // an aligned one gives 0. The count is then held to n.
    int head = int((16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15);
    if (head > n)
        head = n;
    int i = 0;
    for (; i < head; i++)
        p[i] = uint8_t(p[i] * a[i] / 255);
    // A group runs only while more than 16 samples remain, so a final 16 go through the truncating
    // tail. The two formulas differ: sample 235 under alpha 255 gives 235 truncated but (59925 +
    // 128) >> 8 = 234 rounded.
    for (; n - i > 16; i += 16)
        for (int k = i; k < i + 16; k++)
            p[k] = uint8_t((p[k] * a[k] + 128) >> 8);
    for (; i < n; i++)
        p[i] = uint8_t(p[i] * a[i] / 255);
}

} // namespace

void videosurface_halved_alpha_row(uint8_t* dst, videosurface_t* s, int row)
{
    CS_ASSERT((((uintptr_t)dst) & (16 - 1)) == 0);
    CS_ASSERT((((uintptr_t)s->alpha) & (16 - 1)) == 0);
    CS_ASSERT((((uintptr_t)s->stride_alpha) & (16 - 1)) == 0);
    if (s->width < 2)
        return;
    // Chroma row `row` is built from luma alpha rows 2*row and 2*row+1.
    const uint8_t* r0 = s->alpha + 2 * row * s->stride_alpha;
    const uint8_t* r1 = r0 + s->stride_alpha;
    // The output count is half the width rounded up to a multiple of 8, capped at the chroma alpha
    // stride: width 20 gives 10, then 16.
    int limit = ((s->width / 2 + 7) / 8) * 8;
    if (limit > s->stride_alpha_uv)
        limit = s->stride_alpha_uv;
    for (int k = 0; k < limit; k++) {
        const int a = (r0[2 * k] + r1[2 * k] + 1) >> 1;
        const int b = (r0[2 * k + 1] + r1[2 * k + 1] + 1) >> 1;
        // Each vertical pair is averaged with rounding, then the two results: columns 0,255 over
        // 0,255 give 0 and 255, then 128.
        dst[k] = uint8_t((a + b + 1) >> 1);
    }
}

void videosurface_set_uv_alpha(videosurface_t* s)
{
    // With an odd height the last luma alpha row feeds no chroma row.
    for (int i = 0; i < s->height / 2; i++)
        videosurface_halved_alpha_row(s->alpha_uv + i * s->stride_alpha_uv, s, i);
    s->metadata.flags |= VIDEOSURFACE_METADATA_ALPHA_UV;
}

void videosurface_premultiply_alpha(videosurface_t* s)
{
    CS_ASSERT(videosurface_has_alpha(s) && !videosurface_has_premultiplied_alpha(s));
    CS_ASSERT(s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    CS_ASSERT(videosurface_has_alpha_uv(s));
    videosurface_sync(s, VIDEOSURFACE_PLANE_ALL);
    for (int r = 0; r < s->height; r++) {
        premultiply_row(s->y + r * s->stride_y, s->alpha + r * s->stride_alpha, s->width);
        // Chroma row r/2 is done on even luma rows only. The bound skips a last even row of an odd
        // height: height 5 does chroma rows 0 and 1 at r 0 and 2, but nothing at r 4.
        if ((r & 1) == 0 && r / 2 < s->height / 2) {
            const uint8_t* a = s->alpha_uv + (r / 2) * s->stride_alpha_uv;
            premultiply_row(s->u + (r / 2) * s->stride_uv, a, s->width / 2);
            premultiply_row(s->v + (r / 2) * s->stride_uv, a, s->width / 2);
        }
    }
    s->metadata.flags |= VIDEOSURFACE_METADATA_PREMULTIPLIED_ALPHA;
}
