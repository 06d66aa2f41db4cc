/*
 * Handler for the X-H264UC codec family. Only packetization-mode is read from the peer, and
 * offer/answer matching compares that mode alone, while the parameters it writes are fixed.
 */
#include "common/session_description/media_codec_families.h"

#include <cstring>

void MediaCodecH264UC::initCodec(MediaCodec* codec)
{
    std::memset(&codec->h264, 0, sizeof(codec->h264));
    codec->h264.packetizationMode = 1;
}

bool MediaCodecH264UC::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                       size_t valueLength)
{
    // Names other than packetization-mode fall through to true, so they are accepted and dropped.
    // A mode outside the single digits 0 to 2 is refused.
    if (testParameter(name, nameLength, "packetization-mode"))
    {
        if (value == nullptr || valueLength != 1 || value[0] < '0' || value[0] > '2')
            return false;
        codec->h264.packetizationMode = static_cast<uint32_t>(value[0] - '0');
    }
    return true;
}

// This peer type only ever takes mode 1 with NI-TC, whatever was received.
void MediaCodecH264UC::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec*)
{
    writer->writeParameter("packetization-mode", 18, 1u);
    media_codec_write_text(writer, "mst-mode", "NI-TC");
}

bool MediaCodecH264UC::matchesForOfferAnswer(const MediaCodec* local, const MediaCodec* remote)
{
    return local->h264.packetizationMode == remote->h264.packetizationMode;
}
