/*
 * Implements the lifetime, copying and codec list of a media description. Records come from
 * allocate, zeroed with invalid addresses and a live canary, and go back through free, which also
 * frees the owned codecs. clone and copyFrom copy the plain fields before the per-protocol union
 * as one block, then only the bytes the current protocol uses, then the codecs one by one. Codecs
 * form a singly linked list whose head is the preferred codec; lookups walk it from the front and
 * return the first hit. Header extensions live inside the RTP part of the union, so they are
 * touched only while protocol is RTP.
 */
#include "common/session_description/media_description.h"

#include "common/session_description/media_codec_internal.h"
#include "common/session_description/session_description_internal.h"
#include "common/text_utils/zq_string_utils.h"

#include <cstddef>
#include <cstring>

namespace
{
// Bytes of the per-protocol block that belong to a protocol; 0 for values
// outside the table.
size_t protocolBlockSize(MediaDescription::MEDIA_DESCRIPTION_PROTOCOL protocol)
{
    // Each size is that of the union member setProtocol and the copy functions treat as live for
    // the protocol; an enum value without a case here gets 0, so nothing of its block is copied or
    // cleared.
    switch (protocol)
    {
        case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_UNKNOWN: return sizeof(char[64]);
        case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP: return sizeof(MediaDescription::RtpProperties);
        case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP: return sizeof(MediaDescription::BfcpProperties);
        case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_MESSAGE:
            return sizeof(MediaDescription::MessageProperties);
        case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_APPLICATIONSHARING:
            return sizeof(MediaDescription::ApplicationSharingProperties);
        case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_DTLS_SCTP:
            return sizeof(MediaDescription::DtlsSctpProperties);
        case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_IX: return sizeof(MediaDescription::IxProperties);
    }
    return 0;
}

// Every union member starts at the same address, so the first member stands for the block of
// whichever protocol is set.
void* protocolBlock(MediaDescription* description)
{
    return description->unknownProtocolName;
}

const void* protocolBlock(const MediaDescription* description)
{
    return description->unknownProtocolName;
}
}  // namespace

MediaDescription::MediaDescription()
{
    // Plain record: every field starts zeroed (all defaults are 0, false or empty).
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    // The addresses are put into their invalid state with ipAddressMakeInvalid instead of relying
    // on the zeroed bytes.
    ipAddressMakeInvalid(&connectionAddress);
    ipAddressMakeInvalid(&remoteRtpAddress);
    ipAddressMakeInvalid(&remoteRtcpAddress);
    // initCryptoLine gives the cryptoscale line its lifetime of 48, which zeroing alone leaves at
    // 0.
    initCryptoLine(&cryptoscaleLine);
    // free, clone and copyFrom all check this live value.
    m_canary = SESSION_DESCRIPTION_CANARY_LIVE;
}

MediaDescription* MediaDescription::allocate()
{
    // Every allocation is counted, the one inside clone included.
    session_description_count(SD_COUNTER_MEDIA_ALLOCATED);
    return new MediaDescription();
}

void MediaDescription::free(MediaDescription* description)
{
    session_description_count(SD_COUNTER_MEDIA_FREED);
    if (description == nullptr)
        return;
    SESSION_DESCRIPTION_CHECK_CANARY(description->m_canary, "m_canary == 0xBEEF");
    // Owned codecs are released first; the canary then takes the dead value, so a stale pointer no
    // longer carries the live one.
    description->removeAllMediaCodecs();
    description->m_canary = SESSION_DESCRIPTION_CANARY_DEAD;
    delete description;
}

MediaDescription* MediaDescription::clone(bool firstCodecOnly) const
{
    SESSION_DESCRIPTION_CHECK_CANARY(m_canary, "m_canary == 0xBEEF");
    // allocate gives a zeroed record with a live canary; the copies below stop before next, codecs
    // and m_canary, so the copy starts outside any list and with no codecs.
    MediaDescription* copy = allocate();
    // Every field before the per-protocol block is plain data.
    std::memcpy(static_cast<void*>(copy), static_cast<const void*>(this),
                offsetof(MediaDescription, unknownProtocolName));
    // Union bytes past the protocol's size stay zero from the new record's constructor.
    std::memcpy(protocolBlock(copy), protocolBlock(this), protocolBlockSize(protocol));
    // Codecs are cloned and appended in order, so the preferred one stays first; firstCodecOnly
    // stops after it, as answerOfferInternal uses for a rejected line.
    for (const MediaCodec* codec = codecs; codec != nullptr; codec = codec->next)
    {
        copy->addMediaCodec(codec->clone());
        if (firstCodecOnly)
            break;
    }
    return copy;
}

void MediaDescription::copyFrom(const MediaDescription* other)
{
    SESSION_DESCRIPTION_CHECK_CANARY(m_canary, "m_canary == 0xBEEF");
    SESSION_DESCRIPTION_CHECK_CANARY(other->m_canary, "m_canary == 0xBEEF");
    if (other == this)
        return;
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(other),
                offsetof(MediaDescription, unknownProtocolName));
    // As in a fresh record, the block beyond the protocol's own bytes is zero.
    std::memset(protocolBlock(this), 0, offsetof(MediaDescription, next) - offsetof(MediaDescription, unknownProtocolName));
    std::memcpy(protocolBlock(this), protocolBlock(other), protocolBlockSize(protocol));
    // Codec records already here are overwritten position by position: with 3 here and 2 in other,
    // the first two take other's contents and the third is freed; with 1 here and 3 in other, one
    // is copied in place and two are cloned and appended.
    MediaCodec** link = &codecs;
    for (const MediaCodec* source = other->codecs; source != nullptr; source = source->next)
    {
        // The clone's next is reset so the new record ends the list, whatever clone left in it.
        if (*link == nullptr)
        {
            *link = source->clone();
            (*link)->next = nullptr;
        }
        else
            (*link)->copyFrom(source);
        link = &(*link)->next;
    }
    // Codecs beyond the other's count go.
    while (*link != nullptr)
    {
        MediaCodec* spare = *link;
        *link = spare->next;
        MediaCodec::free(spare);
    }
}

void MediaDescription::setProtocol(MEDIA_DESCRIPTION_PROTOCOL value)
{
    // protocol is stored even for a value outside the enum; such a value has size 0 and leaves the
    // block untouched.
    protocol = value;
    size_t size = protocolBlockSize(value);
    if (value > MEDIA_DESCRIPTION_PROTOCOL_IX || size == 0)
        return;
    // Only the new protocol's own bytes are zeroed; RTP then defaults to sending and receiving,
    // and application sharing gets mid "1".
    std::memset(protocolBlock(this), 0, size);
    if (value == MEDIA_DESCRIPTION_PROTOCOL_RTP)
    {
        rtpProperties.send = true;
        rtpProperties.receive = true;
    }
    else if (value == MEDIA_DESCRIPTION_PROTOCOL_APPLICATIONSHARING)
    {
        zq_string_copy(mid, sizeof(mid), "1");
    }
}

// Appends at the tail by walking the whole list, so the first codec ever added stays the preferred
// one; null is ignored and the list takes ownership.
void MediaDescription::addMediaCodec(MediaCodec* codec)
{
    if (codec == nullptr)
        return;
    codec->next = nullptr;
    MediaCodec** tail = &codecs;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = codec;
}

// Makes codec the preferred one, in front of every codec already listed.
void MediaDescription::addMediaCodecToFront(MediaCodec* codec)
{
    if (codec == nullptr)
        return;
    codec->next = codecs;
    codecs = codec;
}

void MediaDescription::removeAllMediaCodecs()
{
    // Each codec is unlinked before it is freed, so codecs never points at freed memory.
    while (codecs != nullptr)
    {
        MediaCodec* codec = codecs;
        codecs = codec->next;
        MediaCodec::free(codec);
    }
}

MediaCodec* MediaDescription::getFirstMediaCodec() const
{
    return codecs;
}

const MediaCodec* MediaDescription::lookupMediaCodecByPayloadType(uint8_t payloadType) const
{
    for (const MediaCodec* codec = codecs; codec != nullptr; codec = codec->next)
    {
        if (codec->payloadType == payloadType)
            return codec;
    }
    return nullptr;
}

MediaCodec* MediaDescription::lookupMediaCodecByPayloadType(uint8_t payloadType)
{
    for (MediaCodec* codec = codecs; codec != nullptr; codec = codec->next)
    {
        if (codec->payloadType == payloadType)
            return codec;
    }
    return nullptr;
}

const MediaCodec* MediaDescription::lookupMediaCodec(MediaCodec::MEDIA_CODEC_CODEC codecValue,
                                                     uint32_t clockRate) const
{
    // A clockRate of 0 stands for the codec's default rate from getDefaultParameters, so only
    // codecs at their usual rate are found.
    if (clockRate == 0)
    {
        uint32_t channels = 0;
        MediaCodec::getDefaultParameters(codecValue, &clockRate, &channels);
    }
    for (const MediaCodec* codec = codecs; codec != nullptr; codec = codec->next)
    {
        if (codec->codec == codecValue && codec->clockRate == clockRate)
            return codec;
    }
    return nullptr;
}

const MediaCodec* MediaDescription::lookupMediaCodec(const MediaCodec* wanted) const
{
    if (wanted == nullptr)
        return nullptr;
    // Codec and clock rate must agree; a codec family known to MediaCodecInternal may then refuse
    // the pair, while a codec with no family matches on those two alone.
    MediaCodecInternal* family = MediaCodecInternal::getCodec(wanted->codec);
    for (const MediaCodec* codec = codecs; codec != nullptr; codec = codec->next)
    {
        if (codec->codec != wanted->codec || codec->clockRate != wanted->clockRate)
            continue;
        if (family == nullptr || family->matchesForOfferAnswer(codec, wanted))
            return codec;
    }
    return nullptr;
}

uint32_t MediaDescription::enumerateMediaCodecs(MediaCodecVisitor* visitor) const
{
    uint32_t count = 0;
    for (const MediaCodec* codec = codecs; codec != nullptr; codec = codec->next)
    {
        if (visitor != nullptr)
            visitor->visit(codec);
        ++count;
    }
    return count;
}

uint32_t MediaDescription::enumerateMediaCodecs(ModifyingMediaCodecVisitor* visitor)
{
    // The count covers every codec visited, removed ones included: with A, B, C and a visitor that
    // removes B, the list becomes A, C and 3 is returned. link always points at the field holding
    // the current codec, so removal needs no previous pointer.
    uint32_t count = 0;
    MediaCodec** link = &codecs;
    while (*link != nullptr)
    {
        MediaCodec* codec = *link;
        ++count;
        if (visitor != nullptr && visitor->visit(codec))
        {
            *link = codec->next;
            MediaCodec::free(codec);
            continue;
        }
        link = &codec->next;
    }
    return count;
}

const MediaDescription::HeaderExtensionLine* MediaDescription::findHeaderExtension(
    HeaderExtensionLine::HEADER_EXTENSION_TYPE type) const
{
    // Other protocols use the union for other data, so the RTP fields are not read for them.
    if (protocol != MEDIA_DESCRIPTION_PROTOCOL_RTP)
        return nullptr;
    // Both bounds are checked so a count larger than the array never reads past it.
    for (uint32_t i = 0; i < rtpProperties.numHeaderExtensions && i < MAX_HEADER_EXTENSIONS; ++i)
    {
        if (rtpProperties.headerExtensions[i].type == type)
            return &rtpProperties.headerExtensions[i];
    }
    return nullptr;
}

bool MediaDescription::addHeaderExtension(const HeaderExtensionLine& line)
{
    // The lines live in the RTP block: another protocol's block must not be overwritten.
    if (protocol != MEDIA_DESCRIPTION_PROTOCOL_RTP || rtpProperties.numHeaderExtensions >= MAX_HEADER_EXTENSIONS)
        return false;
    rtpProperties.headerExtensions[rtpProperties.numHeaderExtensions++] = line;
    return true;
}
