// Surface records and their pixel memory: module set-up, creation per pixel
// format, references, the two-stage destruction, validation and statistics.
#include "media/video/videosurface/videosurface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/include/media_marker.h"
#include "media/media_common/latency_trace/latency_trace.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/zq_cpu_info.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/layout/layout.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface_internal.h"

// The media debug console, when linked into the program.
void media_debug_command_register_command(const char* name,
                                          bool (*handler)(unsigned long context,
                                                          void (*print)(unsigned long context, const char* format, ...),
                                                          int argc, const char** argv, void* user_data),
                                          const char* help, const char* extended_help, void* user_data)
    __attribute__((weak));

// Surface records are carved from the structure allocator, which videosurface_init creates with
// 2048 as its block size.
static_assert(sizeof(videosurface) <= 2048, "a surface record fits the structure allocator's largest block");

namespace {

// One-time guards: g_lazy_started and g_lazy_ready let lazy_init do its set-up on one thread while
// others spin, and g_done_init is set at the end of videosurface_init. The command pair does the
// same for the debug command.
std::atomic<int> g_lazy_started{0};
std::atomic<int> g_lazy_ready{0};
std::atomic<int> g_done_init{0};
std::atomic<int> g_command_started{0};
std::atomic<int> g_command_ready{0};
// Created by videosurface_init: pixel planes come from g_pixels, surface records from
// g_structures.
media_block_allocator* g_pixels = nullptr;
media_block_allocator* g_structures = nullptr;
// Live surface records and the highest count reached, kept by vs_allocate_structure and
// release_structure.
std::atomic<int32_t> g_in_use{0};
std::atomic<int32_t> g_peak_in_use{0};
// Keeps the lines of concurrent dumps from interleaving.
zq_lock_t g_dump_lock;

// Surfaces whose counts reach zero while a surface lock is held; videosurface_destroy frees them
// after unlocking, memory first and records after.
struct rubbish_list
{
    int32_t num_destroy;
    int32_t num_release;
    videosurface_t* destroy[MAX_DESTROY_SIZE];
    videosurface_t* release[MAX_DESTROY_SIZE];
};
typedef rubbish_list videosurface_rubbish_list_t;

// Rounds up to a multiple of n: up(37, 16) = 48.
int up(int value, int n)
{
    return (value + n - 1) / n * n;
}

bool is_power_of_two(int value)
{
    return value > 0 && (value & (value - 1)) == 0;
}

// Alpha and NV12 strides are moved off powers of two so rows do not alias in the cache.
int off_power_of_two(int value)
{
    // For w = 64, up(128, 128) = 128 is a power of two and becomes 256; for w = 1024, 1152 stays
    // as it is.
    return is_power_of_two(value) ? value + 128 : value;
}

// First-use set-up for programs that never call videosurface_init: the thread that wins the
// compare-exchange builds a basic allocator and passes it in both roles, and later callers spin
// until it is ready. An explicit init done earlier is seen through g_done_init.
void lazy_init()
{
    if (g_lazy_ready.load(std::memory_order_acquire) || g_done_init.load(std::memory_order_acquire))
        return;
    int expected = 0;
    if (g_lazy_started.compare_exchange_strong(expected, 1)) {
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* basic = MemoryAllocatorProviderBasic::Create(16);
        ZQ_FATAL_ASSERT(basic!=0);
        videosurface_init(basic, basic, 0, false);
        g_lazy_ready.store(1, std::memory_order_release);
        return;
    }
    while (!g_lazy_ready.load(std::memory_order_acquire))
        _mm_pause();
}

// Adapter for the media environment's statistics hook; the GPU values are always zero because
// videosurface_get_stats never sets them.
void environment_stats(uint32_t* count, uint32_t* max_count, uint64_t* bytes, uint64_t* max_bytes, uint32_t* gpu_count,
                       uint32_t* gpu_max_count, uint64_t* gpu_bytes, uint64_t* gpu_max_bytes)
{
    videosurface_stats s;
    videosurface_get_stats(&s);
    *count = s.in_use;
    *max_count = s.peak_in_use;
    *bytes = s.memory;
    *max_bytes = s.peak_memory;
    *gpu_count = s.gpu_in_use;
    *gpu_max_count = s.gpu_peak_in_use;
    *gpu_bytes = s.gpu_memory;
    *gpu_max_bytes = s.gpu_peak_memory;
}

bool reset_stats_command(unsigned long, void (*)(unsigned long, const char*, ...), int, const char**, void*)
{
    videosurface_reset_stats();
    return true;
}

void register_debug_command()
{
    // One thread registers and the others sleep until it is done. The console function is a weak
    // symbol, null when the console is not linked, and registration is then skipped.
    int expected = 0;
    if (g_command_started.compare_exchange_strong(expected, 1)) {
        if (media_debug_command_register_command != nullptr)
            media_debug_command_register_command("videosurface_reset_stats", reset_stats_command,
                                                 "reset the video surface memory statistics", nullptr, nullptr);
        g_command_ready.store(1, std::memory_order_release);
        return;
    }
    while (!g_command_ready.load(std::memory_order_acquire))
        zq_sleep(1);
}

uint8_t* pixel_block(uint32_t bytes)
{
    void* mem = media_block_alloc(g_pixels, bytes, nullptr);
    // A failed allocation stops on this assertion rather than returning null.
    VS_ASSERT_TEXT(mem != nullptr, "0");
    return static_cast<uint8_t*>(mem);
}

void make_yuv420(videosurface_t* s, int w, int h)
{
    // Y, U and V share one block, each with 32 rows and 64 bytes of margin above and to the left,
    // and U and V sit side by side in each chroma row with stride_uv = 2 * O. For 640x360: L =
    // 432, stride_y = 768, C = 248, O = 448, and the block is 432 * 768 + 248 * 896 = 553984
    // bytes.
    const int L = up(h, 16) + 64;
    const int stride_y = up(w + 32, 64) + 64;
    const int C = up((h + 1) / 2, 8) + 64;
    const int O = up((w + 1) / 2 + 32, 64) + 64;
    const uint32_t luma_chroma = uint32_t(L * stride_y + C * 2 * O);
    uint32_t bytes = luma_chroma;
    int stride_alpha = 0, stride_alpha_uv = 0;
    // Alpha planes follow luma and chroma in the same block, with strides moved off powers of two.
    if (s->has_alpha) {
        stride_alpha = off_power_of_two(up(w + 64, 128));
        stride_alpha_uv = off_power_of_two(up(w / 2 + 64, 128));
        bytes += uint32_t(L * stride_alpha + C * stride_alpha_uv);
    }
    uint8_t* block = pixel_block(bytes);
    s->mem = block;
    s->stride_y = int16_t(stride_y);
    s->stride_uv = int16_t(2 * O);
    // stride_y, the margins and O are all multiples of 64, so every plane start stays 64-byte
    // aligned, as the asserts check.
    s->y = block + 32 * stride_y + 64;
    uint8_t* chroma = block + L * stride_y;
    s->u = chroma + 32 * 2 * O + 64;
    s->v = chroma + 32 * 2 * O + O;
    s->pad = 32;
    VS_ASSERT((((uintptr_t)block)&63)==0);
    VS_ASSERT((((uintptr_t)s->y)&63)==0);
    VS_ASSERT((((uintptr_t)s->u)&63)==0);
    VS_ASSERT((((uintptr_t)s->v)&63)==0);
    if (s->has_alpha) {
        s->alpha = block + luma_chroma;
        s->stride_alpha = int16_t(stride_alpha);
        s->alpha_uv = s->alpha + L * stride_alpha;
        s->stride_alpha_uv = int16_t(stride_alpha_uv);
        VS_ASSERT((((uintptr_t)s->alpha)&15)==0);
        VS_ASSERT((((uintptr_t)s->alpha_uv)&15)==0);
        VS_ASSERT((s->stride_alpha&15)==0);
        VS_ASSERT((s->stride_alpha_uv&15)==0);
    }
}

void make_nv12(videosurface_t* s, int w, int h)
{
    // NV12 and NV21 have luma and then one interleaved chroma plane with half as many rows, both
    // on stride S. For 64x64: S = 256, L = 128, and the block is 32768 + 16384 = 49152 bytes.
    const int S = off_power_of_two(up(w + 64, 128));
    const int L = up(h, 16) + 64;
    uint8_t* block = pixel_block(uint32_t(L * S + (L * S) / 2));
    s->mem = block;
    s->stride_y = int16_t(S);
    s->stride_uv = int16_t(S);
    s->y = block + 32 * S + 32;
    s->uv = block + L * S + 16 * S + 32;
    s->pad = 32;
}

// Packed or single planes; returns null (no assertion) only where the caller allows it.
void make_planes(videosurface_t* s, uint32_t fmt, int w, int h)
{
    // Allocates the format's pixel block and sets its plane pointers and strides; formats whose
    // pixels live elsewhere get none, and unlisted formats stop on an assertion.
    switch (fmt) {
    case VIDEOSURFACE_PIXEL_FORMAT_YUV420:
        make_yuv420(s, w, h);
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_RGB32: {
        const int stride = up(w, 16);
        s->mem = pixel_block(uint32_t(stride * up(h, 16) * 4));
        s->rgb32 = static_cast<uint32_t*>(s->mem);
        s->stride_rgb = int16_t(stride);
        break;
    }
    case VIDEOSURFACE_PIXEL_FORMAT_YUV422:
    case VIDEOSURFACE_PIXEL_FORMAT_UYVY: {
        const int stride = up(2 * w, 64);
        s->mem = pixel_block(uint32_t(stride * up(h, 16)));
        s->yuv422 = static_cast<uint8_t*>(s->mem);
        s->stride_yuv422 = int16_t(stride);
        break;
    }
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12:
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21:
        make_nv12(s, w, h);
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_RGB24: {
        const int stride = up(3 * w, 64);
        s->mem = pixel_block(uint32_t(stride * h));
        s->rgb24 = static_cast<uint8_t*>(s->mem);
        s->stride_rgb24 = int16_t(stride);
        break;
    }
    case VIDEOSURFACE_PIXEL_FORMAT_GREYSCALE: {
        const int stride = up(w, 64);
        s->mem = pixel_block(uint32_t(stride * h));
        s->y = static_cast<uint8_t*>(s->mem);
        s->stride_y = int16_t(stride);
        break;
    }
    case VIDEOSURFACE_PIXEL_FORMAT_RAW: {
        // Sized in 64 bits, so a w * h beyond 32 bits stops on the assertion instead of wrapping.
        const uint64_t bytes = uint64_t(w) * uint64_t(h);
        VS_ASSERT_TEXT(bytes <= 0xffffffffu, "0");
        s->mem = pixel_block(uint32_t(bytes));
        s->raw = static_cast<uint8_t*>(s->mem);
        break;
    }
    case VIDEOSURFACE_PIXEL_FORMAT_RGB565: {
        const int stride = up(w, 16);
        s->mem = pixel_block(uint32_t(stride * up(h, 16) * 2));
        s->rgb565 = static_cast<uint16_t*>(s->mem);
        s->stride_rgb = int16_t(stride);
        break;
    }
    case VIDEOSURFACE_PIXEL_FORMAT_RTP: {
        // RTP surfaces hold a zeroed packet block whose marker release_memory checks.
        auto* block = static_cast<videosurface_rtp_block*>(media_block_alloc(g_pixels, sizeof(videosurface_rtp_block), nullptr));
        VS_ASSERT_TEXT(block != nullptr, "0");
        memset(block, 0, sizeof(*block));
        media_marker_init(&block->marker);
        s->mem = block;
        break;
    }
    case VIDEOSURFACE_PIXEL_FORMAT_NONE:
    case VIDEOSURFACE_PIXEL_FORMAT_WRAPPED_PIXELBUFFER:
    case VIDEOSURFACE_PIXEL_FORMAT_OPENGL_TEXTURE:
    case VIDEOSURFACE_PIXEL_FORMAT_ANDROID_BUFFER_NV12:
    case VIDEOSURFACE_PIXEL_FORMAT_ANDROID_BUFFER_BGRA32:
        break;
    default:
        VS_ASSERT_TEXT(false, "0");
    }
}

void check_schedule_destroy(videosurface_t* s, videosurface_rubbish_list_t* rl)
{
    // First stage: when the strong count reaches zero, memory release is queued once and the
    // surface is marked invalid for use. Second stage: when the weak count is zero as well, the
    // record is queued for destruction. The flags keep either stage from being queued twice.
    if (s->strong_reference_count != 0)
        return;
    if ((vs_sflags(s) & SFLAG_MEMORY_RELEASE_SCHEDULED) == 0) {
        vs_set_sflags(s, SFLAG_MEMORY_RELEASE_SCHEDULED | SFLAG_INVALID_FOR_USE);
        VS_ASSERT(rl->num_release<MAX_DESTROY_SIZE);
        rl->release[rl->num_release++] = s;
    }
    if (s->weak_reference_count == 0 && (vs_sflags(s) & SFLAG_DESTROY_SCHEDULED) == 0) {
        vs_set_sflags(s, SFLAG_DESTROY_SCHEDULED);
        VS_ASSERT(rl->num_destroy<MAX_DESTROY_SIZE);
        rl->destroy[rl->num_destroy++] = s;
    }
}

// Drops cached versions nobody but the cache holds: all of them when nothing
// is in use, else those larger than everything in use and of s's view.
void build_rubbish_list(videosurface_t* s, videosurface_rubbish_list_t* rl)
{
    // The cache lives on the root; s may be the root itself or one of its versions.
    videosurface_t* o = s->derived_from != nullptr ? s->derived_from : s;
    VS_ASSERT_TEXT(o->derived_from == nullptr, "s->derived_from==0");
    // Users are the root while strongly held, and each version held by someone besides the cache
    // (count above 1); their largest width and height bound what may be trimmed.
    int users = 0, max_w = 0, max_h = 0;
    if (o->strong_reference_count > 0) {
        users++;
        max_w = o->width;
        max_h = o->height;
    }
    for (videosurface_t* d : o->derivees) {
        if (d != nullptr && d->strong_reference_count > 1) {
            users++;
            max_w = d->width > max_w ? d->width : max_w;
            max_h = d->height > max_h ? d->height : max_h;
        }
    }
    for (videosurface_t*& slot : o->derivees) {
        videosurface_t* d = slot;
        if (d == nullptr)
            continue;
        if (users > 0) {
            // Versions keep view_type_valid = 1 from creation, so only those whose creator cleared
            // it can go while there are users. E.g. with a 640x360 root in use, a cache-only
            // 1280x720 version of the same type goes, and a 320x180 one stays.
            const bool drop = d->strong_reference_count == 1 && d->width > max_w && d->height > max_h &&
                              d->metadata.view_type == s->metadata.view_type && d->metadata.view_type_valid == 0;
            if (!drop)
                continue;
        }
        // Each drop unlinks the version, gives up the cache's strong reference and one weak
        // reference on the root, and queues either one if that was its last.
        d->derived_from = nullptr;
        slot = nullptr;
        VS_ASSERT(d->strong_reference_count>0);
        __atomic_fetch_sub(&d->strong_reference_count, 1, __ATOMIC_RELAXED);
        check_schedule_destroy(d, rl);
        VS_ASSERT_TEXT(o->weak_reference_count > 0, "s->weak_reference_count>0");
        o->weak_reference_count--;
        check_schedule_destroy(o, rl);
    }
}

// Frees everything a surface owns except its record: it waits on all planes, detaches and destroys
// hint, layout, pane data and latency trace, frees the pixel block and clears every plane pointer.
// It runs outside the surface lock, called from videosurface_destroy.
void release_memory(videosurface_t* s)
{
    VS_ASSERT(s->marker==VIDEOSURFACE_MARKER_VALUE);
    VS_ASSERT(s->marker2==VIDEOSURFACE_MARKER_VALUE);
    VS_ASSERT_TEXT((vs_sflags(s) & SFLAG_OK_MASK) == SFLAG_OK, "(s->sflags & SFLAG_OK_MASK)==SFLAG_OK");
    videosurface_sync(s, VIDEOSURFACE_PLANE_ALL);

    vs_lock_surface(s);
    // Setting SFLAG_MEMORY_RELEASE_STARTED under the lock and checking the old value makes a
    // second release of the same surface fail the assertion below.
    const uint32_t old_flags = vs_atomic(s->sflags).fetch_or(SFLAG_MEMORY_RELEASE_STARTED);
    // The owner of a view's pixels is detached now, but its reference is given up only at the end,
    // once this surface no longer points into its planes.
    videosurface_t* shared = s->shared_derived_from;
    s->shared_derived_from = nullptr;
    vs_unlock_surface(s);
    VS_ASSERT((old_flags & SFLAG_INVALID_FOR_USE)!=0);
    VS_ASSERT((old_flags & SFLAG_MEMORY_RELEASE_STARTED)==0);

    mhint* mh = s->mh;
    s->mh = nullptr;
    if (mh != nullptr)
        mhint_destroy(mh);
    layout_info* layout = s->layout;
    s->layout = nullptr;
    if (layout != nullptr)
        layout_info_destroy(layout);
    zq_media_control_container* pane_data = s->pane_data;
    s->pane_data = nullptr;
    if (pane_data != nullptr)
        zq_media_control_container_destroy(pane_data);
    latency_trace_safe_destroy(&s->latency);

    // RTP blocks own their packets, which are destroyed one by one before the block.
    if (s->fmt == VIDEOSURFACE_PIXEL_FORMAT_RTP && s->mem != nullptr) {
        auto* block = static_cast<videosurface_rtp_block*>(s->mem);
        media_marker_check(&block->marker, "none");
        VS_ASSERT_TEXT(block->num_packets <= MAX_RTP_SURFACE_PACKETS, "rtp_surf->num_packets<=MAX_RTP_SURFACE_PACKETS");
        for (int i = 0; i < block->num_packets; i++)
            rtp_packet_safe_destroy(&block->packets[i]);
        media_block_free(g_pixels, block);
    } else if (s->mem != nullptr) {
        media_block_free(g_pixels, s->mem);
    }
    s->mem = nullptr;
    s->fmt = VIDEOSURFACE_PIXEL_FORMAT_NONE;
    s->rgb32 = nullptr;
    s->rgb565 = nullptr;
    s->stride_rgb = 0;
    s->rgb24 = nullptr;
    s->stride_rgb24 = 0;
    s->yuv422 = nullptr;
    s->stride_yuv422 = 0;
    s->y = s->u = s->v = s->uv = s->raw = nullptr;
    s->stride_y = s->stride_uv = 0;
    s->alpha = s->alpha_uv = nullptr;
    s->stride_alpha = s->stride_alpha_uv = 0;
    // The barrier puts the cleared fields ahead of SFLAG_MEMORY_RELEASED, which release_structure
    // may be polling on another thread.
    zq_barrier();
    vs_set_sflags(s, SFLAG_MEMORY_RELEASED);
    if (shared != nullptr)
        videosurface_destroy(shared);
}

// Frees a record once both counts are zero. If another thread is still in release_memory, it waits
// for SFLAG_MEMORY_RELEASED, pausing for the first 2 ms, then sleeping, and asserting once 500 ms
// have passed.
void release_structure(videosurface_t* s)
{
    if (s->weak_reference_count != 0)
        videosurface_dump(s, "real destroy weak ref failure");
    VS_ASSERT(s->strong_reference_count==0);
    VS_ASSERT(s->weak_reference_count==0);
    if ((vs_sflags(s) & SFLAG_MEMORY_RELEASED) == 0) {
        VS_ASSERT_TEXT((vs_sflags(s) & SFLAG_MEMORY_RELEASE_SCHEDULED) != 0,
                       "(s->sflags & SFLAG_MEMORY_RELEASE_SCHEDULED)!=0");
        // Another thread is still releasing the memory.
        const uint64_t start = zq_millisecond_clock();
        while ((vs_sflags(s) & SFLAG_MEMORY_RELEASED) == 0) {
            const uint64_t diff = zq_millisecond_clock() - start;
            VS_ASSERT(diff<500);
            if (diff > 2)
                zq_sleep(1);
            else
                _mm_pause();
        }
    }
    for (int i = 0; i < VIDEOSURFACE_MAX_DERIVEES; i++)
        VS_ASSERT(s->derivees[i]==0);
    VS_ASSERT(s->shared_derived_from==0);
    VS_ASSERT(s->derived_from==0);
    if (s->marker != VIDEOSURFACE_MARKER_VALUE)
        videosurface_dump(s, "destroy marker error");
    VS_ASSERT(s->marker==VIDEOSURFACE_MARKER_VALUE);
    VS_ASSERT(s->marker2==VIDEOSURFACE_MARKER_VALUE);
    const uint32_t flags = SFLAG_MEMORY_RELEASE_SCHEDULED | SFLAG_MEMORY_RELEASE_STARTED | SFLAG_MEMORY_RELEASED |
                           SFLAG_INVALID_FOR_USE;
    VS_ASSERT_TEXT((vs_sflags(s) & flags) == flags, "((s->sflags) & flags)==flags");
    VS_ASSERT_TEXT((vs_sflags(s) & SFLAG_OK_MASK) == SFLAG_OK, "(s->sflags & SFLAG_OK_MASK)==SFLAG_OK");
    // The release callback runs after the pixels are gone and before the record is freed.
    if (s->release_callback != nullptr)
        s->release_callback(s->release_user_data);
    free(s->metadata.camera_metadata.items);
    free(s->metadata.regions.items);
    s->metadata.camera_metadata = {};
    s->metadata.regions = {};
    // Dead markers and SFLAG_RELEASED make any later use of the freed record fail the marker
    // assertions.
    s->sflags = SFLAG_RELEASED;
    s->marker = VIDEOSURFACE_MARKER_DEAD;
    s->marker2 = VIDEOSURFACE_MARKER_DEAD;
    zq_lock_destroy(&s->lock);
    media_block_free(g_structures, s);
    g_in_use.fetch_sub(1);
}

// Capacity doubles from 4: 4, 8, 16. If realloc fails, false comes back and the array keeps its
// items and capacity.
template <typename A, typename T>
bool array_append(A* a, const T* item)
{
    if (a->count == a->capacity) {
        const uint32_t capacity = a->capacity != 0 ? a->capacity * 2 : 4;
        void* items = realloc(a->items, sizeof(T) * capacity);
        if (items == nullptr)
            return false;
        a->items = static_cast<T*>(items);
        a->capacity = capacity;
    }
    a->items[a->count++] = *item;
    return true;
}

// Reuses dst's buffer, overwriting from index 0; if growing fails the copy stops, and dst holds a
// prefix of src.
template <typename A>
void array_copy(A* dst, const A* src)
{
    dst->count = 0;
    for (uint32_t i = 0; i < src->count; i++) {
        if (!array_append(dst, &src->items[i]))
            break;
    }
}

} // namespace

bool videosurface_region_array_append(videosurface_region_array* a, const region_of_interest_t* r)
{
    return array_append(a, r);
}

bool videosurface_camera_metadata_append(videosurface_camera_metadata_array* a, const metadata_packet* p)
{
    return array_append(a, p);
}

// Fills dst's region and camera arrays with copies of src's items; dst keeps buffers of its own.
void vs_copy_metadata_arrays(videosurface_metadata* dst, const videosurface_metadata* src)
{
    array_copy(&dst->regions, &src->regions);
    array_copy(&dst->camera_metadata, &src->camera_metadata);
}

media_block_allocator* vs_pixel_allocator()
{
    return g_pixels;
}

// Counts the record as in use and raises the peak with a compare-exchange loop that retries only
// while the stored peak is still lower. The record is zeroed and its lock set up; when the
// allocator has no block, null comes back without being counted.
videosurface_t* vs_allocate_structure()
{
    lazy_init();
    void* mem = media_block_alloc(g_structures, sizeof(videosurface), nullptr);
    if (mem == nullptr)
        return nullptr;
    const int32_t now = g_in_use.fetch_add(1) + 1;
    int32_t peak = g_peak_in_use.load();
    while (now > peak && !g_peak_in_use.compare_exchange_weak(peak, now)) {
    }
    memset(mem, 0, sizeof(videosurface));
    auto* s = static_cast<videosurface_t*>(mem);
    zq_lock_init(&s->lock, "videosurface");
    return s;
}

const char* videosurface_pixel_format_name(videosurface_pixel_format_t fmt)
{
    static const char* const names[] = {"UNKNOWN", "YUV420", "RGB32", "YUV422", "YUV_NV12", "YUV_NV12_GPU",
                                        "RGB24", "GREYSCALE", "YUV_NV21", "JPEG", "RAW", "WRAPPED_PIXELBUFFER",
                                        "RTP", "UYVY", "RGB565", "OPENGL_TEXTURE", "ANDROID_BUFFER_NV12",
                                        "ANDROID_BUFFER_BGRA32", "NUM"};
    // Values 0 to 18 index the table; any other value gives "UNKNOWN".
    return uint32_t(fmt) <= 18 ? names[fmt] : "UNKNOWN";
}

// Creates and registers the two block allocators, sets the environment's statistics hooks, picks
// edge routines for the CPU and registers the debug command. Any call after the first returns at
// once.
void videosurface_init(MemoryAllocator* structure_allocator, MemoryAllocator* pixel_allocator, int unused,
                       bool low_memory)
{
    (void)unused;
    if (g_done_init.load(std::memory_order_acquire))
        return;
    VS_ASSERT_TEXT(g_done_init.load() == 0, "done_init==0");
    media_environment_t* env = nullptr;
    ensure_media_environment(&env);
    g_pixels = media_block_allocator_create(pixel_allocator, "videosurface block allocator", low_memory ? 1 : 4,
                                            0x8000000, 0x8000, false);
    g_structures = media_block_allocator_create(structure_allocator, "videosurface structure allocator",
                                                low_memory ? 4 : 32, 2048, 256, false);
    media_environment_register_block_allocator(env, g_pixels);
    media_environment_register_block_allocator(env, g_structures);
    layout_init(structure_allocator);
    zq_lock_init(&g_dump_lock, "videosurface dump");
    vs_choose_edge_routines(zq_cpu_get_caps());
    // The surface lines of the environment's statistics text; the RTP lines stay.
    const media_environment_hooks hooks = {rtp_init, rtp_stats, environment_stats};
    media_environment_set_hooks(&hooks);
    register_debug_command();
    g_done_init.store(1, std::memory_order_release);
}

// Returns a record with one strong reference and no weak ones, buffer size equal to its size, a
// PAR guessed from the size and flagged as guessed, a valid default view type, and the source
// creation time from the default media clock.
videosurface_t* videosurface_create(videosurface_pixel_format_t fmt, int width, int height, uint32_t flags)
{
    lazy_init();
    videosurface_t* s = vs_allocate_structure();
    if (s == nullptr)
        return nullptr;
    s->weak_reference_count = 0;
    s->strong_reference_count = 1;
    s->fmt = fmt;
    s->derived_allowed = 1;
    s->marker = VIDEOSURFACE_MARKER_VALUE;
    s->marker2 = VIDEOSURFACE_MARKER_VALUE;
    s->sflags = SFLAG_OK;
    s->width = s->buffer_width = width;
    s->height = s->buffer_height = height;
    s->metadata.par = guess_par_from_size(width, height);
    s->metadata.flags = VIDEOSURFACE_METADATA_PAR_GUESSED;
    s->metadata.source_creation_time = media_clock_90khz(get_default_media_clock());
    // Alpha is accepted only for YUV420, YUV_NV12_GPU and RGB32.
    if (flags & VIDEOSURFACE_FLAG_ALPHA) {
        VS_ASSERT((VIDEOSURFACE_PIXEL_FORMAT_YUV420==fmt) ||(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12_GPU==fmt) ||(VIDEOSURFACE_PIXEL_FORMAT_RGB32==fmt));
        s->has_alpha = 1;
    }
    s->metadata.view_type = VIDEOSURFACE_VIEW_TYPE_DEFAULT;
    s->metadata.view_type_valid = 1;
    s->metadata.producer_x8 = 1;
    s->metadata.producer_y8_kept = 0xFF;
    s->metadata.producer_u32 = 0xFFFFFFFFu;
    // Dimensions are checked by validation below; planes are made only for sizes it accepts.
    if (videosurface_validate_dimensions(fmt, width, height))
        make_planes(s, fmt, width, height);
    else if (fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12_GPU || fmt == VIDEOSURFACE_PIXEL_FORMAT_JPEG || uint32_t(fmt) > 17)
        VS_ASSERT_TEXT(false, "0");
    // Asserts the markers, flags and dimensions of the finished record.
    videosurface_validate(s);
    return s;
}

videosurface_t* videosurface_reference(videosurface_t* s)
{
    VS_ASSERT(s!=0);
    VS_ASSERT(s->marker==VIDEOSURFACE_MARKER_VALUE);
    // The count is read and raised under the surface lock; a count of zero or
    // SFLAG_INVALID_FOR_USE means release has begun, and the assertions stop there rather than
    // revive the surface.
    vs_lock_surface(s);
    const int32_t before = s->strong_reference_count;
    const uint32_t sflags = vs_sflags(s);
    __atomic_store_n(&s->strong_reference_count, before + 1, __ATOMIC_RELAXED);
    vs_unlock_surface(s);
    VS_ASSERT_TEXT(before != 0, "s->strong_reference_count!=0");
    VS_ASSERT_TEXT((sflags & SFLAG_INVALID_FOR_USE) == 0, "(sflags & SFLAG_INVALID_FOR_USE)==0");
    return s;
}

void videosurface_destroy(videosurface_t* s)
{
    VS_ASSERT(s!=0);
    VS_ASSERT(s->marker==VIDEOSURFACE_MARKER_VALUE);
    videosurface_rubbish_list_t rl;
    rl.num_destroy = 0;
    rl.num_release = 0;
    // Drops one reference and trims the cache under the lock, then, unlocked, releases memory
    // before freeing records, because release_structure waits for the memory release to finish.
    vs_lock_surface(s);
    VS_ASSERT_TEXT((vs_sflags(s) & SFLAG_OK_MASK) == SFLAG_OK, "(s->sflags & SFLAG_OK_MASK)==SFLAG_OK");
    VS_ASSERT(s->strong_reference_count>0);
    __atomic_fetch_sub(&s->strong_reference_count, 1, __ATOMIC_RELAXED);
    check_schedule_destroy(s, &rl);
    build_rubbish_list(s, &rl);
    vs_unlock_surface(s);
    for (int i = 0; i < rl.num_release; i++)
        release_memory(rl.release[i]);
    for (int i = 0; i < rl.num_destroy; i++)
        release_structure(rl.destroy[i]);
}

// Clears the caller's pointer before destroying; with check_last, strong plus weak references must
// total exactly 1.
void videosurface_safe_destroy(videosurface_t** surf, bool check_last)
{
    if (surf == nullptr || *surf == nullptr)
        return;
    if (check_last)
        VS_ASSERT(((*surf)->strong_reference_count + (*surf)->weak_reference_count)==1);
    videosurface_t* s = *surf;
    *surf = nullptr;
    videosurface_destroy(s);
}

// Sizes must be positive; RAW has no upper bound, others are capped at 4096 each way. YUV420,
// RGB32, RGB24, GREYSCALE and RGB565 take any size, and every other format needs even width and
// height, so 11x9 passes for YUV420 and fails for YUV422.
bool videosurface_validate_dimensions(videosurface_pixel_format_t fmt, int width, int height)
{
    if (width <= 0 || height <= 0)
        return false;
    if (fmt == VIDEOSURFACE_PIXEL_FORMAT_RAW)
        return true;
    if (width > 4096 || height > 4096)
        return false;
    switch (fmt) {
    case VIDEOSURFACE_PIXEL_FORMAT_YUV420:
    case VIDEOSURFACE_PIXEL_FORMAT_RGB32:
    case VIDEOSURFACE_PIXEL_FORMAT_RGB24:
    case VIDEOSURFACE_PIXEL_FORMAT_GREYSCALE:
    case VIDEOSURFACE_PIXEL_FORMAT_RGB565:
        return true;
    default:
        return (width % 2) == 0 && (height % 2) == 0;
    }
}

void videosurface_validate(videosurface_t* surf)
{
    VS_ASSERT(surf);
    VS_ASSERT(surf->marker==VIDEOSURFACE_MARKER_VALUE);
    VS_ASSERT(surf->marker2==VIDEOSURFACE_MARKER_VALUE);
    VS_ASSERT((surf->sflags & SFLAG_INVALID_FOR_USE)==0);
    VS_ASSERT((surf->sflags & SFLAG_OK_MASK)==SFLAG_OK);
    if (surf->fmt == VIDEOSURFACE_PIXEL_FORMAT_NONE)
        videosurface_dump(surf, "validate failed");
    VS_ASSERT(surf->fmt!=VIDEOSURFACE_PIXEL_FORMAT_NONE);
    const auto fmt = videosurface_pixel_format_t(surf->fmt);
    zq_media_assertf(videosurface_validate_dimensions(fmt, surf->width, surf->height),
                     "videosurface_validate failed dimension check %s %dx%d", videosurface_pixel_format_name(fmt),
                     surf->width, surf->height);
    if (fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420) {
        VS_ASSERT(surf->y!=0);
        VS_ASSERT((surf->u!=0)&&(surf->v!=0));
        VS_ASSERT(!surf->uv);
    } else if (fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 || fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21) {
        VS_ASSERT(surf->y!=0);
        VS_ASSERT((surf->u==0)&&(surf->v==0));
        VS_ASSERT(surf->uv);
    }
    // Read without the surface lock: the count changes under it elsewhere.
    VS_ASSERT(__atomic_load_n(&surf->strong_reference_count, __ATOMIC_RELAXED) >= 1);
}

// Crop positions must be multiples of this: 1 for the RGB, greyscale and RAW formats, 2 for the
// rest.
int videosurface_get_position_alignment_factor(uint32_t fmt)
{
    switch (fmt) {
    case VIDEOSURFACE_PIXEL_FORMAT_RGB32:
    case VIDEOSURFACE_PIXEL_FORMAT_RGB24:
    case VIDEOSURFACE_PIXEL_FORMAT_GREYSCALE:
    case VIDEOSURFACE_PIXEL_FORMAT_RAW:
    case VIDEOSURFACE_PIXEL_FORMAT_RGB565:
        return 1;
    default:
        return 2;
    }
}

int videosurface_get_position_alignment_factor(const videosurface_t* s)
{
    return videosurface_get_position_alignment_factor(s->fmt);
}

void videosurface_dump(videosurface_t* s, const char* reason)
{
    // The dump lock is taken only after init, which is where it is created.
    const bool locked = g_done_init.load(std::memory_order_acquire) != 0;
    if (locked)
        zq_lock(&g_dump_lock);
    printf("videosurface_dump s=%p reason=%s\n", static_cast<void*>(s), reason);
    printf("s->marker=%x, %x\n", s->marker, s->marker2);
    printf("s->parent=%p\n", static_cast<void*>(s->derived_from));
    fflush(stdout);
    if (locked)
        zq_unlock(&g_dump_lock);
}

// The low byte comes from history + 1; e.g. history 0 with value 5 gives 0x501, and feeding 0x501
// back with value 5 gives 0x2D02.
uint32_t videosurface_history_hash(uint32_t history, uint32_t value, const char* name)
{
    (void)name;
    const uint32_t t = ((history & ~0xFFu) << 3) | (history >> 21);
    return (t ^ (value << 8)) | ((history + 1) & 0xFFu);
}

void videosurface_set_release_callback(videosurface_t* surf, void* user_data, videosurface_release_callback_t callback)
{
    // Only one release callback may be set per surface.
    VS_ASSERT(surf->release_callback==0);
    surf->release_user_data = user_data;
    surf->release_callback = callback;
}

void videosurface_set_as_original(videosurface_t* s)
{
    if (s == nullptr)
        return;
    // The current size becomes the original only if none is set yet; the PAR is copied every time.
    if (s->metadata.original_width == 0) {
        s->metadata.original_width = uint16_t(s->width);
        s->metadata.original_height = uint16_t(s->height);
    }
    s->metadata.original_par = s->metadata.par;
}

void videosurface_get_stats(videosurface_stats* stats)
{
    lazy_init();
    *stats = videosurface_stats{};
    stats->in_use = uint32_t(g_in_use.load());
    stats->peak_in_use = uint32_t(g_peak_in_use.load());
    media_block_allocator_stats bs;
    media_block_allocator_get_stats(g_pixels, &bs);
    stats->memory = bs.bytes_held;
    stats->peak_memory = bs.peak_bytes_in_use;
    stats->average_memory = bs.average_bytes_in_use;
}

void videosurface_reset_stats()
{
    lazy_init();
    // Only the pixel allocator's statistics are reset; the in-use counts stay.
    media_block_allocator_reset_stats(g_pixels);
}

void videosurface_periodic_stuff()
{
    lazy_init();
    media_block_allocator_periodic_stuff(g_pixels, false);
    layout_info_periodic_stuff();
}
