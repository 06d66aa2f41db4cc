// Building and finalising STUN messages in the message's own buffer.
#include "protocols/ice/stun_message_helper.h"

#include "common/zq_environment/zq_environment_assert.h"
#include "protocols/ice/stun_digest.h"

#include <netinet/in.h>

#include <cstring>

namespace Stun {

namespace {

// The source for every run of zero bytes: padding of up to 3 bytes, the integrity placeholder and
// reserved fields.
const uint8_t kZeros[kIntegritySize] = {};

inline uint32_t roundUp4(uint32_t n)
{
    // Rounds up to a multiple of 4: 5 gives 8, 8 stays 8, 0 stays 0.
    return (n + 3) & ~3u;
}

inline void put16(uint8_t* p, uint32_t v)
{
    // Writes most significant byte first, network order, whatever the host's order is.
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

} // namespace

uint16_t encodeStunMessageType(Class message_class, Method method)
{
    // Places the 12 method bits around the two class bits, which land at bits 4 and 8. For
    // example, method 1 with class 3 gives 0x0111, and method 0x80 is shifted to 0x200.
    const uint32_t m = method;
    const uint32_t c = message_class;
    return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                                 ((c & 2) << 7));
}

// m_data starting at m_buffer marks a message being built. size() uses this to tell a built
// message from a parsed one.
Message::Message() : m_data(m_buffer), m_writer(m_buffer, kBufferSize, 0) {}

void Message::initialise() {}

void Message::reset()
{
    // Puts the message back into building mode, with an empty writer and no integrity or
    // fingerprint pending.
    m_data = m_buffer;
    m_writer.reset();
    m_classic_integrity = false;
    m_key_length = 0;
    m_fingerprint = false;
    m_parse_time = 0;
    m_length = 0;
    m_class = ClassRequest;
    m_method = MethodBinding;
    memset(m_id, 0, sizeof(m_id));
    m_channel = 0;
    // The ICE layer's values (priority, role, TCP connection id) belong to the
    // transaction, not to one encoding: they stay.
    m_integrity_offset = 0;
    m_fingerprint_offset = 0;
    m_index_count = 0;
    m_attribute_total = 0;
}

void Message::reset(uint16_t channel)
{
    reset();
    m_channel = channel;
}

bool Message::initialise(Class message_class, Method method, const uint8_t id[16], uint16_t channel)
{
    // m_id must be set before any XOR address is added, because IPv6 XORing reads it.
    reset(channel);
    m_class = message_class;
    m_method = method;
    memcpy(m_id, id, sizeof(m_id));
    // A nonzero channel writes a 4-byte prefix of the channel number and a zero length.
    // finaliseSize fills that length in later.
    if (channel != 0) {
        m_writer.writeUint16(channel);
        m_writer.writeUint16(0);
    }
    m_writer.writeUint16(encodeStunMessageType(message_class, method));
    m_writer.writeUint16(0);
    // The STUN length field stays 0 until finalise. Returns false when the writer runs out of
    // room.
    return m_writer.writeData(m_id, sizeof(m_id));
}

uint32_t Message::size() const
{
    // While building, the size is whatever has been written, including any channel prefix. For a
    // parsed message it is the header plus the parsed length.
    if (m_data == m_buffer)
        return m_writer.getUsed();
    return m_length + kHeaderSize;
}

const uint8_t* Message::nonChannelData(uint32_t* size) const
{
    const uint32_t offset = stunOffset();
    const uint32_t total = this->size();
    if (size)
        *size = total > offset ? total - offset : 0;
    return m_data + offset;
}

void Message::getId(uint8_t (*id)[16]) const
{
    memcpy(*id, m_id, sizeof(m_id));
}

bool Message::matchesId(const uint8_t* id) const
{
    return memcmp(m_id, id, sizeof(m_id)) == 0;
}

bool Message::writeAttributeHeader(Attribute type, uint32_t length)
{
    // The length field is 16 bits, so a longer value is refused before anything is written.
    if (length > 0xFFFF)
        return false;
    m_writer.writeUint16(type);
    return m_writer.writeUint16(static_cast<uint16_t>(length));
}

bool Message::writePadding(uint32_t length)
{
    // With padding turned off, or a length already a multiple of 4, this only reports whether the
    // writer has overflowed. Otherwise it pads to the next multiple: a length of 5 gets 3 zero
    // bytes. The header keeps the unpadded length.
    if (!m_padding || (length & 3) == 0)
        return !m_writer.truncated();
    return m_writer.writeData(kZeros, 4 - (length & 3));
}

bool Message::addAttributeU8(Attribute type, uint8_t value)
{
    writeAttributeHeader(type, 1);
    m_writer.writeUint8(value);
    return writePadding(1);
}

bool Message::addAttributeU16(Attribute type, uint16_t value)
{
    writeAttributeHeader(type, 2);
    m_writer.writeUint16(value);
    return writePadding(2);
}

bool Message::addAttributeU32(Attribute type, uint32_t value)
{
    // 4- and 8-byte values keep the alignment, so no padding follows.
    writeAttributeHeader(type, 4);
    return m_writer.writeUint32(value);
}

bool Message::addAttributeU64(Attribute type, uint64_t value)
{
    writeAttributeHeader(type, 8);
    return m_writer.writeUint64(value);
}

bool Message::addAttributeString(Attribute type, const char* text)
{
    const uint32_t length = static_cast<uint32_t>(strlen(text));
    // The room for header plus padded value is checked first, so a string that does not fit writes
    // nothing at all.
    if (m_writer.getFree() < roundUp4(length) + 4 || !writeAttributeHeader(type, length))
        return false;
    m_writer.writeData(reinterpret_cast<const uint8_t*>(text), length);
    return writePadding(length);
}

bool Message::addAttributeStringPaddedWithNull(Attribute type, const char* text)
{
    const uint32_t length = static_cast<uint32_t>(strlen(text));
    const uint32_t padded = roundUp4(length);
    // Unlike addAttributeString, the header length here counts the zero fill: "abcde" is written
    // with length 8 and three zeros, even when padding is turned off.
    if (m_writer.getFree() < padded + 4 || !writeAttributeHeader(type, padded))
        return false;
    m_writer.writeData(reinterpret_cast<const uint8_t*>(text), length);
    return m_writer.writeData(kZeros, padded - length);
}

bool Message::addAttributeBytes(Attribute type, const uint8_t* bytes, uint32_t length)
{
    if (!writeAttributeHeader(type, length))
        return false;
    m_writer.writeData(bytes, length);
    return writePadding(length);
}

bool Message::writeAddress(Attribute type, const sockaddr_storage* addr, bool xored)
{
    ZQ_FATAL_ASSERT((addr->ss_family == AF_INET) || (addr->ss_family == AF_INET6));
    // When XORed, the port is masked with the top 16 bits of kMagicCookie.
    const uint16_t port_mask = xored ? static_cast<uint16_t>(kMagicCookie >> 16) : 0;
    if (addr->ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        uint8_t bytes[4];
        memcpy(bytes, &in->sin_addr, 4);
        // The IPv4 address is XORed byte by byte with kMagicCookie, starting from its top byte.
        if (xored)
            for (int i = 0; i < 4; i++)
                bytes[i] ^= static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
        writeAttributeHeader(type, 8);
        // A zero reserved byte, then the family: 1 for IPv4, 2 for IPv6.
        m_writer.writeUint8(0);
        m_writer.writeUint8(1);
        // The stored port is in network order; it is turned to host order before the XOR and the
        // write.
        m_writer.writeUint16(static_cast<uint16_t>(ntohs(in->sin_port) ^ port_mask));
        return m_writer.writeData(bytes, 4);
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    uint8_t bytes[16];
    memcpy(bytes, &in6->sin6_addr, 16);
    // The IPv6 address is XORed with the 16 bytes of m_id, as set by initialise.
    if (xored)
        for (int i = 0; i < 16; i++)
            bytes[i] ^= m_id[i];
    writeAttributeHeader(type, 20);
    m_writer.writeUint8(0);
    m_writer.writeUint8(2);
    m_writer.writeUint16(static_cast<uint16_t>(ntohs(in6->sin6_port) ^ port_mask));
    return m_writer.writeData(bytes, 16);
}

bool Message::addAttributeAddress(Attribute type, const sockaddr_storage* addr)
{
    return writeAddress(type, addr, false);
}

bool Message::addAttributeAddress(Attribute type, const IpAddress* address, uint16_t port)
{
    sockaddr_storage addr = {};
    ipPortToSockaddrStorage(&addr, address, port);
    return writeAddress(type, &addr, false);
}

bool Message::addAttributeXorAddress(Attribute type, const IpAddress* address, uint16_t port)
{
    sockaddr_storage addr = {};
    ipPortToSockaddrStorage(&addr, address, port);
    return writeAddress(type, &addr, true);
}

bool Message::addAttributeFlag(Attribute type)
{
    return writeAttributeHeader(type, 0);
}

bool Message::addAttributeError(uint16_t code)
{
    writeAttributeHeader(ErrorCode, 4);
    m_writer.writeUint16(0);
    // Splits the code into class and number: 438 becomes 4 and 38.
    m_writer.writeUint8(static_cast<uint8_t>(code / 100));
    return m_writer.writeUint8(static_cast<uint8_t>(code % 100));
}

bool Message::addAttributeMsSequenceNumber(const uint8_t connectionId[20], uint32_t sequence)
{
    // 20 connection-id bytes plus the 4-byte sequence make the length 24.
    writeAttributeHeader(MsSequenceNumber, 24);
    m_writer.writeData(connectionId, 20);
    return m_writer.writeUint32(sequence);
}

bool Message::addAttributeRequestedAddressFamily(bool ipv4)
{
    writeAttributeHeader(RequestedAddressFamily, 4);
    // Family 1 for IPv4 or 2 for IPv6, then three reserved zeros. The trailing writePadding(4)
    // adds nothing and only reports overflow.
    m_writer.writeUint8(ipv4 ? 1 : 2);
    m_writer.writeData(kZeros, 3);
    return writePadding(4);
}

bool Message::addAttributeOrvelPercentage(uint32_t percentage, const char* name)
{
    const uint32_t length = static_cast<uint32_t>(strlen(name));
    // The value holds the 4-byte percentage, the 2-byte name length and the name, so the header
    // length is name + 6. A 5-byte name gives length 11, followed by 1 padding byte.
    if (m_writer.getFree() < roundUp4(length) + 10 || !writeAttributeHeader(OrvelPercentage, length + 6))
        return false;
    m_writer.writeUint32(percentage);
    m_writer.writeUint16(static_cast<uint16_t>(length));
    m_writer.writeData(reinterpret_cast<const uint8_t*>(name), length);
    return writePadding(length + 6);
}

bool Message::addAttributeMessageIntegrity(const uint8_t* key, uint32_t keyLength, bool classic)
{
    // An empty key would leave the placeholder unfilled: refuse it like a long one.
    if (key == nullptr || keyLength == 0 || keyLength > kMaxIntegrityKeyLength || m_writer.getFree() <= 23)
        return false;
    // Offsets are measured from the STUN header, so any channel prefix is left out.
    const uint32_t offset = m_writer.getUsed() - stunOffset();
    writeAttributeHeader(MessageIntegrity, kIntegritySize);
    if (!m_writer.writeData(kZeros, kIntegritySize))
        return false;
    memcpy(m_key, key, keyLength);
    m_key_length = keyLength;
    m_classic_integrity = classic;
    m_integrity_offset = offset;
    return true;
}

bool Message::addAttributeFingerprint()
{
    // Writes a zero placeholder; the CRC is filled in by finalise.
    const uint32_t offset = m_writer.getUsed() - stunOffset();
    writeAttributeHeader(Fingerprint, 4);
    if (!m_writer.writeUint32(0))
        return false;
    m_fingerprint = true;
    m_fingerprint_offset = offset;
    return true;
}

bool Message::padTo4Bytes()
{
    // Pads by the total used, including any channel prefix. That prefix is 4 bytes, so it does not
    // change the alignment.
    return writePadding(m_writer.getUsed());
}

bool Message::finalise()
{
    // Call this once every attribute is in. Integrity is computed before the fingerprint because
    // the CRC covers the finished digest.
    const uint32_t offset = stunOffset();
    const uint32_t messageSize = m_writer.getUsed() - offset;
    ZQ_FATAL_ASSERT(messageSize >= 20);
    uint8_t* base = m_buffer + offset;
    if (m_key_length != 0) {
        const uint32_t before = m_integrity_offset;
        uint32_t zero_bytes = 0;
        // Classic mode sets the length field to the whole message and pads the HMAC input with
        // zeros to a multiple of 64. For example, 100 bytes before the attribute gives 28 zeros.
        if (m_classic_integrity) {
            put16(base + 2, messageSize - kHeaderSize);
            zero_bytes = (64 - before % 64) % 64;
        } else {
            // Otherwise the length field counts up to and including the integrity attribute, which
            // the HMAC then covers. The digest goes after the attribute's 4-byte header.
            put16(base + 2, before + 24 - kHeaderSize);
        }
        hmacSha1(m_key, m_key_length, base, before, nullptr, 0, zero_bytes, base + before + 4);
    }
    if (m_fingerprint) {
        // The length field is set back to the whole message before the CRC, since the CRC covers
        // the header. The CRC covers every byte before the fingerprint attribute.
        put16(base + 2, messageSize - kHeaderSize);
        put32(base + m_fingerprint_offset + 4, crc32(base, m_fingerprint_offset) ^ kFingerprintXor);
    }
    finaliseSize(messageSize);
    return true;
}

void Message::finaliseSize(uint32_t messageSize)
{
    // The STUN length excludes the header. A channel prefix, when present, gets the whole STUN
    // size including the header.
    ZQ_FATAL_ASSERT(messageSize >= 20);
    uint8_t* base = m_buffer + stunOffset();
    put16(base + 2, messageSize - kHeaderSize);
    if (stunOffset() != 0)
        put16(m_buffer + 2, messageSize);
}

uint32_t Message::compute32bitCRC() const
{
    // Computes the CRC over the STUN part minus its last 8 bytes, which is the fingerprint
    // attribute when that comes last. The result is complemented but not XORed with
    // kFingerprintXor. A message under 8 bytes gives the CRC of empty input.
    uint32_t length = 0;
    const uint8_t* base = nonChannelData(&length);
    return ~crc32Update(0xFFFFFFFFu, base, length >= 8 ? length - 8 : 0);
}

} // namespace Stun
