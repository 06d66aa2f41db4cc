#pragma once
// Mean-square power of 100 ms blocks of audio: each frame adds its mean
// square weighted by its duration in 100 ms units; a value is kept each time
// the weight reaches one, while there is room.

#define AUDIO_POWER_ARRAY_MAX 31

struct audio_power_array
{
    float values[AUDIO_POWER_ARRAY_MAX];
    int count;
    int capacity;
    float weight;
    float power;
};

void audio_power_array_init(audio_power_array* p, int capacity);
void audio_power_array_add(audio_power_array* p, float mean_square, float weight);
void audio_power_array_clear(audio_power_array* p);
