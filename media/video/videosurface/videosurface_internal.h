#pragma once
// Shared between the surface sources: the module's fatal assertion, the
// surface locking order and the module state.

#include <atomic>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/video/videosurface/videosurface.h"

struct media_block_allocator;

#define VS_ASSERT_TEXT(expr, text) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(text, "media/video/videosurface/videosurface", __LINE__, __PRETTY_FUNCTION__))
#define VS_ASSERT(expr) VS_ASSERT_TEXT(expr, #expr)

template <typename T>
inline std::atomic_ref<T> vs_atomic(T& value)
{
    return std::atomic_ref<T>(value);
}

inline void vs_set_sflags(videosurface_t* s, uint32_t bits)
{
    vs_atomic(s->sflags).fetch_or(bits);
}

inline uint32_t vs_sflags(videosurface_t* s)
{
    return vs_atomic(s->sflags).load();
}

// LOCK_SURFACE: the surface's own lock, then its original's when it is a
// cached version. Version before original, always.
inline void vs_lock_surface(videosurface_t* s)
{
    zq_lock(&s->lock);
    videosurface_t* parent = s->derived_from;
    if (parent != nullptr) {
        VS_ASSERT(s->locked_parent_lock==0);
        zq_lock(&parent->lock);
        s->locked_parent_lock = &parent->lock;
    }
}

inline void vs_unlock_surface(videosurface_t* s)
{
    zq_lock_t* parent = s->locked_parent_lock;
    if (parent != nullptr) {
        s->locked_parent_lock = nullptr;
        zq_unlock(parent);
    }
    zq_unlock(&s->lock);
}

// A zeroed record with its lock, or null when the structure allocator has none.
videosurface_t* vs_allocate_structure();
media_block_allocator* vs_pixel_allocator();

// Edge-extension routines chosen at initialisation (SSE2 masks or byte shuffles):
// columns r..15 of each 16-byte row take column r - 1.
typedef void (*vs_extend_row16_fn)(uint8_t* rows, int count, int valid);
extern vs_extend_row16_fn vs_extend_luma_right;
// Chroma rows of 8 U and 8 V bytes: each half extended from column valid - 1.
extern vs_extend_row16_fn vs_extend_chroma_right;
void vs_choose_edge_routines(uint32_t caps);

extern std::atomic<videosurface_sync_hook_t> vs_sync_hook;

// Copies the propagated part of the metadata; passthrough and views are the caller's.
void vs_copy_metadata_arrays(videosurface_metadata* dst, const videosurface_metadata* src);
