// One received RTP packet: loss counting, the SSRC, sequence and arrival
// checks that reset the stream, then the walk over its payload (single NAL
// unit, STAP-A, FU-A) handing each NAL unit to the frame flow.

#include <cstdio>
#include <cstring>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/video_passthrough/video_passthrough.h"

namespace {

// Largest backward arrival step (3 s at 90 kHz) that is still reordering.
constexpr int64_t kArrivalBackwardLimit = 270000;
// Kind flag of a packet whose arrival time may jump without resetting the
// stream (not the packetiser's latency-tolerant flag 0x20).
constexpr uint32_t kArrivalJumpExempt = 0x40u;
constexpr uint32_t kMaxLostWithoutReset = 128;

void set_walk_error(h264_decoder_t* d, video_decoder_error_t code)
{
    video_decoder_set_error(d->picture ? &d->picture_error : &d->error, code);
}

void notify_packet(h264_decoder_t* d)
{
    if (!d->params.output_callback)
        return;
    video_decoder_output_t out;
    memset(&out, 0, sizeof out);
    out.no_picture = 1;
    out.feature_flags[0] = d->local_flags;
    out.feature_flags[1] = d->remote_flags;
    out.feature_flags[2] = d->reflected_flags;
    out.feature_flags[3] = d->local_flags_unmasked;
    out.rtp_timestamp = d->rtp_timestamp;
    out.multi_layer = d->multi_layer;
    out.layer_priority_id = d->multi_layer ? d->uc.base_prid : 0;
    d->params.output_callback(d->params.callback_context, &out);
}

void walk_fu_a(h264_decoder_t* d, const uint8_t* p, int n, uint16_t sequence, bool loss_sensitive)
{
    h264_decode_fu(&d->fu, true, p, uint32_t(n), sequence, loss_sensitive);
    d->fu_seen = 1;
    video_decoder_set_error(&d->error, d->fu.decoder_error);
    if (d->picture)
        video_decoder_set_error(&d->picture_error, d->fu.frame_error);
    d->fu.decoder_error = VIDEO_DECODER_ERROR_OK;
    d->fu.frame_error = VIDEO_DECODER_ERROR_OK;
    if (d->fu.output_length) {
        const uint8_t* unit = d->fu.output;
        const int length = int(d->fu.output_length);
        d->fu.output_length = 0;
        h264_decoder_decode_nal(d, unit, length);
    }
}

// Returns false when the packet was (or ended as) an FU-A: those send no
// packet notification.
bool walk_payload(h264_decoder_t* d, const uint8_t* p, int n, uint16_t sequence, bool loss_sensitive)
{
    if (n <= 1) {
        if (d->multi_layer)
            printf("h264uc: unexpected short slice (length %d bytes SSRC 0x%x)\n", n, d->stream_ssrc);
        return false;
    }
    const int type = p[0] & 0x1f;
    if (type == 28) {
        walk_fu_a(d, p, n, sequence, loss_sensitive);
        return false;
    }
    // An FU-A carried in an aggregation packet right after its first size
    // continues the unit being gathered: it is walked as that fragment.
    if (type == 24 && n > 3 && (p[3] & 0x1f) == 28)
        return walk_payload(d, p + 3, n - 3, sequence, loss_sensitive);
    // Any other packet ends an FU-A still being gathered.
    h264_decode_fu(&d->fu, false, p, uint32_t(n), sequence, loss_sensitive);
    video_decoder_set_error(&d->error, d->fu.decoder_error);
    d->fu.decoder_error = VIDEO_DECODER_ERROR_OK;
    if (type == 24) {
        int offset = 1;
        while (n > 2) {
            if (offset + 2 < n && (p[offset + 2] & 0x1f) == 28)
                return walk_payload(d, p + offset + 2, n - offset - 2, sequence, loss_sensitive);
            const int size = (p[offset] << 8) | p[offset + 1];
            const int end = offset + 2 + size;
            if (end > n) {
                set_walk_error(d, VIDEO_DECODER_ERROR_STAP_A_OVERRUN);
                break;
            }
            if (size > 1)
                h264_decoder_decode_nal(d, p + offset + 2, size);
            if (end + 1 >= n)
                break;
            offset = end;
        }
    } else if (type <= 23 || type == 30) {
        h264_decoder_decode_nal(d, p, n);
    } else {
        set_walk_error(d, VIDEO_DECODER_ERROR_UNKNOWN_TYPE);
    }
    return true;
}

} // namespace

// The stream feeds a passthrough source while it is allowed to.
void feed_passthrough(h264_decoder_t* d, rtp_packet* packet)
{
    if (!encoded_video_passthrough_enable || !d->params.passthrough_allowed)
        return;
    // A stream stays a source for its whole life: bounding it by the pictures
    // ended since its first SPS would end every passthrough after its third picture.
    const bool allowed = h264_decode_uc_allow_passthrough(&d->uc) && !d->interoperability;
    if (!allowed) {
        if (d->passthrough) {
            video_passthrough_reset(d->passthrough);
            video_passthrough_destroy(d->passthrough);
            d->passthrough = 0;
        }
        return;
    }
    if (!d->passthrough) {
        d->passthrough = video_passthrough_create(d->params.environment, d->params.decoder_name);
        if (!d->passthrough)
            return;
        video_passthrough_set_trace(d->passthrough, &d->trace);
    }
    if (d->reflected_flags & 0x8u)
        video_passthrough_reset(d->passthrough);
    else if (video_passthrough_add_packet(d->passthrough, packet, !d->multi_layer))
        d->concealment_mode = 0;
}

void h264_decode_rtp_packet(h264_decoder_t* d, rtp_packet* packet)
{
    feed_passthrough(d, packet);
    const bool secondary = (packet->flags & RTP_PACKET_UPPER_LAYER) != 0;

    // Loss from the sequence numbers; a secondary-layer packet counts none.
    uint32_t lost = 0;
    if (!secondary && !d->multi_layer) {
        if (d->sequence_restart)
            d->sequence_restart = 0;
        else
            lost = uint32_t(packet->sequence_number - d->last_sequence - 1) & 0x7fffu;
        d->last_sequence = packet->sequence_number;
    }
    d->high_latency_tolerant = rtp_packet_is_high_latency_tolerant(packet) ? 1 : 0;

    uint32_t csrc[15];
    const int csrc_count = rtp_packet_get_csrc(packet, csrc);
    uint8_t virtual_ids[RTP_PACKET_MAX_VIRTUAL_ID];
    const int virtual_id_count = rtp_packet_get_vexin_virtual_id(packet, virtual_ids, RTP_PACKET_MAX_VIRTUAL_ID);

    bool arrival_jump = false;
    if (!(packet->flags & kArrivalJumpExempt) && d->packets) {
        const int64_t delta = int64_t(packet->handover_time - d->arrival_time);
        arrival_jump = delta > int64_t(d->arrival_limit_ms) * 90 || delta < -kArrivalBackwardLimit;
    }

    const bool new_ssrc = !secondary && packet->ssrc != d->stream_ssrc;
    if (new_ssrc || lost > kMaxLostWithoutReset || d->packets == 0 || arrival_jump) {
        h264_decoder_reset_stream(d);
        if (d->packets)
            video_decoder_set_error(&d->error, VIDEO_DECODER_ERROR_OUT_OF_SYNC);
        h264_decoder_report_pending(d);
        d->sequence_restart = 1;
        d->stream_ssrc = packet->ssrc;
        lost = 0;
    }

    d->csrc_count = uint8_t(csrc_count > 0 ? (csrc_count > 15 ? 15 : csrc_count) : 0);
    memcpy(d->csrc, csrc, sizeof(uint32_t) * d->csrc_count);
    if (d->csrc_count && d->params.follow_contributing_source && csrc[0] != d->first_csrc) {
        d->stream_changed = 1;
        d->first_csrc = csrc[0];
    }
    d->virtual_id_count = uint8_t(virtual_id_count > 0 ? virtual_id_count : 0);
    memcpy(d->virtual_id, virtual_ids, d->virtual_id_count);

    d->lost_packets += lost;
    d->packets++;
    if (d->multi_layer && d->uc.picture_counter_gap) {
        video_decoder_set_error(&d->error, VIDEO_DECODER_ERROR_FRAME_NUM_GAP);
        d->uc.picture_counter_gap = 0;
    }
    d->x_timestamp = packet->x_timestamp;
    d->rtp_timestamp = packet->timestamp;
    d->arrival_time = packet->handover_time;
    d->packet_ssrc = packet->ssrc;
    d->packet_x_timestamp = packet->x_timestamp;

    int n = packet->length - packet->header_length;
    if (n < 0)
        n = 0;
    if (d->params.drop_trailing_byte && n > 0)
        n--;
    const uint8_t* payload = packet->data + packet->header_length;
    const bool loss_sensitive = n > 0 && (payload[0] & 0x60) != 0 && !secondary;
    if (walk_payload(d, payload, n, packet->sequence_number, loss_sensitive))
        notify_packet(d);
}
