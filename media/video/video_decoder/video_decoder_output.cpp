// What the decoder does with the codec's output records: counters, sync
// tracking, time accounting, timestamp fixup, snapshots, delivery; the
// key-frame request logic with its back-off; lip-sync bookkeeping.
#include <cstdlib>
#include <cstring>

#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/video_decoder/video_decoder_internal.h"
#include "media/video/videosurface/videosurface.h"

using namespace video_decoder_internal;

namespace {

// The picture's 64-bit timestamp lives in the first producer word; once handle_output has
// restamped it under fixup, this returns the local time instead of the codec's.
uint64_t picture_timestamp64(const videosurface* s) { return s->metadata.producer_u64[0]; }

// Converts a signed tick count at clock_rate into 32.32 NTP units (1 << 32 per second): 90000
// ticks at 90000 give 1 << 32. A negative result wraps in the cast, so adding it to an NTP time
// moves that time backwards. Callers check clock_rate is nonzero first.
uint64_t ticks_to_ntp(int64_t ticks, uint32_t clock_rate)
{
    return uint64_t((ticks * (int64_t(1) << 32)) / int64_t(clock_rate));
}

// A clean and a damaged IDR both count as IDR for the sync-period, source-change and key-frame
// cause bookkeeping.
bool is_idr(const video_decoder_output_t* r) { return r->clean_idr || r->damaged_idr; }

// The 16-bit counters wrap to 0 after 65535 instead of saturating.
void count16(uint16_t& c) { c = uint16_t(c + 1); }

// Counts and stores what a picture tells; may replace the picture (the
// reference passes to the replacement).
void handle_picture(video_decoder_t* d, video_decoder_output_t* r, videosurface*& s, bool* size_changed,
                    bool* config_changed)
{
    // Only a picture seen while pictures_this_pass is zero sets first_picture_timestamp; this
    // function never resets the pass count.
    if (d->pictures_this_pass == 0)
        d->first_picture_timestamp = picture_timestamp64(s);
    d->pictures_this_pass++;
    const uint64_t now = now_90k(d);
    // A picture with no source creation time gets the current time, so its latency counts as 0.
    if (!(s->metadata.flags & VIDEOSURFACE_SOURCE_CREATION_TIME_SET))
        videosurface_set_source_creation_time(s, now);
    // Latency is in now_90k ticks, truncated to 32 bits; the mean is latency_sum divided by
    // latency_count.
    const uint32_t latency = uint32_t(now - s->metadata.source_creation_time);
    if (latency > d->latency_max)
        d->latency_max = latency;
    d->latency_sum += latency;
    d->latency_count++;
    d->latency_last = latency;
    // Content is shown pixel for pixel: a picture that asks for another
    // aspect ratio goes on as a view of the same pixels at 1:1.
    if (d->is_content && (s->metadata.flags & VIDEOSURFACE_METADATA_PAR_GUESSED)) {
        // If the derived copy cannot be made, the original picture goes on with its guessed ratio.
        videosurface* square = videosurface_derived_copy(s);
        if (square != nullptr) {
            square->metadata.par = {1, 1};
            square->metadata.flags &= ~VIDEOSURFACE_METADATA_PAR_GUESSED;
            // Releases the reference the caller took; the copy's reference replaces it in s, and
            // the caller later releases that one.
            videosurface_destroy(s);
            s = square;
        }
    }
    if (is_idr(r))
        d->idr_this_period = true;
    // idr_this_period stays set once an IDR has been seen, since nothing here clears it; a size
    // change needs an earlier picture, so the first picture never counts as resized.
    if (d->idr_this_period) {
        *size_changed = d->picture_seen && (s->width != d->width || s->height != d->height);
        *config_changed = r->sequence_changed != 0;
    }
    count16(d->c.frames_decoded);
    // last_frame_timestamp still holds the previous record's time here, because flags_and_sync
    // updates it later, so pictures sharing one RTP timestamp count as one unique frame.
    if (!d->picture_seen || r->rtp_timestamp != d->last_frame_timestamp)
        count16(d->c.unique_frames);
    d->picture_seen = true;
    d->width = s->width;
    d->height = s->height;
    // An original size of 0 means none was given, and the decoded size is used.
    d->original_width = s->metadata.original_width ? s->metadata.original_width : s->width;
    d->original_height = s->metadata.original_height ? s->metadata.original_height : s->height;
    uint32_t consumers[2];
    // Two usage words are copied out and truncated to 16 bits: the first gives
    // passthrough_consumers, the second passthrough_exact_consumers.
    memcpy(consumers, r->passthrough_usage, sizeof consumers);
    d->passthrough_consumers = uint16_t(consumers[0]);
    d->passthrough_exact_consumers = uint16_t(consumers[1]);
    d->par = s->metadata.par;
    d->par_guessed = (s->metadata.flags & VIDEOSURFACE_METADATA_PAR_GUESSED) != 0;
}

// Returns whether the stream's source (CSI) changed with an IDR picture.
bool account_time(video_decoder_t* d, const video_decoder_output_t* r, videosurface* s)
{
    // Without a picture, the record's RTP timestamp and current_ssrc are used.
    const uint64_t ts = s != nullptr ? picture_timestamp64(s) : r->rtp_timestamp;
    const uint32_t ssrc = s != nullptr ? s->metadata.ssrc : d->current_ssrc;
    const uint64_t arrival = now_90k(d);
    // Time is counted only for a forward step on the same SSRC after a nonzero last timestamp. For
    // example, last 1000 and ts 4000 give a step of 3000, added to decoded time when in sync, or
    // otherwise to concealed time and to the out-of-sync run. A repeated or backward timestamp, or
    // an SSRC change, adds nothing.
    if (d->last_timestamp64 != 0 && d->last_timestamp64 < ts && ssrc == d->last_ssrc) {
        const uint64_t step = ts - d->last_timestamp64;
        const uint64_t real = arrival - d->last_arrival_90k;
        // diff is how far the timestamp step and the arrival step disagree; above 450000 ticks it
        // is only logged.
        const uint64_t diff = step > real ? step - real : real - step;
        if (diff > 450000)
            zq_media_logf(4, 1, "vid dec %s: big timestamp jump %L64u->%L64u real %L64u->%L64u ssrc %x\n", d->name,
                          d->last_timestamp64, ts, d->last_arrival_90k, arrival, ssrc);
        // in_sync is still the state from before this record, since flags_and_sync runs after
        // this.
        if (d->in_sync) {
            d->c.decoded_time += uint32_t(step);
        } else {
            d->c.concealed_time += uint32_t(step);
            d->out_of_sync_run += step;
        }
    }
    // A new SSRC clears the link target and the RTCP mapping, so lipsync_on_delivery stamps no
    // render or sender time until new values arrive.
    if (ssrc != d->last_ssrc) {
        memset(&d->link_target, 0, sizeof d->link_target);
        d->rtcp_ntp = 0;
        d->rtcp_rtp = 0;
        d->rtcp_clock_rate = 0;
    }
    const uint32_t csi = rtp_rx_get_first_csrc(d->receiver);
    bool source_change = false;
    // A change of first CSRC clears the scene reframing flags, but it counts as a source change
    // only when this picture is an IDR.
    if (csi != d->last_csi) {
        d->scene.endpoint_is_reframing = false;
        d->scene.framing_caps_present = false;
        d->scene.framing_caps_inhibit = false;
        source_change = is_idr(r);
    }
    d->last_timestamp64 = ts;
    d->last_ssrc = ssrc;
    d->last_csi = csi;
    d->last_arrival_90k = arrival;
    return source_change;
}

void flags_and_sync(video_decoder_t* d, const video_decoder_output_t* r)
{
    // hellos_sent restarts whenever the local or remote flags change.
    if (r->feature_flags[0] != d->local_flags || r->feature_flags[1] != d->remote_flags)
        d->hellos_sent = 0;
    d->local_flags = r->feature_flags[0];
    d->remote_flags = r->feature_flags[1];
    d->reflected_flags = r->feature_flags[2];
    d->ideal_flags = r->feature_flags[3];
    // Sync is gained only on a resynchronised record. The out-of-sync run is in now_90k ticks and
    // is divided by 90, which gives milliseconds at 90 kHz, before it goes into the concealment
    // durations.
    if (r->resynchronised && !d->in_sync) {
        VD_TRACE(d, "%s [video decoder] gained sync", d->name);
        count16(d->c.gained_sync);
        interval_counts_add(&d->concealment_durations, uint32_t(d->out_of_sync_run / 90), 1);
        d->out_of_sync_run = 0;
        d->in_sync = true;
    }
    if (r->error != VIDEO_DECODER_ERROR_OK) {
        d->previous_error = d->last_error;
        d->last_error = uint16_t(r->error);
        // frame_errors counts once per RTP timestamp, however many errored records share that
        // frame.
        if (r->rtp_timestamp != d->last_frame_timestamp)
            count16(d->c.frame_errors);
        // Holds up to four errors, newest first, without repeating the newest: [5,2,0,0] followed
        // by error 8 gives [8,5,2,0], while another 5 after [5,2,0,0] changes nothing.
        if (d->recent_errors[0] != uint32_t(r->error)) {
            memmove(&d->recent_errors[1], &d->recent_errors[0], 3 * sizeof(uint32_t));
            d->recent_errors[0] = uint32_t(r->error);
        }
        VD_TRACE(d, "%s [video decoder] err 0x%x [%s]", d->name, uint32_t(r->error),
                 video_decoder_error_to_string(uint32_t(r->error)));
        // An error always drops sync, even on a record that regained it above.
        if (d->in_sync) {
            count16(d->c.lost_sync);
            d->in_sync = false;
            VD_TRACE(d, "%s [video decoder] lost sync", d->name);
        }
    }
    // Updated for every record that gets here, with or without an error.
    d->last_frame_timestamp = r->rtp_timestamp;
}

void send_out_of_sync(video_decoder_t* d)
{
    // With no send callback nothing goes out, yet key_frame_request_check still counts and times
    // the request.
    if (d->media_control_send == nullptr)
        return;
    // Fixed 24-byte message with the remaining bytes zero; the flags word is copied in host byte
    // order and the message is sent for current_ssrc.
    uint8_t m[24] = {ZQ_MEDIA_CONTROL_VERSION, ZQ_MEDIA_CONTROL_RPB, 0, 16};
    const uint32_t flags = 0x100;
    memcpy(m + 8, &flags, 4);
    d->media_control_send(d->media_control_context, m, 24, d->current_ssrc);
}

} // namespace

namespace video_decoder_internal {

void handle_output(video_decoder_t* d, video_decoder_output_t* r)
{
    // Pending pane data is swapped in at the start of every record, and any older container is
    // freed.
    if (d->pane_data_pending != nullptr) {
        if (d->pane_data != nullptr)
            zq_media_control_container_destroy(d->pane_data);
        d->pane_data = d->pane_data_pending;
        d->pane_data_pending = nullptr;
    }
    // Takes a reference of its own, released after delivery; the record keeps its own reference
    // for whoever owns the record (drain_queue for queued ones).
    videosurface* s = r->picture != nullptr ? videosurface_reference(r->picture) : nullptr;
    // Captured before handle_picture sets picture_seen, so i_frame_suppression learns whether any
    // earlier picture existed.
    const bool seen_before = d->picture_seen;
    bool size_changed = false, config_changed = false;
    if (s != nullptr)
        handle_picture(d, r, s, &size_changed, &config_changed);
    if (s != nullptr) {
        // account_time reads the codec's timestamp before the fixup below overwrites it.
        const bool source_change = account_time(d, r, s);
        if (d->fixup_active) {
            // Under fixup the picture is restamped with local now_90k time and fixup_source as its
            // SSRC.
            s->metadata.producer_u64[0] = now_90k(d);
            s->metadata.ssrc = d->fixup_source;
        }
        // The presentation time consumers read (a picture with the same time
        // as the last is the same picture shown again).
        s->metadata.timestamp = picture_timestamp64(s);
        if (r->intra)
            count16(d->c.i_frames), count16(d->c.intra_frames);
        if (r->clean_idr)
            count16(d->c.idr_complete);
        if (r->damaged_idr)
            count16(d->c.idr_partial);
        d->c.fec_packets = uint16_t(d->c.fec_packets + r->fec_packets);
        d->prid_present = r->multi_layer != 0;
        d->prid = r->layer_priority_id;
        // While a snapshot is pending, its completion receives each picture before suppression and
        // scene analysis.
        if (d->snapshot.pending && d->snapshot.completion != nullptr)
            d->snapshot.completion(&d->snapshot, s);
        // Computed before flags_and_sync, so it uses the sync state from before this record.
        const bool idr_for_request = is_idr(r) && !d->in_sync;
        // A picture that is held back or dropped skips scene analysis and delivery, but it has
        // already been counted.
        if (i_frame_suppression(d, r, s, seen_before)) {
            // scene_analysis_run returns a reference of its own, which is released once delivered.
            videosurface* shown = scene_analysis_run(d, s);
            deliver(d, shown);
            videosurface_destroy(shown);
        }
        videosurface_destroy(s);
        // At most one key-frame cause is counted per picture, in this order of priority: source
        // change, resolution, configuration, then an IDR while out of sync.
        if (source_change) {
            count16(d->c.key_source_change);
        } else if (size_changed) {
            count16(d->c.key_resolution_change);
        } else if (config_changed) {
            count16(d->c.key_configuration_change);
        } else if (idr_for_request) {
            count16(d->c.key_for_request);
        }
    }
    // no_picture 0 or 1 updates flags, sync and checksum figures, and larger values skip them;
    // only 0 runs the key-frame check.
    if (r->no_picture <= 1) {
        flags_and_sync(d, r);
    }
    if (r->no_picture == 0) {
        d->last_check_ms = now_ms(d);
        // A slave leaves key-frame requests to its master.
        if (d->peer_mode != sync_slave)
            key_frame_request_check(d);
    }
    if (r->no_picture <= 1) {
        if (r->checksum_present) {
            d->checksum_frames++;
            d->checksum_pixels_d256 += r->checksum_pixels_d256;
        }
        if (r->checksum_failed)
            d->checksum_failures++;
        if (r->profile_and_level != 0)
            d->profile_level = r->profile_and_level;
    }
    // Largest frame sizes come only from errorless picture records.
    if (r->no_picture == 0 && r->error == VIDEO_DECODER_ERROR_OK) {
        if (d->frame_packets > d->c.max_frame_packets)
            d->c.max_frame_packets = d->frame_packets;
        if (d->frame_octets > d->c.max_frame_octets)
            d->c.max_frame_octets = d->frame_octets;
    }
    // An errorless record with no_picture 1 lets the packet and octet totals run on into the next
    // frame; every other record starts them from zero.
    if (!(r->no_picture == 1 && r->error == VIDEO_DECODER_ERROR_OK)) {
        d->frame_packets = 0;
        d->frame_octets = 0;
    }
}

void drain_queue(video_decoder_t* d, bool discard)
{
    // The lock is held through every handle_output call, so the async callback cannot append
    // meanwhile. With discard, records are dropped but their picture references are still
    // released; the queue keeps its capacity.
    zq_lock(&d->lock);
    for (uint32_t i = 0; i < d->queue_count; ++i) {
        video_decoder_output_t* r = &d->queue[i];
        if (!discard)
            handle_output(d, r);
        if (r->picture != nullptr)
            videosurface_destroy(r->picture);
    }
    d->queue_count = 0;
    zq_unlock(&d->lock);
}

void key_frame_request_check(video_decoder_t* d)
{
    if (d->peer_mode == sync_slave)
        return;
    const uint64_t now = now_us(d);
    // Forced requests repeat every forced_interval_ms whatever the sync state.
    const bool forced = d->forced_requests && now - d->last_request_us > uint64_t(d->forced_interval_ms) * 1000;
    // A master counts as in sync only when every consuming, reporting slave is in sync too.
    const bool in_sync = d->in_sync && (d->peer_mode != sync_master || slaves_in_sync(d));
    bool request;
    if (in_sync) {
        // Entering sync restarts the count toward the next back-off step.
        if (!d->was_in_sync) {
            d->requests_at_step = 0;
            d->was_in_sync = true;
        }
        request = forced;
    } else {
        // Leaving sync resets the back-off to its start value; a decoder that has not been in sync
        // since a peer reset keeps its current back-off.
        if (d->was_in_sync)
            d->backoff_us = VIDEO_DECODER_BACKOFF_START_US;
        d->was_in_sync = false;
        // Out of sync, a request goes out once more than backoff_us has passed since the last one.
        request = forced || now - d->last_request_us > d->backoff_us;
    }
    if (!request)
        return;
    count16(d->c.request_fir);
    const uint32_t both = MEDIA_CONTROL_FEATURE_HLLO | MEDIA_CONTROL_FEATURE_RPS;
    // When both ends advertise HLLO and RPS, the out-of-sync message replaces the key-frame
    // request callback.
    if ((d->local_flags & both) == both && (d->remote_flags & both) == both) {
        send_out_of_sync(d);
        VD_TRACE(d, "%s [video decoder] send ZQ out of sync", d->name);
    } else {
        d->key_frame_request(d->key_frame_context, d->current_pt, d->current_ssrc, d->prid, d->prid_present,
                             d->last_frame_timestamp);
        VD_TRACE(d, "%s [video decoder] request fur", d->name);
    }
    d->last_request_us = now;
    // Every eight requests the interval doubles, up to the maximum: with start value B there are
    // eight requests at B, then eight at 2B, then at 4B, and so on.
    if (++d->requests_at_step >= 8) {
        d->backoff_us = d->backoff_us * 2 > VIDEO_DECODER_BACKOFF_MAX_US ? VIDEO_DECODER_BACKOFF_MAX_US
                                                                         : d->backoff_us * 2;
        d->requests_at_step = 0;
    }
}

void lipsync_on_delivery(video_decoder_t* d, videosurface* s)
{
    // Every delivered picture feeds the low 32 bits of its timestamp to the jitter tracker at 90
    // kHz.
    const uint32_t ts = uint32_t(picture_timestamp64(s));
    lipsync_jitter_tracker_add_sample(&d->jitter_tracker, ts, 90000, d->current_ssrc);
    // Fixup pictures carry local time, so no sender mapping is applied to them.
    if (d->fixup_active)
        return;
    if (d->link_target.clock_rate != 0) {
        // The signed 32-bit difference survives wrap: ts 5 against a link rtp of 0xFFFFFFFB gives
        // +10 ticks, and an earlier ts gives a negative count.
        const int64_t ticks = int32_t(ts - d->link_target.rtp);
        // Render time is the link's NTP time plus its delay plus the tick offset converted to NTP
        // units.
        s->metadata.producer_q64 = d->link_target.ntp + d->link_target.delay + ticks_to_ntp(ticks, d->link_target.clock_rate);
        s->metadata.producer_d32 = ts;
        s->metadata.flags |= VIDEO_DECODER_PICTURE_RENDER_TIME;
    }
    // The RTCP mapping gives the sender's NTP time for the picture.
    if (d->rtcp_clock_rate != 0) {
        const int64_t ticks = int32_t(ts - d->rtcp_rtp);
        s->metadata.ntp_time = d->rtcp_ntp + ticks_to_ntp(ticks, d->rtcp_clock_rate);
        s->metadata.producer_b32 = ts;
        s->metadata.flags |= VIDEO_DECODER_PICTURE_SENDER_TIME;
    }
}

} // namespace video_decoder_internal

void video_decoder_callback(void* decoder, video_decoder_output_t* record)
{
    video_decoder_t* d = static_cast<video_decoder_t*>(decoder);
    check(d);
    // Records queued by the async callback are handled first, so they stay ahead of this one; a
    // null record only drains.
    drain_queue(d, false);
    if (record != nullptr)
        handle_output(d, record);
}

void decoder_async_output_callback(void* decoder, video_decoder_output_t* record)
{
    video_decoder_t* d = static_cast<video_decoder_t*>(decoder);
    check(d);
    if (record == nullptr)
        return;
    zq_lock(&d->lock);
    // A full queue doubles in size, starting at 8 records.
    if (d->queue_count == d->queue_capacity) {
        const uint32_t capacity = d->queue_capacity ? d->queue_capacity * 2 : 8;
        void* grown = realloc(d->queue, capacity * sizeof(video_decoder_output_t));
        if (grown == nullptr) {
            zq_unlock(&d->lock);
            return;  // the record is lost; its picture stays the codec's
        }
        d->queue = static_cast<video_decoder_output_t*>(grown);
        d->queue_capacity = capacity;
    }
    video_decoder_output_t& r = d->queue[d->queue_count++];
    // The copy takes its own picture reference, which drain_queue later releases.
    r = *record;
    if (r.picture != nullptr)
        r.picture = videosurface_reference(r.picture);
    zq_unlock(&d->lock);
}

void video_decoder_snaphot(video_decoder_t* d, const snapshot_data* request)
{
    check(d);
    if (request == nullptr)
        return;
    // A pending request being replaced is first completed with no picture.
    if (d->snapshot.pending && d->snapshot.completion != nullptr)
        d->snapshot.completion(&d->snapshot, nullptr);
    d->snapshot = *request;
}

// Stores the RTCP mapping at a fixed 90 kHz rate and ignores the fourth argument. When a link
// callback is set and the jitter tracker has an estimate, it sends the mapping and that estimate
// as two raw ls_ts_t records.
void video_decoder_set_lipsync(video_decoder_t* d, uint64_t ntp, uint32_t rtp, uint64_t)
{
    check(d);
    d->rtcp_ntp = ntp;
    d->rtcp_rtp = rtp;
    d->rtcp_clock_rate = 90000;
    ls_ts_t estimate;
    if (d->lipsync_link_data == nullptr || !lipsync_jitter_tracker_get_result(&d->jitter_tracker, &estimate))
        return;
    ls_ts_t link[2];
    // Zeroed so that unset fields and padding go out as zero bytes.
    memset(link, 0, sizeof link);
    link[0].ntp = ntp;
    link[0].rtp = rtp;
    link[0].clock_rate = 90000;
    link[0].source = d->current_ssrc;
    link[1] = estimate;
    d->lipsync_link_data(d->lipsync_link_context, reinterpret_cast<const uint8_t*>(link), int(sizeof link));
}

void video_decoder_lipsync_link(video_decoder_t* d, const uint8_t* bytes, int length, bool filter, uint32_t ssrc)
{
    check(d);
    // Only 40-byte payloads are accepted, and with filter set only those for the current SSRC; the
    // link target is then copied from the start of the bytes.
    if (bytes == nullptr || length != 40 || (filter && ssrc != d->current_ssrc))
        return;
    static_assert(sizeof(ls_ts_t) == 32, "link target is 32 bytes");
    memcpy(&d->link_target, bytes, sizeof d->link_target);
}

void video_decoder_set_lipsync_link_data_callback(video_decoder_t* d, void* context, video_decoder_data_fn fn)
{
    check(d);
    // A null fn stops video_decoder_set_lipsync from sending link data.
    d->lipsync_link_data = fn;
    d->lipsync_link_context = context;
}
