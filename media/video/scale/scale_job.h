#pragma once
// The asynchronous scaling job shared by the box, fast and cubic methods: the
// destination is returned at once and filled plane by plane on the work
// queue as the source's planes become ready.

#include <cstdint>

#include "media/media_common/work_queue/work_queue.h"
#include "media/video/videosurface/videosurface.h"

// Job data as copied into the work block (at most 32 bytes).
struct scale_job_data
{
    uint8_t luma_done;
    uint8_t chroma_done;
    videosurface_t* src;
    videosurface_t* dest;
    int16_t xo;
    int16_t yo;
};
static_assert(sizeof(scale_job_data) <= MAX_DATA_LENGTH, "scaling job data fits a work block");

// One plane: source (sw x sh, step ss) to destination (dw x dh, step ds).
typedef void (*scale_plane_fn)(const scale_job_data* job, const uint8_t* s, int sw, int sh, int ss, uint8_t* d,
                               int dw, int dh, int ds);

// Creates the YUV420 destination (alpha as the source) with the source's
// metadata and pane data, marks it asynchronous, records it as a version and
// queues fn for it. Returns the destination.
videosurface_t* scale_job_start(videosurface_t* src, int w, int h, work_function fn, int16_t xo, int16_t yo);
// Runs the luma, chroma and alpha stages of one job with the plane routine.
work_function_return_t scale_job_run(uint8_t* data, scale_plane_fn plane);
