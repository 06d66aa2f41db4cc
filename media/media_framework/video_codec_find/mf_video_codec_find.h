#pragma once
// The built-in video codec descriptions that the video decoder and encoder
// objects copy, adjust from their "configure" keys and hand to their engines.

#include <cstdint>

struct video_codec_info
{
    const char* name;
    uint32_t bit_rate;
    uint8_t use_discardable_frames;
    uint8_t allow_frame_skipping;
    uint8_t vp_family;
    uint8_t rud_restricted_media;
    uint8_t rud_video_refresh_byte;
    uint8_t packetization_mode;
    uint8_t width_alignment;
    uint8_t height_alignment;
    uint8_t codec_flags;  // 0x80: no hardware acceleration
    uint32_t compliant_dpb;
    uint8_t allow_passthrough;
    uint8_t allow_passthrough_packetization_mode1;
    uint8_t allow_passthrough_sei;
    uint8_t force_software_codec;
    uint8_t allow_roi_coding;
    uint8_t freeze_on_csi_change;
    uint32_t input_formats;  // bit n: pixel format n
};
typedef video_codec_info video_codec_info_t;

#define MF_NUM_VIDEO_CODECS 16
#define VIDEO_CODEC_FLAG_NO_HARDWARE 0x80

extern const video_codec_info_t mf_video_codec_descriptors[MF_NUM_VIDEO_CODECS];

// Exact name comparison in table order; null for a null or unknown name.
const video_codec_info_t* mf_find_video_codec(const char* name);
