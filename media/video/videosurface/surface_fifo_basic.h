#pragma once
// A small thread-safe queue of surface references (capacity 1 to 8) that
// either drops the oldest surfaces or refuses the new one when full. Hands
// pictures from the thread that makes them to the thread that forwards them.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/video/videosurface/videosurface.h"

struct media_block_allocator;

#define SURFACE_FIFO_BASIC_MAX_SIZE 8

struct surface_fifo_basic
{
    media_block_allocator* allocator;
    videosurface_t* surfaces[SURFACE_FIFO_BASIC_MAX_SIZE];
    int32_t count;
    int32_t max_surf;
    zq_lock_t lock;
    bool drop_oldest;
    uint32_t marker;
};
typedef surface_fifo_basic surface_fifo_basic_t;

surface_fifo_basic_t* surface_fifo_basic_create(media_block_allocator* block_allocator, int max_surf, bool drop_oldest);
// Returns the free places left; *dropped tells whether a surface was dropped or refused.
int surface_fifo_basic_add_surface(surface_fifo_basic_t* f, videosurface_t* surf, bool* dropped);
// The oldest surface with the queue's reference, or null.
videosurface_t* surface_fifo_basic_get_surface(surface_fifo_basic_t* f);
int surface_fifo_basic_get_fullness(surface_fifo_basic_t* f);
void surface_fifo_basic_destroy(surface_fifo_basic_t* f);
