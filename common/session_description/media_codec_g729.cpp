/*
 * Handles the annexb parameter of G.729. It is on by default, is read and written as yes or no,
 * and is switched off in an answer when the offer has it off.
 */
#include "common/session_description/media_codec_families.h"

void MediaCodecG729::initCodec(MediaCodec* codec)
{
    codec->g729.annexB = true;
}

bool MediaCodecG729::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                     size_t valueLength)
{
    if (testParameter(name, nameLength, "annexb"))
    {
        // Only yes and no are accepted; any other value fails and leaves the flag unchanged.
        if (valueIs(value, valueLength, "yes"))
            codec->g729.annexB = true;
        else if (valueIs(value, valueLength, "no"))
            codec->g729.annexB = false;
        else
            return false;
        return true;
    }
    reportUnknown("Unknown g.729 FMTP parameter '%*.*s'\n", name, nameLength);
    return false;
}

void MediaCodecG729::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    media_codec_write_text(writer, "annexb", codec->g729.annexB ? "yes" : "no");
}

void MediaCodecG729::modifyToAnswerOffer(MediaCodec* local, const MediaCodec* offered)
{
    // Answering can only turn annex B off, never on, so a local no stays no even when yes was
    // offered.
    if (!offered->g729.annexB)
        local->g729.annexB = false;
}
