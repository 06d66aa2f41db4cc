/*
 * Measures a video path by pairing stamped reference pictures with the pictures that come out of
 * it. Surfaces offered to FIFO 0 are kept, each with a reference taken, until a surface arrives on
 * FIFO 1. match then consumes every kept reference whose frame number is not after that surface's
 * number. It records PSNR for each consumed reference, and for the last one it also records
 * latency, coded bits and flag counts. Values go into eight float rows that share one allocation,
 * and end_analysis reduces each row to min, max, mean, SD and percentiles. Call create, then
 * add_surface repeatedly, then end_analysis, optionally reset_analysis, and finally destroy, which
 * releases any surfaces still kept.
 */
#include "media/video/video_analysis/video_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/snr/snr.h"
#include "media/video/surface_draw/surface_draw.h"

#define VA_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, "media/video/video_analysis/video_analysis", __LINE__, __PRETTY_FUNCTION__))
#define NUM_FIFO VIDEO_ANALYSIS_NUM_FIFO

namespace {

// Row order inside va->arrays. end_analysis reads rows 0 to 2 by plain index as the all-PSNR rows,
// so these three must stay first.
enum Array
{
    kAllY,
    kAllU,
    kAllV,
    kMatchY,
    kMatchU,
    kMatchV,
    kLatency,
    kBits,
};

// Row which starts at which * capacity. For example, with capacity 100, kMatchY (3) starts at
// float 300. Valid rows are 0 to 7, matching the 8 * capacity floats allocated in create.
float* array(video_analysis_t* va, int which)
{
    return va->arrays + size_t(which) * size_t(va->capacity);
}

// Works on a sorted copy, so the caller's row is left unchanged. h5 is taken at index c/20 and h95
// at c*95/100, so for c = 10 h5 is sorted[0] and h95 is sorted[9]. The SD divides by c (a
// population SD), and c = 1 gives SD 0. An empty or negative count returns all zeros.
video_analysis_data_t statistics(const float* values, int c)
{
    video_analysis_data_t d{};
    if (c <= 0)
        return d;
    std::vector<float> sorted(values, values + c);
    std::sort(sorted.begin(), sorted.end());
    d.h5 = sorted[size_t(c / 20)];
    d.h95 = sorted[size_t(c * 95 / 100)];
    d.min = sorted.front();
    d.max = sorted.back();
    for (float v : sorted)
        d.sum += v;
    d.mean = d.sum / float(c);
    // Accumulated in double so the float rounding of many small squared deviations adds up less.
    double squares = 0;
    for (float v : sorted)
        squares += double(v - d.mean) * double(v - d.mean);
    d.sd = float(std::sqrt(squares / c));
    d.count = c;
    return d;
}

// k counts the leading references whose number is at or before n, with the difference cast to
// int32 so that the comparison survives 32-bit wrap. With n = 5 and references 3, 4, 5, 6, k is 3.
// k = 0 means no reference is due yet, so nothing is recorded.
void match(video_analysis_t* va, videosurface_t* s)
{
    video_analysis_fifo& refs = va->fifo[0];
    const int n = videosurface_get_frame_number(s);
    int k = 0;
    while (k < refs.count && int32_t(uint32_t(n) - uint32_t(videosurface_get_frame_number(refs.surfaces[k]))) >= 0)
        k++;
    if (k == 0)
        return;
    // A histogram of how many references each test surface consumed. k = 3 increments bucket 2,
    // and every k of 8 or more shares bucket 7.
    va->skip_count[std::min(k, 8) - 1]++;
    // Every consumed reference adds a row to the all-PSNR rows while space remains. Only the last
    // one, the nearest number at or before n, is treated as the match.
    for (int i = 0; i < k; i++) {
        videosurface_t* r = refs.surfaces[i];
        float y = 0, u = 0, v = 0;
        videosurface_psnr(s, r, &y, &u, &v, false);
        if (va->num_all < va->capacity) {
            array(va, kAllY)[va->num_all] = y;
            array(va, kAllU)[va->num_all] = u;
            array(va, kAllV)[va->num_all] = v;
            va->num_all++;
        }
        if (i == k - 1) {
            if (va->num_matched < va->capacity) {
                const int m = va->num_matched++;
                array(va, kMatchY)[m] = y;
                array(va, kMatchU)[m] = u;
                array(va, kMatchV)[m] = v;
                // The creation-time difference is divided by 90 in integer arithmetic before it is
                // converted to float.
                const uint64_t diff = s->metadata.source_creation_time - r->metadata.source_creation_time;
                array(va, kLatency)[m] = float(diff / 90);
                array(va, kBits)[m] = float(videosurface_get_encoded_bits(s));
            }
            // Flags are counted for every match, even after the matched rows are full.
            const uint32_t f = s->metadata.flags;
            va->intra += (f & VIDEOSURFACE_METADATA_INTRA) != 0;
            va->long_term_reference += (f & VIDEOSURFACE_METADATA_LONG_TERM_REFERENCE) != 0;
            va->sp += (f & (VIDEOSURFACE_METADATA_SP | VIDEOSURFACE_METADATA_SP_2)) != 0;
            va->discardable += (f & VIDEOSURFACE_METADATA_DISCARDABLE) != 0;
        }
        // Releases the reference taken in add_surface.
        videosurface_destroy(r);
    }
    // Moves the remaining references to the front so that surfaces[0] stays the oldest.
    memmove(refs.surfaces, refs.surfaces + k, size_t(refs.count - k) * sizeof(videosurface_t*));
    refs.count -= k;
}

} // namespace

// A negative capacity is clamped to 0. The allocation is still 8 floats in that case so calloc
// never gets a zero size, and every statistic then stays zero.
video_analysis_t* video_analysis_create(media_clock_t* clock, int capacity)
{
    auto* va = static_cast<video_analysis_t*>(zq_calloc(sizeof(video_analysis_t), "zq_calloc"));
    VA_ASSERT(va);
    va->capacity = capacity < 0 ? 0 : capacity;
    va->arrays = static_cast<float*>(zq_calloc(uint32_t(8 * sizeof(float) * size_t(va->capacity ? va->capacity : 1)),
                                               "zq_calloc"));
    VA_ASSERT(va->arrays);
    va->clock = clock;
    va->start_ms = media_clock_millisecond(clock);
    return va;
}

// Null is ignored. Surfaces still kept in any FIFO are destroyed before the storage is freed.
void video_analysis_destroy(video_analysis_t* va)
{
    if (va == nullptr)
        return;
    for (video_analysis_fifo& f : va->fifo)
        for (int i = 0; i < f.count; i++)
            videosurface_destroy(f.surfaces[i]);
    zq_free(va->arrays);
    zq_free(va);
}

// Clears the counters and restarts the timer. References already kept in FIFO 0, and each FIFO's
// last timestamp, are left as they are.
void video_analysis_reset_analysis(video_analysis_t* va)
{
    VA_ASSERT(va!=0);
    va->num_all = 0;
    va->num_matched = 0;
    memset(va->skip_count, 0, sizeof va->skip_count);
    va->discardable = va->intra = va->long_term_reference = va->sp = va->frame_number_errors = 0;
    va->start_ms = media_clock_millisecond(va->clock);
}

void video_analysis_set_debug(video_analysis_t* va, bool debug)
{
    if (va != nullptr)
        va->debug = debug;
}

// The stamped number is read from the picture and stored in its metadata before anything else. A
// negative number is counted as an error but the surface is still used. A repeat of this FIFO's
// last timestamp is ignored. The timestamp is recorded before the overflow check, so after a
// refused reference the same timestamp is ignored next time too.
int video_analysis_add_surface(video_analysis_t* va, int index, videosurface_t* s)
{
    VA_ASSERT(va!=0);
    VA_ASSERT((index>=0)&&(index<NUM_FIFO));
    video_analysis_fifo& f = va->fifo[index];
    if (s != nullptr) {
        const int n = videosurface_read_number(s);
        videosurface_set_frame_number(s, n);
        if (n < 0) {
            printf("video_analysis: surface frame number read error index %d\n", index);
            va->frame_number_errors++;
        }
        if (f.has_last && f.last_timestamp == s->metadata.timestamp)
            return VIDEO_ANALYSIS_FIFO_SIZE - f.count;
        f.has_last = true;
        f.last_timestamp = s->metadata.timestamp;
        if (index == 0) {
            if (f.count == VIDEO_ANALYSIS_FIFO_SIZE) {
                printf("video_analysis: fifo overflow, index %d id %d\n", 0, n);
                return 0;
            }
            f.surfaces[f.count++] = videosurface_reference(s);
        } else {
            match(va, s);
        }
    }
    return VIDEO_ANALYSIS_FIFO_SIZE - f.count;
}

// Duration is measured in milliseconds from create or the last reset. Output rows 0 to 2 cover
// every consumed reference, and rows 3 to 7 cover matches only.
void video_analysis_end_analysis(video_analysis_t* va, video_analysis_results_t* r)
{
    VA_ASSERT(va!=0);
    memset(r, 0, sizeof *r);
    r->duration = float(media_clock_millisecond(va->clock) - va->start_ms);
    for (int i = 0; i < 3; i++)
        r->data[i] = statistics(array(va, i), va->num_all);
    // Output order: matched Y, U, V, frame bits, latency.
    r->data[3] = statistics(array(va, kMatchY), va->num_matched);
    r->data[4] = statistics(array(va, kMatchU), va->num_matched);
    r->data[5] = statistics(array(va, kMatchV), va->num_matched);
    r->data[6] = statistics(array(va, kBits), va->num_matched);
    r->data[7] = statistics(array(va, kLatency), va->num_matched);
    // Rates and shares are 0 rather than a division by zero.
    r->bitrate = r->duration > 0 ? r->data[6].sum * 1000.0f / r->duration : 0.0f;
    uint32_t total = 0;
    for (uint32_t c : va->skip_count)
        total += c;
    // This is each bucket's share of all match calls. Counts of 6 and 2 give 75% and 25%.
    for (int j = 0; j < 8; j++)
        r->skip_percentage[j] = total > 0 ? float(va->skip_count[j]) * 100.0f / float(total) : 0.0f;
    r->all = va->num_all;
    r->matched = va->num_matched;
    // All consumed references minus the matched ones. Both counts stop growing at capacity.
    r->skipped = va->num_all - va->num_matched;
    r->discardable = int(va->discardable);
    r->intra = int(va->intra);
    r->long_term_reference = int(va->long_term_reference);
    r->sp = int(va->sp);
    r->frame_number_errors = int(va->frame_number_errors);
}

// Every append writes at buf + n with the remaining size - n, and the running total is returned.
// The label order follows the data order set in end_analysis.
uint32_t video_analysis_results_to_string(char* buf, uint32_t size, video_analysis_results_t* r)
{
    static const char* const kNames[8] = {"PSNR_Y",      "PSNR_U",      "PSNR_V",     "PSNR_Y (ns)",
                                          "PSNR_U (ns)", "PSNR_V (ns)", "Frame bits", "Latency"};
    uint32_t n = 0;
    n += zq_text_append(buf + n, size - n, "%24s %f\n", "Time ms", double(r->duration));
    for (int i = 0; i < 8; i++) {
        const video_analysis_data_t& d = r->data[i];
        n += zq_text_append(buf + n, size - n, "%18s %7.3f->%7.3f M %7.3f SD %7.3f H5 %7.3f H95 %7.3f\n", kNames[i],
                            double(d.min), double(d.max), double(d.mean), double(d.sd), double(d.h5), double(d.h95));
    }
    n += zq_text_append(buf + n, size - n, "%18s %f\n", "Bitrate", double(r->bitrate));
    for (int j = 0; j < 8; j++)
        n += zq_text_append(buf + n, size - n, "%18s %d %f%%\n", "Skip", j, double(r->skip_percentage[j]));
    // Frames per second over the measured duration. For example, 50 references in 2000 ms gives
    // 25.0. A zero duration prints 0.
    const double original = r->duration > 0 ? r->all * 1000.0 / r->duration : 0.0;
    const double encoded = r->duration > 0 ? r->matched * 1000.0 / r->duration : 0.0;
    n += zq_text_append(buf + n, size - n, "%18s %4.1f\n", "Original framerate", original);
    n += zq_text_append(buf + n, size - n, "%18s %4.1f\n", "Encoded framerate", encoded);
    const struct
    {
        const char* name;
        int value;
    } counts[] = {{"Encoded Frames", r->matched},    {"Skipped Frames", r->all - r->matched},
                  {"Discardable frames", r->discardable}, {"Intra frames", r->intra},
                  {"LTR frames", r->long_term_reference}, {"SP frames", r->sp},
                  {"FrameNum errors", r->frame_number_errors}};
    for (const auto& c : counts)
        n += zq_text_append(buf + n, size - n, "%18s %d\n", c.name, c.value);
    return n;
}
