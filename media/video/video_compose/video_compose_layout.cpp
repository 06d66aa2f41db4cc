// Receiver feedback and layout information: what the consumer reports back
// through its back channel, the receiver-optimised decisions that follow,
// the thumbnail dock and the layout information every picture carries.
#include <algorithm>
#include <cstring>

#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/video/layout/layout.h"
#include "media/video/video_compose/video_compose_internal.h"

using namespace video_compose_detail;

namespace {

// Reads 32 bits through memcpy, so unaligned record offsets work; the byte order is the host's.
int32_t rd32(const uint8_t* p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The check at offset 10: the block hash of the record with the check bytes
// zeroed, folded to 16 bits.
bool client_info_valid(const uint8_t* rec, uint8_t length)
{
    // The only caller passes lengths 16 and 48, which fit this buffer. The check bytes at 10 and
    // 11 are zeroed in the copy, so the hash covers the record without them.
    uint8_t copy[64];
    memcpy(copy, rec, length);
    copy[10] = copy[11] = 0;
    const uint32_t h = zq_media_util_block_hash(copy, length);
    uint16_t check;
    memcpy(&check, rec + 10, 2);
    // Folds the 32-bit hash by xoring its halves and compares it with the stored check, read in
    // host byte order.
    return check == uint16_t((h ^ (h >> 16)) & 0xffff);
}

// Reads the type from byte 8 and the length from byte 9; any other type, a wrong length or a
// failed check is ignored without clearing earlier state. Type 1 gives the protocol level (byte
// 12) and receiver flags (byte 13). Type 2 turns on the content layout with uid, content size,
// display size and the displayed content rectangle, whose corners have 8 fractional bits (512
// reads as 2.0).
void take_client_info(video_compose_t* c, const uint8_t* rec)
{
    const uint8_t type = rec[8], length = rec[9];
    if (type == 1 && length == 16 && client_info_valid(rec, 16)) {
        c->receiver.type1_held = true;
        c->receiver.protocol_level = rec[12];
        c->receiver.receiver_flags = rec[13];
    } else if (type == 2 && length == 48 && client_info_valid(rec, 48)) {
        video_compose_receiver_state& r = c->receiver;
        r.content_layout = true;
        uint32_t uid;
        memcpy(&uid, rec + 12, 4);
        r.content_uid = uid;
        r.content_width = rd32(rec + 16);
        r.content_height = rd32(rec + 20);
        r.display_width = rd32(rec + 24);
        r.display_height = rd32(rec + 28);
        r.x0 = float(rd32(rec + 32)) / 256.0f;
        r.y0 = float(rd32(rec + 36)) / 256.0f;
        r.x1 = float(rd32(rec + 40)) / 256.0f;
        r.y1 = float(rd32(rec + 44)) / 256.0f;
    }
}

} // namespace

// True when a valid type 1 record with receiver flag bit 1 has been taken; several decisions below
// treat this case on its own.
bool video_compose_mode_a(const video_compose_t* c)
{
    return c->receiver.type1_held && (c->receiver.receiver_flags & 1) != 0;
}

// Copies one back-channel report into compositor state. The downstream display size keeps its
// previous value when the report has none. Pane usage is taken only with flag bit 1, with its
// count cut to LPU_MAX_ENTRIES, and is cleared otherwise.
void video_compose_take_backchannel(video_compose_t* c, const video_backchannel_data_t* d)
{
    c->downstream_display_set = d->max_size_present != 0;
    c->downstream_count_present = d->consumer_count_present != 0;
    c->downstream_zero_delay = d->known_good_lipsync != 0;
    c->consumer_count = d->num_consumers;
    if (d->max_size_present) {
        c->downstream_display[0] = d->max_width;
        c->downstream_display[1] = d->max_height;
    }
    c->downstream_throttle = d->throttle;
    if ((d->pane_usage.flags & 1) != 0) {
        c->pane_usage = d->pane_usage;
        if (c->pane_usage.count > LPU_MAX_ENTRIES)
            c->pane_usage.count = LPU_MAX_ENTRIES;
    } else {
        c->pane_usage.flags = 0;
        c->pane_usage.count = 0;
    }
    c->receiver_layout_flag = d->receiver_layout != 0;
    c->follow_source = d->passthrough_active != 0;
    c->receiver.level_override_present = d->layout_version_present != 0;
    c->receiver.level_override = d->layout_version;
    if (d->client_info_present)
        take_client_info(c, d->client_info);
    // The resolution chooser sees the report only when remote flag bit 1 is clear. The source-size
    // override is only switched on here, never off.
    if ((c->remote_flags & 1) == 0)
        video_compose_resolution_chooser_set_backchannel_data(c->chooser, d);
    if (c->follow_source)
        video_compose_resolution_chooser_match_source_size_override(c->chooser, true);
}

// Receiver layout always needs the receiver layout flag. In the mode_a case it also needs freeform
// layout; otherwise freeform layout, or remote flag bit 1 with protocol level above 3, is enough.
void video_compose_decide_receiver_layout(video_compose_t* c)
{
    if (video_compose_mode_a(c))
        c->receiver_layout = c->usage_hint.freeform_layout && c->receiver_layout_flag;
    else if (c->receiver_layout_flag)
        c->receiver_layout = ((c->remote_flags & 1) != 0 && c->receiver.protocol_level > 3) ||
                             c->usage_hint.freeform_layout;
    else
        c->receiver_layout = false;
}

bool video_compose_receiver_draws_borders(const video_compose_t* c)
{
    // True whenever the receiver layout flag is set together with remote flag bit 1 or freeform
    // layout.
    if (c->receiver_layout_flag && ((c->remote_flags & 1) != 0 || c->usage_hint.freeform_layout))
        return true;
    return video_compose_mode_a(c) && c->usage_hint.freeform_layout && c->receiver_layout_flag;
}

// Recomputes the five switches from scratch on each call. In the mode_a case, freeform copies the
// receiver layout flag into grey background, source info and no upscale. A non-remote compositor
// with the flag copies freeform into them instead. A remote one above protocol level 3, with more
// than one picture pane and a known display size, also turns on the display variant and
// display-logical sizes.
void video_compose_decide_geometry_switches(video_compose_t* c, int panes_with_picture)
{
    video_compose_receiver_state& r = c->receiver;
    r.grey_background = r.source_info = r.display_logical = r.display_variant = r.no_upscale = false;
    const bool freeform = c->usage_hint.freeform_layout != 0;
    if (video_compose_mode_a(c)) {
        if (freeform)
            r.grey_background = r.source_info = r.no_upscale = c->receiver_layout_flag;
    } else if (c->receiver_layout_flag && (c->remote_flags & 1) == 0) {
        r.grey_background = r.source_info = r.no_upscale = freeform;
    } else if (c->receiver_layout_flag && r.protocol_level > 3 && panes_with_picture > 1 &&
               c->display_size[0] != 0 && c->display_size[1] != 0) {
        r.grey_background = r.display_logical = r.display_variant = r.no_upscale = true;
    }
    // An active content layout is dropped unless everything still matches: a remote compositor,
    // not the mode_a case, and protocol level 4 or more. The first content pane with a picture
    // must have exactly the reported size and uid, and the reported display size must lie within
    // 64x64..3840x3072 and equal display_size. Once dropped, it stays off until another type 2
    // record arrives.
    if (r.content_layout) {
        bool keep = !video_compose_mode_a(c) && (c->remote_flags & 1) != 0 && c->receiver_layout_flag &&
                    r.protocol_level >= 4;
        compose_pane_t* content = nullptr;
        for (compose_pane_t* p : c->panes)
            if (p != nullptr && p->content && !p->transparent && p->surf != nullptr && content == nullptr)
                content = p;
        keep = keep && content != nullptr && r.display_width >= 64 && r.display_width <= 3840 &&
               r.display_height >= 64 && r.display_height <= 3072 && r.display_width == c->display_size[0] &&
               r.display_height == c->display_size[1] && content->surf->width == r.content_width &&
               content->surf->height == r.content_height && content->uid_set && content->uid == r.content_uid;
        if (!keep)
            r.content_layout = false;
    }
}

// Places a content pane under the receiver content layout, as the receiver
// shows it: sized to where the receiver displays the content, positioned in
// the canvas of the previous pass.
void video_compose_place_content_pane(video_compose_t* c, compose_pane_t* p, int A)
{
    video_compose_receiver_state& r = c->receiver;
    // The displayed rectangle counts as at least 64 per side. When the content's own size is
    // within 4 pixels of it or larger, the content size is used instead, and both are clamped to
    // 64..4096.
    const float dx = r.x1 - r.x0, dy = r.y1 - r.y0;
    const float sx = std::max(dx, 64.0f), sy = std::max(dy, 64.0f);
    int cw = align_up(int(sx), A), ch = align_up(int(sy), A);
    if (r.content_width >= cw - 4)
        cw = align_up(r.content_width, A);
    if (r.content_height >= ch - 4)
        ch = align_up(r.content_height, A);
    cw = std::clamp(cw, 64, 4096);
    ch = std::clamp(ch, 64, 4096);
    // The offsets are the parts of the content displayed left of or above the origin, scaled to
    // the chosen size and never positive.
    const int ox = std::min(0, align_up(int(-r.x0 / sx * float(cw)), A));
    const int oy = std::min(0, align_up(int(-r.y0 / sy * float(ch)), A));
    r.layout_content_width = cw;
    r.layout_content_height = ch;
    // canvas_width and canvas_height come from video_compose_fix_content_frame on an earlier pass.
    // Content that reaches within 8 of the canvas edge keeps its offset, smaller content sits 8 in
    // from the right or bottom, and both then get a 4-pixel margin. For example, canvas 1288, cw
    // 640 and ox 0 give 1288 - 640 - 8 + 4 = 644.
    r.layout_content_x = (cw + ox >= r.canvas_width - 8 ? ox : r.canvas_width - cw - 8) + 4;
    r.layout_content_y = (ch + oy >= r.canvas_height - 8 ? oy : r.canvas_height - ch - 8) + 4;
    zq_lock(&c->lock);
    p->backchannel.max_size_present = 1;
    p->backchannel.max_width = uint16_t(cw);
    p->backchannel.max_height = uint16_t(ch);
    zq_unlock(&c->lock);
}

// Decides how far to move the non-significant panes, but only for a remote compositor outside the
// mode_a case, with the receiver layout flag and protocol level above 3; otherwise both offsets
// stay zero. Only rendered, non-transparent panes count, and content panes under the content
// layout are skipped.
void video_compose_decide_dock(video_compose_t* c)
{
    video_compose_receiver_state& r = c->receiver;
    r.dock_dx = r.dock_dy = 0;
    if (video_compose_mode_a(c) || (c->remote_flags & 1) == 0 || !c->receiver_layout_flag || r.protocol_level <= 3)
        return;
    int significant = 0, others = 0;
    int sig_bottom = INT32_MIN, top = INT32_MAX, left = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    for (compose_pane_t* p : c->panes) {
        if (p == nullptr || p->transparent || !p->render)
            continue;
        const video_compose_pane_location_data& l = p->location;
        const int vx0 = std::max<int>(l.window_x, l.surface_x), vy0 = std::max<int>(l.window_y, l.surface_y);
        const int vx1 = std::min<int>(l.window_x + l.window_width, l.surface_x + l.surface_width);
        const int vy1 = std::min<int>(l.window_y + l.window_height, l.surface_y + l.surface_height);
        if (p->content && r.content_layout)
            continue;
        if (p->significant && !r.content_layout) {
            significant++;
            sig_bottom = std::max(sig_bottom, vy1);
        } else {
            others++;
            top = std::min(top, vy0);
            left = std::min(left, vx0);
            right = std::max(right, vx1);
            bottom = std::max(bottom, vy1);
        }
    }
    // Under the content layout the strip moves to 2 below the canvas. Otherwise it moves only when
    // there is exactly one significant pane, to 2 below that pane's visible bottom: a bottom at
    // 720 with thumbnails starting at 0 gives dock_dy 722. dock_dx lines the strip's left edge up
    // with the extent.
    if (r.content_layout && others >= 1) {
        r.dock_dy = r.canvas_height - top + c->extent.y + 2;
        r.dock_dx = c->extent.x - left;
        r.strip_width = right - left;
        r.strip_height = bottom - top;
    } else if (significant == 1 && others >= 1) {
        r.dock_dy = sig_bottom - top + 2;
        r.dock_dx = c->extent.x - left;
    }
}

// The frame under the receiver content layout: the canvas around the content,
// with the thumbnail strip below it when there is one.
void video_compose_fix_content_frame(video_compose_t* c, int A)
{
    video_compose_receiver_state& r = c->receiver;
    // The canvas is the smaller of content and display size, rounded up to A, plus 8, which covers
    // the 4-pixel margin video_compose_place_content_pane adds. A docked strip adds its height
    // plus 2 to the frame and widens the frame to the strip when the strip is wider.
    r.canvas_width = align_up(std::min(r.content_width, r.display_width), A) + 8;
    r.canvas_height = align_up(std::min(r.content_height, r.display_height), A) + 8;
    r.frame_width = r.canvas_width;
    r.frame_height = r.canvas_height;
    if (r.dock_dx != 0 || r.dock_dy != 0) {
        r.frame_height = align_up(r.canvas_height + r.strip_height + 2, A);
        r.frame_width = std::max(r.frame_width, align_up(r.strip_width, A));
    }
    r.frame_width = std::clamp(r.frame_width, 2, 4096);
    r.frame_height = std::clamp(r.frame_height, 2, 4096);
    c->extent = {0, 0, int16_t(r.frame_width), int16_t(r.frame_height)};
}

layout_info* video_compose_create_layout_info_and_account_for_crop(video_compose_t* c)
{
    // Capacity counts non-transparent panes with a picture, capped at LAYOUT_MAX_PANES; the final
    // assertion relies on the same count.
    int surf_count = 0;
    for (compose_pane_t* p : c->panes)
        if (p != nullptr && p->surf != nullptr && !p->transparent)
            surf_count++;
    layout_info* li = layout_info_create(std::min(surf_count, LAYOUT_MAX_PANES));
    zq_media_assertf(li != nullptr, "layout info");
    const video_compose_receiver_state& r = c->receiver;
    const bool mode_a = video_compose_mode_a(c);
    li->num_panes = 0;
    li->size_hint_w = c->display_size[0];
    li->size_hint_h = c->display_size[1];
    li->preferred_tx_version = uint8_t(r.level_override_present ? r.level_override : r.protocol_level);
    uint8_t flags = 0;
    if (!mode_a && (c->remote_flags & 1) != 0 && c->receiver_layout_flag)
        flags |= 0x1;
    if (c->usage_hint.server_encoder)
        flags |= 0x2;
    if (c->usage_hint.client_encoder)
        flags |= 0x40;
    if (r.type1_held && r.protocol_level > 3)
        flags |= 0x10;
    // From level 6, reported or overridden, stream positions travel as pane flags; below that they
    // are folded into the uid.
    const bool stream_flags =
        (r.type1_held && r.protocol_level > 5) || (r.level_override_present && r.level_override >= 6);
    const bool docked = r.dock_dx != 0 || r.dock_dy != 0;
    bool logical = false;
    // The logical size is the extent under the content layout, the display size when
    // display_logical is set, or the extent minus the dock offset when docked. A dock range can be
    // given only in these cases: dock_size/dock_denominator of the logical height, clamped to
    // 0..height.
    if (r.content_layout) {
        li->lgl_w = uint16_t(c->extent.width);
        li->lgl_h = uint16_t(c->extent.height);
        logical = true;
    } else if (r.display_logical) {
        li->lgl_w = c->display_size[0];
        li->lgl_h = c->display_size[1];
        logical = true;
    } else if (docked) {
        li->lgl_w = uint16_t(c->extent.width);
        li->lgl_h = uint16_t(c->extent.height - r.dock_dy);
        logical = true;
    }
    if (logical) {
        flags |= LAYOUT_FLAG_HAS_LOGICAL_INFO;
        if (c->dock && c->dock_denominator != 0) {
            flags |= LAYOUT_FLAG_HAS_DOCK;
            const int lh = li->lgl_h;
            li->dock_min_y = uint16_t(std::max<int64_t>(0, std::min<int64_t>(lh, int64_t(c->dock_size) * lh /
                                                                                      c->dock_denominator)));
            li->dock_max_y = uint16_t(lh);
        }
    }
    li->flags = flags;
    const int ex = c->extent.x, ey = c->extent.y;
    // Every picture pane's location is shifted into extent coordinates in place, even beyond
    // capacity, so this must run after the extent is final; a second call in the same pass would
    // shift the panes again.
    for (compose_pane_t* p : c->panes) {
        if (p == nullptr || p->transparent || p->surf == nullptr)
            continue;
        video_compose_pane_location_data& l = p->location;
        l.window_x = int16_t(l.window_x - ex);
        l.window_y = int16_t(l.window_y - ey);
        l.surface_x = int16_t(l.surface_x - ex);
        l.surface_y = int16_t(l.surface_y - ey);
        l.compose_width = uint16_t(c->extent.width);
        l.compose_height = uint16_t(c->extent.height);
        if (li->num_panes >= li->max_panes)
            continue;
        layout_pane_t& e = li->panes[li->num_panes++];
        memset(&e, 0, sizeof(e));
        int vx0 = std::max<int>(l.window_x, l.surface_x), vy0 = std::max<int>(l.window_y, l.surface_y);
        int vx1 = std::min<int>(l.window_x + l.window_width, l.surface_x + l.surface_width);
        int vy1 = std::min<int>(l.window_y + l.window_height, l.surface_y + l.surface_height);
        // A pane that is not rendered gets an empty rectangle. Thumbnails move by the dock
        // offsets, and negative origins are clipped to 0.
        if (!p->render)
            vx1 = vx0, vy1 = vy0;
        if (!p->significant) {
            vx0 += r.dock_dx;
            vx1 += r.dock_dx;
            vy0 += r.dock_dy;
            vy1 += r.dock_dy;
        }
        vx0 = std::max(vx0, 0);
        vy0 = std::max(vy0, 0);
        e.x = uint16_t(vx0);
        e.y = uint16_t(vy0);
        e.w = uint16_t(std::max(0, vx1 - vx0));
        e.h = uint16_t(std::max(0, vy1 - vy0));
        uint32_t f = 0;
        if (p->significant)
            f |= 0x1;
        if (p->border)
            f |= 0x4;
        if (p->highlight_border)
            f |= 0x400;
        if (p->focus)
            f |= 0x20;
        if (p->content)
            f |= 0x10;
        if (p->loudest_speaker)
            f |= 0x8;
        if (stream_flags) {
            if (p->centre_stream)
                f |= 0x800;
            if (p->left_stream)
                f |= 0x1000;
            if (p->right_stream)
                f |= 0x2000;
        }
        if (docked || r.display_logical || r.content_layout) {
            f |= LAYOUT_PANE_FLAG_LOGICAL;
            e.lgl_x = uint16_t(l.logical_x);
            e.lgl_y = uint16_t(l.logical_y);
            e.lgl_w = uint16_t(l.logical_width);
            e.lgl_h = uint16_t(l.logical_height);
        }
        const bool content_pane = p->content && r.content_layout;
        // Under the content layout, the content pane is described by its placement in the canvas,
        // clipped to it, with the part left of or above the canvas reported as crop.
        if (content_pane) {
            const int x0 = std::max(0, r.layout_content_x), y0 = std::max(0, r.layout_content_y);
            const int x1 = std::min(r.canvas_width, r.layout_content_x + r.layout_content_width);
            const int y1 = std::min(r.canvas_height, r.layout_content_y + r.layout_content_height);
            e.x = uint16_t(x0);
            e.y = uint16_t(y0);
            e.w = uint16_t(std::max(0, x1 - x0));
            e.h = uint16_t(std::max(0, y1 - y0));
        }
        if (content_pane) {
            f |= LAYOUT_PANE_FLAG_SOURCE_GEOMETRY;
            e.orig_w = uint16_t(p->surf->width);
            e.orig_h = uint16_t(p->surf->height);
            e.scale_w = uint16_t(r.layout_content_width);
            e.scale_h = uint16_t(r.layout_content_height);
            e.crop_l = uint16_t(std::max(0, -r.layout_content_x));
            e.crop_t = uint16_t(std::max(0, -r.layout_content_y));
        } else if (p->content || r.source_info) {
            f |= LAYOUT_PANE_FLAG_SOURCE_GEOMETRY;
            videosurface_t* s = p->surf;
            e.orig_w = s->metadata.original_width ? s->metadata.original_width : uint16_t(s->width);
            e.orig_h = s->metadata.original_height ? s->metadata.original_height : uint16_t(s->height);
            e.scale_w = uint16_t(l.surface_width);
            e.scale_h = uint16_t(l.surface_height);
            e.crop_l = uint16_t(std::max(0, l.window_x - l.surface_x));
            e.crop_t = uint16_t(std::max(0, l.window_y - l.surface_y));
        }
        if (p->uid_set) {
            f |= LAYOUT_PANE_FLAG_UID_VALID;
            uint32_t uid = p->uid;
            // Without stream flags the position bits are xored into the uid: uid 0x100 on a
            // left-stream content pane becomes 0x10A.
            if (!stream_flags) {
                if (p->centre_stream)
                    uid ^= 1;
                if (p->left_stream)
                    uid ^= 2;
                if (p->right_stream)
                    uid ^= 4;
                if (p->content)
                    uid ^= 8;
            }
            e.uid = uid;
        }
        e.flags = f;
    }
    zq_media_assertf(li->num_panes == std::min(surf_count, LAYOUT_MAX_PANES), "li_pane==surf_count");
    layout_info_set_hash(li, true);
    return li;
}
