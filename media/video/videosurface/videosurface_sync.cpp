// Row synchronisation: a writer on the work queue publishes per-plane
// progress; readers poll it or wait, running queued work meanwhile.
#include "common/zq_environment/zq_environment.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/video/videosurface/videosurface_internal.h"

std::atomic<videosurface_sync_hook_t> vs_sync_hook{nullptr};

namespace {

int32_t counter(videosurface_t* s, int32_t* field)
{
    (void)s;
    // The acquire load pairs with the release stores in videosurface_set_finished, so pixels
    // written before the progress was published are visible once the count is seen.
    return vs_atomic(*field).load(std::memory_order_acquire);
}

// A plane counts as complete once its row count reaches the picture height; alpha counts as
// complete on a surface without alpha.
bool plane_complete(videosurface_t* s, uint32_t plane)
{
    switch (plane) {
    case VIDEOSURFACE_PLANE_LUMA:
        return counter(s, &s->rows_written_luma) >= s->height;
    case VIDEOSURFACE_PLANE_CHROMA:
        return counter(s, &s->rows_written_chroma) >= s->height;
    default:
        return !s->has_alpha || counter(s, &s->rows_written_alpha) >= s->height;
    }
}

void wait_counter(int32_t* field, int height)
{
    // Waits for *field >= height.
    work_queue_wait_until_greater_than(reinterpret_cast<volatile int*>(field), height);
}

} // namespace

void videosurface_sync_set_external(videosurface_sync_hook_t hook)
{
    vs_sync_hook.store(hook);
}

// Needs a sole strong reference and no shared owner; the counters start at zero so readers wait
// until videosurface_set_finished publishes the height.
void videosurface_set_asynchronous(videosurface_t* surf)
{
    VS_ASSERT((surf->strong_reference_count==1)&&(surf->weak_reference_count==0));
    VS_ASSERT(surf->shared_derived_from==0);
    zq_barrier();
    surf->asynchronous = 1;
    vs_atomic(surf->rows_written_luma).store(0);
    vs_atomic(surf->rows_written_chroma).store(0);
    vs_atomic(surf->rows_written_alpha).store(0);
}

void videosurface_check_unwritten(videosurface_t* surf)
{
    VS_ASSERT(0==surf->rows_written_luma);
    VS_ASSERT(0==surf->rows_written_chroma);
    VS_ASSERT(0==surf->rows_written_alpha);
}

// Marks whole planes done at once by storing the full height; alpha is only published when the
// surface has alpha. Waking waiters afterwards lets blocked readers check again.
void videosurface_set_finished(videosurface_t* surf, uint32_t planes)
{
    VS_ASSERT(surf->marker==VIDEOSURFACE_MARKER_VALUE);
    VS_ASSERT_TEXT(surf->asynchronous != 0, "surf->asynchronous==true");
    VS_ASSERT(surf->shared_derived_from==0);
    // Pixel writes are ordered before the progress that publishes them.
    zq_barrier();
    if (planes & VIDEOSURFACE_PLANE_LUMA)
        vs_atomic(surf->rows_written_luma).store(surf->height, std::memory_order_release);
    if (planes & VIDEOSURFACE_PLANE_CHROMA)
        vs_atomic(surf->rows_written_chroma).store(surf->height, std::memory_order_release);
    if ((planes & VIDEOSURFACE_PLANE_ALPHA) && surf->has_alpha)
        vs_atomic(surf->rows_written_alpha).store(surf->height, std::memory_order_release);
    work_queue_wake_waiters();
}

// Non-blocking check: null or non-asynchronous surfaces are always ready; otherwise each requested
// plane must be complete.
bool videosurface_check_sync(videosurface_t* surf, uint32_t planes)
{
    if (surf == nullptr || !surf->asynchronous)
        return true;
    for (uint32_t plane : {VIDEOSURFACE_PLANE_LUMA, VIDEOSURFACE_PLANE_CHROMA, VIDEOSURFACE_PLANE_ALPHA}) {
        if ((planes & plane) && !plane_complete(surf, plane))
            return false;
    }
    return true;
}

void videosurface_sync(videosurface_t* surf, uint32_t planes)
{
    if (surf == nullptr)
        return;
    // Views share their owner's pixels, so progress is read from the end of the
    // shared_derived_from chain.
    videosurface_t* owner = surf;
    while (owner->shared_derived_from != nullptr)
        owner = owner->shared_derived_from;
    videosurface_sync_hook_t hook = vs_sync_hook.load();
    // An installed hook may handle the sync itself; a true result ends it here.
    if (hook != nullptr && hook(owner, planes))
        return;
    if (!owner->asynchronous)
        return;
    // Returns early only when all three planes are finished, whatever was requested; otherwise it
    // waits on the requested planes only.
    if (plane_complete(owner, VIDEOSURFACE_PLANE_LUMA) && plane_complete(owner, VIDEOSURFACE_PLANE_CHROMA) &&
        plane_complete(owner, VIDEOSURFACE_PLANE_ALPHA))
        return;
    videosurface_sync_wait(owner, planes);
}

void videosurface_sync_wait_luma(videosurface_t* surf)
{
    wait_counter(&surf->rows_written_luma, surf->height);
}

void videosurface_sync_wait_chroma(videosurface_t* surf)
{
    wait_counter(&surf->rows_written_chroma, surf->height);
}

void videosurface_sync_wait_alpha(videosurface_t* surf)
{
    if (surf->has_alpha)
        wait_counter(&surf->rows_written_alpha, surf->height);
}

void videosurface_sync_wait(videosurface_t* surf, uint32_t planes)
{
    VS_ASSERT(surf!=0);
    if (planes & VIDEOSURFACE_PLANE_LUMA)
        videosurface_sync_wait_luma(surf);
    if (planes & VIDEOSURFACE_PLANE_CHROMA)
        videosurface_sync_wait_chroma(surf);
    if (planes & VIDEOSURFACE_PLANE_ALPHA)
        videosurface_sync_wait_alpha(surf);
}
