/*
 * Handler for the Speex family. vbr and cng are read from on/off text and written back only when
 * they differ from the off defaults set by initCodec.
 */
#include "common/session_description/media_codec_families.h"

void MediaCodecSpeex::initCodec(MediaCodec* codec)
{
    codec->speex.vbr = 0;
    codec->speex.cng = false;
}

bool MediaCodecSpeex::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                      size_t valueLength)
{
    if (testParameter(name, nameLength, "vbr"))
    {
        // Matching is case-sensitive: vbr=ON is refused, while on, off and vad map to 1, 0 and 2.
        if (valueIs(value, valueLength, "on"))
            codec->speex.vbr = 1;
        else if (valueIs(value, valueLength, "off"))
            codec->speex.vbr = 0;
        else if (valueIs(value, valueLength, "vad"))
            codec->speex.vbr = 2;
        else
            return false;
        return true;
    }
    if (testParameter(name, nameLength, "cng"))
    {
        // Any other value is accepted without change.
        if (valueIs(value, valueLength, "on"))
            codec->speex.cng = true;
        else if (valueIs(value, valueLength, "off"))
            codec->speex.cng = false;
        return true;
    }
    // mode is accepted and its value dropped; any other name is reported and refused.
    if (testParameter(name, nameLength, "mode"))
        return true;
    reportUnknown("Unknown Speex FMTP parameter '%*.*s'\n", name, nameLength);
    return false;
}

void MediaCodecSpeex::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    // vbr 0 writes nothing, so off is never written explicitly.
    if (codec->speex.vbr == 1)
        media_codec_write_text(writer, "vbr", "on");
    else if (codec->speex.vbr == 2)
        media_codec_write_text(writer, "vbr", "vad");
    if (codec->speex.cng)
        media_codec_write_text(writer, "cng", "on");
}
