/*
 * Keeps weights in equal-width buckets counted from minimum upward, with bucket i centred on
 * minimum + i * width. The record and its float array share one allocator block. histogram_create
 * sizes and lays out that block, and histogram_add rounds each value to its nearest bucket while
 * keeping additions and total current. histogram_normalize, the two shifts and
 * histogram_get_centile then work on the array in place. histogram_get_centile reads the stored
 * total rather than summing the buckets, so code that writes buckets directly must set total to
 * match.
 */
#include "media/media_common/histogram/histogram.h"

#include <cmath>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_environment/media_block_allocator.h"

histogram_t* histogram_create(media_block_allocator* allocator, float minimum, float maximum, float width)
{
    // Rounds the range to whole buckets: 0..100 by 10 gives (100 + 5) / 10 = 10.5, so 10 buckets;
    // 5..5 by 1 gives 0.5, so none. A maximum far enough below minimum would give a negative
    // count, which is clamped to zero.
    int buckets = int((maximum - minimum + width / 2) / width);
    if (buckets < 0)
        buckets = 0;
    const uint32_t bytes = uint32_t(sizeof(histogram_t) + sizeof(float) * size_t(buckets));
    histogram_t* h = static_cast<histogram_t*>(media_block_alloc(allocator, bytes, nullptr));
    ZQ_FATAL_ASSERT(h!=0);
    // Zeroes the record and every bucket, so additions and total start at 0.
    memset(h, 0, bytes);
    h->allocator = allocator;
    h->buckets = buckets;
    h->width = width;
    h->inverse_width = 1.0f / width;
    h->half_width = width / 2;
    h->minimum = minimum;
    h->maximum = maximum;
    // The bucket array sits directly after the record in the same block, so one free releases
    // both.
    h->bucket = reinterpret_cast<float*>(h + 1);
    return h;
}

void histogram_reset(histogram_t* h)
{
    memset(h->bucket, 0, sizeof(float) * size_t(h->buckets));
    h->additions = 0;
    h->total = 0;
}

void histogram_destroy(histogram_t* h)
{
    if (h != nullptr)
        media_block_free(h->allocator, h);
}

void histogram_add(histogram_t* h, float value, float weight)
{
    if (h->buckets <= 0)
        return;
    float offset = value - h->minimum;
    // Values below minimum, and NaN, land in the first bucket.
    if (!(offset > 0))
        offset = 0;
    // Adding half a width rounds to the nearest centre. With minimum 0 and width 10, 4.9 gives
    // 0.99 (bucket 0), 5 gives 1.0 (bucket 1), and 97 gives 10.2, which is past the last index and
    // clamps to bucket 9.
    const float position = (offset + h->half_width) * h->inverse_width;
    int index = position >= float(h->buckets) ? h->buckets - 1 : int(position);
    h->bucket[index] += weight;
    h->additions++;
    h->total += weight;
}

void histogram_normalize(histogram_t* h)
{
    // Skips a total that is zero or negative and one already within 0.001 of 1; additions is never
    // changed here.
    if (!(h->total > 0) || std::fabs(h->total - 1.0f) < 0.001f)
        return;
    const float scale = 1.0f / h->total;
    float sum = 0;
    for (int i = 0; i < h->buckets; i++) {
        h->bucket[i] *= scale;
        sum += h->bucket[i];
    }
    // Total becomes the sum of the scaled buckets, so it agrees with them despite float rounding.
    h->total = sum;
}

void histogram_shift_left(histogram_t* h, float amount)
{
    // A width that is not positive would never advance the loop counter below.
    if (h->buckets <= 0 || !(h->width > 0))
        return;
    // Moves one bucket per width of amount, rounding up: 2.5 widths runs steps at 0, 1 and 2
    // widths, three in all. Each step merges bucket 1 into bucket 0, so weight piles up there
    // instead of falling off. Total and additions are not changed, and an amount of zero or less
    // moves nothing.
    for (float shifted = 0; shifted < amount; shifted += h->width) {
        if (h->buckets > 1) {
            h->bucket[0] += h->bucket[1];
            for (int i = 1; i + 1 < h->buckets; i++)
                h->bucket[i] = h->bucket[i + 1];
        }
        h->bucket[h->buckets - 1] = 0;
        // With a single bucket the step above clears it, and further steps would change nothing.
        if (h->buckets == 1)
            break;
    }
}

void histogram_shift_right(histogram_t* h, float amount)
{
    if (h->buckets <= 0 || !(h->width > 0))
        return;
    // Mirrors histogram_shift_left: the last bucket gathers what moves past the top, and bucket 0
    // is emptied each step.
    for (float shifted = 0; shifted < amount; shifted += h->width) {
        const int last = h->buckets - 1;
        if (last > 0) {
            h->bucket[last] += h->bucket[last - 1];
            for (int i = last - 1; i > 0; i--)
                h->bucket[i] = h->bucket[i - 1];
        }
        h->bucket[0] = 0;
        if (last == 0)
            break;
    }
}

float histogram_get_centile(histogram_t* h, float fraction)
{
    if (h->buckets <= 0)
        return 0;
    // Walks the running sum up to fraction of the stored total and returns that bucket's centre.
    // With minimum 10, width 2 and all 4 of the weight in bucket 3, fraction 0.5 wants 2, first
    // reached at bucket 3, giving 3 * 2 + 10 = 16. Fraction 0 stops at bucket 0.
    const float wanted = fraction * h->total;
    float sum = 0;
    int index = 0;
    for (; index < h->buckets; index++) {
        sum += h->bucket[index];
        if (sum >= wanted)
            break;
    }
    // If the sum never reaches the wanted weight, the loop ends at index buckets, one width past
    // the last centre.
    return float(index) * h->width + h->minimum;
}

void histogram_dump(histogram_t* h)
{
    zq_printf("total is %f additions %d range %f->%f buckets %d\n", double(h->total), h->additions,
              double(h->minimum), double(h->maximum), h->buckets);
    float sum = 0;
    for (int i = 0; i < h->buckets; i++) {
        sum += h->bucket[i];
        if (h->bucket[i] > 0.00001f)
            zq_printf("bucket %d time %f weight %f sum %f\n", i, double(float(i) * h->width + h->minimum),
                      double(h->bucket[i]), double(sum));
    }
    zq_printf("sum is %f\n", double(sum));
    // NaN compares unequal to every value, so the first centile always prints; later ones print
    // only when they differ from the one before.
    float previous = NAN;
    for (int k = 0; k < 20; k++) {
        // Fractions run 0.005, 0.055, ... up to 0.955; the printed percentage truncates, so 0.005
        // shows as 0.
        const float fraction = 0.005f + 0.05f * float(k);
        const float value = histogram_get_centile(h, fraction);
        if (value != previous)
            zq_printf("%p: %d centile %f = %f ms\n", static_cast<void*>(h), int(fraction * 100), double(fraction),
                      double(value));
        previous = value;
    }
    // The four finer low centiles always print, whether or not they repeat.
    zq_printf("%p: centile 0.010 = %f\n", static_cast<void*>(h), double(histogram_get_centile(h, 0.010f)));
    zq_printf("%p: centile 0.015 = %f\n", static_cast<void*>(h), double(histogram_get_centile(h, 0.015f)));
    zq_printf("%p: centile 0.020 = %f\n", static_cast<void*>(h), double(histogram_get_centile(h, 0.020f)));
    zq_printf("%p: centile 0.025 = %f\n", static_cast<void*>(h), double(histogram_get_centile(h, 0.025f)));
}
