/*
 * Reads, defaults and writes the VP9 format parameters of a codec: initCodec zeroes the vp9 block,
 * handleParameter parses one name and value into it, and getParameters writes profile-id every
 * time but max-fs and max-fr only when they are not 0.
 */
#include "common/session_description/media_codec_families.h"

#include <cstring>

void MediaCodecVp9::initCodec(MediaCodec* codec)
{
    std::memset(&codec->vp9, 0, sizeof(codec->vp9));
}

bool MediaCodecVp9::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                    size_t valueLength)
{
    if (testParameter(name, nameLength, "profile-id"))
    {
        uint32_t profileId = 0;
        // profile-id accepts 0 to 3; a value of 4 or text that is not a number fails and leaves
        // the stored profile as it was.
        if (!parseDecimal(&profileId, value, valueLength) || profileId > 3)
            return false;
        codec->vp9.profileId = profileId;
        return true;
    }
    if (testParameter(name, nameLength, "max-fs"))
        return parseDecimal(&codec->vp9.maxFs, value, valueLength);
    if (testParameter(name, nameLength, "max-fr"))
        return parseDecimal(&codec->vp9.maxFr, value, valueLength);
    reportUnknown("Unknown vp9 parameter '%*.*s'\n", name, nameLength);
    return false;
}

void MediaCodecVp9::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    writer->writeParameter("profile-id", 10, codec->vp9.profileId);
    if (codec->vp9.maxFs != 0)
        writer->writeParameter("max-fs", 6, codec->vp9.maxFs);
    if (codec->vp9.maxFr != 0)
        writer->writeParameter("max-fr", 6, codec->vp9.maxFr);
}
