#pragma once
// The codec description a "configure" message makes: the built-in
// description of the named codec with the message's keys applied. Kept in a
// form of its own because the built-in table and the encoder engine each
// declare a description record of the same name.

#include <cstdint>

#include "media/media_framework/video_encoder/mf_video_encoder_message.h"

struct mf_video_encoder_codec_t
{
    const char* name;
    uint32_t bit_rate;
    uint8_t use_discardable_frames;
    uint8_t allow_frame_skipping;
    uint8_t rud_restricted_media;
    uint8_t rud_video_refresh_byte;
    uint8_t packetization_mode;
    uint8_t width_alignment;
    uint8_t height_alignment;
    uint8_t codec_flags;
    uint8_t allow_passthrough;
    uint8_t allow_passthrough_packetization_mode1;
    uint8_t allow_passthrough_sei;
    uint8_t force_software_codec;
    uint8_t allow_roi_coding;
    uint32_t input_formats;
};

// False when the codec name is unknown (or missing).
bool mf_video_encoder_describe_codec(const mf_video_encoder_message_t& m, mf_video_encoder_codec_t* out);
