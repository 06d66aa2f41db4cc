/*
 * Reads and writes H.264 format parameters, tying profile-level-id to the five level limits.
 * Reading profile-level-id maps its profile byte to an index in kProfileCodes, loads that level's
 * limits and keeps the original text. Explicit max-* parameters then overwrite single limits. On
 * output, chooseLevel picks a level from the limits, profile-level-id is rebuilt from that level,
 * and each max-* is written only where it exceeds the level's value, so limits the level already
 * implies are not repeated. Matching compares the profile index and the packetization mode.
 */
#include "common/session_description/media_codec_families.h"

#include "common/session_description/h264_levels.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"

#include <cstring>

namespace
{
// profile-level-id profile codes by profile index.
const char* const kProfileCodes[] = {"2C", "42", "4D", "58", "64", "6E", "7A", "F4"};
// Profile indexes run from 0 to kProfileCount-1. kProfileCount itself means no profile code
// matched.
constexpr uint32_t kProfileCount = sizeof(kProfileCodes) / sizeof(kProfileCodes[0]);

// Indexed by the stored mst-mode. Index 0 has empty text and means no mode was given.
const char* const kMstModes[] = {"", "NI-T", "NI-C", "NI-TC", "I-C"};

bool parseProfileLevelId(MediaCodecH264Params* p, const char* value, size_t valueLength)
{
    // The value is exactly six hex digits for profile, constraint flags and level. For example,
    // 42e01f gives profile index 1 from 42, constraints 0xe0 and level_idc 0x1f, which is 31.
    if (value == nullptr || valueLength != 6)
        return false;
    // profile_idc is a hexadecimal byte (RFC 6184): its digits come in either case.
    uint32_t profile = kProfileCount;
    for (uint32_t i = 0; i < kProfileCount; ++i)
    {
        if (zq_string_compare_case_insensitive(value, 2, kProfileCodes[i], 2) == 0)
            profile = i;
    }
    uint8_t constraints = 0;
    uint8_t levelIdc = 0;
    // An unknown profile code, a non-hex digit or an unknown level fails before anything is
    // stored, so a bad value leaves the earlier settings intact.
    if (profile == kProfileCount || !parseToUnsigned(&constraints, value + 2, 2, 16) ||
        !parseToUnsigned(&levelIdc, value + 4, 2, 16))
        return false;
    const H264LevelRow* row = h264_level_by_idc(levelIdc);
    if (row == nullptr)
        return false;
    p->profile = profile;
    p->constraints = constraints;
    // The level row overwrites any max-* read before this parameter, and a max-* read after it
    // overwrites the row in turn, so the order of parameters matters.
    p->maxMbps = row->maxMbps;
    p->maxFs = row->maxFs;
    p->maxDpb = row->maxDpbMbs;
    p->maxBr = row->maxBr;
    p->maxCpb = row->maxCpb;
    // The six characters are kept so that getParameters can write back the same spelling.
    std::memcpy(p->profileLevelIdText, value, 6);
    p->profileLevelIdText[6] = '\0';
    return true;
}

// Whether a profile-level-id is written: one was read, or the code that built
// the codec gave it a level through all five limits. Otherwise none is
// written rather than an invented one.
bool hasProfileLevelId(const MediaCodecH264Params& p)
{
    return p.profileLevelIdText[0] != '\0' ||
           (p.maxMbps != 0 && p.maxFs != 0 && p.maxCpb != 0 && p.maxDpb != 0 && p.maxBr != 0);
}

// The last level whose every limit the codec reaches (level 1 at least).
const H264LevelRow* chooseLevel(const MediaCodecH264Params& p)
{
    // The scan starts at row 1 and returns the row before the first one with any limit above the
    // codec's, so a codec whose limits are all zero gets row 0.
    const H264LevelRow* table = h264_level_table();
    for (uint32_t i = 1; i < H264_LEVEL_COUNT; ++i)
    {
        const H264LevelRow& row = table[i];
        if (p.maxMbps < row.maxMbps || p.maxFs < row.maxFs || p.maxDpb < row.maxDpbMbs || p.maxBr < row.maxBr ||
            p.maxCpb < row.maxCpb)
            return &table[i - 1];
    }
    // The codec reaches every row, so the last row is returned.
    return &table[H264_LEVEL_COUNT - 1];
}
}  // namespace

void MediaCodecH264::initCodec(MediaCodec* codec)
{
    std::memset(&codec->h264, 0, sizeof(codec->h264));
}

bool MediaCodecH264::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                     size_t valueLength)
{
    MediaCodecH264Params& p = codec->h264;
    if (testParameter(name, nameLength, "profile-level-id"))
        return parseProfileLevelId(&p, value, valueLength);
    if (testParameter(name, nameLength, "level-asymmetry-allowed"))
        return parseBinaryDigit(&p.levelAsymmetryAllowed, value, valueLength);
    if (testParameter(name, nameLength, "max-mbps"))
        return parseDecimal(&p.maxMbps, value, valueLength);
    if (testParameter(name, nameLength, "max-fs"))
        return parseDecimal(&p.maxFs, value, valueLength);
    if (testParameter(name, nameLength, "max-cpb"))
        return parseDecimal(&p.maxCpb, value, valueLength);
    if (testParameter(name, nameLength, "max-dpb"))
        return parseDecimal(&p.maxDpb, value, valueLength);
    // The factor 1200 is divided out again on output; for example, a stored 1200000 is written as
    // max-br=1000.
    if (testParameter(name, nameLength, "max-br"))
        return media_codec_parse_scaled(&p.maxBr, value, valueLength, 1200);
    if (testParameter(name, nameLength, "max-smbps"))
        return parseDecimal(&p.maxSmbps, value, valueLength);
    if (testParameter(name, nameLength, "max-fps"))
        return parseDecimal(&p.maxFps, value, valueLength);
    // These names are accepted and dropped, so they are never stored or written back. The two
    // groups of names further below work the same way.
    if (testParameter(name, nameLength, "redundant-pic-cap") ||
        testParameter(name, nameLength, "sprop-parameter-sets") || testParameter(name, nameLength, "parameter-add"))
        return true;
    if (testParameter(name, nameLength, "packetization-mode"))
    {
        // Only a single digit from 0 to 2 is accepted.
        if (value == nullptr || valueLength != 1 || value[0] < '0' || value[0] > '2')
            return false;
        p.packetizationMode = static_cast<uint32_t>(value[0] - '0');
        return true;
    }
    if (testParameter(name, nameLength, "sprop-interleaving-depth") ||
        testParameter(name, nameLength, "sprop-deint-buf-req") || testParameter(name, nameLength, "dein-buf-cap") ||
        testParameter(name, nameLength, "sprop-init-buf-time") ||
        testParameter(name, nameLength, "sprop-max-don-diff"))
        return true;
    if (testParameter(name, nameLength, "max-rcmd-nalu-size"))
    {
        // A parse failure here is ignored and the parameter still succeeds. sar-supported below
        // works the same way.
        parseDecimal(&p.maxRcmdNaluSize, value, valueLength);
        return true;
    }
    if (testParameter(name, nameLength, "sif") || testParameter(name, nameLength, "cif") ||
        testParameter(name, nameLength, "qcif") || testParameter(name, nameLength, "bitrate"))
        return true;
    if (testParameter(name, nameLength, "uc-mode"))
    {
        // Only the value 1 is accepted.
        if (!valueIs(value, valueLength, "1"))
            return false;
        p.ucMode = 1;
        return true;
    }
    if (testParameter(name, nameLength, "mst-mode"))
    {
        // The search starts at 1 so the empty text at index 0 can never match.
        for (uint32_t mode = 1; mode <= 4; ++mode)
        {
            if (value != nullptr && testParameter(value, valueLength, kMstModes[mode]))
            {
                p.mstMode = mode;
                return true;
            }
        }
        return false;
    }
    if (testParameter(name, nameLength, "sar-supported"))
    {
        parseDecimal(&p.sarSupported, value, valueLength);
        return true;
    }
    if (testParameter(name, nameLength, "x-google-start-bitrate"))
        return parseDecimal(&p.startBitrate, value, valueLength);
    if (testParameter(name, nameLength, "x-google-max-bitrate"))
        return parseDecimal(&p.maxBitrate, value, valueLength);
    reportUnknown("Unknown H.264 parameter '%*.*s'\n", name, nameLength);
    return false;
}

void MediaCodecH264::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    const MediaCodecH264Params& p = codec->h264;
    // The level is chosen even when no profile-level-id is written, because the max-* comparisons
    // below depend on it.
    const H264LevelRow* row = chooseLevel(p);

    if (hasProfileLevelId(p))
    {
        char profileLevelId[16];
        // The level is written as lower-case hex of the chosen level's idc. A profile index out of
        // range gives XX.
        uint32_t length = zq_sprintf(profileLevelId, sizeof(profileLevelId), "%s%02x%02x",
                                     p.profile < kProfileCount ? kProfileCodes[p.profile] : "XX",
                                     static_cast<uint32_t>(p.constraints), static_cast<uint32_t>(row->levelIdc));
        // The text as read when it still says the same, so a peer sees its own spelling.
        if (p.profileLevelIdText[0] != '\0' &&
            zq_string_compare_case_insensitive(p.profileLevelIdText, 6, profileLevelId, length) == 0)
            writer->writeParameter("profile-level-id", 16, p.profileLevelIdText, 6);
        else
            writer->writeParameter("profile-level-id", 16, profileLevelId, length);
    }
    if (p.levelAsymmetryAllowed)
        writer->writeParameter("level-asymmetry-allowed", 23, 1u);
    // A limit at or below the level's value is implied by the level and left out.
    if (p.maxMbps > row->maxMbps)
        writer->writeParameter("max-mbps", 8, p.maxMbps);
    if (p.maxFs > row->maxFs)
        writer->writeParameter("max-fs", 6, p.maxFs);
    if (p.maxCpb > row->maxCpb)
        writer->writeParameter("max-cpb", 7, p.maxCpb);
    if (p.maxDpb > row->maxDpbMbs)
        writer->writeParameter("max-dpb", 7, p.maxDpb);
    if (p.maxBr > row->maxBr)
        writer->writeParameter("max-br", 6, p.maxBr / 1200);
    if (p.maxSmbps != 0)
        writer->writeParameter("max-smbps", 9, p.maxSmbps);
    if (p.maxFps != 0)
        writer->writeParameter("max-fps", 7, p.maxFps);
    // Mode 0 is the default and is not written.
    if (p.packetizationMode != 0)
        writer->writeParameter("packetization-mode", 18, p.packetizationMode);
    if (p.ucMode != 0)
        writer->writeParameter("uc-mode", 7, p.ucMode);
    if (p.mstMode != 0)
        media_codec_write_text(writer, "mst-mode", p.mstMode <= 4 ? kMstModes[p.mstMode] : "");
    if (p.sarSupported != 0)
        writer->writeParameter("sar-supported", 13, p.sarSupported);
    if (p.startBitrate != 0)
        writer->writeParameter("x-google-start-bitrate", 22, p.startBitrate);
    if (p.maxBitrate != 0)
        writer->writeParameter("x-google-max-bitrate", 20, p.maxBitrate);
}

bool MediaCodecH264::matchesForOfferAnswer(const MediaCodec* local, const MediaCodec* remote)
{
    // Level limits are not compared; only the profile index and the packetization mode must be
    // equal.
    return local->h264.profile == remote->h264.profile &&
           local->h264.packetizationMode == remote->h264.packetizationMode;
}
