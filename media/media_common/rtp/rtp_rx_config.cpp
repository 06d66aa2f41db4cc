// RTP receiver configuration and stream selection: payload types, SSRC
// changes, the SSRC-range filter and the main-stream choice of multistream
// video; pass-through operations on the SRTP context and FEC receiver.
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "media/media_common/misc/simple_network_emulator.h"
#include "media/media_common/rtp/rtp_fec.h"
#include "media/media_common/rtp/rtp_rx.h"

using namespace rtp_rx_internal;

namespace {

// A look-ahead block announces a stream only when bytes 0, 2, 3 and 4 are all nonzero; byte 1 is
// not checked.
bool announces(const rtp_rx_look_ahead_data& d)
{
    return d.bytes[0] != 0 && d.bytes[2] != 0 && d.bytes[3] != 0 && d.bytes[4] != 0;
}

// Receives packets taken out of a list again, in order, and drops them.
void replay(rtp_rx_t* rx, rtp_packet_t** packets, int count)
{
    for (int i = 0; i < count; ++i) {
        // Octets are added here for each replayed packet of positive length before it is handed to
        // receive.
        if (packets[i]->length > 0)
            rx->c.OctetsReceived += uint32_t(packets[i]->length);
        receive(rx, packets[i], false);
        // Releases the reference the list held; this runs whatever receive returned.
        rtp_packet_destroy(packets[i]);
    }
}

// A new SSRC takes over only once all four history slots hold packets of that SSRC. For example,
// sequence numbers 100 to 103 fill slots 0 to 3. Until then each packet counts as wrong SSRC. On
// takeover the receiver is reset, totals cleared and the four packets received again oldest first.
// The caller always gets RTP_RX_WRONG_SSRC.
rtp_rx_receive_error_code_t ssrc_change(rtp_rx_t* rx, rtp_packet_t* p)
{
    // A repeated sequence number lands in the same slot and replaces the older packet there.
    const int slot = p->sequence_number & 3;
    if (rx->ssrc_history[slot] != nullptr)
        rtp_packet_destroy(rx->ssrc_history[slot]);
    rx->ssrc_history[slot] = rtp_packet_reference(p);
    bool all = true;
    for (rtp_packet_t* h : rx->ssrc_history)
        all = all && h != nullptr && h->ssrc == p->ssrc;
    if (!all) {
        add16(rx->c.PacketsDroppedWrongSsrc);
        return RTP_RX_WRONG_SSRC;
    }
    if (rx->packets_since_reset > 0)
        trace(rx, "rtp_rx %s: ssrc change %x->%x", rx->name, rx->current_ssrc, p->ssrc);
    rtp_packet_t* packets[4];
    for (int i = 0; i < 4; ++i) {
        // Reads slots after the newest one first: for slot 2 the order is 3, 0, 1, 2, so the
        // current packet is replayed last.
        const int s = (slot + 1 + i) & 3;
        packets[i] = rx->ssrc_history[s];
        rx->ssrc_history[s] = nullptr;
    }
    reset(rx);
    memset(&rx->totals, 0, sizeof(rx->totals));
    memset(&rx->totals_added, 0, sizeof(rx->totals_added));
    rx->jitter_samples = 0;
    // Set after the reset and before the replay, so the replayed packets belong to the stream now
    // current.
    rx->current_ssrc = p->ssrc;
    replay(rx, packets, 4);
    return RTP_RX_WRONG_SSRC;
}

void drop_side_streams(rtp_rx_t* rx)
{
    for (uint16_t i = 0; i < rx->side_count; ++i) {
        rtp_packet_destroy(rx->side[i]);
        rx->side[i] = nullptr;
    }
    rx->side_count = 0;
}

// Multistream selection; true lets the packet go on as main stream.
bool multistream(rtp_rx_t* rx, rtp_packet_t* p, const rtp_rx_look_ahead_data& d, rtp_rx_receive_error_code_t* result)
{
    p->flags |= RTP_PACKET_MULTISTREAM;
    if (announces(d)) {
        // An announcement from a different SSRC throws away what was deferred for the previous
        // one.
        if (rx->announcement_saved && rx->announcement_ssrc != p->ssrc)
            drop_deferred(rx, true);
        memcpy(rx->announcement, d.bytes, sizeof(rx->announcement));
        rx->announcement_ssrc = p->ssrc;
        rx->announcement_timestamp = p->timestamp;
        rx->announcement_saved = true;
    }
    if (rx->announcement_saved && p->ssrc == rx->announcement_ssrc) {
        if (p->ssrc == rx->main_stream_ssrc)
            return true;
        // Before its switch point the announced stream's packets are held back, and the caller
        // sees RTP_RX_OK.
        if (d.bytes[5] == 0) {
            if (rx->deferred_count < DEFERRED_MULTISTREAM_FIFO_SIZE) {
                rx->deferred[rx->deferred_count++] = rtp_packet_reference(p);
                *result = RTP_RX_OK;
                return false;
            }
            // Deferred list full before the switch point: forget the announcement and drop
            // everything held as wrong SSRC.
            rx->announcement_saved = false;
            drop_deferred(rx, true);
            *result = RTP_RX_WRONG_SSRC;
            return false;
        }
        trace(rx, "%s [rtp_rx] new main stream SSRC 0x%x (old main stream SSRC 0x%x)", rx->name, p->ssrc,
              rx->main_stream_ssrc);
        rx->current_ssrc = p->ssrc;
        rx->main_stream_ssrc = p->ssrc;
        const int count = rx->deferred_count;
        ZQ_FATAL_ASSERT(count>=0 && count<=DEFERRED_MULTISTREAM_FIFO_SIZE);
        rtp_packet_t* packets[DEFERRED_MULTISTREAM_FIFO_SIZE];
        // Copied out before reset so the packets survive it and can be replayed into the fresh
        // state.
        memcpy(packets, rx->deferred, sizeof(rtp_packet_t*) * size_t(count));
        memset(rx->deferred, 0, sizeof(rx->deferred));
        rx->deferred_count = 0;
        const uint32_t announced = rx->announcement_timestamp;
        reset(rx);
        // Restored after reset so that lateness checks of upper-layer packets measure from the
        // announced timestamp.
        rx->last_released_timestamp = announced;
        replay(rx, packets, count);
        // If none of the replayed packets was accepted, the sequence count starts at this
        // switching packet.
        if (rx->packets_accepted == 0) {
            rx->next_sequence = p->sequence_number;
            rx->current_ssrc = p->ssrc;
        }
        return true;
    }
    if (p->ssrc == rx->main_stream_ssrc)
        return true;

    // From here on the packet is neither announced nor main stream, so it is treated as an upper
    // layer.
    p->flags |= RTP_PACKET_UPPER_LAYER;
    // Signed difference of 32-bit timestamps survives wrap: last released 0xFFFFFF00 and packet
    // 0x100 give delta 512.
    const int32_t delta = int32_t(p->timestamp - rx->last_released_timestamp);
    // Up to 450000 ticks behind the last release counts as late; the packet is still counted as
    // received.
    if (delta >= -450000 && delta < 0) {
        zq_printf("late multistream %d %d %d 0x%x 0x%x\n", int(rx->c.PacketsDroppedLate), int(rx->c.PacketsReceived),
                  int(delta), p->ssrc, rx->main_stream_ssrc);
        add16(rx->c.PacketsDroppedLate);
        ++rx->c.PacketsReceived;
        *result = RTP_RX_TOO_LATE;
        return false;
    }
    if (delta >= 0 && delta <= 180000) {
        // Kept when the side list is empty, or when there is room and the packet is at most 90000
        // ticks past the oldest held one.
        const bool too_new = rx->side_count > 0 && int32_t(p->timestamp - rx->side[0]->timestamp) > 90000;
        if (rx->side_count == 0 || (!too_new && rx->side_count < RTP_RX_SIDE_STREAMS)) {
            timestamp_statistics(rx, p);
            rx->side[rx->side_count++] = rtp_packet_reference(p);
            ++rx->c.PacketsReceived;
            *result = RTP_RX_OK;
            return false;
        }
        if (too_new)
            zq_printf("rtp_rx multistream %p: old reset delta=%d\n", static_cast<void*>(rx),
                      int(int32_t(p->timestamp - rx->side[0]->timestamp)));
        trace(rx, "%s [rtp_rx] multistream reset %d", rx->name, int(rx->side_count));
        // Every held side packet is counted late at once, truncated to 16 bits, and the main
        // stream falls back to the top of the filter range.
        rx->c.PacketsDroppedLate = uint16_t(rx->c.PacketsDroppedLate + rx->side_count);
        rx->main_stream_ssrc = rx->filter_base + rx->filter_count - 1;
        drop_side_streams(rx);
        add16(rx->c.PacketsDroppedLate);
        ++rx->c.PacketsReceived;
        *result = RTP_RX_TOO_LATE;
        return false;
    }
    // More than 450000 behind or 180000 ahead: resync the release point to 90000 ticks before this
    // packet and let it through.
    zq_printf("rtp_rx multistream %p: last output timestamp reset delta=%d\n", static_cast<void*>(rx), int(delta));
    trace(rx, "%s [rtp_rx] last output timestamp reset", rx->name);
    rx->last_released_timestamp = p->timestamp - 90000;
    return true;
}

} // namespace

// With the filter on, SSRCs in range pass, and multistream logic runs only for look-ahead packets.
// Without it, a foreign SSRC goes to the switch logic.
bool rtp_rx_internal::select_stream(rtp_rx_t* rx, rtp_packet_t* p, rtp_rx_receive_error_code_t* result)
{
    rtp_rx_look_ahead_data d{};
    const bool look_ahead = rx->look_ahead != nullptr && p->payload_type == rx->look_ahead_payload_type;
    if (look_ahead)
        rx->look_ahead(p, &d);
    if (rx->ssrc_filter_enabled) {
        // Unsigned subtraction checks the range in one compare: base 0x1000, count 3 accepts
        // 0x1000 to 0x1002, while 0x0FFF wraps to 0xFFFFFFFF and is refused.
        if (uint32_t(p->ssrc - rx->filter_base) >= rx->filter_count) {
            add16(rx->c.PacketsDroppedWrongSsrc);
            *result = RTP_RX_WRONG_SSRC;
            return false;
        }
        // A single-SSRC filter makes that SSRC current without any switch or reset.
        if (rx->filter_count == 1) {
            rx->current_ssrc = rx->filter_base;
            return true;
        }
        if (!look_ahead)
            return true;
        return multistream(rx, p, d, result);
    }
    if (p->ssrc == rx->current_ssrc)
        return true;
    *result = ssrc_change(rx, p);
    return false;
}

// Updates the entry of an existing payload type in place, else claims the first free entry (255);
// a full table ignores the call.
void rtp_rx_set_valid_payload_type(rtp_rx_t* rx, uint8_t payload_type, uint8_t fec_payload_type, uint32_t clock_rate,
                                   bool video, int tag)
{
    if (rx == nullptr)
        return;
    rtp_rx_payload_type_entry* target = nullptr;
    for (rtp_rx_payload_type_entry& e : rx->payload_types) {
        if (e.payload_type == payload_type) {
            target = &e;
            break;
        }
    }
    if (target == nullptr) {
        for (rtp_rx_payload_type_entry& e : rx->payload_types) {
            if (e.payload_type == 255) {
                target = &e;
                target->payload_type = payload_type;
                break;
            }
        }
    }
    if (target == nullptr)
        return;
    target->fec_payload_type = fec_payload_type;
    target->clock_rate = clock_rate;
    target->video = video;
    target->tag = uint8_t(tag);
}

// Frees the first matching entry; its clock rate, tag and video flag stay as they were.
void rtp_rx_clear_payload_type(rtp_rx_t* rx, uint8_t payload_type)
{
    if (rx == nullptr)
        return;
    for (rtp_rx_payload_type_entry& e : rx->payload_types) {
        if (e.payload_type == payload_type) {
            e.payload_type = 255;
            e.fec_payload_type = 255;
            return;
        }
    }
}

bool rtp_rx_has_configured_payload_type(uint8_t payload_type, rtp_rx_t* rx)
{
    if (rx == nullptr)
        return false;
    for (const rtp_rx_payload_type_entry& e : rx->payload_types)
        if (e.payload_type == payload_type)
            return true;
    return false;
}

// Only a change of on/off or base resets the receiver; a new count alone does not.
void rtp_rx_set_ssrc_filter(rtp_rx_t* rx, bool on, uint32_t base, int count)
{
    if (rx == nullptr)
        return;
    if (on != rx->ssrc_filter_enabled || base != rx->filter_base)
        reset(rx);
    rx->ssrc_filter_enabled = on;
    rx->filter_base = base;
    rx->filter_count = uint32_t(count);
    if (on) {
        rx->current_ssrc = base;
        rx->main_stream_ssrc = base + uint32_t(count) - 1;
    }
}

void rtp_rx_set_lookahead(rtp_rx_t* rx, uint8_t payload_type, rtp_rx_look_ahead_fn callback)
{
    if (rx == nullptr)
        return;
    // A null callback removes look-ahead only when the given payload type is the one configured.
    if (callback != nullptr) {
        rx->look_ahead = callback;
        rx->look_ahead_payload_type = payload_type;
    } else if (payload_type == rx->look_ahead_payload_type) {
        rx->look_ahead = nullptr;
        rx->look_ahead_payload_type = 0;
    }
}

void rtp_rx_set_loss_mask_callback(rtp_rx_t* rx, rtp_rx_loss_mask_fn callback, void* user)
{
    if (rx == nullptr)
        return;
    rx->loss_mask_callback = callback;
    rx->loss_mask_user = user;
}

void rtp_rx_set_per_frame_callback(rtp_rx_t* rx, rtp_rx_per_frame_fn callback, void* user)
{
    if (rx == nullptr)
        return;
    rx->per_frame_callback = callback;
    rx->per_frame_user = user;
}

void rtp_rx_absolute_sender_time_enable(rtp_rx_t* rx, bool on, uint8_t id)
{
    if (rx == nullptr)
        return;
    rx->abs_send_time_enabled = on;
    rx->abs_send_time_id = id;
    // Repeated enables keep the existing estimator; disabling destroys it.
    if (on && rx->estimator == nullptr) {
        rx->estimator = webrtc_bandwidth_estimator_create();
    } else if (!on && rx->estimator != nullptr) {
        webrtc_bandwidth_estimator_destroy(rx->estimator);
        rx->estimator = nullptr;
    }
}

void rtp_rx_vexin_virtual_id_enable(rtp_rx_t* rx, bool on, uint8_t id)
{
    if (rx == nullptr)
        return;
    rx->virtual_id_enabled = on;
    rx->virtual_id_id = id;
}

void rtp_rx_set_diagnostics_enabled(rtp_rx_t* rx, bool on, uint64_t id)
{
    if (rx == nullptr)
        return;
    rx->diagnostics_enabled = on;
    rx->diagnostics_id = id;
}

void rtp_rx_enable_high_misorder(rtp_rx_t* rx, bool on)
{
    if (rx != nullptr)
        rx->high_misorder = on;
}

void rtp_rx_set_high_latency_threshold(rtp_rx_t* rx, uint32_t ms)
{
    if (rx != nullptr)
        rx->high_latency_threshold_ms = ms;
}

void rtp_rx_set_jitter_tolerance_ms(rtp_rx_t* rx, uint32_t ms)
{
    if (rx != nullptr)
        rx->jitter_tolerance_ms = ms;
}

void rtp_rx_set_trace(rtp_rx_t* rx, const zq_trace_stuff* trace_settings)
{
    // Copies the settings, so the caller's structure need not outlive the call.
    if (rx != nullptr && trace_settings != nullptr)
        rx->trace = *trace_settings;
}

void rtp_rx_set_srtp(rtp_rx_t* rx, uint32_t ssrc, bool any_ssrc, zq_srtp_profile_t profile, const uint8_t* key,
                     uint32_t key_length)
{
    if (rx != nullptr)
        srtp_context_configure(rx->srtp, ssrc, any_ssrc, profile, key, key_length);
}

void rtp_rx_set_srtp_roc(rtp_rx_t* rx, uint32_t ssrc, uint32_t roc)
{
    if (rx != nullptr)
        srtp_context_set_roc(rx->srtp, ssrc, roc);
}

void rtp_rx_clear_srtp(rtp_rx_t* rx)
{
    if (rx != nullptr)
        srtp_context_reset(rx->srtp);
}

void rtp_rx_roc_retry_enable(rtp_rx_t* rx, uint32_t max_retries, uint32_t max_streams, uint32_t grace_ms)
{
    if (rx != nullptr)
        srtp_context_roc_retry_enable(rx->srtp, max_retries, max_streams, grace_ms);
}

bool rtp_rx_has_srtp_session(rtp_rx_t* rx)
{
    return rx != nullptr && srtp_context_has_srtp_session(rx->srtp);
}

bool rtp_rx_has_configured_stream(uint32_t ssrc, rtp_rx_t* rx)
{
    // The index is fetched only to learn whether the SSRC exists in the SRTP context.
    uint64_t index = 0;
    return rx != nullptr && srtp_context_get_packet_index(rx->srtp, ssrc, &index);
}

int rtp_rx_copy_packet_index(uint32_t ssrc, rtp_rx_t* source, rtp_rx_t* target)
{
    if (source == nullptr || target == nullptr)
        return 4;
    uint64_t from = 0;
    uint64_t to = 0;
    if (!srtp_context_get_packet_index(source->srtp, ssrc, &from) ||
        !srtp_context_get_packet_index(target->srtp, ssrc, &to))
        return 4;
    // Never moves the target's index backwards; already equal or ahead counts as success.
    if (to >= from)
        return 0;
    return srtp_context_set_packet_index(target->srtp, ssrc, from) ? 0 : 4;
}

rtp_packet_t* rtp_rx_decrypt(rtp_rx_t* rx, rtp_packet_t* packet)
{
    if (rx == nullptr)
        return nullptr;
    return srtp_process(rx->srtp, packet, nullptr);
}

void rtp_rx_srtp_process(rtp_rx_t* rx, rtp_packet_t* packet)
{
    if (rx == nullptr)
        return;
    rtp_packet_destroy(srtp_process(rx->srtp, packet, nullptr));
}

void rtp_rx_fec_enable(rtp_rx_t* rx, bool on, bool ucfec)
{
    if (rx == nullptr)
        return;
    if (on) {
        // Created only once; a later enable only updates the ucfec setting, and disable destroys
        // the receiver.
        if (rx->fec == nullptr)
            rx->fec = rtp_fec_receiver_create(rx->allocator, rx->rtp, rx->clock_rate);
        if (rx->fec != nullptr)
            rtp_fec_receiver_set_ucfec(rx->fec, ucfec);
    } else if (rx->fec != nullptr) {
        rtp_fec_receiver_destroy(rx->fec);
        rx->fec = nullptr;
    }
}
