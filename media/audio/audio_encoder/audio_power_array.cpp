/*
 * Averages mean-square power over blocks of unit weight, keeping one value per filled block up to
 * the capacity.
 */
#include "media/audio/audio_encoder/audio_power_array.h"

#include "media/media_common/zq_media_util/zq_media_assert.h"

void audio_power_array_init(audio_power_array* p, int capacity)
{
    zq_media_assertf(capacity > 0 && capacity <= AUDIO_POWER_ARRAY_MAX, "capacity<=AUDIO_POWER_ARRAY_MAX");
    *p = audio_power_array{};
    p->capacity = capacity;
}

void audio_power_array_add(audio_power_array* p, float m, float w)
{
    p->weight += w;
    p->power += m * w;
    // Example: weight 0.8, add m 2 at w 0.5: weight 1.3, rest 0.3; the value is power minus 0.6,
    // and 0.3 with power 0.6 carries over.
    if (p->weight >= 1.0f) {
        const float rest = p->weight - 1.0f;
        if (p->count < p->capacity)
            p->values[p->count++] = p->power - m * rest;
        p->weight = rest;
        p->power = m * rest;
    }
}

void audio_power_array_clear(audio_power_array* p)
{
    p->count = 0;
}
