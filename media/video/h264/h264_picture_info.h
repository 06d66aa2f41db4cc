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
#define H264_PICTURE_FLAG_ALL_INTRA 0x8u
#define H264_PICTURE_FLAG_NON_REFERENCE 0x20000u
#define H264_PICTURE_FLAG_RECOVERY_POINT 0x2000000u
#define H264_PICTURE_FLAG_RECOVERING 0x4000000u
#define H264_PICTURE_FLAG_HIGH_LATENCY_TOLERANT 0x10000000u
// The picture's consumer tolerates latency: no frame alternation, wider QP bounds.
#define H264_PICTURE_FLAG_LATENCY_TOLERANT 0x80u
// Flags the encoder writes on its reconstructed pictures (the encoder's
// output, IDR, discardable, high quality) and the camera metadata a picture
// carries (crop rectangle, pan position).
#define H264_PICTURE_FLAG_ENCODER_OUTPUT 0x4u
#define H264_PICTURE_FLAG_IDR 0x8u
#define H264_PICTURE_FLAG_DISCARDABLE 0x1u
#define H264_PICTURE_FLAG_CROP 0x1000u
#define H264_PICTURE_FLAG_PAN 0x2000u
#define H264_PICTURE_FLAG_HIGH_QUALITY 0x1000000u

// Low 32 bits of the picture's extended RTP timestamp.
inline uint32_t h264_picture_timestamp(const videosurface_t* s) { return uint32_t(s->metadata.producer_u64[0]); }
inline uint64_t h264_picture_extended_timestamp(const videosurface_t* s) { return s->metadata.producer_u64[0]; }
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

// Arrival time (90 kHz) of the packet that started the picture.
inline uint64_t h264_picture_arrival_time(const videosurface_t* s) { return s->metadata.producer_u64[1]; }
inline void h264_picture_set_arrival_time(videosurface_t* s, uint64_t t) { s->metadata.producer_u64[1] = t; }

// Usage info of the far-end encoder: its two 16-bit values are the picture's
// original size fields; the two 32-bit values live here.
inline uint32_t h264_picture_usage_u32(const videosurface_t* s, int i) { return s->metadata.producer_c32[i]; }
inline void h264_picture_set_usage_u32(videosurface_t* s, int i, uint32_t v) { s->metadata.producer_c32[i] = v; }

// Rows of macroblocks first..end-1 that did not change from the reference.
inline uint32_t h264_picture_band_first(const videosurface_t* s) { return s->metadata.producer_g32[0]; }
inline uint32_t h264_picture_band_end(const videosurface_t* s) { return s->metadata.producer_g32[1]; }
inline void h264_picture_set_band(videosurface_t* s, uint32_t first, uint32_t end)
{
    s->metadata.producer_g32[0] = first;
    s->metadata.producer_g32[1] = end;
}

// Sharpness hint of the far end (0..100; 255 none received).
inline uint8_t h264_picture_sharpness(const videosurface_t* s) { return s->metadata.producer_l8; }
inline void h264_picture_set_sharpness(videosurface_t* s, uint8_t v) { s->metadata.producer_l8 = v; }

// Usage hint (present, value) and camera-metadata status bits.
inline bool h264_picture_usage_hint_present(const videosurface_t* s) { return s->metadata.producer_bb8[0] != 0; }
inline uint8_t h264_picture_usage_hint(const videosurface_t* s) { return s->metadata.producer_bb8[1]; }
inline void h264_picture_set_usage_hint(videosurface_t* s, bool present, uint8_t value)
{
    s->metadata.producer_bb8[0] = present ? 1 : 0;
    s->metadata.producer_bb8[1] = value;
}
inline uint8_t h264_picture_camera_metadata_status(const videosurface_t* s) { return s->metadata.producer_bb8[2]; }
inline void h264_picture_set_camera_metadata_status(videosurface_t* s, uint8_t bits) { s->metadata.producer_bb8[2] = bits; }

// Contributing sources of the stream, in the surface's word list.
inline int h264_picture_csrc_count(const videosurface_t* s) { return s->metadata.word_count; }
inline uint32_t h264_picture_csrc(const videosurface_t* s, int i) { return s->metadata.words[i]; }

// Macroblock-rate limits of the picture's consumer (macroblocks per second;
// 0: none): one for a static picture and one for a moving picture.
inline uint32_t h264_picture_static_mb_rate_limit(const videosurface_t* s)
{
    return uint32_t(s->metadata.producer_v64);
}
inline uint32_t h264_picture_moving_mb_rate_limit(const videosurface_t* s)
{
    return uint32_t(s->metadata.producer_v64 >> 32);
}
inline void h264_picture_set_mb_rate_limits(videosurface_t* s, uint32_t static_limit, uint32_t moving_limit)
{
    s->metadata.producer_v64 = uint64_t(moving_limit) << 32 | static_limit;
}

// Bit-rate limit of the picture's consumer (bit/s; 0: none), the
// compositor's bit-rate hint.
inline uint32_t h264_picture_bit_rate_limit(const videosurface_t* s) { return s->metadata.producer_k32; }
inline void h264_picture_set_bit_rate_limit(videosurface_t* s, uint32_t bit_rate)
{
    s->metadata.producer_k32 = bit_rate;
}

// The picture's frame period as its producer set it (a base period in
// 90 kHz ticks and a multiplier); 0 when the producer set none.
inline uint32_t h264_picture_frame_period(const videosurface_t* s)
{
    const uint32_t multiplier = s->metadata.producer_h8 != 0 ? s->metadata.producer_h8 : 1;
    return s->metadata.frame_duration * multiplier;
}

// Camera pan position (two u16) and crop rectangle (x, y, width, height as
// s16), valid with H264_PICTURE_FLAG_PAN and H264_PICTURE_FLAG_CROP.
inline uint16_t h264_picture_pan(const videosurface_t* s, int i) { return s->metadata.producer_j16_kept[i]; }
inline void h264_picture_set_pan(videosurface_t* s, uint16_t x, uint16_t y)
{
    s->metadata.producer_j16_kept[0] = x;
    s->metadata.producer_j16_kept[1] = y;
}
inline int16_t h264_picture_crop(const videosurface_t* s, int i)
{
    return int16_t(s->metadata.producer_j16_kept[2 + i]);
}
inline void h264_picture_set_crop(videosurface_t* s, int16_t x, int16_t y, int16_t width, int16_t height)
{
    const int16_t v[4] = {x, y, width, height};
    for (int i = 0; i < 4; i++)
        s->metadata.producer_j16_kept[2 + i] = uint16_t(v[i]);
}

// What the encoder writes on a reconstructed picture: flags, time stamp,
// history hash, pan position and crop rectangle.
struct h264_encoder_reconstruction_info
{
    uint32_t flags;
    uint64_t timestamp;
    uint32_t hash;
    uint16_t pan[2];
    int16_t crop[4];
};

// The camera metadata of a picture as a reconstruction carries it.
inline void h264_picture_camera_info(const videosurface_t* s, h264_encoder_reconstruction_info* info)
{
    const uint32_t flags = h264_picture_flags(s);
    info->flags |= flags & (H264_PICTURE_FLAG_PAN | H264_PICTURE_FLAG_CROP);
    for (int i = 0; i < 2; i++)
        info->pan[i] = (flags & H264_PICTURE_FLAG_PAN) != 0 ? h264_picture_pan(s, i) : 0;
    for (int i = 0; i < 4; i++)
        info->crop[i] = (flags & H264_PICTURE_FLAG_CROP) != 0 ? h264_picture_crop(s, i) : 0;
}
