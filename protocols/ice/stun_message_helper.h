#pragma once
// STUN message codec: RFC 5389 layout with XOR addresses, MESSAGE-INTEGRITY and
// FINGERPRINT, the TURN and ICE attributes, the padding-free MS-TURN layout and
// messages framed in a TURN ChannelData header. A built message lives in a buffer
// inside the object; a parsed one points into the caller's bytes. No heap memory.

#include "common/data_structures/zq_data_buffer.h"
#include "common/ip_address/ip_address.h"

#include <sys/socket.h>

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
    UnknownAttributes = 0x000A,
    ChannelNumber = 0x000C,
    Lifetime = 0x000D,
    AlternateServer = 0x000E,
    MagicCookie = 0x000F,
    Bandwidth = 0x0010,
    DestinationAddress = 0x0011,
    XorPeerAddress = 0x0012,
    Data = 0x0013,
    Realm = 0x0014,
    Nonce = 0x0015,
    XorRelayedAddress = 0x0016,
    RequestedAddressFamily = 0x0017,
    EvenPort = 0x0018,
    RequestedTransport = 0x0019,
    DontFragment = 0x001A,
    XorMappedAddress = 0x0020,
    ReservationToken = 0x0022,
    Priority = 0x0024,
    UseCandidate = 0x0025,
    ConnectionId = 0x002A,
    MsUnknownTurnAllocate = 0x8006,
    MsVersion = 0x8008,
    MsXorMappedAddress = 0x8020,
    Software = 0x8022,
    Fingerprint = 0x8028,
    IceControlled = 0x8029,
    IceControlling = 0x802A,
    MsSequenceNumber = 0x8050,
    CandidateIdentifier = 0x8054,
    MsServiceQuality = 0x8055,
    ImplementationVersion = 0x8070,
    OrvelStats = 0x9000,
    OrvelPercentage = 0x9001,
    OrvelNumAllocations = 0x9002,
    OrvelRemoteTrust = 0x9010,
};

// Outcome of splitting STUN out of a TCP stream (raw, or behind a two-byte length).
enum ParseOutcome : uint32_t
{
    ValidRawStun = 0,
    ValidFramedStun = 1,
    NotValidStun = 2,
    NeedMoreData = 3,
};

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint32_t kMsTurnMagicCookie = 0x72C64BC6;
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr uint32_t kHeaderSize = 20;
constexpr uint32_t kMaxIndexedAttributes = 16;
constexpr uint32_t kBufferSize = 4096;
constexpr uint32_t kMaxIntegrityKeyLength = 256;
constexpr uint32_t kIntegritySize = 20;

const char* classToString(uint32_t value);
const char* methodToString(uint32_t value);
const char* attributeToString(uint32_t value);
const char* outcomeToString(uint32_t value);

uint16_t encodeStunMessageType(Class message_class, Method method);

// Cookie followed by 12 random bytes: the 16-byte message id of a new request.
void generateTransactionId(uint8_t* id);

class MessageAttributeVisitor
{
public:
    virtual void visitAttribute(uint16_t type, const uint8_t* value, uint16_t length) = 0;

protected:
    ~MessageAttributeVisitor() = default;
};

class Message
{
public:
    struct XorTransport
    {
        IpAddress address;
        uint16_t port;
    };

    Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // Back to empty; the padding setting and the ICE layer's values stay, the integrity
    // key and FINGERPRINT mark go.
    void reset();
    void reset(uint16_t channel);

    // Kept for start-up order; the CRC tables are built at compile time.
    static void initialise();

    // Starts a message: ChannelData header when channel is not 0, then type, zero length, id.
    bool initialise(Class message_class, Method method, const uint8_t id[16], uint16_t channel);

    // Padding-free attribute layout of MS-TURN.
    void configureForMsTurn() { m_padding = false; }
    void disablePaddingChecks() { m_padding = false; }
    bool paddingEnabled() const { return m_padding; }

    // The whole encoding, ChannelData header included.
    uint32_t size() const;
    const uint8_t* data() const { return m_data; }
    // The STUN message without any ChannelData header.
    const uint8_t* nonChannelData(uint32_t* size) const;
    void getId(uint8_t (*id)[16]) const;
    bool matchesId(const uint8_t* id) const;

    // Writers: false when the buffer cannot take the attribute (a partial attribute stays).
    bool addAttributeU8(Attribute type, uint8_t value);
    bool addAttributeU16(Attribute type, uint16_t value);
    bool addAttributeU32(Attribute type, uint32_t value);
    bool addAttributeU64(Attribute type, uint64_t value);
    bool addAttributeString(Attribute type, const char* text);
    bool addAttributeStringPaddedWithNull(Attribute type, const char* text);
    bool addAttributeBytes(Attribute type, const uint8_t* bytes, uint32_t length);
    bool addAttributeAddress(Attribute type, const sockaddr_storage* addr);
    bool addAttributeAddress(Attribute type, const IpAddress* address, uint16_t port);
    bool addAttributeXorAddress(Attribute type, const IpAddress* address, uint16_t port);
    bool addAttributeFlag(Attribute type);
    bool addAttributeError(uint16_t code);
    bool addAttributeMsSequenceNumber(const uint8_t connectionId[20], uint32_t sequence);
    bool addAttributeRequestedAddressFamily(bool ipv4);
    bool addAttributeOrvelPercentage(uint32_t percentage, const char* name);
    // Placeholder now, HMAC-SHA1 at finalise(). classic: RFC 3489-style, over the
    // message zero-padded to 64 bytes with the final length in the header.
    bool addAttributeMessageIntegrity(const uint8_t* key, uint32_t keyLength, bool classic);
    bool addAttributeFingerprint();
    bool padTo4Bytes();

    // Fills MESSAGE-INTEGRITY and FINGERPRINT and writes the final lengths.
    bool finalise();
    // Header length (and ChannelData length) for a STUN message of messageSize bytes.
    void finaliseSize(uint32_t messageSize);
    // CRC-32 of the message except its last 8 bytes, before the FINGERPRINT XOR.
    uint32_t compute32bitCRC() const;

    // Parsing. The message must be fresh or reset; the bytes must outlive it.
    bool parse(const uint8_t* data, uint32_t length);
    ParseOutcome parseStreamData(const uint8_t* data, uint32_t length, uint32_t* consumed);

    // Received MESSAGE-INTEGRITY recomputed under key (constant-time compare), in
    // RFC 5389 or classic mode; false when absent or malformed.
    bool checkMessageIntegrity(const uint8_t* key, uint32_t keyLength, bool classic) const;
    // Received FINGERPRINT recomputed; false when absent, malformed or not last.
    bool checkFingerprint() const;

    // Readers: the first indexed attribute of the type.
    bool findAttribute(Attribute type, const uint8_t** value, uint16_t* length) const;
    bool findAttributeU8(Attribute type, uint8_t* value) const;
    bool findAttributeU16(Attribute type, uint16_t* value) const;
    bool findAttributeU32(Attribute type, uint32_t* value) const;
    bool findAttributeU64(Attribute type, uint64_t* value) const;
    // Copies the value as terminated text bounded by size; returns the attribute's own
    // length (0 when absent), so a caller sees a value that did not fit.
    uint32_t findAttributeString(Attribute type, char* text, uint32_t size) const;
    bool findAttributeError(uint16_t* code, char* reason, uint32_t size) const;
    bool findAttributeAddress(Attribute type, sockaddr_storage* addr) const;
    bool findAttributeAddress(Attribute type, IpAddress* address, uint16_t* port) const;
    bool findAttributeXorAddress(Attribute type, IpAddress* address, uint16_t* port) const;
    // Stores up to capacity decoded addresses; count receives how many were examined,
    // one more than stored when another did not fit.
    uint32_t findAllXorAddresses(Attribute type, XorTransport* out, uint32_t capacity, uint32_t* count) const;
    bool findAttributeFlag(Attribute type) const;
    uint32_t countAttribute(Attribute type) const;
    bool findAttributePercentage(const char* name, uint32_t* percentage) const;
    static bool attributeAddressFromData(const uint8_t* value, uint16_t length, sockaddr_storage* addr);
    // XORs port and address with cookie (IPv4) or with the message id (IPv6).
    void performXorAddress(sockaddr_storage* addr, uint32_t cookie) const;
    void enumerateAttributes(MessageAttributeVisitor* visitor) const;
    bool isMsTurnResponse() const;
    void dumpInfo() const;

    Class getClass() const { return m_class; }
    Method getMethod() const { return m_method; }
    // Method name; on a padding-free message methods 4 and 6 carry their MS-TURN names.
    const char* getMethodString() const;
    uint32_t getHeaderLength() const { return m_length; }
    uint32_t getAttributeCount() const { return m_attribute_total; }
    uint16_t getChannel() const { return m_channel; }
    // The millisecond clock is read when the time is first asked for: the one
    // reader (round-trip measurement) asks while handling the datagram just
    // parsed, and the clock read would otherwise be a third of every parse.
    uint64_t getParseTime() const;

    // Kept by the ICE layer with a message it sends; reset and initialise leave them.
    void setPriority(uint32_t priority) { m_priority = priority; }
    uint32_t getPriority() const { return m_priority; }
    void setControlling(bool controlling) { m_controlling = controlling; }
    bool isControlling() const { return m_controlling; }
    void setTcpConnectionId(uint32_t id) { m_tcp_connection_id = id; }
    uint32_t getTcpConnectionId() const { return m_tcp_connection_id; }

private:
    struct IndexEntry
    {
        uint16_t type;
        uint16_t length;
        const uint8_t* value;
    };

    bool writeAttributeHeader(Attribute type, uint32_t length);
    bool writePadding(uint32_t length);
    bool writeAddress(Attribute type, const sockaddr_storage* addr, bool xored);
    const IndexEntry* findEntry(uint16_t type) const;
    bool decodeXorAddress(const IndexEntry* entry, IpAddress* address, uint16_t* port) const;
    uint32_t stunOffset() const { return m_channel != 0 && m_data == m_buffer ? 4u : 0u; }

    uint8_t m_buffer[kBufferSize];
    const uint8_t* m_data;
    DataBuffer m_writer;
    bool m_classic_integrity = false;
    uint8_t m_key[kMaxIntegrityKeyLength];
    uint32_t m_key_length = 0;
    bool m_fingerprint = false;
    bool m_padding = true;
    static constexpr uint64_t kParseTimePending = ~uint64_t(0);
    mutable uint64_t m_parse_time = 0;
    uint32_t m_length = 0;
    Class m_class = ClassRequest;
    Method m_method = MethodBinding;
    uint8_t m_id[16] = {};
    uint16_t m_channel = 0;
    uint32_t m_priority = 0;
    bool m_controlling = false;
    uint32_t m_tcp_connection_id = 0;
    // Offsets from the STUN header of the placeholders finalise() fills.
    uint32_t m_integrity_offset = 0;
    uint32_t m_fingerprint_offset = 0;
    uint32_t m_index_count = 0;
    IndexEntry m_index[kMaxIndexedAttributes];
    uint32_t m_attribute_total = 0;
};

using SendFunction = void (*)(void* context, const uint8_t* data, uint32_t size, const IpAddress* address,
                              uint16_t port);

// Answers a Binding request with a success response holding only XOR-MAPPED-ADDRESS.
bool transmitStunBindingResponse(void* context, const Message* request, const IpAddress* address, uint16_t port,
                                 SendFunction send);
// The same from the raw request; false when the bytes are not a valid STUN message.
bool transmitStunBindingResponse(void* context, const uint8_t* request, uint32_t length, const IpAddress* address,
                                 uint16_t port, SendFunction send);

// True when the datagram is a Data indication (method 7, any class) whose first DATA
// attribute holds something that is not itself STUN; then the value's offset from the
// start of the datagram and its length (either output may be null). The caller checks
// that offset + length fits the datagram.
bool isDataIndicationWithNonStunPayload(uint32_t* offset, uint32_t* length, const uint8_t* data,
                                        uint32_t data_length);

} // namespace Stun
