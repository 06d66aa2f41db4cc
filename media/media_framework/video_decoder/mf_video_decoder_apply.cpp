// The "video_decoder" control messages applied to the object's engine and context.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "media/media_framework/grammar/mf_srtp_profile.h"
#include "media/media_framework/video_codec_find/mf_video_codec_find.h"
#include "media/media_framework/video_decoder/mf_video_decoder.h"
#include "media/media_framework/video_decoder/mf_video_decoder_message.h"

namespace {

using M = mf_video_decoder_message_t;

// The engine's trace record names the framework and handle; the framework's
// trace entry takes the handle as a number.
void trace_entry(void* framework, void* handle, const char* format, ...)
{
    // Output longer than 511 characters is cut by vsnprintf. The text then goes out through "%s",
    // so percent signs in it are not read again as directives.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // handle arrives as the pointer that trace() built from c->handle and is turned back into that
    // number here.
    mf_trace(framework, uint64_t(uintptr_t(handle)), "%s", text);
}

void configure(mf_video_decoder_context* c, const M& m)
{
    const auto& k = m.configure;
    if (k.payload_type == 255) {
        mf_errorf(c->framework, c->handle, "Payload load type not set in video decoder configure.");
        return;
    }
    // The codec name "none" skips the codec lookup and passes no codec info and FEC type 255 for
    // this payload type.
    if (k.codec != nullptr && strcmp(k.codec, "none") == 0) {
        video_decoder_configure(c->decoder, k.payload_type, 255, nullptr, false);
        return;
    }
    const video_codec_info_t* found = mf_find_video_codec(k.codec);
    if (found == nullptr) {
        mf_errorf(c->framework, c->handle, "Unknown codec %s in video decoder.", k.codec);
        return;
    }
    // A copy, so the overrides below never change the entry that mf_find_video_codec returned.
    video_codec_info_t info = *found;
    if (k.rud_video_refresh_byte_present)
        info.rud_video_refresh_byte = k.rud_video_refresh_byte == MF_VD_YES;
    // The flag is inverted: disable_frame_skipping YES turns allow_frame_skipping off, and any
    // other value turns it on.
    if (k.disable_frame_skipping_present)
        info.allow_frame_skipping = k.disable_frame_skipping != MF_VD_YES;
    // Unlike the two presence-guarded fields above, these four are set by every configure.
    // dpb_mode 0 means compliant, and each of the other three is on only when its field equals
    // MF_VD_DEFAULT_YES.
    info.compliant_dpb = k.dpb_mode == 0;
    info.allow_passthrough = k.allow_passthrough == MF_VD_DEFAULT_YES;
    info.force_software_codec = k.force_software_codec == MF_VD_DEFAULT_YES;
    info.freeze_on_csi_change = k.force_freeze_on_csi_change == MF_VD_DEFAULT_YES;
    // Without a FEC payload type the engine gets 255, the same value used above for codec "none".
    const uint8_t fec = k.fec_payload_type_present ? k.fec_payload_type : 255;
    // The engine refuses a codec it has no decoder for and a 17th payload
    // type, binding nothing: the caller hears of it.
    if (!video_decoder_configure(c->decoder, k.payload_type, fec, &info, k.start_in_sync == MF_VD_DEFAULT_YES))
        mf_errorf(c->framework, c->handle, "Codec %s not bound to payload type %u in video decoder.", k.codec,
                  unsigned(k.payload_type));
}

void srtp_configure(mf_video_decoder_context* c, const M& m, mf_data_block_t* block)
{
    const auto& k = m.srtp_configure;
    if (k.profile_present) {
        const zq_srtp_profile_t profile = zq_srtp_profile_from_message(k.profile);
        const uint32_t needed = zq_srtp_profile_key_material_length(profile);
        // OTHER and NOT_GIVEN are refused before anything changes, and the early return also skips
        // the ROC update below.
        if (k.profile == MF_SRTP_PROFILE_OTHER || k.profile == MF_SRTP_PROFILE_NOT_GIVEN) {
            mf_errorf(c->framework, c->handle, "srtp_configure: unknown SRTP profile, keys unchanged.");
            return;
        }
        if (profile == SRTP_NONE) {
            // Protection is never dropped by message; nothing changes.
        } else if (block == nullptr || block->data == nullptr || block->length == 0) {
            mf_errorf(c->framework, c->handle, "srtp_configure: no key material, keys unchanged.");
            return;
        } else if (block->length < needed || block->length > MF_SRTP_MAX_KEY_MATERIAL) {
            mf_errorf(c->framework, c->handle,
                      "srtp_configure: %u bytes of key material for a profile of %u, keys unchanged.", block->length,
                      needed);
            return;
        } else {
            video_decoder_set_srtp(c->decoder, k.ssrc, !k.ssrc_present, profile, block->data, block->length);
        }
    }
    // The ROC part also runs when no profile is given or the profile is none. packet_index wins
    // over roc when both are present, and neither is applied without an ssrc.
    if (k.ssrc_present) {
        if (k.packet_index_present)
            video_decoder_set_srtp_roc(c->decoder, k.ssrc, uint32_t(k.packet_index));
        else if (k.roc_present)
            video_decoder_set_srtp_roc(c->decoder, k.ssrc, k.roc);
    }
}

void tune(mf_video_decoder_context* c, const M& m)
{
    struct video_decoder_control record;
    // Zeroed so that parameters, pointing at the message's tune text, is the only field set in the
    // record.
    memset(&record, 0, sizeof(record));
    record.parameters = m.tune.text;
    video_decoder_control(c->decoder, &record);
}

void error_behaviour(mf_video_decoder_context* c, const M& m)
{
    const auto& k = m.error_behaviour;
    // concealment 2 becomes 1, 3 becomes 2, and any other value, including 0 and 1, becomes 0.
    video_decoder_set_error_concealment(c->decoder, k.concealment == 2 ? 1 : k.concealment == 3 ? 2 : 0);
    if (k.output_timeout_ms_present)
        video_decoder_set_output_timeout(c->decoder, k.output_timeout_ms);
    if (k.max_packet_arrival_delta_ms_present)
        video_decoder_set_max_packet_arrival_delta(c->decoder, k.max_packet_arrival_delta_ms);
}

void behaviour(mf_video_decoder_context* c, const M& m)
{
    const auto& k = m.behaviour;
    // decode has no presence flag here, so every behaviour message also sets the decode mode: 1 is
    // always, 2 is discard, 3 is freeze, and anything else is decode-if-connected.
    int32_t decode = VIDEO_DECODER_DECODE_IF_CONNECTED;
    if (k.decode == 1) {
        decode = VIDEO_DECODER_DECODE_ALWAYS;
    } else if (k.decode == 2) {
        decode = VIDEO_DECODER_DISCARD;
        // Clearing VIDEO_SEEN makes run treat the next video seen as the first, with its baseline
        // refresh and report.
        c->flags &= ~MF_VIDEO_DECODER_VIDEO_SEEN;
    } else if (k.decode == 3) {
        decode = VIDEO_DECODER_FREEZE;
    }
    video_decoder_set_decode_behavour(c->decoder, decode);
    // json_reports is applied before send_reports, so the last report sent below already uses the
    // new format.
    if (k.json_reports_present)
        c->json_reports = k.json_reports == MF_VD_DEFAULT_YES;
    if (k.send_reports_present) {
        const bool on = k.send_reports == MF_VD_YES;
        // Switching reports off sends one final report first. This must happen before send_reports
        // is cleared, since send_report returns at once when it is false.
        if (c->send_reports && !on)
            mf_video_decoder_send_report(c);
        c->send_reports = on;
    }
    if (k.extended_fir_plea_present)
        c->extended_fir_plea = k.extended_fir_plea == MF_VD_DEFAULT_YES;
}

void snapshot(mf_video_decoder_context* c, const M& m)
{
    const auto& k = m.snapshot;
    snapshot_data request;
    memset(&request, 0, sizeof(request));
    request.framework = c->framework;
    request.handle = c->handle;
    request.width = k.width;
    request.height = k.height;
    // Only the low 8 bits of quality are kept, so 300 becomes 44.
    request.quality = uint8_t(k.quality & 0xff);
    // preserve_aspect_ratio 1 keeps the ratio, 2 keeps it and crops, and any other value does
    // neither.
    request.preserve_aspect_ratio = k.preserve_aspect_ratio == 1 || k.preserve_aspect_ratio == 2;
    request.crop = k.preserve_aspect_ratio == 2;
    request.pending = true;
    request.reserved = 0;
    request.completion = mf_do_snapshot;
    video_decoder_snaphot(c->decoder, &request);
}

void output_pane(mf_video_decoder_context* c, const M& m)
{
    const auto& k = m.output_pane;
    uint8_t options = 0;
    // Option bits are built only when a uid is given: centre 1, left 2, right 4, content 8, so
    // centre plus content gives 9. Without a uid the options stay 0.
    if (k.uid_present) {
        options |= k.centre == MF_VD_DEFAULT_YES ? 1 : 0;
        options |= k.left == MF_VD_DEFAULT_YES ? 2 : 0;
        options |= k.right == MF_VD_DEFAULT_YES ? 4 : 0;
        options |= k.content == MF_VD_DEFAULT_YES ? 8 : 0;
    }
    video_decoder_output_pane(c->decoder, k.producer_index, k.uid_present, k.uid, options);
}

void trace(mf_video_decoder_context* c, const M& m)
{
    const auto& k = m.trace;
    if (k.enabled_present) {
        if (k.enabled == MF_VD_YES) {
            // The record carries the framework, the handle cast into a pointer slot, and the mask
            // in spare; trace_entry gets the first two back as its arguments.
            c->trace.context1 = c->framework;
            c->trace.context2 = reinterpret_cast<void*>(uintptr_t(c->handle));
            c->trace.spare = reinterpret_cast<void*>(uintptr_t(k.mask));
            c->trace.fn = trace_entry;
        } else {
            // Disabling clears only fn, and the engine is still handed the record with its other
            // fields as before.
            c->trace.fn = nullptr;
        }
        video_decoder_set_trace(c->decoder, &c->trace);
    }
    // The motion-vector overlay is a separate control, applied whether or not enabled was present.
    if (k.overlay_mvs_present) {
        struct video_decoder_control record;
        memset(&record, 0, sizeof(record));
        record.set_overlay = 1;
        record.overlay = k.overlay_mvs == MF_VD_YES ? 1 : 0;
        video_decoder_control(c->decoder, &record);
    }
}

void set_throttle_level(mf_video_decoder_context* c, const M& m)
{
    const auto& k = m.set_throttle_level;
    // Without an object no throttle limit is changed.
    if (c->object == nullptr)
        return;
    if (k.min_throttle_level_present)
        c->object->min_throttle_level = int8_t(uint8_t(k.min_throttle_level & 0xff));
    if (k.max_throttle_level_present)
        c->object->max_throttle_level = int8_t(uint8_t(k.max_throttle_level & 0xff));
}

// A missing or unknown mode, or a slave without both master handles, leaves
// the peer mode as it is.
void peer_config(mf_video_decoder_context* c, const M& m)
{
    const auto& k = m.peer_config;
    video_decoder_peer_mode_t mode;
    switch (k.mode) {
    case MF_VIDEO_DECODER_PEER_CONFIG_MODE_STANDALONE:
        mode = standalone;
        break;
    case MF_VIDEO_DECODER_PEER_CONFIG_MODE_MASTER:
        mode = sync_master;
        break;
    case MF_VIDEO_DECODER_PEER_CONFIG_MODE_SLAVE:
        mode = sync_slave;
        break;
    default:
        mf_errorf(c->framework, c->handle, "peer_config: no known mode, peer mode unchanged.");
        return;
    }
    // A slave needs both master handles. A master or standalone mode is accepted without them.
    if (mode == sync_slave && !(k.master_mf_handle_present && k.master_handle_present)) {
        mf_errorf(c->framework, c->handle, "peer_config: a slave needs master_mf_handle and master_handle, "
                                           "peer mode unchanged.");
        return;
    }
    // On a real mode change, queued media control is flushed and a report is sent while
    // c->peer_mode still holds the old mode. A slave's queued bytes are therefore dropped, and a
    // master's last peer report goes out.
    if (mode != c->peer_mode) {
        mf_video_decoder_flush_media_control(c);
        mf_video_decoder_send_report(c);
    }
    // The engine is configured on every accepted message, even when the mode is unchanged, and it
    // gets the master handle fields even when they were not given.
    video_decoder_set_peer_config(c->decoder, mode, k.master_mf_handle, k.master_handle, mf_get_handle(c->framework),
                                  c->handle);
    c->peer_mode = mode;
}

void scene_analysis(mf_video_decoder_context* c, const M& m)
{
    const auto& k = m.scene_analysis;
    video_decoder_scene_analysis_config config;
    memset(&config, 0, sizeof(config));
    // These defaults go to the engine unchanged when scene analysis is disabled. When it is
    // enabled, each present field overrides its default.
    config.reframing_enabled = 0;
    config.inhibit_multiple_participant_reframing = 0;
    config.snap_animation = 0;
    config.use_dnn = 0;
    config.run_interval_ms = 2000;
    config.detection_resolution_height = 144;
    config.heatmap_detection_increment = 10;
    config.heatmap_detection_cap = 30;
    config.value5 = 1;
    config.value6 = 1.1;
    config.min_neighbours = 4;
    config.value8 = 25;
    const bool enabled = k.enabled == MF_VD_YES;
    if (enabled) {
        if (k.reframing_enabled_present)
            config.reframing_enabled = k.reframing_enabled == MF_VD_YES;
        if (k.inhibit_multiple_participant_reframing_present)
            config.inhibit_multiple_participant_reframing = k.inhibit_multiple_participant_reframing == MF_VD_YES;
        // detector_type 2 selects use_dnn and animation_type 2 selects snap_animation; any other
        // present value turns them off.
        if (k.detector_type_present)
            config.use_dnn = k.detector_type == 2;
        if (k.animation_type_present)
            config.snap_animation = k.animation_type == 2;
        if (k.run_interval_ms_present)
            config.run_interval_ms = k.run_interval_ms;
        if (k.detection_resolution_height_present)
            config.detection_resolution_height = k.detection_resolution_height;
        if (k.heatmap_detection_increment_present)
            config.heatmap_detection_increment = k.heatmap_detection_increment;
        if (k.heatmap_detection_cap_present)
            config.heatmap_detection_cap = k.heatmap_detection_cap;
        if (k.opencv_min_neighbours_present)
            config.min_neighbours = k.opencv_min_neighbours;
    }
    video_decoder_configure_scene_analysis(c->decoder, enabled, &config);
}

void apply(mf_video_decoder_context* c, int32_t number, const M& m, mf_data_block_t* block)
{
    video_decoder_t* d = c->decoder;
    switch (number) {
    case MF_VIDEO_DECODER_CONFIGURE:
        configure(c, m);
        break;
    case MF_VIDEO_DECODER_SSRC_FILTER:
        // ssrc filter mode 2 passes true, and any other mode passes false.
        video_decoder_set_ssrc_filter(d, m.ssrc_filter.mode == 2, m.ssrc_filter.ssrc, int(m.ssrc_filter.num_ssrc));
        break;
    case MF_VIDEO_DECODER_SRTP_CONFIGURE:
        srtp_configure(c, m, block);
        break;
    case MF_VIDEO_DECODER_SRTP_RESET:
        video_decoder_clear_srtp(d);
        break;
    case MF_VIDEO_DECODER_ROC_RETRY_ENABLE:
        video_decoder_roc_retry_enable(d, m.roc_retry_enable.max_retries, m.roc_retry_enable.max_ssrcs,
                                       m.roc_retry_enable.grace_time_ms);
        break;
    case MF_VIDEO_DECODER_TUNE:
        tune(c, m);
        break;
    case MF_VIDEO_DECODER_FEC_CONFIGURE:
        video_decoder_enable_fec(d, m.fec_configure.enabled == MF_VD_YES);
        break;
    case MF_VIDEO_DECODER_ERROR_BEHAVIOUR:
        error_behaviour(c, m);
        break;
    case MF_VIDEO_DECODER_REPORT_RTP_LOSS_MASK:
        // Each message sets both reports. A value other than YES unregisters that callback by
        // passing nulls.
        if (m.report_rtp_loss_mask.enabled == MF_VD_YES)
            video_decoder_set_loss_mask_report(d, mf_video_decoder_loss_mask_callback, c);
        else
            video_decoder_set_loss_mask_report(d, nullptr, nullptr);
        if (m.report_rtp_loss_mask.per_frame_report == MF_VD_YES)
            video_decoder_set_per_frame_report(d, mf_video_decoder_frame_report_callback, c);
        else
            video_decoder_set_per_frame_report(d, nullptr, nullptr);
        break;
    case MF_VIDEO_DECODER_REPORT_USAGE_INFO:
        if (m.report_usage_info.enabled == MF_VD_YES)
            video_decoder_set_usage_info_report(d, mf_video_decoder_usage_info_callback, c);
        else
            video_decoder_set_usage_info_report(d, nullptr, nullptr);
        break;
    case MF_VIDEO_DECODER_BEHAVIOUR:
        behaviour(c, m);
        break;
    case MF_VIDEO_DECODER_USAGE_HINT:
        // is_content can only be switched on here: a present field always passes true, whatever
        // its value.
        if (m.usage_hint.is_content_present)
            video_decoder_set_usage_hint_is_content(d, true);
        if (m.usage_hint.i_frame_suppression_present)
            video_decoder_set_usage_hint_i_frame_suppression(d, m.usage_hint.i_frame_suppression);
        break;
    case MF_VIDEO_DECODER_SNAPSHOT:
        snapshot(c, m);
        break;
    case MF_VIDEO_DECODER_OUTPUT_PANE:
        output_pane(c, m);
        break;
    case MF_VIDEO_DECODER_RTCP_LIPSYNC:
        video_decoder_set_lipsync(d, m.rtcp_lipsync.ntp_time, m.rtcp_lipsync.rtp_time, m.rtcp_lipsync.uid);
        break;
    case MF_VIDEO_DECODER_LIPSYNC_LINK:
        // Without block data the link message is ignored.
        if (block != nullptr && block->data != nullptr)
            video_decoder_lipsync_link(d, block->data, int(block->length), m.lipsync_link.ssrc_present,
                                       m.lipsync_link.ssrc);
        break;
    case MF_VIDEO_DECODER_TRACE:
        trace(c, m);
        break;
    case MF_VIDEO_DECODER_DIAGNOSTICS:
        c->diagnostics = m.diagnostics.enabled == MF_VD_YES;
        video_decoder_set_diagnostics_enabled(d, c->diagnostics, c->handle);
        break;
    case MF_VIDEO_DECODER_FORCE_CODEC:
        // An absent payload type passes 0.
        video_decoder_force_codec(d, m.force_codec.payload_type_present ? m.force_codec.payload_type : 0);
        break;
    case MF_VIDEO_DECODER_WEBRTC_BANDWIDTH_ESTIMATION: {
        const auto& k = m.webrtc_bandwidth_estimation;
        // Estimation is on only when enabled is YES and an absolute sender time id is given;
        // otherwise the id passed is 0.
        const bool on = k.enabled == MF_VD_YES && k.absolute_sender_time_id_present;
        video_decoder_set_webrtc_bandwidth_estimation(d, on, on ? k.absolute_sender_time_id : 0);
        break;
    }
    case MF_VIDEO_DECODER_SET_THROTTLE_LEVEL:
        set_throttle_level(c, m);
        break;
    case MF_VIDEO_DECODER_VIRTUAL_ID_EXTENSION:
        // id 0 disables the extension; any other id enables it with its low 8 bits.
        video_decoder_set_virtual_id_extension(d, m.virtual_id_extension.id != 0,
                                               uint8_t(m.virtual_id_extension.id & 0xff));
        break;
    case MF_VIDEO_DECODER_DATA_CALLBACK:
        video_decoder_enable_data_callback(d, m.data_callback.force_furs);
        break;
    case MF_VIDEO_DECODER_CONCEALMENT_DURATION_INTERVALS:
        video_decoder_set_concealment_duration_intervals(d, int(m.concealment_duration_intervals.count) + 1,
                                                         m.concealment_duration_intervals.boundaries);
        break;
    case MF_VIDEO_DECODER_PEER_CONFIG:
        peer_config(c, m);
        break;
    case MF_VIDEO_DECODER_ADD_SLAVE_PEER:
        video_decoder_add_slave_peer(d, m.slave_peer.mf_handle, m.slave_peer.handle);
        break;
    case MF_VIDEO_DECODER_REMOVE_SLAVE_PEER:
        video_decoder_remove_slave_peer(d, m.slave_peer.mf_handle, m.slave_peer.handle);
        break;
    case MF_VIDEO_DECODER_SCENE_ANALYSIS:
        scene_analysis(c, m);
        break;
    case MF_VIDEO_DECODER_RTP_RX_CONFIG:
        // enable_high_misorder is set by every message, and the latency threshold only when it is
        // present.
        video_decoder_enable_high_misorder(d, m.rtp_rx_config.enable_high_misorder == MF_VD_YES);
        if (m.rtp_rx_config.high_latency_threshold_ms_present)
            video_decoder_set_high_latency_threshold(d, m.rtp_rx_config.high_latency_threshold_ms);
        break;
    case MF_VIDEO_DECODER_SUPERSCALE:
        video_decoder_enable_superscale(d, m.superscale.enabled == MF_VD_YES);
        break;
    // Message numbers without a case here are ignored without an error.
    default:
        break;
    }
}

} // namespace

void mf_video_decoder_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                      mf_data_block_t* block)
{
    mf_video_decoder_context* c = static_cast<mf_video_decoder_context*>(object->state);
    M m;
    // The message is parsed before the context is checked; a result of 0 means it was not
    // recognised.
    const int32_t number = mf_process_video_decoder_message(ctx, object->handle, &m, text, length);
    __atomic_store_n(&object->activity, static_cast<const char*>("video_decoder_process_message"), __ATOMIC_RELAXED);
    // A recognised message is dropped without an error when the object has no context or no
    // engine.
    if (number == 0)
        mf_errorf(ctx, object->handle, "Unrecognised video decoder message.\n");
    else if (c != nullptr && c->decoder != nullptr)
        apply(c, number, m, block);
    __atomic_store_n(&object->activity, static_cast<const char*>("video_decoder_process_message ok"),
                     __ATOMIC_RELAXED);
}
