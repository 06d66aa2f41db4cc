/*
 * Shared helpers for the codec family handlers: case-insensitive name matching, strict value
 * parsers, the unknown-name report and scaled parsing. Each family handler is one function-local
 * static object reached through its getter. getCodec maps a codec value to its family's getter, so
 * all codecs of a family share one handler object.
 */
#include "common/session_description/media_codec_internal.h"

#include "common/session_description/media_codec_families.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"

#include <cstring>

// Default for families without their own rule: any two codecs of the family match.
bool MediaCodecInternal::matchesForOfferAnswer(const MediaCodec*, const MediaCodec*)
{
    return true;
}

// Default leaves the local codec as it is.
void MediaCodecInternal::modifyToAnswerOffer(MediaCodec*, const MediaCodec*) {}

bool MediaCodecInternal::testParameter(const char* name, size_t nameLength, const char* parameterName,
                                       size_t parameterNameLength)
{
    // Lengths are compared first, so two empty names count as equal even when a pointer is null.
    // Only equal-length pairs reach the case-insensitive comparison.
    if (nameLength != parameterNameLength)
        return false;
    if (nameLength == 0)
        return true;
    if (name == nullptr || parameterName == nullptr)
        return false;
    return zq_string_compare_case_insensitive(name, static_cast<uint32_t>(nameLength), parameterName,
                                              static_cast<uint32_t>(parameterNameLength)) == 0;
}

bool MediaCodecInternal::testParameter(const char* name, size_t nameLength, const char* parameterName)
{
    // The parameter name must be NUL-terminated; the received name need not be, since its length
    // is passed.
    return testParameter(name, nameLength, parameterName, std::strlen(parameterName));
}

bool MediaCodecInternal::parseDecimal(uint32_t* out, const char* value, size_t valueLength)
{
    // A missing value never parses; an empty one reads as 0.
    if (value == nullptr)
        return valueLength == 0 ? (*out = 0, true) : false;
    return parseToUnsigned(out, value, valueLength, 10);
}

bool MediaCodecInternal::parseBinaryDigit(bool* out, const char* value, size_t valueLength)
{
    if (value == nullptr || valueLength != 1 || (value[0] != '0' && value[0] != '1'))
        return false;
    *out = value[0] == '1';
    return true;
}

// Unlike the name test, this comparison is exact, so a value of On does not match on. A null value
// never matches.
bool MediaCodecInternal::valueIs(const char* value, size_t valueLength, const char* text)
{
    size_t length = std::strlen(text);
    return value != nullptr && valueLength == length && std::memcmp(value, text, length) == 0;
}

void MediaCodecInternal::reportUnknown(const char* format, const char* name, size_t nameLength)
{
    // The format must take a field width and precision before the string, as %*.*s does. The
    // precision stops printing after nameLength bytes, so the name needs no terminator, and a null
    // name prints as empty.
    int length = static_cast<int>(nameLength);
    zq_printf(format, length, length, name != nullptr ? name : "");
}

// Products that do not fit the field are refused rather than wrapped.
bool media_codec_parse_scaled(uint32_t* out, const char* value, size_t valueLength, uint32_t factor)
{
    uint32_t number = 0;
    if (value == nullptr || !parseToUnsigned(&number, value, valueLength, 10))
        return false;
    // The product is formed in 64 bits so it cannot wrap. With factor 1000, 4294967 gives
    // 4294967000 and fits, while 4294968 gives 4294968000, above 4294967295, and is refused with
    // the output untouched.
    uint64_t product = static_cast<uint64_t>(number) * factor;
    if (product > 0xFFFFFFFFull)
        return false;
    *out = static_cast<uint32_t>(product);
    return true;
}

void media_codec_write_text(MediaCodec::ParameterWriter* writer, const char* name, const char* value)
{
    // Both texts are measured with strlen, so each must be NUL-terminated.
    writer->writeParameter(name, std::strlen(name), value, std::strlen(value));
}

// Each getter builds its handler on the first call and returns the same object for the rest of the
// program.
#define ZQ_FAMILY_GETTER(getter, type)                                                                        \
    MediaCodecInternal* MediaCodecInternal::getter()                                                          \
    {                                                                                                         \
        static type instance;                                                                                 \
        return &instance;                                                                                     \
    }

ZQ_FAMILY_GETTER(getG729, MediaCodecG729)
ZQ_FAMILY_GETTER(getG7221, MediaCodecG7221)
ZQ_FAMILY_GETTER(getAac, MediaCodecAac)
ZQ_FAMILY_GETTER(getSpeex, MediaCodecSpeex)
ZQ_FAMILY_GETTER(getIsac, MediaCodecIsac)
ZQ_FAMILY_GETTER(getOpus, MediaCodecOpus)
ZQ_FAMILY_GETTER(getDtmf, MediaCodecDtmf)
ZQ_FAMILY_GETTER(getH261, MediaCodecH261)
ZQ_FAMILY_GETTER(getH263, MediaCodecH263)
ZQ_FAMILY_GETTER(getH264, MediaCodecH264)
ZQ_FAMILY_GETTER(getH264UC, MediaCodecH264UC)
ZQ_FAMILY_GETTER(getXulpfecuc, MediaCodecXulpfecuc)
ZQ_FAMILY_GETTER(getH265, MediaCodecH265)
ZQ_FAMILY_GETTER(getVp8, MediaCodecVp8)
ZQ_FAMILY_GETTER(getVp9, MediaCodecVp9)
ZQ_FAMILY_GETTER(getAv1, MediaCodecAv1)
ZQ_FAMILY_GETTER(getBandwidth, MediaCodecBw)

#undef ZQ_FAMILY_GETTER

MediaCodecInternal* MediaCodecInternal::getCodec(MediaCodec::MEDIA_CODEC_CODEC codec)
{
    // Several codec values share one handler. MP4A-LATM and mpeg4-generic use the AAC family, the
    // three H.263 values share one H.263 family, and H264 shares one with H264-SVC. Values with no
    // case, such as the PCMU row, get null.
    switch (codec)
    {
        case MediaCodec::MEDIA_CODEC_G729: return getG729();
        case MediaCodec::MEDIA_CODEC_G7221: return getG7221();
        case MediaCodec::MEDIA_CODEC_MP4A_LATM:
        case MediaCodec::MEDIA_CODEC_MPEG4_GENERIC: return getAac();
        case MediaCodec::MEDIA_CODEC_SPEEX: return getSpeex();
        case MediaCodec::MEDIA_CODEC_ISAC: return getIsac();
        case MediaCodec::MEDIA_CODEC_OPUS: return getOpus();
        case MediaCodec::MEDIA_CODEC_TELEPHONE_EVENT: return getDtmf();
        case MediaCodec::MEDIA_CODEC_H261: return getH261();
        case MediaCodec::MEDIA_CODEC_H263:
        case MediaCodec::MEDIA_CODEC_H263_1998:
        case MediaCodec::MEDIA_CODEC_H263_2000: return getH263();
        case MediaCodec::MEDIA_CODEC_H264:
        case MediaCodec::MEDIA_CODEC_H264_SVC: return getH264();
        case MediaCodec::MEDIA_CODEC_X_H264UC: return getH264UC();
        case MediaCodec::MEDIA_CODEC_X_ULPFECUC: return getXulpfecuc();
        case MediaCodec::MEDIA_CODEC_H265: return getH265();
        case MediaCodec::MEDIA_CODEC_VP8: return getVp8();
        case MediaCodec::MEDIA_CODEC_VP9: return getVp9();
        case MediaCodec::MEDIA_CODEC_AV1: return getAv1();
        case MediaCodec::MEDIA_CODEC_X_BW: return getBandwidth();
        default: return nullptr;
    }
}
