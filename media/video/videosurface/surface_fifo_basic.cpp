/*
 * Keeps up to max_surf surface references in arrival order in a fixed array guarded by one lock.
 * Adding takes a new reference of the queue's own, and getting hands that reference to the caller,
 * who must release it. When the queue is full, a drop_oldest queue releases surfaces from the
 * front until a place is free; otherwise the new surface is refused. The count is written with
 * relaxed atomic stores while the lock is held, so fullness can read it without locking. Every
 * entry point checks the marker, and destroy sets it to the dead value before giving the block
 * back.
 */
#include "media/video/videosurface/surface_fifo_basic.h"

#include <cstring>

#include "media/media_common/include/media_marker.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/video/videosurface/videosurface_internal.h"

namespace {

// Shifts the entries one place down, at most seven moves, and clears the vacated last slot. The
// caller holds the lock, and count is at least 1.
void pop_front(surface_fifo_basic_t* f)
{
    for (int i = 1; i < f->count; i++)
        f->surfaces[i - 1] = f->surfaces[i];
    f->surfaces[f->count - 1] = nullptr;
    // Fullness reads the count without the lock.
    std::atomic_ref<int32_t>(f->count).store(f->count - 1, std::memory_order_relaxed);
}

} // namespace

surface_fifo_basic_t* surface_fifo_basic_create(media_block_allocator* block_allocator, int max_surf, bool drop_oldest)
{
    ZQ_FATAL_ASSERT(block_allocator!=0);
    auto* f = static_cast<surface_fifo_basic_t*>(media_block_alloc(block_allocator, sizeof(surface_fifo_basic_t), nullptr));
    if (f == nullptr)
        return nullptr;
    memset(f, 0, sizeof(*f));
    f->allocator = block_allocator;
    f->drop_oldest = drop_oldest;
    ZQ_FATAL_ASSERT(max_surf>0 && max_surf<=SURFACE_FIFO_BASIC_MAX_SIZE);
    f->max_surf = max_surf;
    zq_lock_init(&f->lock, "surface fifo");
    media_marker_init(&f->marker);
    return f;
}

int surface_fifo_basic_add_surface(surface_fifo_basic_t* f, videosurface_t* surf, bool* dropped)
{
    if (dropped != nullptr)
        *dropped = false;
    media_marker_check(&f->marker, "none");
    zq_lock(&f->lock);
    if (surf != nullptr) {
        if (f->count >= f->max_surf && f->drop_oldest) {
            // Drops from the front until count falls below max_surf, so a place is free before the
            // new reference is stored.
            while (f->count >= f->max_surf) {
                if (dropped != nullptr)
                    *dropped = true;
                videosurface_safe_destroy(&f->surfaces[0], false);
                pop_front(f);
            }
        }
        if (f->count < f->max_surf) {
            f->surfaces[f->count] = videosurface_reference(surf);
            std::atomic_ref<int32_t>(f->count).store(f->count + 1, std::memory_order_relaxed);
        }
        else if (dropped != nullptr)
            *dropped = true;
    }
    // Read while the lock is held, so the value matches the state this call left: a capacity-2
    // queue holding 2 gives 0.
    const int free_places = f->max_surf - f->count;
    zq_unlock(&f->lock);
    return free_places;
}

videosurface_t* surface_fifo_basic_get_surface(surface_fifo_basic_t* f)
{
    media_marker_check(&f->marker, "none");
    zq_lock(&f->lock);
    videosurface_t* s = nullptr;
    if (f->count >= 1) {
        s = f->surfaces[0];
        pop_front(f);
    }
    zq_unlock(&f->lock);
    return s;
}

int surface_fifo_basic_get_fullness(surface_fifo_basic_t* f)
{
    ZQ_FATAL_ASSERT(f);
    media_marker_check(&f->marker, "none");
    return std::atomic_ref<int32_t>(f->count).load(std::memory_order_relaxed);
}

void surface_fifo_basic_destroy(surface_fifo_basic_t* f)
{
    media_marker_check(&f->marker, "none");
    // Visits every slot up to the array size, empty ones included, releasing whatever the queue
    // still holds.
    for (videosurface_t*& s : f->surfaces)
        videosurface_safe_destroy(&s, false);
    zq_lock_destroy(&f->lock);
    f->marker = MEDIA_MARKER_DEAD;
    media_block_free(f->allocator, f);
}
