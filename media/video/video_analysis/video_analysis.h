#pragma once
// Measurement of a video path end to end. Reference pictures carrying a
// stamped frame number go into FIFO 0 before the path under test; the
// pictures that come out go into FIFO 1 and are matched to the reference with
// the same number. Each match records PSNR, latency and coded size; the
// references passed over on the way are counted as skips. Owned by one
// framework object; no locks.

#include <cstdint>

#include "media/video/videosurface/videosurface.h"

struct media_clock;
typedef media_clock media_clock_t;

#define VIDEO_ANALYSIS_NUM_FIFO 2
#define VIDEO_ANALYSIS_FIFO_SIZE 128

// Metadata the analysis reads and writes. The frame number read from the
// stamp, and the coded size of the picture in bits as the video encoder
// leaves it.
inline void videosurface_set_frame_number(videosurface_t* s, int n)
{
    s->metadata.producer_s32 = uint32_t(n);
}
inline int videosurface_get_frame_number(const videosurface_t* s)
{
    return int(s->metadata.producer_s32);
}
inline void videosurface_set_encoded_bits(videosurface_t* s, uint32_t bits)
{
    s->metadata.producer_w32 = bits;
}
inline uint32_t videosurface_get_encoded_bits(const videosurface_t* s)
{
    return s->metadata.producer_w32;
}

#define VIDEOSURFACE_METADATA_INTRA 0x8u
#define VIDEOSURFACE_METADATA_LONG_TERM_REFERENCE 0x10u
#define VIDEOSURFACE_METADATA_SP 0x20u
#define VIDEOSURFACE_METADATA_SP_2 0x100u
#define VIDEOSURFACE_METADATA_DISCARDABLE 0x20000u

struct video_analysis_data_t
{
    float min, max, mean, sd, sum, h5, h95;
    int count;
};

struct video_analysis_results
{
    video_analysis_data_t data[8];  // PSNR Y, U, V; the same of matches; frame bits; latency
    float skip_percentage[8];
    float bitrate;
    float duration;
    int all, matched, discardable, intra, skipped, long_term_reference, sp, frame_number_errors;
};
typedef video_analysis_results video_analysis_results_t;

struct video_analysis_fifo
{
    videosurface_t* surfaces[VIDEO_ANALYSIS_FIFO_SIZE];
    int count;
    uint64_t last_timestamp;
    bool has_last;
};

struct video_analysis
{
    video_analysis_fifo fifo[VIDEO_ANALYSIS_NUM_FIFO];
    int capacity;
    int num_all;
    int num_matched;
    float* arrays;  // eight arrays of capacity entries, one allocation
    uint32_t skip_count[8];
    uint32_t discardable, intra, long_term_reference, sp, frame_number_errors;
    uint64_t start_ms;
    media_clock_t* clock;
    bool debug;
};
typedef video_analysis video_analysis_t;

video_analysis_t* video_analysis_create(media_clock_t* clock, int capacity);
void video_analysis_destroy(video_analysis_t* va);
void video_analysis_reset_analysis(video_analysis_t* va);
void video_analysis_set_debug(video_analysis_t* va, bool debug);
// Offers s to FIFO index (0 reference, 1 under test); null s only queries.
// Returns the free places of that FIFO, 0 after a reference overflow.
int video_analysis_add_surface(video_analysis_t* va, int index, videosurface_t* s);
void video_analysis_end_analysis(video_analysis_t* va, video_analysis_results_t* results);
uint32_t video_analysis_results_to_string(char* buf, uint32_t size, video_analysis_results_t* results);
