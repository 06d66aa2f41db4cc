/*
 * Handler for the H.265 family. fmtp parameters fill the h265 block, and the writer turns the luma
 * limits back into a level-id from the level table, plus any limits that level does not cover.
 * Only packetization mode is compared for offer/answer. A level-id and an explicit max-lps or
 * max-lsr write the same fields, so whichever comes later on the line wins.
 */
#include "common/session_description/media_codec_families.h"

#include "common/session_description/h265_levels.h"

#include <cstring>

namespace
{
// The last level whose luma limits the codec reaches; null when none.
const H265LevelRow* chooseLevel(const MediaCodecH265Params& p)
{
    const H265LevelRow* table = h265_level_table();
    const H265LevelRow* chosen = nullptr;
    for (uint32_t i = 0; i < H265_LEVEL_COUNT; ++i)
    {
        // Every row is scanned with no early exit, so the result is the last qualifying row in
        // table order, not the first.
        if (table[i].maxLumaPs <= p.maxLps && table[i].maxLumaSr <= p.maxLsr)
            chosen = &table[i];
    }
    return chosen;
}
}  // namespace

void MediaCodecH265::initCodec(MediaCodec* codec)
{
    std::memset(&codec->h265, 0, sizeof(codec->h265));
}

bool MediaCodecH265::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                     size_t valueLength)
{
    MediaCodecH265Params& p = codec->h265;
    // A known level-id replaces both luma limits at once. An id not in the table, or a non-decimal
    // value, refuses the parameter and leaves both limits unchanged.
    if (testParameter(name, nameLength, "level-id"))
    {
        uint32_t levelId = 0;
        if (!parseDecimal(&levelId, value, valueLength))
            return false;
        const H265LevelRow* row = h265_level_by_level_id(levelId);
        if (row == nullptr)
            return false;
        p.maxLps = row->maxLumaPs;
        p.maxLsr = row->maxLumaSr;
        return true;
    }
    if (testParameter(name, nameLength, "max-lps"))
        return parseDecimal(&p.maxLps, value, valueLength);
    if (testParameter(name, nameLength, "max-lsr"))
        return parseDecimal(&p.maxLsr, value, valueLength);
    // max-br is kept in bits per second: max-br=1500 is stored as 1500000, and getParameters
    // divides by 1000 to write 1500 again.
    if (testParameter(name, nameLength, "max-br"))
        return media_codec_parse_scaled(&p.maxBr, value, valueLength, 1000);
    if (testParameter(name, nameLength, "profile-space"))
        return parseDecimal(&p.profileSpace, value, valueLength);
    if (testParameter(name, nameLength, "packetization-mode"))
    {
        if (value == nullptr || valueLength != 1 || value[0] < '0' || value[0] > '2')
            return false;
        p.packetizationMode = static_cast<uint32_t>(value[0] - '0');
        return true;
    }
    reportUnknown("Unknown H.265 parameter '%*.*s'\n", name, nameLength);
    return false;
}

void MediaCodecH265::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    const MediaCodecH265Params& p = codec->h265;
    const H265LevelRow* row = chooseLevel(p);
    // With no qualifying row, both limits are written as they stand, even when zero.
    if (row != nullptr)
    {
        writer->writeParameter("level-id", 8, row->level * 3);
        // Only limits that differ from the chosen row are written. When the chosen row is the one
        // a level-id set, the line carries level-id alone.
        if (p.maxLsr != row->maxLumaSr)
            writer->writeParameter("max-lsr", 7, p.maxLsr);
        if (p.maxLps != row->maxLumaPs)
            writer->writeParameter("max-lps", 7, p.maxLps);
    }
    else
    {
        writer->writeParameter("max-lsr", 7, p.maxLsr);
        writer->writeParameter("max-lps", 7, p.maxLps);
    }
    if (p.maxFps != 0)
        writer->writeParameter("max-fps", 7, p.maxFps);
    if (p.maxBr != 0)
        writer->writeParameter("max-br", 6, p.maxBr / 1000);
    if (p.profileSpace != 0)
        writer->writeParameter("profile-space", 13, p.profileSpace);
    if (p.packetizationMode != 0)
        writer->writeParameter("packetization-mode", 18, p.packetizationMode);
}

bool MediaCodecH265::matchesForOfferAnswer(const MediaCodec* local, const MediaCodec* remote)
{
    return local->h265.packetizationMode == remote->h265.packetizationMode;
}
