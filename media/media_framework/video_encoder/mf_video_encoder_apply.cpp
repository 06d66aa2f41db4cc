// The "video_encoder" control messages applied to the object's engine, its
// RTP sender and its own context.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "media/media_common/zq_media_util/zq_media_debug_file.h"
#include "media/media_framework/control/mf_debug_switches.h"
#include "media/media_framework/grammar/mf_srtp_profile.h"
#include "media/media_framework/snapshot/mf_snapshot.h"
#include "media/media_framework/video_encoder/mf_video_encoder.h"
#include "media/media_framework/video_encoder/mf_video_encoder_codec.h"
#include "media/media_framework/video_encoder/mf_video_encoder_message.h"

namespace {

using M = mf_video_encoder_message_t;
using C = mf_video_encoder_context_t;

// The smallest max_packet_size that rtp_configure accepts.
constexpr uint32_t kMinPacketSize = 400;
// Sent as intra_refresh_period_ms with the first configure message; 120000 ms is two minutes.
constexpr uint32_t kPeriodicGdr = 120000;
// Receiver loss figures for tune_pacing: 0 raises the rate, 1 to 3 hold it, 4 to 19 lower it, and
// 20 or more drop it to the base rate.
constexpr uint32_t kHeavyLoss = 20;
constexpr uint32_t kModerateLoss = 4;

void set_activity(mf_object_t* object, const char* text)
{
    __atomic_store_n(&object->activity, text, __ATOMIC_RELAXED);
}

rtp_packet_builder_t* builder_of(C* c)
{
    return rtp_tx_get_packet_builder(c->rtp_tx);
}

// The trace record names the framework and handle; the framework's trace
// entry takes the handle as a number.
void trace_entry(void* framework, void* handle, const char* format, ...)
{
    // Fits the trace function slot that trace() sets; the handle, stored there as a pointer, is
    // turned back into a number, and text past 511 characters is cut.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    mf_trace(framework, uint64_t(uintptr_t(handle)), "%s", text);
}

// Messages aimed at the engine are dropped without an error when there is none.
void send_control(C* c, video_encoder_control_parameters_t* record)
{
    if (c->encoder != nullptr)
        video_encoder_control(c->encoder, record);
}

// Whether the builder can take one more header-extension element of this
// id: it holds a fixed number and stops the process past them.
bool element_room(C* c, uint16_t id)
{
    const rtp_packet_builder_t* pb = builder_of(c);
    // Either an entry with the same id or an empty entry with id 0 ends the scan with room.
    for (const rtp_rfc5285_element& e : pb->elements)
        if (e.id == id || e.id == 0)
            return true;
    return false;
}

// A payload type of 255, or a codec that cannot be described, is refused with an error, but the
// first configure message, refused or not, still asks the engine for a key frame and sets the
// two-minute intra-refresh period; configure_count counts every configure message.
void configure(C* c, const M& m)
{
    const auto& k = m.configure;
    mf_video_encoder_codec_t d{};
    if (k.payload_type == 255) {
        mf_errorf(c->framework, c->handle, "Payload load type not set in video encoder configure.");
    } else if (!mf_video_encoder_describe_codec(m, &d)) {
        mf_errorf(c->framework, c->handle, "Unknown codec %s in video encoder.", k.codec != nullptr ? k.codec : "");
    } else {
        video_codec_info info{};
        // snprintf cuts an over-long codec name to the field and keeps it terminated.
        snprintf(info.name, sizeof(info.name), "%s", d.name);
        info.bit_rate = d.bit_rate;
        info.use_discardable_frames = d.use_discardable_frames;
        info.allow_frame_skipping = d.allow_frame_skipping;
        info.rud_restricted_media = d.rud_restricted_media;
        info.rud_video_refresh_byte = d.rud_video_refresh_byte;
        info.packetization_mode = d.packetization_mode;
        info.hint_a = d.width_alignment;
        info.hint_b = d.height_alignment;
        info.flags = d.codec_flags;
        info.allow_passthrough = d.allow_passthrough;
        info.allow_passthrough_packetization_mode1 = d.allow_passthrough_packetization_mode1;
        info.allow_passthrough_sei = d.allow_passthrough_sei;
        info.software_codec = d.force_software_codec;
        info.allow_roi_coding = d.allow_roi_coding;
        info.format_mask = d.input_formats;
        if (c->encoder != nullptr && !video_encoder_configure(c->encoder, k.payload_type, &info))
            mf_errorf(c->framework, c->handle, "Codec %s has no encoder in video encoder.", d.name);
        // The bit rate reaches the builder's transmit bandwidth only when the codec was described,
        // even if the engine then refused it.
        if (k.bit_rate_present)
            rtp_packet_builder_set_tx_bandwidth(builder_of(c), k.bit_rate);
    }
    if (c->configure_count == 0) {
        video_encoder_control_parameters_t record{};
        record.idr_request = 1;
        record.intra_refresh_period_present = 1;
        record.intra_refresh_period_ms = kPeriodicGdr;
        send_control(c, &record);
    }
    c->configure_count++;
}

// A zero bit rate leaves the builder's bandwidth alone yet goes to the engine as a zero target; an
// IDR quality above 2 or a buffer mode above 1 is reported and left at 0 in the record, and the
// record is still sent.
void ratecontrol(C* c, const M& m)
{
    const auto& k = m.ratecontrol;
    if (k.bit_rate != 0)
        rtp_packet_builder_set_tx_bandwidth(builder_of(c), k.bit_rate);
    video_encoder_ratecontrol_parameters_t record{};
    record.target_bitrate = k.bit_rate;
    record.fixed_qp = k.fixed_qp;
    record.min_qp = k.min_qp;
    record.max_qp = k.max_qp;
    if (k.idr_quality <= 2) {
        record.idr_quality = uint8_t(k.idr_quality);
    } else {
        mf_errorf(c->framework, c->handle, "Unknown IDR quality %u in video encoder.", k.idr_quality);
    }
    if (k.buffer_mode <= 1) {
        record.buffer_mode = uint8_t(k.buffer_mode);
    } else {
        mf_errorf(c->framework, c->handle, "Unknown buffer mode %u in video encoder.", k.buffer_mode);
    }
    // The offset is used only when given: its presence becomes the override flag.
    record.idr_multiplier_override = k.idr_quality_offset_present ? 1 : 0;
    record.idr_multiplier_percent = k.idr_quality_offset;
    if (c->encoder != nullptr)
        video_encoder_ratecontrol(c->encoder, &record);
}

// Copies each field with its presence flag into one engine control record; a choice becomes true
// only for the exact value compared, MF_VE_YES for the relative NALU count and MF_VE_DEFAULT_YES
// for the others.
void control(C* c, const M& m)
{
    const auto& k = m.control;
    video_encoder_control_parameters_t record{};
    record.idr_request = k.iframe ? 1 : 0;
    record.idr_request_ts_present = k.timestamp_present;
    record.idr_request_ts = k.timestamp;
    record.idr_request_id_present = k.iframe_request_id_present;
    record.idr_request_id = k.iframe_request_id;
    record.prid_mask_present = k.iframe_sfr_present;
    record.prid_mask = k.iframe_sfr;
    record.intra_refresh_request = k.gdr ? 1 : 0;
    record.intra_refresh_period_present = k.periodic_gdr_present;
    record.intra_refresh_period_ms = k.periodic_gdr;
    record.temporal_layers_present = k.temporal_layers_present;
    record.temporal_layers = uint8_t(k.temporal_layers);
    record.uc_patch_layer_present = k.write_relative_nalu_count_present;
    record.uc_patch_layer = k.write_relative_nalu_count == MF_VE_YES;
    record.idr_interval_present = k.periodic_iframe_present;
    record.idr_interval_ms = k.periodic_iframe;
    record.idr_hq_aligned_present = k.optimise_keyframe_size_present;
    record.idr_hq_aligned = k.optimise_keyframe_size == MF_VE_DEFAULT_YES;
    record.sharpness_present = k.sharpness_hint_present;
    record.sharpness = k.sharpness_hint;
    record.block_on_source_change_present = k.block_on_source_change_present;
    record.block_on_source_change = k.block_on_source_change == MF_VE_DEFAULT_YES;
    send_control(c, &record);
}

void rtp_configure(C* c, const M& m, const mf_data_block_t* block)
{
    const auto& k = m.rtp_configure;
    // Every check first: a refusal changes nothing.
    if (k.max_packet_size_present && k.max_packet_size < kMinPacketSize) {
        mf_errorf(c->framework, c->handle, "video rtp max packet size must be >=400");
        return;
    }
    // With no block, or a block without data, the length counts as 0, so only num_csrc 0 passes; 3
    // CSRCs need exactly 12 bytes.
    const uint32_t block_length = block != nullptr && block->data != nullptr ? block->length : 0;
    if (k.num_csrc_present && (k.num_csrc > MAX_CSRC || block_length != 4 * k.num_csrc)) {
        mf_errorf(c->framework, c->handle,
                  "video rtp num_csrc %u with %u bytes of CSRCs refused: at most %d, 4 bytes each", k.num_csrc,
                  block_length, MAX_CSRC);
        return;
    }
    if (k.ssrc_present)
        rtp_tx_set_ssrc(c->rtp_tx, k.ssrc);
    if (k.max_packet_size_present)
        rtp_packet_builder_set_max_size(builder_of(c), int(k.max_packet_size));
    // The list is copied into a zeroed array, so slots past num_csrc up to MAX_CSRC stay 0.
    if (k.num_csrc_present) {
        uint32_t list[MAX_CSRC] = {};
        if (k.num_csrc > 0)
            memcpy(list, block->data, 4 * k.num_csrc);
        rtp_packet_builder_set_csrc(builder_of(c), k.num_csrc, list);
    }
    if (k.sequence_number_present)
        rtp_packet_builder_set_sequence_number(builder_of(c), k.sequence_number);
    // SSRC mode 1 together with an SSRC passes true and that SSRC; any other mode, or mode 1
    // without an SSRC, passes false and 0.
    if (k.ssrc_mode_present && c->encoder != nullptr) {
        if (k.ssrc_mode == 1 && k.ssrc_present)
            video_encoder_set_increment_ssrc_with_source(c->encoder, true, k.ssrc);
        else
            video_encoder_set_increment_ssrc_with_source(c->encoder, false, 0);
    }
}

// bit_rate is the base pacing rate; it reaches the builder unless auto-tune is on and the tuned
// rate already meets it, so a lower or equal base does not undo tuned gains. The ceiling is raised
// to at least the base.
void packet_pacing(C* c, const M& m)
{
    const auto& k = m.packet_pacing;
    if (k.bit_rate_present) {
        if (!(c->pacing_auto_tune && c->pacing_tuned_bit_rate >= k.bit_rate)) {
            rtp_packet_builder_set_tx_pacing_bandwidth(builder_of(c), k.bit_rate);
            c->pacing_tuned_bit_rate = k.bit_rate;
        }
        c->pacing_bit_rate = k.bit_rate;
        if (c->pacing_max_bit_rate < k.bit_rate)
            c->pacing_max_bit_rate = k.bit_rate;
    }
    // Whenever auto-tune is given while it is off, the tuned rate restarts at the base; since
    // fields are taken in order, a bit_rate in the same message is already that base.
    if (k.auto_tune_present) {
        if (!c->pacing_auto_tune)
            c->pacing_tuned_bit_rate = c->pacing_bit_rate;
        c->pacing_auto_tune = k.auto_tune == MF_VE_YES;
    }
    // An explicit ceiling is capped at 50,000,000 and, being applied after bit_rate, replaces any
    // raise made above in the same message.
    if (k.max_bit_rate_present)
        c->pacing_max_bit_rate =
            k.max_bit_rate > MF_VIDEO_ENCODER_MAX_PACING_BIT_RATE ? MF_VIDEO_ENCODER_MAX_PACING_BIT_RATE : k.max_bit_rate;
    if (k.flow_id_present)
        rtp_packet_builder_set_flow_id(builder_of(c), true, k.flow_id);
    if (k.clear_flow_id_present)
        rtp_packet_builder_set_flow_id(builder_of(c), false, 0);
    // This rate paces the object's own queue in mf_video_encoder_packet_sent; 0 turns that pacing
    // off.
    if (k.dispatch_bit_rate_present)
        c->dispatch_bit_rate = k.dispatch_bit_rate;
}

// One step of the pacing bandwidth's tuning from a receiver's loss figure.
void tune_pacing(C* c, uint32_t loss)
{
    // The step is the smaller of a 32nd of the headroom and a quarter of the tuned rate. With base
    // 1,000,000, ceiling 3,000,000 and tuned 1,200,000 the step is 62,500: no loss gives
    // 1,262,500, loss 10 gives 1,075,000 and loss 20 gives 1,000,000.
    const uint32_t B = c->pacing_bit_rate;
    const uint32_t M_ = c->pacing_max_bit_rate;
    uint32_t T = c->pacing_tuned_bit_rate;
    const int32_t up = int32_t((M_ - B) >> 5);
    const int32_t quarter = int32_t(T >> 2);
    const uint32_t step = uint32_t(up < quarter ? up : quarter);
    if (loss == 0) {
        // Each heavy-loss report divides later increases further: after one, the same case rises
        // by 31,250.
        T = T + step / (c->pacing_heavy_loss_count + 1);
    } else if (loss < kModerateLoss) {
        // light loss holds the bandwidth
    } else if (loss < kHeavyLoss) {
        T = T < 2 * step ? B : T - 2 * step;
    } else {
        c->pacing_heavy_loss_count++;
        T = B;
    }
    // The result is held between base and ceiling before it goes to the builder.
    if (T < B)
        T = B;
    if (T > M_)
        T = M_;
    c->pacing_tuned_bit_rate = T;
    rtp_packet_builder_set_tx_pacing_bandwidth(builder_of(c), T);
}

void encoder_hint(C* c, const M& m)
{
    const auto& k = m.encoder_hint;
    // Loss figures act only when the global auto-tune switch, the object's auto-tune and a base
    // pacing rate are all set, and only with an engine present.
    if (k.packet_loss_present && c->encoder != nullptr) {
        // The engine's control record has no loss figure, so only the pacing hears of it.
        if (packet_packing_auto_tune_enabled && c->pacing_auto_tune && c->pacing_bit_rate != 0)
            tune_pacing(c, k.packet_loss);
    }
    if (k.far_end_has_good_lipsync_present && c->encoder != nullptr)
        video_encoder_set_receiver_has_known_good_lipsync(c->encoder, k.far_end_has_good_lipsync == MF_VE_YES);
    if (k.extra_inter_frame_spacing_present)
        rtp_packet_builder_set_inter_frame_spacing(builder_of(c), int(k.extra_inter_frame_spacing));
}

void dispatch_prefix(C* c, const M& m)
{
    const auto& k = m.dispatch_prefix;
    // Enabling needs a non-empty prefix; any value other than MF_VE_YES disables it with an empty
    // prefix.
    if (k.enabled == MF_VE_YES) {
        if (k.prefix == nullptr || k.prefix[0] == '\0') {
            mf_errorf(c->framework, c->handle, "dispatch_prefix: enabled without a prefix, refused.");
            return;
        }
        rtp_packet_builder_set_dispatch_prefix(builder_of(c), true, k.prefix);
    } else {
        rtp_packet_builder_set_dispatch_prefix(builder_of(c), false, "");
    }
}

void rfc5285_header_extension(C* c, const M& m, const mf_data_block_t* block)
{
    const uint16_t id = m.extension.id;
    const uint32_t length = block != nullptr && block->data != nullptr ? block->length : 0;
    // IDs 1 to RTP_EXTENSION_ID_LIMIT with up to 16 bytes pass; an absent block counts as 0 bytes
    // and is passed on as no data.
    if (id < 1 || id > RTP_EXTENSION_ID_LIMIT || length > 16) {
        mf_errorf(c->framework, c->handle,
                  "rfc5285_header_extension: ID %u with %u bytes refused: IDs 1 to 14, at most 16 bytes", unsigned(id),
                  length);
        return;
    }
    // The room check applies only when data is being set.
    if (length > 0 && !element_room(c, id)) {
        mf_errorf(c->framework, c->handle, "rfc5285_header_extension: ID %u refused: %d elements in use",
                  unsigned(id), MAX_RTP_RFC5285_HEADER_EXTENSIONS);
        return;
    }
    rtp_tx_configure_rfc5285_header_extension(c->rtp_tx, id, length > 0 ? block->data : nullptr, length);
}

bool extension_id_allowed(C* c, const char* message, uint16_t id)
{
    // Unlike rfc5285_header_extension, ID 0 passes here.
    if (id <= RTP_EXTENSION_ID_LIMIT)
        return true;
    mf_errorf(c->framework, c->handle, "%s: ID %u refused: at most 14", message, unsigned(id));
    return false;
}

void tuln_extension(C* c, const M& m)
{
    const uint16_t id = m.extension.id;
    if (!extension_id_allowed(c, "tuln_extension", id))
        return;
    // An absent version counts as 1. The room check runs only for version 1 with a non-zero ID
    // while the sender has no tuln ID yet, so moving an existing one, or using another version,
    // skips it.
    const uint16_t version = m.extension.version_present ? m.extension.version : 1;
    if (version == 1 && id != 0 && id != c->rtp_tx->tuln_extension_id && c->rtp_tx->tuln_extension_id == 0 &&
        !element_room(c, id)) {
        mf_errorf(c->framework, c->handle, "tuln_extension: ID %u refused: %d elements in use", unsigned(id),
                  MAX_RTP_RFC5285_HEADER_EXTENSIONS);
        return;
    }
    rtp_tx_configure_tuln_extension(c->rtp_tx, id, version);
}

void srtp_configure(C* c, const M& m, const mf_data_block_t* block)
{
    const auto& k = m.srtp_configure;
    if (k.profile_present) {
        const zq_srtp_profile_t profile = zq_srtp_profile_from_message(k.profile);
        const uint32_t needed = zq_srtp_profile_key_material_length(profile);
        // OTHER and NOT_GIVEN are refused before anything changes, including the ROC settings
        // below.
        if (k.profile == MF_SRTP_PROFILE_OTHER || k.profile == MF_SRTP_PROFILE_NOT_GIVEN) {
            mf_errorf(c->framework, c->handle, "srtp_configure: unknown SRTP profile, keys unchanged.");
            return;
        }
        // A NONE profile changes no keys but lets the ROC step below run.
        if (profile == SRTP_NONE) {
            // Protection is never dropped by this message ("srtp_reset" does that).
        } else if (block == nullptr || block->data == nullptr || block->length == 0) {
            mf_errorf(c->framework, c->handle, "srtp_configure: no key material, keys unchanged.");
            return;
        } else if (block->length < needed || block->length > MF_SRTP_MAX_KEY_MATERIAL) {
            mf_errorf(c->framework, c->handle,
                      "srtp_configure: %u bytes of key material for a profile of %u, keys unchanged.", block->length,
                      needed);
            return;
        } else {
            rtp_tx_set_srtp(c->rtp_tx, k.ssrc, !k.ssrc_present, profile, block->data, block->length);
        }
    }
    // The ROC needs an SSRC; a packet index takes precedence over a ROC and is cut to its low 32
    // bits.
    if (k.ssrc_present) {
        if (k.packet_index_present)
            rtp_tx_set_srtp_roc(c->rtp_tx, k.ssrc, uint32_t(k.packet_index));
        else if (k.roc_present)
            rtp_tx_set_srtp_roc(c->rtp_tx, k.ssrc, k.roc);
    }
}

// Capture and recording names follow the media debug-file rule: a base
// name, placed in the media debug directory, never over an existing file.
bool debug_name_allowed(C* c, const char* message, const char* name)
{
    // A missing or empty name is let through to the recording call; any other must pass the media
    // debug-file name check.
    if (name == nullptr || name[0] == '\0' || zq_media_debug_file_name_is_safe(name))
        return true;
    mf_errorf(c->framework, c->handle, "%s: %s refused: a plain file name is needed", message, name);
    return false;
}

void record_rtp(C* c, const M& m)
{
    // RTP recording goes through the sender and needs no engine.
    if (debug_name_allowed(c, "record_rtp", m.record.path))
        rtp_tx_record_rtp(c->rtp_tx, m.record.path);
}

void record_input_video(C* c, const M& m)
{
    // Input recording needs an engine, and a failure to create the file is reported.
    if (!debug_name_allowed(c, "record_input_video", m.record.path) || c->encoder == nullptr)
        return;
    if (!video_encoder_record_input_video(c->encoder, m.record.path))
        mf_errorf(c->framework, c->handle, "record_input_video: %s could not be created", m.record.path);
}

void snapshot(C* c, const M& m)
{
    const auto& k = m.snapshot;
    if (c->encoder == nullptr)
        return;
    // The request lives on this stack frame, so it exists only for this call.
    snapshot_data request{};
    request.framework = c->framework;
    request.handle = c->handle;
    request.width = k.width;
    request.height = k.height;
    request.quality = uint8_t(k.quality);
    // A preserve_aspect_ratio of 1 keeps the aspect ratio, 2 keeps it and crops, and any other
    // value does neither.
    request.preserve_aspect_ratio = k.preserve_aspect_ratio == 1 || k.preserve_aspect_ratio == 2;
    request.crop = k.preserve_aspect_ratio == 2;
    request.pending = true;
    request.completion = mf_do_snapshot;
    // The engine keeps no still-picture request, so the request is answered
    // at once, without a picture, and the requester is never left waiting.
    request.completion(&request, nullptr);
}

void trace(C* c, const M& m)
{
    const auto& k = m.trace;
    // Enabling points the trace record at trace_entry with the framework, the handle as a pointer
    // and the mask; any other value clears the function, which also silences count_packet's SSRC
    // trace line.
    if (k.enabled == MF_VE_YES) {
        c->trace.context1 = c->framework;
        c->trace.context2 = reinterpret_cast<void*>(uintptr_t(c->handle));
        c->trace.spare = reinterpret_cast<void*>(uintptr_t(k.mask));
        c->trace.fn = trace_entry;
    } else {
        c->trace.fn = nullptr;
    }
    if (c->encoder != nullptr)
        video_encoder_set_trace(c->encoder, &c->trace);
}

void layout_control(C* c, const M& m)
{
    const auto& k = m.layout_control;
    video_encoder_control_parameters_t record{};
    if (k.mode_present) {
        record.stream_layout_table_mode_present = 1;
        // Modes 1 and 2 pass through; any other value becomes 0.
        record.table_mode = k.mode == 1 ? 1 : k.mode == 2 ? 2 : 0;
    }
    if (k.this_stream_prid_present) {
        record.this_stream_prid_present = 1;
        record.this_stream_prid = uint16_t(k.this_stream_prid);
    }
    if (k.table_reset_present)
        record.stream_layout_reset = 1;
    send_control(c, &record);
}

void layout_table_add(C* c, const M& m)
{
    const auto& k = m.layout_table_add;
    video_encoder_control_parameters_t record{};
    record.stream_layout_entry_present = 1;
    record.stream_layout_entry.prid = uint16_t(k.prid);
    record.stream_layout_entry.coded_width = uint16_t(k.coded_width);
    record.stream_layout_entry.coded_height = uint16_t(k.coded_height);
    // The display size defaults to the coded size when not given; all sizes are cut to 16 bits.
    record.stream_layout_entry.display_width = uint16_t(k.display_width_present ? k.display_width : k.coded_width);
    record.stream_layout_entry.display_height =
        uint16_t(k.display_height_present ? k.display_height : k.coded_height);
    record.stream_layout_entry.fpsidx = uint8_t(k.fpsidx);
    record.stream_layout_entry.layer_type = uint8_t(k.layer_type);
    record.stream_layout_entry.bitrate = k.bitrate;
    send_control(c, &record);
}

void rtp_packet_output(C* c, const M& m)
{
    const auto& k = m.rtp_packet_output;
    // No message here turns the engine's RTP output back off; framework dispatch is off only for
    // MF_VE_DEFAULT_YES, so a later message with any other value turns it back on.
    c->rtp_output_enabled = true;
    c->framework_dispatch_disabled = k.disable_output_callback == MF_VE_DEFAULT_YES;
    if (c->encoder != nullptr)
        video_encoder_configure_rtp_output(c->encoder, k.index);
}

void apply(mf_global_context* ctx, mf_object_t* object, C* c, int32_t number, const M& m,
           const mf_data_block_t* block)
{
    // Any number without a case here, whatever the parser returned, is reported as unrecognised.
    switch (number) {
    case MF_VIDEO_ENCODER_CONFIGURE:
        configure(c, m);
        break;
    case MF_VIDEO_ENCODER_RATECONTROL:
        ratecontrol(c, m);
        break;
    case MF_VIDEO_ENCODER_CONTROL:
        control(c, m);
        break;
    case MF_VIDEO_ENCODER_TUNE: {
        video_encoder_control_parameters_t record{};
        record.tune = m.tune.text;
        send_control(c, &record);
        break;
    }
    case MF_VIDEO_ENCODER_RTP_LOSS_MASK: {
        video_encoder_control_parameters_t record{};
        // The loss mask itself is not read: each such message asks the engine for a key frame.
        record.idr_request = 1;
        send_control(c, &record);
        break;
    }
    case MF_VIDEO_ENCODER_RTP_CONFIGURE:
        rtp_configure(c, m, block);
        break;
    case MF_VIDEO_ENCODER_FORWARD_FRAME_CSRC:
        if (c->encoder != nullptr)
            video_encoder_set_forward_csrc(c->encoder, m.forward_frame_csrc.forward_csrc == MF_VE_YES);
        break;
    case MF_VIDEO_ENCODER_FEC_CONFIGURE:
        rtp_tx_fec_enable(c->rtp_tx, int(m.fec_configure.level));
        break;
    case MF_VIDEO_ENCODER_PACKET_PACING:
        packet_pacing(c, m);
        break;
    case MF_VIDEO_ENCODER_DISPATCH_PREFIX:
        dispatch_prefix(c, m);
        break;
    case MF_VIDEO_ENCODER_RFC5285_HEADER_EXTENSION:
        rfc5285_header_extension(c, m, block);
        break;
    case MF_VIDEO_ENCODER_ABSOLUTE_SENDER_TIME_HEADER_EXTENSION:
        // A refused ID is reported even without an engine; an accepted one needs the engine to
        // take effect.
        if (extension_id_allowed(c, "absolute_sender_time_header_extension", m.extension.id) &&
            c->encoder != nullptr)
            video_encoder_set_send_time_header_extension_id(c->encoder, m.extension.id);
        break;
    case MF_VIDEO_ENCODER_TULN_EXTENSION:
        tuln_extension(c, m);
        break;
    case MF_VIDEO_ENCODER_FRAMEMARKING_EXTENSION:
        if (extension_id_allowed(c, "framemarking_extension", m.extension.id))
            rtp_packet_builder_configure_frame_marking_identifier(builder_of(c), m.extension.id);
        break;
    case MF_VIDEO_ENCODER_CASCADE_FRAMEMARKING_EXTENSION:
        if (extension_id_allowed(c, "cascade_framemarking_extension", m.extension.id))
            rtp_packet_builder_configure_cascade_frame_marking_identifier(builder_of(c), m.extension.id);
        break;
    case MF_VIDEO_ENCODER_SRTP_CONFIGURE:
        srtp_configure(c, m, block);
        break;
    case MF_VIDEO_ENCODER_SRTP_RESET:
        rtp_tx_clear_srtp(c->rtp_tx);
        break;
    case MF_VIDEO_ENCODER_ZQ_MEDIA_CONTROL:
        // Without a block or an engine the message is dropped without an error.
        if (block != nullptr && block->data != nullptr && c->encoder != nullptr)
            video_encoder_zq_media_control(c->encoder, block->data, block->length);
        break;
    case MF_VIDEO_ENCODER_RECORD_RTP:
        record_rtp(c, m);
        break;
    case MF_VIDEO_ENCODER_RECORD_INPUT_VIDEO:
        record_input_video(c, m);
        break;
    case MF_VIDEO_ENCODER_TURN_DATA:
        rtp_tx_set_turn_channel_number(c->rtp_tx, m.turn_data.channel_number);
        break;
    case MF_VIDEO_ENCODER_SNAPSHOT:
        snapshot(c, m);
        break;
    case MF_VIDEO_ENCODER_ENCODER_HINT:
        encoder_hint(c, m);
        break;
    case MF_VIDEO_ENCODER_APPLICATION_DATA:
        // Application data outside 1 to 250 bytes is dropped without an error.
        if (block != nullptr && block->data != nullptr && block->length >= 1 && block->length <= 250 &&
            c->encoder != nullptr)
            video_encoder_application_data(c->encoder, block->data, block->length);
        break;
    case MF_VIDEO_ENCODER_BEHAVIOUR:
        // Only MF_VE_DEFAULT_YES selects JSON reports in periodic_tasks; any other given value
        // selects text.
        if (m.behaviour.json_reports_present)
            c->json_reports = m.behaviour.json_reports == MF_VE_DEFAULT_YES;
        break;
    case MF_VIDEO_ENCODER_TRACE:
        trace(c, m);
        break;
    case MF_VIDEO_ENCODER_SET_THROTTLE_LEVEL:
        // Levels pass through uint8_t to int8_t, so 255 is stored as -1.
        if (m.set_throttle_level.min_throttle_level_present)
            object->min_throttle_level = int8_t(uint8_t(m.set_throttle_level.min_throttle_level));
        if (m.set_throttle_level.max_throttle_level_present)
            object->max_throttle_level = int8_t(uint8_t(m.set_throttle_level.max_throttle_level));
        break;
    case MF_VIDEO_ENCODER_H264UC_STREAM_LAYOUT_CONTROL:
        layout_control(c, m);
        break;
    case MF_VIDEO_ENCODER_H264UC_STREAM_LAYOUT_TABLE_ADD:
        layout_table_add(c, m);
        break;
    case MF_VIDEO_ENCODER_CONFIGURE_CONSTRAINTS: {
        const auto& k = m.configure_constraints;
        zq_printf("MF_VIDEO_ENCODER_MESSAGE_CONFIGURE_CONSTRAINTS max_mbps %u max_fs %u max_fps %u", k.max_mbps,
                  k.max_fs, k.max_fps);
        // The codec's control record has no constraint fields; the codec hears of the message only.
        video_encoder_control_parameters_t record{};
        send_control(c, &record);
        break;
    }
    case MF_VIDEO_ENCODER_RTP_TUNNEL:
        // A non-zero ID makes deliver_packet tunnel every packet as data; 0 returns to RTP
        // dispatch.
        c->rtp_tunnel_dest_id = m.rtp_tunnel.dest_id;
        break;
    case MF_VIDEO_ENCODER_RTP_PACKET_OUTPUT:
        rtp_packet_output(c, m);
        break;
    default:
        mf_errorf(ctx, c->handle, "Unrecognised video encoder message.");
        break;
    }
}

} // namespace

// Parses one message into a zeroed record, so absent fields and presence flags read as 0, calls
// video_encoder_ready whatever the parse gave, then applies the result; nothing happens without a
// context or text.
void mf_video_encoder_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                      mf_data_block_t* block)
{
    auto* c = static_cast<C*>(object->state);
    if (c == nullptr || text == nullptr)
        return;
    set_activity(object, "video_encoder_process_message");
    M m;
    memset(&m, 0, sizeof(m));
    const int32_t number = mf_process_video_encoder_message(ctx, c->handle, &m, text, length);
    if (c->encoder != nullptr)
        video_encoder_ready(c->encoder);
    apply(ctx, object, c, number, m, block);
    set_activity(object, "video_encoder_process_message ok");
}
