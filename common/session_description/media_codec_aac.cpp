/*
 * Reads, writes and matches AAC format parameters for two payload kinds, told apart by
 * codec->codec: MP4A-LATM, and the mpeg4-generic kind that covers every other value. initCodec
 * must run first. It zeroes every field, sets profile-level-id to 30 and sets cpresent only for
 * LATM. handleParameter then fills the fields one name at a time. getParameters writes them back,
 * leaving out most zero or default values. matchesForOfferAnswer lets two LATM entries match only
 * when their object types agree.
 */
#include "common/session_description/media_codec_families.h"

#include "common/text_utils/zq_text_encoders.h"

#include <cstring>

void MediaCodecAac::initCodec(MediaCodec* codec)
{
    std::memset(&codec->aac, 0, sizeof(codec->aac));
    codec->aac.profileLevelId = 30;
    // LATM starts with cpresent set, so getParameters writes cpresent only after a peer has turned
    // it off.
    codec->aac.cpresent = codec->codec == MediaCodec::MEDIA_CODEC_MP4A_LATM;
}

bool MediaCodecAac::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                    size_t valueLength)
{
    MediaCodecAacParams& p = codec->aac;
    // Names common to both kinds are tested first. Names after the LATM branch apply only to the
    // generic kind.
    if (testParameter(name, nameLength, "profile-level-id"))
        return parseDecimal(&p.profileLevelId, value, valueLength);
    if (testParameter(name, nameLength, "bitrate"))
        return parseDecimal(&p.bitrate, value, valueLength);
    if (testParameter(name, nameLength, "config"))
    {
        // The hex is parsed into a local buffer, so a failed parse leaves the stored config and
        // configLength as they were.
        uint8_t bytes[MediaCodecAacParams::MAX_CONFIG_LENGTH];
        size_t count = 0;
        if (value == nullptr || !parseHexByteArray(bytes, sizeof(bytes), &count, value, valueLength))
            return false;
        std::memcpy(p.config, bytes, count);
        p.configLength = count;
        return true;
    }
    if (testParameter(name, nameLength, "ptime"))
        return parseDecimal(&p.ptime, value, valueLength);

    // LATM has a closed set of names, and any other name is reported and fails. The generic kind
    // below accepts unknown names instead.
    if (codec->codec == MediaCodec::MEDIA_CODEC_MP4A_LATM)
    {
        if (testParameter(name, nameLength, "object"))
            return parseDecimal(&p.object, value, valueLength);
        if (testParameter(name, nameLength, "cpresent"))
            return parseBinaryDigit(&p.cpresent, value, valueLength);
        if (testParameter(name, nameLength, "sbr-enabled"))
            return parseBinaryDigit(&p.sbrEnabled, value, valueLength);
        reportUnknown("Unknown AAC FMTP parameter '%*.*s'\n", name, nameLength);
        return false;
    }

    if (testParameter(name, nameLength, "streamtype"))
        return parseDecimal(&p.streamType, value, valueLength);
    if (testParameter(name, nameLength, "mode"))
    {
        // Only AAC-hbr is understood. Any other mode fails and leaves mode unchanged.
        if (!valueIs(value, valueLength, "AAC-hbr"))
            return false;
        p.mode = MediaCodecAacParams::MODE_AAC_HBR;
        return true;
    }
    if (testParameter(name, nameLength, "sizeLength"))
        return parseDecimal(&p.sizeLength, value, valueLength);
    if (testParameter(name, nameLength, "indexLength"))
        return parseDecimal(&p.indexLength, value, valueLength);
    if (testParameter(name, nameLength, "indexDeltaLength"))
        return parseDecimal(&p.indexDeltaLength, value, valueLength);
    if (testParameter(name, nameLength, "constantDuration"))
        return parseDecimal(&p.constantDuration, value, valueLength);
    // mpeg4-generic carries many parameters this system has no use for.
    return true;
}

void MediaCodecAac::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    const MediaCodecAacParams& p = codec->aac;
    // profile-level-id is written even at its default of 30. Most other fields are left out when
    // they are zero.
    writer->writeParameter("profile-level-id", 16, p.profileLevelId);
    if (p.bitrate != 0)
        writer->writeParameter("bitrate", 7, p.bitrate);
    // The bound keeps the hex text within its buffer at two characters per byte; for example, a
    // 2-byte config gives 4 characters.
    if (p.configLength != 0 && p.configLength <= MediaCodecAacParams::MAX_CONFIG_LENGTH)
    {
        char text[2 * MediaCodecAacParams::MAX_CONFIG_LENGTH];
        size_t length = writeHexByteArray(text, sizeof(text), p.config, static_cast<size_t>(p.configLength));
        writer->writeParameter("config", 6, text, length);
    }
    if (p.ptime != 0)
        writer->writeParameter("ptime", 5, p.ptime);

    // LATM output stops at the return below, so generic-only fields are never written for it.
    if (codec->codec == MediaCodec::MEDIA_CODEC_MP4A_LATM)
    {
        writer->writeParameter("object", 6, p.object);
        // cpresent defaults to 1 for LATM, so only a 0 needs to be written.
        if (!p.cpresent)
            writer->writeParameter("cpresent", 8, 0u);
        if (p.sbrEnabled)
            writer->writeParameter("SBR-enabled", 11, 1u);
        return;
    }

    if (p.streamType != 0)
        writer->writeParameter("streamtype", 10, p.streamType);
    if (p.mode == MediaCodecAacParams::MODE_AAC_HBR)
        media_codec_write_text(writer, "mode", "AAC-hbr");
    if (p.sizeLength != 0)
        writer->writeParameter("sizeLength", 10, p.sizeLength);
    if (p.indexLength != 0)
        writer->writeParameter("indexLength", 11, p.indexLength);
    if (p.indexDeltaLength != 0)
        writer->writeParameter("indexDeltaLength", 16, p.indexDeltaLength);
    if (p.constantDuration != 0)
        writer->writeParameter("constantDuration", 16, p.constantDuration);
}

bool MediaCodecAac::matchesForOfferAnswer(const MediaCodec* local, const MediaCodec* remote)
{
    // Two LATM entries match only with the same object type. For the generic kind no field is
    // compared and every pair matches.
    if (local->codec == MediaCodec::MEDIA_CODEC_MP4A_LATM)
        return local->aac.object == remote->aac.object;
    return true;
}
