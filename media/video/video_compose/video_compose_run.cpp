// The composition pass: decides whether a picture is due, takes each pane's
// picture from its FIFO, picks the output size and period, places and
// renders the panes, stamps the picture's metadata and hands it on.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/text_utils/zq_random.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/video/compose_queue/compose_queue.h"
#include "media/video/layout/layout.h"
#include "media/video/videoutils/roi.h"
#include "media/video/video_compose/video_compose_internal.h"

using namespace video_compose_detail;

namespace {

// Trace switches packed as bits into the trace struct's spare pointer value.
constexpr uintptr_t kTraceNoSurface = 1;
constexpr uintptr_t kTraceGotSurface = 2;
constexpr uintptr_t kTraceInvisible = 4;

uintptr_t trace_flags(const video_compose_t* c)
{
    // The pointer is never dereferenced; its value is the flag word.
    return reinterpret_cast<uintptr_t>(c->trace.spare);
}

uint32_t has_surf_not_rendering = 0;   // process-wide count of the print below

// Stream kind as a bitmask (centre 1, left 2, right 4, content 8), part of the pane usage lookup
// key.
uint8_t stream_bits(const compose_pane_t* p)
{
    return uint8_t((p->centre_stream ? 1 : 0) | (p->left_stream ? 2 : 0) | (p->right_stream ? 4 : 0) |
                   (p->content ? 8 : 0));
}

// Facts gathered while the panes' pictures are taken in.
struct intake
{
    // Pictures newly taken this pass, against pictures present in all panes.
    int new_pictures = 0;
    int pictures = 0;
    bool contains_content = false;
    bool main_content = false;
    bool overlays = false;
    // Shortest input frame period; starts at 14000, so with no timed pane it stays there.
    uint32_t fastest = 14000;
    // Significant panes counted by input period: up to 2399 ticks, or longer.
    int fast = 0, slow = 0;
    // UINT64_MAX means no new picture gave a source time.
    uint64_t oldest_source = UINT64_MAX;
    uint64_t uncompensated = 0;
    uint64_t total_pixels = 0, usage_pixels = 0;
};

// Updates each pane's picture for this pass and fills the intake facts and animation flag. Pane
// data found on pictures is merged into *work, which is created on first need.
void take_pictures(video_compose_t* c, uint64_t now, zq_media_control_container** work, intake* in, bool* animated)
{
    for (compose_pane_t* p : c->panes) {
        if (p == nullptr)
            continue;
        check_pane(p);
        if (p->text != nullptr || p->input_blobs != nullptr || p->pane_blobs != nullptr)
            in->overlays = true;
        if (blobs_animated(p->input_blobs))
            *animated = true;
        // With usage bit 0 set, each pane with a uid gets the receiver's usage size.
        // invisible_count counts consecutive passes of zero usage width, saturating at 255.
        if ((c->pane_usage.flags & 1) != 0 && p->uid_set) {
            const layout_pane_usage_entry* e = lpu_lookup(&c->pane_usage, p->uid, stream_bits(p));
            p->has_usage = true;
            p->usage_width = e->width;
            p->usage_height = e->height;
            p->usage_count = e->consumers;
            if (e->width != 0)
                p->invisible_count = 0;
            else if (p->invisible_count < 255)
                p->invisible_count++;
        } else {
            p->has_usage = false;
            p->usage_width = p->usage_height = 0;
            p->usage_count = 0;
        }
        if (p->transparent) {
            // No picture of its own; one connected later is not shown.
            videosurface_safe_destroy(&p->surf, false);
            continue;
        }
        // The FIFO is told the output period before it picks a picture for output_time.
        surface_retiming_fifo_set_get_period(p->fifo, c->period);
        const bool include_period =
            c->preferred_aggressive && p->index == c->preferred_pane && c->preferred_streak > 30;
        bool is_new = false;
        videosurface_t* s = surface_retiming_fifo_get_surface(p->fifo, c->output_time, &is_new, c->zero_delay,
                                                              include_period);
        // While a pane stays invisible, a new picture from the same stream is dropped on three
        // passes of four, so the old one is kept.
        if (s != nullptr && p->invisible_count % 4 != 0 && p->surf != nullptr &&
            s->metadata.ssrc == p->surf->metadata.ssrc) {
            if (trace_flags(c) & kTraceInvisible)
                COMPOSE_TRACE(c, "%s input %d surface not visible (%d)", p->index, int(p->invisible_count));
            videosurface_destroy(s);
            s = nullptr;
        }
        if (s == nullptr) {
            if (trace_flags(c) & kTraceNoSurface)
                COMPOSE_TRACE(c, "%s did not get new surface");
            p->new_picture = false;
        } else {
            if (trace_flags(c) & kTraceGotSurface)
                COMPOSE_TRACE(c, "%s got new surf %dx%d %d %d ssrc %x ip %d ipc %p", s->width, s->height,
                              int(c->output_time), int(videosurface_sample_time(s)), s->metadata.ssrc, p->index,
                              static_cast<void*>(p->input.connected_to));
            // True only when an earlier picture is replaced by one with a different sample time;
            // the first picture gives false.
            p->new_picture = p->surf != nullptr && videosurface_sample_time(p->surf) != videosurface_sample_time(s);
            // A decoder's own derived view replaces the picture, except on a
            // large pane (its versions carry no copy mark here).
            videosurface_t* version =
                videosurface_find_version_by_view_type(s, videosurface_view_type_t(1), videosurface_pixel_format_t(s->fmt));
            if (version != nullptr && !p->large) {
                videosurface_destroy(s);
                s = version;
            } else if (version != nullptr) {
                videosurface_destroy(version);
            }
            const videosurface_camera_metadata_array& cm = s->metadata.camera_metadata;
            if (cm.count != 0) {
                std::vector<metadata_packet> packets(cm.items, cm.items + cm.count);
                c->camera_metadata->add(packets, s->metadata.ssrc, p->x, p->y, p->width, p->height, p->x_denominator,
                                        p->y_denominator);
            }
            videosurface_safe_destroy(&p->surf, false);
            p->surf = s;
            // Pane data travels with the output through the work container.
            if (s->pane_data != nullptr) {
                if (*work == nullptr)
                    *work = zq_media_control_container_create(c->environment, c->name, 2048);
                zq_media_control_container_concatenate(*work, s->pane_data);
            }
            if (is_new) {
                p->blanked = false;
                in->new_pictures++;
                // Latency is measured from the picture's creation time when set, else from now.
                const uint64_t source = (s->metadata.flags & VIDEOSURFACE_SOURCE_CREATION_TIME_SET) != 0
                                            ? s->metadata.source_creation_time
                                            : now;
                // Only the oldest new picture counts, so latency is the worst case.
                in->oldest_source = std::min(in->oldest_source, source);
                p->last_picture_time = now;
            }
        }
        if (p->surf != nullptr) {
            videosurface_t* cur = p->surf;
            // Sizes before any scaling, when recorded, count toward the pixel totals.
            const uint32_t full_w = cur->metadata.original_width ? cur->metadata.original_width : cur->width;
            const uint32_t full_h = cur->metadata.original_height ? cur->metadata.original_height : cur->height;
            in->total_pixels += uint64_t(full_w) * full_h;
            if (p->has_usage) {
                uint64_t px = uint64_t(full_w) * full_h;
                const uint64_t u = uint64_t(p->usage_width) * p->usage_height;
                // A smaller usage area caps the pane's contribution.
                if (u != 0 && (px == 0 || u < px))
                    px = u;
                in->usage_pixels += px;
            }
            in->pictures++;
            const bool content = p->content || (cur->metadata.flags & VIDEOSURFACE_METADATA_CONTENT) != 0;
            if (content) {
                in->contains_content = true;
                if (p->significant)
                    in->main_content = true;
            }
            // Only panes with a geometry affect the frame-period facts.
            if (p->width != 0 && p->height != 0) {
                const uint32_t fp = surface_retiming_fifo_get_frame_period(p->fifo);
                in->fastest = std::min(in->fastest, fp);
                if (p->significant) {
                    if (fp <= 2399)
                        in->fast++;
                    else
                        in->slow++;
                }
            }
            // In zero-delay mode output time follows the picture; switching to another pane's
            // picture starts a new stream id.
            if (c->zero_delay) {
                c->output_time = videosurface_sample_time(cur);
                if (p->index != c->zero_delay_pane) {
                    c->stream_id = renew_stream_id();
                    c->zero_delay_pane = p->index;
                }
                in->uncompensated = surface_retiming_fifo_get_uncompensated_delay(p->fifo);
            }
        }
    }
}

struct need
{
    int width = 0, height = 0;
    aspect_ratio_t aspect = {1, 1};
};

// Finds the output size at which every pane shows its picture unscaled: the picture size divided
// by the pane's share of the frame. Example: a 640-wide picture in a half-width pane (width 1,
// denominator 2) asks 1280.
need needed_size(video_compose_t* c, const intake& in)
{
    need n;
    int significant_asked = 0;
    compose_pane_t* single = nullptr;
    aspect_ratio single_par = {1, 1};
    for (compose_pane_t* p : c->panes) {
        if (p == nullptr || p->width <= 0 || p->height <= 0 || p->surf == nullptr || p->x_denominator <= 0 ||
            p->y_denominator <= 0)
            continue;
        videosurface_t* s = p->surf;
        int aw, ah;
        if (p->significant) {
            aspect_ratio par = s->metadata.par;
            // Unless a client encoder is used, the recorded original size and PAR are preferred,
            // capped in freeform layouts by the receiver's usage size.
            if (!c->usage_hint.client_encoder && s->metadata.original_width != 0 && s->metadata.original_height != 0) {
                aw = s->metadata.original_width;
                ah = s->metadata.original_height;
                par = s->metadata.original_par;
                if (c->usage_hint.freeform_layout && c->receiver_layout_flag && p->has_usage && !p->content) {
                    if (p->usage_width != 0)
                        aw = std::min<int>(aw, p->usage_width);
                    if (p->usage_height != 0)
                        ah = std::min<int>(ah, p->usage_height);
                }
            } else {
                aw = s->width;
                ah = s->height;
            }
            // Significant panes ask at least 128x72.
            aw = std::max(aw, 128);
            ah = std::max(ah, 72);
            significant_asked++;
            single = p;
            single_par = par;
        } else {
            // Other panes ask only a thumbnail minimum, larger when they carry text.
            aw = p->text != nullptr ? 160 : 128;
            ah = p->text != nullptr ? 90 : 72;
        }
        n.width = std::max(n.width, aw * p->x_denominator / p->width);
        n.height = std::max(n.height, ah * p->y_denominator / p->height);
    }
    // With one significant pane, the size is widened to that picture's shape. Example: need
    // 1280x720, picture 640x480: height becomes 1280*480/640 = 960, then width stays 960*640/480 =
    // 1280.
    if (significant_asked == 1 && single != nullptr) {
        const int pw = single->surf->width, ph = single->surf->height;
        if (pw < n.width && pw > 0)
            n.height = int(std::max<int64_t>(n.height, int64_t(n.width) * ph) / pw);
        if (ph < n.height && ph > 0)
            n.width = int(std::max<int64_t>(n.width, int64_t(pw) * n.height) / ph);
    }
    // With several panes for a server encoder, the size grows to the display's aspect. Example:
    // 1280x720 for a 1920x1200 display gives height 1280*1200/1920 = 800.
    if (c->pane_count > 1 && c->usage_hint.server_encoder && c->display_size[0] != 0 && c->display_size[1] != 0) {
        const int64_t dw = c->display_size[0], dh = c->display_size[1];
        if (int64_t(n.height) * dw < int64_t(n.width) * dh)
            n.height = int(n.width * dh / dw);
        else
            n.width = int(n.height * dw / dh);
    }
    // The PAR is passed on only when one picture and one significant pane are present.
    if (in.pictures == 1 && significant_asked == 1 && single_par.num != 0 && single_par.den != 0)
        n.aspect = single_par;
    return n;
}

videosurface_pixel_format_t output_format(uint32_t allowed)
{
    // Bit 1 wins when allowed; otherwise the lowest set bit other than 5 is used.
    if (allowed & 2)
        return VIDEOSURFACE_PIXEL_FORMAT_YUV420;
    for (int bit = 0; bit < 32; bit++)
        if (bit != 5 && (allowed & (1u << bit)) != 0)
            return videosurface_pixel_format_t(bit);
    // An empty mask is fatal; the return only satisfies the compiler.
    zq_media_assertf(0, "no allowed output format");
    return VIDEOSURFACE_PIXEL_FORMAT_YUV420;
}

void set_next(uint32_t* next_period, uint32_t value)
{
    if (next_period != nullptr)
        *next_period = value;
}

} // namespace

// Runs one composition pass and returns true only when a picture was handed to the output.
// *next_period, when given, receives the delay to the next pass.
bool video_compose_run(video_compose_t* c, uint32_t throttle_level, bool periodic, uint32_t* next_period,
                       uint64_t scheduled_time)
{
    check(c);
    const uint64_t now = media_clock_90khz(c->clock);
    const bool fixed = c->usage_hint.fixed_framerate != 0;
    const bool waiting_done = !c->usage_hint.wait_on_first_frame || c->first_frame_output;

    // 1. Display size.
    const bool mode_a_type1 = c->receiver.type1_held && (c->receiver.receiver_flags & 1) != 0;
    // With receiver layout and remote flag bit 0 set, a display hint takes precedence over the
    // downstream size. Otherwise the downstream size wins when known.
    if (c->receiver_layout_flag && (c->remote_flags & 1) != 0 && !mode_a_type1) {
        if (c->display_hint_set) {
            c->display_in_use = true;
            c->display_size[0] = c->display_hint[0];
            c->display_size[1] = c->display_hint[1];
        } else {
            c->display_in_use = c->downstream_display_set;
            const uint16_t* d = c->downstream_display_set ? c->downstream_display : c->display_hint;
            c->display_size[0] = d[0];
            c->display_size[1] = d[1];
        }
    } else {
        c->display_in_use = c->display_hint_set || c->downstream_display_set;
        const uint16_t* d = c->downstream_display_set ? c->downstream_display : c->display_hint;
        c->display_size[0] = d[0];
        c->display_size[1] = d[1];
    }
    // Without a consumer nothing is composed; the next try comes after 12000 ticks.
    if (c->output.connected_to == nullptr) {
        set_next(next_period, 12000);
        return false;
    }
    // 2. Suspension.
    if (c->suspended && int64_t(now - c->suspend_until) >= 0)
        c->suspended = false;
    // A suspended compositor still produces at a fixed rate once the first-frame wait is over; the
    // hand-on below then repeats the last picture.
    if (c->suspended && !(fixed && waiting_done)) {
        set_next(next_period, c->period != 0 ? c->period : 3000);
        return false;
    }
    c->pass_count++;
    // 4. Zero-delay mode.
    const bool want_zero_delay =
        c->pane_count <= 1 && (c->usage_hint.client_encoder || c->downstream_zero_delay) && !fixed;
    // Switching mode only resets state this pass; no picture goes out.
    if (want_zero_delay != c->zero_delay) {
        COMPOSE_TRACE(c, "%s switching to zero-delay %d", int(want_zero_delay));
        c->zero_delay = want_zero_delay;
        c->zero_delay_pane = -1;
        c->stream_id = renew_stream_id();
        return false;
    }
    // Outside zero-delay mode, only scheduled passes compose.
    if (!c->zero_delay && !periodic)
        return false;
    // 5. Lateness.
    if (periodic) {
        // Lateness is a rounded 1/64 moving average. Example: from 0 with 640 ticks late it
        // becomes (640+32)/64 = 10.
        const uint32_t late = int64_t(now - scheduled_time) > 0 ? uint32_t(now - scheduled_time) : 0;
        c->lateness = (63 * c->lateness + late + 32) / 64;
    }
    // 6. Preferred input.
    // Read by the producers' threads in compose_add_surface.
    __atomic_store_n(&c->preferred_pane, c->preferred_input != -1 ? c->preferred_input : c->main_pane,
                     __ATOMIC_RELAXED);
    // The streak grows on each pass that saw the preferred input, resets otherwise; take_pictures
    // reads it above 30.
    c->preferred_streak = c->preferred_seen ? c->preferred_streak + 1 : 0;
    c->preferred_seen = false;
    // 7. Throttle.
    c->throttle = std::max<uint32_t>(c->downstream_throttle, throttle_level);
    if (c->usage_hint.client_encoder || c->throttle_disabled)
        c->throttle = 0;
    // 8. Blanking.
    if (c->pass_count % 8 == 0)
        for (compose_pane_t* p : c->panes)
            if (p != nullptr && p->blanking_timeout != 0 && now - p->last_picture_time > p->blanking_timeout) {
                if (!p->blanked)
                    COMPOSE_TRACE(c, "%s blanking timeout input %d", p->index);
                compose_flush_pane(c, p->index);
                p->blanked = true;
            }
    // 9.
    if (!c->zero_delay && scheduled_time != 0)
        c->output_time = scheduled_time;
    // 10. Animation and pane data.
    bool animated = blobs_animated(c->blobs);
    zq_media_control_container* work = nullptr;
    // The compositor's own pane data is copied first, then each picture's is added during intake.
    if (c->pane_data != nullptr) {
        work = zq_media_control_container_create(c->environment, c->name, 2048);
        if (work != nullptr)
            zq_media_control_container_concatenate(work, c->pane_data);
    }
    // 11. Picture intake.
    intake in;
    take_pictures(c, now, &work, &in, &animated);
    // 12. Camera metadata and usage figures.
    c->camera_metadata->finishedAdding();
    // Usage bit 0 set and bit 1 clear use receiver usage areas; otherwise the display area, or the
    // total picture pixels marked not valid. Both totals are clamped to 32 bits.
    if ((c->pane_usage.flags & 3) == 1) {
        c->usage_pixels = uint32_t(std::min<uint64_t>(in.usage_pixels, UINT32_MAX));
        c->usage_info_valid = true;
    } else if (c->display_in_use) {
        c->usage_pixels = uint32_t(c->display_size[0]) * c->display_size[1];
        c->usage_info_valid = true;
    } else {
        c->usage_pixels = uint32_t(std::min<uint64_t>(in.total_pixels, UINT32_MAX));
        c->usage_info_valid = false;
    }
    // 13. Needed size.
    video_compose_decide_receiver_layout(c);
    const need n = needed_size(c, in);
    // 14. Is a picture due?
    const bool due = in.new_pictures > 0 || animated || c->display_hint_changed || (fixed && waiting_done);
    if (!due) {
        if (work != nullptr)
            zq_media_control_container_destroy(work);
        set_next(next_period, c->period != 0 ? c->period : 12000);
        return false;
    }
    if (c->zero_delay) {
        // Zero-delay output is spaced by at least the period, with 600 ticks of slack. Example:
        // period 3000, last output at 0, output time 2500 gives 3100, so it goes out.
        if (uint32_t(c->output_time + 600 - c->zero_delay_last_output) >= c->period || c->follow_source) {
            c->zero_delay_last_output = c->output_time;
        } else {
            if (work != nullptr)
                zq_media_control_container_destroy(work);
            return false;
        }
    }
    // 15. Frame period.
    uint32_t p = in.fastest;
    if (in.slow >= in.fast)
        p = std::max<uint32_t>(p, 3000);
    p = std::max<uint32_t>(p, uint32_t(c->min_period));
    if (c->usage_hint.client_encoder || c->zero_delay)
        p = std::min<uint32_t>(p, 3000);
    if (animated)
        p = uint32_t(c->min_period);
    {
        // The needed size scaled by its PAR; a change of this aspect turns the source-size
        // override off.
        int32_t ax = int32_t(int64_t(n.width) * n.aspect.den), ay = int32_t(int64_t(n.height) * n.aspect.num);
        if (ax == 0 || ay == 0)
            ax = ay = 1;
        if (ax != c->chooser_aspect[0] || ay != c->chooser_aspect[1]) {
            video_compose_resolution_chooser_match_source_size_override(c->chooser, false);
            c->chooser_aspect[0] = ax;
            c->chooser_aspect[1] = ay;
        }
    }
    // 16. Back channel.
    if (c->output.consumer_get_backchannel != nullptr) {
        video_backchannel_data_t bc;
        video_output_get_backchannel(&c->output, &bc);
        video_compose_take_backchannel(c, &bc);
    }
    // 17. Choice.
    const resolution_choice_result_t* r = video_compose_resolution_chooser_choose(
        c->chooser, n.width, n.height, int(p), int(c->throttle), c->pane_count <= 1,
        c->usage_hint.client_encoder != 0, in.contains_content, n.aspect, fixed);
    zq_media_assertf(r->width != 0 && r->height != 0, "chooser result without a size");
    const videosurface_pixel_format_t fmt = output_format(c->allowed_formats);
    const int A = videosurface_get_position_alignment_factor(uint32_t(fmt));
    // A choice from a control message may name an odd size: the picture is
    // made in whole chroma samples instead of failing an alignment check.
    const int W = std::max(A, align_down(int(std::min<uint32_t>(r->width, 4096)), A));
    const int H = std::max(A, align_down(int(std::min<uint32_t>(r->height, 4096)), A));
    aspect_ratio par = {r->par_num, r->par_den};
    bool guessed = false;
    // A PAR with a zero term is guessed from the size and flagged on the picture.
    if (par.num == 0 || par.den == 0) {
        par = guess_par_from_size(W, H);
        guessed = true;
    }
    const uint32_t base_period = r->frame_period;
    // A picture interval of 0 counts as 1.
    const uint32_t multiplier = r->picture_interval != 0 ? r->picture_interval : 1;
    // 18. Geometry.
    int panes_with_picture = 0;
    for (compose_pane_t* q : c->panes)
        if (q != nullptr && q->surf != nullptr && !q->transparent)
            panes_with_picture++;
    video_compose_decide_geometry_switches(c, panes_with_picture);
    c->extent = {int16_t(W), int16_t(H), int16_t(-W), int16_t(-H)};
    c->receiver.dock_dx = c->receiver.dock_dy = 0;
    int thumbnails_top = H;
    for (compose_pane_t* q : c->panes) {
        if (q == nullptr || q->transparent)
            continue;
        video_compose_decide_pane_geometry(c, par, q, A, W, H, c->receiver.display_variant, c->receiver.no_upscale);
        // The message is printed only on every 32nd occurrence across the process.
        if (q->surf != nullptr && !q->render && (has_surf_not_rendering++ % 32) == 0)
            printf("video_compose sh %dx%d res %dx%d pane %d,%d/%d %d,%d/%d has surf but not rendering\n",
                   c->display_size[0], c->display_size[1], W, H, q->x, q->width, q->x_denominator, q->y, q->height,
                   q->y_denominator);
        if (!q->significant && q->render)
            thumbnails_top = std::min<int>(thumbnails_top, q->location.window_y);
    }
    video_compose_decide_dock(c);
    if (c->receiver.content_layout)
        video_compose_fix_content_frame(c, A);
    else
        video_compose_fix_extent(c, W, H);
    video_compose_set_text_sizes(c, false, H);
    // Layout info is made once the extent is final. The extent's size is then kept and its origin
    // reset, and text and transparent panes are sized against it.
    layout_info* li = video_compose_create_layout_info_and_account_for_crop(c);
    const int EW = c->extent.width, EH = c->extent.height;
    c->extent.x = 0;
    c->extent.y = 0;
    video_compose_set_text_sizes(c, true, EH);
    for (compose_pane_t* q : c->panes)
        if (q != nullptr && q->transparent)
            video_compose_decide_transparent_pane_geometry(c, par, q, A, EW, EH);
    // Border thickness scales with height against 1080 lines, at least 2. Example: thickness 4 at
    // height 720 gives 2.
    c->highlight_border_scaled = uint16_t(std::max(2, c->highlight_border_thickness * H / 1080));
    if (c->text_decider != nullptr && c->text_ops->decide != nullptr)
        c->text_ops->decide(c->text_decider, W, H);
    // 19. Rendering.
    bool text_pending = false;
    videosurface_t* out = video_compose_render(c, fmt, A, W, H, &text_pending);
    // 20. Output picture metadata.
    videosurface_metadata& md = out->metadata;
    md.par = par;
    if (guessed)
        md.flags |= VIDEO_COMPOSE_FLAG_PAR_GUESSED;
    else
        md.flags &= ~VIDEO_COMPOSE_FLAG_PAR_GUESSED;
    // A picture passed through whole is a derived copy of the pane's picture
    // and carries that picture's layout (a far end's, from the decoder): it is
    // replaced, never asserted on, since its arrival is outside input.
    if (out->layout != nullptr) {
        layout_info_destroy(out->layout);
        out->layout = nullptr;
    }
    // The layout info now belongs to the output picture.
    out->layout = li;
    md.camera_metadata.count = 0;
    // Pane data already on the picture is kept; otherwise the work container is shared by
    // reference.
    if (out->pane_data == nullptr && work != nullptr)
        out->pane_data = zq_media_control_container_reference(work);
    // The oldest new input's creation time, or now when none arrived.
    videosurface_set_source_creation_time(out, in.oldest_source != UINT64_MAX ? in.oldest_source : now);
    // NTP time: passed on from a picture that carries its sender's NTP
    // reference (a pane's picture passed through), else the clock's.
    if (c->usage_hint.ntp_passthrough && (md.flags & VIDEOSURFACE_METADATA_NTP_REFERENCE) != 0) {
        const int64_t ticks = int32_t(uint32_t(videosurface_sample_time(out)) - md.producer_b32);
        md.ntp_time += uint64_t(ticks * 47722);
    } else {
        md.ntp_time = media_clock_ntp(c->clock);
    }
    // The base period and its multiple travel separately in the metadata.
    md.frame_duration = base_period;
    md.producer_h8 = uint8_t(multiplier);
    if (in.contains_content)
        md.flags |= VIDEO_COMPOSE_FLAG_CONTENT;
    md.flags |= VIDEO_COMPOSE_FLAG_COMPOSED;
    if (c->receiver.content_layout)
        md.flags |= VIDEO_COMPOSE_FLAG_RECEIVER_CONTENT | VIDEO_COMPOSE_FLAG_RECEIVER_CONTENT_FIGURES;
    if (in.main_content)
        md.flags |= VIDEO_COMPOSE_FLAG_SIGNIFICANT_CONTENT;
    c->display_hint_changed = false;
    // The display size travels with the picture in its producer words.
    md.producer_m16[0] = c->display_in_use ? c->display_size[0] : 0;
    md.producer_m16[1] = c->display_in_use ? c->display_size[1] : 0;
    // Latency statistics count only passes with new input.
    if (in.new_pictures > 0) {
        const uint32_t d = uint32_t(now - in.oldest_source);
        c->max_latency = std::max(c->max_latency, d);
        c->latency_sum += d;
        c->latency_count++;
    }
    // Region of interest: the display region, joined with the previous one
    // while the output size stays.
    {
        const region_of_interest_t previous = c->region_of_interest;
        const region_of_interest_t now_roi = c->display_roi;
        region_of_interest_t shown = now_roi;
        if (now_roi.valid && previous.valid && W == c->report_width && H == c->report_height)
            roi_union(&now_roi, &previous, &shown);
        if (shown.valid)
            videosurface_region_array_append(&md.regions, &shown);
        c->region_of_interest = now_roi;
    }
    // Passthrough: a large pane's picture lends its identification; else the
    // reasons why the output cannot pass a source through.
    {
        compose_pane_t* large = nullptr;
        for (compose_pane_t* q : c->panes)
            if (q != nullptr && q->large && q->surf != nullptr && large == nullptr)
                large = q;
        const bool derived = out->shared_derived_from != nullptr;
        if (large != nullptr) {
            videosurface_propagate_passthrough_id(large->surf, out,
                                                  c->pane_count == 1 && !in.overlays && derived);
            out->passthrough_reasons = 0;
        } else {
            uint32_t reasons = 0x8000;
            if (!derived)
                reasons |= 0x10000;
            if (c->pane_count != 1)
                reasons |= 0x20000;
            if (in.overlays)
                reasons |= 0x40000;
            out->passthrough_reasons = reasons;
        }
    }
    // 0 when no bit-rate hint was set.
    md.producer_k32 = c->bit_rate_hint_set ? c->bit_rate_hint : 0;
    const std::vector<metadata_packet> camera = c->camera_metadata->getMetadata();
    for (const metadata_packet& mp : camera)
        videosurface_camera_metadata_append(&md.camera_metadata, &mp);
    c->report_par_x = uint16_t(par.num);
    c->report_par_y = uint16_t(par.den);
    c->par_guessed = guessed;
    // The sample time advances by the output-time step: 0 right after it was set, capped at 180000
    // for big or backward jumps, and one period when the stream id changed.
    uint64_t step;
    if (c->sample_time_set) {
        step = 0;
        c->sample_time_set = false;
    } else {
        const int64_t diff = int64_t(c->output_time - c->last_output_time);
        step = diff > 180000 || diff < 0 ? 180000 : uint64_t(diff);
        if (c->stream_id != c->last_stream_id)
            step = c->period;
    }
    c->last_output_time = c->output_time;
    c->sample_time += step;
    c->last_stream_id = c->stream_id;
    md.timestamp = c->sample_time;
    md.ssrc = c->stream_id;
    (void)in.uncompensated;
    // 21. Hand-on.
    const bool hold_text = text_pending && c->hold_count < 3;
    if (hold_text)
        c->hold_count++;
    videosurface_t* handed = out;
    bool repeat = false;
    // While holding, suspended or waiting for a switch up, the last picture is repeated as a copy
    // with fresh timestamp and stream id, and the new one is dropped.
    if ((hold_text || c->suspended || c->hold_for_switch_up) && c->last_output != nullptr) {
        videosurface_t* copy = videosurface_derived_copy(c->last_output);
        if (copy != nullptr) {
            copy->metadata.timestamp = c->sample_time;
            copy->metadata.ssrc = c->stream_id;
            video_output_add_surface(&c->output, copy);
            c->frames_output++;
            videosurface_destroy(out);
            handed = copy;
            repeat = true;
        }
    }
    // Only a real new picture updates the reported size, counts a resolution change and becomes
    // last_output.
    if (!repeat) {
        if (out->width != c->report_width || out->height != c->report_height)
            c->resolution_changes++;
        c->report_width = uint16_t(out->width);
        c->report_height = uint16_t(out->height);
        video_output_add_surface(&c->output, out);
        videosurface_safe_destroy(&c->last_output, false);
        c->last_output = videosurface_reference(out);
        c->frames_output++;
        c->hold_count = 0;
        c->first_frame_output = true;
    }
    // 22.
    c->output_time += uint64_t(multiplier) * base_period;
    c->frame_period = multiplier * base_period;
    if (c->snapshot.pending && c->snapshot_done != nullptr)
        c->snapshot_done(&c->snapshot, handed);
    videosurface_destroy(handed);
    // 23.
    c->period = multiplier * base_period != 0 ? multiplier * base_period : 3000;
    set_next(next_period, c->period);
    if (work != nullptr)
        zq_media_control_container_destroy(work);
    return true;
}
