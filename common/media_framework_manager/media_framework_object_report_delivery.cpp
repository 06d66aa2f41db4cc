// Delivery of a proxy's pending reports to its owner on the manager thread,
// in a fixed order, each part reset as it is handed over.
#include <cstring>

#include "common/media_framework_manager/media_framework_manager_internal.h"
#include "common/media_framework_manager/media_framework_object.h"
#include "common/media_framework_manager/media_framework_object_owner_calls.h"

// Zeroes the whole peer, then sets the three usage-hint fields to 0xFFFFFFFF rather than zero.
// reports_init applies it to every slot, start_report applies it to every slot when a decoder peer
// report begins, and S_PEER_START applies it to the slot it takes, so a peer that gives no usage
// hint keeps these values.
void media_framework_decoder_peer_reset(MediaFrameworkManagerDecoderPeer* peer)
{
    *peer = {};
    peer->usage_hint_bitrate = 0xFFFFFFFFu;
    peer->usage_hint_width = 0xFFFFFFFFu;
    peer->usage_hint_height = 0xFFFFFFFFu;
}

namespace {

// Fills every byte with 0xFF, so each field of the usage report becomes all ones whatever its
// width. It runs at init and again after each delivery, so a later report that does not mention a
// field leaves it at that value and never at an old number.
void usage_reset(MediaFrameworkManagerDecoderUsageReport* u)
{
    memset(u, 0xFF, sizeof(*u));
}

} // namespace

// Starts from zeroed records, then gives the non-zero resting values: fir_request_id and
// sharpness_hint are -1, the usage report is all ones, every peer slot goes through the peer
// reset, and receiver_ok is true. deliverReports and the two report resets put back these same
// values, so a part that was just handed over looks the same as a fresh one.
void media_framework_object_reports_init(MediaFrameworkObjectReports* r)
{
    *r = {};
    r->fir_request_id = -1;
    r->receiver.sharpness_hint = -1;
    usage_reset(&r->decoder_usage);
    for (MediaFrameworkManagerDecoderPeer& p : r->decoder_peers.peers)
        media_framework_decoder_peer_reset(&p);
    r->rdp_receiver.receiver_ok = true;
}

// Clears the pending flag along with the values. statusMessage calls it when
// senderReportSynchronous returns true, so that deliverReports does not hand the same values over
// a second time.
void media_framework_sender_report_reset(MediaFrameworkObjectReports* r)
{
    r->sender = {};
    r->sender_pending = false;
}

void media_framework_receiver_report_reset(MediaFrameworkObjectReports* r)
{
    r->receiver = {};
    // The zeroing above sets sharpness_hint to 0, so the -1 given at init has to be restored here.
    r->receiver.sharpness_hint = -1;
    r->receiver_pending = false;
}

// ORs every pending flag of the proxy, including the mixer flags and, only when a compose state
// exists, its three flags. statusMessage uses it after a synchronous owner operation has taken a
// report, to decide whether the proxy still has anything left to queue.
bool media_framework_object_reports_pending(const MediaFrameworkObjectImplementation* o)
{
    const MediaFrameworkObjectReports& r = o->m_reports;
    const MediaFrameworkObjectComposeState* c = o->m_compose_state;
    return r.fir_pending || r.sender_pending || r.receiver_pending || r.decoder_usage_pending ||
           r.rtp_muxer_pending || r.decoder_peers_pending || r.rdp_receiver_pending || r.rdp_encoder_pending ||
           r.sync_pipe_pending || r.whiteboard_decoder_pending || r.whiteboard_encoder_pending || r.loudest_pending ||
           r.loudest_extended_pending || r.tuln_encoder_pending || r.tuln_decoder_pending ||
           r.common_receiver_pending || o->m_mixer_reports_pending || o->m_mixer_input_pending ||
           (c != nullptr && (c->m_report_pending || c->m_locations_pending || c->m_texts_pending)) ||
           r.audio_streamer_pending || r.rfc2833_pending || r.dtmf_pending;
}

// Expands against the local variable owner, so it can only be used where that name is in scope.
#define OVERRIDES(op) media_framework_owner_overrides(owner, &MediaFrameworkObjectOwner::op)

// Walks the report parts in a fixed order. For each pending part it calls the owner operation only
// when the owner's class overrides it, and then resets most parts. The peers, loudest speaker,
// tuln, common receiver, mixer input, audio streamer, RFC 2833 and DTMF values are not reset here;
// only their pending flags are cleared at the end.
void MediaFrameworkObjectImplementation::deliverReports()
{
    MediaFrameworkObjectReports& r = m_reports;
    MediaFrameworkObjectOwner* owner = m_owner;
    MediaFrameworkObjectComposeState* c = m_compose_state;
    // Without an owner nothing is handed over. The flags below are still cleared and the proxy is
    // unlinked, so those reports are dropped.
    if (owner != nullptr) {
        if (r.fir_pending) {
            if (OVERRIDES(keyframeNeeded))
                owner->keyframeNeeded(r.fir_payload_type, r.fir_ssrc, r.fir_request_id);
            // Only the request id goes back to -1; the payload type and ssrc stay as they were
            // until the next FIR text overwrites them.
            r.fir_request_id = -1;
        }
        if (r.sender_pending) {
            if (OVERRIDES(senderReport))
                owner->senderReport(&r.sender);
            media_framework_sender_report_reset(&r);
        }
        if (r.receiver_pending) {
            // The stream is chosen at delivery time: -1 when m_type is "audio_decoder", otherwise
            // 0. The reset that follows zeroes it again.
            r.receiver.stream = m_type != nullptr && strcmp(m_type, "audio_decoder") == 0 ? -1 : 0;
            if (OVERRIDES(receiverReport))
                owner->receiverReport(&r.receiver);
            media_framework_receiver_report_reset(&r);
        }
        if (r.decoder_usage_pending) {
            if (OVERRIDES(decoderUsageReport))
                owner->decoderUsageReport(&r.decoder_usage);
            usage_reset(&r.decoder_usage);
        }
        if (r.rtp_muxer_pending) {
            if (OVERRIDES(rtpMuxerReport))
                owner->rtpMuxerReport(&r.rtp_muxer);
            // Only these counters are cleared. The substream entries stay in place until
            // start_report zeroes substream_count when the next muxer report begins.
            r.rtp_muxer.report_period = r.rtp_muxer.report_count = 0;
            r.rtp_muxer.out_of_order_packets_sent = r.rtp_muxer.substream_count = 0;
        }
        if (r.decoder_peers_pending && OVERRIDES(decoderPeerReport))
            owner->decoderPeerReport(&r.decoder_peers);
        if (r.rdp_receiver_pending) {
            if (OVERRIDES(rdpReceiverReport))
                owner->rdpReceiverReport(&r.rdp_receiver);
            r.rdp_receiver = {};
            r.rdp_receiver.receiver_ok = true;
        }
        if (r.rdp_encoder_pending) {
            if (OVERRIDES(rdpEncoderReport))
                owner->rdpEncoderReport(&r.rdp_encoder);
            r.rdp_encoder = {};
        }
        if (r.sync_pipe_pending) {
            if (OVERRIDES(syncPipeReport))
                owner->syncPipeReport(&r.sync_pipe);
            r.sync_pipe = {};
        }
        if (r.whiteboard_decoder_pending) {
            if (OVERRIDES(whiteboardDecoderReport))
                owner->whiteboardDecoderReport(&r.whiteboard_decoder);
            r.whiteboard_decoder = {};
        }
        if (r.whiteboard_encoder_pending) {
            if (OVERRIDES(whiteboardEncoderReport))
                owner->whiteboardEncoderReport(&r.whiteboard_encoder);
            r.whiteboard_encoder = {};
        }
        if (r.loudest_pending && OVERRIDES(mixerLoudestSpeaker))
            owner->mixerLoudestSpeaker(r.loudest_index, r.loudest_volume);
        if (r.loudest_extended_pending && OVERRIDES(mixerLoudestSpeakerExtended))
            owner->mixerLoudestSpeakerExtended(r.loudest_local_index, r.loudest_local_volume, r.loudest_all_index,
                                               r.loudest_all_volume);
        if (r.tuln_encoder_pending && OVERRIDES(tulnEncoderReport))
            owner->tulnEncoderReport(&r.tuln_encoder);
        if (r.tuln_decoder_pending && OVERRIDES(tulnDecoderReport))
            owner->tulnDecoderReport(&r.tuln_decoder);
        if (r.common_receiver_pending && OVERRIDES(commonReceiverReport))
            owner->commonReceiverReport(&r.common_receiver);
        if (m_mixer_reports_pending && m_mixer_reports != nullptr) {
            if (OVERRIDES(mixerReportUpdate))
                owner->mixerReportUpdate(m_mixer_reports, m_mixer_report_count);
            // Zeroes all m_mixer_report_count entries, rfifo texts included, after the owner has
            // seen them.
            memset(static_cast<void*>(m_mixer_reports), 0, sizeof(*m_mixer_reports) * m_mixer_report_count);
        }
        if (m_mixer_input_pending && m_mixer_input_status != nullptr && OVERRIDES(mixerInputStatusUpdate))
            owner->mixerInputStatusUpdate(m_mixer_input_status, m_mixer_input_count);
        if (c != nullptr) {
            if (c->m_report_pending) {
                if (OVERRIDES(composeUpdate))
                    owner->composeUpdate(c->m_report);
                // Assigning {} to the report would also null the cells pointer and the count. They
                // are saved here and put back so the report still points at the cell array, and
                // then that array is zeroed separately.
                MediaFrameworkManagerComposeCellReport* cells = c->m_report->cells;
                const uint32_t count = c->m_report->cell_count;
                *c->m_report = {};
                c->m_report->cells = cells;
                c->m_report->cell_count = count;
                memset(static_cast<void*>(c->m_cells), 0, sizeof(*c->m_cells) * c->m_num_cells);
            }
            if (c->m_locations_pending) {
                if (OVERRIDES(composeCellLocationUpdate))
                    owner->composeCellLocationUpdate(c->m_surface_width, c->m_surface_height, c->m_locations,
                                                     c->m_num_locations);
                c->m_surface_width = c->m_surface_height = 0;
                memset(static_cast<void*>(c->m_locations), 0, sizeof(*c->m_locations) * c->m_num_locations);
            }
            if (c->m_texts_pending) {
                if (OVERRIDES(composeCellTextUpdate))
                    owner->composeCellTextUpdate(c->m_texts, c->m_num_texts);
                // Only the validity, length and size fields are cleared. The per-line arrays keep
                // their numbers until a later text overwrites them.
                for (uint32_t i = 0; i < c->m_num_texts; i++) {
                    MediaFrameworkManagerComposeCellText& t = c->m_texts[i];
                    t.valid = false;
                    t.text_length = t.number_of_lines = 0;
                    t.text_width = t.text_height = t.pane_width = t.pane_height = 0;
                }
            }
        }
        if (r.audio_streamer_pending && OVERRIDES(audioStreamerPlayFinished))
            owner->audioStreamerPlayFinished(r.audio_streamer_blob);
        if (r.rfc2833_pending && OVERRIDES(rfc2833Event))
            owner->rfc2833Event(r.rfc2833_event, r.rfc2833_volume, r.rfc2833_duration, r.rfc2833_timestamp);
        if (r.dtmf_pending && OVERRIDES(dtmfEvent))
            owner->dtmfEvent(r.dtmf_event);
    }
    // All flags are cleared whether or not the owner existed or overrode the operation, so a part
    // no owner listens to does not keep the proxy pending.
    r.fir_pending = r.sender_pending = r.receiver_pending = r.decoder_usage_pending = false;
    r.rtp_muxer_pending = r.decoder_peers_pending = r.rdp_receiver_pending = r.rdp_encoder_pending = false;
    r.sync_pipe_pending = r.whiteboard_decoder_pending = r.whiteboard_encoder_pending = false;
    r.loudest_pending = r.loudest_extended_pending = false;
    r.tuln_encoder_pending = r.tuln_decoder_pending = r.common_receiver_pending = false;
    r.audio_streamer_pending = r.rfc2833_pending = r.dtmf_pending = false;
    m_mixer_reports_pending = m_mixer_input_pending = false;
    if (c != nullptr)
        c->m_report_pending = c->m_locations_pending = c->m_texts_pending = false;
    // Takes the proxy out of the list its pending link is in. statusMessage has to call
    // ensurePending again before another delivery can happen.
    m_pending_link.remove();
}
