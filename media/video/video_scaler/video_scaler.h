#pragma once
// The video scaler object: one input, one output; every picture is scaled to
// a set size (stretched, padded or cropped to keep its aspect ratio) and the
// stream optionally thinned to a minimum frame period.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/video/include/video_connection.h"

struct media_block_allocator;
struct videosurface;

#define VIDEO_SCALER_QUEUE_SIZE 8

struct video_scaler_t
{
    media_block_allocator* allocator;
    videosurface* queue[VIDEO_SCALER_QUEUE_SIZE];
    int32_t count;
    int32_t width;
    int32_t height;
    int32_t min_frame_period;
    uint8_t preserve_aspect_ratio;
    uint8_t crop;
    zq_lock_t lock;
    uint64_t last_output_time;
    video_input_t input;
    video_output_t output;
};

video_scaler_t* video_scaler_create(media_block_allocator* block_allocator);
void video_scaler_destroy(video_scaler_t* scaler);
void video_scaler_set_size(video_scaler_t* scaler, int32_t width, int32_t height);
void video_scaler_set_behaviour(video_scaler_t* scaler, bool preserve_aspect_ratio, bool crop);
void video_scaler_set_min_frame_period(video_scaler_t* scaler, int32_t period);
video_input_t* video_scaler_get_input(video_scaler_t* scaler);
video_output_t* video_scaler_get_output(video_scaler_t* scaler);
uint32_t video_scaler_callback(video_scaler_t* scaler, videosurface* picture);
void video_scaler_process(video_scaler_t* scaler);
