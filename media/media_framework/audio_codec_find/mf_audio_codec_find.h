#pragma once
// The built-in audio codec descriptors and their lookup by name.

#include "media/audio/audio_encoder/audio_codec.h"

#define MF_NUM_AUDIO_CODECS 26

extern const audio_codec_info_t mf_audio_codec_descriptors[MF_NUM_AUDIO_CODECS];

// Exact name comparison over the descriptors in table order; null for a null
// or unknown name.
const audio_codec_info_t* mf_find_audio_codec(const char* name);
