/*
 * Keeps the three AV1 parameters profile, level-idx and tier, which all start at zero, and rejects
 * any other name with a report.
 */
#include "common/session_description/media_codec_families.h"

#include <cstring>

void MediaCodecAv1::initCodec(MediaCodec* codec)
{
    std::memset(&codec->av1, 0, sizeof(codec->av1));
}

bool MediaCodecAv1::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                    size_t valueLength)
{
    uint32_t number = 0;
    // level-idx and profile are range-checked before they are stored, so a value such as profile 4
    // fails and the field keeps its earlier value.
    if (testParameter(name, nameLength, "level-idx"))
    {
        if (!parseDecimal(&number, value, valueLength) || number > 63)
            return false;
        codec->av1.levelIdx = number;
        return true;
    }
    if (testParameter(name, nameLength, "profile"))
    {
        if (!parseDecimal(&number, value, valueLength) || number > 3)
            return false;
        codec->av1.profile = number;
        return true;
    }
    if (testParameter(name, nameLength, "tier"))
        return parseDecimal(&codec->av1.tier, value, valueLength);
    reportUnknown("Unknown AV1 parameter '%*.*s'\n", name, nameLength);
    return false;
}

void MediaCodecAv1::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    // profile and level-idx are always written, even at 0; tier is written only when it is
    // non-zero.
    writer->writeParameter("profile", 7, codec->av1.profile);
    writer->writeParameter("level-idx", 9, codec->av1.levelIdx);
    if (codec->av1.tier != 0)
        writer->writeParameter("tier", 4, codec->av1.tier);
}
