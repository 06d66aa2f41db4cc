// The "tuln_decoder" control messages applied to the library instance and
// the object's tunnel and report switches.
#include "media/media_framework/grammar/mf_srtp_profile.h"
#include "media/media_framework/tuln_decoder/mf_tuln_decoder.h"
#include "media/media_framework/tuln_decoder/mf_tuln_decoder_message.h"

namespace {

// One past the largest uint8 virtual_id a message can carry, so it can't equal a given id. It is
// sent when rtp_output_configure has no virtual_id.
constexpr int16_t kNoVirtualId = 256;
// Sent when rtx_enable has no associated_payload_type, as in the test's "rtx_enable 97 255".
constexpr uint8_t kNoAssociatedPayloadType = 255;

// Only the pointer is stored, with relaxed order. The text must outlive the object, so callers
// pass string literals.
void set_activity(mf_object_t* object, const char* text)
{
    __atomic_store_n(&object->activity, text, __ATOMIC_RELAXED);
}

// A profile word outside the table is refused as a whole: neither the keys
// nor the packet index change.
void srtp_configure(mf_tuln_decoder_context_t* c, const mf_tuln_decoder_message_t& m, mf_data_block_t* block)
{
    const auto& k = m.srtp_configure;
    if (k.profile_present && k.profile == MF_SRTP_PROFILE_OTHER) {
        mf_errorf(c->framework, c->handle, "srtp_configure: unknown SRTP profile, keys unchanged.");
        return;
    }
    if (k.profile_present) {
        // The block's bytes are the key only when it has any; otherwise nullptr and 0 go down, as
        // SRTP_NONE does in the test.
        const bool keyed = block != nullptr && block->length != 0;
        tuln_decoder_set_srtp(c->decoder, zq_srtp_profile_from_message(k.profile), keyed ? block->data : nullptr,
                              keyed ? block->length : 0, k.ssrc_present ? &k.ssrc : nullptr);
    }
    // Runs with or without a profile, and after set_srtp when both happen. For example, ssrc 1 and
    // packet_index 5 alone make only the index call.
    if (k.ssrc_present && k.packet_index_present)
        tuln_decoder_set_srtp_packet_index(c->decoder, k.ssrc, k.packet_index);
}

// Calls a setter only for each key given, so one message can change a single RTX setting. The
// association needs both ssrcs, so rtx_ssrc alone makes no call.
void rtx_configure(tuln_decoder* d, const mf_tuln_decoder_message_t& m)
{
    const auto& k = m.rtx_configure;
    if (k.feedback_interval_ms_present)
        tuln_decoder_rtx_set_min_feedback_interval(d, k.feedback_interval_ms);
    if (k.max_retry_present)
        tuln_decoder_rtx_set_max_retry(d, k.max_retry);
    if (k.expiration_ms_present)
        tuln_decoder_rtx_set_expiration(d, k.expiration_ms);
    if (k.out_of_order_wait_ms_present)
        tuln_decoder_rtx_set_out_of_order_wait(d, k.out_of_order_wait_ms);
    if (k.max_nack_packets_present)
        tuln_decoder_rtx_set_max_nack_packets(d, k.max_nack_packets);
    if (k.rtx_ssrc_present && k.orig_ssrc_present)
        tuln_decoder_rtx_set_ssrc_association(d, k.rtx_ssrc, k.orig_ssrc);
}

// number is the grammar's result for m, and only that message's union member is read. Zero has no
// case because the enumeration starts at 1.
void apply(mf_tuln_decoder_context_t* c, uint32_t number, const mf_tuln_decoder_message_t& m, mf_data_block_t* block)
{
    tuln_decoder* d = c->decoder;
    switch (number) {
    case MF_TULN_DECODER_RTP_TUNNEL: {
        const auto& k = m.rtp_tunnel;
        // No virtual_id picks the generic slot, and no dest_id writes 0, so a repeat without
        // dest_id clears an earlier destination. tunnel turns on either way.
        c->vid_dest[k.virtual_id_present ? k.virtual_id : MF_TULN_GENERIC_DEST] = k.dest_id_present ? k.dest_id : 0;
        c->tunnel = true;
        break;
    }
    case MF_TULN_DECODER_SRTP_CONFIGURE:
        srtp_configure(c, m, block);
        break;
    case MF_TULN_DECODER_SRTP_RESET:
        tuln_decoder_clear_srtp(d);
        break;
    case MF_TULN_DECODER_ROC_RETRY_ENABLE:
        tuln_decoder_roc_retry_enable(d, m.roc_retry_enable.max_retries, m.roc_retry_enable.max_ssrcs,
                                      m.roc_retry_enable.grace_time_ms);
        break;
    case MF_TULN_DECODER_FEC_ENABLE:
        tuln_decoder_fec_enable(d, m.fec_enable.fec_payload_type);
        break;
    case MF_TULN_DECODER_FEC_DISABLE:
        tuln_decoder_fec_disable(d);
        break;
    case MF_TULN_DECODER_RTX_ENABLE:
        tuln_decoder_rtx_enable(d, m.rtx_enable.rtx_payload_type,
                                m.rtx_enable.associated_payload_type_present ? m.rtx_enable.associated_payload_type
                                                                             : kNoAssociatedPayloadType);
        break;
    case MF_TULN_DECODER_RTX_CONFIGURE:
        rtx_configure(d, m);
        break;
    case MF_TULN_DECODER_RTX_DISABLE:
        tuln_decoder_rtx_disable(d);
        break;
    case MF_TULN_DECODER_VIRTUAL_ID_EXTENSION:
        // ID 0, which is also what a message without ID gives in the test, turns the extension
        // off.
        if (m.extension.id != 0)
            tuln_decoder_virtual_id_enable(d, m.extension.id);
        else
            tuln_decoder_virtual_id_disable(d);
        break;
    case MF_TULN_DECODER_RUD_DEMUX:
        // Only the word yes (1) enables; no, an unknown word or an absent key disables.
        tuln_decoder_rud_demux_enable(d, m.rud_demux.enabled == 1);
        break;
    case MF_TULN_DECODER_TULN_EXTENSION:
        // version defaults to 1 when absent; ID 0 disables whatever the version.
        if (m.tuln_extension.id != 0)
            tuln_decoder_timestamp_enable(d, m.tuln_extension.id,
                                          m.tuln_extension.version_present ? m.tuln_extension.version : 1);
        else
            tuln_decoder_timestamp_disable(d);
        break;
    case MF_TULN_DECODER_JSON_REPORT_ENABLE:
        // The object's flag is set before the library is told, and nothing here clears it.
        c->json_reports = true;
        tuln_decoder_json_report_enable(d);
        break;
    case MF_TULN_DECODER_VIDEO_FRAMEMARKING_EXTENSION:
        // Unlike virtual_id_extension, ID 0 here makes no call at all, and no disable is issued.
        if (m.extension.id != 0)
            tuln_decoder_video_framemarking_enable(d, m.extension.id);
        break;
    case MF_TULN_DECODER_AUDIO_LEVEL_EXTENSION:
        if (m.extension.id != 0)
            tuln_decoder_audio_level_enable(d, m.extension.id);
        break;
    case MF_TULN_DECODER_INITIATE_KEYFRAME_REQUEST:
        // c is passed as the callback's context, so mf_tuln_send_key_frame_request receives this
        // object's state.
        tuln_decoder_initiate_keyframe_request(d, c, m.initiate_keyframe_request.vid, mf_tuln_send_key_frame_request);
        break;
    case MF_TULN_DECODER_RTP_OUTPUT_CONFIGURE:
        // The cast keeps the low 16 bits: output_index 70000 becomes 70000 - 65536 = 4464.
        tuln_decoder_configure_output_with_index(
            d, uint16_t(m.rtp_output_configure.output_index),
            m.rtp_output_configure.virtual_id_present ? int16_t(m.rtp_output_configure.virtual_id) : kNoVirtualId);
        break;
    // Also reached by any parse result that has no case; nothing is applied.
    default:
        mf_errorf(c->framework, c->handle, "Unrecognised tuln decoder message.\n");
        break;
    }
}

} // namespace

// Without state, nothing is parsed. The "ok" activity text appears only once apply returns, so a
// call that never returns leaves the first text. block may be null.
void mf_tuln_decoder_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                     mf_data_block_t* block)
{
    auto* c = static_cast<mf_tuln_decoder_context_t*>(object->state);
    if (c == nullptr)
        return;
    set_activity(object, "tuln_decoder_process_message");
    mf_tuln_decoder_message_t m;
    apply(c, mf_process_tuln_decoder_message(ctx, c->handle, &m, text, length), m, block);
    set_activity(object, "tuln_decoder_process_message ok");
}
