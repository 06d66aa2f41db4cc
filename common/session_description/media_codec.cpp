/*
 * Builds, copies and frees payload-type records and routes their fmtp parameters to the codec's
 * family. allocate picks the codec from the payload type. setCodec applies table defaults, lets
 * the family initialise its block in the union, then replays any parameters queued while no family
 * was set. clone and copyFrom copy the union byte for byte over kFamilyBlockSize. A canary value
 * marks live and freed records, and free, clone and copyFrom check it.
 */
#include "common/session_description/media_codec.h"

#include "common/session_description/av1_levels.h"
#include "common/session_description/media_codec_engine_name.h"
#include "common/session_description/media_codec_internal.h"
#include "common/session_description/media_codec_table.h"
#include "common/session_description/session_description_internal.h"
#include "common/text_utils/zq_string_utils.h"

#include <algorithm>
#include <cstring>

namespace
{
// Every family block starts at the union's first byte.
constexpr size_t kFamilyBlockSize = std::max({sizeof(MediaCodecG729Params), sizeof(MediaCodecG7221Params),
                                              sizeof(MediaCodecAacParams), sizeof(MediaCodecSpeexParams),
                                              sizeof(MediaCodecIsacParams), sizeof(MediaCodecOpusParams),
                                              sizeof(MediaCodecDtmfParams), sizeof(MediaCodecH261Params),
                                              sizeof(MediaCodecH263Params), sizeof(MediaCodecH264Params),
                                              sizeof(MediaCodecH265Params), sizeof(MediaCodecVp8Params),
                                              sizeof(MediaCodecVp9Params), sizeof(MediaCodecAv1Params),
                                              sizeof(MediaCodecXulpfecucParams), sizeof(MediaCodecBwParams)});

// Returns the union's address. g729 stands for every member, since each starts at the first byte
// and kFamilyBlockSize bytes from here cover the largest one.
void* familyBlock(MediaCodec* codec)
{
    return &codec->g729;
}

const void* familyBlock(const MediaCodec* codec)
{
    return &codec->g729;
}
}  // namespace

MediaCodec::MediaCodec(uint8_t payloadTypeValue)
    : payloadType(payloadTypeValue),
      clockRate(0),
      channels(0),
      feedback(0),
      numXCaps(0),
      xCaps{},
      next(nullptr),
      codec(MEDIA_CODEC_UNKNOWN),
      m_canary(SESSION_DESCRIPTION_CANARY_LIVE)
{
    // The family block starts zeroed: clone copies it byte for byte.
    std::memset(familyBlock(this), 0, kFamilyBlockSize);
}

MediaCodec::~MediaCodec() = default;

// The allocation is counted, then setCodec runs with the table's codec for this payload type, so a
// mapped type gets its defaults and family set up at once.
MediaCodec* MediaCodec::allocate(uint8_t payloadTypeValue)
{
    session_description_count(SD_COUNTER_CODEC_ALLOCATED);
    MediaCodec* codec = new MediaCodec(payloadTypeValue);
    codec->setCodec(media_codec_table_by_payload_type(payloadTypeValue));
    return codec;
}

void MediaCodec::free(MediaCodec* codec)
{
    // The counter moves before the null check, so freeing null still counts as a free.
    session_description_count(SD_COUNTER_CODEC_FREED);
    if (codec == nullptr)
        return;
    SESSION_DESCRIPTION_CHECK_CANARY(codec->m_canary, "m_canary == 0XBEEF");
    // Marked dead before delete, so a later canary check that reads this record sees the dead
    // value.
    codec->m_canary = SESSION_DESCRIPTION_CANARY_DEAD;
    delete codec;
}

MediaCodec* MediaCodec::clone() const
{
    SESSION_DESCRIPTION_CHECK_CANARY(m_canary, "m_canary == 0xBEEF");
    session_description_count(SD_COUNTER_CODEC_ALLOCATED);
    // next and pendingParameters are not copied: the copy starts unlinked with an empty queue.
    MediaCodec* copy = new MediaCodec(payloadType);
    copy->clockRate = clockRate;
    copy->channels = channels;
    copy->codec = codec;
    copy->feedback = feedback;
    copy->numXCaps = numXCaps;
    std::memcpy(copy->xCaps, xCaps, sizeof(xCaps));
    std::memcpy(familyBlock(copy), familyBlock(this), kFamilyBlockSize);
    copy->keptRtpmap = keptRtpmap;
    copy->keptFmtp = keptFmtp;
    return copy;
}

void MediaCodec::copyFrom(const MediaCodec* other)
{
    SESSION_DESCRIPTION_CHECK_CANARY(m_canary, "m_canary == 0xBEEF");
    SESSION_DESCRIPTION_CHECK_CANARY(other->m_canary, "m_canary == 0xBEEF");
    // Self-copy returns only after both canaries pass. next is never touched, so the record keeps
    // its place in its list.
    if (other == this)
        return;
    payloadType = other->payloadType;
    clockRate = other->clockRate;
    channels = other->channels;
    codec = other->codec;
    feedback = other->feedback;
    numXCaps = other->numXCaps;
    std::memcpy(xCaps, other->xCaps, sizeof(xCaps));
    std::memcpy(familyBlock(this), familyBlock(other), kFamilyBlockSize);
    // Assigned, not rebuilt: the strings keep their storage.
    keptRtpmap = other->keptRtpmap;
    keptFmtp = other->keptFmtp;
    // Parameters queued on this record are dropped, and other's queue is not taken.
    pendingParameters.clear();
}

bool MediaCodec::getDefaultParameters(MEDIA_CODEC_CODEC codecValue, uint32_t* clockRateOut, uint32_t* channelsOut)
{
    const MediaCodecTableRow* row = media_codec_table_row(codecValue);
    // UNKNOWN is refused even if the table has a row for it. On false the outputs are left as they
    // were, so setCodec(UNKNOWN) keeps the old clock rate and channels.
    if (row == nullptr || codecValue == MEDIA_CODEC_UNKNOWN)
        return false;
    *clockRateOut = row->clockRate;
    *channelsOut = row->channels;
    return true;
}

bool MediaCodec::isAudio(MEDIA_CODEC_CODEC codecValue)
{
    const MediaCodecTableRow* row = media_codec_table_row(codecValue);
    return row != nullptr && row->kind == MediaCodecTableRow::KIND_AUDIO;
}

bool MediaCodec::isVideo(MEDIA_CODEC_CODEC codecValue)
{
    const MediaCodecTableRow* row = media_codec_table_row(codecValue);
    return row != nullptr && row->kind == MediaCodecTableRow::KIND_VIDEO;
}

void MediaCodec::setCodec(MEDIA_CODEC_CODEC codecValue)
{
    codec = codecValue;
    // A known codec is written from its own fields; kept text would be stale.
    if (codecValue != MEDIA_CODEC_UNKNOWN)
    {
        keptRtpmap.clear();
        keptFmtp.clear();
    }
    getDefaultParameters(codecValue, &clockRate, &channels);
    // Defaults come first, then the family's init, then the queued parameters in arrival order.
    // The queue is cleared even when there is no family, so parameters queued before naming a
    // codec without a family are lost.
    MediaCodecInternal* family = MediaCodecInternal::getCodec(codecValue);
    if (family != nullptr)
    {
        family->initCodec(this);
        // Parameters that came before the codec was named, as if they came after.
        for (const auto& parameter : pendingParameters)
        {
            family->handleParameter(this, parameter.first.data(), parameter.first.size(), parameter.second.data(),
                                    parameter.second.size());
        }
    }
    pendingParameters.clear();
}

bool MediaCodec::setCodec(const char* name, size_t length)
{
    // Always true, whatever the table returns for the name.
    setCodec(media_codec_table_by_name(name, length));
    return true;
}

void MediaCodec::setPayloadType(uint8_t payloadTypeValue)
{
    payloadType = payloadTypeValue;
    setCodec(media_codec_table_by_payload_type(payloadTypeValue));
}

bool MediaCodec::setParameter(const char* name, size_t nameLength, const char* value, size_t valueLength)
{
    MediaCodecInternal* family = MediaCodecInternal::getCodec(codec);
    if (family != nullptr)
        return family->handleParameter(this, name, nameLength, value, valueLength);
    // A null name or value is stored as empty. Without a family the parameter is queued until
    // setCodec and true is returned.
    pendingParameters.emplace_back(std::string(name != nullptr ? name : "", name != nullptr ? nameLength : 0),
                                   std::string(value != nullptr ? value : "", value != nullptr ? valueLength : 0));
    return true;
}

void MediaCodec::getParameters(ParameterWriter* writer) const
{
    MediaCodecInternal* family = MediaCodecInternal::getCodec(codec);
    if (family != nullptr)
        family->getParameters(writer, this);
}

const char* MediaCodec::getCodecName() const
{
    const MediaCodecTableRow* row = media_codec_table_row(codec);
    return row != nullptr ? row->name : "unknown";
}

bool MediaCodec::toDspCodec(char* output, uint32_t size) const
{
    // A size below 8 is refused even when the name would fit, as are codec values of 32 and above.
    if (output == nullptr || size < 8 || codec >= 32)
        return false;
    const char* name = media_codec_engine_name(this);
    if (name == nullptr)
        return false;
    // A name that does not fit with its terminator is refused, never cut.
    size_t length = std::strlen(name);
    // Example: a 4-character name needs 5 bytes, so with size 8 it is copied with its terminator.
    if (length + 1 > size)
        return false;
    std::memcpy(output, name, length + 1);
    return true;
}

const Av1LevelParameters* MediaCodec::getAv1LevelParameters() const
{
    if (codec != MEDIA_CODEC_AV1)
        return nullptr;
    // Example: levelIdx 8 maps to level 40. An out-of-range index returns null.
    return av1_level_by_level_idx(av1.levelIdx);
}
