// Reports of the decoder object: the text and JSON reports, latency figures,
// state queries of the framework's key-frame report, the clock-rate check
// that switches the RTP-timestamp fixup, and the receiver's report hooks.
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/video_decoder/video_decoder_internal.h"

using namespace video_decoder_internal;

namespace video_decoder_internal {

// Smooths the receiver's measured RTP clock rate and switches the timestamp fixup with hysteresis
// around 90000. Example: smoothed 90000, measured 130000 gives (130000 + 270000 + 2) >> 2 =
// 100000, so diff is 10000 and the fixup stays off. A second 130000 gives 107500, so diff is 17500
// and the fixup turns on. It turns off again only once the smoothed rate is back within 4999 of
// 90000.
void clock_rate_check(video_decoder_t* d)
{
    // Nothing changes until a picture has been seen, so neither the smoothed rate nor the fixup
    // state moves before then.
    if (!d->picture_seen)
        return;
    const uint32_t measured = rtp_rx_get_measured_rtp_clock_rate(d->receiver);
    // A measurement outside 45001..149999 leaves the smoothed rate unchanged. Otherwise the new
    // value gets a quarter weight, and the +2 rounds the shift to nearest.
    if (measured >= 45001 && measured <= 149999)
        d->smoothed_clock_rate = (measured + 3 * d->smoothed_clock_rate + 2) >> 2;
    const uint32_t diff =
        d->smoothed_clock_rate > 90000 ? d->smoothed_clock_rate - 90000 : 90000 - d->smoothed_clock_rate;
    // A diff between 5000 and 10000 keeps the current state, so a rate hovering near one threshold
    // does not flip the fixup on every call.
    if (d->fixup_active && diff <= 4999) {
        d->fixup_active = false;
    } else if (!d->fixup_active && diff > 10000) {
        d->fixup_active = true;
        // Each time the fixup turns on, it draws a fresh random fixup_source.
        d->fixup_source = zq_rand();
    }
}

} // namespace video_decoder_internal

void video_decoder_check_clock_rate(video_decoder_t* d)
{
    check(d);
    clock_rate_check(d);
}

// Ends a reporting period. If there was at least one error and errors are at least as many as
// decoded frames, it logs them first. Example: 0 decoded with 3 errors logs; 10 decoded with 3
// errors does not. json_added is zeroed together with the counters so the JSON deltas, which
// subtract json_added from c, start again from zero.
void video_decoder_reset_report(video_decoder_t* d)
{
    check(d);
    if (d->c.frame_errors != 0 && d->c.frame_errors >= d->c.frames_decoded)
        zq_media_logf(4, 1,
                      "Decoder %s: failed to decode any media from %d frames decoded, %d frame errors. "
                      "Last errors: %d,%d,%d,%d\n",
                      d->name, int(d->c.frames_decoded), int(d->c.frame_errors), int(d->recent_errors[0]),
                      int(d->recent_errors[1]), int(d->recent_errors[2]), int(d->recent_errors[3]));
    memset(&d->c, 0, sizeof d->c);
    memset(&d->json_added, 0, sizeof d->json_added);
    d->idr_this_period = false;
    // The concealment histogram and the scene-analysis run counts are per period too, so they
    // restart here along with the counters.
    interval_counts_clear(&d->concealment_durations);
    video_decoder_scene_analysis_reset_period(&d->scene);
}

// Builds the text report as "Name value" lines in buffer and returns the characters written,
// capped at size - 1. A null buffer or zero size returns 0 and touches nothing. The clock-rate
// check runs first, so the RtpTimestampFixup line reflects the current measurement.
uint32_t video_decoder_get_report(video_decoder_t* d, char* buffer, uint32_t size, bool reset)
{
    check(d);
    if (buffer == nullptr || size == 0)
        return 0;
    buffer[0] = '\0';
    clock_rate_check(d);
    uint32_t n = 0;
// Each append goes to the remaining space only while n < size; once the buffer is full, later
// lines are skipped rather than written out of bounds.
#define ADD(...)                                                     \
    do {                                                             \
        if (n < size)                                                \
            n += zq_text_append(buffer + n, size - n, __VA_ARGS__); \
    } while (0)
// Emits the line only for a nonzero value, which keeps rarely used counters out of the report.
#define NZ(fmt, v)             \
    do {                       \
        if ((v) != 0)          \
            ADD(fmt, (v));     \
    } while (0)
    const video_decoder_counters& c = d->c;
    ADD("PayloadType %d\n", int(d->current_pt));
    if (d->codec_changes > 1)
        ADD("CodecChangeCount %d\n", int(d->codec_changes));
    ADD("DecoderOctetsReceived %d\n", int(c.octets_received));
    NZ("PacketsDroppedNoOutput %d\n", int(c.dropped_no_output));
    ADD("FramesDecoded %d\n", int(c.frames_decoded));
    ADD("FrameErrors %d\n", int(c.frame_errors));
    NZ("LastFrameError %d\n", int(d->last_error));
    NZ("PrevFrameError %d\n", int(d->previous_error));
    NZ("IFrames %d\n", int(c.i_frames));
    VD_TRACE(d, "%s [video decoder] report decoded size %dx%d", d->name, d->width, d->height);
    // When a nonzero original size differs from the current one, both are reported, with the
    // current size labelled optimised. Otherwise a single pair is written.
    if (d->original_width != 0 && (d->original_width != d->width || d->original_height != d->height)) {
        ADD("DecodedWidth %d\n", d->original_width);
        ADD("DecodedHeight %d\n", d->original_height);
        ADD("DecodedOptimisedWidth %d\n", d->width);
        ADD("DecodedOptimisedHeight %d\n", d->height);
    } else {
        ADD("DecodedWidth %d\n", d->width);
        ADD("DecodedHeight %d\n", d->height);
    }
    NZ("DecodedOriginalBitrate %u\n", d->original_bit_rate);
    NZ("DecoderPassthroughConsumers %d\n", int(d->passthrough_consumers));
    NZ("DecoderPassthroughExactConsumers %d\n", int(d->passthrough_exact_consumers));
    // The pixel aspect ratio is written only with a nonzero denominator; a trailing '*' marks it
    // as guessed.
    if (d->par.den != 0)
        ADD("DecodedPar %d %d %c\n", int(d->par.num), int(d->par.den), d->par_guessed ? '*' : ' ');
    ADD("SharpnessHint %d\n", int(d->sharpness_hint));
    ADD("SharpnessHintTransitionCount %d\n", int(d->sharpness_transitions));
    ADD("RecoverySequenceStart %d\n", int(c.recovery_starts));
    NZ("LostSync %d\n", int(c.lost_sync));
    NZ("GainedSync %d\n", int(c.gained_sync));
    const uint64_t now = now_ms(d);
    // The out-of-sync time is shown only when not in sync, after a first packet, and when some
    // time has passed since the last in-sync timestamp.
    if (!d->in_sync && d->packet_received && now != d->last_in_sync_ms)
        ADD("OutOfSyncMs %d\n", int(now - d->last_in_sync_ms));
    NZ("RequestFir %d\n", int(c.request_fir));
    ADD("UniqueFrames %d\n", int(c.unique_frames));
    NZ("LTRFrames %d\n", int(c.ltr_frames));
    NZ("RepairFrames %d\n", int(c.repair_frames));
    NZ("IntraFrames %d\n", int(c.intra_frames));
    NZ("IdrFramesComplete %d\n", int(c.idr_complete));
    NZ("IdrFramesPartial %d\n", int(c.idr_partial));
    NZ("DiscardableFrames %d\n", int(c.discardable_frames));
    NZ("ReceivedKeyFramesForRequest %u\n", uint32_t(c.key_for_request));
    NZ("ReceivedKeyFramesSourceChange %u\n", uint32_t(c.key_source_change));
    NZ("ReceivedKeyFramesResolutionChange %u\n", uint32_t(c.key_resolution_change));
    NZ("ReceivedKeyFramesConfigurationChange %u\n", uint32_t(c.key_configuration_change));
    if (d->local_flags != 0 || d->remote_flags != 0) {
        ADD("ZqMediaControlFeatures ");
        // The feature-flag text goes through the same n < size guard as ADD, because it is
        // appended by a different function.
        if (n < size)
            n += media_control_feature_flags_string_append(buffer + n, size - n, d->local_flags, d->remote_flags);
        ADD("\n");
    }
    NZ("InBandFECPacketsReceived %d\n", int(c.fec_packets));
    NZ("InBandFECRecoveredFrames %d\n", int(c.fec_recovered_frames));
    NZ("SuperPFrames %d\n", int(c.super_p_frames));
    NZ("CachedFrames %d\n", int(c.cached_frames));
    NZ("BFrames %d\n", int(c.b_frames));
    // The fixup line gives the payload type, the raw measured rate and the smoothed rate, so both
    // can be compared.
    if (d->fixup_active)
        ADD("RtpTimestampFixup %d %d %d\n", int(d->current_pt), int(rtp_rx_get_measured_rtp_clock_rate(d->receiver)),
            int(d->smoothed_clock_rate));
    ADD("DecodedTime90khz %L32u\n", c.decoded_time);
    ADD("ConcealedTime90khz %L32u\n", c.concealed_time);
    ADD("MaxFrameSizeInPackets %L32u\n", c.max_frame_packets);
    ADD("MaxFrameSizeInOctets %L32u\n", c.max_frame_octets);
    if (d->concealment_durations.n > 0) {
        ADD("ConcealmentDurations");
        // One count is written per configured concealment interval, in interval order.
        for (int i = 0; i < d->concealment_durations.n; ++i)
            ADD(" %d", int(d->concealment_durations.counts[i]));
        ADD("\n");
    }
    ADD("LastDecodedCSI %L32u\n", d->last_csi);
    // Exactly one of the two TimeSince values is zero, chosen by the sync state. The other is
    // measured from the timestamp that the periodic run last recorded.
    if (d->in_sync) {
        ADD("TimeSinceInSyncMs %d\n", 0);
        ADD("TimeSinceOutOfSyncMs %u\n", uint32_t(now - d->last_out_of_sync_ms));
    } else {
        ADD("TimeSinceInSyncMs %u\n", uint32_t(now - d->last_in_sync_ms));
        ADD("TimeSinceOutOfSyncMs %d\n", 0);
    }
    ADD("NumConnections %u\n", d->connected_outputs);
    if (n < size)
        n += rtp_rx_get_report(d->receiver, buffer + n, size - n, reset);
    const video_decoder_scene_analysis& sa = d->scene;
    if (sa.enabled) {
        if (sa.endpoint_is_reframing)
            ADD("SceneAnalysisEndpointIsReframing\n");
        ADD("SceneAnalysisEnabled\n");
        // Face figures need both an analyser and a stored last result; without them, only the
        // enabled flags are written.
        if (sa.analyser != nullptr && sa.last != nullptr) {
            ADD("SceneAnalysisNumFaces %d\n", sa.last->num_faces);
            ADD("SceneAnalysisRoiX %d\n", sa.last->roi_x);
            ADD("SceneAnalysisRoiY %d\n", sa.last->roi_y);
            ADD("SceneAnalysisRoiW %d\n", sa.last->roi_w);
            ADD("SceneAnalysisRoiH %d\n", sa.last->roi_h);
            ADD("SceneAnalysisNumFacesIncreasedFromZeroCount %d\n", int(sa.from_zero));
            ADD("SceneAnalysisNumFacesDecreasedToZeroCount %d\n", int(sa.to_zero));
            ADD("SceneAnalysisCount %d\n", int(sa.runs));
            ADD("SceneAnalysisNumFacesZeroCount %d\n", int(sa.zero_faces));
            ADD("SceneAnalysisHeatmapZeroCount %d\n", int(sa.whole_picture));
            ADD("SceneAnalysisIsAvatarCount %d\n", int(sa.avatar));
            ADD("SceneAnalysisSceneChangeCount %d\n", int(sa.scene_changes));
            ADD("SceneAnalysisMaxNumFaces %d\n", int(sa.max_faces));
            ADD("SceneAnalysisMaxFaceSize %d\n", int(sa.max_face_percent));
            ADD("SceneAnalysisMinFaceSize %d\n", int(sa.min_face_percent));
            ADD("SceneAnalysisMaxFaceSizeRatio %d\n", int(sa.max_face_ratio));
        }
        if (sa.reframing_enabled) {
            if (sa.reframing_inhibited)
                ADD("ReframingInhibited\n");
            ADD("ReframingCount %d\n", int(sa.reframing_runs));
            ADD("ReframingNotRequiredCount %d\n", int(sa.reframing_not_required));
            ADD("ReframingInTransitionCount %d\n", int(sa.reframing_in_transition));
            ADD("ReframingIneffectiveCount %d\n", int(sa.reframing_ineffective));
            ADD("ReframingAtMaximumZoomCount %d\n", int(sa.reframing_at_max_zoom));
        }
        if (sa.framing_caps_present) {
            ADD("FramingCapsSeiPresent\n");
            if (sa.framing_caps_inhibit)
                ADD("FramingCapsReframingInhibited\n");
        }
    }
    NZ("HighLatencyTolerantFrames %u\n", uint32_t(c.high_latency_tolerant));
    if (d->checksum_frames != 0) {
        ADD("FramesChecksumPresent %u\n", d->checksum_frames);
        ADD("FramesChecksumFailure %u\n", d->checksum_failures);
        ADD("PixelsWithChecksumD256 %u\n", d->checksum_pixels_d256);
    }
    NZ("ProfileLevel %u\n", d->profile_level);
#undef NZ
#undef ADD
    // The reset comes after every line, including the receiver's, has been built, so this report
    // covers the whole period.
    if (reset)
        video_decoder_reset_report(d);
    // If appends filled the buffer, n can reach size, so the result is clamped to size - 1.
    return n < size ? n : size - 1;
}

// Emits a VideoStreamIngressReport event whose frame totals grow across periods. Example:
// ltr_frames 7 with added.ltr_frames 4 adds 3 to the total and sets the baseline to 7. A second
// call in the same period adds nothing.
void video_decoder_get_json_report(video_decoder_t* d, nlohmann::json& json, bool reset)
{
    check(d);
    clock_rate_check(d);
    // Each period's counts join the totals once: only what the period gained
    // since its last JSON report is added, so a second report without reset
    // adds nothing.
    video_decoder_counters& added = d->json_added;
    // Each delta is cut to 16 bits before it is added to the total.
    d->cumulative_ltr += uint16_t(d->c.ltr_frames - added.ltr_frames);
    d->cumulative_idr_complete += uint16_t(d->c.idr_complete - added.idr_complete);
    d->cumulative_idr_partial += uint16_t(d->c.idr_partial - added.idr_partial);
    d->cumulative_discardable += uint16_t(d->c.discardable_frames - added.discardable_frames);
    d->cumulative_frames += uint16_t(d->c.frames_decoded - added.frames_decoded);
    added = d->c;
    nlohmann::json report = nlohmann::json::object();
    // The count is post-incremented, so the first JSON report carries 0.
    report["reportCount"] = d->json_reports++;
    report["payloadType"] = uint32_t(d->current_pt);
    report["maxPacketSizeInOctets"] = d->c.max_packet_octets;
    report["maxFrameSizeInOctets"] = d->c.max_frame_octets;
    report["maxFrameSizeInPackets"] = d->c.max_frame_packets;
    // IDR frames are reported as the sum of the complete and partial totals.
    report["idrFrames"] = d->cumulative_idr_complete + d->cumulative_idr_partial;
    report["discardableFrames"] = d->cumulative_discardable;
    report["framesReceived"] = d->cumulative_frames;
    report["csi"] = d->last_csi;
    report["numConnections"] = d->connected_outputs;
    // The receiver writes its fields into the same report object before it is placed under
    // "report".
    rtp_rx_get_json_report(d->receiver, report, reset);
    json["event"] = "VideoStreamIngressReport";
    json["report"] = report;
    if (reset)
        video_decoder_reset_report(d);
}

// Returns the latency figures gathered since the previous call, then clears all of them, so each
// call covers a fresh interval. A count of zero is divided as 1, which avoids a division by zero.
void video_decoder_get_latency(video_decoder_t* d, uint32_t* average, uint32_t* maximum, uint32_t* last)
{
    check(d);
    const uint32_t count = d->latency_count != 0 ? d->latency_count : 1;
    if (average != nullptr)
        *average = d->latency_sum / count;
    if (maximum != nullptr)
        *maximum = d->latency_max;
    if (last != nullptr)
        *last = d->latency_last;
    d->latency_sum = d->latency_count = d->latency_max = d->latency_last = 0;
}

bool video_decoder_seen_video(video_decoder_t* d)
{
    check(d);
    // True once any picture has been seen, or after more than 3 FIR requests in the current
    // period; for example, request_fir 4 counts as seen even without a picture.
    return d->picture_seen || d->c.request_fir > 3;
}

uint32_t video_decoder_get_out_of_sync_duration_ms(video_decoder_t* d)
{
    check(d);
    // Returns 0 while in sync or before any packet has arrived, as the text report does.
    if (d->in_sync || !d->packet_received)
        return 0;
    return uint32_t(now_ms(d) - d->last_in_sync_ms);
}

uint32_t video_decoder_get_last_decoded_csi(video_decoder_t* d)
{
    check(d);
    return d->last_csi;
}

// Returns whether the last decoded CSI differs from the value stored at the previous call, then
// stores it. Before any picture, the CSI compares as 0. A null decoder returns false before the
// check runs.
bool video_decoder_refresh_last_seen_first_csrc(video_decoder_t* d)
{
    if (d == nullptr)
        return false;
    check(d);
    const uint32_t csi = d->picture_seen ? d->last_csi : 0;
    const bool changed = csi != d->refreshed_csi;
    d->refreshed_csi = csi;
    return changed;
}

// Same compare-and-store as the CSI refresh, for width and height. Both read as 0 until a picture
// has been seen, so the first picture reports a change.
bool video_decoder_refresh_previous_decoded_resolution(video_decoder_t* d)
{
    if (d == nullptr)
        return false;
    check(d);
    const int32_t w = d->picture_seen ? d->width : 0, h = d->picture_seen ? d->height : 0;
    const bool changed = w != d->refreshed_width || h != d->refreshed_height;
    d->refreshed_width = w;
    d->refreshed_height = h;
    return changed;
}

// Records a timestamp for the current sync state, which feeds the report's TimeSince lines, then
// returns the receiver's periodic result. With a null decoder or receiver, it returns the fixed
// 180000 instead.
uint32_t video_decoder_periodic_run(video_decoder_t* d)
{
    if (d == nullptr || d->receiver == nullptr)
        return 180000;
    check(d);
    if (d->in_sync)
        d->last_in_sync_ms = now_ms(d);
    else
        d->last_out_of_sync_ms = now_ms(d);
    return rtp_rx_periodic_run(d->receiver);
}

// Forwards the callback and its context to the receiver, which holds them.
void video_decoder_set_loss_mask_report(video_decoder_t* d, video_decoder_loss_mask_fn fn, void* context)
{
    check(d);
    rtp_rx_set_loss_mask_callback(d->receiver, fn, context);
}

void video_decoder_set_per_frame_report(video_decoder_t* d, video_decoder_per_frame_fn fn, void* context)
{
    check(d);
    rtp_rx_set_per_frame_callback(d->receiver, fn, context);
}

// Sets the interval bounds for the concealment-duration counts that the text report lists.
void video_decoder_set_concealment_duration_intervals(video_decoder_t* d, int count, const uint32_t* bounds)
{
    check(d);
    interval_counts_set_intervals(&d->concealment_durations, count, bounds);
}
