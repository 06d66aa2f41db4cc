// Text plaques: the panel drawn behind overlay text.
#include <algorithm>

#include "media/video/surface_draw/surface_draw.h"
#include "media/video/surface_draw/surface_draw_assert.h"

namespace {

// Keeps a panel dimension in 2..4096. For example, 1 becomes 2 and 5000 becomes 4096.
int clamp_size(int v)
{
    return std::max(2, std::min(4096, v));
}

// Alpha of the four corners: the share of a 4 x 4 sub-sample grid inside the
// ellipse of radii rx, ry, scaled by the panel's alpha.
void round_corners(videosurface_t* s, int w, int h, int rx, int ry, uint32_t a)
{
    for (int i = 0; i < rx; i++) {
        for (int j = 0; j < ry; j++) {
            int n = 0;
            for (int t = 0; t < 4; t++) {
                for (int q = 0; q < 4; q++) {
                    // u and v are the sub-sample's distance from the ellipse centre, relative to
                    // the radii. i = 0 is the outermost column, where u is close to 1.
                    const double u = 1.0 - (4.0 * i + q + 0.5) / (4.0 * rx);
                    const double v = 1.0 - (4.0 * j + t + 0.5) / (4.0 * ry);
                    n += u * u + v * v < 1.0;
                }
            }
            // Alpha is a * n / 16, rounded. n = 16 keeps a, n = 0 gives 0, and a = 0x80 with n = 8
            // gives 64.
            const uint8_t value = uint8_t((a * uint32_t(n) + 8) >> 4);
            // Because rx <= w/2 and ry <= h/2, the four mirrored writes never reach the same
            // pixel.
            s->alpha[j * s->stride_alpha + i] = value;
            s->alpha[j * s->stride_alpha + (w - 1 - i)] = value;
            s->alpha[(h - 1 - j) * s->stride_alpha + i] = value;
            s->alpha[(h - 1 - j) * s->stride_alpha + (w - 1 - i)] = value;
        }
    }
}

videosurface_t* panel(int w, int h, uint32_t colour)
{
    videosurface_t* ret = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, (w + 1) & ~1, (h + 1) & ~1,
                                              VIDEOSURFACE_FLAG_ALPHA);
    SD_ASSERT(ret);
    // The colour word is forced opaque and alpha is cleared to 0 afterwards, so each style sets
    // its own alpha. The colour is not scaled by that alpha.
    videosurface_clear(ret, colour | 0xFF000000u);
    videosurface_clear_alpha(ret, 0);
    return ret;
}

} // namespace

// style 0 is a transparent panel the size of the text. Style 1 is a rounded panel: p1 and p2 are
// the corner radii, p3 is the colour with alpha in the top byte, and p4 and p5 are the side and
// top padding. Style 2 is a bar of width p1 in colour p2 with vertical padding p3. text_x and
// text_y receive the text's place inside the panel.
videosurface_t* videosurface_create_plaque(int text_w, int text_h, int style, uint32_t p1, uint32_t p2, uint32_t p3,
                                           uint32_t p4, uint32_t p5, int* text_x, int* text_y)
{
    SD_ASSERT(text_x);
    SD_ASSERT(text_y);
    videosurface_t* ret = nullptr;
    switch (style) {
    case 0:
        // Low byte Y = 0 and U = 128, as the tests read back.
        ret = panel(clamp_size(text_w), clamp_size(text_h), 0xFF808000u);
        *text_x = 0, *text_y = 0;
        break;
    case 1: {
        const int w = clamp_size(text_w + 2 * int(p4)), h = clamp_size(text_h + 2 * int(p5));
        const uint32_t a = p3 >> 24;
        ret = panel(w, h, p3);
        // Alpha is first set everywhere to p3's top byte. The corners are then overwritten.
        videosurface_clipped_set_alpha(ret, {0, 0, int16_t(w), int16_t(h)}, uint8_t(a), nullptr);
        round_corners(ret, w, h, std::min(int(p1), w / 2), std::min(int(p2), h / 2), a);
        *text_x = int(p4), *text_y = int(p5);
        break;
    }
    case 2: {
        // The bar width comes from p1 alone, and the text is centred in it. For example, (300 -
        // 100) / 2 = 100.
        const int w = clamp_size(int(p1)), h = clamp_size(text_h + 2 * int(p3));
        ret = panel(w, h, p2);
        videosurface_clipped_set_alpha(ret, {0, 0, int16_t(w), int16_t(h)}, uint8_t(p2 >> 24), nullptr);
        *text_x = (int(p1) - text_w) / 2, *text_y = int(p3);
        break;
    }
    default:
        SD_FAIL();
    }
    return ret;
}
