/*
 * Reads and writes H.263 format parameters: five standard picture sizes with their values, up to
 * MAX_CUSTOMS custom sizes, and maxbr. Every field starts at zero. getParameters writes the
 * non-zero sizes, then each custom size as width,height,mpi, then maxbr divided by the factor 100
 * that was given to the parse.
 */
#include "common/session_description/media_codec_families.h"

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"

#include <cstring>

namespace
{
// "width,height,mpi"
bool parseCustom(MediaCodecH263Params::Custom* out, const char* value, size_t valueLength)
{
    // Two commas are needed, and everything after the second one is the mpi; for example,
    // 352,288,2 gives width 352, height 288 and mpi 2. out changes only when all three numbers
    // parse.
    const char* end = value + valueLength;
    const char* comma1 = static_cast<const char*>(std::memchr(value, ',', valueLength));
    if (comma1 == nullptr)
        return false;
    const char* comma2 = static_cast<const char*>(std::memchr(comma1 + 1, ',', static_cast<size_t>(end - comma1 - 1)));
    if (comma2 == nullptr)
        return false;
    MediaCodecH263Params::Custom custom{};
    if (!parseToUnsigned(&custom.width, value, static_cast<size_t>(comma1 - value), 10) ||
        !parseToUnsigned(&custom.height, comma1 + 1, static_cast<size_t>(comma2 - comma1 - 1), 10) ||
        !parseToUnsigned(&custom.mpi, comma2 + 1, static_cast<size_t>(end - comma2 - 1), 10))
        return false;
    *out = custom;
    return true;
}
}  // namespace

void MediaCodecH263::initCodec(MediaCodec* codec)
{
    std::memset(&codec->h263, 0, sizeof(codec->h263));
}

bool MediaCodecH263::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                     size_t valueLength)
{
    MediaCodecH263Params& p = codec->h263;
    // An item with neither a name nor a value is accepted and ignored.
    if (nameLength == 0 && valueLength == 0)
        return true;
    struct Size
    {
        const char* name;
        uint8_t* field;
    };
    // Each size name maps to the field its value is parsed into. A size given without a value
    // fails.
    const Size sizes[] = {{"sqcif", &p.sqcif}, {"qcif", &p.qcif}, {"cif", &p.cif}, {"cif4", &p.cif4}, {"cif16", &p.cif16}};
    for (const Size& size : sizes)
    {
        if (testParameter(name, nameLength, size.name))
            return value != nullptr && parseToUnsigned(size.field, value, valueLength, 10);
    }
    if (testParameter(name, nameLength, "custom"))
    {
        MediaCodecH263Params::Custom custom{};
        if (value == nullptr || !parseCustom(&custom, value, valueLength))
            return false;
        // A custom size beyond the capacity is dropped with a message, but the parameter still
        // succeeds.
        if (p.numCustoms >= MediaCodecH263Params::MAX_CUSTOMS)
        {
            zq_printf("Run out of custom resolution space for H.263\n");
            return true;
        }
        p.customs[p.numCustoms++] = custom;
        return true;
    }
    if (testParameter(name, nameLength, "maxbr"))
        return media_codec_parse_scaled(&p.maxBr, value, valueLength, 100);
    reportUnknown("Unknown H.263 FMTP parameter '%*.*s'\n", name, nameLength);
    return false;
}

void MediaCodecH263::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    const MediaCodecH263Params& p = codec->h263;
    const struct
    {
        const char* name;
        uint8_t value;
    } sizes[] = {{"sqcif", p.sqcif}, {"qcif", p.qcif}, {"cif", p.cif}, {"cif4", p.cif4}, {"cif16", p.cif16}};
    for (const auto& size : sizes)
    {
        if (size.value != 0)
            writer->writeParameter(size.name, std::strlen(size.name), size.value);
    }
    // The MAX_CUSTOMS bound keeps the loop inside customs even if numCustoms were larger.
    for (uint32_t i = 0; i < p.numCustoms && i < MediaCodecH263Params::MAX_CUSTOMS; ++i)
    {
        // Three 32-bit numbers take at most 10 digits each, plus two commas, which is 32
        // characters, so 40 is enough.
        char text[40];
        uint32_t length = zq_sprintf(text, sizeof(text), "%u,%u,%u", p.customs[i].width, p.customs[i].height,
                                     p.customs[i].mpi);
        writer->writeParameter("custom", 6, text, length);
    }
    if (p.maxBr != 0)
        writer->writeParameter("maxBr", 5, p.maxBr / 100);
}
