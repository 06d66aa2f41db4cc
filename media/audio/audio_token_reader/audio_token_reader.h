#pragma once
// Token reader: takes any audio on its input, brings it to 48 kHz floating
// point through a resampler stage into an audio FIFO, and feeds it in blocks
// of 920 samples to the pairing and rzss token detectors.

#include <cstdint>

#include "media/audio/audio_token_reader/audio_stubs.h"
#include "media/audio/audiofifo/audiofifo.h"
#include "media/audio/resampler/zq_resampler.h"

struct media_block_allocator;

#define AUDIO_TOKEN_READER_BLOCK_SAMPLES 920u
#define AUDIO_TOKEN_READER_MAX_ROUNDS 16

struct audio_token_reader
{
    media_environment_t* environment;
    media_block_allocator* allocator;
    resampler_t* resampler;
    audiofifo_t* fifo;
    char name[64];
    uint32_t sample_rate;
    pairing_reader* pairing;
    rzss_reader* rzss;
};
typedef audio_token_reader audio_token_reader_t;

audio_token_reader_t* audio_token_reader_create(media_environment_t* env, const char* name);
audio_input_t* audio_token_reader_get_input(audio_token_reader_t* reader);
void audio_token_reader_process(audio_token_reader_t* reader);
uint32_t audio_token_reader_get_report(audio_token_reader_t* reader, char* buf, uint32_t size, uint64_t arg);
pairing_token audio_token_reader_get_token(audio_token_reader_t* reader);
void audio_token_reader_destroy(audio_token_reader_t* reader);
