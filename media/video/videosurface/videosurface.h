/*
 * Declares the reference-counted video surface record and the functions that create, derive, crop,
 * pad, propagate metadata on and synchronise rows of it. A surface carries plane pointers with
 * their strides, a videosurface_metadata record held by value, attachment pointers, strong and
 * weak counts, a state word in sflags, and links to the surface it came from and to up to sixteen
 * derived versions. Row synchronisation uses the plane mask bits and per-plane written-row
 * counters. Optional crop and sync hooks are installed through function pointers. The short inline
 * checks read alpha state straight from the record without taking its lock.
 */
#pragma once
// The video surface: the raw picture of all media code. A plain record with
// padded, aligned planes from a block allocator, a per-frame metadata record
// and owned attachments (motion hints, layout, pane data, latency trace).
// Reference counted; the last reference releases the pixel memory first and
// the structure second, so cached derived versions, views that share memory
// and asynchronous writers can outlive one another safely.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/video/camera-metadata-encdec/camera_metadata.h"
#include "media/video/include/videosurface_pixel_format.h"
#include "media/video/videoutils/aspect_ratio.h"
#include "media/video/videoutils/roi.h"

// Only pointers to these types appear below, so forward declarations are enough and their headers
// need not be included here.
class MemoryAllocator;
struct mhint;
struct latency_trace;
struct layout_info;
struct zq_media_control_container;
struct media_clock;
struct rtp_packet;

#define VIDEOSURFACE_MARKER_VALUE 0x9ab12398u
#define VIDEOSURFACE_MARKER_DEAD 0xdeaddeadu

#define VIDEOSURFACE_FLAG_ALPHA 0x1u

// State word: high byte SFLAG_OK while the record is alive.
#define SFLAG_OK 0x5b000000u
// SFLAG_OK_MASK selects the high byte, which holds 0x5b for SFLAG_OK. The low-byte state bits
// below (0x1, 0x4, 0x8, 0x10, 0x20) never overlap it, so they can be ORed into a live state word
// without disturbing that check.
#define SFLAG_OK_MASK 0xff000000u
#define SFLAG_MEMORY_RELEASE_SCHEDULED 0x1u
#define SFLAG_MEMORY_RELEASE_STARTED 0x4u
#define SFLAG_MEMORY_RELEASED 0x8u
#define SFLAG_DESTROY_SCHEDULED 0x10u
#define SFLAG_INVALID_FOR_USE 0x20u
// SFLAG_RELEASED is a whole-word value rather than a bit. Its high byte is 0xde, so masking it
// with SFLAG_OK_MASK gives 0xde000000, which does not match SFLAG_OK.
#define SFLAG_RELEASED 0xdead1234u

// Metadata flag bits.
#define VIDEOSURFACE_METADATA_PAR_GUESSED 0x40u
// Each of these is a single bit tested with & against metadata.flags, as the inline alpha helpers
// below do for 0x400000 and 0x800000, so new values must stay distinct powers of two.
#define VIDEOSURFACE_METADATA_CONTENT 0x80u
#define VIDEOSURFACE_METADATA_OVERLAY_IMAGE 0x200u
#define VIDEOSURFACE_METADATA_NO_PASSTHROUGH 0x80000u
#define VIDEOSURFACE_SOURCE_CREATION_TIME_SET 0x100000u
#define VIDEOSURFACE_METADATA_PREMULTIPLIED_ALPHA 0x400000u
#define VIDEOSURFACE_METADATA_ALPHA_UV 0x800000u

// Sizes the derivees array in videosurface, so at most 16 derived versions can be linked from one
// surface. VIDEOSURFACE_METADATA_WORDS likewise fixes the words array at 16 entries.
#define VIDEOSURFACE_MAX_DERIVEES 16
#define VIDEOSURFACE_METADATA_WORDS 16
// Fixes the pointer array of videosurface_rtp_block. On a 64-bit build, 2048 pointers take 16384
// bytes, so one block is large.
#define MAX_RTP_SURFACE_PACKETS 2048
#define MAX_DESTROY_SIZE 24

// Plane mask of row synchronisation.
#define VIDEOSURFACE_PLANE_LUMA 0x1u
#define VIDEOSURFACE_PLANE_CHROMA 0x2u
#define VIDEOSURFACE_PLANE_ALPHA 0x4u
// VIDEOSURFACE_PLANE_ALL is the OR of the three plane bits, 0x1 | 0x2 | 0x4 = 0x7, so passing it
// to the sync functions covers luma, chroma and alpha at once.
#define VIDEOSURFACE_PLANE_ALL 0x7u

// Growable arrays of the metadata (heap memory only once something is added).
struct videosurface_region_array
{
    // The first count entries of items are in use, and capacity is the number of slots allocated;
    // both are 32-bit unsigned.
    region_of_interest_t* items;
    uint32_t count;
    uint32_t capacity;
};

struct videosurface_camera_metadata_array
{
    metadata_packet* items;
    uint32_t count;
    uint32_t capacity;
};

// Both append functions take a pointer to the element to add and report the outcome as a bool.
bool videosurface_region_array_append(videosurface_region_array* a, const region_of_interest_t* r);
bool videosurface_camera_metadata_append(videosurface_camera_metadata_array* a, const metadata_packet* p);

// Per-frame metadata. Fields named producer_* belong to the producing
// pipeline objects and are carried here unchanged; *_kept fields stay with
// the destination when metadata is propagated.
struct videosurface_metadata
{
    uint64_t timestamp;
    uint64_t source_creation_time;
    uint64_t ntp_time;
    uint64_t producer_u64[2];
    uint32_t producer_a32;
    uint64_t producer_a64;
    uint32_t producer_b32;
    uint32_t ssrc;
    // word_count is an 8-bit count paired with the fixed 16-entry words array. virtual_id_length
    // pairs with the 4-byte virtual_id in the same way.
    uint8_t word_count;
    uint32_t words[VIDEOSURFACE_METADATA_WORDS];
    uint32_t flags;
    uint32_t producer_c32[2];
    uint16_t original_width;
    uint16_t original_height;
    uint32_t producer_d32;
    uint32_t producer_e32_kept;
    aspect_ratio original_par;
    uint32_t producer_f32;
    uint32_t frame_duration;
    uint32_t producer_g32[3];
    uint8_t producer_h8;
    uint8_t virtual_id_length;
    uint8_t virtual_id[4];
    uint8_t producer_i8_kept;
    uint16_t producer_j16_kept[6];
    aspect_ratio par;
    uint32_t producer_k32;
    uint8_t producer_l8;
    uint16_t producer_m16[2];
    uint8_t producer_n8_kept[2];
    uint16_t producer_o16_kept[10];
    uint32_t producer_p32_kept;
    uint64_t producer_q64;
    uint16_t producer_r16;
    uint32_t producer_s32;
    uint8_t producer_t8[16];
    uint32_t producer_u32;   // 0xFFFFFFFF at creation
    uint64_t producer_v64;
    uint32_t producer_w32;
    videosurface_region_array regions;
    uint8_t producer_x8;          // 1 at creation
    uint8_t producer_y8_kept;     // 0xFF at creation
    uint8_t producer_z8;
    videosurface_view_type_t view_type;
    uint8_t view_type_valid;
    videosurface_camera_metadata_array camera_metadata;
    uint8_t producer_aa8_kept[2];
    uint8_t producer_bb8[16];
    uint32_t producer_cc32;
    uint8_t producer_dd8;
};

struct videosurface;
typedef videosurface videosurface_t;
typedef void (*videosurface_release_callback_t)(void* user_data);

struct videosurface
{
    uint32_t fmt;   // videosurface_pixel_format_t
    // lock is embedded in each surface. locked_parent_lock holds a pointer to another lock rather
    // than a copy, so the lock it points at must outlive this surface while the pointer is set.
    zq_lock_t lock;
    zq_lock_t* locked_parent_lock;
    int32_t width;
    int32_t height;
    int32_t buffer_width;
    int32_t buffer_height;
    int32_t crop_x;
    int32_t crop_y;
    uint32_t marker;
    // Strides are int16_t, so a row step cannot exceed 32767 bytes; for rgb32 at 4 bytes per
    // pixel, that is at most 8191 whole pixels per row.
    uint32_t* rgb32;
    uint16_t* rgb565;
    int16_t stride_rgb;
    uint8_t* rgb24;
    int16_t stride_rgb24;
    uint8_t* yuv422;
    int16_t stride_yuv422;
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    int16_t stride_y;
    int16_t stride_uv;
    // has_alpha is the byte read by videosurface_has_alpha. The alpha-UV and premultiplied states
    // live in metadata.flags instead, so the three checks are set independently.
    uint8_t has_alpha;
    uint8_t* alpha;
    int16_t stride_alpha;
    uint8_t* alpha_uv;
    int16_t stride_alpha_uv;
    uint8_t* uv;
    uint8_t* raw;
    int16_t pad;
    void* mem;
    uint64_t passthrough_id;
    uint64_t passthrough_timestamp;
    uint8_t passthrough_flag;
    uint32_t passthrough_reasons;
    // Each of these four pointers is to a forward-declared type, so only code that sees the type's
    // definition can look inside it.
    mhint* mh;
    latency_trace* latency;
    layout_info* layout;
    zq_media_control_container* pane_data;
    int32_t strong_reference_count;
    int32_t weak_reference_count;
    uint32_t sflags;
    uint32_t marker2;
    uint8_t asynchronous;
    uint8_t derived_allowed;
    uint32_t checksum_state;
    uint32_t checksum;
    // There is one written-row counter per plane, matching the three bits of the plane mask: luma
    // to 0x1, chroma to 0x2 and alpha to 0x4.
    int32_t rows_written_luma;
    int32_t rows_written_chroma;
    int32_t rows_written_alpha;
    // Held by value, so copying the struct copies the metadata fields. For the region and
    // camera-metadata arrays it copies only their items pointers, not the items.
    videosurface_metadata metadata;
    void* release_user_data;
    videosurface_release_callback_t release_callback;
    // derived_from and shared_derived_from point back to other surfaces, while derivees holds up
    // to VIDEOSURFACE_MAX_DERIVEES forward links.
    videosurface* shared_derived_from;
    videosurface* derived_from;
    videosurface* derivees[VIDEOSURFACE_MAX_DERIVEES];
};

// Block of an RTP-format surface: the coded frame's packets, owned by it.
struct videosurface_rtp_block
{
    // num_packets is signed 32-bit, while the array holds MAX_RTP_SURFACE_PACKETS pointers. The
    // marker word follows the whole 2048-entry array.
    int32_t num_packets;
    rtp_packet* packets[MAX_RTP_SURFACE_PACKETS];
    uint32_t marker;
};

// Module statistics; the GPU figures are always 0 here.
struct videosurface_stats
{
    // Counts surfaces in use and bytes of memory, each with a peak, plus an average memory figure.
    // The gpu_* fields mirror the same four figures.
    uint32_t in_use;
    uint32_t peak_in_use;
    uint64_t memory;
    uint64_t peak_memory;
    uint64_t average_memory;
    uint32_t gpu_in_use;
    uint32_t gpu_peak_in_use;
    uint64_t gpu_memory;
    uint64_t gpu_peak_memory;
};

// ---- creation, references, destruction ----
void videosurface_init(MemoryAllocator* structure_allocator, MemoryAllocator* pixel_allocator, int unused,
                       bool low_memory);
videosurface_t* videosurface_create(videosurface_pixel_format_t fmt, int width, int height, uint32_t flags);
videosurface_t* videosurface_reference(videosurface_t* s);
void videosurface_destroy(videosurface_t* s);
void videosurface_safe_destroy(videosurface_t** surf, bool check_last);
void videosurface_validate(videosurface_t* surf);
bool videosurface_validate_dimensions(videosurface_pixel_format_t fmt, int width, int height);
// Overloaded: one form takes a surface and the other only the pixel format as uint32_t, so the
// factor can be asked for before any surface exists.
int videosurface_get_position_alignment_factor(const videosurface_t* s);
int videosurface_get_position_alignment_factor(uint32_t fmt);
void videosurface_dump(videosurface_t* s, const char* reason);
uint32_t videosurface_history_hash(uint32_t history, uint32_t value, const char* name);
void videosurface_set_release_callback(videosurface_t* surf, void* user_data, videosurface_release_callback_t callback);
void videosurface_set_as_original(videosurface_t* s);
void videosurface_get_stats(videosurface_stats* stats);
void videosurface_reset_stats();
void videosurface_periodic_stuff();

inline bool videosurface_has_alpha(const videosurface_t* s)
{
    return s->has_alpha != 0;
}
// Tests bit 0x800000 of metadata.flags. With flags of 0xC00000, both this check and the
// premultiplied check below return true.
inline bool videosurface_has_alpha_uv(const videosurface_t* s)
{
    return (s->metadata.flags & VIDEOSURFACE_METADATA_ALPHA_UV) != 0;
}
inline bool videosurface_has_premultiplied_alpha(const videosurface_t* s)
{
    return (s->metadata.flags & VIDEOSURFACE_METADATA_PREMULTIPLIED_ALPHA) != 0;
}

// ---- derived versions, views, crop, pad, propagation ----
typedef videosurface_t* (*videosurface_crop_hook_t)(videosurface_t* s, int x, int y, int width, int height);
// A sync hook receives the surface and a plane mask and answers with a bool. The crop hook above
// returns a surface pointer for the requested window. Both are installed through the two
// set_external functions.
typedef bool (*videosurface_sync_hook_t)(videosurface_t* s, uint32_t planes);

void videosurface_set_as_derivation(videosurface_t* d, videosurface_t* s);
void videosurface_set_as_derived_view_type(videosurface_t* d, videosurface_view_type_t view, videosurface_t* s);
videosurface_t* videosurface_find_version(videosurface_t* s, int width, int height, videosurface_pixel_format_t fmt,
                                          videosurface_view_type_t view);
videosurface_t* videosurface_find_version_by_view_type(videosurface_t* s, videosurface_view_type_t view,
                                                       videosurface_pixel_format_t fmt);
void videosurface_disallow_derived_surfaces(videosurface_t* s);
videosurface_t* videosurface_derived_copy(videosurface_t* s);
videosurface_t* videosurface_make_metadata_mutable(videosurface_t* s);
bool videosurface_validate_crop_window(videosurface_t* s, int x, int y, int width, int height);
videosurface_t* videosurface_crop(videosurface_t* s, int x, int y, int width, int height);
videosurface_t* videosurface_safe_crop(videosurface_t* s, int x, int y, int width, int height);
videosurface_t* videosurface_crop_with_copy(videosurface_t* s, int x, int y, int width, int height);
videosurface_t* videosurface_extract_pane(videosurface_t* s, uint32_t uid, uint32_t stream_index, uint32_t* pane_word);
void videosurface_crop_set_external(videosurface_crop_hook_t hook);
void videosurface_sync_set_external(videosurface_sync_hook_t hook);
// Two overloads: one takes a start row and a row count, the other only the surface.
void videosurface_pad(videosurface_t* s, int start, int rows);
void videosurface_pad(videosurface_t* s);
void videosurface_extend_right_bottom_16(videosurface_t* s);
// Buffers: 16-byte aligned, 16-byte rows (luma 16 rows; chroma 8 rows of 8 U then 8 V).
void videosurface_get_extended_mb_luma(videosurface_t* s, int mbx, int mby, uint8_t* buf);
void videosurface_get_extended_mb_chroma(videosurface_t* s, int mbx, int mby, uint8_t* buf);
// With 16-byte rows, the luma buffer needs 16 × 16 = 256 bytes and the chroma buffer 8 × 16 = 128
// bytes, each 16-byte aligned.
void videosurface_get_extended_mb(videosurface_t* s, int mbx, int mby, uint8_t* luma, uint8_t* chroma);
// Returns the id and writes the timestamp, flag and reasons through out-pointers, mirroring the
// four passthrough fields of the record.
uint64_t videosurface_get_passthrough_id(videosurface_t* s, uint64_t* timestamp, bool* flag, uint32_t* reasons);
void videosurface_set_passthrough_id(videosurface_t* s, uint64_t id, uint64_t timestamp, bool flag, uint32_t reasons);
void videosurface_propagate_passthrough_id(videosurface_t* src, videosurface_t* dst, bool copy_flag);
void videosurface_propagate_metadata(videosurface_t* src, videosurface_t* dst);
void videosurface_propagate_pane_data(videosurface_t* src, videosurface_t* dst);
void videosurface_propagate_latency_tracer(videosurface_t* src, videosurface_t* dst);
void videosurface_latency_trace(videosurface_t* s, uint32_t event, uint32_t argument);
void videosurface_set_source_creation_time(videosurface_t* s, uint64_t time_90khz);
// Overloaded: one form takes the time as a uint64_t, the other takes a media_clock.
void videosurface_set_source_creation_time(videosurface_t* s, media_clock* clock);
uint32_t videosurface_vexin_virtual_id(videosurface_t* s);

// ---- row synchronisation ----
void videosurface_set_asynchronous(videosurface_t* surf);
void videosurface_check_unwritten(videosurface_t* surf);
void videosurface_set_finished(videosurface_t* surf, uint32_t planes);
bool videosurface_check_sync(videosurface_t* surf, uint32_t planes);
void videosurface_sync(videosurface_t* surf, uint32_t planes);
void videosurface_sync_wait(videosurface_t* surf, uint32_t planes);
// Each of these three wait helpers covers one plane, matching one bit of the plane mask. The
// functions above take an explicit mask such as VIDEOSURFACE_PLANE_ALL.
void videosurface_sync_wait_luma(videosurface_t* surf);
void videosurface_sync_wait_chroma(videosurface_t* surf);
void videosurface_sync_wait_alpha(videosurface_t* surf);
