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
    uint8_t copy[64];
    memcpy(copy, rec, length);
    copy[10] = copy[11] = 0;
    const uint32_t h = zq_media_util_block_hash(copy, length);
    uint16_t check;
    memcpy(&check, rec + 10, 2);
    return check == uint16_t((h ^ (h >> 16)) & 0xffff);
}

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

bool video_compose_mode_a(const video_compose_t* c)
{
    return c->receiver.type1_held && (c->receiver.receiver_flags & 1) != 0;
}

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
    if ((c->remote_flags & 1) == 0)
        video_compose_resolution_chooser_set_backchannel_data(c->chooser, d);
    if (c->follow_source)
        video_compose_resolution_chooser_match_source_size_override(c->chooser, true);
}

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
    if (c->receiver_layout_flag && ((c->remote_flags & 1) != 0 || c->usage_hint.freeform_layout))
        return true;
    return video_compose_mode_a(c) && c->usage_hint.freeform_layout && c->receiver_layout_flag;
}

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
    // The receiver content layout is not drawn by this compositor: a content
    // pane is always placed as an ordinary pane, so the layout is let go.
    r.content_layout = false;
}

void video_compose_decide_dock(video_compose_t* c)
{
    video_compose_receiver_state& r = c->receiver;
    r.dock_dx = r.dock_dy = 0;
    if (video_compose_mode_a(c) || (c->remote_flags & 1) == 0 || !c->receiver_layout_flag || r.protocol_level <= 3)
        return;
    int significant = 0, others = 0;
    int sig_bottom = INT32_MIN, top = INT32_MAX, left = INT32_MAX;
    for (compose_pane_t* p : c->panes) {
        if (p == nullptr || p->transparent || !p->render)
            continue;
        const video_compose_pane_location_data& l = p->location;
        const int vx0 = std::max<int>(l.window_x, l.surface_x), vy0 = std::max<int>(l.window_y, l.surface_y);
        const int vy1 = std::min<int>(l.window_y + l.window_height, l.surface_y + l.surface_height);
        if (p->significant) {
            significant++;
            sig_bottom = std::max(sig_bottom, vy1);
        } else {
            others++;
            top = std::min(top, vy0);
            left = std::min(left, vx0);
        }
    }
    if (significant == 1 && others >= 1) {
        r.dock_dy = sig_bottom - top + 2;
        r.dock_dx = c->extent.x - left;
    }
}

layout_info* video_compose_create_layout_info_and_account_for_crop(video_compose_t* c)
{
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
    const bool stream_flags =
        (r.type1_held && r.protocol_level > 5) || (r.level_override_present && r.level_override >= 6);
    const bool docked = r.dock_dx != 0 || r.dock_dy != 0;
    bool logical = false;
    if (r.display_logical) {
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
        if (docked || r.display_logical) {
            f |= LAYOUT_PANE_FLAG_LOGICAL;
            e.lgl_x = uint16_t(l.logical_x);
            e.lgl_y = uint16_t(l.logical_y);
            e.lgl_w = uint16_t(l.logical_width);
            e.lgl_h = uint16_t(l.logical_height);
        }
        if (p->content || r.source_info) {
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
