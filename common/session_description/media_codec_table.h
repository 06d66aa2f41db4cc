#pragma once

// The fixed codec table: one row per MediaCodec::MEDIA_CODEC_CODEC value.

#include "common/session_description/media_codec.h"

#include <cstddef>
#include <cstdint>

class MediaCodecInternal;

struct MediaCodecTableRow
{
    enum KIND : uint8_t
    {
        KIND_OTHER = 0,
        KIND_AUDIO = 1,
        KIND_VIDEO = 2,
    };

    const char* name;
    KIND kind;
    uint8_t staticPayloadType;  // 255 = none
    uint32_t clockRate;
    uint32_t channels;
    // Engine name when it does not depend on the parameters; null = refused
    // or decided by media_codec_dsp_name.cpp.
    const char* engineName;
};

// Row of a codec value, or null outside the table.
const MediaCodecTableRow* media_codec_table_row(MediaCodec::MEDIA_CODEC_CODEC codec);

// First row whose name equals the name, ignoring case (none: unknown).
MediaCodec::MEDIA_CODEC_CODEC media_codec_table_by_name(const char* name, size_t length);

// First row whose static payload type equals the payload type (255 gives row 0).
MediaCodec::MEDIA_CODEC_CODEC media_codec_table_by_payload_type(uint8_t payloadType);
