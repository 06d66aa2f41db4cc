// Built-in video codec descriptions. Only the H.264 names have engines.
#include "media/media_framework/video_codec_find/mf_video_codec_find.h"

#include <cstring>

namespace {
// Builds one descriptor from positional values. Fields not passed stay zero. constexpr lets the
// table below be filled at compile time.
constexpr video_codec_info_t d(const char* name, uint32_t bit_rate, uint8_t discardable, uint8_t skipping,
                               uint8_t vp, uint8_t rud_restricted, uint8_t width_alignment, uint8_t height_alignment,
                               uint8_t passthrough, uint32_t input_formats)
{
    video_codec_info_t v{};
    v.name = name;
    v.bit_rate = bit_rate;
    v.use_discardable_frames = discardable;
    v.allow_frame_skipping = skipping;
    v.vp_family = vp;
    v.rud_restricted_media = rud_restricted;
    v.width_alignment = width_alignment;
    v.height_alignment = height_alignment;
    v.allow_passthrough = passthrough;
    v.input_formats = input_formats;
    return v;
}
} // namespace

// One entry per codec. Lookups go in this order, so the first matching name wins.
const video_codec_info_t mf_video_codec_descriptors[MF_NUM_VIDEO_CODECS] = {
    d("h264", 1000000, 1, 1, 0, 0, 2, 2, 1, 0x30132),
    d("h264hp", 1000000, 1, 1, 0, 0, 2, 2, 1, 0x132),
    d("h264_rud", 1000000, 0, 1, 0, 1, 2, 2, 0, 0x132),
    d("h263", 384000, 0, 1, 0, 0, 16, 16, 0, 0x2),
    d("h261", 384000, 0, 1, 0, 0, 16, 16, 0, 0x22),
    d("webm", 384000, 0, 1, 1, 0, 4, 4, 0, 0x2),
    d("rtv", 384000, 0, 1, 0, 0, 16, 8, 0, 0x132),
    d("vc1", 384000, 0, 1, 0, 0, 16, 8, 0, 0x132),
    d("h264uc", 1000000, 0, 1, 0, 0, 2, 2, 1, 0x132),
    d("vp8", 384000, 0, 1, 1, 0, 4, 4, 0, 0x2),
    d("vp9", 384000, 0, 1, 1, 0, 4, 4, 0, 0x2),
    d("h265", 1000000, 0, 1, 0, 0, 2, 2, 0, 0x2),
    d("o264", 1000000, 1, 1, 0, 0, 2, 2, 0, 0x2),
    d("o264hp", 1000000, 1, 1, 0, 0, 2, 2, 0, 0x2),
    d("x264", 1000000, 1, 1, 0, 0, 2, 2, 0, 0x2),
    d("x264hp", 1000000, 1, 1, 0, 0, 2, 2, 0, 0x2),
};

// Linear search by exact, case-sensitive name. A null name or no match gives null. A found entry
// points into the static table, so it stays valid for the whole program.
const video_codec_info_t* mf_find_video_codec(const char* name)
{
    if (name == nullptr)
        return nullptr;
    for (const video_codec_info_t& info : mf_video_codec_descriptors)
        if (strcmp(info.name, name) == 0)
            return &info;
    return nullptr;
}
