/*
 * Keeps a single flag for mtu, read and written as mtu=enabled or mtu=disabled, and lets an answer
 * keep it only when both sides have it enabled.
 */
#include "common/session_description/media_codec_families.h"

void MediaCodecBw::initCodec(MediaCodec* codec)
{
    codec->bw.mtuEnabled = false;
}

bool MediaCodecBw::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                   size_t valueLength)
{
    if (testParameter(name, nameLength, "mtu"))
    {
        // Any value other than exactly enabled, including a missing one, turns the flag off
        // instead of failing.
        codec->bw.mtuEnabled = valueIs(value, valueLength, "enabled");
        return true;
    }
    reportUnknown("Unknown Bandwidth estimation FMTP parameter '%*.*s'\n", name, nameLength);
    return false;
}

void MediaCodecBw::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    media_codec_write_text(writer, "mtu", codec->bw.mtuEnabled ? "enabled" : "disabled");
}

void MediaCodecBw::modifyToAnswerOffer(MediaCodec* local, const MediaCodec* offered)
{
    local->bw.mtuEnabled = local->bw.mtuEnabled && offered->bw.mtuEnabled;
}
