#pragma once
// Multistream sub-session channel messages, carried as the data of RTCP
// application-layer feedback: the header test, the parser and names for logs.

#include <cstdint>

namespace VexinMultistream
{

enum MESSAGE_TYPE : uint32_t
{
    MESSAGE_TYPE_SUBSESSION_CHANNEL_REQUEST = 1,
    MESSAGE_TYPE_SUBSESSION_CHANNEL_ANNOUNCE = 2,
    MESSAGE_TYPE_SUBSESSION_CHANNEL_ANNOUNCE_ACK = 3,
};

struct MessageParseConfiguration
{
    static constexpr uint32_t MAX_ENTRIES = 16;
    struct Entry
    {
        uint32_t protocolId;
        uint32_t protocolKind;
    };
    uint32_t count = 0;
    Entry entries[MAX_ENTRIES] = {};
};

struct SubElement
{
    uint8_t type;
    bool hasData;
    uint32_t value;
    uint16_t value16a;
    uint16_t value16b;
    uint8_t value8;
};

struct Channel
{
    static constexpr uint32_t MAX_SUB_ELEMENTS = 10;
    uint16_t channelWord;  // as received, wire byte order
    uint32_t channelValue;
    uint32_t protocolId;
    uint32_t protocolKind;
    uint16_t protocolWord;  // kinds 1 and 2, wire byte order
    bool protocolBit;       // kinds 1 and 2: bit 7 of protocol data byte 2
    uint8_t protocolNibble; // kind 2: low 4 bits of byte 2
    uint8_t protocolByte;   // kind 2: byte 3
    bool protocolFlag;      // kind 3
    uint32_t numSubElements;
    SubElement subElements[MAX_SUB_ELEMENTS];
};

struct AnnounceItem
{
    uint8_t first;   // byte 0
    uint8_t last;    // byte 3
    bool hasValue;
    uint32_t value;
};

struct Message
{
    static constexpr uint32_t MAX_CHANNELS = 32;
    static constexpr uint32_t MAX_ITEMS = 10;
    uint32_t messageType;
    uint8_t version;
    uint16_t sequenceNumber;
    uint32_t numChannels;
    Channel channels[MAX_CHANNELS];
    uint16_t announceValue16;
    uint8_t announceByte;
    uint8_t announceNibble;
    bool announceFlag;
    uint32_t numItems;
    AnnounceItem items[MAX_ITEMS];
};

bool isMultistreamHeader(const uint8_t* data, uint32_t length);
// True when the whole data is one valid message; only then is *out written.
bool parse(Message* out, const uint8_t* data, uint32_t length, const MessageParseConfiguration* configuration);
const char* messageTypeToString(MESSAGE_TYPE type);
const char* errorCodeToString(uint8_t code);

}  // namespace VexinMultistream
