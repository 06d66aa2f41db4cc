// Parsing received STUN messages into an attribute index, the readers over that
// index, and the checks of received MESSAGE-INTEGRITY and FINGERPRINT.
#include "protocols/ice/stun_message_helper.h"

#include "common/logging/logging_interface.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_logger.h"
#include "protocols/ice/stun_digest.h"

#include <netinet/in.h>

#include <cstring>

namespace Stun {

namespace {

inline uint16_t readU16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t readU32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The MS-TURN Data indication is sent without the magic cookie.
constexpr uint16_t kMsTurnDataIndicationType = 0x0115;

// An IPv4 value is a reserved byte, family, two-byte port and four address bytes, 8 in all. The
// IPv6 value has 16 address bytes, 20 in all.
constexpr uint32_t kIpv4AddressValue = 8;
constexpr uint32_t kIpv6AddressValue = 20;

// Family 2 is IPv6; any other family value is read as IPv4.
bool decodeAddress(const uint8_t* value, uint16_t length, IpAddress* address, uint16_t* port)
{
    // Only the family byte value[1] is read; the reserved first byte is ignored.
    if (length < kIpv4AddressValue)
        return false;
    if (value[1] == 2) {
        if (length < kIpv6AddressValue)
            return false;
        address->type = IpAddress::IP_ADDRESS_V6;
        memcpy(address->address, value + 4, 16);
    } else {
        address->type = IpAddress::IP_ADDRESS_V4;
        // The unused tail of the address is zeroed so an IPv4 result never keeps stale bytes.
        memset(address->address, 0, sizeof(address->address));
        memcpy(address->address, value + 4, 4);
    }
    *port = readU16(value + 2);
    return true;
}

template <typename... Args>
void warn(const char* format, Args... args)
{
    // Warnings are dropped while no ice_logger is set.
    if (ice_logger)
        ice_logger->messageWarning(format, args...);
}

} // namespace

uint64_t Message::getParseTime() const
{
    // parse stores the pending marker, and the first call swaps it for the clock; later calls
    // return the same value. A message never parsed still holds 0.
    if (m_parse_time == kParseTimePending)
        m_parse_time = zq_timer_now();
    return m_parse_time;
}

bool Message::parse(const uint8_t* data, uint32_t length)
{
    // A first byte above 1 cannot begin a STUN type here. This turns away ChannelData frames,
    // whose channel numbers start at 0x4000, before any state changes.
    if (length < 4 || data[0] > 1)
        return false;
    // These resets come before the remaining checks, so a rejected message leaves an empty index
    // and a pending parse time.
    m_parse_time = kParseTimePending;
    m_index_count = 0;
    m_attribute_total = 0;
    const uint16_t type = readU16(data);
    if (type & 0xC000)
        return false;
    // Class bits sit at type bits 4 and 8, and method bits fill the rest. Example: 0x0101 gives
    // class (0x0101>>7)&2 = 2, Response, and method 1, Binding.
    m_class = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
    m_method = static_cast<Method>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
    m_length = readU16(data + 2);
    // Only 4 bytes are known to exist at the header read above, so the full 20-byte check comes
    // here. The header length must fit inside the bytes handed in.
    if (length < kHeaderSize || m_length + kHeaderSize > length)
        return false;
    // m_id keeps cookie and transaction id; decodeXorAddress needs it for IPv6 and getId returns
    // it.
    memcpy(m_id, data + 4, sizeof(m_id));
    // Only the MS-TURN Data indication type 0x0115 may lack the cookie.
    if (readU32(data + 4) != kMagicCookie && type != kMsTurnDataIndicationType)
        return false;
    // m_data now points at the caller's bytes. The integrity and fingerprint checks refuse a
    // message whose m_data is its own buffer, that is, a built one.
    m_data = data;

    // A first attribute MAGIC-COOKIE of length 4 marks the padding-free MS-TURN layout.
    const uint32_t round = m_padding && !(length >= kHeaderSize + 8 && readU16(data + kHeaderSize) == MagicCookie &&
                                          readU16(data + kHeaderSize + 2) == 4)
                               ? 3u
                               : 0u;
    bool seen_integrity = false;
    bool seen_fingerprint = false;
    uint32_t total = 0;
    uint32_t offset = kHeaderSize;
    // The walk covers everything handed in; the header length only has to fit inside it.
    while (length - offset >= 4) {
        const uint16_t attribute = readU16(data + offset);
        const uint16_t attribute_length = readU16(data + offset + 2);
        const uint32_t extent = ((attribute_length + round) & ~round) + 4;
        // An attribute overrunning the bytes fails the parse. m_attribute_total keeps the count
        // before it, but m_index_count stays 0, so readers find nothing.
        if (extent > length - offset) {
            m_attribute_total = total;
            return false;
        }
        // Only FINGERPRINT may follow MESSAGE-INTEGRITY, and nothing may follow FINGERPRINT. The
        // bitwise or tests both flags in one branch.
        if (seen_fingerprint | seen_integrity) [[unlikely]] {
            m_attribute_total = total;
            if (seen_fingerprint) {
                warn("STUN: attribute 0x%0X after fingerprint", attribute);
                return false;
            }
            if (attribute != Fingerprint) {
                warn("STUN: non-fingerprint attribute 0x%0X after message integrity", attribute);
                return false;
            }
        }
        seen_fingerprint = attribute == Fingerprint;
        seen_integrity |= attribute == MessageIntegrity;
        // Past 16, attributes are still walked and counted, so layout errors are caught, but they
        // are not indexed.
        if (total < kMaxIndexedAttributes)
            m_index[total] = IndexEntry{attribute, attribute_length, data + offset + 4};
        total++;
        offset += extent;
    }
    m_attribute_total = total;
    m_index_count = total < kMaxIndexedAttributes ? total : kMaxIndexedAttributes;
    // More than 16 attributes fails the parse, though the first 16 stay indexed and the full count
    // is kept. Exactly 16 succeeds.
    if (total > kMaxIndexedAttributes) {
        warn("large number of STUN attributes received %u (%u,%u)", total, static_cast<uint32_t>(m_class),
             static_cast<uint32_t>(m_method));
        return false;
    }
    return true;
}

ParseOutcome Message::parseStreamData(const uint8_t* data, uint32_t length, uint32_t* consumed)
{
    *consumed = 0;
    if (length < kHeaderSize)
        return NeedMoreData;
    uint32_t start = 0;
    uint32_t frame = 0;
    ParseOutcome valid = ValidRawStun;
    // Raw STUN has the cookie at offset 4. Framed STUN has a two-byte prefix equal to the STUN
    // length plus 20, with the cookie at offset 6. Example: prefix 36 with STUN length 16 gives a
    // 38-byte frame.
    if (readU32(data + 4) == kMagicCookie) {
        frame = readU16(data + 2) + kHeaderSize;
    } else if (readU32(data + 6) == kMagicCookie && readU16(data) == readU16(data + 4) + kHeaderSize) {
        start = 2;
        frame = readU16(data + 4) + kHeaderSize + 2;
        valid = ValidFramedStun;
    } else {
        *consumed = length;
        return NotValidStun;
    }
    // consumed stays 0, so the caller retries once more bytes arrive.
    if (length < frame)
        return NeedMoreData;
    // parse gets exactly one frame, so the bytes that follow in the stream are not walked as
    // attributes.
    if (!parse(data + start, frame - start)) {
        *consumed = length;
        return NotValidStun;
    }
    *consumed = frame;
    return valid;
}

bool Message::checkMessageIntegrity(const uint8_t* key, uint32_t keyLength, bool classic) const
{
    const IndexEntry* entry = findEntry(MessageIntegrity);
    // Only a parsed message can be checked, and the value must be exactly 20 bytes.
    if (entry == nullptr || entry->length != kIntegritySize || m_data == m_buffer)
        return false;
    // before is the offset of the MESSAGE-INTEGRITY attribute header from the start of the
    // message, which is how many bytes the HMAC covers.
    const uint32_t before = static_cast<uint32_t>(entry->value - 4 - m_data);
    uint8_t header[kHeaderSize];
    memcpy(header, m_data, kHeaderSize);
    uint32_t zero_bytes = 0;
    if (classic) {
        // The sender hashed its final header, as received, and padded to 64 bytes.
        zero_bytes = (64 - before % 64) % 64;
    } else {
        // The sender hashed a header whose length ended with MESSAGE-INTEGRITY.
        const uint32_t length = before + 24 - kHeaderSize;
        header[2] = static_cast<uint8_t>(length >> 8);
        header[3] = static_cast<uint8_t>(length);
    }
    uint8_t digest[kIntegritySize];
    // The header goes in as a patched copy, so the received bytes are never modified.
    hmacSha1(key, keyLength, header, kHeaderSize, m_data + kHeaderSize, before - kHeaderSize, zero_bytes, digest);
    return digestsEqual(digest, entry->value, kIntegritySize);
}

bool Message::checkFingerprint() const
{
    const IndexEntry* entry = findEntry(Fingerprint);
    if (entry == nullptr || entry->length != 4 || m_data == m_buffer)
        return false;
    const uint32_t before = static_cast<uint32_t>(entry->value - 4 - m_data);
    // FINGERPRINT ends the message as its header length tells it.
    if (before + 8 != m_length + kHeaderSize)
        return false;
    return (crc32(m_data, before) ^ kFingerprintXor) == readU32(entry->value);
}

// This is a linear scan over at most 16 entries; the first match wins, and unindexed attributes
// are never found.
const Message::IndexEntry* Message::findEntry(uint16_t type) const
{
    for (uint32_t i = 0; i < m_index_count; i++)
        if (m_index[i].type == type)
            return &m_index[i];
    return nullptr;
}

bool Message::findAttribute(Attribute type, const uint8_t** value, uint16_t* length) const
{
    const IndexEntry* entry = findEntry(type);
    if (entry == nullptr)
        return false;
    if (value)
        *value = entry->value;
    if (length)
        *length = entry->length;
    return true;
}

bool Message::findAttributeU8(Attribute type, uint8_t* value) const
{
    const IndexEntry* entry = findEntry(type);
    if (entry == nullptr || entry->length != 1)
        return false;
    *value = entry->value[0];
    return true;
}

bool Message::findAttributeU16(Attribute type, uint16_t* value) const
{
    const IndexEntry* entry = findEntry(type);
    // Unlike the 8-, 32- and 64-bit readers, which need an exact length, this one accepts any
    // length of at least 2 and reads the first two bytes.
    if (entry == nullptr || entry->length < 2)
        return false;
    *value = readU16(entry->value);
    return true;
}

bool Message::findAttributeU32(Attribute type, uint32_t* value) const
{
    const IndexEntry* entry = findEntry(type);
    if (entry == nullptr || entry->length != 4)
        return false;
    *value = readU32(entry->value);
    return true;
}

bool Message::findAttributeU64(Attribute type, uint64_t* value) const
{
    const IndexEntry* entry = findEntry(type);
    if (entry == nullptr || entry->length != 8)
        return false;
    *value = (static_cast<uint64_t>(readU32(entry->value)) << 32) | readU32(entry->value + 4);
    return true;
}

uint32_t Message::findAttributeString(Attribute type, char* text, uint32_t size) const
{
    const IndexEntry* entry = findEntry(type);
    if (text && size)
        text[0] = 0;
    if (entry == nullptr)
        return 0;
    if (text && size) {
        // Example: a value of length 10 with size 8 copies 7 bytes plus the terminator and returns
        // 10.
        const uint32_t n = entry->length < size - 1 ? entry->length : size - 1;
        memcpy(text, entry->value, n);
        text[n] = 0;
    }
    return entry->length;
}

bool Message::findAttributeError(uint16_t* code, char* reason, uint32_t size) const
{
    const IndexEntry* entry = findEntry(ErrorCode);
    if (reason && size)
        reason[0] = 0;
    if (entry == nullptr || entry->length < 4)
        return false;
    *code = static_cast<uint16_t>(entry->value[2] * 100 + entry->value[3]);
    if (entry->length > 4 && reason && size) {
        const uint32_t available = entry->length - 4u;
        const uint32_t n = available < size - 1 ? available : size - 1;
        memcpy(reason, entry->value + 4, n);
        reason[n] = 0;
    }
    return true;
}

bool Message::attributeAddressFromData(const uint8_t* value, uint16_t length, sockaddr_storage* addr)
{
    IpAddress address;
    uint16_t port = 0;
    if (!decodeAddress(value, length, &address, &port))
        return false;
    // The storage is zeroed first so no bytes beyond the written address keep old contents. No XOR
    // is applied here.
    memset(addr, 0, sizeof(*addr));
    ipPortToSockaddrStorage(addr, &address, port);
    return true;
}

bool Message::findAttributeAddress(Attribute type, sockaddr_storage* addr) const
{
    const IndexEntry* entry = findEntry(type);
    return entry != nullptr && attributeAddressFromData(entry->value, entry->length, addr);
}

bool Message::findAttributeAddress(Attribute type, IpAddress* address, uint16_t* port) const
{
    const IndexEntry* entry = findEntry(type);
    return entry != nullptr && decodeAddress(entry->value, entry->length, address, port);
}

bool Message::decodeXorAddress(const IndexEntry* entry, IpAddress* address, uint16_t* port) const
{
    if (!decodeAddress(entry->value, entry->length, address, port))
        return false;
    *port ^= static_cast<uint16_t>(kMagicCookie >> 16);
    if (address->type == IpAddress::IP_ADDRESS_V4) {
        for (int i = 0; i < 4; i++)
            address->address[i] ^= static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
    } else {
        for (int i = 0; i < 16; i++)
            address->address[i] ^= m_id[i];
    }
    return true;
}

bool Message::findAttributeXorAddress(Attribute type, IpAddress* address, uint16_t* port) const
{
    const IndexEntry* entry = findEntry(type);
    return entry != nullptr && decodeXorAddress(entry, address, port);
}

uint32_t Message::findAllXorAddresses(Attribute type, XorTransport* out, uint32_t capacity, uint32_t* count) const
{
    ZQ_FATAL_ASSERT(type == XorPeerAddress || type == XorRelayedAddress || type == XorMappedAddress);
    uint32_t stored = 0;
    uint32_t examined = 0;
    for (uint32_t i = 0; i < m_index_count; i++) {
        if (m_index[i].type != type)
            continue;
        XorTransport transport;
        // A value too short for its family is no address: skipped, not counted.
        if (!decodeXorAddress(&m_index[i], &transport.address, &transport.port))
            continue;
        examined++;
        // The loop stops at the first decodable address that does not fit. Example: capacity 2
        // with 3 valid addresses stores 2 and reports 3 examined.
        if (stored == capacity)
            break;
        out[stored++] = transport;
    }
    if (count)
        *count = examined;
    return stored;
}

bool Message::findAttributeFlag(Attribute type) const
{
    return findEntry(type) != nullptr;
}

uint32_t Message::countAttribute(Attribute type) const
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < m_index_count; i++)
        if (m_index[i].type == type)
            count++;
    return count;
}

bool Message::findAttributePercentage(const char* name, uint32_t* percentage) const
{
    const size_t name_length = strlen(name);
    for (uint32_t i = 0; i < m_index_count; i++) {
        const IndexEntry& e = m_index[i];
        // The value is a 4-byte percentage, a 2-byte name length, then the name. Entries shorter
        // than 7 bytes are skipped.
        if (e.type != OrvelPercentage || e.length < 7)
            continue;
        const uint32_t stored_length = readU16(e.value + 4);
        // The stored name length must equal the queried one exactly and must fit inside the value.
        if (stored_length != name_length || stored_length + 6 > e.length)
            continue;
        if (memcmp(e.value + 6, name, name_length) != 0)
            continue;
        *percentage = readU32(e.value);
        return true;
    }
    return false;
}

void Message::performXorAddress(sockaddr_storage* addr, uint32_t cookie) const
{
    ZQ_FATAL_ASSERT((addr->ss_family == AF_INET) || (addr->ss_family == AF_INET6));
    if (addr->ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(addr);
        // The sockaddr fields are in network byte order, so the cookie halves are converted before
        // the XOR.
        in->sin_port ^= htons(static_cast<uint16_t>(cookie >> 16));
        in->sin_addr.s_addr ^= htonl(cookie);
        return;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(addr);
    in6->sin6_port ^= htons(static_cast<uint16_t>(cookie >> 16));
    for (int i = 0; i < 16; i++)
        in6->sin6_addr.s6_addr[i] ^= m_id[i];
}

void Message::enumerateAttributes(MessageAttributeVisitor* visitor) const
{
    // Only indexed attributes are visited, in the order they were received.
    for (uint32_t i = 0; i < m_index_count; i++)
        visitor->visitAttribute(m_index[i].type, m_index[i].value, m_index[i].length);
}

bool Message::isMsTurnResponse() const
{
    uint32_t cookie = 0;
    // A MAGIC-COOKIE attribute that is not exactly 4 bytes is not read, so the result is false.
    return findAttributeU32(MagicCookie, &cookie) && cookie == kMsTurnMagicCookie;
}

bool isDataIndicationWithNonStunPayload(uint32_t* offset, uint32_t* length, const uint8_t* data,
                                        uint32_t data_length)
{
    // This repeats parse's cheap first check so most non-STUN datagrams are turned away before a
    // Message is built on the stack.
    if (data_length < 4 || data[0] > 1)
        return false;
    Message message;
    if (!message.parse(data, data_length) || message.getMethod() != MethodIndicationData)
        return false;
    const uint8_t* value = nullptr;
    uint16_t value_length = 0;
    if (!message.findAttribute(Data, &value, &value_length))
        return false;
    // A relayed connectivity check is STUN itself and stays wrapped.
    Message inner;
    // A value that parses as STUN gives false, and the outputs are left untouched.
    if (inner.parse(value, value_length))
        return false;
    if (offset)
        *offset = static_cast<uint32_t>(value - data);
    if (length)
        *length = value_length;
    return true;
}

} // namespace Stun
