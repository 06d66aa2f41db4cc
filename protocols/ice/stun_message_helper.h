#pragma once
// STUN message codec (RFC 5389 layout, TURN and ICE attributes, the padding-free
// MS-TURN layout). This first cut parses received messages into an index of their
// attributes; a parsed message points into the caller's bytes and owns no heap memory.

#include <cstdint>

namespace Stun {

enum Class : uint32_t
{
    ClassRequest = 0,
    ClassIndication = 1,
    ClassResponse = 2,
    ClassError = 3,
};

enum Method : uint32_t
{
    MethodBinding = 1,
    MethodAllocate = 3,
    MethodRefresh = 4,
    MethodMsIndicationData = 5,
    MethodIndicationSend = 6,
    MethodIndicationData = 7,
    MethodCreatePermission = 8,
    MethodChannelBind = 9,
    MethodConnect = 10,
    MethodConnectionBind = 11,
    MethodConnectionAttempt = 12,
};

enum Attribute : uint16_t
{
    MappedAddress = 0x0001,
    Username = 0x0006,
    MessageIntegrity = 0x0008,
    ErrorCode = 0x0009,
    ChannelNumber = 0x000C,
    Lifetime = 0x000D,
    MagicCookie = 0x000F,
    XorPeerAddress = 0x0012,
    Data = 0x0013,
    Realm = 0x0014,
    Nonce = 0x0015,
    XorRelayedAddress = 0x0016,
    RequestedTransport = 0x0019,
    XorMappedAddress = 0x0020,
    Priority = 0x0024,
    UseCandidate = 0x0025,
    Software = 0x8022,
    Fingerprint = 0x8028,
    IceControlled = 0x8029,
    IceControlling = 0x802A,
};

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint32_t kMsTurnMagicCookie = 0x72C64BC6;
constexpr uint32_t kHeaderSize = 20;
constexpr uint32_t kMaxIndexedAttributes = 16;

uint16_t encodeStunMessageType(Class message_class, Method method);

class Message
{
public:
    Message();
    // Back to empty; the padding setting stays.
    void reset();
    // Padding-free attribute walk (MS-TURN layout).
    void configureForMsTurn() { m_padding = false; }
    void disablePaddingChecks() { m_padding = false; }

    // True when the bytes are one valid STUN message; the message must be fresh or reset.
    // The bytes must outlive the message: attributes point into them.
    bool parse(const uint8_t* data, uint32_t length);

    Class getClass() const { return m_class; }
    Method getMethod() const { return m_method; }
    uint32_t getHeaderLength() const { return m_length; }
    uint32_t getAttributeCount() const { return m_attribute_total; }
    const uint8_t* data() const { return m_data; }

    // The first indexed attribute of the type.
    bool findAttribute(Attribute type, const uint8_t** value, uint16_t* length) const;
    bool findAttributeU32(Attribute type, uint32_t* value) const;
    bool findAttributeFlag(Attribute type) const;
    uint32_t countAttribute(Attribute type) const;

private:
    struct IndexEntry
    {
        uint16_t type;
        uint16_t length;
        const uint8_t* value;
    };

    const uint8_t* m_data = nullptr;
    bool m_padding = true;
    uint32_t m_length = 0;
    Class m_class = ClassRequest;
    Method m_method = MethodBinding;
    uint8_t m_id[16] = {};
    uint32_t m_index_count = 0;
    IndexEntry m_index[kMaxIndexedAttributes] = {};
    uint32_t m_attribute_total = 0;
};

// True when the datagram is a Data indication (method 7, any class) whose first DATA
// attribute holds something that is not itself STUN; then the value's offset from the
// start of the datagram and its length (either output may be null). The caller checks
// that offset + length fits the datagram.
bool isDataIndicationWithNonStunPayload(uint32_t* offset, uint32_t* length, const uint8_t* data,
                                        uint32_t data_length);

} // namespace Stun
