// Each texel averages a grid of point samples; distances are measured to a
// rounded shape from its corner centre, counting only the outward part of
// each axis.
#include "media/video/surface_draw/interface_textures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"

// Evaluates expr once; when it is false, calls zq_fatal_assert_fail with the expression text, a
// fixed path string, the line and the function signature.
#define TX_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, "media/video/videoutils/videoutils", __LINE__, __PRETTY_FUNCTION__))

namespace {

// Maps a 0..1 value to a byte, rounding to nearest: 0.5 gives int(128.0) = 128. Values outside the
// range clamp, so -0.1 gives -25 and then 0.
uint32_t channel(double v)
{
    const int c = int(v * 255 + 0.5);
    return uint32_t(std::clamp(c, 0, 255));
}

double clamp01(double v)
{
    return std::clamp(v, 0.0, 1.0);
}

// Distance outward from corner centre (cx, cy) for a point up and left of it.
double corner_distance(double cx, double cy, double x, double y)
{
    // Only the parts of the offset that lie up or left of the centre count. With centre (4, 4),
    // the point (1, 5) gives dx = 3 and dy = 0, so the distance is 3. Any point right of and below
    // the centre gives 0, so that whole area counts as inside the corner.
    const double dx = std::max(0.0, cx - x), dy = std::max(0.0, cy - y);
    return std::sqrt(dx * dx + dy * dy);
}

uint32_t* row(uint32_t* dst, int step, int j)
{
    // step is in bytes and may exceed w * 4, so the offset is added on a byte pointer. The size_t
    // product keeps j * step out of int arithmetic.
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + size_t(j) * size_t(step));
}

void zero(uint32_t* dst, int w, int h, int step)
{
    // Clears only w * 4 bytes of each row, so bytes between rows beyond that stay as they were.
    for (int j = 0; j < h; j++)
        memset(row(dst, step, j), 0, size_t(w) * 4);
}

// Squared distance from a point to a rounded rectangle's core (the rectangle
// shrunk by the radius on every side).
double rounded_distance2(double x, double y, double x0, double y0, double x1, double y1, double radius)
{
    // Clamps the point into the core. The std::max keeps the upper bound at or above the lower
    // one, so a rectangle narrower than 2 * radius collapses its core to x0 + radius. Example: x0
    // = 0, x1 = 10, radius = 3 and x = 1 give cx = 3, adding 4. A point is inside the rounded
    // shape when the result is below radius squared.
    const double cx = std::clamp(x, x0 + radius, std::max(x0 + radius, x1 - radius));
    const double cy = std::clamp(y, y0 + radius, std::max(y0 + radius, y1 - radius));
    return (x - cx) * (x - cx) + (y - cy) * (y - cy);
}

} // namespace

// Only the top-left ceil(h/2) x ceil(w/2) cells are sampled, and each is written to its horizontal
// mirror. The top and bottom halves are sampled separately because the offsets shift the shadow
// and ring in opposite directions.
void create_pane_border_texture_raw(uint32_t* dst, int w, int h, int step, float c, float s_out, float s_in,
                                    float s_off, float f_r, float g_out, float g_in, float g_k, float g_off)
{
    TX_ASSERT(dst);
    TX_ASSERT(w>=8 && w<=96);
    TX_ASSERT(h>=8 && h<=96);
    zero(dst, w, h, step);
    // For odd h, the middle row has h - 1 - j == j. It is written first with texel[0] and then
    // overwritten with texel[1], so it holds the bottom-half values.
    for (int j = 0; j < (h + 1) / 2; j++) {
        for (int k = 0; k < (w + 1) / 2; k++) {
            uint32_t texel[2];
            // Half 0 is the top; half 1 the bottom, mirrored, where "above"
            // in the picture is further from the edge.
            for (int half = 0; half < 2; half++) {
                const double sign = half == 0 ? -1.0 : 1.0;
                double shadow = 0, ring = 0;
                int inside = 0;
                // 16 x 16 samples at cell centres (a + 0.5) / 16 give 256 samples per texel. Each
                // sum divided by 256 is therefore an area average.
                for (int b = 0; b < 16; b++) {
                    for (int a = 0; a < 16; a++) {
                        const double x = k + (a + 0.5) / 16, y = j + (b + 0.5) / 16;
                        const double ds = corner_distance(c, c, x, y + sign * s_off);
                        // The shadow weight is 0 at distance s_in or less and rises linearly to 1
                        // at s_out. With s_in = 2, s_out = 6 and ds = 4, it is 0.5. s_out must
                        // differ from s_in.
                        shadow += clamp01((ds - s_in) / (s_out - s_in));
                        // The fill uses the unshifted sample, so it is the fraction of the cell
                        // within f_r of the corner centre.
                        inside += corner_distance(c, c, x, y) <= f_r;
                        const double dg = corner_distance(c, c, x, y + sign * g_off);
                        // The ring weight is g_k at distance g_in or less and falls linearly to 0
                        // at g_out.
                        ring += g_k * clamp01(1 - (dg - g_in) / (g_out - g_in));
                    }
                }
                const double fill = inside / 256.0;
                // Combines the ring and the fill as 1 - (1 - ring)(1 - fill). Ring 0.5 and fill
                // 0.5 give 0.75, and any cell with full fill has full highlight.
                const double highlight = 1 - (1 - ring / 256.0) * (1 - fill);
                // Bits 16-23 are left zero.
                texel[half] = channel(shadow / 256.0) << 24 | channel(highlight) << 8 | channel(fill);
            }
            row(dst, step, j)[k] = texel[0];
            row(dst, step, j)[w - 1 - k] = texel[0];
            row(dst, step, h - 1 - j)[k] = texel[1];
            row(dst, step, h - 1 - j)[w - 1 - k] = texel[1];
        }
    }
}

void create_scrollbar_texture_raw(uint32_t* dst, int w, int h, int step, int radius, float solid_r, float glow_out,
                                  float glow_in, float glow_k, float glow_off, uint32_t argb)
{
    TX_ASSERT(!(h&1));
    TX_ASSERT(!(w&1));
    TX_ASSERT(h>=8 && h<=96);
    TX_ASSERT(w>=8 && w<=96);
    const int total_radius = radius;
    // Keeps each band within its half of the texture: radius 10 needs h of at least 40. Rows
    // outside the two bands stay zero from the clear below.
    TX_ASSERT(total_radius*2<=h/2);
    zero(dst, w, h, step);
    const double R = radius;
    const double A = argb >> 24, R8 = (argb >> 16) & 0xFF, G8 = (argb >> 8) & 0xFF, B8 = argb & 0xFF;
    for (int band = 0; band < 2; band++) {
        const int first = band == 0 ? 0 : h / 2;
        for (int j = 0; j < 2 * radius; j++) {
            uint32_t* out = row(dst, step, first + j);
            for (int k = 0; k < w; k++) {
                double opacity = 0, coverage = 0;
                for (int b = 0; b < 16; b++) {
                    for (int a = 0; a < 16; a++) {
                        double x = k + (a + 0.5) / 16;
                        const double y = j + (b + 0.5) / 16;
                        // Folds the right half onto the left, so the single corner centre (R, R)
                        // shapes both ends.
                        if (x > w / 2.0)
                            x = w - x;  // both ends alike
                        // Solid samples count fully toward both coverage and opacity and skip the
                        // glow, so the glow never adds on top of the solid part.
                        if (corner_distance(R, R, x, y) <= solid_r) {
                            coverage += 1;
                            opacity += 1;
                            continue;
                        }
                        // The top band shifts the glow vertically by glow_off, while the lower
                        // band shifts it horizontally.
                        const double d = band == 0 ? corner_distance(R, R, x, y - glow_off)
                                                   : corner_distance(R, R, x + glow_off, y);
                        opacity += glow_k * clamp01(1 - (d - glow_in) / (glow_out - glow_in));
                    }
                }
                const double o = opacity / 256.0, cv = coverage / 256.0;
                auto scaled = [](double v) { return uint32_t(std::clamp(int(v + 0.5), 0, 255)); };
                // The RGB channels scale with solid coverage only, while alpha also includes the
                // glow. A texel lit only by glow has zero RGB and non-zero alpha. Example: source
                // alpha 200 and o = 0.5 give alpha 100.
                out[k] = scaled(o * A) << 24 | scaled(cv * R8) << 16 | scaled(cv * G8) << 8 | scaled(cv * B8);
            }
        }
    }
}

void create_self_video_container_texture_raw(uint32_t* dst, int w, int h, int step, float r, float, float R,
                                             float border, bool open_left, bool open_right, bool open_top,
                                             bool open_bottom, bool inset, bool extend, int device_pixel_ratio,
                                             bool flat)
{
    TX_ASSERT(1==device_pixel_ratio || 2==device_pixel_ratio || 3==device_pixel_ratio);
    TX_ASSERT(dst);
    zero(dst, w, h, step);
    // The inner area is inset by r on each side. With inset, open sides sit near the edge: for w =
    // 100 and r = 8, an open right side moves Rt from 92 to 98, and an open left side sets L to 2.
    double L = r, Rt = w - r, T = r, B = h - r;
    if (inset) {
        if (open_left)
            L = 2;
        if (open_right)
            Rt += r - 2;
        if (open_top)
            T = r / 2;
        if (open_bottom)
            B += r / 2;
    }
    // Moves open sides 100 beyond the texture, so their inner corners fall outside it.
    if (extend) {
        L -= open_left ? 100 : 0;
        Rt += open_right ? 100 : 0;
        T -= open_top ? 100 : 0;
        B += open_bottom ? 100 : 0;
    }
    // Open sides of the outer shape lie 1000 outside the texture. With only the left open, ox =
    // -1000 and Wo = w + 1000, so the right edge stays at w. Only corners between two closed sides
    // are rounded.
    const double ox = open_left ? -1000 : 0, oy = open_top ? -1000 : 0;
    const double Wo = w + 1000.0 * open_right - ox, Ho = h + 1000.0 * open_bottom - oy;
    // With the default r inset, the inner core starts at r + (R - r) = R, the same point as the
    // outer core, so the inner and outer corner arcs share centres.
    const double inner_r = R - r;
    for (int j = 0; j < h; j++) {
        uint32_t* out = row(dst, step, j);
        for (int k = 0; k < w; k++) {
            double in = 0, outer = 0, shade = 0;
            // Uses 8 x 8 = 64 samples per texel, hence the divisions by 64.
            for (int b = 0; b < 8; b++) {
                for (int a = 0; a < 8; a++) {
                    const double x = k + (a + 0.5) / 8, y = j + (b + 0.5) / 8;
                    const double di = rounded_distance2(x, y, L, T, Rt, B, inner_r);
                    const double d_o = rounded_distance2(x, y, ox, oy, ox + Wo, oy + Ho, R);
                    in += di < inner_r * inner_r;
                    outer += d_o < double(R) * R;
                    // The shade value is 0.35, or 0.15 within border of either the inner or the
                    // outer edge. flat gives channel(0.35) = 89 everywhere.
                    if (flat)
                        shade += 0.35;
                    else if (di <= (border + inner_r) * (border + inner_r) || d_o >= (R - border) * (R - border))
                        shade += 0.15;
                    else
                        shade += 0.35;
                }
            }
            // The 0.75 factor caps the frame byte at channel(0.75) = 191. The top byte is zero.
            out[k] = channel(shade / 64) << 16 | channel(0.75 * outer / 64) << 8 | channel(in / 64);
        }
    }
    if (open_top && extend) {
        // Copies the low 24 bits of each of the first device_pixel_ratio rows' last texel across
        // the row, keeping each texel's top byte.
        for (int j = 0; j < std::min(device_pixel_ratio, h); j++) {
            uint32_t* out = row(dst, step, j);
            const uint32_t last = out[w - 1] & 0xFFFFFFu;
            for (int k = 0; k < w - 1; k++)
                out[k] = (out[k] & 0xFF000000u) | last;
        }
    }
    if (open_left && extend && h > 1) {
        // Runs after the top-row pass, so when both sides are open the row-0 values copied down
        // each left column already carry it.
        for (int k = 0; k < std::min(device_pixel_ratio, w); k++) {
            const uint32_t top = row(dst, step, 0)[k] & 0xFFFFFFu;
            for (int j = 1; j < h; j++)
                row(dst, step, j)[k] = (row(dst, step, j)[k] & 0xFF000000u) | top;
        }
    }
}
