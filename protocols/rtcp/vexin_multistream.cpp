// Parser of the multistream sub-session channel messages. The record is built
// on the stack and copied out only when the whole message is valid.
#include "protocols/rtcp/vexin_multistream.h"

#include "protocols/rtcp/rtcp_bytes.h"

#include <cstring>

namespace VexinMultistream
{

using Rtcp::get16;
using Rtcp::get32;

namespace
{
// Tag, type/version word and sequence number.
constexpr uint32_t HEADER_LENGTH = 8;
// Channel word, entry length, channel value, protocol id and protocol data length: 2 + 2 + 4 + 2 +
// 2 bytes.
constexpr uint32_t ENTRY_HEADER_LENGTH = 12;

// Returns kind 0 when there is no configuration or no match. With several matches the last wins. A
// count above MAX_ENTRIES is clamped, so entries past the array are never read.
uint32_t protocolKind(const MessageParseConfiguration* configuration, uint32_t protocolId)
{
    uint32_t kind = 0;
    if (configuration == nullptr)
        return kind;
    uint32_t count = configuration->count;
    if (count > MessageParseConfiguration::MAX_ENTRIES)
        count = MessageParseConfiguration::MAX_ENTRIES;
    for (uint32_t i = 0; i < count; ++i)
        if (configuration->entries[i].protocolId == protocolId)
            kind = configuration->entries[i].protocolKind;
    return kind;
}

// Kinds 0 and 4 take no fields from the data. Kinds 1 and 2 need at least 4 bytes. Kind 3 treats
// empty data as a set flag. Any other kind refuses the whole message.
bool parseProtocolData(Channel* channel, const uint8_t* data, uint32_t length)
{
    switch (channel->protocolKind)
    {
    case 0:
    case 4:
        return true;
    case 1:
    case 2:
        if (length < 4)
            return false;
        // Copied in memory order rather than through get16, unlike the other fields.
        std::memcpy(&channel->protocolWord, data, 2);
        channel->protocolBit = (data[2] & 0x80) != 0;
        if (channel->protocolKind == 2)
        {
            channel->protocolNibble = data[2] & 0x0f;
            channel->protocolByte = data[3];
        }
        return true;
    case 3:
        if (length == 0)
        {
            channel->protocolFlag = true;
            return true;
        }
        if (length < 4)
            return false;
        // With data, the flag is set only when the first 32-bit word is non-zero.
        channel->protocolFlag = get32(data) != 0;
        return true;
    default:
        return false;
    }
}

// An entry needs at least one sub-element. Each has a 4-byte header whose second byte must be
// zero, and whose length counts only the body, is a multiple of 4 and fits what is left. Example:
// a 16-byte area holding one element of length 12 moves offset from 0 to 16.
bool parseSubElements(Channel* channel, const uint8_t* data, uint32_t length)
{
    if (length < 4)
        return false;
    uint32_t offset = 0;
    while (offset < length)
    {
        if (length - offset < 4)
            return false;
        const uint8_t* p = data + offset;
        const uint16_t elementLength = get16(p + 2);
        if (p[1] != 0 || (elementLength & 3) != 0 || uint32_t(elementLength) + 4 > length - offset)
            return false;
        // Elements past MAX_SUB_ELEMENTS are still checked but not stored.
        if (channel->numSubElements < Channel::MAX_SUB_ELEMENTS)
        {
            SubElement& e = channel->subElements[channel->numSubElements++];
            e.type = p[0];
            // A body of at least 12 bytes holds a 32-bit value, two 16-bit values and one byte, at
            // body offsets 0, 4, 6 and 8.
            e.hasData = elementLength >= 12;
            if (e.hasData)
            {
                e.value = get32(p + 4);
                e.value16a = get16(p + 8);
                e.value16b = get16(p + 10);
                e.value8 = p[12];
            }
        }
        offset += 4 + elementLength;
    }
    return true;
}

// Entries follow the header until fewer than 12 bytes remain, and that rest is ignored.
// entryLength is at least 12 and at most what is left, so each pass advances and offset never
// passes length.
bool parseRequest(Message* m, const uint8_t* data, uint32_t length, const MessageParseConfiguration* configuration)
{
    uint32_t offset = HEADER_LENGTH;
    while (length - offset >= ENTRY_HEADER_LENGTH)
    {
        const uint8_t* p = data + offset;
        const uint32_t entryLength = get16(p + 2);
        const uint32_t protocolId = get16(p + 8);
        const uint32_t protocolDataLength = get16(p + 10);
        // Protocol id 0 may carry no data.
        if (protocolId == 0 && protocolDataLength != 0)
            return false;
        if ((protocolDataLength & 3) != 0)
            return false;
        if (entryLength > length - offset || entryLength < ENTRY_HEADER_LENGTH + protocolDataLength)
            return false;
        // Entries past MAX_CHANNELS keep their length checks but are neither stored nor parsed
        // further.
        if (m->numChannels < Message::MAX_CHANNELS)
        {
            Channel& c = m->channels[m->numChannels++];
            std::memcpy(&c.channelWord, p, 2);
            c.channelValue = get32(p + 4);
            c.protocolId = protocolId;
            // The kind must be set before parseProtocolData, which switches on it.
            c.protocolKind = protocolKind(configuration, protocolId);
            if (!parseProtocolData(&c, p + ENTRY_HEADER_LENGTH, protocolDataLength))
                return false;
            const uint32_t subStart = ENTRY_HEADER_LENGTH + protocolDataLength;
            if (!parseSubElements(&c, p + subStart, entryLength - subStart))
                return false;
        }
        offset += entryLength;
    }
    return true;
}

// Needs 4 bytes after the header with bits 1 to 3 of byte 11 clear; the top nibble and the low bit
// of that byte become fields. In each item that follows, byte 2 is 0 for a 4-byte item or 1 for an
// 8-byte item with a 32-bit value. Any other value, or an item that runs past the end, refuses the
// message.
bool parseAnnounce(Message* m, const uint8_t* data, uint32_t length)
{
    if (length < HEADER_LENGTH + 4 || (data[11] & 0x0e) != 0)
        return false;
    m->announceValue16 = get16(data + 8);
    m->announceByte = data[10];
    m->announceNibble = data[11] >> 4;
    m->announceFlag = (data[11] & 1) != 0;
    uint32_t offset = HEADER_LENGTH + 4;
    while (offset < length)
    {
        if (length - offset < 4)
            return false;
        const uint8_t* p = data + offset;
        if (p[2] > 1)
            return false;
        const bool hasValue = p[2] == 1;
        const uint32_t itemLength = hasValue ? 8 : 4;
        if (itemLength > length - offset)
            return false;
        // Items past MAX_ITEMS are checked but dropped.
        if (m->numItems < Message::MAX_ITEMS)
        {
            AnnounceItem& item = m->items[m->numItems++];
            item.first = p[0];
            item.last = p[3];
            item.hasValue = hasValue;
            item.value = hasValue ? get32(p + 4) : 0;
        }
        offset += itemLength;
    }
    return true;
}
}  // namespace

bool isMultistreamHeader(const uint8_t* data, uint32_t length)
{
    return data != nullptr && length >= HEADER_LENGTH && std::memcmp(data, "MSTR", 4) == 0;
}

bool parse(Message* out, const uint8_t* data, uint32_t length, const MessageParseConfiguration* configuration)
{
    // Only version 1, in the low nibble of byte 5, is accepted. The type is the top 12 bits of the
    // word at byte 4.
    if (!isMultistreamHeader(data, length) || (data[5] & 0x0f) != 1)
        return false;
    Message m;
    // Zeroed so every count and field a sub-parser does not set starts at 0. Sub-parsers may fill
    // m partly before refusing, so the copy to out waits for valid.
    std::memset(&m, 0, sizeof(m));
    m.messageType = get16(data + 4) >> 4;
    m.version = 1;
    m.sequenceNumber = get16(data + 6);
    bool valid = false;
    switch (m.messageType)
    {
    case MESSAGE_TYPE_SUBSESSION_CHANNEL_REQUEST:
        valid = parseRequest(&m, data, length, configuration);
        break;
    case MESSAGE_TYPE_SUBSESSION_CHANNEL_ANNOUNCE:
        valid = parseAnnounce(&m, data, length);
        break;
    case MESSAGE_TYPE_SUBSESSION_CHANNEL_ANNOUNCE_ACK:
        // An acknowledgement carries nothing after the header.
        valid = length == HEADER_LENGTH;
        break;
    // Unknown types stay invalid.
    default:
        break;
    }
    // With a null out the call only validates.
    if (valid && out != nullptr)
        *out = m;
    return valid;
}

// Any value outside the three types falls through to Unknown.
const char* messageTypeToString(MESSAGE_TYPE type)
{
    switch (type)
    {
    case MESSAGE_TYPE_SUBSESSION_CHANNEL_REQUEST:
        return "Sub-session channel request";
    case MESSAGE_TYPE_SUBSESSION_CHANNEL_ANNOUNCE:
        return "Sub-session channel announce";
    case MESSAGE_TYPE_SUBSESSION_CHANNEL_ANNOUNCE_ACK:
        return "Sub-session channel announce ack";
    }
    return "Unknown";
}

const char* errorCodeToString(uint8_t code)
{
    switch (code)
    {
    case 0:
        return "Undefined";
    case 32:
        return "Invalid request";
    case 49:
        return "Insufficient sources";
    case 50:
        return "No media";
    case 52:
        return "No bandwidth";
    case 64:
        return "Is avatar";
    default:
        return "Unknown";
    }
}

}  // namespace VexinMultistream
