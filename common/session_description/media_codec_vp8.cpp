/*
 * Handler for the VP8 family. The block starts at zero, max-fs and max-fr are read as decimals,
 * and only non-zero values are written back, so zero stands for not given.
 */
#include "common/session_description/media_codec_families.h"

#include <cstring>

void MediaCodecVp8::initCodec(MediaCodec* codec)
{
    std::memset(&codec->vp8, 0, sizeof(codec->vp8));
}

bool MediaCodecVp8::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                    size_t valueLength)
{
    // An empty value parses as 0, which the writer then leaves out.
    if (testParameter(name, nameLength, "max-fs"))
        return parseDecimal(&codec->vp8.maxFs, value, valueLength);
    if (testParameter(name, nameLength, "max-fr"))
        return parseDecimal(&codec->vp8.maxFr, value, valueLength);
    // Any other name is reported and refused.
    reportUnknown("Unknown vp8 parameter '%*.*s'\n", name, nameLength);
    return false;
}

void MediaCodecVp8::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    if (codec->vp8.maxFs != 0)
        writer->writeParameter("max-fs", 6, codec->vp8.maxFs);
    if (codec->vp8.maxFr != 0)
        writer->writeParameter("max-fr", 6, codec->vp8.maxFr);
}
