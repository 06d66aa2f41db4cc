// The "audio_decoder" control vocabulary as grammar tables.
#include "media/media_framework/audio_decoder/mf_audio_decoder_message.h"

#include <cstddef>

#include "media/media_framework/grammar/mf_srtp_profile.h"

namespace {

using M = mf_audio_decoder_message_t;

// nullptr ends each word list. apply tests decoder_link.type against 1.
const char* const kLinkWords[] = {"sync_master", "sync_slave", nullptr};
// The parsed word value is turned into a subchannel by subchannel() in apply.
const char* const kSubchannelWords[] = {"none", "left", "centre", "right", "aux", nullptr};

// The codec name is not a key; it arrives as the message's text argument. The default of 255 for
// payload_type is what configure treats as "not set". max_channels is parsed as 32 bits, and
// configure keeps only its low byte.
const mf_key_t kConfigure[] = {
    MF_KEY_D(M, "payload_type", MF_KEY_U8, configure.payload_type, 255),
    MF_KEY_P(M, "bit_rate", MF_KEY_U32, configure.bit_rate, configure.bit_rate_present),
    MF_KEY_P(M, "frame_size_ms", MF_KEY_U16, configure.frame_size_ms, configure.frame_size_ms_present),
    MF_KEY_P(M, "frames_per_rtp_packet", MF_KEY_U16, configure.frames_per_rtp_packet,
             configure.frames_per_rtp_packet_present),
    MF_KEY_P(M, "rtp_clock_rate", MF_KEY_U32, configure.rtp_clock_rate, configure.rtp_clock_rate_present),
    MF_KEY_WP(M, "rud_audio_activity_byte", configure.rud_audio_activity_byte,
              configure.rud_audio_activity_byte_present, mf_yes_no_words),
    MF_KEY_P(M, "max_channels", MF_KEY_U32, configure.max_channels, configure.max_channels_present),
    MF_KEY_WP(M, "mean_square_pow_enabled", configure.mean_square_pow_enabled,
              configure.mean_square_pow_enabled_present, mf_no_yes_words),
    MF_KEY_WP(M, "conceal_with_silence", configure.conceal_with_silence, configure.conceal_with_silence_present,
              mf_no_yes_words),
};

// The SSRC is written in hex. packet_index is parsed as 64 bits, and srtp_configure prefers it
// over roc when both are present.
const mf_key_t kSrtpConfigure[] = {
    MF_KEY_P(M, "ssrc", MF_KEY_U32_HEX, srtp_configure.ssrc, srtp_configure.ssrc_present),
    MF_KEY_WP(M, "profile", srtp_configure.profile, srtp_configure.profile_present, mf_srtp_profile_words),
    MF_KEY_P(M, "roc", MF_KEY_U32, srtp_configure.roc, srtp_configure.roc_present),
    MF_KEY_P(M, "packet_index", MF_KEY_U64, srtp_configure.packet_index, srtp_configure.packet_index_present),
};

// The key is spelled "ID" in capitals.
const mf_key_t kRfc6464[] = {MF_KEY(M, "ID", MF_KEY_U16, rfc6464.id)};

// max_retries has no default, unlike the other two keys.
const mf_key_t kRocRetry[] = {
    MF_KEY(M, "max_retries", MF_KEY_U32, roc_retry_enable.max_retries),
    MF_KEY_D(M, "grace_time_ms", MF_KEY_U32, roc_retry_enable.grace_time_ms, 5000),
    MF_KEY_D(M, "max_ssrcs", MF_KEY_U32, roc_retry_enable.max_ssrcs, 16),
};

const mf_key_t kLossMask[] = {MF_KEY_W(M, "enabled", report_rtp_loss_mask.enabled, mf_yes_no_words)};

const mf_key_t kDtmf[] = {
    MF_KEY_W(M, "detection_enabled", dtmf_detection.detection_enabled, mf_yes_no_words),
    MF_KEY_W(M, "suppression_enabled", dtmf_detection.suppression_enabled, mf_yes_no_words),
    MF_KEY_W(M, "suppression_delay", dtmf_detection.suppression_delay, mf_yes_no_words),
};

const mf_key_t kAudioProcessing[] = {MF_KEY_WP(M, "agc_enabled", audio_processing.agc_enabled,
                                               audio_processing.agc_enabled_present, mf_yes_no_words)};

// If omitted, recording runs at 16000 Hz for at most 5000 ms, with remove_start_silence at 0.
const mf_key_t kRecordStart[] = {
    MF_KEY(M, "blob_handle", MF_KEY_U64, record_to_wav_blob_start.blob_handle),
    MF_KEY_D(M, "sample_rate", MF_KEY_U32, record_to_wav_blob_start.sample_rate, 16000),
    MF_KEY_D(M, "max_length_milliseconds", MF_KEY_U32, record_to_wav_blob_start.max_length_milliseconds, 5000),
    MF_KEY_WD(M, "remove_start_silence", record_to_wav_blob_start.remove_start_silence, mf_yes_no_words, 0),
};

const mf_key_t kRecordRtp[] = {MF_KEY_W(M, "post_decrypt", record_rtp.post_decrypt, mf_yes_no_words)};

// All three numbers are hex. uid is parsed as 64 bits, but apply passes it on as an int.
const mf_key_t kRtcpLipsync[] = {
    MF_KEY(M, "ntp_time", MF_KEY_U64_HEX, rtcp_lipsync.ntp_time),
    MF_KEY(M, "rtp_time", MF_KEY_U32_HEX, rtcp_lipsync.rtp_time),
    MF_KEY(M, "uid", MF_KEY_U64_HEX, rtcp_lipsync.uid),
    MF_KEY_W(M, "lipsync_enabled", rtcp_lipsync.lipsync_enabled, mf_yes_no_words),
};

const mf_key_t kLipsyncLink[] = {
    MF_KEY_P(M, "ssrc", MF_KEY_U32_HEX, lipsync_link.ssrc, lipsync_link.ssrc_present)};

const mf_key_t kDiagnostics[] = {MF_KEY_W(M, "enabled", diagnostics.enabled, mf_yes_no_words)};
const mf_key_t kQoem[] = {MF_KEY_W(M, "enabled", qoem_report.enabled, mf_yes_no_words)};

// json_reports defaults to 1 and records whether the word was present. apply only changes
// json_reports when the word was given.
const mf_key_t kBehaviour[] = {MF_KEY_WDP(M, "json_reports", behaviour.json_reports, behaviour.json_reports_present,
                                          mf_yes_no_words, 1)};

// Each key has its own presence flag, but trace() reads the mask only when enabled is yes.
const mf_key_t kTrace[] = {
    MF_KEY_WP(M, "enabled", trace.enabled, trace.enabled_present, mf_yes_no_words),
    MF_KEY_P(M, "mask", MF_KEY_U32_HEX, trace.mask, trace.mask_present),
    MF_KEY_WP(M, "audioframe_trace", trace.audioframe_trace, trace.audioframe_trace_present, mf_yes_no_words),
};

const mf_key_t kDecoderLink[] = {
    MF_KEY_W(M, "type", decoder_link.type, kLinkWords),
    MF_KEY(M, "uid", MF_KEY_U64_HEX, decoder_link.uid),
};

const mf_key_t kDecoderFilter[] = {MF_KEY_W(M, "subchannel", decoder_filter.subchannel, kSubchannelWords)};

// The energy report interval defaults to 200 ms when omitted.
const mf_key_t kReportEnergy[] = {
    MF_KEY_D(M, "interval_milliseconds", MF_KEY_U32, report_energy.interval_milliseconds, 200)};

const mf_key_t kCsrcOverride[] = {MF_KEY(M, "csrc", MF_KEY_U32, csrc_override.csrc)};

// Up to MF_AUDIO_DECODER_MAX_BOUNDARIES values are stored, with the count set alongside; apply
// passes count + 1.
const mf_key_t kConcealment[] = {MF_KEY_LIST(M, "boundaries", concealment_duration_intervals.boundaries,
                                             concealment_duration_intervals.count, MF_AUDIO_DECODER_MAX_BOUNDARIES)};

const mf_key_t kRtpRxConfig[] = {
    MF_KEY_WP(M, "enable_high_misorder", rtp_rx_config.enable_high_misorder,
              rtp_rx_config.enable_high_misorder_present, mf_yes_no_words),
    MF_KEY_P(M, "high_latency_threshold_ms", MF_KEY_U32, rtp_rx_config.high_latency_threshold_ms,
             rtp_rx_config.high_latency_threshold_ms_present),
    MF_KEY_P(M, "jitter_tolerance_ms", MF_KEY_U32, rtp_rx_config.jitter_tolerance_ms,
             rtp_rx_config.jitter_tolerance_ms_present),
};

const mf_key_t kRtpTimestampConfig[] = {
    MF_KEY_P(M, "reset_lateness_threshold_ms", MF_KEY_U32, rtp_timestamp_config.reset_lateness_threshold_ms,
             rtp_timestamp_config.reset_lateness_threshold_ms_present)};

// Yields the array and its element count, so it only works on a real array, never on a pointer.
#define KEYS(k) k, uint32_t(sizeof(k) / sizeof(k[0]))
#define NO_ARGUMENT MF_ARGUMENT_NONE, 0, nullptr
// The offset tells the parser which char* field of the message receives the trailing text.
#define TEXT_ARGUMENT(f) MF_ARGUMENT_TEXT, int32_t(offsetof(M, f)), nullptr

// Entries given nullptr, 0 accept no keys. record_output_audio takes only its path text, and
// srtp_reset, record_to_wav_blob_stop and data_callback take nothing at all.
const mf_message_vocabulary_t kMessages[] = {
    {"configure", KEYS(kConfigure), TEXT_ARGUMENT(configure.codec)},
    {"srtp_configure", KEYS(kSrtpConfigure), NO_ARGUMENT},
    {"rfc6464", KEYS(kRfc6464), NO_ARGUMENT},
    {"srtp_reset", nullptr, 0, NO_ARGUMENT},
    {"roc_retry_enable", KEYS(kRocRetry), NO_ARGUMENT},
    {"report_rtp_loss_mask", KEYS(kLossMask), NO_ARGUMENT},
    {"dtmf_detection", KEYS(kDtmf), NO_ARGUMENT},
    {"audio_processing", KEYS(kAudioProcessing), NO_ARGUMENT},
    {"record_to_wav_blob_start", KEYS(kRecordStart), NO_ARGUMENT},
    {"record_to_wav_blob_stop", nullptr, 0, NO_ARGUMENT},
    {"record_rtp", KEYS(kRecordRtp), TEXT_ARGUMENT(record_rtp.path)},
    {"record_output_audio", nullptr, 0, TEXT_ARGUMENT(record_output_audio.path)},
    {"rtcp_lipsync", KEYS(kRtcpLipsync), NO_ARGUMENT},
    {"lipsync_link", KEYS(kLipsyncLink), NO_ARGUMENT},
    {"diagnostics", KEYS(kDiagnostics), NO_ARGUMENT},
    {"qoem_report", KEYS(kQoem), NO_ARGUMENT},
    {"behaviour", KEYS(kBehaviour), NO_ARGUMENT},
    {"trace", KEYS(kTrace), NO_ARGUMENT},
    {"decoder_link", KEYS(kDecoderLink), NO_ARGUMENT},
    {"decoder_filter", KEYS(kDecoderFilter), NO_ARGUMENT},
    {"report_energy", KEYS(kReportEnergy), NO_ARGUMENT},
    {"csrc_override", KEYS(kCsrcOverride), NO_ARGUMENT},
    {"concealment_duration_intervals", KEYS(kConcealment), NO_ARGUMENT},
    {"data_callback", nullptr, 0, NO_ARGUMENT},
    {"rtp_rx_config", KEYS(kRtpRxConfig), NO_ARGUMENT},
    {"rtp_timestamp_config", KEYS(kRtpTimestampConfig), NO_ARGUMENT},
};

} // namespace

// Holds the object type name, the message table, its length and the size of the message struct the
// parser fills.
const mf_vocabulary_t mf_audio_decoder_vocabulary = {"audio_decoder", kMessages,
                                                     uint32_t(sizeof(kMessages) / sizeof(kMessages[0])), sizeof(M)};

// Returns the parsed message number, or 0 for text that is not recognised, which process_message
// reports as an error.
uint32_t mf_process_audio_decoder_message(mf_global_context* ctx, uint64_t handle, mf_audio_decoder_message_t* m,
                                          char* text, uint32_t length)
{
    return mf_grammar_parse_for_object(&mf_audio_decoder_vocabulary, m, ctx, handle, text, length);
}
