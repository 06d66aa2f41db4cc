/*
 * Forwards RTP packets of several SSRC substreams through one rtp_tx sender each. process_rtp
 * queues each packet on its substream's ring, and run (also called by periodic_run) passes queued
 * packets to the senders, whose output callback rtp_muxer_output dispatches and counts them. With
 * reordering on and two or more substreams, packets leave in timestamp order across substreams,
 * and any packet waiting past max_delay_ms leaves anyway. Control messages add and remove
 * substreams and set pacing, flow id, spacing, SRTP, TURN channel and recording on every sender.
 * periodic_tasks sends a text report that resets the per-substream counters.
 */
#include "media/media_framework/rtp_muxer/mf_rtp_muxer.h"

#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/include/media_marker.h"
#include "media/media_common/zq_media_util/zq_media_debug_file.h"
#include "media/media_framework/control/mf_debug_switches.h"

namespace {

// Null for a null object or a null state; each entry point below returns early on null.
mf_rtp_muxer_context_t* context_of(mf_object_t* object)
{
    return object != nullptr ? static_cast<mf_rtp_muxer_context_t*>(object->state) : nullptr;
}

// Run before a substream is used; destroy_substream sets the marker to MEDIA_MARKER_DEAD before
// freeing.
void check(mf_rtp_muxer_substream_context_t* s) { media_marker_check(&s->marker, "rtp muxer substream"); }

// 32-bit wrap-around order of RTP timestamps.
bool older(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

// Ring buffer of queued packets with their arrival times. When full it grows to 64 and then
// doubles, copying entries in order from the head so the new head is 0: capacity 64 with head 60
// copies slots 60–63 then 0–59 into 0–63 of the new 128. If allocation fails the queue is
// unchanged and false is returned.
bool queue_push(mf_rtp_muxer_substream_context_t* s, rtp_packet_t* packet, uint64_t arrival)
{
    mf_rtp_muxer_context_t* c = s->context;
    if (s->queue_count == s->queue_capacity) {
        const uint32_t capacity = s->queue_capacity == 0 ? 64 : s->queue_capacity * 2;
        auto* q = static_cast<mf_rtp_muxer_queued_t*>(
            mf_malloc(c->framework, sizeof(mf_rtp_muxer_queued_t) * capacity, "mf_rtp_muxer packetq"));
        if (q == nullptr)
            return false;
        for (uint32_t i = 0; i < s->queue_count; i++)
            q[i] = s->queue[(s->queue_head + i) % s->queue_capacity];
        if (s->queue != nullptr)
            mf_free(c->framework, s->queue);
        s->queue = q;
        s->queue_capacity = capacity;
        s->queue_head = 0;
    }
    // The free slot just past the last entry, wrapping round the capacity.
    s->queue[(s->queue_head + s->queue_count) % s->queue_capacity] = {packet, arrival};
    s->queue_count++;
    return true;
}

// The i-th entry counting from the head; valid only once the queue has been allocated, as the
// modulo needs a nonzero capacity.
mf_rtp_muxer_queued_t* queue_at(mf_rtp_muxer_substream_context_t* s, uint32_t i)
{
    return &s->queue[(s->queue_head + i) % s->queue_capacity];
}

// Sets the same pacing bandwidth on every substream's packet builder.
void each_builder_bandwidth(mf_rtp_muxer_context_t* c, uint32_t bit_rate)
{
    for (uint32_t i = 0; i < c->substream_count; i++)
        rtp_packet_builder_set_tx_pacing_bandwidth(rtp_tx_get_packet_builder(c->substreams[i]->sender), bit_rate);
}

// Hands the head packet of a substream to its sender.
void pass_on(mf_rtp_muxer_substream_context_t* s, uint64_t now, bool timed_out)
{
    check(s);
    mf_rtp_muxer_context_t* c = s->context;
    // Copied out before the head moves on.
    mf_rtp_muxer_queued_t head = *queue_at(s, 0);
    s->queue_head = (s->queue_head + 1) % s->queue_capacity;
    s->queue_count--;
    rtp_packet_t* p = head.packet;
    // Time spent queued, in 90 kHz ticks, summed for the report's MeanDelayMs.
    s->delay_sum += int64_t(now - head.arrival);
    if (timed_out)
        s->packets_sent_timed_out++;
    const int32_t payload_length = p->length - int32_t(p->header_length);
    // Payload bytes 5 and 6 carry a running count; a shorter payload is left alone.
    if (s->last_had_marker && p->payload_type == 122 && payload_length >= 7) {
        // For a type-122 packet following a marker packet on this substream, payload bytes 5 and 6
        // take the context's count high byte first, then the old byte 6 is added to the count:
        // with count 0x0102 and old byte 6 equal to 3, the bytes become 01 02 and the count
        // 0x0105.
        uint8_t* payload = p->data + p->header_length;
        const uint8_t before = payload[6];
        payload[5] = uint8_t(c->renumbering_count >> 8);
        payload[6] = uint8_t(c->renumbering_count);
        c->renumbering_count += before;
    }
    // Kept so this substream's next packet knows whether it starts after a marker.
    s->last_had_marker = (p->flags & RTP_PACKET_MARKER) != 0;
    // The builder takes the packet; the queue's reference, taken with rtp_packet_reference in
    // process_rtp, is then released.
    rtp_packet_builder_passthrough_packet(rtp_tx_get_packet_builder(s->sender), p);
    rtp_packet_destroy(p);
}

void destroy_substream(mf_rtp_muxer_context_t* c, mf_rtp_muxer_substream_context_t* s)
{
    check(s);
    // Marked dead before anything is freed; packets still queued are destroyed unsent.
    s->marker = MEDIA_MARKER_DEAD;
    while (s->queue_count > 0) {
        rtp_packet_destroy(queue_at(s, 0)->packet);
        s->queue_head = (s->queue_head + 1) % s->queue_capacity;
        s->queue_count--;
    }
    if (s->queue != nullptr)
        mf_free(c->framework, s->queue);
    rtp_tx_destroy(s->sender);
    mf_free(c->framework, s);
}

// Refuses an SSRC already present. The pointer list starts at 4 and doubles; on any allocation
// failure, or when no sender can be created, false is returned with the count unchanged. The new
// sender takes the context's current flow id, pacing rate, frame spacing and TURN channel, so a
// substream added late matches those set earlier.
bool add_substream(mf_rtp_muxer_context_t* c, uint32_t ssrc)
{
    if (mf_rtp_muxer_find_substream(c, ssrc) != nullptr) {
        mf_errorf(c->framework, c->handle, "mf_rtp_muxer duplicate SSRC %x", ssrc);
        return false;
    }
    if (c->substream_count == c->substream_capacity) {
        const uint32_t capacity = c->substream_capacity == 0 ? 4 : c->substream_capacity * 2;
        auto** list = static_cast<mf_rtp_muxer_substream_context_t**>(
            mf_malloc(c->framework, sizeof(void*) * capacity, "mf_rtp_muxer substreams"));
        if (list == nullptr)
            return false;
        if (c->substream_count > 0)
            memcpy(list, c->substreams, sizeof(void*) * c->substream_count);
        if (c->substreams != nullptr)
            mf_free(c->framework, c->substreams);
        c->substreams = list;
        c->substream_capacity = capacity;
    }
    auto* s = static_cast<mf_rtp_muxer_substream_context_t*>(
        mf_malloc(c->framework, sizeof(mf_rtp_muxer_substream_context_t), "mf_rtp_muxer_ss"));
    if (s == nullptr)
        return false;
    memset(static_cast<void*>(s), 0, sizeof(*s));
    s->ssrc = ssrc;
    s->context = c;
    s->sender = rtp_tx_create(mf_get_media_environment(c->framework), c->object->tag);
    if (s->sender == nullptr) {
        mf_free(c->framework, s);
        return false;
    }
    media_marker_init(&s->marker);
    rtp_packet_builder_t* b = rtp_tx_get_packet_builder(s->sender);
    rtp_packet_builder_set_max_size(b, MF_RTP_MUXER_MAX_PACKET);
    rtp_packet_builder_set_is_video(b, true);
    // Sender output comes back through rtp_muxer_output with this context.
    rtp_tx_set_output_callback(s->sender, c, rtp_muxer_output);
    rtp_tx_set_is_video(s->sender, true);
    rtp_packet_builder_set_flow_id(b, c->flow_id_set != 0, c->flow_id);
    rtp_packet_builder_set_tx_pacing_bandwidth(b, c->current_bit_rate);
    rtp_packet_builder_set_inter_frame_spacing(b, int(c->extra_inter_frame_spacing));
    rtp_tx_set_turn_channel_number(s->sender, c->turn_channel_number);
    c->substreams[c->substream_count++] = s;
    return true;
}

// An unknown SSRC only raises an error. A report goes out first, while the departing substream's
// counters still exist; the remaining substreams are then compacted in their original order.
void remove_substream(mf_rtp_muxer_context_t* c, uint32_t ssrc)
{
    if (mf_rtp_muxer_find_substream(c, ssrc) == nullptr) {
        mf_errorf(c->framework, c->handle, "mf_rtp_muxer no substream for SSRC %x to remove", ssrc);
        return;
    }
    rtp_muxer_send_report(c->framework, c->object);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < c->substream_count; i++) {
        mf_rtp_muxer_substream_context_t* s = c->substreams[i];
        if (s->ssrc == ssrc)
            destroy_substream(c, s);
        else
            c->substreams[kept++] = s;
    }
    c->substream_count = kept;
}

// Without auto-tune a bit rate is applied at once; with it, only a higher rate replaces the
// current one, so a tuned 2,000,000 stays when 1,500,000 arrives, though stable becomes 1,500,000.
// Max is raised to any larger bit rate, and an explicit max, clamped to MF_RTP_MUXER_MAX_BIT_RATE,
// is applied after and wins.
void apply_pacing(mf_rtp_muxer_context_t* c, const mf_rtp_muxer_message_t* m)
{
    if (m->bit_rate_present) {
        if (!c->auto_tune || c->current_bit_rate < m->bit_rate) {
            each_builder_bandwidth(c, m->bit_rate);
            c->current_bit_rate = m->bit_rate;
        }
        c->stable_bit_rate = m->bit_rate;
        if (c->max_bit_rate < m->bit_rate)
            c->max_bit_rate = m->bit_rate;
    }
    // auto_tune 0 leaves the mode alone, 1 turns it on and any other value off; leaving the off
    // state first resets the current rate to the stable one.
    if (m->auto_tune != 0) {
        if (!c->auto_tune)
            c->current_bit_rate = c->stable_bit_rate;
        c->auto_tune = m->auto_tune == 1;
    }
    if (m->max_bit_rate_present)
        c->max_bit_rate = m->max_bit_rate < MF_RTP_MUXER_MAX_BIT_RATE ? m->max_bit_rate : MF_RTP_MUXER_MAX_BIT_RATE;
    if (m->flow_id_present) {
        for (uint32_t i = 0; i < c->substream_count; i++)
            rtp_packet_builder_set_flow_id(rtp_tx_get_packet_builder(c->substreams[i]->sender), true, m->flow_id);
        c->flow_id = uint32_t(m->flow_id);
        c->flow_id_set = 1;
    }
    // Handled after flow_id, so a message carrying both ends with no flow id.
    if (m->clear_flow_id) {
        for (uint32_t i = 0; i < c->substream_count; i++)
            rtp_packet_builder_set_flow_id(rtp_tx_get_packet_builder(c->substreams[i]->sender), false, 0);
        c->flow_id = 0;
        c->flow_id_set = 0;
    }
}

// Loss hints move the paced rate only with auto-tune on, the debug switch set and a stable rate
// known. The step is the smaller of a quarter of the current rate and a 32nd of max minus stable.
// Loss 0 raises by step / (heavy_loss_count + 1), 4–19 lowers by two steps, 20 and over counts a
// heavy loss and drops to stable, 1–3 leaves it; the result is clamped to stable..max. Example:
// stable 1,000,000, max 3,000,000, current 1,200,000, one heavy loss: step 62,500, and loss 0
// gives 1,231,250.
void apply_encoder_hint(mf_rtp_muxer_context_t* c, const mf_rtp_muxer_message_t* m)
{
    if (m->packet_loss_present && packet_packing_auto_tune_enabled && c->auto_tune && c->stable_bit_rate > 0) {
        const uint32_t quarter = uint32_t(int32_t(c->current_bit_rate) >> 2);
        const uint32_t span = c->max_bit_rate > c->stable_bit_rate ? (c->max_bit_rate - c->stable_bit_rate) / 32 : 0;
        const uint32_t step = quarter < span ? quarter : span;
        uint64_t current = c->current_bit_rate;
        if (m->packet_loss == 0) {
            current += step / (c->heavy_loss_count + 1);
        } else if (m->packet_loss >= 4 && m->packet_loss < 20) {
            // Falls back to stable instead of wrapping below zero.
            current = current < 2u * uint64_t(step) ? c->stable_bit_rate : current - 2u * uint64_t(step);
        } else if (m->packet_loss >= 20) {
            c->heavy_loss_count++;
            current = c->stable_bit_rate;
        }
        if (current < c->stable_bit_rate)
            current = c->stable_bit_rate;
        if (current > c->max_bit_rate)
            current = c->max_bit_rate;
        c->current_bit_rate = uint32_t(current);
        each_builder_bandwidth(c, c->current_bit_rate);
    }
    if (m->extra_inter_frame_spacing_present) {
        for (uint32_t i = 0; i < c->substream_count; i++)
            rtp_packet_builder_set_inter_frame_spacing(rtp_tx_get_packet_builder(c->substreams[i]->sender),
                                                       int(m->extra_inter_frame_spacing));
        c->extra_inter_frame_spacing = m->extra_inter_frame_spacing;
    }
}

// An unknown SSRC is an error and changes nothing. A profile is set only when the message names
// one, and the key-less refusal returns before the ROC too. A packet index wins over roc when both
// are present and is cut to 32 bits.
void apply_srtp(mf_rtp_muxer_context_t* c, const mf_rtp_muxer_message_t* m, const mf_data_block_t* attachment)
{
    mf_rtp_muxer_substream_context_t* s = mf_rtp_muxer_find_substream(c, m->ssrc);
    if (s == nullptr) {
        mf_errorf(c->framework, c->handle, "mf_rtp_muxer no substream for SSRC %x to configure encryption on", m->ssrc);
        return;
    }
    if (m->profile != MF_RTP_MUXER_SRTP_NO_VALUE) {
        const zq_srtp_profile_t profile = zq_srtp_profile_from_message(m->profile);
        if (profile != SRTP_NONE && (attachment == nullptr || attachment->data == nullptr || attachment->length == 0)) {
            // Without key material there is nothing to protect with: refuse rather than send in the clear.
            mf_errorf(c->framework, c->handle, "mf_rtp_muxer no key attached to configure encryption on SSRC %x",
                      m->ssrc);
            return;
        }
        rtp_tx_set_srtp(s->sender, m->ssrc, false, profile, attachment != nullptr ? attachment->data : nullptr,
                        attachment != nullptr ? attachment->length : 0);
    }
    if (m->packet_index_present)
        rtp_tx_set_srtp_roc(s->sender, m->ssrc, uint32_t(m->packet_index));
    else if (m->roc_present)
        rtp_tx_set_srtp_roc(s->sender, m->ssrc, m->roc);
}

// The path is copied into a NUL-terminated name of at most 255 bytes; a longer path, or a name
// zq_media_debug_file_name_is_safe rejects, is refused with an error and no sender is changed. An
// empty path passes null to every sender.
void apply_record(mf_rtp_muxer_context_t* c, const mf_rtp_muxer_message_t* m)
{
    char name[256];
    const uint32_t n = m->path_length < sizeof(name) - 1 ? m->path_length : uint32_t(sizeof(name) - 1);
    if (n > 0)
        memcpy(name, m->path, n);
    name[n] = '\0';
    if (n > 0 && (m->path_length != n || !zq_media_debug_file_name_is_safe(name))) {
        mf_errorf(c->framework, c->handle, "record_output_rtp to rtp_muxer: %s is not a plain file name", name);
        return;
    }
    for (uint32_t i = 0; i < c->substream_count; i++)
        rtp_tx_record_rtp(c->substreams[i]->sender, n > 0 ? name : nullptr);
}

} // namespace

// Message values in the named range map to the zq_srtp value one below; anything else gives
// SRTP_NONE.
zq_srtp_profile_t zq_srtp_profile_from_message(mf_rtp_muxer_srtp_configure_profile_t profile)
{
    if (profile >= MF_RTP_MUXER_SRTP_AES_128_CM_SHA1_80 && profile <= MF_RTP_MUXER_SRTP_AEAD_AES_256_GCM)
        return zq_srtp_profile_t(profile - 1);
    return SRTP_NONE;
}

// Linear search over the substream list, checking each marker on the way.
mf_rtp_muxer_substream_context_t* mf_rtp_muxer_find_substream(mf_rtp_muxer_context_t* c, uint32_t ssrc)
{
    for (uint32_t i = 0; i < c->substream_count; i++) {
        check(c->substreams[i]);
        if (c->substreams[i]->ssrc == ssrc)
            return c->substreams[i];
    }
    return nullptr;
}

// ADD and REMOVE ignore a message without an SSRC, SRTP_CONFIGURE reports one, TRACE does nothing,
// and any kind not listed is reported as unrecognised.
void mf_rtp_muxer_apply(mf_rtp_muxer_context_t* c, int kind, const mf_rtp_muxer_message_t* m,
                        const mf_data_block_t* attachment)
{
    switch (kind) {
    case MF_RTP_MUXER_MESSAGE_ADD_SUBSTREAM:
        if (m->ssrc_present)
            add_substream(c, m->ssrc);
        break;
    case MF_RTP_MUXER_MESSAGE_REMOVE_SUBSTREAM:
        if (m->ssrc_present)
            remove_substream(c, m->ssrc);
        break;
    case MF_RTP_MUXER_MESSAGE_PACKET_REORDERING:
        // Reordering is on only for enabled == 1; the delay and timeout keep their values unless
        // the message gives them.
        c->packet_reordering = m->enabled == 1;
        if (m->max_delay_ms_present)
            c->max_delay_ms = m->max_delay_ms;
        if (m->stream_timeout_ms_present)
            c->stream_timeout_ms = m->stream_timeout_ms;
        break;
    case MF_RTP_MUXER_MESSAGE_PACKET_PACING:
        apply_pacing(c, m);
        break;
    case MF_RTP_MUXER_MESSAGE_RECORD_OUTPUT_RTP:
        apply_record(c, m);
        break;
    case MF_RTP_MUXER_MESSAGE_ENCODER_HINT:
        apply_encoder_hint(c, m);
        break;
    case MF_RTP_MUXER_MESSAGE_TRACE:
        break;
    case MF_RTP_MUXER_MESSAGE_SRTP_CONFIGURE:
        if (m->ssrc_present)
            apply_srtp(c, m, attachment);
        else
            mf_errorf(c->framework, c->handle, "mf_rtp_muxer no substream for SSRC %x to configure encryption on", 0u);
        break;
    case MF_RTP_MUXER_MESSAGE_SRTP_RESET:
        for (uint32_t i = 0; i < c->substream_count; i++)
            rtp_tx_clear_srtp(c->substreams[i]->sender);
        break;
    case MF_RTP_MUXER_MESSAGE_TURN_DATA:
        if (m->channel_number_present) {
            c->turn_channel_number = m->channel_number;
            for (uint32_t i = 0; i < c->substream_count; i++)
                rtp_tx_set_turn_channel_number(c->substreams[i]->sender, m->channel_number);
        }
        break;
    default:
        mf_errorf(c->framework, c->handle, "Unrecognised rtp muxer message.");
        break;
    }
}

// On allocation failure only an error is raised and object->state is left as it was. Otherwise the
// context starts zeroed (no substreams, reordering off, rate 0), with 400 ms for both the
// reordering delay and the stream timeout.
void mf_rtp_muxer_create(mf_global_context* framework, mf_object_t* object)
{
    object->activity = "rtp_muxer create";
    auto* c = static_cast<mf_rtp_muxer_context_t*>(mf_malloc(framework, sizeof(mf_rtp_muxer_context_t),
                                                             "mf_rtp_muxer"));
    if (c == nullptr) {
        mf_errorf(framework, object->handle, "rtp_muxer: out of memory");
        return;
    }
    memset(static_cast<void*>(c), 0, sizeof(*c));
    c->framework = framework;
    c->handle = object->handle;
    c->object = object;
    c->max_delay_ms = 400;
    c->stream_timeout_ms = 400;
    c->last_report_time = mf_millisecond_clock(framework);
    object->state = c;
    object->activity = "rtp_muxer idle";
}

// Every substream, with its queued packets and sender, goes first, then the list; state is cleared
// before the context is freed.
void mf_rtp_muxer_destroy(mf_global_context* framework, mf_object_t* object)
{
    mf_rtp_muxer_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    for (uint32_t i = 0; i < c->substream_count; i++)
        destroy_substream(c, c->substreams[i]);
    if (c->substreams != nullptr)
        mf_free(framework, c->substreams);
    object->state = nullptr;
    mf_free(framework, c);
}

void mf_rtp_muxer_process_message(mf_global_context* framework, mf_object_t* object, char* text, uint32_t length,
                                  mf_data_block_t* attachment)
{
    mf_rtp_muxer_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    object->activity = "rtp_muxer message";
    mf_rtp_muxer_message_t m;
    // kind goes to mf_rtp_muxer_apply as parsed, whose default case reports kinds it does not
    // know.
    const int kind = mf_process_rtp_muxer_message(framework, c->handle, &m, text, length);
    mf_rtp_muxer_apply(c, kind, &m, attachment);
    object->activity = "rtp_muxer idle";
}

// The header is parsed to find the SSRC; a packet for no known substream is refused with false and
// left untouched. Bit 0 of flags marks a substream that has received, which the report and
// periodic_tasks rely on.
bool mf_rtp_muxer_process_rtp(mf_global_context* framework, mf_object_t* object, rtp_packet_t* packet)
{
    mf_rtp_muxer_context_t* c = context_of(object);
    if (c == nullptr || packet == nullptr)
        return false;
    rtp_packet_process_header(packet, false);
    mf_rtp_muxer_substream_context_t* s = mf_rtp_muxer_find_substream(c, packet->ssrc);
    if (s == nullptr)
        return false;
    const uint32_t before = s->packets_received;
    const uint32_t previous_timestamp = s->last_timestamp_received;
    const bool had_packet = (s->flags & 1u) != 0;
    s->flags |= 1u;
    s->packets_received++;
    s->last_timestamp_received = packet->timestamp;
    s->last_sequence_received = packet->sequence_number;
    const uint64_t now = mf_90khz_clock(framework);
    s->last_arrival = now;
    s->active = 1;
    // The queue keeps its own reference to the packet, released by pass_on once the packet is
    // sent.
    if (!queue_push(s, rtp_packet_reference(packet), now)) {
        rtp_packet_destroy(packet);
        return false;
    }
    // True for a substream's first packet, a new timestamp, a marker packet, or when the earlier
    // count was a multiple of 16, that is the 1st, 17th, 33rd and so on.
    return !had_packet || packet->timestamp != previous_timestamp || (packet->flags & RTP_PACKET_MARKER) != 0 ||
           before % 16 == 0;
}

// Without reordering, or with fewer than two substreams, every queue is emptied at once. Otherwise
// a substream silent longer than stream_timeout_ms (400 ms is 36,000 ticks) goes inactive, and
// limit becomes the oldest latest-received timestamp among active substreams.
void rtp_muxer_forward(mf_rtp_muxer_context_t* c, uint64_t now)
{
    if (c->substream_count < 2 || !c->packet_reordering) {
        for (uint32_t i = 0; i < c->substream_count; i++)
            while (c->substreams[i]->queue_count > 0)
                pass_on(c->substreams[i], now, false);
        return;
    }
    const uint32_t timeout = uint32_t(c->stream_timeout_ms) * 90u;
    bool any_active = false;
    uint32_t limit = 0;
    for (uint32_t i = 0; i < c->substream_count; i++) {
        mf_rtp_muxer_substream_context_t* s = c->substreams[i];
        if (s->active && uint32_t(now - s->last_arrival) > timeout)
            s->active = 0;
        if (s->active && (!any_active || older(s->last_timestamp_received, limit))) {
            limit = s->last_timestamp_received;
            any_active = true;
        }
    }
    // Each round sends the frame with the oldest head timestamp across substreams, until that
    // timestamp is newer than limit. A frame whose timestamp is its substream's latest may still
    // be arriving, so it waits until a marker packet with that timestamp is queued. Example: A
    // last received 1000 and B 1500, so limit is 1000; heads 900 on A and 950 on B go in that
    // order, and A's 1000 only once its marker is queued.
    for (;;) {
        mf_rtp_muxer_substream_context_t* pick = nullptr;
        uint32_t t = 0;
        for (uint32_t i = 0; i < c->substream_count; i++) {
            mf_rtp_muxer_substream_context_t* s = c->substreams[i];
            if (s->queue_count == 0)
                continue;
            const uint32_t head = queue_at(s, 0)->packet->timestamp;
            if (pick == nullptr || older(head, t)) {
                pick = s;
                t = head;
            }
        }
        if (pick == nullptr || older(limit, t))
            break;
        if (t == pick->last_timestamp_received) {
            bool complete = false;
            for (uint32_t i = 0; i < pick->queue_count && !complete; i++) {
                const rtp_packet_t* p = queue_at(pick, i)->packet;
                complete = p->timestamp == t && (p->flags & RTP_PACKET_MARKER) != 0;
            }
            if (!complete)
                break;
        }
        while (pick->queue_count > 0 && queue_at(pick, 0)->packet->timestamp == t)
            pass_on(pick, now, false);
    }
    // Whatever limit held back, a packet queued longer than max_delay_ms (400 ms is 36,000 ticks)
    // is sent and counted as timed out.
    const uint64_t max_delay = uint64_t(uint32_t(c->max_delay_ms)) * 90u;
    for (uint32_t i = 0; i < c->substream_count; i++) {
        mf_rtp_muxer_substream_context_t* s = c->substreams[i];
        while (s->queue_count > 0 && now - queue_at(s, 0)->arrival > max_delay)
            pass_on(s, now, true);
    }
}

// Output callback of every sender. An SSRC no longer known is refused with code 2. Packets without
// RTP_PACKET_VALID count their whole length; valid ones count payload only and update the sent
// timestamp, the sequence (not for RTP_PACKET_UPPER_LAYER), frames on a marker, and the
// out-of-order count when the timestamp is older than the last sent by any substream, once this
// substream has passed 50.
rtp_output_errorcode_t rtp_muxer_output(void* context, rtp_packet_t* packet)
{
    auto* c = static_cast<mf_rtp_muxer_context_t*>(context);
    mf_rtp_muxer_substream_context_t* s = mf_rtp_muxer_find_substream(c, packet->ssrc);
    if (s == nullptr)
        return rtp_output_errorcode_t(2);
    if (packet->length > s->largest_packet_sent)
        s->largest_packet_sent = packet->length;
    mf_dispatch_rtp(c->framework, c->handle, packet);
    if ((packet->flags & RTP_PACKET_VALID) == 0) {
        s->packets_sent++;
        s->octets_sent += uint32_t(packet->length);
    } else {
        s->last_timestamp_sent = packet->timestamp;
        if ((packet->flags & RTP_PACKET_UPPER_LAYER) == 0)
            s->last_sequence_sent = packet->sequence_number;
        s->packets_sent++;
        s->packets_passed_total++;
        if ((packet->flags & RTP_PACKET_MARKER) != 0)
            s->frames_sent++;
        s->octets_sent += uint32_t(packet->length - int32_t(packet->header_length));
        if (older(packet->timestamp, c->last_timestamp_sent) && s->packets_passed_total > 50)
            c->out_of_order_packets++;
        c->last_timestamp_sent = packet->timestamp;
    }
    // Bit 1 marks a substream that has sent.
    s->flags |= 2u;
    return RTP_OUTPUT_OK;
}

// Forwards with the 90 kHz clock as now, the unit of queued arrival times.
void mf_rtp_muxer_run(mf_global_context* framework, mf_object_t* object)
{
    mf_rtp_muxer_context_t* c = context_of(object);
    if (c != nullptr)
        rtp_muxer_forward(c, mf_90khz_clock(framework));
}

uint64_t mf_rtp_muxer_periodic_run(mf_global_context* framework, mf_object_t* object, uint64_t)
{
    mf_rtp_muxer_run(framework, object);
    return MF_RTP_MUXER_RUN_INTERVAL;
}

// Writes the report and returns its length; OutOfOrderPacketsSent and each listed substream's
// counters are reset once written, so each report covers the time since the previous one.
// Substreams that never received are left out. MeanDelayMs divides summed ticks by packets × 90:
// 180,000 ticks over 100 packets is 20 ms.
uint32_t rtp_muxer_format_report(mf_rtp_muxer_context_t* c, char* text, uint32_t size, uint64_t now_ms,
                                 uint64_t now_90khz)
{
    uint32_t pos = 0;
    // Appends only while at least one byte of room remains.
    auto add = [&](const char* format, auto... values) {
        if (pos + 1 < size)
            pos += uint32_t(zq_sprintf(text + pos, size - pos, format, values...));
    };
    add("RTPMuxerReport\n");
    add("ReportPeriod %d\n", int(now_ms - c->last_report_time));
    add("ReportCount %d\n", int(c->report_count));
    add("OutOfOrderPacketsSent %d\n", int(c->out_of_order_packets));
    c->out_of_order_packets = 0;
    for (uint32_t i = 0; i < c->substream_count; i++) {
        mf_rtp_muxer_substream_context_t* s = c->substreams[i];
        check(s);
        if ((s->flags & 1u) == 0)
            continue;
        if (s->ssrc == 0)
            zq_printf("mf_rtp_muxer: warning zero SSRC!\n");
        add("Ssrc %L32x\n", s->ssrc);
        add("Active %s\n", s->active ? "Yes" : "No");
        add("MsSinceLastPktReceived %d\n", int((now_90khz - s->last_arrival) / 90u));
        add("RtpSeqReceived %d\n", int(s->last_sequence_received));
        add("RtpTimestampReceived %L32x\n", s->last_timestamp_received);
        add("PacketsReceived %L32u\n", s->packets_received);
        add("RtpSeqSent %d\n", int(s->last_sequence_sent));
        add("RtpTimestampSent %L32x\n", s->last_timestamp_sent);
        add("RtpTimestampFrequency 90000\n");
        add("PacketsSent %L32u\n", s->packets_sent);
        add("PacketsSentTimedOut %L32u\n", s->packets_sent_timed_out);
        add("OctetsSent %L32u\n", s->octets_sent);
        add("FramesSent %d\n", int(s->frames_sent));
        add("LargestPacketSent %d\n", int(s->largest_packet_sent));
        add("MeanDelayMs %d\n", s->packets_sent > 0 ? int(s->delay_sum / (int64_t(s->packets_sent) * 90)) : 0);
        uint32_t roc = 0;
        if (rtp_tx_get_srtp_roc(s->sender, s->ssrc, &roc))
            add("SrtpROC %d\n", int(roc));
        add("TxPacingDelay %d\n", int(rtp_tx_get_pacing_delay(s->sender)));
        s->packets_received = 0;
        s->packets_sent = 0;
        s->packets_sent_timed_out = 0;
        s->octets_sent = 0;
        s->frames_sent = 0;
        s->delay_sum = 0;
    }
    if (c->auto_tune)
        add("TxPacingTunedRate %d\n", int(c->current_bit_rate));
    // Start of the next report's ReportPeriod.
    c->last_report_time = now_ms;
    return pos;
}

void rtp_muxer_send_report(mf_global_context* framework, mf_object_t* object)
{
    mf_rtp_muxer_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    char text[MF_REPORT_TEXT_SIZE];
    const uint32_t n =
        rtp_muxer_format_report(c, text, sizeof(text), mf_millisecond_clock(framework), mf_90khz_clock(framework));
    // An overlong report is flagged as an error but still sent.
    if (n > MF_REPORT_TEXT_SIZE - 2)
        mf_errorf(framework, 0, "mf report overflow %s (%d/%d)", "RTPMuxerReport", int(n), MF_REPORT_TEXT_SIZE - 1);
    mf_send_report(framework, c->handle, text);
    c->report_count++;
}

// No report until some substream has received, checking again at 9000; after that reports follow
// at 90000 while report_count is under 5 and at 225000 later. report_count also counts the reports
// sent by remove_substream.
uint64_t mf_rtp_muxer_periodic_tasks(mf_global_context* framework, mf_object_t* object, uint64_t)
{
    mf_rtp_muxer_context_t* c = context_of(object);
    if (c == nullptr)
        return 9000;
    bool received = false;
    for (uint32_t i = 0; i < c->substream_count; i++)
        received |= (c->substreams[i]->flags & 1u) != 0;
    if (!received)
        return 9000;
    rtp_muxer_send_report(framework, object);
    return c->report_count < 5 ? 90000 : 225000;
}

namespace {

// Built by a constexpr function so the constinit table below is filled at compile time, before any
// dynamic initialiser could read it.
constexpr mf_object_call_table_t rtp_muxer_table()
{
    mf_object_call_table_t t{};
    t.name = "rtp_muxer";
    t.priority = 2;
    t.notify_on_run = 0;
    t.notify_min_interval = 3000;
    t.process_message = mf_rtp_muxer_process_message;
    t.process_rtp = mf_rtp_muxer_process_rtp;
    t.run = mf_rtp_muxer_run;
    t.periodic_run = mf_rtp_muxer_periodic_run;
    t.periodic_tasks = mf_rtp_muxer_periodic_tasks;
    t.create = mf_rtp_muxer_create;
    t.destroy = mf_rtp_muxer_destroy;
    t.media_type = 1;
    return t;
}

} // namespace

constinit const mf_object_call_table_t mf_rtp_muxer_call_table = rtp_muxer_table();

// Named by the library's link options so that every program linking it takes
// this table rather than the object-type table's stand-in.
extern "C" void mf_rtp_muxer_link_anchor() {}
