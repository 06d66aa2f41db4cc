// The decoder object's life, payload-type binding, codec switching, packet
// receipt with the hello, the decoding pass and the setters.
#include "media/video/video_decoder/video_decoder.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "common/text_utils/zq_printf.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/h264/h264_uc.h"
#include "media/video/video_decoder/video_decoder_internal.h"
#include "media/video/videosurface/videosurface.h"

using namespace video_decoder_internal;

// The decoder tables besides H.264 exist as empty slots.
video_decoder_fns_t h265_decoder_fns = {};
video_decoder_fns_t alternative_h264_decoder_fns = {};
video_decoder_fns_t webm_decoder_fns = {};
video_decoder_fns_t rtv_decoder_fns = {};

namespace {

// Set only through the relaxed atomic store in video_decode_enable_surface_trace.
bool g_surface_trace = false;

// Log category passed to every zq_media_logf call in this file.
const int kMediaLogVideo = 4;

// Exact, case-sensitive match against each listed name; name must not be null, which the lookup
// checks before calling.
bool name_in(const char* name, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (strcmp(name, n) == 0)
            return true;
    return false;
}

// The codec's own media-control sends reach the decoder's callback.
void codec_media_control_send(void* context, const uint8_t* bytes, int length, uint32_t ssrc, bool)
{
    // The codec's trailing flag is dropped; with no media-control sender on the decoder, the
    // message is not sent.
    video_decoder_t* d = static_cast<video_decoder_t*>(context);
    if (d->media_control_send != nullptr)
        d->media_control_send(d->media_control_context, bytes, length, ssrc);
}

void codec_media_control_sink(void* context, int type, const uint8_t* bytes, int length, int)
{
    // The codec's incoming media-control messages take the decoder's own path; the trailing
    // argument and the callback's result are dropped.
    decoder_change_codec_callback(context, type, bytes, length);
}

// Zeroing first leaves every set_ flag off except those fill turns on, so the codec changes only
// those settings; captureless lambdas convert to the fill pointer.
void control_with(video_decoder_t* d, void (*fill)(video_decoder_t*, struct video_decoder_control*))
{
    struct video_decoder_control c;
    memset(&c, 0, sizeof c);
    fill(d, &c);
    codec_control(d, &c);
}

// Codec change: a new instance for the codec of the slot.
void change_codec(video_decoder_t* d, int slot)
{
    // The old instance is destroyed before the new one is created, and codec and fns stay null
    // until creation succeeds.
    if (d->codec != nullptr && d->fns != nullptr && d->fns->destroy != nullptr)
        d->fns->destroy(d->codec);
    d->codec = nullptr;
    d->fns = nullptr;
    const video_codec_info_t& info = d->pt_info[slot];
    const video_decoder_fns_t* fns = video_codec_lookup_decoder_fns(info.name, info.vp_family);
    // video_decoder_configure already refuses codecs without a decoder table, so a bound slot
    // reaching here without one stops the process.
    zq_media_assertf(fns != nullptr && fns->create != nullptr, "video decoder %s: codec %s without decoder", d->name,
                     info.name != nullptr ? info.name : "(null)");
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = video_decoder_callback;
    p.async_output_callback = decoder_async_output_callback;
    p.callback_context = d;
    p.marker_byte = 1;
    p.drop_trailing_byte = info.rud_video_refresh_byte;
    p.media_control_send = codec_media_control_send;
    p.media_control_send_context = d;
    p.media_control_sink = codec_media_control_sink;
    p.media_control_sink_context = d;
    p.environment = d->environment;
    p.codec_name = info.name;
    p.decoder_name = d->name;
    p.reference_mode = int32_t(info.compliant_dpb);
    p.passthrough_allowed = info.allow_passthrough;
    p.follow_contributing_source = info.freeze_on_csi_change;
    p.spare = info.force_software_codec;
    d->codec = fns->create(&p);
    d->fns = fns;
    d->codec_changes++;
    // State tied to the old instance starts over: the clock rate estimate goes back to 90 kHz and
    // fixup is off.
    d->smoothed_clock_rate = 90000;
    d->fixup_active = false;
    d->frame_skipping_allowed = info.allow_frame_skipping != 0;
    // Replays the settings the setters stored on the decoder, so a codec switch keeps concealment,
    // tuning, overlay, trace, throttle, arrival limit and peer mode. Concealment and arrival limit
    // are sent only if their setters ever ran.
    if (fns->control != nullptr) {
        struct video_decoder_control c;
        memset(&c, 0, sizeof c);
        c.set_concealment = d->concealment_set;
        c.concealment = d->concealment;
        c.parameters = d->tuning[0] ? d->tuning : nullptr;
        c.set_overlay = 1;
        c.overlay = d->overlay_mvs;
        c.set_trace = 1;
        c.trace[0] = d->trace;
        c.set_throttle = 1;
        c.throttle = d->usage_hint.value_u8;
        c.set_arrival_limit = d->max_arrival_delta_set;
        c.arrival_limit_ms = int32_t(d->max_arrival_delta_ms);
        c.set_peer_mode = 1;
        c.peer_mode = d->peer_mode;
        fns->control(d->codec, &c);
    }
    // Set last, so take_packet sees this payload type as current and does not switch again on its
    // next packet.
    d->current_pt = d->pt_table[slot];
}

// Linear search over the 16 slots; because 255 marks a free slot, slot_of(d, 255) finds the first
// free one. Returns -1 when nothing matches.
int slot_of(const video_decoder_t* d, uint8_t pt)
{
    for (int i = 0; i < VIDEO_DECODER_PAYLOAD_TYPES; ++i)
        if (d->pt_table[i] == pt)
            return i;
    return -1;
}

void send_hello(video_decoder_t* d)
{
    if (!(d->local_flags & MEDIA_CONTROL_FEATURE_HLLO))
        return;
    // First hello at once; afterwards every 100 ms while the reflected flags differ from the local
    // ones, but every second once five hellos drew no reflection at all or the reflection matches.
    // Example: reflected 0 after 3 hellos gives 100 ms, after 5 gives 1 s.
    uint64_t interval_us;
    if (d->hellos_sent == 0)
        interval_us = 0;
    else if (d->reflected_flags == 0 && d->hellos_sent >= 5)
        interval_us = 1000000;
    else
        interval_us = d->reflected_flags != d->local_flags ? 100000 : 1000000;
    const uint64_t now = now_us(d);
    // Unsigned difference; a gap equal to the interval still waits.
    if (d->hellos_sent != 0 && now - d->last_hello_us <= interval_us)
        return;
    if (d->reflected_flags != d->local_flags)
        VD_TRACE(d, "%s [video decoder] send hello L %x LR %x R %x thr %d", d->name, d->local_flags,
                 d->reflected_flags, d->remote_flags, int(interval_us));
    // Returning here leaves hellos_sent at zero, so the next packet tries again without waiting.
    if (d->media_control_send == nullptr)
        return;
    // 24 bytes: version, hello type, 0 and 16 in the first four, bytes 4–7 zero, a 90 kHz clock
    // reading at 8–15, the local flags at 16–19 and the remote flags at 20–23, all copied in host
    // byte order.
    uint8_t m[24] = {ZQ_MEDIA_CONTROL_VERSION, ZQ_MEDIA_CONTROL_HELLO, 0, 16};
    const uint64_t id = now_90k(d);
    // Bit 15 and bits 29 and 30 are forced on and bits 28 and 31 forced off, whatever local_flags
    // holds there.
    const uint32_t flags = (d->local_flags & 0x0FFF7FFFu) | 0x60008000u;
    memcpy(m + 8, &id, 8);
    memcpy(m + 16, &flags, 4);
    memcpy(m + 20, &d->remote_flags, 4);
    d->media_control_send(d->media_control_context, m, 24, d->current_ssrc);
    d->hellos_sent++;
    d->last_hello_us = now;
}

// Queued outputs are dropped, not delivered, before the storage goes; capacity zero makes any
// later growth allocate afresh.
void destroy_queue(video_decoder_t* d)
{
    drain_queue(d, true);
    free(d->queue);
    d->queue = nullptr;
    d->queue_capacity = 0;
}

} // namespace

// ---- shared helpers ----

namespace video_decoder_internal {

// Asserts on a null decoder and on one whose marker is not ALIVE, such as one already destroyed.
void check(const video_decoder_t* d)
{
    zq_media_assertf(d != nullptr && d->marker == VIDEO_DECODER_MARKER_ALIVE, "video decoder marker %x",
                     d != nullptr ? d->marker : 0u);
}

uint64_t now_us(video_decoder_t* d) { return media_clock_microsecond(d->clock); }
uint64_t now_ms(video_decoder_t* d) { return media_clock_millisecond(d->clock); }
uint64_t now_90k(video_decoder_t* d) { return media_clock_90khz(d->clock); }

// Does nothing while no codec is bound, which is why the setters also store their values for
// change_codec to replay.
void codec_control(video_decoder_t* d, struct video_decoder_control* control)
{
    if (d->codec != nullptr && d->fns != nullptr && d->fns->control != nullptr)
        d->fns->control(d->codec, control);
}

} // namespace video_decoder_internal

// ---- codec table ----

const video_decoder_fns_t* video_codec_lookup_decoder_fns(const char* name, uint8_t)
{
    // The second argument is ignored; unknown names give null.
    if (name == nullptr)
        return nullptr;
    const video_decoder_fns_t* table = nullptr;
    if (name_in(name, {"h264", "h264hp", "h264uc", "h264_rud"}))
        table = &h264_decoder_fns;
    else if (name_in(name, {"h265"}))
        table = &h265_decoder_fns;
    else if (name_in(name, {"o264", "o264hp", "x264", "x264hp"}))
        table = &alternative_h264_decoder_fns;
    else if (name_in(name, {"webm", "vp8", "vp9"}))
        table = &webm_decoder_fns;
    else if (name_in(name, {"rtv"}))
        table = &rtv_decoder_fns;
    // A name whose table has no create function also gives null, so it counts as having no
    // decoder.
    return table != nullptr && table->create != nullptr ? table : nullptr;
}

uint32_t video_decoder_get_supported_codecs(char* buffer, unsigned size)
{
    // The four H.264 names are always listed; h265 and the webm names only when their tables have
    // a create function; rtv and the alternative H.264 names never appear.
    if (buffer == nullptr || size == 0)
        return 0;
    buffer[0] = '\0';
    uint32_t n = 0;
    // Appends stop once n reaches size; n adds up what zq_text_append returns.
    auto add = [&](const char* text) {
        if (n < size)
            n += zq_text_append(buffer + n, size - n, "%s", text);
    };
    add("h264 ");
    add("h264hp ");
    add("h264uc ");
    add("h264_rud ");
    if (h265_decoder_fns.create != nullptr)
        add("h265 ");
    if (webm_decoder_fns.create != nullptr)
        add("webm vp8 vp9 ");
    return n;
}

void video_decode_enable_surface_trace(bool on) { __atomic_store_n(&g_surface_trace, on, __ATOMIC_RELAXED); }

video_decoder_output_fn video_decoder_get_output_callback_unit_test() { return video_decoder_callback; }

// ---- life ----

video_decoder_t* video_decoder_create(media_environment* environment, video_decoder_key_frame_request_fn key_frame_request,
                                      void* ctx1, video_decoder_media_control_send_fn media_control_send, void* ctx2,
                                      video_decoder_layout_fn layout_received, void* ctx3, const char* name,
                                      video_decoder_reschedule_fn reschedule, void* ctx4,
                                      video_decoder_peer_send_fn peer_send, void* ctx5,
                                      video_decoder_data_fn data_dispatch)
{
    // Every loss ends in a key-frame request: a decoder without anyone to
    // send it to would stop the process at the first one.
    if (key_frame_request == nullptr)
        return nullptr;
    ensure_media_environment(&environment);
    void* block = media_block_alloc(environment->block_allocator, sizeof(video_decoder_t), nullptr);
    if (block == nullptr)
        return nullptr;
    // Zeroing the block makes every counter, flag, callback and pointer not set below start at
    // zero, false or null.
    memset(block, 0, sizeof(video_decoder_t));
    video_decoder_t* d = static_cast<video_decoder_t*>(block);
    d->environment = environment;
    d->allocator = environment->block_allocator;
    d->clock = environment->clock;
    snprintf(d->name, sizeof d->name, "%s", name != nullptr ? name : "unnamed");
    d->receiver = rtp_rx_create(environment, d->name);
    // On failure the block is freed and no decoder is returned.
    if (d->receiver == nullptr) {
        media_block_free(d->allocator, d);
        return nullptr;
    }
    // 255 means no payload type; filling pt_table with 255 marks all slots free.
    d->current_pt = 255;
    memset(d->pt_table, 255, sizeof d->pt_table);
    d->smoothed_clock_rate = 90000;
    // Key-frame back-off starts at 250 ms, checks run every 150 ms, decoding waits for a connected
    // output, and outputs time out after 500 ms.
    d->backoff_us = VIDEO_DECODER_BACKOFF_START_US;
    d->check_interval_ms = 150;
    d->behaviour = VIDEO_DECODER_DECODE_IF_CONNECTED;
    d->output_timeout_ms = 500;
    d->sharpness_hint = 255;
    d->peer_flag_limit = 0xFFFFFFFFu;
    // overlay_server_name changes only when the configuration file has the parameter.
    bool server_name = false;
    if (zq_configfile_get_bool_parameter("overlay_server_name", &server_name))
        d->overlay_server_name = server_name;
    d->key_frame_request = key_frame_request;
    d->key_frame_context = ctx1;
    d->media_control_send = media_control_send;
    d->media_control_context = ctx2;
    d->layout_received = layout_received;
    d->layout_context = ctx3;
    d->reschedule = reschedule;
    d->reschedule_context = ctx4;
    d->peer_send = peer_send;
    d->peer_send_context = ctx5;
    d->data_dispatch = data_dispatch;
    lipsync_jitter_tracker_init(&d->jitter_tracker, environment);
    // The head node is a sentinel with index -1.
    d->head.index = -1;
    interval_counts_init(&d->concealment_durations);
    video_decoder_scene_analysis_init(&d->scene);
    zq_lock_init(&d->lock, "video decoder");
    set_default_usage(d);
    // Written last; check() asserts on it in every public call here.
    d->marker = VIDEO_DECODER_MARKER_ALIVE;
    return d;
}

void video_decoder_destroy(video_decoder_t* d)
{
    if (d == nullptr)
        return;
    check(d);
    // A pending snapshot is completed with no picture so its requester still gets an answer.
    if (d->snapshot.pending && d->snapshot.completion != nullptr)
        d->snapshot.completion(&d->snapshot, nullptr);
    d->snapshot.pending = false;
    if (d->pane_data != nullptr)
        zq_media_control_container_destroy(d->pane_data);
    if (d->pane_data_pending != nullptr)
        zq_media_control_container_destroy(d->pane_data_pending);
    free_outputs(d);
    videosurface_safe_destroy(&d->last_output, false);
    videosurface_safe_destroy(&d->held, false);
    rtp_rx_destroy(d->receiver);
    if (d->codec != nullptr && d->fns != nullptr && d->fns->destroy != nullptr)
        d->fns->destroy(d->codec);
    d->codec = nullptr;
    destroy_queue(d);
    zq_lock_destroy(&d->lock);
    video_decoder_scene_analysis_free(&d->scene);
    // check() then rejects a call through a stale pointer while the block still holds the value.
    d->marker = VIDEO_DECODER_MARKER_DEAD;
    // Read before the free because the call releases d's own memory.
    media_block_allocator* allocator = d->allocator;
    media_block_free(allocator, d);
}

// ---- stream input ----

bool video_decoder_configure(video_decoder_t* d, uint8_t pt, uint8_t fec_pt, const video_codec_info_t* info,
                             bool start_in_sync)
{
    check(d);
    // Rebinding or unbinding the current type clears current_pt, so the next packet of that type
    // goes through change_codec with the new info.
    if (pt == d->current_pt)
        d->current_pt = 255;
    // Null info unbinds: the receiver stops accepting the type and every slot holding it is freed;
    // this always succeeds.
    if (info == nullptr) {
        rtp_rx_clear_payload_type(d->receiver, pt);
        for (uint8_t& slot : d->pt_table)
            if (slot == pt)
                slot = 255;
        return true;
    }
    // A codec without a decoder of its own is refused before anything is
    // bound: its packets are counted and dropped like unbound ones.
    if (video_codec_lookup_decoder_fns(info->name, info->vp_family) == nullptr) {
        zq_media_logf(kMediaLogVideo, 2, "Decoder %s: no decoder for codec %s on payload type %d\n", d->name,
                      info->name != nullptr ? info->name : "(null)", int(pt));
        return false;
    }
    // A type already bound keeps its slot; otherwise the first free slot is taken, and with all 16
    // in use the type is refused.
    int slot = slot_of(d, pt);
    if (slot < 0)
        slot = slot_of(d, 255);
    if (slot < 0) {
        zq_media_logf(kMediaLogVideo, 2, "Decoder %s: payload type %d refused, %d payload types bound already\n",
                      d->name, int(pt), VIDEO_DECODER_PAYLOAD_TYPES);
        return false;
    }
    // Each bound type gets a 90 kHz clock in the receiver.
    rtp_rx_set_valid_payload_type(d->receiver, pt, fec_pt, 90000, true, info->rud_video_refresh_byte);
    // Only h264uc gets a lookahead; binding any other codec clears it for this type.
    rtp_rx_set_lookahead(d->receiver, pt, strcmp(info->name, "h264uc") == 0 ? h264_decode_uc_packet_peek : nullptr);
    // start_in_sync applies only before the first packet; later calls leave the sync state alone.
    if (!d->packet_received)
        d->in_sync = start_in_sync;
    d->pt_table[slot] = pt;
    d->pt_info[slot] = *info;
    return true;
}

void video_decoder_packet_rx(video_decoder_t* d, rtp_packet* packet)
{
    check(d);
    if (packet == nullptr)
        return;
    // Hellos ride on packet arrivals, so none go out while no packets arrive.
    send_hello(d);
    // The first packet stamps both sync times, so they count from the stream's start rather than
    // from creation.
    if (!d->packet_received) {
        d->packet_received = true;
        d->last_in_sync_ms = d->last_out_of_sync_ms = now_ms(d);
    }
    rtp_rx_receive(d->receiver, packet);
    rtp_packet_destroy(packet);
}

namespace {

// One packet of a batch through the codec (or only counted).
void take_packet(video_decoder_t* d, rtp_packet* p, bool receiver_busy)
{
    // FEC-recovered packets never count as a source change.
    if (!(p->flags & RTP_PACKET_FEC_RECOVERED) && p->ssrc != d->current_ssrc) {
        VD_TRACE(d, "%s [video decoder] received new SSRC 0x%x", d->name, p->ssrc);
        video_decoder_reset_report(d);
        d->cumulative_ltr = d->cumulative_idr_complete = d->cumulative_idr_partial = 0;
        d->cumulative_discardable = d->cumulative_frames = 0;
        d->current_ssrc = p->ssrc;
        control_with(d, [](video_decoder_t*, struct video_decoder_control* c) { c->reset_stream = 1; });
    }
    // A bound type switches codec; an unbound one leaves current_pt as it was, so each such packet
    // is only counted in refused_packets.
    bool decodable = true;
    if (p->payload_type != d->current_pt) {
        const int slot = slot_of(d, p->payload_type);
        if (slot >= 0)
            change_codec(d, slot);
        else
            decodable = false;
    }
    if (d->codec == nullptr || d->fns == nullptr)
        decodable = false;
    if (decodable) {
        d->c.octets_received += uint32_t(p->length);
        video_decoder_check_slave_peers(d);
        video_decoder_send_slave_peer_report(d);
        bool decode = true;
        // With no active slave, DISCARD reads but never decodes, and DECODE_IF_CONNECTED with
        // nothing connected decodes only when usage_hint_step allows.
        if (!slave_active(d)) {
            if (d->behaviour == VIDEO_DECODER_DISCARD) {
                decode = false;
            } else if (d->behaviour == VIDEO_DECODER_DECODE_IF_CONNECTED && d->connected_outputs == 0) {
                set_default_usage(d);
                if (!usage_hint_step(d)) {
                    d->c.dropped_no_output++;
                    decode = false;
                } else {
                    pane_usage_step(d);
                }
            }
        }
        if (decode) {
            struct video_decoder_control c;
            memset(&c, 0, sizeof c);
            c.set_discard = 1;
            // Late means two pictures already this pass and the packet more than 4500 ticks (50 ms
            // at 90 kHz) past the first: first at 1000, packet at 6000 gives 5000, so late. The
            // signed 32-bit difference survives timestamp wrap.
            const bool late = d->pictures_this_pass >= 2 &&
                              int32_t(p->timestamp - uint32_t(d->first_picture_timestamp)) > 4500;
            // The discard flag is sent with every decoded packet, so it is also cleared again once
            // the receiver calms down.
            c.discard = (receiver_busy || late) ? d->frame_skipping_allowed : 0;
            if (d->peer_mode == sync_master) {
                c.set_feature_mask = 1;
                c.feature_mask = video_decoder_get_peer_media_control_flag_limit(d);
            }
            codec_control(d, &c);
            video_decoder_input_t in;
            memset(&in, 0, sizeof in);
            in.packet = p;
            d->fns->decode(d->codec, &in);
            video_decoder_send_slave_peer_report(d);
            // Checks are spaced by check_interval_ms; slaves never run them.
            if (d->peer_mode != sync_slave && now_ms(d) - d->last_check_ms >= d->check_interval_ms) {
                d->last_check_ms = now_ms(d);
                key_frame_request_check(d);
            }
        }
    } else {
        d->refused_packets++;
    }
    // These frame counters include refused packets.
    d->frame_packets++;
    d->frame_octets += uint32_t(p->length);
    if (uint32_t(p->length) > d->c.max_packet_octets)
        d->c.max_packet_octets = uint32_t(p->length);
}

} // namespace

bool video_decoder_process(video_decoder_t* d)
{
    check(d);
    // frame_output reads this after the pass.
    d->pictures_this_pass = 0;
    d->pass_count++;
    // Queued asynchronous outputs are handled before new packets, and dropped when behaviour is
    // DISCARD.
    drain_queue(d, d->behaviour == VIDEO_DECODER_DISCARD);
    // With nothing connected outputs are pruned every pass, otherwise every 32nd pass.
    if (d->connected_outputs == 0 || d->pass_count % 32 == 0)
        prune_outputs(d);
    // Sampled once, so a busy receiver lets the codec skip frames for the whole pass.
    const bool receiver_busy = rtp_rx_get_status(d->receiver) != RTP_RX_STATUS_NORMAL;
    bool result = false;
    // Packets come in batches of 8 until the receiver is empty, the pass has three pictures, or
    // behaviour turns to FREEZE; the rest wait for the next pass.
    while (d->behaviour != VIDEO_DECODER_FREEZE) {
        rtp_packet* batch[8];
        const int n = rtp_rx_get_packets(d->receiver, batch, 8);
        if (n <= 0) {
            result = true;
            break;
        }
        // Data callback mode bypasses the codec: raw bytes go to data_dispatch with
        // reschedule_context, and key-frame checks run only when forced_requests is set, at a
        // fixed 150 ms spacing and never on a slave.
        if (d->data_callback_mode) {
            for (int i = 0; i < n; ++i)
                if (d->data_dispatch != nullptr)
                    d->data_dispatch(d->reschedule_context, batch[i]->data, batch[i]->length);
            if (d->forced_requests && d->peer_mode != sync_slave && now_ms(d) - d->last_check_ms >= 150) {
                d->last_check_ms = now_ms(d);
                key_frame_request_check(d);
            }
        } else {
            for (int i = 0; i < n; ++i)
                take_packet(d, batch[i], receiver_busy);
        }
        // Every packet of the batch is released after use, in either mode.
        for (int i = 0; i < n; ++i)
            rtp_packet_destroy(batch[i]);
        if (d->pictures_this_pass >= 3 || d->behaviour == VIDEO_DECODER_FREEZE)
            break;
    }
    // The sync stamp is taken once per pass, after the packets.
    video_decoder_check_i_frame_suppression_timeout(d);
    if (d->in_sync)
        d->last_in_sync_ms = now_ms(d);
    else
        d->last_out_of_sync_ms = now_ms(d);
    return result;
}

bool video_decoder_frame_output(video_decoder_t* d)
{
    check(d);
    return d->pictures_this_pass > 0;
}

uint32_t video_decoder_num_packets(video_decoder_t* d)
{
    check(d);
    return rtp_rx_num_packets(d->receiver);
}

// ---- behaviour, codec forcing, control ----

void video_decoder_set_decode_behavour(video_decoder_t* d, int32_t behaviour)
{
    check(d);
    const int32_t old = d->behaviour;
    // Entering DISCARD or FREEZE from any other behaviour forgets the picture and refresh state,
    // clears packet_received so the next packet restamps the sync times, resets the codec stream
    // and lets the receiver accept a gap.
    if (old != VIDEO_DECODER_DISCARD && (behaviour == VIDEO_DECODER_DISCARD || behaviour == VIDEO_DECODER_FREEZE)) {
        d->picture_seen = false;
        d->refreshed_csi = 0;
        d->packet_received = false;
        control_with(d, [](video_decoder_t*, struct video_decoder_control* c) { c->reset_stream = 1; });
        rtp_rx_allowed_discontinuity(d->receiver);
    }
    // Leaving FREEZE runs two timeout passes in the receiver, with 500 and then 300; only the
    // second pass's count is logged.
    if (old == VIDEO_DECODER_FREEZE &&
        (behaviour == VIDEO_DECODER_DECODE_ALWAYS || behaviour == VIDEO_DECODER_DECODE_IF_CONNECTED)) {
        rtp_rx_timeout_packets(d->receiver, 500);
        const int discarded = rtp_rx_timeout_packets(d->receiver, 300);
        if (discarded != 0)
            zq_media_logf(kMediaLogVideo, 1, "Decoder %s: discarded %d packets on resume\n", d->name, discarded);
    }
    // DISCARD to DECODE_ALWAYS restarts both sync times; DISCARD to DECODE_IF_CONNECTED does not.
    if (old == VIDEO_DECODER_DISCARD && behaviour == VIDEO_DECODER_DECODE_ALWAYS)
        d->last_in_sync_ms = d->last_out_of_sync_ms = now_ms(d);
    d->behaviour = behaviour;
}

void video_decoder_force_codec(video_decoder_t* d, uint8_t pt)
{
    check(d);
    // Payload type 0 means slot 0, whatever it holds; a free slot or the current type does
    // nothing.
    const int slot = pt == 0 ? 0 : slot_of(d, pt);
    if (slot < 0 || d->pt_table[slot] == 255 || d->pt_table[slot] == d->current_pt)
        return;
    change_codec(d, slot);
}

void video_decoder_control(video_decoder_t* d, struct video_decoder_control* control)
{
    if (d == nullptr || control == nullptr)
        return;
    check(d);
    // Overlay and tuning are stored so change_codec can replay them; the other control fields
    // reach only the current codec.
    if (control->set_overlay)
        d->overlay_mvs = control->overlay != 0;
    if (control->parameters != nullptr)
        snprintf(d->tuning, sizeof d->tuning, "%s", control->parameters);
    codec_control(d, control);
}

int decoder_change_codec_callback(void* decoder, int type, const uint8_t* bytes, int length)
{
    video_decoder_t* d = static_cast<video_decoder_t*>(decoder);
    check(d);
    // Messages shorter than the media-control header are not taken.
    if (bytes == nullptr || length < ZQ_MEDIA_CONTROL_HEADER_SIZE)
        return 0;
    if (type == ZQ_MEDIA_CONTROL_APPLICATION_DATA) {
        if (d->application_data == nullptr)
            return 0;
        // The first 8 bytes are left out of what the application gets.
        d->application_data(d->application_data_context, bytes + 8, length - 8);
        return 1;
    }
    if (type == ZQ_MEDIA_CONTROL_PANE_SERVER_NAME) {
        // Pane server names pile up raw in a pending container, created on first use with 2048 as
        // its size.
        if (d->pane_data_pending == nullptr)
            d->pane_data_pending = zq_media_control_container_create(d->environment, d->name, 2048);
        if (d->pane_data_pending == nullptr)
            return 0;
        return zq_media_control_container_append_raw(d->pane_data_pending, bytes, length) ? 1 : 0;
    }
    return 0;
}

// ---- setters ----

void video_decoder_enable_fec(video_decoder_t* d, bool on)
{
    check(d);
    rtp_rx_fec_enable(d->receiver, on, false);
}

void video_decoder_enable_superscale(video_decoder_t* d, bool on)
{
    check(d);
    d->superscale = on;
}

void video_decoder_set_srtp(video_decoder_t* d, uint32_t ssrc, bool any_ssrc, zq_srtp_profile_t profile,
                            const uint8_t* key, uint32_t key_length)
{
    check(d);
    rtp_rx_set_srtp(d->receiver, ssrc, any_ssrc, profile, key, key_length);
}

void video_decoder_set_srtp_roc(video_decoder_t* d, uint32_t ssrc, uint32_t roc)
{
    check(d);
    rtp_rx_set_srtp_roc(d->receiver, ssrc, roc);
}

void video_decoder_clear_srtp(video_decoder_t* d)
{
    check(d);
    rtp_rx_clear_srtp(d->receiver);
}

void video_decoder_roc_retry_enable(video_decoder_t* d, uint32_t max_retries, uint32_t max_streams, uint32_t grace_ms)
{
    check(d);
    rtp_rx_roc_retry_enable(d->receiver, max_retries, max_streams, grace_ms);
}

void video_decoder_set_error_concealment(video_decoder_t* d, video_error_concealment_mode_t mode)
{
    check(d);
    // Stored as well as sent, so a later codec change replays it.
    d->concealment_set = true;
    d->concealment = mode;
    struct video_decoder_control c;
    memset(&c, 0, sizeof c);
    c.set_concealment = 1;
    c.concealment = mode;
    codec_control(d, &c);
}

void video_decoder_set_max_packet_arrival_delta(video_decoder_t* d, uint32_t ms)
{
    check(d);
    // Stored as well as sent, so a later codec change replays it.
    d->max_arrival_delta_set = true;
    d->max_arrival_delta_ms = ms;
    struct video_decoder_control c;
    memset(&c, 0, sizeof c);
    c.set_arrival_limit = 1;
    c.arrival_limit_ms = int32_t(ms);
    codec_control(d, &c);
}

void video_decoder_set_throttle(video_decoder_t* d, uint32_t level)
{
    check(d);
    // Only the low 8 bits are kept: level 300 becomes 44.
    d->usage_hint.value_u8 = uint8_t(level);
    struct video_decoder_control c;
    memset(&c, 0, sizeof c);
    c.set_throttle = 1;
    c.throttle = int16_t(uint8_t(level));
    codec_control(d, &c);
}

void video_decoder_set_trace(video_decoder_t* d, const zq_trace_stuff* trace)
{
    check(d);
    // A null trace clears the settings; the receiver gets the address of the decoder's copy, not
    // the caller's.
    if (trace == nullptr)
        memset(&d->trace, 0, sizeof d->trace);
    else
        d->trace = *trace;
    rtp_rx_set_trace(d->receiver, &d->trace);
    struct video_decoder_control c;
    memset(&c, 0, sizeof c);
    c.set_trace = 1;
    c.trace[0] = d->trace;
    codec_control(d, &c);
}

void video_decoder_enable_data_callback(video_decoder_t* d, uint32_t forced_interval_ms)
{
    check(d);
    d->data_callback_mode = true;
    // A zero interval leaves earlier forced-request settings as they were.
    if (forced_interval_ms != 0) {
        d->forced_interval_ms = forced_interval_ms;
        d->forced_requests = true;
    }
}

void video_decoder_set_webrtc_bandwidth_estimation(video_decoder_t* d, bool on, uint8_t id)
{
    check(d);
    rtp_rx_absolute_sender_time_enable(d->receiver, on, id);
}

void video_decoder_set_virtual_id_extension(video_decoder_t* d, bool on, uint8_t id)
{
    check(d);
    rtp_rx_vexin_virtual_id_enable(d->receiver, on, id);
}

void video_decoder_set_ssrc_filter(video_decoder_t* d, bool on, uint32_t ssrc, int mode)
{
    check(d);
    rtp_rx_set_ssrc_filter(d->receiver, on, ssrc, mode);
}

void video_decoder_enable_high_misorder(video_decoder_t* d, bool on)
{
    check(d);
    rtp_rx_enable_high_misorder(d->receiver, on);
}

void video_decoder_set_high_latency_threshold(video_decoder_t* d, uint32_t value)
{
    check(d);
    rtp_rx_set_high_latency_threshold(d->receiver, value);
}

void video_decoder_set_diagnostics_enabled(video_decoder_t* d, bool on, uint64_t id)
{
    check(d);
    // Kept on the decoder and also passed to the receiver.
    d->diagnostics = on;
    d->diagnostics_id = id;
    rtp_rx_set_diagnostics_enabled(d->receiver, on, id);
}

void video_decoder_set_application_data_callback(video_decoder_t* d, void* context, video_decoder_data_fn fn)
{
    check(d);
    d->application_data = fn;
    d->application_data_context = context;
}
