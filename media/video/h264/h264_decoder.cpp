// The decoder object: Annex B input split into NAL units, parameter sets,
// slices and the picture they build, its end (concealment, deblocking,
// output, reference keeping) and the function table.

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_media_control.h"
#include "media/video/layout/layout.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/h264_rbsp.h"
#include "media/video/h264/h264_rpb.h"
#include "media/video/mhint/mhint.h"
#include "media/video/mhint_overlay/mhint_overlay.h"
#include "media/video/video_passthrough/video_passthrough.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Drops the caller's reference if there is one and clears the slot, so a second call on the same
// slot does nothing.
void release(videosurface*& p)
{
    if (p)
        videosurface_destroy(p);
    p = nullptr;
}

// The media clock the decoder was given, or the process's default one.
uint64_t now_90khz(h264_decoder_t* d)
{
    // Looks for a clock in order: the environment's clock, then the default clock, and returns 0
    // if neither exists. With no clock at all, every time read is 0, so the once-a-second
    // out-of-sync report in decode_nal always compares 0 against 0.
    media_clock* clock = d->params.environment ? d->params.environment->clock : nullptr;
    if (!clock)
        clock = get_default_media_clock();
    return clock ? media_clock_90khz(clock) : 0;
}

// Used only in trace lines, so a decoder created without a name still prints something.
const char* decoder_name(const h264_decoder_t* d) { return d->params.decoder_name ? d->params.decoder_name : "unknown"; }

// Fails the assertion on a null decoder or on one whose marker is no longer ALIVE.
// h264_decoder_destroy sets the marker to DEAD before the memory is freed.
void check(h264_decoder_t* d)
{
    if (!d || d->marker != H264_DECODER_MARKER_ALIVE)
        do_zq_media_assertf_fileline(0, "h264_decoder", 0, "%s", "d->marker==H264_DECODER_MARKER_ALIVE");
}

// Ends the life of the open picture: the surface, its motion hints, and the SPS and PPS references
// that start_picture took. The marker becomes FREED, and only start_picture sets it back to OPEN.
void free_picture(h264_decoder_t* d)
{
    if (!d->picture)
        return;
    release(d->picture);
    if (d->hints)
        mhint_destroy(d->hints);
    d->hints = nullptr;
    if (d->sps)
        h264_destroy_sps(d->sps);
    if (d->pps)
        h264_destroy_pps(d->pps);
    d->sps = nullptr;
    d->pps = nullptr;
    d->picture_marker = H264_PICTURE_MARKER_FREED;
}

// Empties every layer's list of kept reference pictures, dropping one reference per occupied slot.
void release_layer_refs(h264_decoder_t* d)
{
    for (auto& list : d->layer_refs)
        for (videosurface*& p : list)
            release(p);
}

// Keeps the just-ended reference picture for later prediction, in one of two schemes. Reference
// mode 1 uses the DPB with the slice's marking operations. Any other mode uses a per-layer sliding
// list, newest first. A max_num_ref_frames of 0 still keeps one picture.
void keep_reference(h264_decoder_t* d)
{
    videosurface* pic = d->picture;
    const int max_refs = d->sps->max_num_ref_frames < 1 ? 1 : d->sps->max_num_ref_frames;
    if (d->params.reference_mode == 1) {
        // For example, log2_max_frame_num_minus4 = 0 gives a frame-number range of 16.
        const uint32_t max_frame_num = 1u << (d->sps->log2_max_frame_num_minus4 + 4);
        const int result =
            h264_mark_as_ref(d->dpb, d->marking, pic, d->frame_num, d->idr, d->sps->max_num_ref_frames, max_frame_num);
        video_decoder_set_error(&d->error, uint32_t(result));
        bool mmco5 = false;
        // A marking operation 5 restarts frame numbering. The next picture is then checked against
        // 0, so a following frame_num of 1 counts as continuous.
        for (int i = 0; i < d->marking.count; i++)
            mmco5 |= d->marking.ops[i].op == 5;
        d->prev_ref_frame_num = mmco5 ? 0 : d->frame_num;
        return;
    }
    // An IDR picture starts over: no picture before it is referenced again.
    if (d->idr)
        release_layer_refs(d);
    videosurface** list = d->layer_refs[d->layer];
    // The oldest slot is released before the shift because the shift overwrites it and its
    // reference would otherwise be lost.
    release(list[H264_MAX_REFS - 1]);
    for (int i = H264_MAX_REFS - 1; i > 0; i--)
        list[i] = list[i - 1];
    list[0] = videosurface_reference(pic);
    // The list is trimmed to the stream's limit. With max_refs = 2, slots 2 and up are released
    // after the shift, so at most the two newest pictures stay.
    for (int i = max_refs; i < H264_MAX_REFS; i++)
        release(list[i]);
    // Read by start_picture's frame-number gap check for the next non-IDR picture.
    d->prev_ref_frame_num = d->frame_num;
}

// Reports an error that arose while no picture was open, such as a bad slice header or an
// out-of-sync notice, as a no-picture output. It does nothing when there is no callback, so the
// error then stays pending. Reporting clears the error, marks every layer out of sync and drops
// any repair reference.
void report_pending(h264_decoder_t* d)
{
    if (d->error == VIDEO_DECODER_ERROR_OK || d->picture || !d->params.output_callback)
        return;
    video_decoder_output_t out;
    memset(&out, 0, sizeof out);
    out.no_picture = 1;
    out.error = d->error;
    out.feature_flags[0] = d->local_flags;
    out.feature_flags[1] = d->remote_flags;
    out.feature_flags[2] = d->reflected_flags;
    out.feature_flags[3] = d->local_flags_unmasked;
    out.rtp_timestamp = d->rtp_timestamp;
    out.multi_layer = d->multi_layer;
    out.layer_priority_id = d->multi_layer ? d->uc.base_prid : 0;
    d->error = VIDEO_DECODER_ERROR_OK;
    memset(d->in_sync, 0, sizeof d->in_sync);
    release(d->repair_reference);
    d->repair_timestamp = 0;
    d->params.output_callback(d->params.callback_context, &out);
}

// Synchronisation update of the picture's layer. Returns whether the picture
// brought its layer back into sync; *resync_allowed says whether it could.
bool update_sync(h264_decoder_t* d, bool damaged, bool* resync_allowed)
{
    // Only an IDR picture, or one decoded while a repair reference is held, may resynchronise,
    // unless a recovery point completes. recovery_completed describes only the current picture, so
    // it is cleared first.
    const int layer = d->layer;
    bool allowed = d->idr || d->repair_reference;
    d->recovery_completed = 0;
    // Damage cancels any running recovery countdown. On a higher layer, only a damaged reference
    // picture breaks that layer's sync. On layer 0, any damage to a reference picture, or any
    // pending stream or feedback error, breaks sync for all layers.
    if (damaged) {
        d->recovery_countdown = -1;
        if (layer > 0) {
            if (d->reference)
                d->in_sync[layer] = 0;
        } else if (d->in_sync[0] && (d->reference || d->error != VIDEO_DECODER_ERROR_OK ||
                                     d->feedback_error != VIDEO_DECODER_ERROR_OK)) {
            memset(d->in_sync, 0, sizeof d->in_sync);
        }
    } else {
        // The picture carrying the recovery point SEI does not count: the
        // recovery completes with the N-th reference picture after it.
        if (d->recovery_countdown > 0 && d->reference && !d->recovery_point_seen)
            d->recovery_countdown--;
        if (d->recovery_countdown == 0) {
            d->recovery_countdown = -1;
            d->recovery_completed = 1;
            allowed = true;
        }
        // An undamaged layer-0 picture can still lose sync: through a pending feedback error, or
        // when far-end feedback reports an error for this reference picture.
        if (layer == 0 && d->in_sync[0] &&
            (d->feedback_error != VIDEO_DECODER_ERROR_OK ||
             (d->reference && h264_decoder_feedback_reports_error(d, d->picture))))
            memset(d->in_sync, 0, sizeof d->in_sync);
    }
    *resync_allowed = allowed;
    bool resynchronised = false;
    // Only layer 0 resynchronises here. end_of_frame copies layer 0's state to the higher layers
    // afterwards.
    if (layer == 0 && !damaged && !d->in_sync[0] && allowed) {
        d->in_sync[0] = 1;
        resynchronised = true;
    }
    return resynchronised;
}

// Mark on a decoded picture: it was predicted, directly or through other
// pictures, from a damaged or missing one since the last resynchronisation.
// Such pictures are not shown in concealment mode 1, while the recovery they
// count towards goes on.
bool h264_picture_chain_damaged(const videosurface* s) { return (s->metadata.producer_f32 & 1u) != 0; }
// Sets the same bit 0 that h264_picture_chain_damaged reads and leaves the other bits of the word
// as they are.
void h264_picture_set_chain_damaged(videosurface* s) { s->metadata.producer_f32 |= 1u; }

// Whether the picture's prediction chain is damaged: a reference picture
// went missing, or reference 0 is damaged or was itself predicted from a
// damaged picture. A resynchronising picture starts a clean chain.
bool chain_damaged(const h264_decoder_t* d, bool resync_allowed)
{
    // A picture allowed to resynchronise starts a fresh chain, whatever its references. An intra
    // picture has no ref0, so it is clean unless a frame-number gap set reference_lost.
    if (resync_allowed)
        return false;
    if (d->reference_lost)
        return true;
    // The VALID flag is cleared in end_of_frame on any damaged picture. Through this check and the
    // chain mark, damage passes from picture to picture along ref0.
    return d->ref0 && (!(h264_picture_flags(d->ref0) & H264_PICTURE_FLAG_VALID) || h264_picture_chain_damaged(d->ref0));
}

// Shown or repeated, by the sync state of the picture's layer and the
// concealment mode. Mode 1 repeats every picture of a damaged chain until a
// resynchronisation; a damaged picture with a sound chain is shown concealed.
bool choose_shown(h264_decoder_t* d, bool chain)
{
    // In sync, a damaged non-reference picture is replaced by a repeat, while damaged reference
    // pictures are still shown. Out of sync, mode 0 continues regardless, mode 1 continues only on
    // a clean chain, and any other mode repeats. Even then, only layer-0 reference pictures are
    // shown, and none while stream_changed is set.
    const int layer = d->layer;
    if (d->in_sync[layer]) {
        if (layer == 0)
            d->stream_changed = 0;
        return d->reference || d->picture_error == VIDEO_DECODER_ERROR_OK;
    }
    bool go_on = false;
    if (d->concealment_mode == 0)
        go_on = true;
    else if (d->concealment_mode == 1)
        go_on = !chain;
    if (!go_on)
        return false;
    if (d->stream_changed && layer == 0)
        return false;
    return d->reference && layer == 0;
}

// The output picture names its passthrough source; the source learns the
// frame's figures and answers whether an encoder fed from it wants a key frame.
void feed_passthrough(h264_decoder_t* d, videosurface* out_picture)
{
    // With no output picture there is nothing to measure, so the passthrough source is reset
    // instead.
    if (!out_picture) {
        video_passthrough_reset(d->passthrough);
        return;
    }
    // The decoded picture is the source's own: marked, so that an encoder fed
    // with it (directly or as a compositor's only pane) may forward the stream.
    videosurface_set_passthrough_id(out_picture, d->passthrough, h264_picture_timestamp(d->picture), true, 0);
    // The source measures its rate over the pictures' times, which the
    // decoder object writes only after this: the picture's own time serves.
    if (out_picture->metadata.timestamp == 0)
        out_picture->metadata.timestamp = h264_picture_timestamp(d->picture);
    video_passthrough_extra_caps caps{};
    caps.cabac = d->pps->entropy_coding_mode_flag;
    caps.fragmented = d->fu_seen;
    // Maps profile_idc 100 (High) to 2, 66 (Baseline) to 1, and every other profile to 0.
    caps.profile = d->sps->profile_idc == 100 ? 2 : d->sps->profile_idc == 66 ? 1 : 0;
    video_passthrough_update_stats_from_surf(d->passthrough, out_picture, &caps, d->layout, d->reflected_flags);
    video_passthrough_usage usage{};
    video_passthrough_get_usage(d->passthrough, &usage);
    // A key-frame request from a downstream encoder becomes a decoder error, which goes out with
    // this same picture's output.
    if (usage.iframe_request) {
        h264_decoder_trace(d, "%s H264DEC downstream passthrough requested FUR", decoder_name(d));
        video_decoder_set_error(&d->error, VIDEO_DECODER_ERROR_PASSTHROUGH_OUT_OF_SYNC);
    }
    // While any encoder is fed from the source, the local flags are worked out for mode 2 instead
    // of the peer mode.
    const uint32_t mode = usage.num_encoders > 0 ? 2u : uint32_t(d->peer_mode);
    d->local_flags = h264_decoder_local_flags(mode, d->feature_mask_set, d->feature_mask);
}

// ended_by_idr: an IDR slice of the next picture ended this one.
void end_of_frame(h264_decoder_t* d, bool ended_by_idr = false)
{
    // Cleared on every call, even with no picture open, so dropping non-reference slices lasts at
    // most until the next end of frame.
    d->skipping_discardable = 0;
    if (!d->picture)
        return;
    // start_picture sets the marker to OPEN. Any other value here means the open picture's state
    // is inconsistent.
    if (d->picture_marker != H264_PICTURE_MARKER_OPEN)
        do_zq_media_assertf_fileline(0, "h264_decoder", 0, "%s", "marker0==0xdeadbeef");
    // During destruction the open picture is freed without concealment, output or reference
    // keeping.
    if (d->destroying) {
        free_picture(d);
        return;
    }
    if (d->sps_seen)
        d->pictures_since_sps++;
    const int total = d->width_in_mbs * d->height_in_mbs;
    bool missing = false;
    // Every macroblock still marked -1 by start_picture was covered by no decoded slice and is
    // concealed.
    for (int i = 0; i < total; i++)
        if (d->mbs[i].slice == -1) {
            h264_conceal_mb(d, i);
            missing = true;
        }
    if (missing)
        video_decoder_set_error(&d->picture_error, VIDEO_DECODER_ERROR_MISSING_MACROBLOCKS_AT_END);
    // Filters the rows from deblocked_rows to the bottom, which were not filtered while slices
    // were decoded. This runs after concealment so concealed macroblocks are filtered too, and
    // padding follows so it is built from the final samples.
    h264_deblock_rows(d, d->deblocked_rows, d->height_in_mbs);
    videosurface_pad(d->picture);

    // Flags and history of the picture, for the feedback of the far end.
    if (d->all_intra)
        h264_picture_add_flags(d->picture, 0x8u);
    if (!d->reference)
        h264_picture_add_flags(d->picture, 0x20000u);
    const uint32_t ts = h264_picture_timestamp(d->picture);
    // An IDR picture starts a new history from 0. Any other picture chains onto its first
    // reference: in mode 1 the first short-term picture (or the first long-term one if there are
    // none), otherwise ref0. A non-IDR picture without references keeps its hash untouched.
    if (d->idr)
        h264_picture_set_history_hash(d->picture, videosurface_history_hash(0, ts, "dec intra frame"));
    else if (d->dpb.short_count + d->dpb.long_count > 0 || d->ref0)
        h264_picture_set_history_hash(
            d->picture,
            videosurface_history_hash(h264_picture_history_hash(d->params.reference_mode == 1
                                                                    ? (d->dpb.short_count ? d->dpb.short_term[0].picture
                                                                                          : d->dpb.long_term[0].picture)
                                                                    : d->ref0),
                                      ts, "dec p frame"));
    // Packets lost since the last picture end. Where frame numbers have no
    // gaps, a lost reference shows as a frame-number gap and a few lost
    // packets are tolerated; with gaps allowed, only a repair reference
    // makes any loss harmless.
    const bool gaps_allowed = d->sps->gaps_in_frame_num_value_allowed_flag != 0;
    // Without gaps, up to 8 lost packets pass: 9 marks the picture. With gaps allowed, a non-IDR
    // picture is marked after a single lost packet unless a repair reference is held.
    if (!gaps_allowed) {
        if (d->lost_packets > 8)
            video_decoder_set_error(&d->picture_error, VIDEO_DECODER_ERROR_DROPPED_PACKET);
    } else if (!d->idr && !d->repair_reference && d->lost_packets > 0) {
        video_decoder_set_error(&d->picture_error, VIDEO_DECODER_ERROR_DROPPED_PACKET);
    }
    d->lost_packets = 0;
    // Each picture of a layered stream is announced by a PACSI of its own
    // timestamp, which may tell how many NAL units it has.
    if (d->multi_layer) {
        // The last PACSI's timestamp must be this picture's. If it is, and the PACSI announced a
        // NAL unit count, the count received must match it.
        if (uint32_t(d->uc.last_timestamp) != h264_picture_timestamp(d->picture))
            video_decoder_set_error(&d->picture_error, VIDEO_DECODER_ERROR_MISSING_PACSI);
        else if (d->uc.picture_info_seen && d->uc.nal_units_received != d->uc.nal_units_announced)
            video_decoder_set_error(&d->picture_error, VIDEO_DECODER_ERROR_MISSING_NALU);
    }
    const bool damaged = d->picture_error != VIDEO_DECODER_ERROR_OK || d->error != VIDEO_DECODER_ERROR_OK;
    // The repair reference served the picture it was named for.
    const bool repaired = d->repair_reference && d->repair_timestamp == ts;
    // Clearing VALID tells chain_damaged, for any later picture using this one as ref0, that its
    // chain is damaged.
    if (damaged)
        __atomic_fetch_and(&d->picture->metadata.flags, ~H264_PICTURE_FLAG_VALID, __ATOMIC_ACQ_REL);
    // Sync state before this picture: it decides the report timer below and whether an out-of-sync
    // loss is reported in the output error.
    const bool layer0_was_in_sync = d->in_sync[0] != 0;
    bool resync_allowed = false;
    const bool resynchronised = update_sync(d, damaged, &resync_allowed);
    // Released only after update_sync, which needs a held repair reference to allow
    // resynchronisation.
    if (repaired) {
        release(d->repair_reference);
        d->repair_timestamp = 0;
    }
    const bool recovering = d->recovery_countdown >= 0 || d->recovery_completed;
    if (d->layer == 0) {
        d->feedback_error = VIDEO_DECODER_ERROR_OK;
        // The first report after a loss comes one second later at the earliest.
        if (layer0_was_in_sync)
            d->out_of_sync_report_time = now_90khz(d);
        // A reference picture that did not resynchronise carries its picture error into the stream
        // error, which is reported in the output and then cleared.
        if (!resynchronised && d->reference)
            video_decoder_set_error(&d->error, d->picture_error);
    }
    // Every higher layer follows the sync state of this one.
    for (int l = d->layer + 1; l < 4; l++)
        d->in_sync[l] = d->in_sync[d->layer];
    // Computed after the sync update, so a resynchronising picture starts a clean chain even if
    // its references were damaged.
    const bool chain = chain_damaged(d, resync_allowed);
    if (chain || damaged)
        h264_picture_set_chain_damaged(d->picture);
    const bool show = choose_shown(d, chain);

    videosurface* out_picture = nullptr;
    if (show) {
        const h264_sps_t* sps = d->sps;
        // The sizes are in whole samples. For example, 68 macroblock rows are 1088 lines, and
        // crop_bottom 8 leaves 1080.
        const int crop_w = d->width_in_mbs * 16 - sps->crop_left - sps->crop_right;
        const int crop_h = d->height_in_mbs * 16 - sps->crop_top - sps->crop_bottom;
        if (sps->aspect_ratio_info_present_flag) {
            d->picture->metadata.par = aspect_ratio{sps->sar_width, sps->sar_height};
            __atomic_fetch_and(&d->picture->metadata.flags, ~VIDEOSURFACE_METADATA_PAR_GUESSED, __ATOMIC_ACQ_REL);
        }
        // The view holds its own reference. last_shown keeps the full uncropped picture, and
        // last_output keeps the view handed out.
        videosurface* view = sps->frame_cropping_flag
                                 ? videosurface_crop(d->picture, sps->crop_left, sps->crop_top, crop_w, crop_h)
                                 : videosurface_reference(d->picture);
        release(d->last_shown);
        d->last_shown = videosurface_reference(d->picture);
        release(d->last_output);
        d->last_output = view;
        out_picture = view;
    } else {
        // A picture that is not shown is replaced by the previous output view. Before any picture
        // has been shown this is null, and the output carries no picture.
        out_picture = d->last_output;
    }

    // Debug view: the motion hints drawn on a copy of the picture.
    videosurface* overlaid = nullptr;
    if ((d->overlay || global_overlay_mvs) && out_picture && d->hints) {
        const h264_sps_t* sps = d->sps;
        // When showing, the hints are drawn on the full picture and then cropped like the view.
        // When repeating, they are drawn on the repeated view as it is. The full copy is destroyed
        // once the crop or reference on it is taken.
        if (videosurface* full = mhint_overlay(show ? d->picture : out_picture, d->hints)) {
            overlaid = show && sps->frame_cropping_flag
                           ? videosurface_crop(full, sps->crop_left, sps->crop_top,
                                               full->width - sps->crop_left - sps->crop_right,
                                               full->height - sps->crop_top - sps->crop_bottom)
                           : videosurface_reference(full);
            videosurface_destroy(full);
            if (overlaid)
                out_picture = overlaid;
        }
    }
    if (out_picture)
        h264_decoder_dress_output(d, out_picture, show, recovering);
    // Hints are attached only to undamaged outputs that carry none yet, so a repeated view keeps
    // the hints it already has.
    if (out_picture && !damaged && !out_picture->mh && d->hints) {
        d->hints->is_reference = d->reference != 0;
        d->hints->intra_frame = d->all_intra != 0;
        if (d->all_intra)
            d->hints->reference_sample_time = 0;
        out_picture->mh = mhint_reference(d->hints);
    }
    // A running average, in millionths of the picture height, of the band of rows between
    // band_first and band_end. For example, 10 rows of 68 give 147058, and with a previous average
    // of 0 the new average is 73529.
    if (d->band_end > d->band_first)
        d->average_band_share =
            uint32_t((int64_t(d->band_end - d->band_first) * 1000000 / d->height_in_mbs + d->average_band_share) / 2);

    h264_decoder_attach_layout(d, out_picture);
    if (d->passthrough)
        feed_passthrough(d, out_picture);

    video_decoder_output_t out;
    memset(&out, 0, sizeof out);
    out.no_picture = out_picture ? 0 : 1;
    out.picture = out_picture;
    // No error is reported when layer 0 lost sync on this picture and the picture was ended by an
    // IDR slice, since that IDR has already begun the next picture.
    out.error = layer0_was_in_sync && !d->in_sync[0] && ended_by_idr ? VIDEO_DECODER_ERROR_OK : d->error;
    out.resynchronised = resynchronised;
    out.intra = d->all_intra;
    out.clean_idr = d->idr && d->error == VIDEO_DECODER_ERROR_OK && d->picture_error == VIDEO_DECODER_ERROR_OK;
    out.damaged_idr = d->idr && !out.clean_idr;
    out.coded_bits = d->coded_bits;
    out.bitstream_info_present = d->bitstream_info_present;
    out.bitstream_info_product = d->bitstream_info_product;
    out.profile_and_level = d->profile_and_level;
    out.sequence_changed = d->sequence_changed;
    out.feature_flags[0] = d->local_flags;
    out.feature_flags[1] = d->remote_flags;
    out.feature_flags[2] = d->reflected_flags;
    out.feature_flags[3] = d->local_flags_unmasked;
    out.rtp_timestamp = d->rtp_timestamp;
    out.multi_layer = d->multi_layer;
    out.layer_priority_id = d->multi_layer ? d->uc.base_prid : 0;
    if (d->params.output_callback)
        d->params.output_callback(d->params.callback_context, &out);
    release(overlaid);
    // Runs before the stream error is cleared and before the picture is freed, as it takes the
    // picture.
    h264_decoder_feedback_end_of_frame(d, d->picture);
    d->error = VIDEO_DECODER_ERROR_OK;
    d->coded_bits = 0;
    d->sequence_changed = 0;
    d->bitstream_info_present = 0;
    d->recovery_point_seen = 0;

    // Reference keeping comes after output and before free_picture. The sliding list takes a
    // reference of its own, so the picture outlives the release by free_picture.
    if (d->reference)
        keep_reference(d);
    free_picture(d);
    d->pictures_ended++;
}

// A count of 0 completes recovery on the SEI's own picture. recovery_point_seen keeps that picture
// from counting and is cleared at its end of frame.
void sei_recovery_point(void* context, int16_t count)
{
    h264_decoder_t* d = static_cast<h264_decoder_t*>(context);
    d->recovery_countdown = count;
    d->recovery_point_seen = 1;
}

void sei_bitstream_info(void* context, const h264_bitstream_info* info)
{
    h264_decoder_t* d = static_cast<h264_decoder_t*>(context);
    // The product is reported, but present is set only when both values are non-zero.
    d->bitstream_info_product = info->golomb[2] * info->golomb[3];
    d->bitstream_info_present = info->golomb[2] != 0 && info->golomb[3] != 0;
}

void sei_sharpness(void* context, int value)
{
    // Truncated to 8 bits. 255 is the value that creation, control and stream reset restore.
    static_cast<h264_decoder_t*>(context)->sharpness = uint8_t(value);
}

// The per-macroblock arrays grow only when a larger picture arrives and never shrink. On
// allocation failure the capacity is zeroed, so the next picture tries to allocate again, and the
// slice is dropped.
bool start_picture(h264_decoder_t* d, h264_slice* s)
{
    const int w = s->sps->pic_width_in_mbs_minus1 + 1, h = s->sps->pic_height_in_map_units_minus1 + 1;
    if (w * h > d->mbs_capacity) {
        // Above the codec allocator's largest block for big pictures, so from the heap.
        free(d->mbs);
        free(d->strengths);
        d->mbs = static_cast<h264_mb_info*>(malloc(sizeof(h264_mb_info) * size_t(w * h)));
        // 32 boundary-strength bytes per macroblock.
        d->strengths = static_cast<uint8_t*>(malloc(32 * size_t(w * h)));
        if (!d->mbs || !d->strengths) {
            d->mbs_capacity = 0;
            return false;
        }
        d->mbs_capacity = w * h;
    }
    // The surface has the full coded size. Cropping is applied only to the output view.
    d->picture = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w * 16, h * 16, 0);
    if (!d->picture)
        return false;
    d->picture_marker = H264_PICTURE_MARKER_OPEN;
    h264_picture_add_flags(d->picture, H264_PICTURE_FLAG_VALID);
    // Where the picture came from; the next picture's timestamp is guessed
    // one 29.97 Hz frame later until its own packet says otherwise.
    h264_picture_set_extended_timestamp(d->picture, d->x_timestamp);
    h264_picture_set_arrival_time(d->picture, d->arrival_time);
    videosurface_set_source_creation_time(d->picture, now_90khz(d));
    d->picture->metadata.ssrc = d->stream_ssrc;
    d->picture->metadata.word_count = d->csrc_count;
    memcpy(d->picture->metadata.words, d->csrc, sizeof(uint32_t) * d->csrc_count);
    d->picture->metadata.virtual_id_length = d->virtual_id_count;
    memcpy(d->picture->metadata.virtual_id, d->virtual_id, d->virtual_id_count);
    // 3003 ticks of the 90 kHz clock make one frame at 30000/1001 Hz.
    d->x_timestamp += 3003;
    d->hints = mhint_create(w * 16, h * 16, true);
    d->band_run_start = -1;
    d->band_first = d->band_end = 0;
    memset(d->mb_kind_counts, 0, sizeof d->mb_kind_counts);
    d->width_in_mbs = w;
    d->height_in_mbs = h;
    // These references belong to the picture, so parameter sets replaced mid-stream stay valid
    // until free_picture drops them.
    d->sps = h264_reference_sps(s->sps);
    d->pps = h264_reference_pps(s->pps);
    d->pps_id = s->pps->pic_parameter_set_id;
    d->frame_num = s->frame_num;
    d->idr = s->idr;
    d->reference = s->nal_ref_idc != 0;
    d->all_intra = 1;
    d->ref0 = nullptr;
    d->reference_lost = 0;
    d->next_mb = 0;
    d->decoded_mbs = 0;
    d->complete_mbs = 0;
    d->deblocked_rows = 0;
    d->slice_count = 0;
    d->picture_error = VIDEO_DECODER_ERROR_OK;
    // Layered streams: the layer of the packet's SSRC.
    d->layer = h264_decode_uc_ssrc_to_layer(&d->uc, d->packet_ssrc);
    // An unknown layer is decoded as layer 0 but marks the picture as damaged.
    if (d->layer < 0 || d->layer > 3) {
        video_decoder_set_error(&d->picture_error, VIDEO_DECODER_ERROR_BAD_TEMPORAL_LAYER);
        d->layer = 0;
    }
    d->marking = s->marking;
    // -1 marks a macroblock as not yet decoded. end_of_frame conceals every macroblock still at
    // -1.
    for (int i = 0; i < w * h; i++)
        d->mbs[i].slice = -1;
    // Packs profile, the low six constraint bits and level. For example, profile 100, no
    // constraint bits and level 40 give 6553640.
    d->profile_and_level = (uint32_t(s->sps->profile_idc) << 16) + (uint32_t(s->sps->constraint_flags & 0x3f) << 10) +
                           s->sps->level_idc;
    if (s->idr) {
        if (d->params.reference_mode == 1)
            h264_reset_dpb(d->dpb);
        // A sequence change means an IDR whose SPS differs from the previous IDR's. The first IDR
        // is never a change.
        d->sequence_changed = d->idr_sps_valid && !h264_sps_same(&d->idr_sps, s->sps);
        d->idr_sps = *s->sps;
        d->idr_sps_valid = 1;
    } else {
        // Frame-number continuity: a gap means lost reference pictures.
        const uint32_t max_frame_num = 1u << (s->sps->log2_max_frame_num_minus4 + 4);
        // For example, with 16 frame numbers and a previous value of 15, 0 is expected. Repeating
        // the previous number is also accepted. A jump from 3 to 5 records a gap and a lost
        // reference.
        const uint32_t expected = (d->prev_ref_frame_num + 1) % max_frame_num;
        if (s->frame_num != expected && s->frame_num != d->prev_ref_frame_num &&
            !s->sps->gaps_in_frame_num_value_allowed_flag) {
            video_decoder_set_error(&d->picture_error, VIDEO_DECODER_ERROR_FRAME_NUM_GAP);
            d->reference_lost = 1;
        }
    }
    return true;
}

bool same_picture(h264_decoder_t* d, const h264_slice* s)
{
    // A slice continues the open picture only if frame number, PPS, reference status, IDR status
    // and size all match.
    if (s->frame_num != d->frame_num || s->pps->pic_parameter_set_id != d->pps_id || (s->nal_ref_idc != 0) != d->reference ||
        s->idr != d->idr)
        return false;
    if (s->sps->pic_width_in_mbs_minus1 + 1 != d->width_in_mbs ||
        s->sps->pic_height_in_map_units_minus1 + 1 != d->height_in_mbs)
        return false;
    // A slice starting at macroblock 0 always begins a new picture.
    return s->first_mb != 0;
}

void decode_slice(h264_decoder_t* d, uint8_t nal_ref_idc, uint8_t nal_type, const uint8_t* rbsp, int bytes)
{
    h264_slice* s = static_cast<h264_slice*>(h264_dec_mem_alloc(int(sizeof(h264_slice))));
    if (!s)
        return;
    // Only the fields before motion_ctx are zeroed. The reader then starts after the one-byte NAL
    // header.
    memset(s, 0, offsetof(h264_slice, motion_ctx));
    s->decoder = d;
    s->rbsp = rbsp;
    s->rbsp_bytes = bytes;
    s->nal_unit_type = nal_type;
    s->nal_ref_idc = nal_ref_idc;
    bs_rd_init(&s->reader, rbsp + 1, (bytes - 1) * 8);
    if (!h264_decode_slice_header(s)) {
        // A header error goes to the open picture if there is one, otherwise to the stream.
        video_decoder_set_error(d->picture ? &d->picture_error : &d->error, s->error);
        h264_dec_mem_free(s);
        return;
    }
    // A slice of a new picture ends the open one first. The open picture is marked as cut short if
    // not all its macroblocks were decoded, and an IDR slice tells end_of_frame it was the cause.
    if (d->picture && !same_picture(d, s)) {
        if (d->decoded_mbs < d->width_in_mbs * d->height_in_mbs)
            video_decoder_set_error(&d->picture_error, VIDEO_DECODER_ERROR_WRONG_FRAME);
        end_of_frame(d, s->idr);
    }
    const int total = (s->sps->pic_width_in_mbs_minus1 + 1) * (s->sps->pic_height_in_map_units_minus1 + 1);
    if (s->first_mb >= total) {
        video_decoder_set_error(d->picture ? &d->picture_error : &d->error, VIDEO_DECODER_ERROR_BAD_MBA_START);
        h264_dec_mem_free(s);
        return;
    }
    if (!d->picture) {
        // A picture that does not start at macroblock 0 is still begun. Its leading macroblocks
        // stay at -1 and are concealed at its end.
        if (s->first_mb != 0)
            video_decoder_set_error(&d->error, VIDEO_DECODER_ERROR_BAD_MBA_START);
        if (!start_picture(d, s)) {
            h264_dec_mem_free(s);
            return;
        }
        video_decoder_set_error(&d->picture_error, s->error);
    } else if (s->first_mb < d->next_mb) {
        video_decoder_set_error(&d->picture_error, VIDEO_DECODER_ERROR_BAD_MBA_START);
        h264_dec_mem_free(s);
        return;
    } else if (s->first_mb > d->next_mb) {
        video_decoder_set_error(&d->picture_error, VIDEO_DECODER_ERROR_MISSING_MACROBLOCKS);
    }
    // Slices past the table's limit are dropped, and their macroblocks are left undecoded.
    if (d->slice_count >= H264_MAX_SLICES) {
        h264_dec_mem_free(s);
        return;
    }
    s->slice_num = d->slice_count++;
    d->slice_params[s->slice_num] = s->params;
    // Slice type 2 (I) needs no reference list. Any other type makes the picture not all-intra,
    // and ref0 comes from the first slice or from the first later slice that finds one.
    if (s->slice_type != 2) {
        d->all_intra = 0;
        const int result = h264_build_ref_list(s);
        if (s->slice_num == 0 || !d->ref0)
            d->ref0 = s->refs[0];
        if (result) {
            video_decoder_set_error(&d->error, uint32_t(result));
            // Every list failure is a stream error. An empty list 0 or bad reordering also damages
            // this picture.
            if (result == VIDEO_DECODER_ERROR_EMPTY_DPB_L0_LIST || result == VIDEO_DECODER_ERROR_BAD_DPB_REORDERING)
                video_decoder_set_error(&d->picture_error, uint32_t(result));
        }
    }
    // entropy_coding_mode_flag selects CABAC or CAVLC. Failures show in s->error, not in the
    // return value.
    const bool ok = s->pps->entropy_coding_mode_flag ? h264_decode_slice_data_cabac(s) : h264_decode_slice_data_cavlc(s);
    (void)ok;
    video_decoder_set_error(&d->picture_error, s->error);
    if (s->mb_addr > d->next_mb)
        d->next_mb = s->mb_addr;
    // Read before the slice is freed. The picture ends once every macroblock is decoded or a slice
    // has reached the last one.
    const int decoded = d->decoded_mbs;
    h264_dec_mem_free(s);
    if (decoded >= total || d->next_mb >= total)
        end_of_frame(d);
}

void decode_nal(h264_decoder_t* d, const uint8_t* nal, int length)
{
    if (length < 1)
        return;
    // Oversized units are refused before unescaping, so the RBSP buffer is never grown for them.
    if (length > H264_MAX_NAL_BYTES) {
        video_decoder_set_error(&d->error, VIDEO_DECODER_ERROR_BITBUFFER_OVERFLOW);
        return;
    }
    const int bytes = h264_unescape(&d->rbsp, &d->rbsp_capacity, nal, length);
    if (bytes < 0) {
        // No buffer for it from the codec memory: as an oversized unit.
        video_decoder_set_error(d->picture ? &d->picture_error : &d->error, VIDEO_DECODER_ERROR_BITBUFFER_OVERFLOW);
        return;
    }
    if (bytes < 1)
        return;
    const uint8_t* rbsp = d->rbsp;
    // The header byte holds nal_unit_type in the low five bits and nal_ref_idc in bits 5 and 6.
    const uint8_t type = rbsp[0] & 0x1f, ref_idc = uint8_t((rbsp[0] >> 5) & 3);
    if (type == 30) {
        // PACSI units are parsed from the escaped bytes after the header. They are not counted as
        // received NAL units or coded bits.
        h264_decode_uc_pacsi_nalu(nal + 1, length - 1, &d->uc, d->packet_ssrc, d->packet_x_timestamp);
        return;
    }
    // While layer 0 is out of sync the owner hears so, once a second at most.
    if (!d->in_sync[0] && !d->picture) {
        const uint64_t now = now_90khz(d);
        if (now - d->out_of_sync_report_time >= 90000) {
            video_decoder_set_error(&d->error, VIDEO_DECODER_ERROR_OUT_OF_SYNC);
            d->out_of_sync_report_time = now;
        }
    }
    // Runs before this unit is processed, so an error raised between pictures reaches the owner
    // before the next picture begins.
    report_pending(d);
    // For example, a 1200-byte RBSP adds 9600 bits.
    d->coded_bits += uint32_t(bytes) * 8;
    if (d->multi_layer)
        d->uc.nal_units_received++;
    // A layered stream's slice on an SSRC that carries no known layer.
    if ((type == 1 || type == 5) && d->multi_layer && h264_decode_uc_ssrc_to_layer(&d->uc, d->packet_ssrc) < 0)
        return;
    bs_rd_t r;
    // Decided only when no picture is open. Once set, skipping_discardable keeps dropping
    // non-reference slices until the next end_of_frame, even if discarding is turned off.
    if ((type == 1 || type == 5) && ref_idc == 0 && !d->picture &&
        (d->discard_non_reference || d->skipping_discardable)) {
        // Non-reference pictures are dropped whole while discarding is on.
        d->skipping_discardable = 1;
        return;
    }
    // Only SEI (6), slices (1 and 5), SPS (7) and PPS (8) are handled. Every other type is ignored
    // after being counted.
    switch (type) {
    case 6:
        bs_rd_init(&r, rbsp + 1, (bytes - 1) * 8);
        h264_decode_sei(d->sei, &r);
        break;
    case 1:
    case 5:
        decode_slice(d, ref_idc, type, rbsp, bytes);
        break;
    case 7: {
        d->sps_seen = 1;
        d->fu_seen = 0;
        bs_rd_init(&r, rbsp + 1, (bytes - 1) * 8);
        h264_sps_t* sps = h264_decode_sps(&r, nal, length);
        if (!sps)
            break;
        if (d->dump_parameter_sets)
            h264_dump_sps(sps);
        h264_sps_t* old = h264_lookup_sps(&d->parameter_sets, sps->seq_parameter_set_id);
        // A new or changed SPS under an ID in use ends the open picture as damaged. An identical
        // repeat leaves the picture open.
        if (d->picture && !(old && h264_sps_same(old, sps))) {
            video_decoder_set_error(&d->picture_error, VIDEO_DECODER_ERROR_PARAMETER_SET_MID_FRAME);
            end_of_frame(d);
        }
        h264_store_sps(&d->parameter_sets, sps);
        break;
    }
    case 8: {
        bs_rd_init(&r, rbsp + 1, (bytes - 1) * 8);
        h264_pps_t* pps = h264_decode_pps(&r, nal, length);
        if (!pps)
            break;
        if (d->dump_parameter_sets)
            h264_dump_pps(pps);
        h264_pps_t* old = h264_lookup_pps(&d->parameter_sets, pps->pic_parameter_set_id);
        // The PPS follows the same rule as the SPS: only an identical repeat keeps the open
        // picture.
        if (d->picture && !(old && h264_pps_same(old, pps))) {
            video_decoder_set_error(&d->picture_error, VIDEO_DECODER_ERROR_PARAMETER_SET_MID_FRAME);
            end_of_frame(d);
        }
        h264_store_pps(&d->parameter_sets, pps);
        break;
    }
    default:
        break;
    }
}

// The open picture is ended and output first, using the old parameter sets. Then all stream state,
// references and repair state are cleared.
void reset_stream(h264_decoder_t* d)
{
    end_of_frame(d);
    h264_reset_parameter_sets(&d->parameter_sets);
    h264_reset_dpb(d->dpb);
    release_layer_refs(d);
    d->idr_sps_valid = 0;
    d->sequence_changed = 0;
    d->sharpness = 255;
    // The far end starts again: its usage info (but the last figure), its
    // feature flags and the packets' latency tolerance are unknown again.
    d->usage_s16[0] = d->usage_s16[1] = 0;
    d->usage_u32[0] = 0;
    d->remote_flags = 0;
    d->high_latency_tolerant = 0;
    if (d->rpb)
        h264_zq_rpb_destroy(d->rpb, "unknown");
    d->rpb = nullptr;
    release(d->repair_reference);
    d->repair_timestamp = 0;
}

} // namespace

// The parameters are copied by assignment, so any pointers in them must outlive the decoder.
// Allocation failure fails the assertion.
void* h264_decoder_create(video_decoder_parameters_t* parameters)
{
    h264_mem_init();
    h264_decoder_t* d = static_cast<h264_decoder_t*>(h264_dec_mem_calloc(int(sizeof(h264_decoder_t))));
    if (!d)
        do_zq_media_assertf_fileline(0, "h264_decoder", 0, "%s", "d!=0");
    d->marker = H264_DECODER_MARKER_ALIVE;
    if (parameters)
        d->params = *parameters;
    h264_init_parameter_sets(&d->parameter_sets, nullptr);
    // -1 means no long-term frame index, and a recovery countdown of -1 means no recovery is
    // running.
    d->dpb.max_long_term_frame_idx = -1;
    d->recovery_countdown = -1;
    d->sharpness = 255;
    d->arrival_limit_ms = 3000;
    d->out_of_sync_report_time = now_90khz(d);
    d->sei.context = d;
    d->sei.recovery_point = sei_recovery_point;
    d->sei.bitstream_info = sei_bitstream_info;
    d->sei.sharpness = sei_sharpness;
    d->sei.media_control = h264_decoder_media_control;
    d->sei.usage_hint = h264_decoder_sei_usage_hint;
    d->sei.camera_metadata = h264_decoder_sei_camera_metadata;
    d->media_control_enabled = 1;
    d->local_flags = d->local_flags_unmasked = h264_decoder_local_flags(0, false, 0);
    h264_decode_fu_init(&d->fu);
    d->sequence_restart = 1;
    // The codec name decides once, at creation, whether the stream is layered (h264uc) or runs in
    // the h264_rud interoperability mode.
    d->multi_layer = d->params.codec_name && strcmp(d->params.codec_name, "h264uc") == 0;
    d->interoperability = d->params.codec_name && strcmp(d->params.codec_name, "h264_rud") == 0;
    h264_decode_uc_init_stuff(&d->uc);
    if (d->params.decoder_name)
        d->uc.name = d->params.decoder_name;
    __atomic_fetch_add(&h264_status.decoders_created, 1u, __ATOMIC_RELAXED);
    return d;
}

// The decoder must not be decoding, so destroying it from an output callback fails the assertion.
void h264_decoder_destroy(void* context)
{
    h264_decoder_t* d = static_cast<h264_decoder_t*>(context);
    check(d);
    if (d->decoding || d->destroying)
        do_zq_media_assertf_fileline(0, "h264_decoder", 0, "%s", "!d->decoding && !d->destroying");
    // Set before end_of_frame, so the open picture is freed with no output.
    d->destroying = 1;
    end_of_frame(d);
    d->marker = H264_DECODER_MARKER_DEAD;
    h264_destroy_parameter_sets(&d->parameter_sets);
    release(d->last_shown);
    release(d->last_output);
    release(d->repair_reference);
    if (d->layout)
        layout_info_destroy(d->layout);
    d->layout = nullptr;
    if (d->rpb)
        h264_zq_rpb_destroy(d->rpb, "unknown");
    d->rpb = nullptr;
    h264_reset_dpb(d->dpb);
    release_layer_refs(d);
    h264_decode_fu_free(&d->fu);
    if (d->passthrough)
        video_passthrough_destroy(d->passthrough);
    d->passthrough = 0;
    free(d->mbs);
    free(d->strengths);
    if (d->rbsp)
        h264_dec_mem_free(d->rbsp);
    h264_dec_mem_free(d);
    __atomic_fetch_add(&h264_status.decoders_destroyed, 1u, __ATOMIC_RELAXED);
}

// Takes either one RTP packet or an Annex B byte buffer. The decoding flag turns a nested call
// from a callback into an assertion failure.
void h264_decode(void* context, video_decoder_input_t* input)
{
    h264_decoder_t* d = static_cast<h264_decoder_t*>(context);
    check(d);
    if (d->decoding || d->destroying)
        do_zq_media_assertf_fileline(0, "h264_decoder", 0, "%s", "!d->decoding && !d->destroying");
    if (!input)
        return;
    if (input->packet) {
        d->decoding = 1;
        h264_decode_rtp_packet(d, input->packet);
        // Checked again after callbacks ran inside packet decoding.
        check(d);
        d->decoding = 0;
        return;
    }
    if (!input->data || input->length <= 0)
        return;
    d->decoding = 1;
    const uint8_t* p = input->data;
    const int n = input->length;
    // Start codes: 0 0 1; the zero bytes before one belong to no NAL unit.
    int i = 0, start = -1;
    // For example, the bytes AB 00 00 00 01 65: the start code is found at the second zero, and
    // the first zero is trimmed from the previous unit as a trailing zero. Bytes before the first
    // start code are ignored.
    while (i + 2 < n) {
        // A start code begins with a zero byte: sixteen without one are passed at once.
        if (i + 16 <= n &&
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), _mm_setzero_si128())) == 0) {
            i += 16;
            continue;
        }
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if (start >= 0) {
                int end = i;
                while (end > start && p[end - 1] == 0)
                    end--;
                decode_nal(d, p + start, end - start);
            }
            i += 3;
            start = i;
            continue;
        }
        i++;
    }
    // The last unit runs to the end of the buffer, minus trailing zeros.
    if (start >= 0) {
        int end = n;
        while (end > start && p[end - 1] == 0)
            end--;
        decode_nal(d, p + start, end - start);
    }
    d->decoding = 0;
}

void h264_decoder_control(void* context, video_decoder_control* control)
{
    h264_decoder_t* d = static_cast<h264_decoder_t*>(context);
    check(d);
    if (!control)
        return;
    // Each setting changes only when its set_ flag is on.
    if (control->set_concealment)
        d->concealment_mode = control->concealment;
    if (control->set_discard)
        d->discard_non_reference = control->discard;
    if (control->parameters) {
        bool dump = false;
        if (parse_packed_parameter_string_bool(control->parameters, "parameter_sets", &dump))
            d->dump_parameter_sets = dump;
    }
    if (control->set_overlay)
        d->overlay = control->overlay;
    if (control->set_trace) {
        d->trace = control->trace[0];
        d->uc.trace = d->trace;
        if (d->passthrough)
            video_passthrough_set_trace(d->passthrough, &d->trace);
    }
    if (control->set_throttle)
        d->throttle = control->throttle;
    if (control->set_feature_mask) {
        d->feature_mask = control->feature_mask;
        d->feature_mask_set = 1;
    }
    if (control->set_arrival_limit)
        d->arrival_limit_ms = control->arrival_limit_ms;
    if (control->reset_sharpness)
        d->sharpness = 255;
    bool reset = control->reset_stream != 0;
    // A changed peer mode forces a stream reset, just like an explicit reset request.
    if (control->set_peer_mode && control->peer_mode != d->peer_mode) {
        d->peer_mode = control->peer_mode;
        reset = true;
    }
    // The local flags are recomputed on every call, even with no setting changed: once unmasked
    // and once with any stored feature mask.
    d->local_flags_unmasked = h264_decoder_local_flags(uint32_t(d->peer_mode), false, 0);
    d->local_flags = h264_decoder_local_flags(uint32_t(d->peer_mode), d->feature_mask_set, d->feature_mask);
    if (reset)
        reset_stream(d);
}

// Entry points for the other files of the decoder, such as RTP depacketisation, into this file's
// internal functions.
void h264_decoder_decode_nal(h264_decoder_t* d, const uint8_t* nal, int length) { decode_nal(d, nal, length); }
void h264_decoder_end_of_frame(h264_decoder_t* d, bool ended_by_idr) { end_of_frame(d, ended_by_idr); }
void h264_decoder_reset_stream(h264_decoder_t* d) { reset_stream(d); }
void h264_decoder_report_pending(h264_decoder_t* d) { report_pending(d); }

// The function table, in this order: create, destroy, decode, control.
const video_decoder_fns software_h264_decoder_fns = {h264_decoder_create, h264_decoder_destroy, h264_decode,
                                                     h264_decoder_control};
// A modifiable copy of the table, which starts out as the software decoder.
video_decoder_fns h264_decoder_fns = software_h264_decoder_fns;

// When true, end_of_frame overlays motion hints on every decoder's output, whatever each decoder's
// own overlay setting.
bool global_overlay_mvs = false;
