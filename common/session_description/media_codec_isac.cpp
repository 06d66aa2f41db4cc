/*
 * Handler for the ISAC family: the two bitrates start at zero and are written only when non-zero,
 * so a codec the application never set writes no parameters.
 */
#include "common/session_description/media_codec_families.h"

void MediaCodecIsac::initCodec(MediaCodec* codec)
{
    codec->isac.initialBitrate = 0;
    codec->isac.maxBitrate = 0;
}

bool MediaCodecIsac::handleParameter(MediaCodec*, const char* name, size_t nameLength, const char*, size_t)
{
    // The peer's rates are not kept; only the application sets them.
    if (testParameter(name, nameLength, "maxbitrate") || testParameter(name, nameLength, "ibitrate"))
        return true;
    // Names other than the two rate parameters are reported and refused, whatever their value.
    reportUnknown("Unknown ISAC FMTP parameter '%*.*s'\n", name, nameLength);
    return false;
}

void MediaCodecIsac::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    if (codec->isac.maxBitrate != 0)
        writer->writeParameter("maxbitrate", 10, codec->isac.maxBitrate);
    if (codec->isac.initialBitrate != 0)
        writer->writeParameter("ibitrate", 8, codec->isac.initialBitrate);
}
