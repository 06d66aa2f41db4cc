/*
 * Carries the single bitrate parameter of G.722.1, which starts at 0 and is always written, and
 * lets two entries match only when their bitrates are equal.
 */
#include "common/session_description/media_codec_families.h"

void MediaCodecG7221::initCodec(MediaCodec* codec)
{
    codec->g7221.bitrate = 0;
}

bool MediaCodecG7221::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                      size_t valueLength)
{
    if (testParameter(name, nameLength, "bitrate"))
        return parseDecimal(&codec->g7221.bitrate, value, valueLength);
    reportUnknown("Unknown g.722.1 FMTP parameter '%*.*s'\n", name, nameLength);
    return false;
}

void MediaCodecG7221::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    writer->writeParameter("bitrate", 7, codec->g7221.bitrate);
}

bool MediaCodecG7221::matchesForOfferAnswer(const MediaCodec* local, const MediaCodec* remote)
{
    return local->g7221.bitrate == remote->g7221.bitrate;
}
