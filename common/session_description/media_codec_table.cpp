/*
 * Fixed codec table indexed by the codec value, with lookups by index, by static payload type and
 * by encoding name. Both searches scan rows in order and return the first match, falling back to
 * the unknown codec. Name lengths are computed once at compile time from the row names, so the
 * name search compares text only for rows of equal length.
 */
#include "common/session_description/media_codec_table.h"

#include "common/text_utils/zq_string_utils.h"

#include <array>
#include <string_view>

namespace
{
using K = MediaCodecTableRow;
// Rows without a static payload type carry this marker, including row 0, so a lookup by this value
// returns row 0.
constexpr uint8_t NONE = MediaCodec::NO_STATIC_PAYLOAD_TYPE;

// Row 0 keeps clock rate and channels unchanged; media_codec.cpp knows that.
constexpr MediaCodecTableRow kRows[MediaCodec::MEDIA_CODEC_COUNT] = {
    {"unknown", K::KIND_OTHER, NONE, 0, 0, nullptr},
    {"PCMU", K::KIND_AUDIO, 0, 8000, 1, "g711u"},
    {"PCMA", K::KIND_AUDIO, 8, 8000, 1, "g711a"},
    {"G722", K::KIND_AUDIO, 9, 8000, 1, "g722"},
    {"G723", K::KIND_AUDIO, 4, 8000, 1, nullptr},
    {"G7231", K::KIND_AUDIO, NONE, 8000, 1, "g7231"},
    {"G728", K::KIND_AUDIO, 15, 8000, 1, "g728"},
    {"G729", K::KIND_AUDIO, 18, 8000, 1, "g729a"},
    {"G7221", K::KIND_AUDIO, NONE, 16000, 1, nullptr},
    {"MP4A-LATM", K::KIND_AUDIO, NONE, 90000, 1, nullptr},
    {"mpeg4-generic", K::KIND_AUDIO, NONE, 48000, 1, "aac_rud"},
    {"speex", K::KIND_AUDIO, NONE, 8000, 1, nullptr},
    {"isac", K::KIND_AUDIO, NONE, 16000, 1, nullptr},
    {"opus", K::KIND_AUDIO, NONE, 48000, 1, "opus"},
    {"telephone-event", K::KIND_AUDIO, NONE, 8000, 0, "rfc2833"},
    {"CN", K::KIND_AUDIO, NONE, 8000, 0, "cn"},
    {"H261", K::KIND_VIDEO, 31, 90000, 0, "h261"},
    {"H263", K::KIND_VIDEO, 34, 90000, 0, "h263"},
    {"H263-1998", K::KIND_VIDEO, NONE, 90000, 0, "h263"},
    {"H263-2000", K::KIND_VIDEO, NONE, 90000, 0, "h263"},
    {"H264", K::KIND_VIDEO, NONE, 90000, 0, nullptr},
    {"X-H264UC", K::KIND_VIDEO, NONE, 90000, 0, "h264uc"},
    {"H264-SVC", K::KIND_VIDEO, NONE, 90000, 0, nullptr},
    {"x-ulpfecuc", K::KIND_VIDEO, NONE, 90000, 0, nullptr},
    {"H265", K::KIND_VIDEO, NONE, 90000, 0, "h265"},
    {"VP8", K::KIND_VIDEO, NONE, 90000, 0, "webm"},
    {"VP9", K::KIND_VIDEO, NONE, 90000, 0, "vp9"},
    {"x-rtvc1", K::KIND_VIDEO, NONE, 90000, 0, "rtv"},
    {"AV1", K::KIND_VIDEO, NONE, 90000, 0, "av1"},
    {"X-IO", K::KIND_VIDEO, NONE, 90000, 0, nullptr},
    {"google-data", K::KIND_VIDEO, NONE, 90000, 0, nullptr},
    {"orvel-whiteboard", K::KIND_OTHER, NONE, 90000, 0, "o-wb"},
    {"X-BW", K::KIND_OTHER, NONE, 90000, 0, nullptr},
    {"H224", K::KIND_OTHER, NONE, 4800, 0, nullptr},
};

// Every rtpmap line looks its encoding name up here: the lengths are known
// before the first call, so most rows are passed over without reading a byte.
constexpr std::array<uint8_t, MediaCodec::MEDIA_CODEC_COUNT> kNameLengths = [] {
    // Each length is cast to uint8_t, so every row name must stay under 256 characters.
    std::array<uint8_t, MediaCodec::MEDIA_CODEC_COUNT> lengths{};
    for (uint32_t i = 0; i < MediaCodec::MEDIA_CODEC_COUNT; ++i)
        lengths[i] = static_cast<uint8_t>(std::string_view(kRows[i].name).size());
    return lengths;
}();
}  // namespace

const MediaCodecTableRow* media_codec_table_row(MediaCodec::MEDIA_CODEC_CODEC codec)
{
    // Values at or past the count fall outside kRows and give null.
    if (codec >= MediaCodec::MEDIA_CODEC_COUNT)
        return nullptr;
    return &kRows[codec];
}

MediaCodec::MEDIA_CODEC_CODEC media_codec_table_by_payload_type(uint8_t payloadType)
{
    for (uint32_t i = 0; i < MediaCodec::MEDIA_CODEC_COUNT; ++i)
    {
        // Payload type 18 stops at the G729 row. Type 4 finds G723, not G7231, whose row has no
        // static type.
        if (kRows[i].staticPayloadType == payloadType)
            return static_cast<MediaCodec::MEDIA_CODEC_CODEC>(i);
    }
    return MediaCodec::MEDIA_CODEC_UNKNOWN;
}

MediaCodec::MEDIA_CODEC_CODEC media_codec_table_by_name(const char* name, size_t length)
{
    // A null name returns unknown before any length is compared.
    if (name == nullptr)
        return MediaCodec::MEDIA_CODEC_UNKNOWN;
    for (uint32_t i = 0; i < MediaCodec::MEDIA_CODEC_COUNT; ++i)
    {
        // Only rows of equal length are compared, ignoring case. h264 matches H264, while H264-SVC
        // is skipped on length; VP8 and VP9 both pass the length test and are told apart by their
        // text.
        if (kNameLengths[i] == length &&
            (length == 0 || zq_string_compare_case_insensitive(name, static_cast<uint32_t>(length), kRows[i].name,
                                                               kNameLengths[i]) == 0))
            return static_cast<MediaCodec::MEDIA_CODEC_CODEC>(i);
    }
    return MediaCodec::MEDIA_CODEC_UNKNOWN;
}
