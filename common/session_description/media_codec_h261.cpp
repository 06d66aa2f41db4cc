/*
 * Reads and writes the H.261 picture-size parameters qcif and cif and the maxbr limit. All three
 * start at zero, and only the non-zero ones are written back.
 */
#include "common/session_description/media_codec_families.h"

#include "common/text_utils/zq_string_utils.h"

#include <cstring>

void MediaCodecH261::initCodec(MediaCodec* codec)
{
    std::memset(&codec->h261, 0, sizeof(codec->h261));
}

bool MediaCodecH261::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                     size_t valueLength)
{
    MediaCodecH261Params& p = codec->h261;
    if (testParameter(name, nameLength, "qcif"))
        return value != nullptr && parseToUnsigned(&p.qcif, value, valueLength, 10);
    if (testParameter(name, nameLength, "cif"))
        return value != nullptr && parseToUnsigned(&p.cif, value, valueLength, 10);
    // d is accepted and dropped, so it is never written back.
    if (testParameter(name, nameLength, "d"))
        return true;
    if (testParameter(name, nameLength, "maxbr"))
        return media_codec_parse_scaled(&p.maxBr, value, valueLength, 100);
    reportUnknown("Unknown H.261 FMTP parameter '%*.*s'\n", name, nameLength);
    return false;
}

void MediaCodecH261::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    const MediaCodecH261Params& p = codec->h261;
    if (p.qcif != 0)
        writer->writeParameter("qcif", 4, p.qcif);
    if (p.cif != 0)
        writer->writeParameter("cif", 3, p.cif);
    if (p.maxBr != 0)
        writer->writeParameter("maxbr", 5, p.maxBr / 100);
}
