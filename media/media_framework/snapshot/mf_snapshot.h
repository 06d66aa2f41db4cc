#pragma once
// One still-picture request: filled by an object's "snapshot" message,
// copied by its engine and completed with the engine's next picture.

#include <cstdint>

#include "media/video/videosurface/videosurface.h"

struct mf_global_context;
struct snapshot_data;

typedef void (*snapshot_completion_fn)(snapshot_data* request, videosurface_t* picture);

struct snapshot_data
{
    mf_global_context* framework;
    uint64_t handle;
    uint32_t width;   // 0 keeps the picture's size
    uint32_t height;  // 0 keeps the picture's size
    uint8_t quality;
    bool preserve_aspect_ratio;
    bool crop;
    bool pending;
    uint32_t reserved;
    snapshot_completion_fn completion;  // the objects set mf_do_snapshot
};

#define MF_SNAPSHOT_BUFFER_SIZE 393216

// Completes a request on the engine's thread: the picture scaled and coded
// as JPEG, dispatched as "Snapshot" data. Every request is answered: without
// a picture, or when the coding fails, the data is empty.
void mf_do_snapshot(snapshot_data* request, videosurface_t* picture);
