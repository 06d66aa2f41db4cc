// Draws on a YUV420 copy so the source picture stays untouched, then converts
// the drawing back to the picture's own format.
#include "media/video/mhint_overlay/mhint_overlay.h"

#include "media/video/colourspace/colourspace.h"
#include "media/video/surface_draw/surface_draw.h"

namespace {

// Draws four quadrant outlines at offsets 0 and 8 within a 16x16 macroblock.
void four_boxes(videosurface_t* s, int x, int y, int colour)
{
    videosurface_draw_box(s, x, y, 7, 7, colour);
    videosurface_draw_box(s, x + 8, y, 7, 7, colour);
    videosurface_draw_box(s, x, y + 8, 7, 7, colour);
    videosurface_draw_box(s, x + 8, y + 8, 7, 7, colour);
}

void draw_mb(videosurface_t* s, const mhint_mb_t& mb, int x, int y)
{
    // Rounds quarter-pixel vectors to the nearest whole pixel. (8+2)>>2 = 2. The shift floors
    // negative values, so -8 gives (-6)>>2 = -2.
    const int lx = (mb.mv_x + 2) >> 2, ly = (mb.mv_y + 2) >> 2;
    // The line starts at the macroblock's centre pixel (x+7, y+7). lx and ly are passed as its
    // extent from that point.
    auto line = [&](int colour) { videosurface_draw_line(s, x + 7, y + 7, lx, ly, colour); };
    // Modes 0, 1 and 9, and any mode above 10, draw nothing here. Only the own-box outline below
    // can still appear for them.
    switch (mb.mode) {
    case 2:
        line(2);
        break;
    case 3:
        line(3);
        break;
    case 4:
        four_boxes(s, x, y, 1);
        break;
    case 5:
        videosurface_draw_box(s, x, y, 15, 15, 6);
        break;
    case 6:
        line(3);
        videosurface_draw_box(s, x, y, 7, 15, 3);
        videosurface_draw_box(s, x + 8, y, 7, 15, 3);
        break;
    case 7:
        line(3);
        videosurface_draw_box(s, x, y, 15, 7, 3);
        videosurface_draw_box(s, x, y + 8, 15, 7, 3);
        break;
    case 8:
        line(3);
        four_boxes(s, x, y, 3);
        break;
    case 10:
        four_boxes(s, x, y, 8);
        break;
    default:
        break;
    }
    // The own-box outline is drawn last, in colour 2, over whatever the mode drew.
    if (mb.flags & MHINT_MB_FLAG_OWN_BOX)
        videosurface_draw_box(s, x, y, 15, 15, 2);
}

} // namespace

videosurface_t* mhint_overlay(videosurface_t* surf, mhint_t* mh)
{
    if (surf == nullptr || mh == nullptr || surf->width != mh->width || surf->height != mh->height)
        return nullptr;
    // Drawing is done in YUV420 colours, so the picture is converted into that format first.
    videosurface_t* yuv = videosurface_convert(surf, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    if (yuv == nullptr)
        return nullptr;
    videosurface_t* copy = videosurface_copy(yuv);
    videosurface_destroy(yuv);
    if (copy == nullptr)
        return nullptr;
    // Records are addressed with stride as the row pitch, not mb_width.
    for (int r = 0; r < mh->mb_height; r++)
        for (int c = 0; c < mh->mb_width; c++)
            draw_mb(copy, mh->macroblocks[r * mh->stride + c], 16 * c, 16 * r);
    // Converts the drawing back to surf's own format, then drops the YUV420 working copy.
    videosurface_t* out = videosurface_convert(copy, videosurface_pixel_format_t(surf->fmt));
    videosurface_destroy(copy);
    return out;
}
