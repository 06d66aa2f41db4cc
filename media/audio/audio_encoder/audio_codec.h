#pragma once
// Codec descriptors and adapters. Decoders and encoders never call a codec
// library directly: each library sits behind a constant table of entry points
// (audio_codec_fns) and is chosen by offering a descriptor (audio_codec_info)
// to the adapters' create entries in a fixed order.

#include <cstdint>

struct audioframe_t;
struct audioframe_context_t;

#define MAX_AUDIO_STREAM_TYPE 3
#define AUDIO_STREAM_TYPE_MEDIA 0
#define AUDIO_STREAM_TYPE_CN 1
#define AUDIO_STREAM_TYPE_RFC2833 2

// Copied by value; two records are equal only when every field is equal
// (compare with audio_codec_info_equal, never memcmp: the record has padding).
struct audio_codec_info
{
    const char* name;
    uint32_t sample_rate;
    uint32_t rtp_clock_rate;
    uint32_t bit_rate;
    float frame_size_ms;
    uint16_t frames_per_rtp_packet;
    uint16_t reserved_count;
    uint8_t stream_type_index;
    bool vad_enabled;
    uint8_t max_channels;
    bool marker_on_talkspurt;
    bool conceal_with_silence;
};
typedef audio_codec_info audio_codec_info_t;

struct audio_codec_stats
{
    uint32_t valid;
    uint32_t frames_ok;
    uint32_t frames_error;
    uint32_t frames_bad_length;
    uint32_t frames_swap_correction;
};
typedef audio_codec_stats audio_codec_stats_t;

// Zeroed before use; each request is a flag plus its value.
struct audio_codec_control
{
    uint8_t set_packet_loss;
    uint8_t set_name;
    uint8_t set_throttle;
    uint16_t packet_loss;
    uint16_t throttle_level;
    const char* name;
    uint8_t get_stats;
    audio_codec_stats_t* stats;
    uint8_t set_frame_context;
    audioframe_context_t* frame_context;
    uint8_t set_rud_mode;
    uint8_t rud_mode;
    uint8_t query_fec;
    uint8_t fec_available;
};
typedef audio_codec_control audio_codec_control_t;

typedef void* (*audio_codec_create_fn)(const audio_codec_info_t* info);
typedef void (*audio_codec_destroy_fn)(void* context);
typedef void (*audio_codec_process_fn)(void* context, const void* in, int in_bytes, int* in_used, void* out,
                                       int out_size, int* out_used);
typedef void (*audio_codec_control_fn)(void* context, audio_codec_control_t* control);
typedef audioframe_t* (*audio_codec_decode_frame_fn)(void* context, const uint8_t* payload, int bytes, int* in_used);
typedef void (*audio_codec_encode_frame_fn)(void* context, audioframe_t* frame, uint8_t* out, int out_size,
                                            int* out_used);

// Any entry may be null.
struct audio_codec_fns
{
    audio_codec_create_fn create;
    audio_codec_destroy_fn destroy;
    audio_codec_process_fn process;
    audio_codec_control_fn control;
    audio_codec_decode_frame_fn decode_frame;
    audio_codec_encode_frame_fn encode_frame;
    const char* names;
};
typedef audio_codec_fns audio_codec_fns_t;

#define AUDIO_CODEC_NUM_DECODERS 7
#define AUDIO_CODEC_NUM_ENCODERS 6

extern const audio_codec_fns_t ipp_audio_decoder_fns;
extern const audio_codec_fns_t speex_audio_decoder_fns;
extern const audio_codec_fns_t isac_audio_decoder_fns;
extern const audio_codec_fns_t aac_audio_decoder_fns;
extern const audio_codec_fns_t opus_audio_decoder_fns;
extern const audio_codec_fns_t cn_audio_decoder_fns;
extern const audio_codec_fns_t rfc2833_audio_decoder_fns;
extern const audio_codec_fns_t ipp_audio_encoder_fns;
extern const audio_codec_fns_t speex_audio_encoder_fns;
extern const audio_codec_fns_t isac_audio_encoder_fns;
extern const audio_codec_fns_t aac_audio_encoder_fns;
extern const audio_codec_fns_t opus_audio_encoder_fns;
extern const audio_codec_fns_t he_aac_audio_encoder_fns;
extern const audio_codec_fns_t rfc2833_audio_encoder_fns;
extern const audio_codec_fns_t he_aac_audio_decoder_fns;
extern const audio_codec_fns_t cn_audio_encoder_fns;

// The seven decoder adapters in selection order, one null entry, then the six
// encoder adapters.
extern const audio_codec_fns_t* const audio_codec_fns_table[14];

bool audio_codec_info_equal(const audio_codec_info_t* a, const audio_codec_info_t* b);
// Stops the process on a stream type index of 3 or more.
void audio_codec_check_info(const audio_codec_info_t* info);

// First adapter of the decoder list that accepts info; null context and fns
// when none does. The chosen adapter gets one control record with the name,
// the frame context and the rud switch.
void* create_decoder(audioframe_context_t* afc, const audio_codec_info_t* info, const audio_codec_fns_t** fns,
                     const char* name, bool rud);
// The same over the encoder list (name and frame context only).
void* create_encoder(audioframe_context_t* afc, const audio_codec_info_t* info, const audio_codec_fns_t** fns,
                     const char* name);

uint32_t audio_decoder_get_supported_codecs(char* buf, unsigned size);
uint32_t audio_encoder_get_supported_codecs(char* buf, unsigned size);
long webm_mem_allocated();
long rtv_mem_allocated();
