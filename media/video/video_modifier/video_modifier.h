#pragma once
// The video modifier object: one input, any number of outputs. Queued
// pictures run through a chain of four transform slots and go to every
// connected output, scaled for a consumer that asks for another size.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/video/include/video_connection.h"

struct media_environment;
struct media_block_allocator;
struct videosurface;

enum video_modifier_type_t : int32_t
{
    VIDEO_MODIFIER_TYPE_NULL = 0,
    VIDEO_MODIFIER_TYPE_INVERT = 1,
    VIDEO_MODIFIER_TYPE_NEGATIVE = 2,
    VIDEO_MODIFIER_TYPE_MONO = 3,
    VIDEO_MODIFIER_TYPE_X2_UPSCALE = 4,
    VIDEO_MODIFIER_TYPE_EDGE = 5,
};

#define VIDEO_MODIFIER_QUEUE_SIZE 8
#define VIDEO_MODIFIER_SLOTS 4
#define VIDEO_MODIFIER_PASS_LIMIT_MS 2000

struct video_modifier_output_node
{
    uint32_t index;   // 16-bit output index; all ones in the sentinel
    video_modifier_output_node* next;
    video_output_t output;
};

struct video_modifier_slot
{
    video_modifier_type_t type;
    uint8_t force_software;
};

struct video_modifier_t
{
    char name[64];
    media_environment* environment;
    media_block_allocator* allocator;
    videosurface* queue[VIDEO_MODIFIER_QUEUE_SIZE];
    int32_t count;
    video_modifier_output_node outputs;   // sentinel head, newest output first behind it
    zq_lock_t lock;
    video_input_t input;
    video_modifier_slot transforms[VIDEO_MODIFIER_SLOTS];
};

typedef videosurface* (*video_modifier_transform_fn)(video_modifier_t* modifier, videosurface* picture);

video_modifier_t* video_modifier_create(media_environment* environment, const char* name);
void video_modifier_destroy(video_modifier_t* modifier);
video_input_t* video_modifier_get_input(video_modifier_t* modifier);
video_output_t* video_modifier_get_output(video_modifier_t* modifier, uint16_t index);
bool video_modifier_transform_create(video_modifier_t* modifier, uint32_t slot, video_modifier_type_t type,
                                     bool force_software);
bool video_modifier_transform_destroy(video_modifier_t* modifier, uint32_t slot);
bool video_modifier_transform_configure(video_modifier_t* modifier, uint32_t slot, video_modifier_type_t type,
                                        bool force_software);
uint32_t video_modifier_callback(video_modifier_t* modifier, videosurface* picture);
void video_modifier_process(video_modifier_t* modifier);
videosurface* video_modifier_apply_transform(video_modifier_t* modifier, videosurface* picture,
                                             video_modifier_type_t type, bool force_software);

// The transforms; each takes planar 4:2:0 and returns a new picture or null.
videosurface* video_modifier_null_transform(video_modifier_t* modifier, videosurface* picture);
videosurface* video_modifier_invert_host(video_modifier_t* modifier, videosurface* picture);
videosurface* video_modifier_negative_host(video_modifier_t* modifier, videosurface* picture);
videosurface* video_modifier_mono_host(video_modifier_t* modifier, videosurface* picture);
videosurface* video_modifier_x2_upscale(video_modifier_t* modifier, videosurface* picture);
// The transform of a type, null for a type without one.
video_modifier_transform_fn video_modifier_find_transform(int32_t type);
