// The "tuln_encoder" control messages applied to the library instance and
// the object's pacing and report state.
#include "media/media_framework/grammar/mf_srtp_profile.h"
#include "media/media_framework/tuln_encoder/mf_tuln_encoder.h"
#include "media/media_framework/tuln_encoder/mf_tuln_encoder_message.h"

namespace {

// Used as the payload type for naked RTX, so an RFC 4588 request naming 255 is refused.
constexpr uint8_t kNakedPayloadType = 255;
// Used when fec_configure leaves out delay_budget_ms.
constexpr uint32_t kDefaultDelayBudgetMs = 70;

void set_activity(mf_object_t* object, const char* text)
{
    __atomic_store_n(&object->activity, text, __ATOMIC_RELAXED);
}

// auto_tune is applied first, so a bit_rate in the same message already follows the new setting.
// With auto-tune on and a current rate of 800000, a bit_rate of 500000 is raised back to 800000
// and nothing is sent to the library. The library is called only when the rate actually changes.
// dispatch_bit_rate is passed through unchanged.
void packet_pacing(mf_tuln_encoder_context_t* c, const mf_tuln_encoder_message_t& m)
{
    const auto& k = m.packet_pacing;
    if (k.auto_tune_present)
        c->auto_tune = k.auto_tune == MF_TULN_YES;
    if (k.bit_rate_present) {
        // With auto-tune the pacing rate only rises.
        uint32_t rate = k.bit_rate;
        if (c->auto_tune && rate < c->pacing_bit_rate)
            rate = c->pacing_bit_rate;
        if (rate != c->pacing_bit_rate) {
            tuln_encoder_set_packet_pacing(c->encoder, rate);
            c->pacing_bit_rate = rate;
        }
    }
    if (k.dispatch_bit_rate_present)
        tuln_encoder_set_dispatch_bit_rate(c->encoder, k.dispatch_bit_rate);
}

// A profile word outside the table is refused as a whole; without a
// profile the protection is left as it is (an index-only message must not
// drop it).
void srtp_configure(mf_tuln_encoder_context_t* c, const mf_tuln_encoder_message_t& m, mf_data_block_t* block)
{
    const auto& k = m.srtp_configure;
    if (k.profile == MF_SRTP_PROFILE_OTHER) {
        mf_errorf(c->framework, c->handle, "srtp_configure: unknown SRTP profile, keys unchanged.");
        return;
    }
    if (k.profile != MF_SRTP_PROFILE_NOT_GIVEN) {
        // Key material goes to the library only when a non-empty block came with the message;
        // otherwise it gets null and length 0, and likewise a null SSRC when none was given.
        const bool keyed = block != nullptr && block->length != 0;
        tuln_encoder_set_srtp(c->encoder, zq_srtp_profile_from_message(k.profile), keyed ? block->data : nullptr,
                              keyed ? block->length : 0, k.ssrc_present ? &k.ssrc : nullptr);
    }
    // Needs both ssrc and packet_index but no profile, so an index-only message still moves the
    // packet index.
    if (k.ssrc_present && k.packet_index_present)
        tuln_encoder_set_srtp_packet_index(c->encoder, k.ssrc, k.packet_index);
}

// The four required values are copied as parsed; a missing probe rate becomes 0 and a missing
// delay budget 70 ms. Control is dynamic only for the word "dynamic", and optimised mode only when
// given as yes.
void fec_configure(tuln_encoder* e, const mf_tuln_encoder_message_t& m)
{
    const auto& k = m.fec_configure;
    FecConfigParams p{};
    p.max_k = k.max_k;
    p.target_r = k.target_r;
    p.fec_budget_bps = k.fec_budget_bps;
    p.media_budget_bps = k.media_budget_bps;
    p.probe_rate_bps = k.probe_rate_bps_present ? k.probe_rate_bps : 0;
    p.delay_budget_ms = k.delay_budget_ms_present ? k.delay_budget_ms : kDefaultDelayBudgetMs;
    p.control_type_dynamic = k.control_type == MF_TULN_CONTROL_TYPE_DYNAMIC;
    p.optimised_mode = k.optimised_mode_present && k.optimised_mode == MF_TULN_YES;
    tuln_encoder_fec_configure(e, p);
}

// RFC 4588 mode needs an rtx_payload_type other than 255 and an rtx_ssrc; naked mode uses payload
// type 255 and SSRC 0. Anything else disables RTX after logging, for example "rfc4588" without
// rtx_ssrc, or the "tuln" mode word.
void rtx_enable(mf_tuln_encoder_context_t* c, const mf_tuln_encoder_message_t& m)
{
    const auto& k = m.rtx_enable;
    if (k.mode == MF_TULN_RTX_MODE_RFC4588 && k.rtx_payload_type_present && k.rtx_payload_type != kNakedPayloadType &&
        k.rtx_ssrc_present) {
        tuln_encoder_rtx_enable(c->encoder, k.rtx_payload_type, k.rtx_ssrc);
        return;
    }
    if (k.mode == MF_TULN_RTX_MODE_NAKED) {
        tuln_encoder_rtx_enable(c->encoder, kNakedPayloadType, 0);
        return;
    }
    mf_errorf(c->framework, c->handle, "Tuln RTX mode not supported. Disabling.\n");
    tuln_encoder_rtx_disable(c->encoder);
}

// The extension id: "ID_new" when given, else "ID" when given.
bool extension_id(const mf_tuln_encoder_message_t& m, uint8_t* id)
{
    // *id is left untouched when false is returned.
    if (m.extension.id_new_present)
        *id = m.extension.id_new;
    else if (m.extension.id_present)
        *id = m.extension.id;
    else
        return false;
    return true;
}

// virtual_ids gets at most the one virtual_id. An unrecognised ssrc_mode is logged and replaced by
// 0. Static or incrementing mode without ssrc_initial is only logged (and not at all for
// duplicates); the input is configured in every case.
void rtp_packet_input(mf_tuln_encoder_context_t* c, const mf_tuln_encoder_message_t& m)
{
    const auto& k = m.rtp_packet_input;
    TulnEncoderRtpInputConfig config{};
    if (k.virtual_id_present)
        config.virtual_ids.push_back(k.virtual_id);
    config.duplicate = k.duplicate_present && k.duplicate == MF_TULN_DUPLICATE_YES;
    config.ssrc_mode = k.ssrc_mode_present ? k.ssrc_mode : 0;
    if (config.ssrc_mode == MF_TULN_SSRC_MODE_OTHER) {
        mf_errorf(c->framework, c->handle, "Unrecognised rtp_packet_input.ssrc_mode tuln encoder message.\n");
        config.ssrc_mode = 0;
    }
    config.ssrc_initial_present = k.ssrc_initial_present;
    config.ssrc_initial = k.ssrc_initial_present ? k.ssrc_initial : 0;
    if ((config.ssrc_mode == MF_TULN_SSRC_MODE_STATIC || config.ssrc_mode == MF_TULN_SSRC_MODE_INCREMENTING) &&
        !k.ssrc_initial_present && !config.duplicate)
        mf_errorf(c->framework, c->handle, "tuln_encoder rtp_packet_input.ssrc_mode not match with ssrc_intial.\n");
    tuln_encoder_configure_rtp_input(c->encoder, k.input_index, config);
}

// number is what the parser returned for the message, and m holds its parsed keys; each case
// applies it to the library instance or the object's state.
void apply(mf_tuln_encoder_context_t* c, uint32_t number, const mf_tuln_encoder_message_t& m, mf_data_block_t* block)
{
    tuln_encoder* e = c->encoder;
    uint8_t id = 0;
    switch (number) {
    case MF_TULN_ENCODER_PACKET_PACING:
        packet_pacing(c, m);
        break;
    case MF_TULN_ENCODER_SRTP_CONFIGURE:
        srtp_configure(c, m, block);
        break;
    case MF_TULN_ENCODER_SRTP_RESET:
        tuln_encoder_clear_srtp(e);
        break;
    case MF_TULN_ENCODER_FEC_ENABLE:
        tuln_encoder_fec_enable(e, m.fec_enable.fec_payload_type,
                                m.fec_enable.fec_ssrc_present ? &m.fec_enable.fec_ssrc : nullptr);
        break;
    case MF_TULN_ENCODER_FEC_TOGGLE_MULTISSRC:
        tuln_encoder_fec_multissrc(e, m.fec_toggle_multissrc.enable == MF_TULN_YES);
        break;
    case MF_TULN_ENCODER_FEC_CONFIGURE:
        fec_configure(e, m);
        break;
    case MF_TULN_ENCODER_FEC_DISABLE:
        tuln_encoder_fec_disable(e);
        break;
    case MF_TULN_ENCODER_GENERIC_NACK:
        tuln_encoder_generic_nack(e, m.generic_nack.ssrc, m.generic_nack.pid, m.generic_nack.blp);
        break;
    case MF_TULN_ENCODER_RTX_ENABLE:
        rtx_enable(c, m);
        break;
    case MF_TULN_ENCODER_RTX_DISABLE:
        tuln_encoder_rtx_disable(e);
        break;
    // Setting the flag switches the periodic tasks from text to JSON reports from their next call;
    // registering the callback lets the library send its own JSON events. Nothing turns it back
    // off.
    case MF_TULN_ENCODER_JSON_REPORT_ENABLE:
        c->json_reports = true;
        tuln_encoder_json_report_enable(e);
        tuln_encoder_set_json_report_callback(e, c, mf_tuln_encoder_json_report_callback);
        break;
    // An ID of 0 turns the timestamp extension off; any other ID turns it on, with version 1
    // unless one is given. Without an ID nothing changes.
    case MF_TULN_ENCODER_TULN_EXTENSION:
        if (!extension_id(m, &id))
            break;
        if (id == 0)
            tuln_encoder_timestamp_disable(e);
        else
            tuln_encoder_timestamp_enable(e, id, m.extension.version_present ? m.extension.version : 1);
        break;
    // For these extensions an ID of 0, or none at all, leaves the configuration unchanged.
    case MF_TULN_ENCODER_VIRTUAL_ID_EXTENSION:
        if (extension_id(m, &id) && id != 0)
            tuln_encoder_config_vid_extension(e, id);
        break;
    case MF_TULN_ENCODER_VIDEO_FRAMEMARKING_EXTENSION:
        if (extension_id(m, &id) && id != 0)
            tuln_encoder_config_framemarking_extension(e, id);
        break;
    case MF_TULN_ENCODER_AUDIO_LEVEL_EXTENSION:
        if (extension_id(m, &id) && id != 0)
            tuln_encoder_config_audio_level_extension(e, id);
        break;
    case MF_TULN_ENCODER_PAYLOAD_TYPE_CONFIGURE:
        tuln_encoder_configure_pt(e, m.payload_type_configure.pt_in, m.payload_type_configure.pt_out);
        break;
    case MF_TULN_ENCODER_RTP_PACKET_INPUT:
        rtp_packet_input(c, m);
        break;
    case MF_TULN_ENCODER_TURN_DATA:
        tuln_encoder_set_turn_channel_number(e, m.turn_data.channel_number);
        break;
    default:  // unknown, and "rtp_destroy", which the library has no operation for
        mf_errorf(c->framework, c->handle, "Unrecognised tuln encoder message.\n");
        break;
    }
}

} // namespace

// Messages that reach an object whose create failed are dropped. Otherwise the text is parsed into
// m and the parser's message number selects what apply does, with activity marks around it as for
// packets.
void mf_tuln_encoder_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                     mf_data_block_t* block)
{
    auto* c = static_cast<mf_tuln_encoder_context_t*>(object->state);
    if (c == nullptr)
        return;
    set_activity(object, "tuln_encoder_process_message");
    mf_tuln_encoder_message_t m;
    apply(c, mf_process_tuln_encoder_message(ctx, c->handle, &m, text, length), m, block);
    set_activity(object, "tuln_encoder_process_message ok");
}
