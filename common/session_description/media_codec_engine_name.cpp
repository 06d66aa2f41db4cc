/*
 * Maps a codec to the media engine's name. Where one payload name covers several engine codecs, it
 * chooses by clock rate, AAC object type or H.264 profile. Otherwise it takes the name from the
 * codec table row. A null result means no engine codec fits.
 */
#include "common/session_description/media_codec_engine_name.h"

#include "common/session_description/media_codec_table.h"

namespace
{
// Returns null when the rate is neither of the two; for example, G.722.1 at 24000 gives null.
const char* byClockRate(uint32_t clockRate, uint32_t rate1, const char* name1, uint32_t rate2, const char* name2)
{
    if (clockRate == rate1)
        return name1;
    if (clockRate == rate2)
        return name2;
    return nullptr;
}

const char* latmName(const MediaCodec* codec)
{
    const MediaCodecAacParams& p = codec->aac;
    switch (p.object)
    {
        // Object 2 is AAC-LC unless profile-level-id 44 or the SBR flag marks HE-AAC. LC at 32000
        // Hz has a name of its own.
        case 2:
            if (p.profileLevelId == 44 || p.sbrEnabled)
                return "he_aac";
            return codec->clockRate == 32000 ? "aac_lc_latm32k" : "aac_lc";
        case 5: return "he_aac";
        case 23: return "aac_ld";
        case 39: return "aac_eld";
        default: return nullptr;
    }
}
}  // namespace

const char* media_codec_engine_name(const MediaCodec* codec)
{
    switch (codec->codec)
    {
        case MediaCodec::MEDIA_CODEC_G7221:
            return byClockRate(codec->clockRate, 16000, "g7221", 32000, "g7221c");
        case MediaCodec::MEDIA_CODEC_MP4A_LATM: return latmName(codec);
        case MediaCodec::MEDIA_CODEC_SPEEX:
            // Speex has three rates, so 8000 is checked before the two-rate helper is called.
            if (codec->clockRate == 8000)
                return "speex_nb";
            return byClockRate(codec->clockRate, 16000, "speex_wb", 32000, "speex_uwb");
        case MediaCodec::MEDIA_CODEC_ISAC:
            return byClockRate(codec->clockRate, 16000, "isac_wb", 32000, "isac_swb");
        case MediaCodec::MEDIA_CODEC_H264:
        case MediaCodec::MEDIA_CODEC_H264_SVC:
            // Only the high profile gets h264hp; every other profile, and the SVC codec, maps to
            // h264.
            return codec->h264.profile == MediaCodecH264Params::PROFILE_HIGH ? "h264hp" : "h264";
        default: break;
    }
    const MediaCodecTableRow* row = media_codec_table_row(codec->codec);
    return row != nullptr ? row->engineName : nullptr;
}
