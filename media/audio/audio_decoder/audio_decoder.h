/*
 * Declares the decoder state and its C interface. A caller creates a decoder, registers payload
 * types in a fixed table with audio_decoder_configure, feeds packets through
 * audio_decoder_packet_rx and drives output with audio_decoder_process. It then reads outputs by
 * index and pulls text, JSON or energy reports. The rx, slots and rx_names arrays are indexed by
 * stream type, and index 0 is the main media stream that the reports read. Interval statistics
 * build up between reports and are cleared when a report is taken with reset, while cumulative
 * counters such as codec_changes and late_skipped persist. Each callback is a plain function
 * pointer stored beside a void* user value.
 */
#pragma once
// Audio decoder: one received RTP audio stream into audio frames. Three
// receivers (media, comfort noise, telephone events) each with a codec slot
// chosen at the first packet of a payload type; concealment of gaps and late
// packets, RFC 6464 levels, CSRCs, lip sync, recordings and reports. Runs on
// one framework worker at a time and takes no locks of its own.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "media/audio/audio_encoder/audio_codec.h"
#include "media/audio/audio_encoder/audio_power_array.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/audio/include/audio_connection.h"
#include "media/media_common/encryption/srtp_context.h"
#include "media/media_common/histogram/interval_counts.h"
#include "media/media_common/include/zq_trace_stuff.h"
#include "media/media_common/misc/dtmf_validation.h"
#include "media/media_common/misc/lipsync.h"
#include "media/media_common/rtp/rtp_packet.h"

struct media_environment;
struct media_block_allocator;
struct media_clock;
struct rtp_rx;
struct rtp_file_writer;
struct wav_writer_t;

// Capacity of pt_table, so at most 32 payload types can be configured at once;
// audio_decoder_configure reports failure past that.
#define AUDIO_DECODER_PAYLOAD_TYPES 32
#define AUDIO_DECODER_POWER_VALUES 31
#define AUDIO_DECODER_STARTUP_RUNS 10

// Callback signatures; each setter stores the function together with the user pointer the caller
// gives it.
typedef void (*audio_decoder_dtmf_fn)(void* user, char digit);
typedef void (*audio_decoder_recording_fn)(void* user, int16_t* samples, int num_samples, int sample_rate);
typedef void (*audio_decoder_link_data_fn)(void* user, int output_index, uint8_t* data, int length);
typedef void (*audio_decoder_rfc2833_fn)(void* user, rfc2833_event_t* event);
typedef void (*audio_decoder_raw_data_fn)(void* user, uint8_t* packet, unsigned length);
typedef void (*audio_decoder_loss_mask_fn)(void* user, uint16_t sequence, uint16_t mask);

// Node of the singly linked list headed by outputs; index identifies the output among the
// decoder's outputs.
struct audio_decoder_output_record
{
    int index;
    audio_decoder_output_record* next;
    audio_output_t output;
};

// Codec bound to one receiver: fns is the codec's function table and context its instance, used
// together, for example, for the stats control call. A payload_type of 255 means unbound, and the
// clock fix-up writes 255 into the main slot to drop its binding.
struct audio_decoder_slot
{
    audio_codec_info_t info;
    const audio_codec_fns_t* fns;
    void* context;
    uint8_t payload_type;  // 255 = none
};

// One configured payload type and its codec info; the clock fix-up rewrites info.rtp_clock_rate in
// place while it is active and restores it afterwards.
struct audio_decoder_pt_entry
{
    uint8_t payload_type;  // 255 = free
    audio_codec_info_t info;
};

struct ls_link_v2a_t
{
    ls_ts_t video_sender;
    ls_ts_t video_render;
};

struct audio_decoder_t
{
    media_environment* environment;
    media_block_allocator* allocator;
    audioframe_allocator_cache_t* cache;
    audioframe_context_t* afc;
    media_clock* clock;
    // Receivers indexed by stream type. rx[0] supplies the measured clock rate, the drop count and
    // the RTP report; rx[1] and rx[2] supply the received counts subtracted from those drops.
    rtp_rx* rx[MAX_AUDIO_STREAM_TYPE];
    audio_decoder_output_record* outputs;
    // Parallel to rx: slots[i] decodes what rx[i] receives.
    audio_decoder_slot slots[MAX_AUDIO_STREAM_TYPE];
    bool comfort_noise_active;
    bool discontinuity_pending;
    uint16_t rfc6464_id;

    uint32_t concealed_since_decode;
    uint32_t reset_lateness_ms;
    uint32_t jitter_tolerance_ms;
    uint32_t last_decoded_ticks;
    // The clock fix-up only looks for a mismatch when this is 90000 or 32000.
    uint32_t main_rtp_clock_rate;
    uint32_t current_ssrc;
    uint32_t next_timestamp;

    // statistics
    uint32_t runs;
    uint32_t outputs_served;
    uint32_t report_count;
    uint32_t frames_total;
    uint32_t largest_packet;
    // Valid only while energy_max_valid is set; when no value is valid the JSON report gives -44.0
    // for both extremes.
    float energy_max;
    float energy_min;
    bool energy_max_valid;
    bool energy_min_valid;
    uint32_t octets_received;
    // 16-bit interval count; each JSON report adds it into frames_total, and clearing the interval
    // sets it back to zero.
    uint16_t frames_decoded;
    uint32_t output_overflow;
    uint32_t codec_changes;
    uint32_t timestamp_resets;
    // Printed in the text report only when the matching valid flag is set and the value is
    // nonzero.
    uint32_t jitter_min;
    uint32_t jitter_max;
    bool jitter_min_valid;
    bool jitter_max_valid;
    uint32_t late_skipped;
    uint32_t concealment_requests;
    uint32_t cn_packets;
    uint32_t cn_outputs;
    uint32_t dtmf_packets;
    uint32_t concealment_gaps;
    // Times in 90 kHz ticks for the current interval; the text report casts them to int.
    uint64_t decoded_time_90k;
    uint64_t concealed_time_90k;
    uint64_t dtx_concealed_time_90k;
    uint64_t dtx_accumulator_90k;
    // Histogram of concealment lengths whose bounds come from
    // audio_decoder_set_concealment_duration_intervals; the text report prints one count per
    // interval.
    interval_counts_t concealment_durations;

    // clock-rate fix-up
    uint8_t fixup_payload_type;  // 255 = none
    // While active this is 48000 or 21333, the rate the main payload type's table entry has been
    // switched to.
    uint32_t fixup_rate;         // 0 = none
    // The entry's rate before the fix-up, restored once the measured rate comes back within 10% of
    // it.
    uint32_t fixup_configured_rate;

    uint32_t stream_id;

    // RFC 6464
    uint32_t silence_run;
    bool silent_by_level;
    bool level_present;
    bool level_is_muted;
    float level_energy;

    audio_subchannel_t subchannel_filter;
    uint32_t trace_flag;
    int last_channels;

    bool dtmf_detect;
    bool dtmf_suppress;
    audio_decoder_dtmf_fn dtmf_fn;
    void* dtmf_user;
    audio_decoder_recording_fn recording_fn;
    void* recording_user;
    audio_decoder_link_data_fn link_data_fn;
    void* link_data_user;
    audio_decoder_rfc2833_fn rfc2833_fn;
    void* rfc2833_user;
    audio_decoder_raw_data_fn raw_fn;
    void* raw_user;
    bool raw_mode;
    bool rud_switch;

    DtmfValidation* dtmf_validation;
    wav_writer_t* wav;
    rtp_file_writer* capture;
    bool capture_after_decryption;
    rtp_file_writer* config_capture;

    bool linked;
    bool master;
    uint64_t link_id;
    // Printed as the last field of the DecoderLink report line when linked is set.
    uint8_t last_target_result;

    lipsync_t lipsync;
    ls_ts_t target;
    uint64_t last_lipsync_ms;

    // A payload_type of 255 marks a free entry; lookups skip free entries, so 255 never matches.
    audio_decoder_pt_entry pt_table[AUDIO_DECODER_PAYLOAD_TYPES];
    zq_trace_stuff trace;
    char name[64];
    // Names of the receivers after the decoder's, so that each one's log
    // lines (a context failing authentication) say whose they are.
    char rx_names[MAX_AUDIO_STREAM_TYPE][80];

    uint8_t csrc_count;
    // Holds up to 16 CSRCs, the first csrc_count of them in use. The energy report lists them, and
    // the JSON report's csi is csrc[0], or 0 when none.
    uint32_t csrc[16];
    uint32_t csrc_override;
    // The energy report prints this value.
    float last_energy;
    bool mean_square_enabled;
    audio_power_array power;
    // Sequence number of JSON reports; each report takes the current value and then increments it,
    // so the first report carries 0.
    uint32_t json_reports;
    int last_connections;
};

audio_decoder_t* audio_decoder_create(media_environment* env, const char* name);
void audio_decoder_destroy(audio_decoder_t* dec);
audio_output_t* audio_decoder_get_output(audio_decoder_t* dec, int index);
// False when the payload type table is full.
bool audio_decoder_configure(audio_decoder_t* dec, uint8_t payload_type, const audio_codec_info_t* info);
void audio_decoder_packet_rx(audio_decoder_t* dec, rtp_packet_t* packet);
void audio_decoder_process(audio_decoder_t* dec, int mode);
uint32_t audio_decoder_num_packets(audio_decoder_t* dec);
uint16_t audio_decoder_get_frames_decoded(audio_decoder_t* dec);
void record_frame_size(audio_decoder_t* dec, const rtp_packet_t* packet);
// RTP ticks produced, 0 when nothing was produced.
uint32_t audio_decoder_decode_buffer(audio_decoder_t* dec, const uint8_t* payload, int bytes, bool conceal, bool fec);

// settings
void audio_decoder_set_srtp(audio_decoder_t* dec, uint32_t ssrc, bool wildcard, zq_srtp_profile_t profile,
                            const uint8_t* key, uint32_t key_len);
void audio_decoder_set_srtp_roc(audio_decoder_t* dec, uint32_t ssrc, uint32_t roc);
void audio_decoder_clear_srtp(audio_decoder_t* dec);
void audio_decoder_roc_retry_enable(audio_decoder_t* dec, uint32_t max_retries, uint32_t grace_time_ms,
                                    uint32_t max_ssrcs);
void audio_decoder_set_loss_mask_report(audio_decoder_t* dec, audio_decoder_loss_mask_fn fn, void* user);
void audio_decoder_enable_high_misorder(audio_decoder_t* dec, bool on);
void audio_decoder_set_high_latency_threshold(audio_decoder_t* dec, uint32_t ms);
void audio_decoder_set_jitter_tolerance_ms(audio_decoder_t* dec, uint32_t ms);
void audio_decoder_set_reset_lateness_threshold_ms(audio_decoder_t* dec, uint32_t ms);
void audio_decoder_set_diagnostics_enabled(audio_decoder_t* dec, bool on, uint64_t object_id);
void audio_decoder_set_trace(audio_decoder_t* dec, const zq_trace_stuff* trace);
void audio_decoder_set_audioframe_trace(audio_decoder_t* dec, bool on);
void audio_decoder_set_rfc6464_id(audio_decoder_t* dec, uint16_t id);
void audio_decoder_set_csrc_override(audio_decoder_t* dec, uint32_t csrc);
void audio_decoder_set_subchannel_filter(audio_decoder_t* dec, audio_subchannel_t subchannel);
void audio_decoder_set_concealment_duration_intervals(audio_decoder_t* dec, int n, const uint32_t* bounds);
void audio_decoder_enable_mean_square_pow(audio_decoder_t* dec, bool on);
void audio_decoder_rud_configure(audio_decoder_t* dec, bool on);
void audio_decoder_link(audio_decoder_t* dec, bool master, uint64_t link_id);
void audio_decoder_lipsync_link(audio_decoder_t* dec, const uint8_t* data, int data_len, bool match, uint32_t ssrc);
void audio_decoder_set_lipsync(audio_decoder_t* dec, uint64_t ntp, uint32_t rtp_timestamp, int unused, bool enabled);
uint32_t audio_decoder_lipsync_get_debug(audio_decoder_t* dec, char* buf, uint32_t size);
void audio_decoder_lipsync(audio_decoder_t* dec);
void audio_decoder_dtmf_detection(audio_decoder_t* dec, audio_decoder_dtmf_fn fn, void* user, bool detect,
                                  bool suppress, int unused);
void audio_decoder_set_recording_callback(audio_decoder_t* dec, void* user, audio_decoder_recording_fn fn);
// Base names in the media debug directory; each starts only when the media
// configuration's "recording" switch is on. Null or empty stops.
bool audio_decoder_record_output_audio(audio_decoder_t* dec, const char* name);
bool audio_decoder_record_rtp(audio_decoder_t* dec, const char* name, bool after_decryption);
void audio_decoder_rfc2833_event(audio_decoder_t* dec, audio_decoder_rfc2833_fn fn, void* user);
void audio_decoder_enable_rawdata_cb(audio_decoder_t* dec);
void audio_decoder_set_raw_data_callback(audio_decoder_t* dec, void* user, audio_decoder_raw_data_fn fn);
void audio_decoder_set_lipsync_link_data_callback(audio_decoder_t* dec, void* user, audio_decoder_link_data_fn fn);
void audio_decoder_set_main_current_fns(audio_decoder_t* dec, const audio_codec_fns_t* fns);
void audio_decoder_set_agc_enabled(audio_decoder_t* dec, bool on);
void audio_decoder_set_qoem_report_enabled(audio_decoder_t* dec, bool on);
void audio_decoder_set_qoem_async_module(audio_decoder_t* dec, void* module);

// reports
uint32_t audio_decoder_get_report(audio_decoder_t* dec, char* buf, uint32_t size, bool reset);
void audio_decoder_get_json_report(audio_decoder_t* dec, nlohmann::json& out, bool reset);
uint32_t audio_decoder_get_energy_report(audio_decoder_t* dec, char* buf, uint32_t size);
uint32_t audio_decoder_get_qoem_report(audio_decoder_t* dec, char* buf, uint32_t size);
void audio_decoder_reset_report(audio_decoder_t* dec);
// Besides returning the count, this calls rtp_rx_report_reset on rx[1] and rx[2], so the text
// report has the same side effect.
uint32_t get_packets_lost(audio_decoder_t* dec);
