#pragma once
// Synchronised overlap-add time stretching on 16-bit mono samples: a block
// is cut where it best matches itself and cross-faded across the cut.

#include <cstdint>

#include "media/audio/audioframe/audioframe.h"

float corr(const int16_t* a, const int16_t* b, int n);
// Writes num_samples - num_to_remove samples to dst.
void audio_sola_shrink(const int16_t* src, int16_t* dst, int num_samples, int num_to_remove);
// Writes num_samples + num_to_add samples to dst.
void audio_sola_stretch(const int16_t* src, int16_t* dst, int num_samples, int num_to_add);
// New frames in the input's sample type; the shrink form gives null when the
// frame is shorter than the amount.
audioframe_t* audio_sola_shrink_frame(audioframe_t* frame, int ms);
audioframe_t* audio_sola_stretch_frame(audioframe_t* frame, int ms);
