// Pane geometry: each pane's window in the output, the fitted (padded or
// cropped) picture, what the pane asks of its producer, its location record,
// and the extent that the panes cover.
#include <algorithm>
#include <cmath>

#include "media/video/video_compose/video_compose_internal.h"

using namespace video_compose_detail;

namespace {

// Takes a border gap only for a bordered pane when the receiver layout flag and remote flag bit 1
// are both set. It is not taken in the case video_compose_mode_a tests for: a type 1 record held
// with receiver flag bit 1.
bool border_gap(const video_compose_t* c, const compose_pane_t* p)
{
    return p->border && c->receiver_layout_flag && (c->remote_flags & 1) != 0 &&
           !(c->receiver.type1_held && (c->receiver.receiver_flags & 1) != 0);
}

// Grows c->extent to the bounding box of itself and the rectangle, ignoring empty rectangles. For
// example, extent {0,0,100,50} plus (80,40,40,20) becomes {0,0,120,60}. The current extent is
// always part of the union, so whatever it holds before the first call is kept.
void extent_add(video_compose_t* c, int x, int y, int w, int h)
{
    if (w <= 0 || h <= 0)
        return;
    const int x0 = std::min<int>(c->extent.x, x);
    const int y0 = std::min<int>(c->extent.y, y);
    const int x1 = std::max<int>(c->extent.x + c->extent.width, x + w);
    const int y1 = std::max<int>(c->extent.y + c->extent.height, y + h);
    c->extent = {int16_t(x0), int16_t(y0), int16_t(x1 - x0), int16_t(y1 - y0)};
}

// Reports a location change when the signature differs from the last pass or passes_since_report
// exceeds 120. This function never resets that counter, so once it passes 120 every call reports a
// change; it sets text_changed but never clears it.
void signature_rule(compose_pane_t* p)
{
    p->passes_since_report++;
    const uint32_t sig = video_compose_location_signature(&p->location);
    if (sig != p->location_signature || p->passes_since_report > 120) {
        p->location_changed = true;
        p->text_changed = true;
    } else {
        p->location_changed = false;
    }
    p->location_signature = sig;
}

} // namespace

uint32_t video_compose_location_signature(const video_compose_pane_location_data* l)
{
    // Copies the record into words rather than reading it in place, and the static_assert keeps
    // the word count exact. Starting from the index, each step rotates the hash right by 7 bits
    // and xors in the next word, so the same words in another order give another signature.
    uint32_t words[sizeof(*l) / 4];
    static_assert(sizeof(*l) % 4 == 0, "location record of whole words");
    memcpy(words, l, sizeof(words));
    uint32_t h = l->index;
    for (uint32_t w : words)
        h = ((h << 25) | (h >> 7)) ^ w;
    return h;
}

// Turns the pane's fractional placement into a pixel window in a W x H output, with edges rounded
// up to A. Under receiver layout, outside the display variant, the right edge is the left edge
// plus the rounded width, so equal-sized panes get equal widths. Otherwise both edges are rounded
// on their own, so neighbours share an edge exactly. The result is clipped to the output, then
// capped when both caps are nonzero.
void compose_pane_rectangle(video_compose_t* c, compose_pane_t* p, int W, int H, int A, int* ox, int* oy, int* ow,
                            int* oh, int cap_width, int cap_height, bool display_variant)
{
    int x = align_up(W * p->x / p->x_denominator, A);
    int y = align_up(H * p->y / p->y_denominator, A);
    int right, bottom;
    if (c->receiver_layout && !display_variant) {
        right = x + align_up(W * p->width / p->x_denominator, A);
        bottom = y + align_up(H * p->height / p->y_denominator, A);
    } else {
        right = align_up(W * (p->x + p->width) / p->x_denominator, A);
        bottom = align_up(H * (p->y + p->height) / p->y_denominator, A);
    }
    x = std::max(x, 0);
    y = std::max(y, 0);
    int w = std::min(W, right) - x;
    int h = std::min(H, bottom) - y;
    if (cap_width != 0 && cap_height != 0) {
        w = std::min(w, align_up(cap_width, A));
        h = std::min(h, align_up(cap_height, A));
    }
    // With a border gap the window is inset by g on the left and top, and its far edges are
    // stretched by m before rounding. With A = 16, outside the display variant, x = 0 and w = 640
    // give nx = 2 and nw = min(W, 656) - 2 - 2 = 652.
    if (border_gap(c, p)) {
        const int g = display_variant ? 6 : 2;
        const int m = display_variant ? 3 : 1;
        const int back = display_variant ? 3 : 1;
        const int nx = x - back < 0 ? g : g + align_up(x - back, A);
        const int ny = y - back < 0 ? g : g + align_up(y - back, A);
        const int nw = std::min(W, align_up(x + w + m, A)) - g - nx;
        const int nh = std::min(H, align_up(y + h + m, A)) - g - ny;
        x = nx;
        y = ny;
        w = nw;
        h = nh;
    }
    *ox = x;
    *oy = y;
    *ow = w;
    *oh = h;
}

// Fits the pane's picture into the window. The width is corrected by the ratio of the picture's
// pixel aspect to the output's (1 if either part is zero), then both sides are scaled by s, which
// pad_factor blends between fitting (padding) and filling (cropping). For a 640x360 window and a
// 640x480 picture, sx = 1 and sy = 0.75, so pad_factor 1 gives 480x360 and 0 gives 640x480.
void pane_calc_2(video_compose_t* c, compose_pane_t* p, int W, int H, int A, aspect_ratio output_par, int* x, int* y,
                 int* w, int* h, int* osw, int* osh, int* sw_copy, int* sh_copy, float* ofw, float* ofh,
                 bool no_upscale)
{
    (void)c;
    videosurface_t* P = p->surf;
    zq_media_assertf(P != nullptr, "pane_surf");
    const aspect_ratio k_ratio = aspect_ratio_divide(P->metadata.par, output_par);
    const float k = k_ratio.num == 0 || k_ratio.den == 0 ? 1.0f : float(k_ratio.num) / float(k_ratio.den);
    const float pw = float(P->width) * k;
    const float sx = float(*w) / pw, sy = float(*h) / float(P->height);
    const float f = p->pad_factor;
    const float s = f * std::min(sx, sy) + (1 - f) * std::max(sx, sy);
    // The scaled size is floored at 16 per side, then shrunk by a quarter at a time until neither
    // side exceeds 4096.
    float fw = std::max(pw * s, 16.0f), fh = std::max(float(P->height) * s, 16.0f);
    while (fw > 4096 || fh > 4096) {
        fw *= 0.75f;
        fh *= 0.75f;
    }
    int sw = align_up(int(fw), A), sh = align_up(int(fh), A);
    // A rounded size within 2 pixels of the window is taken as the window size, so a near fit
    // fills it exactly.
    if (std::abs(sw - *w) < 3)
        sw = *w;
    if (std::abs(sh - *h) < 3)
        sh = *h;
    // The optional copies get the scaled size before any no_upscale limit below changes it.
    if (sw_copy != nullptr)
        *sw_copy = sw;
    if (sh_copy != nullptr)
        *sh_copy = sh;
    // Without no_upscale, spacing crops shrink the window on both sides by an amount given per
    // 1920 columns or 1080 rows: spacing_crop_x 48 at W = 1280 and A = 16 gives j = 32. The
    // horizontal inset applies only while the window is wider than twice j, the vertical one while
    // the window is at least twice j tall.
    if (!no_upscale) {
        if (p->spacing_crop_x != 0) {
            const int j = align_up(W * p->spacing_crop_x / 1920, A);
            if (2 * j < *w) {
                *x += j;
                *w -= 2 * j;
            }
        }
        if (p->spacing_crop_y != 0) {
            const int j = align_up(H * p->spacing_crop_y / 1080, A);
            if (*h >= 2 * j) {
                *y += j;
                *h -= 2 * j;
            }
        }
    } else {
        int lw = P->width, lh = P->height;
        // The picture's own size is the upscale limit. It is lowered to the usage size for a
        // non-content pane that pads almost fully and has a nonzero usage.
        if (p->has_usage && !p->content && p->pad_factor > 0.99f && p->usage_width != 0 && p->usage_height != 0) {
            lw = std::min<int>(lw, p->usage_width);
            lh = std::min<int>(lh, p->usage_height);
        }
        const int w0 = *w, h0 = *h;
        // When the scaled picture exceeds the limit, the window and the scaled size shrink by the
        // same ratio: a 640 window with sw 640 and lw 320 becomes w 320 and sw 320.
        if (sw > lw) {
            *w = *w * lw / sw;
            *h = lw * *h / sw;
            sh = lw * sh / sw;
            sw = lw;
        }
        if (sh > lh) {
            *w = lh * *w / sh;
            *h = lh * *h / sh;
            sw = lh * sw / sh;
            sh = lh;
        }
        sw = align_up(sw, A);
        sh = align_up(sh, A);
        *w = align_up(*w, A);
        *h = align_up(*h, A);
        // The shrunk window moves toward the centre: a pane whose left or top edge lies in the
        // first half moves by the amount lost, keeping its right or bottom edge in place.
        if (p->x < p->x_denominator / 2)
            *x += w0 - *w;
        if (p->y < p->y_denominator / 2)
            *y += h0 - *h;
    }
    *osw = sw;
    *osh = sh;
    *ofw = fw;
    *ofh = fh;
}

// Decides one pane's window, fitted picture, producer request and location record for a pass. Each
// early exit leaves render false and keeps the window reached so far: invalid fractions keep the
// full output, while an empty window or a missing surface keep the computed window.
void video_compose_decide_pane_geometry(video_compose_t* c, aspect_ratio output_par, compose_pane_t* p, int A, int W,
                                        int H, bool display_variant, bool no_upscale)
{
    zq_media_assertf(!p->transparent, "!pane->transparent");
    video_compose_pane_location_data& l = p->location;
    l.window_x = 0;
    l.window_y = 0;
    l.window_width = int16_t(W);
    l.window_height = int16_t(H);
    if (p->x_denominator <= 0 || p->y_denominator <= 0 || p->width <= 0 || p->height <= 0) {
        p->render = false;
        return;
    }
    int cap_w = 0, cap_h = 0, dx = 0, dy = 0;
    // The display variant computes the window at display size with alignment 1 and uses its width
    // and height as caps on the output window; its position is unused.
    if (display_variant)
        compose_pane_rectangle(c, p, c->display_size[0], c->display_size[1], 1, &dx, &dy, &cap_w, &cap_h, 0, 0, true);
    int x, y, w, h;
    compose_pane_rectangle(c, p, W, H, A, &x, &y, &w, &h, cap_w, cap_h, false);
    if (w <= 0 || h <= 0) {
        p->render = false;
        return;
    }
    l.window_x = int16_t(x);
    l.window_y = int16_t(y);
    l.window_width = int16_t(w);
    l.window_height = int16_t(h);
    if (p->surf == nullptr) {
        p->render = false;
        return;
    }
    videosurface_validate(p->surf);
    int sw, sh;
    float fw, fh;
    pane_calc_2(c, p, W, H, A, output_par, &x, &y, &w, &h, &sw, &sh, nullptr, nullptr, &fw, &fh, no_upscale);

    // Content panes under the receiver content layout skip this request;
    // video_compose_place_content_pane sets their maximum size instead.
    const bool content_layout_pane = p->content && c->receiver.content_layout;
    if (!content_layout_pane) {
        zq_lock(&c->lock);
        video_backchannel_data_t& b = p->backchannel;
        b.max_size_present = 1;
        b.consumer_count_present = c->downstream_count_present;
        b.num_consumers = c->consumer_count;
        b.passthrough_active = c->follow_source;
        int want_w, want_h;
        // A non-content pane with usage asks for the usage size and count, and zero delay with a
        // display in use asks for the whole display. Otherwise the pane asks for its share of a
        // reference size, rounded like its window.
        if (p->has_usage && !p->content) {
            b.consumer_count_present = 1;
            want_w = p->usage_width;
            want_h = p->usage_height;
            b.num_consumers = p->usage_count;
        } else if (c->zero_delay && c->display_in_use) {
            want_w = c->display_size[0];
            want_h = c->display_size[1];
        } else {
            int64_t rw, rh;
            if (c->display_in_use) {
                rw = c->display_size[0];
                rh = c->display_size[1];
            } else if (p->content) {
                // Content uses a 1920x1200 reference when the output has no more pixels than that,
                // and the output size otherwise.
                rw = int64_t(W) * H <= 1920 * 1200 ? 1920 : W;
                rh = int64_t(W) * H <= 1920 * 1200 ? 1200 : H;
            } else {
                rw = W;
                rh = H;
                // A non-square output pixel aspect enlarges the reference: 4:3 at W = 1280 gives
                // rw 1706, while 3:4 scales the height by 4/3 instead.
                if (output_par.num != output_par.den && output_par.num != 0 && output_par.den != 0) {
                    if (output_par.den < output_par.num)
                        rw = rw * output_par.num / output_par.den;
                    else
                        rh = rh * output_par.den / output_par.num;
                }
            }
            want_w = align_up(int(rw * (p->x + p->width) / p->x_denominator), A) -
                     align_up(int(rw * p->x / p->x_denominator), A);
            want_h = align_up(int(rh * (p->y + p->height) / p->y_denominator), A) -
                     align_up(int(rh * p->y / p->y_denominator), A);
        }
        b.max_width = uint16_t(std::clamp(want_w, 0, 65535));
        b.max_height = uint16_t(std::clamp(want_h, 0, 65535));
        // The maximum bit rate defaults to 20000000 and drops to the optimized rate when that is
        // on. It is marked present only if a hint or the optimized rate set it.
        uint32_t limit = c->bit_rate_hint_set ? c->bit_rate_hint : 20000000;
        if (c->optimized_bandwidth)
            limit = std::min(limit, c->optimized_bit_rate);
        b.max_bit_rate = limit;
        b.max_bit_rate_present = c->bit_rate_hint_set || c->optimized_bandwidth;
        b.stable_bit_rate = c->stable_bit_rate_hint;
        b.stable_bit_rate_present = c->stable_bit_rate_hint_set;
        zq_unlock(&c->lock);
    }

    // The window is written again because pane_calc_2 may have cropped or shrunk it.
    l.window_x = int16_t(x);
    l.window_y = int16_t(y);
    l.window_width = int16_t(w);
    l.window_height = int16_t(h);
    // Scaled pictures of at most 16 wide or 8 high are not rendered, though the window is kept.
    if (sw <= 16 || sh <= 8) {
        p->render = false;
        return;
    }
    l.compose_width = uint16_t(W);
    l.compose_height = uint16_t(H);
    l.surface_width = int16_t(sw);
    l.surface_height = int16_t(sh);
    // Centres the scaled picture in the window and snaps it down to A: window x 0, width 640, sw
    // 480 and A 16 give surface_x 80. A picture wider than the window gets a negative offset and
    // is cropped.
    l.surface_x = int16_t(align_down(x + align_up((w - sw) / 2, A), A));
    l.surface_y = int16_t(align_down(y + align_up((h - sh) / 2, A), A));
    l.source_width = uint16_t(p->surf->width);
    l.source_height = uint16_t(p->surf->height);
    l.logical_x = l.window_x;
    l.logical_y = l.window_y;
    l.logical_width = l.window_width;
    l.logical_height = l.window_height;
    signature_rule(p);
    p->scaled_width = fw;
    p->scaled_height = fh;

    if (content_layout_pane) {
        video_compose_place_content_pane(c, p, A);
        p->render = true;
        return;
    }
    // The visible part of the picture widens the extent.
    const int vx0 = std::max<int>(l.window_x, l.surface_x), vy0 = std::max<int>(l.window_y, l.surface_y);
    const int vx1 = std::min<int>(l.window_x + l.window_width, l.surface_x + l.surface_width);
    const int vy1 = std::min<int>(l.window_y + l.window_height, l.surface_y + l.surface_height);
    extent_add(c, vx0, vy0, vx1 - vx0, vy1 - vy0);

    // The display variant replaces the logical rectangle with the visible part of the picture
    // fitted at display size, with square pixels, alignment 1 and upscaling allowed.
    if (display_variant) {
        int wx, wy, ww, wh;
        compose_pane_rectangle(c, p, c->display_size[0], c->display_size[1], 1, &wx, &wy, &ww, &wh, 0, 0, true);
        int dsw, dsh;
        float dfw, dfh;
        pane_calc_2(c, p, c->display_size[0], c->display_size[1], 1, aspect_ratio{1, 1}, &wx, &wy, &ww, &wh, &dsw,
                    &dsh, nullptr, nullptr, &dfw, &dfh, false);
        const int lx = std::max(wx, wx + (ww - dsw) / 2);
        const int ly = std::max(wy, wy + (wh - dsh) / 2);
        l.logical_x = int16_t(lx);
        l.logical_y = int16_t(ly);
        l.logical_width = int16_t(std::min(wx + ww, lx + dsw) - lx);
        l.logical_height = int16_t(std::min(wy + wh, ly + dsh) - ly);
    }
    p->render = true;
}

// Transparent panes have no picture. Their window comes from the fractions, or is the whole output
// when a denominator is not positive, and all surface and source fields are zeroed.
void video_compose_decide_transparent_pane_geometry(video_compose_t* c, aspect_ratio, compose_pane_t* p, int A, int W,
                                                    int H)
{
    zq_media_assertf(p->surf == nullptr, "!pane->surf");
    (void)c;
    video_compose_pane_location_data& l = p->location;
    l.window_x = 0;
    l.window_y = 0;
    l.window_width = int16_t(W);
    l.window_height = int16_t(H);
    int x = 0, y = 0, w = W, h = H;
    if (p->x_denominator > 0 && p->y_denominator > 0) {
        x = std::max(0, align_up(W * p->x / p->x_denominator, A));
        y = std::max(0, align_up(H * p->y / p->y_denominator, A));
        w = std::min(W, align_up(W * (p->x + p->width) / p->x_denominator, A)) - x;
        h = std::min(H, align_up(H * (p->y + p->height) / p->y_denominator, A)) - y;
    }
    if (w > 0 && h > 0) {
        l.compose_width = uint16_t(W);
        l.compose_height = uint16_t(H);
        l.window_x = int16_t(x);
        l.window_y = int16_t(y);
        l.window_width = int16_t(w);
        l.window_height = int16_t(h);
        l.surface_x = l.surface_y = l.surface_width = l.surface_height = 0;
        l.source_width = l.source_height = 0;
        signature_rule(p);
        p->render = true;
    } else {
        p->render = false;
    }
}

// A nonempty extent grows by the dock offset so the moved thumbnails fit. Without both the
// auto-crop hint and auto cropping enabled, the extent is the full output plus that offset. An
// extent under 32 on a side, or outside the output, falls back to the full output and clears both
// dock offsets.
void video_compose_fix_extent(video_compose_t* c, int W, int H)
{
    video_compose_extent& e = c->extent;
    const int dock_dy = c->receiver.dock_dy;
    if (e.width > 0)
        e.height = int16_t(e.height + dock_dy);
    if (!(c->usage_hint.auto_crop && video_compose_auto_cropping_enabled()))
        e = {0, 0, int16_t(W), int16_t(H + dock_dy)};
    if (e.width < 32 || e.height < 32 || e.x < 0 || e.y < 0 || e.x + e.width > W || e.y + e.height > H + dock_dy) {
        e = {0, 0, int16_t(W), int16_t(H)};
        c->receiver.dock_dx = 0;
        c->receiver.dock_dy = 0;
    }
    e.width = int16_t(std::clamp<int>(e.width, 2, 4096));
    e.height = int16_t(std::clamp<int>(e.height, 2, 4096));
}

// Sizes the text of the panes matching the given transparency. The scale is a percentage, 100 when
// absent or zero and otherwise clamped to 20..500. Opaque panes take the smaller of s*H/2400 and
// s*window_height/1200, so s 100, H 1080 and window height 270 give min(45, 22) = 22. Insets are
// the padding between window and picture, zero when cropped.
void video_compose_set_text_sizes(video_compose_t* c, bool transparent, int H)
{
    if (c->text_decider == nullptr)
        return;
    for (compose_pane_t* p : c->panes) {
        if (p == nullptr || p->text == nullptr || p->transparent != transparent)
            continue;
        int s = c->text_ops->scale_factor != nullptr ? c->text_ops->scale_factor(p->text) : 100;
        s = s == 0 ? 100 : std::clamp(s, 20, 500);
        const video_compose_pane_location_data& l = p->location;
        const int inset_x = std::max(0, l.surface_x - l.window_x);
        const int inset_y = std::max(0, l.surface_y - l.window_y);
        const int size = transparent ? s * H / 2400 : std::min(s * H / 2400, s * l.window_height / 1200);
        c->text_ops->set_pane_size(c->text_decider, p->text, l.window_width, l.window_height, transparent ? 0 : inset_x,
                                   transparent ? 0 : inset_y, size);
    }
}
