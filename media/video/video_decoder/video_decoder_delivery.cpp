// Delivery of decoded pictures to the consumers on the decoder's outputs,
// scaled for each, and the feedback toward the far encoder that follows from
// their answers (usage hint, layout pane usage); I-frame suppression of
// content streams and the re-delivery to a newly connected consumer.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/layout/layout.h"
#include "media/video/scale/scale.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/video_decoder/video_decoder_internal.h"
#include "media/video/videosurface/videosurface.h"
#include "media/video/videoutils/picofont.h"

using namespace video_decoder_internal;

namespace {

// Hands each decoded picture to every connected consumer on the decoder's outputs, either whole or
// as one extracted layout pane, and scaled to the size each consumer reports. The consumers'
// answers are summed into a usage hint and a layout pane usage table, which are rate-limited and
// sent to the far side over media control. For content streams, small I-pictures that come soon
// after the last output can be held back, and held pictures are released after a timeout. The last
// delivered picture is kept so that a consumer connecting later can be given it at once if it is
// still fresh. This flag is a process-wide switch; clearing it makes every consumer get the
// unscaled picture.
bool g_output_scaling = true;

// Size assumed for a consumer that gives no size; a picture up to this size goes out unscaled.
const int kFullSize = 4096;

// One consumer's backchannel answer, flattened; each value counts only when its matching flag is
// set.
struct consumer_answer
{
    bool query;            // the consumer has a query function
    bool size_valid;
    int width, height;     // for scaling
    bool count_known;
    uint32_t count;
    bool rate_known;
    uint32_t rate;
    bool unscaled;
};

// A consumer without a query function gets the default kFullSize x kFullSize with every other flag
// false, so it is treated as unknown count and rate but still scaled like any other.
consumer_answer ask(video_decoder_output_node* n)
{
    consumer_answer a{};
    video_backchannel_data_t bc;
    a.query = video_output_get_backchannel(&n->output, &bc);
    a.width = a.height = kFullSize;
    if (!a.query)
        return a;
    a.size_valid = bc.max_size_present != 0;
    if (a.size_valid) {
        a.width = bc.max_width;
        a.height = bc.max_height;
    }
    a.count_known = bc.consumer_count_present != 0;
    a.count = bc.num_consumers;
    a.rate_known = bc.max_bit_rate_present != 0;
    a.rate = bc.max_bit_rate;
    a.unscaled = bc.unscaled != 0;
    return a;
}

// Halves v and rounds down to a multiple of align; for example v=720 with align 16 gives 360/16*16
// = 352.
int half(int v, int align) { return (v / 2) / align * align; }

// The picture for a consumer wanting w x h (a new reference): halved while
// the half still covers the request, so that the scaler's cheap halving path
// does most of the work, then scaled to the requested size. A request that
// covers the whole picture gets the picture itself.
videosurface* scale_for(video_decoder_t* d, videosurface* s, int w, int h)
{
    if (!__atomic_load_n(&g_output_scaling, __ATOMIC_RELAXED) || w == 0 || h == 0 ||
        (w >= s->width && h >= s->height))
        return videosurface_reference(s);
    const char* options = d->superscale ? "superscale_enabled=1" : nullptr;
    const int align = videosurface_get_position_alignment_factor(s);
    int cw = s->width, ch = s->height;
    // Example: 1280x720 with align 16 and a 300x170 request halves to 640x352, then 320x176, and
    // stops because 160 < 300; 320x176 is then scaled to 300x170.
    while (half(cw, align) >= w && half(ch, align) >= h) {
        cw = half(cw, align);
        ch = half(ch, align);
    }
    videosurface* from = videosurface_reference(s);
    if (cw != s->width || ch != s->height) {
        // If halving fails, the full picture stays the source for the final scale.
        videosurface* halved = videosurface_scale(s, cw, ch, options);
        if (halved != nullptr) {
            videosurface_destroy(from);
            from = halved;
        }
    }
    if (from->width == w && from->height == h)
        return from;
    videosurface* scaled = videosurface_scale(from, w, h, options);
    // A failed final scale returns the halved picture, which may be larger than requested.
    if (scaled == nullptr)
        return from;
    videosurface_destroy(from);
    return scaled;
}

void give(video_decoder_output_node* n, videosurface* s)
{
    video_output_add_surface(&n->output, s);
}

// Consumers marked unscaled get the shared picture itself; the others get the scaled reference,
// and the local reference is released after the hand-over.
void deliver_to(video_decoder_t* d, video_decoder_output_node* n, videosurface* s, const consumer_answer& a)
{
    if (a.unscaled) {
        give(n, s);
        return;
    }
    videosurface* scaled = scale_for(d, s, a.width, a.height);
    give(n, scaled);
    videosurface_destroy(scaled);
}

bool connected(video_decoder_output_node* n) { return n->output.connected_to != nullptr; }

// Acts only after a connection is made and only when a picture has been output before; disconnects
// are ignored.
void output_connection_callback(void* context, bool is_connected, bool after)
{
    video_decoder_t* d = static_cast<video_decoder_t*>(context);
    check(d);
    if (!is_connected || !after || d->last_output == nullptr)
        return;
    // The age is measured in 90 kHz ticks, so the timeout in ms is multiplied by 90; 2000 ms
    // allows 180000 ticks, and a timeout of 0 re-delivers at any age.
    const uint64_t age = now_90k(d) - d->last_output->metadata.source_creation_time;
    if (d->output_timeout_ms == 0 || age < uint64_t(d->output_timeout_ms) * 90) {
        videosurface* s = videosurface_reference(d->last_output);
        videosurface_validate(s);
        // deliver sends to every connected output, not only the new one, and replaces last_output
        // with its own new reference.
        deliver(d, s);
        videosurface_destroy(s);
    }
}

video_decoder_output_node* find_node(video_decoder_t* d, int index)
{
    for (video_decoder_output_node* n = d->head.next; n != nullptr; n = n->next)
        if (n->index == index)
            return n;
    return nullptr;
}

// Frees the node's block after its marker and output; the caller must have unlinked it first.
void free_node(video_decoder_t* d, video_decoder_output_node* n)
{
    media_marker_destroy(&n->marker, "video decoder output node");
    video_output_destroy(&n->output);
    media_block_free(d->allocator, n);
}

// Pane server names written into a copy of the picture (the decoded
// picture itself stays the codec's reference), centred near each pane's foot.
void draw_server_names(video_decoder_t* d, videosurface** picture)
{
    videosurface* s = *picture;
    // Needs the overlay switch, a layout and pane data; otherwise the caller's picture is left
    // untouched.
    if (!d->overlay_server_name || s->layout == nullptr || d->pane_data == nullptr)
        return;
    videosurface* copy = videosurface_copy(s);
    if (copy == nullptr)
        return;
    // Makes sure the copy carries a reference to the source layout, since pane positions are read
    // from it.
    if (copy->layout == nullptr)
        copy->layout = layout_info_reference(s->layout);
    layout_info* li = copy->layout;
    for (int i = 0; i < li->num_panes && i < li->max_panes; ++i) {
        const layout_pane_t& p = li->panes[i];
        char name[64] = "";
        if (p.uid == 0)
            continue;
        zq_media_control_container_get_server_name(d->pane_data, p.uid, name, sizeof name);
        size_t n = strlen(name);
        // Trailing newlines are stripped; panes whose uid is 0 or whose name is empty get no text.
        while (n > 0 && name[n - 1] == '\n')
            name[--n] = '\0';
        if (n == 0)
            continue;
        int tw = 0, th = 0;
        picofont_get_extent(name, &tw, &th);
        // Example: a pane at x=0 with w=640 and h=360, and text 80x8, puts the text at x=280,
        // y=15*360/16-8 = 329.
        picofont_write_string(copy, name, p.x + p.w / 2 - tw / 2, p.y + (15 * p.h) / 16 - th, 0);
    }
    // The caller's reference is released and replaced by the copy, which now owns the drawn names.
    videosurface_destroy(s);
    *picture = copy;
}

void usage_default(zq_media_control_decoder_usage_info_v3* u)
{
    // The value_u8 byte survives the reset; every other field goes back to the 320x180, 64000
    // bit/s default.
    const uint8_t throttle = u->value_u8;
    memset(u, 0, sizeof *u);
    u->size_valid = 1;
    u->bit_rate_valid = 1;
    u->total_valid = 1;
    u->width = 320;
    u->height = 180;
    u->bit_rate = 64000;
    u->value_u8 = throttle;
}

void lpu_reset(layout_pane_usage_t* l)
{
    memset(l, 0, sizeof *l);
    l->flags = 5;
}

// Hashes are used only to detect changes in the hint and pane tables between calls.
uint32_t hash_of(const void* p, uint32_t n) { return zq_media_util_block_hash(static_cast<const uint8_t*>(p), n); }

// Whole-picture delivery rule for a stored size: kept when within +6 of the largest.
uint16_t keep_or_set(uint16_t stored, uint32_t largest)
{
    return (stored >= largest && stored <= largest + 6) ? stored : uint16_t(largest);
}

void send_usage(video_decoder_t* d)
{
    zq_media_control_decoder_usage_info_v3& a = d->usage_aggregate;
    a.header.version = ZQ_MEDIA_CONTROL_VERSION;
    a.header.type = ZQ_MEDIA_CONTROL_DECODER_USAGE_INFO;
    // The length 28 is written with its two bytes swapped.
    a.header.length_be = uint16_t((28 >> 8) | (28 << 8));
    a.header.uid = 0;
    d->media_control_send(d->media_control_context, reinterpret_cast<const uint8_t*>(&a), int(sizeof a),
                          d->current_ssrc);
    d->last_usage_send_us = now_us(d);
}

void send_lpu(video_decoder_t* d)
{
    // The send time is recorded before serialising, so a failed serialisation still waits for the
    // next 500 ms window.
    d->last_lpu_send_us = now_us(d);
    uint8_t m[8 + 128];
    const int n = layout_pane_usage_serialize(&d->lpu_aggregate, m + 8, 128);
    if (n <= 0)
        return;
    m[0] = ZQ_MEDIA_CONTROL_VERSION;
    m[1] = ZQ_MEDIA_CONTROL_LAYOUT_PANE_USAGE;
    m[2] = uint8_t(n >> 8);
    m[3] = uint8_t(n);
    memset(m + 4, 0, 4);
    d->media_control_send(d->media_control_context, m, n + 8, d->current_ssrc);
}

} // namespace

namespace video_decoder_internal {

// Used when no output is connected: the hint falls back to its defaults and the pane table is
// emptied.
void set_default_usage(video_decoder_t* d)
{
    usage_default(&d->usage_hint);
    lpu_reset(&d->lpu);
}

// Counts connected outputs into connected_outputs and unlinks at most one node per call: the last
// one found that is neither connected nor pane-enabled.
void prune_outputs(video_decoder_t* d)
{
    uint32_t count = 0, total = 0;
    video_decoder_output_node* candidate = nullptr;
    for (video_decoder_output_node* n = d->head.next; n != nullptr; n = n->next) {
        ++total;
        if (connected(n)) {
            ++count;
        } else if (!n->pane_enabled) {
            VD_TRACE(d, "%s [video decoder] destroy connection node", d->name);
            candidate = n;
        }
    }
    d->connected_outputs = count;
    if (d->pass_count % 64 == 0)
        VD_TRACE(d, "%s [video decoder] num connected outputs %u cc %u", d->name, count, total);
    if (candidate == nullptr)
        return;
    // Walks from the head sentinel to the node before the candidate; the assert guards the walk
    // against running off the list.
    video_decoder_output_node* prev = &d->head;
    while (prev->next != candidate) {
        zq_media_assertf(prev->next != nullptr, "video decoder %s: pruned node not in its list", d->name);
        prev = prev->next;
    }
    prev->next = candidate->next;
    VD_TRACE(d, "%s [video decoder] destroy node\n", d->name);
    free_node(d, candidate);
}

void free_outputs(video_decoder_t* d)
{
    video_decoder_output_node* n = d->head.next;
    while (n != nullptr) {
        video_decoder_output_node* next = n->next;
        free_node(d, n);
        n = next;
    }
    // Leaves the list empty so that the head sentinel does not point at freed nodes.
    d->head.next = nullptr;
}

void deliver(video_decoder_t* d, videosurface* picture)
{
    // The decoder takes its own reference; at the end it becomes last_output, so a null picture
    // still refreshes the usage feedback but leaves last_output as it was.
    videosurface* s = picture != nullptr ? videosurface_reference(picture) : nullptr;
    if (s != nullptr) {
        lipsync_on_delivery(d, s);
        videosurface_set_as_original(s);
        // The layout callback runs only when the layout hash changes, and never in sync_slave
        // mode.
        if (d->peer_mode != sync_slave && s->layout != nullptr && d->layout_received != nullptr) {
            layout_info_set_hash(s->layout, false);
            if (s->layout->hash != d->last_layout_hash) {
                d->last_layout_hash = s->layout->hash;
                d->layout_received(d->layout_context, s->layout);
            }
        }
        if (s->pane_data == nullptr && d->pane_data != nullptr)
            s->pane_data = zq_media_control_container_reference(d->pane_data);
        draw_server_names(d, &s);
    }
    uint32_t panes = 0, wholes = 0;
    for (video_decoder_output_node* n = d->head.next; n != nullptr; n = n->next)
        if (connected(n))
            (n->pane_enabled ? panes : wholes)++;
    // The pane table is rebuilt from scratch on every delivery; the usage hint is reset only when
    // nothing is connected.
    if (panes + wholes == 0) {
        set_default_usage(d);
    } else {
        lpu_reset(&d->lpu);
    }
    if (panes > 0) {
        videosurface* pane_pictures[LPU_MAX_ENTRIES] = {};
        bool pane_extracted[LPU_MAX_ENTRIES] = {};
        bool rate_unknown[LPU_MAX_ENTRIES] = {};
        uint32_t rates[LPU_MAX_ENTRIES] = {};
        bool total_known = true;
        uint32_t total = 0;
        for (video_decoder_output_node* n = d->head.next; n != nullptr; n = n->next) {
            if (!connected(n) || !n->pane_enabled)
                continue;
            const consumer_answer a = ask(n);
            // Once one consumer's count is unknown, the total stays unknown for this pass.
            if (a.count_known && total_known)
                total += a.count;
            else
                total_known = false;
            // Outputs showing the same pane uid and stream mask share one entry, which takes the
            // largest size and the sum of the consumer counts; an unknown count adds 255.
            int e = -1;
            for (int i = 0; i < d->lpu.count; ++i)
                if (d->lpu.entries[i].uid == n->pane_uid && d->lpu.entries[i].stream_index == n->stream_mask)
                    e = i;
            const uint8_t count = a.count_known ? uint8_t(a.count) : 255;
            if (e >= 0) {
                layout_pane_usage_entry& en = d->lpu.entries[e];
                en.width = uint16_t(std::max<int>(en.width, a.width));
                en.height = uint16_t(std::max<int>(en.height, a.height));
                en.consumers = uint8_t(en.consumers + count);
            } else if (d->lpu.count >= LPU_MAX_ENTRIES) {
                VD_TRACE(d, "%s [video decoder] dec too many panes", d->name);
                zq_printf("video_decoder: too many panes\n");
                // An output past LPU_MAX_ENTRIES distinct panes gets no picture on this pass.
                continue;
            } else {
                e = d->lpu.count++;
                layout_pane_usage_entry& en = d->lpu.entries[e];
                en.uid = n->pane_uid;
                en.stream_index = n->stream_mask;
                en.width = uint16_t(a.width);
                en.height = uint16_t(a.height);
                en.consumers = count;
                if (n->stream_mask != 0)
                    d->lpu.flags |= LPU_FLAG_STREAM_INDICES;
            }
            // An entry's rate stays unknown once any of its consumers lacks a rate; otherwise it
            // holds the largest reported rate.
            if (!a.rate_known || rate_unknown[e])
                rate_unknown[e] = true;
            else
                rates[e] = std::max(rates[e], a.rate);
            if (s == nullptr)
                continue;
            // A pane is extracted once per entry and reused for every output that shares it; a
            // picture that differs from the source is marked as not passthrough.
            if (!pane_extracted[e]) {
                pane_extracted[e] = true;
                pane_pictures[e] = videosurface_extract_pane(s, n->pane_uid, n->stream_mask, nullptr);
                if (pane_pictures[e] != nullptr && pane_pictures[e] != s) {
                    pane_pictures[e]->metadata.flags |= VIDEOSURFACE_METADATA_NO_PASSTHROUGH;
                    videosurface_set_passthrough_id(pane_pictures[e], 0, 0, false, 0);
                }
            }
            if (pane_pictures[e] != nullptr)
                deliver_to(d, n, pane_pictures[e], a);
        }
        bool any_rate_unknown = false;
        uint32_t rate_sum = 0;
        // The extracted pane pictures are released here, after every pane output has been served.
        for (int i = 0; i < d->lpu.count; ++i) {
            if (pane_pictures[i] != nullptr)
                videosurface_destroy(pane_pictures[i]);
            any_rate_unknown = any_rate_unknown || rate_unknown[i];
            rate_sum += rates[i];
        }
        zq_media_control_decoder_usage_info_v3& u = d->usage_hint;
        u.size_valid = 0;
        u.width = u.height = 0;
        u.bit_rate_valid = !any_rate_unknown;
        // Pane rates are summed and floored at 64000; for example, 30000 + 20000 gives 64000.
        u.bit_rate = u.bit_rate_valid ? std::max<uint32_t>(rate_sum, 64000) : 0;
        u.total_valid = total_known;
        u.total = total_known ? uint16_t(total) : 0;
    }
    // When whole-picture consumers are connected, this marks the decoder as a producer and clears
    // the pane entries just built, and the hint fields written by the pane branch are overwritten
    // below.
    if (wholes > 0) {
        d->lpu.flags |= LPU_FLAG_PRODUCER;
        d->lpu.count = 0;
        bool sizes_known = true, rates_known = true, total_known = true;
        // The rate starts at the 64000 floor and takes the largest known rate; the width and
        // height take the largest valid size, or 0 if none is valid.
        uint32_t total = 0, rate = 64000;
        int width = 0, height = 0;
        for (video_decoder_output_node* n = d->head.next; n != nullptr; n = n->next) {
            if (!connected(n) || n->pane_enabled)
                continue;
            const consumer_answer a = ask(n);
            if (a.size_valid) {
                width = std::max(width, a.width);
                height = std::max(height, a.height);
            } else {
                sizes_known = false;
            }
            if (a.count_known && total_known)
                total += a.count;
            else
                total_known = false;
            if (a.rate_known)
                rate = std::max(rate, a.rate);
            else
                rates_known = false;
            if (s != nullptr)
                deliver_to(d, n, s, a);
        }
        zq_media_control_decoder_usage_info_v3& u = d->usage_hint;
        u.size_valid = sizes_known;
        u.width = keep_or_set(u.width, uint32_t(width));
        u.height = keep_or_set(u.height, uint32_t(height));
        u.bit_rate_valid = rates_known;
        u.bit_rate = rate;
        u.total_valid = total_known;
        u.total = total_known ? uint16_t(total) : 0;
    }
    // Both feedback steps run on every delivery, including one with no picture.
    usage_hint_step(d);
    pane_usage_step(d);
    if (s != nullptr) {
        if (d->last_output != nullptr)
            videosurface_destroy(d->last_output);
        d->last_output = s;
    }
}

// Returns whether any consumer of the hint exists: a negotiated media control link or a report
// callback.
bool usage_hint_step(video_decoder_t* d)
{
    const uint32_t need = MEDIA_CONTROL_FEATURE_HLLO | MEDIA_CONTROL_FEATURE_USGE;
    const bool negotiated =
        (d->local_flags & need) == need && (d->remote_flags & need) == need && d->media_control_send != nullptr;
    const uint32_t own = hash_of(&d->usage_hint, sizeof d->usage_hint);
    const bool own_changed = !d->usage_own_hash_valid || own != d->usage_own_hash;
    const uint64_t now = now_us(d);
    if (negotiated) {
        const uint32_t before = d->usage_aggregate_hash;
        bool send = false;
        // After more than 500 ms since the last send, the aggregate is refreshed and sent anyway;
        // sooner, it is sent only when a change in this decoder's hint or a slave's hint changes
        // the aggregate hash.
        if (now - d->last_usage_send_us > 500000) {
            video_decoder_update_aggregated_usage_hint(d);
            send = true;
        } else if (own_changed || video_decoder_check_for_slave_usage_hint_hash_change(d)) {
            video_decoder_update_aggregated_usage_hint(d);
            send = d->usage_aggregate_hash != before;
        }
        if (send) {
            const zq_media_control_decoder_usage_info_v3& a = d->usage_aggregate;
            if (d->usage_aggregate_hash != before)
                VD_TRACE(d, "%s [video decoder] U BR %u:%u C %x:%d S %u:%ux%u", d->name, a.bit_rate_valid, a.bit_rate,
                         a.total_valid, int(a.total), a.size_valid, a.width, a.height);
            send_usage(d);
        }
    }
    // The local report fires every 5 s or whenever this decoder's own hint changes, whether or not
    // media control is negotiated.
    if (d->usage_info_report != nullptr && (now - d->last_usage_report_us >= 5000000 || own_changed)) {
        const zq_media_control_decoder_usage_info_v3& u = d->usage_hint;
        d->usage_info_report(d->usage_info_context, u.bit_rate_valid, u.bit_rate, u.total_valid, u.total, u.size_valid,
                             u.width, u.height);
        d->last_usage_report_us = now;
    }
    d->usage_own_hash = own;
    d->usage_own_hash_valid = true;
    return negotiated || d->usage_info_report != nullptr;
}

// Returns false only when pane usage is not negotiated on both sides or there is no send function.
bool pane_usage_step(video_decoder_t* d)
{
    const uint32_t need = MEDIA_CONTROL_FEATURE_HLLO | MEDIA_CONTROL_FEATURE_PANE;
    if ((d->local_flags & need) != need || (d->remote_flags & need) != need || d->media_control_send == nullptr)
        return false;
    const uint32_t own = hash_of(&d->lpu, sizeof d->lpu);
    const uint64_t now = now_us(d);
    const uint32_t before = d->lpu_aggregate_hash;
    const bool due = now - d->last_lpu_send_us > 500000;
    bool send;
    // A changed own table or slave table refreshes the aggregate, which is sent if the aggregate
    // changed or 500 ms have passed; an unchanged table is refreshed only when due.
    if (own != d->lpu_hash_sent || video_decoder_check_for_slave_lpu_hash_change(d)) {
        video_decoder_update_aggregated_lpu(d);
        send = due || d->lpu_aggregate_hash != before;
    } else {
        send = due;
        if (send)
            video_decoder_update_aggregated_lpu(d);
    }
    // The hash is recorded even when nothing is sent, so an unchanged table waits for the next 500
    // ms window.
    d->lpu_hash_sent = own;
    if (!send)
        return true;
    if (d->lpu_aggregate_hash != before) {
        const layout_pane_usage_t& a = d->lpu_aggregate;
        VD_TRACE(d, "%s [video decoder] U LPU F %x n %d %d/%d/%d", d->name, a.flags, int(a.count),
                 int(a.entries[0].width), int(a.entries[0].height), int(a.entries[0].consumers));
    }
    send_lpu(d);
    return true;
}

// Returns true straight away for non-content streams, for suppression level 0 and for pictures not
// seen before; a false return marks the picture as held or skipped.
bool i_frame_suppression(video_decoder_t* d, const video_decoder_output_t* r, videosurface* s, bool seen_before)
{
    if (!d->is_content || d->i_frame_suppression == 0 || !seen_before)
        return true;
    const bool i_picture = r->intra != 0;
    // frames_since_i is a uint8_t, so it wraps after 255 non-I pictures.
    d->frames_since_i = i_picture ? 0 : uint8_t(d->frames_since_i + 1);
    // near means the timestamp lies between 45 below and 449954 above the last output; the
    // unsigned cast makes a gap of -46 wrap to a huge value and fail.
    const bool near = d->last_output != nullptr &&
                      uint32_t(h264_picture_timestamp(s) - h264_picture_timestamp(d->last_output) + 45) <= 449999;
    // On error pictures: while holding, near ones are skipped and the first far one ends the hold;
    // when not holding, an error after a clean picture starts a hold.
    if (r->error != VIDEO_DECODER_ERROR_OK) {
        if (d->error_hold && near) {
            d->clean_picture_seen = false;
            return false;
        }
        if (d->error_hold) {
            d->error_hold = false;
            d->clean_picture_seen = false;
            return true;
        }
        if (d->clean_picture_seen) {
            d->error_hold = true;
            d->clean_picture_seen = false;
            return false;
        }
        return true;
    }
    d->clean_picture_seen = true;
    if (d->last_output == nullptr) {
        if (!i_picture)
            videosurface_safe_destroy(&d->held, false);
        return true;
    }
    const uint32_t pixels = uint32_t(s->width * s->height);
    if (i_picture) {
        const uint32_t bytes = r->coded_bits / 8;
        // An I-picture coded at under 0.2 bytes per pixel and near the last output is held instead
        // of shown; for example, at 1920x1080 this means fewer than 414720 bytes.
        if (pixels != 0 && uint64_t(bytes) * 100 / pixels <= 19 && near) {
            videosurface_safe_destroy(&d->held, false);
            d->held = videosurface_reference(s);
            d->held_ms = now_ms(d);
            return false;
        }
        return true;
    }
    // A non-I picture drops any held picture and, within i_frame_suppression pictures of the last
    // I-picture and near, becomes the held one.
    if (d->held != nullptr) {
        videosurface_safe_destroy(&d->held, false);
        if (d->frames_since_i < d->i_frame_suppression && near) {
            d->held = videosurface_reference(s);
            d->held_ms = now_ms(d);
            return false;
        }
    }
    return true;
}

} // namespace video_decoder_internal

// Returns the existing output for index or creates a zeroed node, not connected and with no pane,
// pushed at the front of the list so iteration runs newest first.
video_output_t* video_decoder_get_output(video_decoder_t* d, int index)
{
    check(d);
    video_decoder_output_node* n = find_node(d, index);
    if (n != nullptr)
        return &n->output;
    void* block = media_block_alloc(d->allocator, sizeof(video_decoder_output_node), nullptr);
    if (block == nullptr)
        return nullptr;
    memset(block, 0, sizeof(video_decoder_output_node));
    n = static_cast<video_decoder_output_node*>(block);
    n->index = index;
    media_marker_init(&n->marker);
    video_output_init(&n->output, d, output_connection_callback);
    n->next = d->head.next;
    d->head.next = n;
    return &n->output;
}

void video_decoder_output_pane(video_decoder_t* d, int index, bool enable, uint32_t uid, uint8_t stream_mask)
{
    check(d);
    // Creates the node if needed, so the find_node that follows cannot return null.
    if (video_decoder_get_output(d, index) == nullptr)
        return;
    video_decoder_output_node* n = find_node(d, index);
    n->pane_enabled = enable;
    n->pane_uid = uid;
    n->stream_mask = stream_mask;
}

void video_decoder_set_output_timeout(video_decoder_t* d, uint32_t ms)
{
    check(d);
    d->output_timeout_ms = ms;
}

// Process-wide; it affects every decoder at its next scaling decision.
void video_decoder_enable_output_scaling(bool on) { __atomic_store_n(&g_output_scaling, on, __ATOMIC_RELAXED); }

void video_decoder_set_usage_hint_is_content(video_decoder_t* d, bool on)
{
    check(d);
    d->is_content = on;
}

void video_decoder_set_usage_hint_i_frame_suppression(video_decoder_t* d, uint8_t level)
{
    check(d);
    d->i_frame_suppression = level;
}

void video_decoder_set_usage_info_report(video_decoder_t* d, video_decoder_usage_info_fn fn, void* context)
{
    check(d);
    d->usage_info_report = fn;
    d->usage_info_context = context;
}

void video_decoder_check_i_frame_suppression_timeout(video_decoder_t* d)
{
    check(d);
    // A picture held for 5000 ms or more is cleared from held before it is delivered, and the held
    // reference is released after deliver has taken its own.
    if (d->held == nullptr || now_ms(d) - d->held_ms < 5000)
        return;
    videosurface* s = d->held;
    d->held = nullptr;
    deliver(d, s);
    videosurface_destroy(s);
}
