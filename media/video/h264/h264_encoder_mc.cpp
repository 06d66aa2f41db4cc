/*
 * Builds the encoder's motion-compensated predictions: 16x16 luma at quarter-sample vectors and
 * 8x8 chroma at eighth-sample vectors. A kernel table does the work; it holds the slow kernels by
 * default, and h264_encoder_mc_setup switches it to SSSE3. For luma, half-sample planes b, h and j
 * are filtered over an 18-by-18 area around the block, read from the picture or from an
 * edge-clamped copy. sources_of maps each quarter phase to one plane or the rounded average of
 * two, both for prediction and for SAD. Chroma is bilinear over a 9-by-9 area, likewise clamped at
 * the picture edges.
 */
#include "media/video/h264/h264_encoder_mc.h"

#include <algorithm>
#include <cstring>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/h264/h264_dispatch.h"

h264_encoder_mc_kernels h264_encoder_mc = {h264_encoder_half_planes_slow, h264_encoder_average_16x16_slow,
                                           h264_encoder_average_sad_16x16_slow, h264_encoder_chroma_8x8_slow};

void h264_encoder_mc_setup(unsigned caps)
{
    // Reset first, so a later call with fewer capabilities drops the SSSE3 kernels.
    h264_encoder_mc = {h264_encoder_half_planes_slow, h264_encoder_average_16x16_slow,
                       h264_encoder_average_sad_16x16_slow, h264_encoder_chroma_8x8_slow};
    if (caps & ZQ_CPU_CAP_SSSE3)
        h264_encoder_mc = {h264_encoder_half_planes_ssse3, h264_encoder_average_16x16_ssse3,
                           h264_encoder_average_sad_16x16_ssse3, h264_encoder_chroma_8x8_ssse3};
}

namespace {

inline uint8_t clip255(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Six taps 1, -5, 20, 20, -5, 1, centred half-way between q[0] and q[step]; they read two samples
// before and three after, and the sum is left unscaled.
inline int tap6(const uint8_t* q, int step)
{
    return q[-2 * step] - 5 * q[-step] + 20 * q[0] + 20 * q[step] - 5 * q[2 * step] + q[3 * step];
}

// Copies columns first .. first + columns - 1 of rows first .. first + rows - 1
// around (x, y) of the plane into dst, positions clamped to the plane.
void clamped_window(const h264_encoder_luma_plane* plane, int x, int y, int first, int columns, int rows, uint8_t* dst,
                    int ds)
{
    // Holds at most 32 columns; the callers pass 26 and 9. Clamping repeats the edge samples, as
    // if the picture were padded.
    int cols[32];
    for (int c = 0; c < columns; c++)
        cols[c] = std::clamp(x + first + c, 0, plane->width - 1);
    for (int r = 0; r < rows; r++) {
        const uint8_t* row = plane->samples + std::clamp(y + first + r, 0, plane->height - 1) * plane->stride;
        for (int c = 0; c < columns; c++)
            dst[r * ds + c] = row[cols[c]];
    }
}

} // namespace

void h264_encoder_half_planes_slow(const uint8_t* src, int s, int which, h264_encoder_half_planes* out)
{
    static const int k[6] = {1, -5, 20, 20, -5, 1};
    // Planes are indexed (y + 1) * 32 + x + 1, so positions -1 to 16 fill an 18-by-18 area, and a
    // phase source moved one sample right or down reaches index 17. j filters six unrounded
    // horizontal sums vertically, hence the 512 and the shift by 10.
    for (int y = -1; y <= 16; y++)
        for (int x = -1; x <= 16; x++) {
            const uint8_t* q = src + y * s + x;
            const int at = (y + 1) * 32 + x + 1;
            if (which & H264_ENCODER_PLANE_B)
                out->b[at] = clip255((tap6(q, 1) + 16) >> 5);
            if (which & H264_ENCODER_PLANE_H)
                out->h[at] = clip255((tap6(q, s) + 16) >> 5);
            if (which & H264_ENCODER_PLANE_J) {
                int sum = 0;
                for (int i = 0; i < 6; i++)
                    sum += k[i] * tap6(q + (i - 2) * s, 1);
                out->j[at] = clip255((sum + 512) >> 10);
            }
        }
    // Whole-sample sources in sources_of read through g, so it is set even when no plane was asked
    // for.
    out->g = src;
    out->gs = s;
}

void h264_encoder_half_planes_at(const h264_encoder_luma_plane* plane, int x, int y, h264_encoder_half_planes* out,
                                 int which)
{
    // The slow kernel reads from three samples before the block out to row and column 19. Only
    // positions passing this test are read in place; the rest go through a 26-column, 23-row
    // window, clamped to the plane.
    if (x >= 3 && y >= 3 && x + 22 < plane->width && y + 19 < plane->height) {
        h264_encoder_mc.half_planes(plane->samples + y * plane->stride + x, plane->stride, which, out);
        return;
    }
    clamped_window(plane, x, y, -3, 26, 23, out->window, 32);
    // The window lives in out and g then points into it, so g stays valid only as long as out
    // itself.
    h264_encoder_mc.half_planes(out->window + 3 * 32 + 3, 32, which, out);
}

namespace {

// The one or two sample arrays whose (rounded) average is the prediction at
// quarter-sample offset (qx, qy) from the planes' block.
struct plane_sources
{
    const uint8_t* a;
    const uint8_t* b; // null when a alone is the prediction
    int sa, sb;
};

plane_sources sources_of(const h264_encoder_half_planes* p, int qx, int qy)
{
    // A sample source: whole samples (0), b (1), h (2) or j (3), moved by (dx, dy).
    struct source
    {
        uint8_t plane, dx, dy;
    };
    struct phase
    {
        source first, second;
        bool average;
    };
    // Indexed by (qy & 3) * 4 + (qx & 3). Example: qx 1, qy 0 averages whole samples with b; qx 3,
    // qy 0 averages b with the whole samples one to the right; qx 2, qy 0 is b alone.
    static const phase kPhases[16] = {
        {{0, 0, 0}, {0, 0, 0}, false}, {{0, 0, 0}, {1, 0, 0}, true}, {{1, 0, 0}, {1, 0, 0}, false},
        {{0, 1, 0}, {1, 0, 0}, true},  {{0, 0, 0}, {2, 0, 0}, true}, {{1, 0, 0}, {2, 0, 0}, true},
        {{1, 0, 0}, {3, 0, 0}, true},  {{1, 0, 0}, {2, 1, 0}, true}, {{2, 0, 0}, {2, 0, 0}, false},
        {{2, 0, 0}, {3, 0, 0}, true},  {{3, 0, 0}, {3, 0, 0}, false}, {{3, 0, 0}, {2, 1, 0}, true},
        {{0, 0, 1}, {2, 0, 0}, true},  {{2, 0, 0}, {1, 0, 1}, true}, {{3, 0, 0}, {1, 0, 1}, true},
        {{2, 1, 0}, {1, 0, 1}, true}};
    const int ix = qx >> 2, iy = qy >> 2;
    auto locate = [&](const source& src, int* stride) -> const uint8_t* {
        const int x = ix + src.dx, y = iy + src.dy;
        if (src.plane == 0) {
            *stride = p->gs;
            return p->g + y * p->gs + x;
        }
        *stride = 32;
        const uint8_t* base = src.plane == 1 ? p->b : (src.plane == 2 ? p->h : p->j);
        // Uses the same +1 offset as the plane layout in h264_encoder_half_planes_slow.
        return base + (y + 1) * 32 + x + 1;
    };
    const phase& ph = kPhases[(qy & 3) * 4 + (qx & 3)];
    plane_sources out{nullptr, nullptr, 0, 0};
    out.a = locate(ph.first, &out.sa);
    if (ph.average)
        out.b = locate(ph.second, &out.sb);
    return out;
}

} // namespace

void h264_encoder_predict_from_planes(const h264_encoder_half_planes* p, int qx, int qy, uint8_t* dst, int ds)
{
    const plane_sources src = sources_of(p, qx, qy);
    if (src.b == nullptr) {
        for (int r = 0; r < 16; r++)
            memcpy(dst + r * ds, src.a + r * src.sa, 16);
        return;
    }
    h264_encoder_mc.average_16x16(src.a, src.sa, src.b, src.sb, dst, ds);
}

h264_sad_quad h264_encoder_sad_from_planes(const h264_encoder_half_planes* p, int qx, int qy, const uint8_t* source)
{
    const plane_sources src = sources_of(p, qx, qy);
    if (src.b == nullptr)
        return h264_dispatch_table.sad_16x16_qpel[0](src.a, src.sa, source);
    return h264_encoder_mc.average_sad_16x16(src.a, src.sa, src.b, src.sb, source);
}

h264_sad_quad h264_encoder_average_sad_16x16_slow(const uint8_t* a, int sa, const uint8_t* b, int sb,
                                                  const uint8_t* source)
{
    alignas(16) uint8_t block[256];
    h264_encoder_average_16x16_slow(a, sa, b, sb, block, 16);
    return h264_dispatch_table.sad_16x16_qpel[0](block, 16, source);
}

void h264_encoder_average_16x16_slow(const uint8_t* a, int sa, const uint8_t* b, int sb, uint8_t* dst, int ds)
{
    for (int r = 0; r < 16; r++)
        for (int i = 0; i < 16; i++)
            dst[r * ds + i] = uint8_t((a[r * sa + i] + b[r * sb + i] + 1) >> 1);
}

void h264_encoder_chroma_8x8_slow(const uint8_t* src, int s, int fx, int fy, uint8_t* dst, int ds)
{
    // The weights sum to 64. Example: fx 2, fy 0 gives 48 on a[i] and 16 on a[i + 1], then (48a +
    // 16b + 32) >> 6.
    const int wa = (8 - fx) * (8 - fy), wb = fx * (8 - fy), wc = (8 - fx) * fy, wd = fx * fy;
    for (int j = 0; j < 8; j++) {
        const uint8_t* a = src + j * s;
        for (int i = 0; i < 8; i++)
            dst[j * ds + i] = uint8_t((wa * a[i] + wb * a[i + 1] + wc * a[s + i] + wd * a[s + i + 1] + 32) >> 6);
    }
}

void h264_encoder_luma_16x16(const h264_encoder_luma_plane* plane, int x, int y, int mvx, int mvy, uint8_t* dst,
                             int ds)
{
    // The arithmetic shift floors negative vectors: mvx -5 gives a whole offset of -2 and phase 3.
    const int x0 = x + (mvx >> 2), y0 = y + (mvy >> 2);
    if ((mvx & 3) == 0 && (mvy & 3) == 0 && x0 >= 0 && y0 >= 0 && x0 + 16 <= plane->width &&
        y0 + 16 <= plane->height) {
        for (int r = 0; r < 16; r++)
            memcpy(dst + r * ds, plane->samples + (y0 + r) * plane->stride + x0, 16);
        return;
    }
    // The planes each phase reads.
    static const uint8_t kNeeded[16] = {0, 1, 1, 1, 2, 3, 5, 3, 2, 6, 4, 6, 2, 3, 5, 3};
    h264_encoder_half_planes planes;
    h264_encoder_half_planes_at(plane, x0, y0, &planes, kNeeded[(mvy & 3) * 4 + (mvx & 3)]);
    h264_encoder_predict_from_planes(&planes, mvx & 3, mvy & 3, dst, ds);
}

void h264_encoder_chroma_8x8(const h264_encoder_luma_plane* plane, int x, int y, int mvx, int mvy, uint8_t* dst,
                             int ds)
{
    // Vectors are in eighth samples: mvx -3 gives bx = x - 1 and fx 5.
    const int fx = mvx & 7, fy = mvy & 7;
    const int bx = x + (mvx >> 3), by = y + (mvy >> 3);
    const uint8_t* src;
    int s;
    uint8_t window[9 * 16];
    // Needs nine rows and columns, because each output also reads its right and lower neighbours.
    if (bx >= 0 && by >= 0 && bx + 9 <= plane->width && by + 9 <= plane->height) {
        src = plane->samples + by * plane->stride + bx;
        s = plane->stride;
    } else {
        clamped_window(plane, bx, by, 0, 9, 9, window, 16);
        src = window;
        s = 16;
    }
    // A whole-sample vector (all weight on one sample) is a plain copy.
    if ((fx | fy) == 0) {
        for (int r = 0; r < 8; r++)
            memcpy(dst + r * ds, src + r * s, 8);
        return;
    }
    h264_encoder_mc.chroma_8x8(src, s, fx, fy, dst, ds);
}
