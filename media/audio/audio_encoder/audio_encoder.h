#pragma once
// Audio encoder: audio frames into RTP packets through a codec adapter (or a
// shared encoder), with RFC 6464 levels, in-band and RFC 2833 DTMF, CSRC,
// lip-sync values and the rud activity byte. Input 0 runs through a
// resampler into a FIFO of audio to encode; input 1 is a resynchronising FIFO
// whose audio is added to each packet. Runs on one framework worker.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "media/audio/audio_encoder/audio_codec.h"
#include "media/audio/audio_encoder/audio_power_array.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/audio/include/audio_connection.h"
#include "media/media_common/include/zq_trace_stuff.h"

struct media_environment;
struct media_block_allocator;
struct media_clock;
struct rtp_packet_builder;
struct resampler_t;
struct audiofifo_t;
struct audio_resync_fifo_t;
struct audio_shared_encoder_t;

#define AUDIO_ENCODER_MAX_DIGITS 64
#define AUDIO_ENCODER_MAX_ROUNDS 16
#define AUDIO_ENCODER_PAYLOAD_ROOM 1024
#define AUDIO_ENCODER_POWER_VALUES 21

struct audio_encoder_inband_dtmf
{
    char digits[AUDIO_ENCODER_MAX_DIGITS];
    int count;
    int duration_ms;
    int gap_ms;
    int pause_ms;
    int samples_done;
    int tone[4];
    audio_subchannel_t subchannel;
};

struct audio_encoder_rfc2833_job
{
    char digits[AUDIO_ENCODER_MAX_DIGITS];
    int count;
    int index;
    int packets_per_event;
    int packets_sent;
    bool started;  // the current character's start and end are set
    int pause_ms;
    int duration_ms;
    int gap_ms;
    uint32_t event_start;
    uint32_t event_end;
};

struct audio_encoder_t
{
    media_environment* environment;
    media_block_allocator* allocator;
    media_clock* clock;
    audioframe_context_t* afc;
    audioframe_allocator_cache_t* cache;
    rtp_packet_builder* builder;

    audio_codec_info_t info;
    const audio_codec_fns_t* fns;
    void* context;
    audio_shared_encoder_t* shared;

    resampler_t* resampler;
    audio_resync_fifo_t* mixed;
    audiofifo_t* fifo;

    int samples_per_packet;
    float packet_ms;
    uint16_t packet_loss;
    int channels;
    int fewer_channel_frames;

    bool rtp_timestamp_differs;
    bool rud_switch;
    bool rud_active;
    bool activity_override;
    uint8_t activity_value;
    float activity_energy;

    uint32_t rtp_clock_rate;
    uint32_t sample_rate;
    uint32_t next_timestamp;

    uint64_t render_ntp;
    int64_t uncompensated_delay;

    uint32_t shared_streak;
    uint32_t shared_success;
    uint16_t rfc6464_id;
    audio_encoder_inband_dtmf inband;
    audio_encoder_rfc2833_job rfc2833;
    uint8_t rfc2833_payload_type;  // 255 = none
    uint32_t rfc2833_clock_rate;

    uint32_t wrong_sample_rate;
    uint32_t input_not_used;
    float min_energy;
    float max_energy;
    uint64_t last_noisy_ms;
    audio_power_array power;

    zq_trace_stuff trace;
    char name[64];
    bool mean_square_enabled;
    bool send_csrc;
    int last_payload_length;
};

audio_encoder_t* audio_encoder_create(media_environment* env, rtp_packet_builder* builder, const char* name);
void audio_encoder_destroy(audio_encoder_t* enc);
audio_input_t* audio_encoder_get_input(audio_encoder_t* enc, uint16_t index);
void audio_encoder_configure(audio_encoder_t* enc, uint8_t payload_type, const audio_codec_info_t* info);
void audio_encoder_configure_rfc2833(audio_encoder_t* enc, uint8_t payload_type, uint32_t rtp_clock_rate);
void audio_encoder_process(audio_encoder_t* enc);
void audio_encoder_set_throttle(audio_encoder_t* enc, uint16_t level);
void audio_encoder_set_packet_loss_hint(audio_encoder_t* enc, unsigned loss);
// Only 0-9 * # A-D a-d and ',' are kept from digits.
void audio_encoder_dtmf_string(audio_encoder_t* enc, const char* digits, int length, int character_duration_ms,
                               int character_gap_ms, int pause_ms, bool inband, int unused, int packets_per_event,
                               int tone1, int tone2, int tone3, int tone4, audio_subchannel_t subchannel);
void audio_encoder_set_rfc6464_id(audio_encoder_t* enc, uint16_t id);
void audio_encoder_set_send_csrc(audio_encoder_t* enc, bool on);
void audio_encoder_enable_mean_square_pow(audio_encoder_t* enc, bool on);
void audio_encoder_set_timestamp(audio_encoder_t* enc, uint32_t rtp_timestamp);
void audio_encoder_set_trace(audio_encoder_t* enc, const zq_trace_stuff* trace);
void audio_encoder_rud_configure(audio_encoder_t* enc, bool on, bool override, uint8_t value);

uint32_t audio_encoder_get_report(audio_encoder_t* enc, char* buf, uint32_t size, bool reset);
void audio_encoder_get_json_report(audio_encoder_t* enc, nlohmann::json& object, bool reset);
void audio_encoder_reset_report(audio_encoder_t* enc);

// The rud activity byte for a frame energy against the smoothed floor.
uint8_t audio_encoder_activity_byte(float energy, float floor);
// RFC 6464 level of a mean square (127 for silence).
uint8_t audio_encoder_rfc6464_level(float mean_square, bool flagged_silent);
