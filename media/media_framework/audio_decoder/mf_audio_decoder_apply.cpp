// The "audio_decoder" control messages applied to the object's engine.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"
#include "media/media_framework/audio_decoder/mf_audio_decoder.h"
#include "media/media_framework/audio_decoder/mf_audio_decoder_message.h"
#include "media/media_framework/grammar/mf_report.h"
#include "media/media_framework/grammar/mf_srtp_profile.h"

namespace {

// Called by the engine with the context as user, once apply has turned on loss-mask reports. The
// SSRC comes from the context's last_ssrc and not from the callback. All three values are printed
// in hex, so sequence 300 with mask 5 reads "BaseSeq 12c" and "Mask 5".
void on_loss_mask(void* user, uint16_t sequence, uint16_t mask)
{
    mf_audio_decoder_context* c = static_cast<mf_audio_decoder_context*>(user);
    mf_report_t report;
    mf_report_begin(&report, "DecoderLossMask");
    mf_report_appendf(&report, "Ssrc %x\nBaseSeq %x\nMask %x\n", c->last_ssrc, unsigned(sequence), unsigned(mask));
    mf_report_send(c->framework, c->handle, &report);
}

// Maps a detected digit to the numeric event sent in reports. For example, '7' gives 7, '*' gives
// 10, '#' gives 11 and 'C' gives 14. Any other character, including lowercase 'a', gives -1, which
// on_dtmf reports unchanged.
int dtmf_event_code(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit == '*')
        return 10;
    if (digit == '#')
        return 11;
    if (digit >= 'A' && digit <= 'D')
        return 12 + (digit - 'A');
    return -1;
}

// Registered together with the context in the dtmf_detection case of apply. Each detected digit
// sends one report.
void on_dtmf(void* user, char digit)
{
    mf_audio_decoder_context* c = static_cast<mf_audio_decoder_context*>(user);
    mf_report_t report;
    mf_report_begin(&report, "DecoderDTMFDetected");
    mf_report_appendf(&report, "Event %d\n", dtmf_event_code(digit));
    mf_report_send(c->framework, c->handle, &report);
}

// The decoder's trace record names the framework and handle; the framework's
// trace entry takes the handle as a number.
void trace_entry(void* framework, void* handle, const char* format, ...)
{
    // Text longer than 511 characters is cut short by vsnprintf, never overrun.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The formatted text goes through "%s", so a '%' in it is not read again as a format
    // directive.
    mf_trace(framework, uint64_t(uintptr_t(handle)), "%s", text);
}

// Binding a payload type first unbinds it, so a description that no codec
// adapter takes is refused before the engine sees it.
bool has_adapter(mf_global_context* ctx, const audio_codec_info_t* info)
{
    const audio_codec_fns_t* fns = nullptr;
    // The probe decoder exists only to test creation. A non-null result counts as success,
    // whatever fns holds.
    void* probe = create_decoder(mf_get_audioframe_context(ctx), info, &fns, "audio decoder probe", false);
    if (probe == nullptr)
        return false;
    if (fns != nullptr && fns->destroy != nullptr)
        fns->destroy(probe);
    return true;
}

// Payload type 255 is the grammar's default, meaning the key was omitted. In that case nothing is
// bound, but the rud and mean-square settings below are still applied. Codec "none" unbinds the
// payload type and returns at once, so those two settings are skipped for it.
void configure(mf_audio_decoder_context* c, const mf_audio_decoder_message_t& m)
{
    const auto& k = m.configure;
    bool bind = true;
    if (k.payload_type == 255) {
        mf_errorf(c->framework, c->handle, "Payload load type not set in audio decoder configure.");
        bind = false;
    } else if (k.codec != nullptr && strcmp(k.codec, "none") == 0) {
        audio_decoder_configure(c->decoder, k.payload_type, nullptr);
        return;
    }
    // When binding was refused, the lookup is skipped, so no second error is reported.
    const audio_codec_info_t* found = bind ? mf_find_audio_codec(k.codec) : nullptr;
    if (bind && found == nullptr) {
        mf_errorf(c->framework, c->handle, "Unknown codec %s in audio decoder.", k.codec);
        bind = false;
    }
    if (bind) {
        // Overrides go onto a copy, which leaves the shared codec table entry unchanged.
        audio_codec_info_t info = *found;
        if (k.bit_rate_present)
            info.bit_rate = k.bit_rate;
        if (k.frame_size_ms_present)
            info.frame_size_ms = float(k.frame_size_ms);
        if (k.frames_per_rtp_packet_present)
            info.frames_per_rtp_packet = k.frames_per_rtp_packet;
        if (k.rtp_clock_rate_present)
            info.rtp_clock_rate = k.rtp_clock_rate;
        // Only the low byte survives, so max_channels 258 becomes 2.
        if (k.max_channels_present)
            info.max_channels = uint8_t(k.max_channels & 0xff);
        if (k.conceal_with_silence_present)
            info.conceal_with_silence = k.conceal_with_silence == 2;  // "no", "yes"
        if (!has_adapter(c->framework, &info))
            mf_errorf(c->framework, c->handle, "No decoder for codec %s in audio decoder, payload type %u not bound.",
                      k.codec, unsigned(k.payload_type));
        else if (!audio_decoder_configure(c->decoder, k.payload_type, &info))
            mf_errorf(c->framework, c->handle, "Payload type table full in audio decoder, payload type %u not bound.",
                      unsigned(k.payload_type));
    }
    // Runs whether or not the bind succeeded, including when the payload type was missing or the
    // codec unknown.
    if (k.rud_audio_activity_byte_present)
        audio_decoder_rud_configure(c->decoder, k.rud_audio_activity_byte == MF_YES);
    if (k.mean_square_pow_enabled_present)
        audio_decoder_enable_mean_square_pow(c->decoder, k.mean_square_pow_enabled != 1);  // 1 is "no"
}

// Key material is checked only when a profile is given. The rollover counter is handled separately
// below, so a message carrying just an SSRC and roc changes the counter without touching the keys.
void srtp_configure(mf_audio_decoder_context* c, const mf_audio_decoder_message_t& m, mf_data_block_t* block)
{
    const auto& k = m.srtp_configure;
    if (k.profile_present) {
        const zq_srtp_profile_t profile = zq_srtp_profile_from_message(k.profile);
        // Worked out before the branches, but used only in the length check.
        const uint32_t needed = zq_srtp_profile_key_material_length(profile);
        if (k.profile == MF_SRTP_PROFILE_OTHER || k.profile == MF_SRTP_PROFILE_NOT_GIVEN) {
            mf_errorf(c->framework, c->handle, "srtp_configure: unknown SRTP profile, keys unchanged.");
        } else if (profile == SRTP_NONE) {
            // The RTP layer never drops protection by message; nothing changes.
        } else if (block == nullptr || block->length == 0) {
            mf_errorf(c->framework, c->handle, "srtp_configure: no key material, keys unchanged.");
        } else if (block->length < needed || block->length > MF_SRTP_MAX_KEY_MATERIAL) {
            mf_errorf(c->framework, c->handle, "srtp_configure: %u bytes of key material for a profile of %u, keys unchanged.",
                      block->length, needed);
        } else {
            // Without an SSRC in the message, k.ssrc is passed as parsed and the following flag is
            // true.
            audio_decoder_set_srtp(c->decoder, k.ssrc, !k.ssrc_present, profile, block->data, block->length);
        }
    }
    // An SSRC is needed to set a counter. When both packet_index and roc are given, packet_index
    // wins, and only its low 32 bits are passed.
    if (k.ssrc_present) {
        if (k.packet_index_present)
            audio_decoder_set_srtp_roc(c->decoder, k.ssrc, uint32_t(k.packet_index));
        else if (k.roc_present)
            audio_decoder_set_srtp_roc(c->decoder, k.ssrc, k.roc);
    }
}

// The result is ignored here, because start_recording reports its own error status.
void record_start(mf_audio_decoder_context* c, const mf_audio_decoder_message_t& m)
{
    const auto& k = m.record_to_wav_blob_start;
    // 0 is the grammar default for this key, so omitting remove_start_silence turns silence
    // removal on.
    mf_audio_decoder_start_recording(c, k.blob_handle, k.sample_rate, k.max_length_milliseconds,
                                     k.remove_start_silence == 0);
}

// Enabling stores the framework, the handle and the mask (in both trace_mask and spare) and
// installs trace_entry. Disabling clears only fn. The context's trace state changes even with no
// decoder; only the engine calls below need one.
void trace(mf_audio_decoder_context* c, const mf_audio_decoder_message_t& m)
{
    const auto& k = m.trace;
    if (k.enabled_present) {
        if (k.enabled == MF_YES) {
            c->trace.context1 = c->framework;
            c->trace.context2 = reinterpret_cast<void*>(uintptr_t(c->handle));
            c->trace_mask = k.mask;
            c->trace.spare = reinterpret_cast<void*>(uintptr_t(k.mask));
            c->trace.fn = trace_entry;
        } else {
            c->trace.fn = nullptr;
        }
    }
    if (c->decoder == nullptr)
        return;
    if (k.audioframe_trace_present)
        audio_decoder_set_audioframe_trace(c->decoder, k.audioframe_trace == MF_YES);
    // Called on every trace message, including one that only disables tracing.
    audio_decoder_set_trace(c->decoder, &c->trace);
}

// Values outside 2 to 5 fall back to AUDIO_SUBCHANNEL_NORMAL.
audio_subchannel_t subchannel(uint32_t word)
{
    switch (word) {
    case 2:
        return AUDIO_SUBCHANNEL_LEFT;
    case 3:
        return AUDIO_SUBCHANNEL_CENTRE;
    case 4:
        return AUDIO_SUBCHANNEL_RIGHT;
    case 5:
        return AUDIO_SUBCHANNEL_AUX;
    default:
        return AUDIO_SUBCHANNEL_NORMAL;
    }
}

// Dispatches on the number returned by the parser. A number with no case here is ignored.
void apply(mf_audio_decoder_context* c, uint32_t number, const mf_audio_decoder_message_t& m,
           mf_data_block_t* block)
{
    audio_decoder_t* d = c->decoder;
    switch (number) {
    case MF_AUDIO_DECODER_CONFIGURE:
        configure(c, m);
        break;
    case MF_AUDIO_DECODER_SRTP_CONFIGURE:
        srtp_configure(c, m, block);
        break;
    case MF_AUDIO_DECODER_RFC6464:
        audio_decoder_set_rfc6464_id(d, m.rfc6464.id);
        break;
    case MF_AUDIO_DECODER_SRTP_RESET:
        audio_decoder_clear_srtp(d);
        break;
    case MF_AUDIO_DECODER_ROC_RETRY_ENABLE:
        // The grammar fills grace_time_ms with 5000 and max_ssrcs with 16 when they are omitted.
        audio_decoder_roc_retry_enable(d, m.roc_retry_enable.max_retries, m.roc_retry_enable.max_ssrcs,
                                       m.roc_retry_enable.grace_time_ms);
        break;
    case MF_AUDIO_DECODER_REPORT_RTP_LOSS_MASK:
        // Disabling clears both the callback and its user pointer.
        if (m.report_rtp_loss_mask.enabled == MF_YES)
            audio_decoder_set_loss_mask_report(d, on_loss_mask, c);
        else
            audio_decoder_set_loss_mask_report(d, nullptr, nullptr);
        break;
    case MF_AUDIO_DECODER_DTMF_DETECTION:
        // The callback and context are passed even when detection is turned off.
        audio_decoder_dtmf_detection(d, on_dtmf, c, m.dtmf_detection.detection_enabled == MF_YES,
                                     m.dtmf_detection.suppression_enabled == MF_YES,
                                     m.dtmf_detection.suppression_delay == MF_YES);
        break;
    case MF_AUDIO_DECODER_AUDIO_PROCESSING:
        if (m.audio_processing.agc_enabled_present)
            audio_decoder_set_agc_enabled(d, m.audio_processing.agc_enabled == MF_YES);
        break;
    case MF_AUDIO_DECODER_RECORD_TO_WAV_BLOB_START:
        record_start(c, m);
        break;
    case MF_AUDIO_DECODER_RECORD_TO_WAV_BLOB_STOP:
        printf("Stop recording\n");
        fflush(stdout);
        mf_audio_decoder_finish_recording(c);
        break;
    case MF_AUDIO_DECODER_RECORD_RTP:
        // A failure counts as an error only when a path was given, so a call with no path raises
        // no error.
        if (!audio_decoder_record_rtp(d, m.record_rtp.path, m.record_rtp.post_decrypt == MF_YES) &&
            m.record_rtp.path != nullptr)
            mf_errorf(c->framework, c->handle, "record_rtp: capture not started.");
        break;
    case MF_AUDIO_DECODER_RECORD_OUTPUT_AUDIO:
        if (!audio_decoder_record_output_audio(d, m.record_output_audio.path) && m.record_output_audio.path != nullptr)
            mf_errorf(c->framework, c->handle, "record_output_audio: capture not started.");
        break;
    case MF_AUDIO_DECODER_RTCP_LIPSYNC:
        audio_decoder_set_lipsync(d, m.rtcp_lipsync.ntp_time, m.rtcp_lipsync.rtp_time, int(m.rtcp_lipsync.uid),
                                  m.rtcp_lipsync.lipsync_enabled == MF_YES);
        break;
    case MF_AUDIO_DECODER_LIPSYNC_LINK:
        // The record must be exactly 64 bytes. When no block is attached, the error reports 0
        // bytes.
        if (block == nullptr || block->length != 64)
            mf_errorf(c->framework, c->handle, "lipsync_link: a record of 64 bytes is needed, %u given.",
                      block != nullptr ? block->length : 0u);
        else
            audio_decoder_lipsync_link(d, block->data, int(block->length), m.lipsync_link.ssrc_present,
                                       m.lipsync_link.ssrc);
        break;
    case MF_AUDIO_DECODER_DIAGNOSTICS:
        // The flag is kept in the context as well as passed to the engine along with the handle.
        c->diagnostics = m.diagnostics.enabled == MF_YES;
        audio_decoder_set_diagnostics_enabled(d, c->diagnostics, c->handle);
        break;
    case MF_AUDIO_DECODER_QOEM_REPORT:
        audio_decoder_set_qoem_report_enabled(d, m.qoem_report.enabled == MF_YES);
        break;
    case MF_AUDIO_DECODER_BEHAVIOUR:
        if (m.behaviour.json_reports_present)
            c->json_reports = m.behaviour.json_reports == 0;  // "yes", "no" with a default
        break;
    case MF_AUDIO_DECODER_TRACE:
        trace(c, m);
        break;
    case MF_AUDIO_DECODER_DECODER_LINK:
        audio_decoder_link(d, m.decoder_link.type == 1, m.decoder_link.uid);
        break;
    case MF_AUDIO_DECODER_DECODER_FILTER:
        audio_decoder_set_subchannel_filter(d, subchannel(m.decoder_filter.subchannel));
        break;
    case MF_AUDIO_DECODER_REPORT_ENERGY:
        // Only the context field changes here; the engine is not called. The grammar default is
        // 200 ms.
        c->energy_interval_ms = m.report_energy.interval_milliseconds;
        break;
    case MF_AUDIO_DECODER_CSRC_OVERRIDE:
        audio_decoder_set_csrc_override(d, m.csrc_override.csrc);
        break;
    case MF_AUDIO_DECODER_CONCEALMENT_DURATION_INTERVALS:
        // n boundaries give n + 1 intervals, so three boundaries are passed as a count of 4.
        audio_decoder_set_concealment_duration_intervals(d, int(m.concealment_duration_intervals.count) + 1,
                                                         m.concealment_duration_intervals.boundaries);
        break;
    case MF_AUDIO_DECODER_DATA_CALLBACK:
        audio_decoder_enable_rawdata_cb(d);
        break;
    case MF_AUDIO_DECODER_RTP_RX_CONFIG:
        // The misorder flag is set on every rtp_rx_config message, but the two thresholds only
        // when given.
        audio_decoder_enable_high_misorder(d, m.rtp_rx_config.enable_high_misorder == MF_YES);
        if (m.rtp_rx_config.high_latency_threshold_ms_present)
            audio_decoder_set_high_latency_threshold(d, m.rtp_rx_config.high_latency_threshold_ms);
        if (m.rtp_rx_config.jitter_tolerance_ms_present)
            audio_decoder_set_jitter_tolerance_ms(d, m.rtp_rx_config.jitter_tolerance_ms);
        break;
    case MF_AUDIO_DECODER_RTP_TIMESTAMP_CONFIG:
        if (m.rtp_timestamp_config.reset_lateness_threshold_ms_present)
            audio_decoder_set_reset_lateness_threshold_ms(d, m.rtp_timestamp_config.reset_lateness_threshold_ms);
        break;
    default:
        break;
    }
}

} // namespace

// Parsing happens before the activity marker is set. A zero message number means the text was not
// recognised. With no state attached, a parsed message is dropped without error.
void mf_audio_decoder_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                      mf_data_block_t* block)
{
    mf_audio_decoder_context* c = static_cast<mf_audio_decoder_context*>(object->state);
    mf_audio_decoder_message_t m;
    const uint32_t number = mf_process_audio_decoder_message(ctx, object->handle, &m, text, length);
    // The marker is a static string stored atomically, so a reader on another thread always sees a
    // whole pointer.
    __atomic_store_n(&object->activity, static_cast<const char*>("audio_decoder_process_message"), __ATOMIC_RELAXED);
    if (number == 0) {
        mf_errorf(ctx, object->handle, "Unrecognised audio decoder message.\n");
    } else if (c != nullptr) {
        apply(c, number, m, block);
    }
    __atomic_store_n(&object->activity, static_cast<const char*>("audio_decoder_process_message ok"), __ATOMIC_RELAXED);
}
