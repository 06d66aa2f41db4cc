#pragma once
// A float histogram over a value range, with centiles and shifting. The
// record and its buckets are one block of a media block allocator.

#include <cstdint>

struct media_block_allocator;

struct histogram
{
    media_block_allocator* allocator;
    int32_t additions;
    int32_t buckets;
    float inverse_width;
    float width;
    float half_width;
    float minimum;
    float maximum;
    float total;
    float* bucket;   // the array right behind the record
};
typedef histogram histogram_t;

histogram_t* histogram_create(media_block_allocator* allocator, float minimum, float maximum, float width);
void histogram_reset(histogram_t* h);
void histogram_destroy(histogram_t* h);
void histogram_add(histogram_t* h, float value, float weight);
void histogram_normalize(histogram_t* h);
void histogram_shift_left(histogram_t* h, float amount);
void histogram_shift_right(histogram_t* h, float amount);
float histogram_get_centile(histogram_t* h, float fraction);
void histogram_dump(histogram_t* h);
