#pragma once
// AAC adapters over the FDK AAC library: the decoder (LATM, raw, and the rud
// AU-header form), the AAC-LC/LD/ELD encoder and the HE-AAC encoder.

#include <cstdint>

#include "media/audio/audio_encoder/audio_codec.h"

struct AAC_DECODER_INSTANCE;
struct AACENCODER;

struct aac_decoder_t
{
    audioframe_context_t* frame_context;
    AAC_DECODER_INSTANCE* hAacDecoder;
    int32_t frame_size;
    int32_t sample_rate;
    uint32_t payloads;
    uint32_t frames_ok;
    uint32_t frames_bad_length;
    uint32_t frames_error;
    int32_t output_channels;
    int32_t stream_channels;
    bool configured;
    bool rud;
    bool raw32k;
    bool multichannel;
    // The transport buffer is cleared before the next payload only after a
    // decode error: clearing it every time forgets the LATM stream's
    // configuration, and frames that do not repeat it then fail.
    bool clear_pending;
    char name[64];
};

struct aac_encoder_t
{
    audioframe_context_t* frame_context;
    AACENCODER* hAacEncoder;
    bool reinit;
    bool multichannel;
    int32_t sample_rate;
    int32_t bit_rate;
    int32_t channels;
    int32_t aot;
    int32_t frame_size_ms;
    int32_t frame_size;
    bool rud;
    bool he_aac;
    char name[64];
};

// Decoder payloads larger than this are refused by the library's input buffer.
#define AAC_DECODER_MAX_PAYLOAD 32768

void zq_aac_library_start();
void* zq_aac_decoder_create(const audio_codec_info_t* info);
void zq_aac_decode_internal(aac_decoder_t* dec, const uint8_t* in, int bytes, int* in_used, int channels, int16_t* out,
                            int out_bytes, int* out_used);
audioframe_t* zq_aac_decode_frame(void* context, const uint8_t* payload, int bytes, int* in_used);

void* zq_aac_encoder_create(const audio_codec_info_t* info);
void* zq_he_aac_encoder_create(const audio_codec_info_t* info);
void zq_aac_encoder_destroy(void* context);
void zq_aac_encoder_control(void* context, audio_codec_control_t* control);
// Encodes whole granules of 16-bit interleaved input; returns through the used counts.
void zq_aac_encode_internal(aac_encoder_t* enc, const int16_t* samples, int bytes, int* in_used, int channels,
                            uint8_t* out, int out_bytes, int* out_used);
void zq_aac_encode_frame(void* context, audioframe_t* frame, uint8_t* out, int out_size, int* out_used);
