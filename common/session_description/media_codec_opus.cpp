/*
 * Handler for the Opus family. initCodec sets the defaults that getParameters leaves out, so only
 * values that differ from them are written back. Parsed values are stored without range checks;
 * the writer filters them.
 */
#include "common/session_description/media_codec_families.h"

#include <cstring>

void MediaCodecOpus::initCodec(MediaCodec* codec)
{
    MediaCodecOpusParams& p = codec->opus;
    p.maxPlaybackRate = 48000;
    p.spropMaxCaptureRate = 48000;
    // The not-given marker lies outside the 6000 to 510000 range the writer accepts, so it is
    // never written.
    p.maxAverageBitrate = MediaCodecOpusParams::MAX_AVERAGE_BITRATE_NOT_GIVEN;
    p.stereo = p.spropStereo = p.cbr = p.useInbandFec = p.useDtx = false;
}

bool MediaCodecOpus::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                     size_t valueLength)
{
    MediaCodecOpusParams& p = codec->opus;
    if (testParameter(name, nameLength, "maxplaybackrate"))
        return parseDecimal(&p.maxPlaybackRate, value, valueLength);
    if (testParameter(name, nameLength, "sprop-maxcapturerate"))
        return parseDecimal(&p.spropMaxCaptureRate, value, valueLength);
    // A value outside that range is kept but not written back: maxaveragebitrate=5000 is stored,
    // then dropped by getParameters.
    if (testParameter(name, nameLength, "maxaveragebitrate"))
        return parseDecimal(&p.maxAverageBitrate, value, valueLength);

    // Flags: only the digit 1 sets them; any other value clears them.
    struct Flag
    {
        const char* name;
        bool* field;
    };
    // Each entry points into p, so the loop below writes the matching field directly.
    const Flag flags[] = {{"stereo", &p.stereo},
                          {"sprop-stereo", &p.spropStereo},
                          {"cbr", &p.cbr},
                          {"useinbandfec", &p.useInbandFec},
                          {"usedtx", &p.useDtx}};
    for (const Flag& flag : flags)
    {
        if (testParameter(name, nameLength, flag.name))
        {
            *flag.field = valueIs(value, valueLength, "1");
            return true;
        }
    }
    // Browsers add parameters of their own (minptime): reported, then skipped,
    // so that the rest of the line still counts.
    reportUnknown("Unknown Opus FMTP parameter '%*.*s'\n", name, nameLength);
    return true;
}

void MediaCodecOpus::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    const MediaCodecOpusParams& p = codec->opus;
    // 48000 is the default from initCodec, so an untouched rate writes nothing.
    if (p.maxPlaybackRate != 48000)
        writer->writeParameter("maxplaybackrate", 15, p.maxPlaybackRate);
    if (p.spropMaxCaptureRate != 48000)
        writer->writeParameter("sprop-maxcapturerate", 20, p.spropMaxCaptureRate);
    if (p.maxAverageBitrate >= 6000 && p.maxAverageBitrate <= 510000)
        writer->writeParameter("maxaveragebitrate", 17, p.maxAverageBitrate);
    const struct
    {
        const char* name;
        bool set;
    } flags[] = {{"stereo", p.stereo},
                 {"sprop-stereo", p.spropStereo},
                 {"cbr", p.cbr},
                 {"useinbandfec", p.useInbandFec},
                 {"usedtx", p.useDtx}};
    for (const auto& flag : flags)
    {
        // Flags are written as 1 only when set; cleared flags are left out rather than written as
        // 0.
        if (flag.set)
            writer->writeParameter(flag.name, std::strlen(flag.name), 1u);
    }
}
