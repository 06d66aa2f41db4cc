// Built-in audio codec descriptors. Codecs without an adapter here can be
// looked up but not decoded or encoded.

#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

#include <cstring>

namespace {
// Fills the leading fields in argument order, sets the three bool positions to false and defaults
// channels to 1, which only opus_mc overrides (to 4).
constexpr audio_codec_info_t d(const char* name, uint32_t sr, uint32_t clock, uint32_t bit_rate, float ms,
                               uint16_t frames, uint16_t reserved, uint8_t stream_type, uint8_t channels = 1)
{
    return audio_codec_info_t{name, sr, clock, bit_rate, ms, frames, reserved, stream_type, false, channels, false,
                              false};
}
} // namespace

// Lookup returns the first exact match and the tests pair each name with its index, so row order
// is relied on; only cn (1) and rfc2833 (2) have a nonzero stream type.
const audio_codec_info_t mf_audio_codec_descriptors[MF_NUM_AUDIO_CODECS] = {
    d("g711a", 8000, 8000, 64000, 10.0f, 1, 4, 0),
    d("g711u", 8000, 8000, 64000, 10.0f, 1, 4, 0),
    d("g722", 16000, 8000, 64000, 10.0f, 2, 4, 0),
    d("g7221", 16000, 16000, 24000, 20.0f, 1, 1, 0),
    d("g7221c", 32000, 32000, 32000, 20.0f, 1, 1, 0),
    d("g728", 8000, 8000, 16000, 10.0f, 1, 4, 0),
    d("g729a", 8000, 8000, 8000, 10.0f, 1, 4, 0),
    d("g7231", 8000, 8000, 6300, 30.0f, 1, 1, 0),
    d("speex_nb", 8000, 8000, 8000, 20.0f, 1, 1, 0),
    d("speex_wb", 16000, 16000, 16800, 20.0f, 1, 1, 0),
    d("speex_uwb", 32000, 32000, 18800, 20.0f, 1, 1, 0),
    d("isac_wb", 16000, 16000, 16000, 30.0f, 1, 1, 0),
    d("isac_swb", 32000, 32000, 32000, 30.0f, 1, 1, 0),
    d("aac_ld", 48000, 90000, 64000, 20.0f, 1, 1, 0),
    d("aac_eld", 48000, 48000, 64000, 20.0f, 1, 1, 0),
    d("aac_lc", 48000, 48000, 64000, 21.34f, 1, 1, 0),
    d("aac_rud", 48000, 48000, 64000, 20.0f, 1, 1, 0),
    d("he_aac", 88200, 44100, 32000, 23.22f, 1, 1, 0),
    d("aac_lc_latm32k", 32000, 32000, 64000, 32.0f, 1, 1, 0),
    d("aac_lc_raw32k", 32000, 32000, 64000, 32.0f, 1, 1, 0),
    d("opus", 48000, 48000, 64000, 20.0f, 1, 1, 0),
    d("amr", 8000, 8000, 12200, 20.0f, 1, 1, 0),
    d("amr_wb", 16000, 16000, 18250, 20.0f, 1, 1, 0),
    d("cn", 8000, 8000, 1000, 20.0f, 1, 1, 1),
    d("rfc2833", 8000, 8000, 1000, 20.0f, 1, 1, 2),
    d("opus_mc", 48000, 48000, 192000, 20.0f, 1, 1, 0, 4),
};

// A linear strcmp scan, so matching is case- and whitespace-sensitive; a null name returns null
// before any comparison.
const audio_codec_info_t* mf_find_audio_codec(const char* name)
{
    if (name == nullptr)
        return nullptr;
    for (const audio_codec_info_t& info : mf_audio_codec_descriptors)
        if (strcmp(info.name, name) == 0)
            return &info;
    return nullptr;
}
