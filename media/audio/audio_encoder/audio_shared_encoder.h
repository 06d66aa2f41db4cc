#pragma once
// Shared encoding: encoders that meet the same frame (by identity) with equal
// codec settings and the same stream id take one payload from one shared
// encoder, which keeps the payloads of the last four frames it encoded. A
// decoder offers the payload it received as the encoding of the frame it
// decoded from it. Off unless enable_shared_audio_encoders is set.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/audio/audio_encoder/audio_codec.h"

#define SHARED_ENCODER_SLOTS 4096
#define SHARED_ENCODER_HISTORY 4

extern bool enable_shared_audio_encoders;

struct audio_shared_encoder_t
{
    audio_codec_info_t info;
    uint32_t stream_id;
    uint32_t hash;
    uint32_t reference_count;
    uint32_t slot;
    zq_lock_t lock;
    void* context;
    audioframe_t* history[SHARED_ENCODER_HISTORY];  // newest first
    const audio_codec_fns_t* fns;
};

// Payload length, 0 when the caller must encode itself.
int audio_shared_encoder_encode(audio_shared_encoder_t** held, const audio_codec_info_t* info, uint32_t stream_id,
                                audioframe_t* frame, int* in_used, uint8_t* out, int out_size);
void destroy_shared_encoder(audio_shared_encoder_t* se);
void shared_encoder_decoder_input(uint32_t stream_id, const audio_codec_info_t* info, audioframe_t* frame,
                                  const uint8_t* payload, int length);

// The registry slot of a key, and what it holds (for tests and debugging).
uint32_t audio_shared_encoder_slot(const audio_codec_info_t* info, uint32_t stream_id);
audio_shared_encoder_t* audio_shared_encoder_in_slot(uint32_t slot);
