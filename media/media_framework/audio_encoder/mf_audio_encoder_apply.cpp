// The "audio_encoder" control messages applied to the object's encoder,
// RTP sender and packet builder. Messages that break the sender's limits
// (CSRC list, header-extension IDs and sizes, SRTP key material) or miss
// their data block are refused whole with an error and change nothing.
#include <cstring>

#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"
#include "media/media_framework/audio_encoder/mf_audio_encoder.h"
#include "media/media_framework/audio_encoder/mf_audio_encoder_message.h"
#include "media/media_framework/grammar/mf_srtp_profile.h"

namespace {

// Also sizes the local CSRC buffer in rtp_configure, so the range check must stay in step with it.
constexpr uint32_t kMaxCsrc = 8;
constexpr uint16_t kMaxExtensionId = 14;
constexpr uint32_t kMaxExtensionData = 16;
// Passed as the pause length for a comma in the digit string.
constexpr int kCommaPauseMs = 1950;

using Message = mf_audio_encoder_message_t;

rtp_packet_builder_t* builder_of(mf_audio_encoder_context_t* c)
{
    return rtp_tx_get_packet_builder(c->rtp_tx);
}

// A payload type of 255 is the grammar's default and means the key was absent. In that case
// neither the codec nor the RFC 2833 settings are touched. The activity byte and mean-square power
// keys still apply whenever the encoder exists.
void configure(mf_audio_encoder_context_t* c, const Message& m)
{
    const auto& k = m.configure;
    audio_encoder_t* e = c->encoder;
    const mf_audio_encoder_calls_t* calls = c->calls;
    if (k.payload_type == 255) {
        mf_errorf(c->framework, c->handle, "Payload load type not set in audio encoder configure.");
    } else {
        const audio_codec_info_t* found = mf_find_audio_codec(k.codec);
        if (found == nullptr) {
            mf_errorf(c->framework, c->handle, "Unknown codec %s in audio encoder.", k.codec);
        } else {
            // The lookup result is copied, so overrides change only this request and never the
            // shared codec table entry.
            audio_codec_info_t info = *found;
            if (k.bit_rate_present)
                info.bit_rate = k.bit_rate;
            if (k.frame_size_ms_present)
                info.frame_size_ms = float(k.frame_size_ms);
            if (k.frames_per_rtp_packet_present)
                info.frames_per_rtp_packet = k.frames_per_rtp_packet;
            if (k.vad_enabled_present)
                info.vad_enabled = k.vad_enabled == MF_AUDIO_ENCODER_YES;
            if (k.max_channels_present)
                info.max_channels = uint8_t(k.max_channels & 0xff);
            // A description no adapter takes would leave the object without
            // a codec and silent; the codec in use stays instead.
            if (e != nullptr && !calls->has_codec(e, &info)) {
                mf_errorf(c->framework, c->handle, "No encoder for codec %s in audio encoder, payload type %u not bound.",
                          k.codec, unsigned(k.payload_type));
            } else {
                calls->set_payload_type(builder_of(c), k.payload_type);
                calls->configure(e, k.payload_type, &info);
            }
        }
        // This runs whenever a payload type was given, even when the codec name was unknown or had
        // no adapter.
        if (e != nullptr && k.rfc2833_payload_type_present)
            calls->configure_rfc2833(e, k.rfc2833_payload_type, k.rfc2833_rtp_clock_rate);
    }
    if (e == nullptr)
        return;
    if (k.rud_audio_activity_byte_present)
        calls->rud_configure(e, k.rud_audio_activity_byte == MF_AUDIO_ENCODER_YES, false, 0);
    if (k.mean_square_pow_enabled_present)
        calls->enable_mean_square_pow(e, k.mean_square_pow_enabled != 1);  // 1 is "no"
}

// The data block is optional; with no block or an empty one, the sender is called with null data
// and length 0. The ID is stored so the JSON report can read the element back.
void rfc5285_header_extension(mf_audio_encoder_context_t* c, const Message& m, mf_data_block_t* block)
{
    const uint16_t id = m.rfc5285_header_extension.ID;
    const uint32_t length = block != nullptr ? block->length : 0;
    if (id < 1 || id > kMaxExtensionId) {
        mf_errorf(c->framework, c->handle, "rfc5285_header_extension: ID %u outside 1 to 14, refused.", unsigned(id));
        return;
    }
    if (length > kMaxExtensionData) {
        mf_errorf(c->framework, c->handle, "rfc5285_header_extension: %u data bytes, at most 16, refused.", length);
        return;
    }
    c->calls->configure_rfc5285(c->rtp_tx, id, length != 0 ? block->data : nullptr, length);
    c->header_extension_id = id;
}

void tuln_extension(mf_audio_encoder_context_t* c, const Message& m)
{
    const auto& k = m.tuln_extension;
    // No lower bound is checked, so IDs 0 through 14 are accepted; the version defaults to 1.
    if (k.ID > kMaxExtensionId) {
        mf_errorf(c->framework, c->handle, "tuln_extension: ID %u above 14, refused.", unsigned(k.ID));
        return;
    }
    c->calls->configure_tuln(c->rtp_tx, k.ID, k.version_present ? k.version : 1);
}

// Every check runs before any change, so a refused message leaves the SSRC untouched as well.
// num_csrc 3 needs a 12 byte block. num_csrc 0 given explicitly clears the list. A non-empty list
// also turns off per-frame CSRC sending in the encoder.
void rtp_configure(mf_audio_encoder_context_t* c, const Message& m, mf_data_block_t* block)
{
    const auto& k = m.rtp_configure;
    const bool set_csrc = k.num_csrc_present && k.num_csrc != 0;
    if (set_csrc) {
        const uint32_t length = block != nullptr ? block->length : 0;
        if (k.num_csrc > kMaxCsrc) {
            mf_errorf(c->framework, c->handle, "rtp_configure: num_csrc %u above 8, refused.", k.num_csrc);
            return;
        }
        if (length != 4 * k.num_csrc) {
            mf_errorf(c->framework, c->handle, "rtp_configure: %u CSRCs need %u bytes, %u given, refused.",
                      k.num_csrc, 4 * k.num_csrc, length);
            return;
        }
    }
    if (k.ssrc_present)
        c->calls->set_ssrc(c->rtp_tx, k.ssrc);
    if (set_csrc) {
        uint32_t list[kMaxCsrc];
        // The block is taken as 32-bit words exactly as they lie in memory.
        memcpy(list, block->data, 4 * size_t(k.num_csrc));  // host byte order
        if (c->encoder != nullptr)
            c->calls->set_send_csrc(c->encoder, false);
        c->calls->set_csrc(builder_of(c), k.num_csrc, list);
    } else if (k.num_csrc_present) {
        c->calls->set_csrc(builder_of(c), 0, nullptr);
    }
    if (k.sequence_number_present)
        c->calls->set_sequence_number(builder_of(c), k.sequence_number);
}

// With no SSRC given, the key applies to any SSRC. Any refusal returns before the ROC step, so
// nothing at all changes. For ROC, packet_index wins over roc, is cut to 32 bits, and needs an
// SSRC.
void srtp_configure(mf_audio_encoder_context_t* c, const Message& m, mf_data_block_t* block)
{
    const auto& k = m.srtp_configure;
    if (k.profile_present) {
        const zq_srtp_profile_t profile = zq_srtp_profile_from_message(k.profile);
        const uint32_t needed = zq_srtp_profile_key_material_length(profile);
        const uint32_t length = block != nullptr ? block->length : 0;
        if (k.profile == MF_SRTP_PROFILE_OTHER || k.profile == MF_SRTP_PROFILE_NOT_GIVEN) {
            mf_errorf(c->framework, c->handle, "srtp_configure: unknown SRTP profile, keys unchanged.");
            return;
        }
        if (profile != SRTP_NONE) {
            if (length == 0) {
                mf_errorf(c->framework, c->handle, "srtp_configure: no key material, keys unchanged.");
                return;
            }
            // The block must hold at least what the profile needs and no more than the largest key
            // material allowed.
            if (length < needed || length > MF_SRTP_MAX_KEY_MATERIAL) {
                mf_errorf(c->framework, c->handle,
                          "srtp_configure: %u bytes of key material for a profile of %u, keys unchanged.", length,
                          needed);
                return;
            }
            c->calls->set_srtp(c->rtp_tx, k.ssrc, !k.ssrc_present, profile, block->data, length);
        }
        // "SRTP_NONE" never drops protection by message: nothing changes.
    }
    if (k.ssrc_present) {
        if (k.packet_index_present)
            c->calls->set_srtp_roc(c->rtp_tx, k.ssrc, uint32_t(k.packet_index));
        else if (k.roc_present)
            c->calls->set_srtp_roc(c->rtp_tx, k.ssrc, k.roc);
    }
}

// Values 1 to 4 pass through unchanged; 0 and anything above 4 become the normal subchannel.
audio_subchannel_t channel_of(uint32_t word)
{
    return word >= 1 && word <= 4 ? audio_subchannel_t(word) : AUDIO_SUBCHANNEL_NORMAL;  // left .. aux
}

// The digits come from the data block, cut to AUDIO_ENCODER_MAX_DIGITS. A zero or missing duration
// or gap falls back to 150 and 50 ms. Tones go inband unless the method is RFC 2833 alone, and RFC
// 2833 is used for that method and for "both". Repeats default to 4, peaks to 3000 and frequency
// modifiers to 1000.
void dtmf_string(mf_audio_encoder_context_t* c, const Message& m, mf_data_block_t* block)
{
    const auto& k = m.dtmf_string;
    if (block == nullptr || block->length == 0) {
        mf_errorf(c->framework, c->handle, "dtmf_string: no digits attached, refused.");
        return;
    }
    if (c->encoder == nullptr)
        return;
    const bool rfc2833_only = k.method == MF_AUDIO_ENCODER_DTMF_RFC2833;
    const bool rfc2833 = rfc2833_only || k.method == MF_AUDIO_ENCODER_DTMF_BOTH;
    const int length = block->length > AUDIO_ENCODER_MAX_DIGITS ? AUDIO_ENCODER_MAX_DIGITS : int(block->length);
    c->calls->dtmf_string(c->encoder, reinterpret_cast<const char*>(block->data), length,
                          k.character_duration_present && k.character_duration != 0 ? int(k.character_duration) : 150,
                          k.character_gap_present && k.character_gap != 0 ? int(k.character_gap) : 50, kCommaPauseMs,
                          !rfc2833_only, rfc2833 ? 1 : 0, k.repeats_present ? int(k.repeats) : 4,
                          k.peak_a_present ? int(k.peak_a) : 3000, k.peak_b_present ? int(k.peak_b) : 3000,
                          k.frequency_modifier_a_present ? int(k.frequency_modifier_a) : 1000,
                          k.frequency_modifier_b_present ? int(k.frequency_modifier_b) : 1000, channel_of(k.channel));
}

// A message without "enabled" changes nothing. Turning tracing off only clears the function and
// keeps the last mask and target.
void trace(mf_audio_encoder_context_t* c, const Message& m)
{
    const auto& k = m.trace;
    if (!k.enabled_present)
        return;
    if (k.enabled == MF_AUDIO_ENCODER_YES) {
        c->trace_framework = c->framework;
        c->trace_handle = c->handle;
        c->trace_mask = k.mask;
        c->trace_function = mf_trace;
    } else {
        c->trace_function = nullptr;
    }
}

// When flow_id and clear_flow_id come together, the clear runs last and wins.
void packet_pacing(mf_audio_encoder_context_t* c, const Message& m)
{
    const auto& k = m.packet_pacing;
    if (k.bit_rate_present)
        c->calls->set_pacing_bandwidth(builder_of(c), k.bit_rate);
    if (k.flow_id_present)
        c->calls->set_flow_id(builder_of(c), true, k.flow_id);
    if (k.clear_flow_id_present)
        c->calls->set_flow_id(builder_of(c), false, 0);
}

// Cases that act on the encoder skip quietly when it is null; sender and builder cases always run.
// Message numbers without a case are ignored.
void apply(mf_audio_encoder_context_t* c, uint32_t number, const Message& m, mf_data_block_t* block)
{
    audio_encoder_t* e = c->encoder;
    const mf_audio_encoder_calls_t* calls = c->calls;
    switch (number) {
    case MF_AUDIO_ENCODER_CONFIGURE:
        configure(c, m);
        break;
    case MF_AUDIO_ENCODER_RFC5285_HEADER_EXTENSION:
        rfc5285_header_extension(c, m, block);
        break;
    case MF_AUDIO_ENCODER_TULN_EXTENSION:
        tuln_extension(c, m);
        break;
    case MF_AUDIO_ENCODER_RFC6464:
        if (e != nullptr)
            calls->set_rfc6464_id(e, m.rfc6464.ID);
        break;
    case MF_AUDIO_ENCODER_RTP_CONFIGURE:
        rtp_configure(c, m, block);
        break;
    case MF_AUDIO_ENCODER_SEND_FRAME_CSRC:
        if (e != nullptr)
            calls->set_send_csrc(e, m.send_frame_csrc.send_csrc == MF_AUDIO_ENCODER_YES);
        break;
    case MF_AUDIO_ENCODER_SRTP_CONFIGURE:
        srtp_configure(c, m, block);
        break;
    case MF_AUDIO_ENCODER_SRTP_RESET:
        calls->clear_srtp(c->rtp_tx);
        break;
    case MF_AUDIO_ENCODER_RECORD_RTP:
        if (!calls->record_rtp(c->rtp_tx, m.record_rtp.path))
            mf_errorf(c->framework, c->handle, "record_rtp: capture not started.");
        break;
    case MF_AUDIO_ENCODER_TURN_DATA:
        calls->set_turn_channel_number(c->rtp_tx, m.turn_data.channel_number);
        break;
    case MF_AUDIO_ENCODER_DTMF_STRING:
        dtmf_string(c, m, block);
        break;
    case MF_AUDIO_ENCODER_ENCODER_HINT:
        if (e != nullptr && m.encoder_hint.packet_loss_present)
            calls->set_packet_loss_hint(e, m.encoder_hint.packet_loss);
        break;
    case MF_AUDIO_ENCODER_BEHAVIOUR:
        if (m.behaviour.json_reports_present)
            c->json_reports = m.behaviour.json_reports == 0;  // "yes", "no" with a default
        break;
    case MF_AUDIO_ENCODER_TRACE:
        trace(c, m);
        break;
    case MF_AUDIO_ENCODER_RUD_CONFIGURE:
        if (e != nullptr)
            calls->rud_configure(e, true, m.rud_configure.audio_activity_byte_value_override_present,
                                 uint8_t(m.rud_configure.audio_activity_byte_value_override));
        break;
    case MF_AUDIO_ENCODER_SET_TIMESTAMP:
        if (e != nullptr)
            calls->set_timestamp(e, m.set_timestamp.time);
        break;
    case MF_AUDIO_ENCODER_PACKET_PACING:
        packet_pacing(c, m);
        break;
    case MF_AUDIO_ENCODER_RTP_TUNNEL:
        // A dest_id of 0 sends packets out as RTP again.
        c->tunnel_dest_id = m.rtp_tunnel.dest_id;
        break;
    default:
        break;
    }
}

} // namespace

// The message is parsed even with no context, so syntax errors are still reported. A result of 0
// means the text was not understood.
void mf_audio_encoder_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                      mf_data_block_t* block)
{
    auto* c = static_cast<mf_audio_encoder_context_t*>(object->state);
    Message m;
    __atomic_store_n(&object->activity, static_cast<const char*>("audio_encoder_process_message"), __ATOMIC_RELAXED);
    const uint32_t number = mf_process_audio_encoder_message(ctx, object->handle, &m, text, length);
    if (number == 0)
        mf_errorf(ctx, object->handle, "Unrecognised audio encoder message.");
    else if (c != nullptr)
        apply(c, number, m, block);
    __atomic_store_n(&object->activity, static_cast<const char*>("audio_encoder_process_message ok"),
                     __ATOMIC_RELAXED);
}
