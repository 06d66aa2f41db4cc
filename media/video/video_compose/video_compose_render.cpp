// Rendering of one composed picture through the compose queue: background
// and dock, the panes in layer order with their backgrounds, pictures,
// overlay blobs, text and borders, the whole-picture blobs, the heads-up
// display and the blanking outside the receiver's display region.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "media/media_common/media_clock/media_clock.h"
#include "media/video/compose_queue/compose_queue.h"
#include "media/video/scale/scale.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/video_compose/video_compose_internal.h"
#include "media/video/videoutils/picofont.h"

using namespace video_compose_detail;

namespace {

// Builds one output picture by posting drawing operations to the compositor's compose queue
// between a start of frame and an end of frame. It draws the background and optional dock band,
// then the non-transparent panes layer by layer, the text of transparent panes, the whole-frame
// blobs, an optional heads-up display, and blanking outside a display region. A render_state
// carries the queue, pixel format, alignment A and frame size to every helper. It also collects
// whether some text was not ready and the area of the panes drawn. The helpers write back into the
// compositor: hold_for_switch_up, display_roi, removed blobs and each pane's text bitmap.
struct render_state
{
    video_compose_t* c;
    compose_queue_t* q;
    videosurface_pixel_format_t fmt;
    // Alignment step to which positions and sizes handed to the queue are rounded.
    int A;
    int frame_w, frame_h;
    // Set when a pane has text but its bitmap was not ready; video_compose_render passes it back
    // to its caller.
    bool text_pending;
    // Sum of window areas (width times height) of the panes drawn, shown by the heads-up display.
    uint64_t drawn_area;
};

uint32_t colour(const render_state& r, uint32_t code)
{
    return videosurface_get_colour(r.fmt, int(code));
}

// Empty or negative rectangles are dropped here, so callers may pass bands that work out to zero
// or less, such as a pane background where the picture fills the window.
void solid(render_state& r, int x, int y, int w, int h, uint32_t code, uint32_t flags = 0)
{
    if (w <= 0 || h <= 0)
        return;
    compose_queue_post_op_solid_colour(r.q, x, y, w, h, colour(r, code), flags);
}

// The clip lasts until compose_queue_reset_clip_window; draw_pane and the transparent-pane loop
// reset it before borders and later panes are drawn.
void set_clip(render_state& r, int x, int y, int w, int h)
{
    compose_queue_set_clip_window(r.q, videosurface_rectangle_t{int16_t(x), int16_t(y), int16_t(w), int16_t(h)});
}

const char* scale_options(const video_compose_t* c)
{
    // Null asks for the scaler's default options.
    return c->superscale ? "superscale_enabled=1" : nullptr;
}

// One list of blobs, one layer, over an area of W x H at (x0, y0).
void draw_blobs(render_state& r, blob_overlay_data_t** list, int layer, int W, int H, int x0, int y0)
{
    video_compose_t* c = r.c;
    // Without a blob surface callback, no blob in the list is drawn and no miss count changes.
    if (c->get_blob_surface == nullptr || W <= 0 || H <= 0)
        return;
    // At most one blob is removed per call: the slot of the last blob missed more than twice in a
    // row. The list is changed only after the walk, so the loop's next pointers stay valid.
    bool remove = false;
    uint64_t remove_slot = 0;
    for (blob_overlay_data_t* b = *list; b != nullptr; b = b->next) {
        if (b->z != layer)
            continue;
        // Each lookup yields a surface that is destroyed at the end of the iteration. A null
        // result counts as a miss, and any successful lookup resets miss_count, even when the blob
        // is then not drawn.
        videosurface_t* s = c->get_blob_surface(c->blob_context, b->handle);
        if (s == nullptr) {
            b->miss_count++;
            if (b->miss_count > 2) {
                remove = true;
                remove_slot = b->slot;
            }
            continue;
        }
        // The position and alpha controls are stepped to sample_time divided by 90 before their
        // values are read.
        const uint64_t ms = c->sample_time / 90;
        b->x_control.run(ms);
        b->y_control.run(ms);
        b->alpha_control.run(ms);
        const int64_t x = b->x_control.value, y = b->y_control.value;
        // Positions are in 1/256 of a reference-frame pixel, and a blob starting at or past the
        // reference frame's right or bottom edge is skipped. For example, reference width 1280, W
        // 640 and x 25600 (100 reference pixels) give px 12800, which is 50 output pixels in the
        // same 1/256 units.
        if (x < int64_t(b->reference_width) * 256 && y < int64_t(b->reference_height) * 256) {
            const int64_t px = int64_t(W) * x / b->reference_width;
            const int64_t py = int64_t(H) * y / b->reference_height;
            // Size scales by W over reference_width, is capped at 1<<20 before narrowing to int,
            // is rounded up to A and is never below A. For example, W 640, reference width 1280,
            // blob width 101 and A 2 give 50.
            const int sw = std::max<int>(
                r.A, align_up(int(std::min<int64_t>(int64_t(W) * s->width / b->reference_width, 1 << 20)), r.A));
            const int sh = std::max<int>(
                r.A, align_up(int(std::min<int64_t>(int64_t(H) * s->height / b->reference_height, 1 << 20)), r.A));
            // A reference frame far smaller than the blob asks for a size no
            // picture can have: such a blob is not drawn.
            const bool drawable = int64_t(W) * s->width / b->reference_width <= 4096 &&
                                  int64_t(H) * s->height / b->reference_height <= 4096 &&
                                  videosurface_validate_dimensions(videosurface_pixel_format_t(s->fmt), sw, sh);
            // Drawn only if some part of it lies right of and below the area's origin.
            if (drawable && x + int64_t(sw) * 256 > 0 && y + int64_t(sh) * 256 > 0) {
                videosurface_t* scaled = videosurface_scale(s, sw, sh, scale_options(c));
                zq_media_assertf(scaled != nullptr, "surf_scale!=0");
                int alpha = std::clamp(b->alpha_control.value, 0, 255);
                // The blob is hidden while sample_time modulo the period is at most half the
                // period; a period of 1000 hides it for remainders 0 to 500.
                if (b->blink_period != 0 && c->sample_time % b->blink_period <= b->blink_period / 2)
                    alpha = 0;
                // The destination is in 1/256 pixel units, so the area origin is multiplied by
                // 256.
                compose_queue_post_op_surface_copy_subpixel(r.q, 0, 0, int(int64_t(x0) * 256 + px),
                                                            int(int64_t(y0) * 256 + py), sw, sh, scaled,
                                                            uint8_t(alpha), 0);
                videosurface_destroy(scaled);
            }
        }
        b->miss_count = 0;
        videosurface_destroy(s);
    }
    if (remove) {
        // Walking a pointer to each link lets the head be unlinked without a special case.
        for (blob_overlay_data_t** at = list; *at != nullptr; at = &(*at)->next)
            if ((*at)->slot == remove_slot) {
                // Unlinked and freed like a removal by the caller.
                blob_overlay_data_t* b = *at;
                *at = b->next;
                // next is cleared so that b is handed to free_blobs standing alone.
                b->next = nullptr;
                free_blobs(c, &b);
                break;
            }
    }
}

// The previous frame's bitmap is destroyed first, so p->text_bitmap holds only what this call
// produced, or null. When get_bitmap returns null for present text, the frame is marked
// text_pending. The offset from get_bitmap is kept on the pane and added to the window origin,
// rounded down to A.
void draw_text(render_state& r, compose_pane_t* p, int wx, int wy, uint8_t copy_flag)
{
    video_compose_t* c = r.c;
    videosurface_safe_destroy(&p->text_bitmap, false);
    if (p->text == nullptr || c->text_decider == nullptr || c->text_ops->get_bitmap == nullptr)
        return;
    int tx = 0, ty = 0;
    p->text_bitmap = c->text_ops->get_bitmap(c->text_decider, p->text, &tx, &ty);
    if (p->text_bitmap == nullptr) {
        r.text_pending = true;
        return;
    }
    p->text_x = int16_t(tx);
    p->text_y = int16_t(ty);
    compose_queue_post_op_surface_copy(r.q, 0, 0, align_down(wx + tx, r.A), align_down(wy + ty, r.A),
                                       p->text_bitmap->width, p->text_bitmap->height, p->text_bitmap, p->alpha,
                                       copy_flag);
}

// Borders are four solid bars unless the receiver draws them. border_exclude bits 1, 2, 4 and 8
// drop the left, right, top and bottom sides, and 15 drops all of them. Highlight style 0 replaces
// the colour and thickness, while style 1 keeps any normal border and adds a bar along the bottom.
void draw_borders(render_state& r, compose_pane_t* p, int wx, int wy, int ww, int wh)
{
    video_compose_t* c = r.c;
    if (video_compose_receiver_draws_borders(c))
        return;
    if (!(p->border || p->highlight_border) || p->border_exclude == 15)
        return;
    int t = c->border_thickness;
    uint32_t code = c->border_colour;
    bool draw = p->border;
    bool bar = false;
    if (p->highlight_border && c->highlight_border_style == 0) {
        code = c->highlight_border_colour;
        t = c->highlight_border_scaled;
        draw = true;
    } else if (p->highlight_border && c->highlight_border_style == 1) {
        bar = true;
    }
    const bool align = !c->border_ignore_alignment;
    // With alignment, the thickness rounds up to A; 3 with A 2 becomes 4.
    if (align)
        t = align_up(t, r.A);
    const uint8_t ex = p->border_exclude;
    int x0 = wx, y0 = wy, x1 = wx + ww, y1 = wy + wh;
    // External borders lie wholly outside the window. Centred ones straddle it: t 5 without
    // alignment moves the left and top edges out by 2 and the right and bottom edges out by 3. Any
    // other style stays inside the window.
    if (c->border_style == VIDEO_COMPOSE_BORDER_EXTERNAL) {
        if (!(ex & 1))
            x0 -= t;
        if (!(ex & 2))
            x1 += t;
        if (!(ex & 4))
            y0 -= t;
        if (!(ex & 8))
            y1 += t;
    } else if (c->border_style == VIDEO_COMPOSE_BORDER_CENTRED) {
        const int lo = align ? align_down(t / 2, r.A) : t / 2;
        const int hi = align ? align_up((t + 1) / 2, r.A) : (t + 1) / 2;
        if (!(ex & 1))
            x0 -= lo;
        if (!(ex & 2))
            x1 += hi;
        if (!(ex & 4))
            y0 -= lo;
        if (!(ex & 8))
            y1 += hi;
    }
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, r.frame_w);
    y1 = std::min(y1, r.frame_h);
    if (x1 <= x0 || y1 <= y0)
        return;
    // After clipping to the frame, the thickness is capped at the box size. Side bars of height
    // y1-y0-2t can then be zero or less, and solid drops them.
    t = std::min({t, x1 - x0, y1 - y0});
    if (draw) {
        if (!(ex & 4))
            solid(r, x0, y0, x1 - x0, t, code);
        if (!(ex & 8))
            solid(r, x0, y1 - t, x1 - x0, t, code);
        // Side bars start below the top bar and end above the bottom bar, so corners are painted
        // once.
        if (!(ex & 1))
            solid(r, x0, y0 + t, t, y1 - y0 - 2 * t, code);
        if (!(ex & 2))
            solid(r, x1 - t, y0 + t, t, y1 - y0 - 2 * t, code);
    }
    if (bar && !(ex & 8)) {
        // The highlight bar's height rounds up to A and is capped at the box height.
        int bh = c->highlight_border_scaled;
        if (align)
            bh = align_up(bh, r.A);
        bh = std::min(bh, y1 - y0);
        solid(r, x0, y1 - bh, x1 - x0, bh, c->highlight_border_colour);
    }
}

// A text box of the heads-up display: built-in font on a translucent panel.
void hud_box(render_state& r, const char* text, int x, int y)
{
    int tw = 0, th = 0;
    picofont_get_extent(text, &tw, &th);
    // Adding 7 and clearing bit 0 leaves room for the 3-pixel inset and gives an even size, capped
    // at 1024; text 50 wide gives a box 56 wide.
    const int w = std::min(1024, (tw + 7) & ~1), h = std::min(1024, (th + 7) & ~1);
    if (w <= 0 || h <= 0)
        return;
    videosurface_t* box = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, VIDEOSURFACE_FLAG_ALPHA);
    if (box == nullptr)
        return;
    // The panel surface exists only for this call and is destroyed once its copy is posted.
    videosurface_clear(box, 0xff808000u, 192);
    picofont_write_string(box, text, 3, 3, 0);
    compose_queue_post_op_surface_copy(r.q, 0, 0, align_down(x, r.A), align_down(y, r.A), w, h, box, 255, 1);
    videosurface_destroy(box);
}

// A content pane under the receiver content layout: scaled to the content
// size and copied at the content position, clipped to the canvas.
void draw_content_pane(render_state& r, compose_pane_t* p)
{
    const video_compose_receiver_state& rs = r.c->receiver;
    videosurface_t* scaled =
        videosurface_scale(p->surf, rs.layout_content_width, rs.layout_content_height, scale_options(r.c));
    zq_media_assertf(scaled != nullptr, "surf_scale!=0");
    // A negative content position crops the scaled picture instead of moving the destination. For
    // example, x -10 with content width 1300 and canvas 1280 gives src_x 10, dst_x 0 and w
    // min(1290, 1280) = 1280; every copy coordinate is then rounded down to A.
    const int src_x = std::max(0, -rs.layout_content_x), src_y = std::max(0, -rs.layout_content_y);
    const int dst_x = std::max(0, rs.layout_content_x), dst_y = std::max(0, rs.layout_content_y);
    const int w = std::min(rs.layout_content_width - src_x, rs.canvas_width - dst_x);
    const int h = std::min(rs.layout_content_height - src_y, rs.canvas_height - dst_y);
    if (w > 0 && h > 0)
        compose_queue_post_op_surface_copy(r.q, align_down(src_x, r.A), align_down(src_y, r.A),
                                           align_down(dst_x, r.A), align_down(dst_y, r.A), align_down(w, r.A),
                                           align_down(h, r.A), scaled, p->alpha, 0);
    videosurface_destroy(scaled);
}

// Scales the pane's picture to surface_width x surface_height and centres it in the window,
// cropping it where it is larger. It fills the leftover bands with background_colour, then draws
// blobs of layers 0 and 1 and the text inside a clip to the window. Borders and the heads-up box
// are drawn after the clip is reset.
void draw_pane(render_state& r, compose_pane_t* p, uint64_t now)
{
    video_compose_t* c = r.c;
    if (p->content && c->receiver.content_layout) {
        draw_content_pane(r, p);
        return;
    }
    const video_compose_pane_location_data& l = p->location;
    videosurface_t* s = p->surf;
    videosurface_validate(s);
    const int sw = l.surface_width, sh = l.surface_height;
    videosurface_t* scaled = videosurface_scale(s, sw, sh, scale_options(c));
    zq_media_assertf(scaled != nullptr, "surf_scale!=0");
    int wx = l.window_x, wy = l.window_y;
    // Panes not marked significant are shifted by the receiver's dock offset.
    if (!p->significant) {
        wx += c->receiver.dock_dx;
        wy += c->receiver.dock_dy;
    }
    const int ww = l.window_width, wh = l.window_height;
    // The centring offset is rounded up to A; window 640 and surface 480 with A 16 give dx 80. A
    // negative offset crops both sides: sw 800 and dx -80 give src_x 80 and cw 640.
    const int dx = align_up((ww - sw) / 2, r.A), dy = align_up((wh - sh) / 2, r.A);
    int src_x = 0, src_y = 0, dst_x = wx, dst_y = wy, cw = sw, ch = sh;
    if (dx < 0) {
        src_x = -dx;
        cw = sw + 2 * dx;
    } else {
        dst_x = wx + dx;
    }
    if (dy < 0) {
        src_y = -dy;
        ch = sh + 2 * dy;
    } else {
        dst_y = wy + dy;
    }
    // The copy is also capped at the window's right and bottom edges.
    cw = std::min(cw, wx + ww - dst_x);
    ch = std::min(ch, wy + wh - dst_y);
    videosurface_check_rectangle_alignment({int16_t(wx), int16_t(wy), int16_t(ww), int16_t(wh)}, r.A);
    videosurface_check_rectangle_alignment({int16_t(src_x), int16_t(src_y), int16_t(cw), int16_t(ch)}, r.A);
    videosurface_check_coordinate_alignment({int16_t(dst_x - wx), int16_t(dst_y - wy)}, r.A);
    set_clip(r, wx, wy, ww, wh);

    // For a large pane whose picture has fewer pixels than its original, a new ssrc restarts the
    // switch-up timer. Until switch_up_delay has passed, hold_for_switch_up is set for this frame;
    // each render clears it first.
    if (p->large) {
        const uint32_t fw = s->metadata.original_width, fh = s->metadata.original_height;
        if (fw != 0 && fh != 0 && uint64_t(s->width) * s->height < uint64_t(fw) * fh) {
            if (s->metadata.ssrc != c->switch_up_ssrc) {
                c->switch_up_ssrc = s->metadata.ssrc;
                c->switch_up_start = now;
            }
            if (now - c->switch_up_start < c->usage_hint.switch_up_delay)
                c->hold_for_switch_up = true;
        }
    }
    // The four bands lie above, below, left of and right of the copied rectangle; empty ones are
    // dropped by solid.
    if (p->background_colour != 0) {
        solid(r, wx, wy, ww, dst_y - wy, p->background_colour);
        solid(r, wx, dst_y + ch, ww, wy + wh - dst_y - ch, p->background_colour);
        solid(r, wx, dst_y, dst_x - wx, ch, p->background_colour);
        solid(r, dst_x + cw, dst_y, wx + ww - dst_x - cw, ch, p->background_colour);
    }
    if (cw > 0 && ch > 0)
        compose_queue_post_op_surface_copy(r.q, src_x, src_y, dst_x, dst_y, cw, ch, scaled, p->alpha, 0);
    // Blobs are placed over the scaled pane size from the centred picture origin, not over the
    // whole window.
    for (int layer = 0; layer < 2; layer++)
        draw_blobs(r, &p->input_blobs, layer, int(p->scaled_width), int(p->scaled_height), wx + dx, wy + dy);
    draw_text(r, p, wx, wy, 0);
    compose_queue_reset_clip_window(r.q);
    draw_borders(r, p, wx, wy, ww, wh);
    if (video_compose_hud_enabled()) {
        char text[512];
        snprintf(text, sizeof(text),
                 "pane %d\nfmt %s res %dx%d par %d:%d%s %s\norig %dx%d par %d:%d mf %08x\nscale->%dx%d\ncrop %dx%d "
                 "at %d,%d\ncopy dst %d,%d\nlpu %d:%dx%d\npbch %dx%d\n%s",
                 p->index, pixel_format_name(s->fmt), s->width, s->height, s->metadata.par.num, s->metadata.par.den,
                 (s->metadata.flags & VIDEOSURFACE_METADATA_PAR_GUESSED) ? " made up" : "", p->border ? "b" : "",
                 s->metadata.original_width, s->metadata.original_height, s->metadata.original_par.num,
                 s->metadata.original_par.den, s->metadata.flags, sw, sh, cw, ch, src_x, src_y, dst_x, dst_y,
                 int(p->has_usage), p->usage_width, p->usage_height, p->backchannel.max_width,
                 p->backchannel.max_height, "");
        int tw = 0, th = 0;
        picofont_get_extent(text, &tw, &th);
        // This repeats hud_box's width so the box sits 8 pixels inside the copied picture's
        // top-right corner, clamped at the left edge.
        const int bw = std::min(1024, (tw + 7) & ~1);
        hud_box(r, text, std::max(0, dst_x + cw - 8 - bw), dst_y + 8);
    }
    r.drawn_area += uint64_t(ww) * wh;
    videosurface_destroy(scaled);
}

void display_region(render_state& r, int out_w, int out_h)
{
    video_compose_t* c = r.c;
    // Acts only when both a display hint and a display region are known.
    if (!(c->display_hint_set && c->display_region_set))
        return;
    const double dw = double((c->display_hint[0] + 1) & ~1), dh = double((c->display_hint[1] + 1) & ~1);
    if (dw <= 0 || dh <= 0)
        return;
    // f is the larger ratio, so the hint, rounded up to even sizes, covers the output on both
    // axes; ox and oy are half the overflow. A hint of 1920x1080 into 1280x720 gives f 2/3 and no
    // overflow.
    const double f = dh * out_w < dw * out_h ? double(out_h) / dh : double(out_w) / dw;
    const int ox = int((dw * f - out_w) / 2), oy = int((dh * f - out_h) / 2);
    zq_media_assertf((ox & ~0x3) == 0 || (oy & ~0x3) == 0,
                     "((surface_offset_x&(~0x3))==0) || ((surface_offset_y&(~0x3))==0)");
    // The scaled region grows by a 32-pixel margin on each side and out to a 16-pixel grid. With f
    // 2/3, region x 300 and w 600 give ux 168, x0 160 and x1 640.
    const double ux = c->display_region_x * f - ox - 32, uy = c->display_region_y * f - oy - 32;
    const int x0 = int(std::floor(ux / 16)) * 16, y0 = int(std::floor(uy / 16)) * 16;
    const int x1 = int(std::ceil((ux + c->display_region_w * f + 64) / 16)) * 16;
    const int y1 = int(std::ceil((uy + c->display_region_h * f + 64) / 16)) * 16;
    // The left and right bands cover only the box's rows inside the frame; the top and bottom
    // bands paint the full width.
    const int ya = std::max(y0, 0), yb = std::min(y1, out_h);
    if (x0 > 0)
        solid(r, 0, ya, x0, yb - ya, c->background_colour);
    if (out_w > x1)
        solid(r, x1, ya, out_w - x1, yb - ya, c->background_colour);
    if (y0 > 0)
        solid(r, 0, 0, out_w, y0, c->background_colour);
    if (out_h > y1)
        solid(r, 0, y1, out_w, out_h - y1, c->background_colour);
    region_of_interest_t roi = {};
    roi.valid = 1;
    roi.include = 1;
    roi.left = int16_t(x0);
    roi.right = int16_t(x1);
    roi.top = int16_t(y0);
    roi.bottom = int16_t(y1);
    c->display_roi = roi;
}

} // namespace

// Returns the picture from compose_queue_end_frame and reports through text_pending whether any
// pane text was not ready. display_roi and hold_for_switch_up are cleared first, so each frame
// sets them afresh.
videosurface_t* video_compose_render(video_compose_t* c, videosurface_pixel_format_t fmt, int A, int out_w, int out_h,
                                     bool* text_pending)
{
    render_state r = {c, c->compose_queue, fmt, A, c->extent.width, c->extent.height, false, 0};
    c->display_roi = {};
    const uint64_t now = media_clock_90khz(c->clock);
    compose_queue_start_frame(r.q, fmt, r.frame_w, r.frame_h, COMPOSE_QUEUE_FLAG_ALLOW_PASSTHROUGH);
    c->hold_for_switch_up = false;
    // grey_background overrides the configured background colour code.
    const uint32_t bg = c->receiver.grey_background ? 5 : c->background_colour;
    // The band is frame_h * dock_size / dock_denominator: 720, 3 and 4 give 540 rows of
    // background, with the rest in the dock colour.
    if (c->dock && c->dock_denominator != 0) {
        const int band =
            int(std::clamp<int64_t>(int64_t(r.frame_h) * c->dock_size / c->dock_denominator, 0, r.frame_h));
        solid(r, 0, 0, r.frame_w, band, bg, 1);
        solid(r, 0, band, r.frame_w, r.frame_h - band, c->dock_colour, 1);
    } else {
        solid(r, 0, 0, r.frame_w, r.frame_h, bg, 1);
    }
    // Panes by ascending layer from 0; negative layers are never drawn.
    int layer = 0;
    // Each pass draws one layer's panes in slot order and finds the smallest layer above it. Equal
    // layers therefore keep slot order, and the loop runs once per distinct layer.
    for (;;) {
        int next = INT32_MAX;
        for (compose_pane_t* p : c->panes) {
            if (p == nullptr)
                continue;
            if (p->layer == layer && !p->transparent && p->render)
                draw_pane(r, p, now);
            if (p->layer > layer)
                next = std::min<int>(next, p->layer);
        }
        if (next == INT32_MAX)
            break;
        layer = next;
    }
    // Transparent panes contribute only their text, clipped to their window, after all other
    // panes.
    for (compose_pane_t* p : c->panes) {
        if (p == nullptr || !p->transparent || !p->render)
            continue;
        const video_compose_pane_location_data& l = p->location;
        set_clip(r, l.window_x, l.window_y, l.window_width, l.window_height);
        draw_text(r, p, l.window_x, l.window_y, 1);
        compose_queue_reset_clip_window(r.q);
    }
    for (int z = 0; z < 2; z++)
        draw_blobs(r, &c->blobs, z, out_w, out_h, 0, 0);
    if (video_compose_hud_enabled()) {
        char text[512];
        const uint32_t bgv = colour(r, c->background_colour);
        snprintf(text, sizeof(text),
                 "%s\nfmt %s res %dx%d par %d:%d%s\nextent x=%d y=%d w=%d h=%d\nhint %dx%d\nactpix %f\nbg col %08x "
                 "(%d)",
                 c->name, pixel_format_name(fmt), out_w, out_h, c->report_par_x, c->report_par_y,
                 c->par_guessed ? " made up" : "", c->extent.x, c->extent.y, c->extent.width, c->extent.height,
                 c->display_size[0], c->display_size[1], double(r.drawn_area) / 921600.0, bgv,
                 int(c->background_colour));
        hud_box(r, text, 8, 8);
        // Bit 5 of hud_count switches the corner colour every 32 frames drawn with the heads-up
        // display.
        const uint32_t corner = (c->hud_count & 32) ? 3 : 2;
        c->hud_count++;
        solid(r, 0, 0, 4, 4, corner, 1);
        solid(r, r.frame_w - 4, 0, 4, 4, corner, 1);
        solid(r, 0, r.frame_h - 4, 4, 4, corner, 1);
        solid(r, r.frame_w - 4, r.frame_h - 4, 4, 4, corner, 1);
    }
    // Runs last, so its blanking also covers panes, blobs and the heads-up display.
    display_region(r, out_w, out_h);
    videosurface_t* out = compose_queue_end_frame(r.q, nullptr, nullptr);
    zq_media_assertf(out != nullptr, "surf");
    *text_pending = r.text_pending;
    return out;
}
