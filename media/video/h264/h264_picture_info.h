#pragma once
// Where the H.264 codec keeps its per-picture values in a surface's metadata:
// the surface leaves its producer fields to the producing codec, and the
// decoder and encoder sides of the feedback buffer must agree on them.

#include <cstdint>

#include "media/video/videosurface/videosurface.h"

#define H264_PICTURE_FLAG_PROTECTED 0x2u
#define H264_PICTURE_FLAG_VALID 0x4u
#define H264_PICTURE_FLAG_ACKNOWLEDGED_LTR 0x10u
#define H264_PICTURE_FLAG_ENCODER 0x100u

// Low 32 bits of the picture's extended RTP timestamp.
inline uint32_t h264_picture_timestamp(const videosurface_t* s) { return uint32_t(s->metadata.producer_u64[0]); }
inline void h264_picture_set_extended_timestamp(videosurface_t* s, uint64_t t) { s->metadata.producer_u64[0] = t; }
inline uint32_t h264_picture_history_hash(const videosurface_t* s) { return s->metadata.producer_a32; }
inline void h264_picture_set_history_hash(videosurface_t* s, uint32_t h) { s->metadata.producer_a32 = h; }
inline uint32_t h264_picture_flags(const videosurface_t* s)
{
    return __atomic_load_n(&s->metadata.flags, __ATOMIC_ACQUIRE);
}
inline void h264_picture_add_flags(videosurface_t* s, uint32_t f)
{
    __atomic_fetch_or(&s->metadata.flags, f, __ATOMIC_ACQ_REL);
}
