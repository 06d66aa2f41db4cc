#pragma once
// Speex adapters: narrowband, wideband and ultra-wideband by sample rate.

#include <speex/speex.h>

#include "media/audio/audio_encoder/audio_codec.h"

struct speex_codec_t
{
    void* state;
    SpeexBits bits;
    int frame_size;
};

void* zq_speex_decoder_create(const audio_codec_info_t* info);
void* zq_speex_encoder_create(const audio_codec_info_t* info);
// Percentage of expected loss handed to the library for a packet-loss hint 0..255.
int zq_speex_loss_percent(unsigned packet_loss);
