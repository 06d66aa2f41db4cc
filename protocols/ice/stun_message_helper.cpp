#include "protocols/ice/stun_message_helper.h"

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

} // namespace

uint16_t encodeStunMessageType(Class message_class, Method method)
{
    const uint32_t m = method;
    const uint32_t c = message_class;
    return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                                 ((c & 2) << 7));
}

Message::Message() = default;

void Message::reset()
{
    m_data = nullptr;
    m_length = 0;
    m_class = ClassRequest;
    m_method = MethodBinding;
    memset(m_id, 0, sizeof(m_id));
    m_index_count = 0;
    m_attribute_total = 0;
}

bool Message::parse(const uint8_t* data, uint32_t length)
{
    if (length < 4 || data[0] > 1)
        return false;
    const uint16_t type = readU16(data);
    if (type & 0xC000)
        return false;
    m_class = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
    m_method = static_cast<Method>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
    m_length = readU16(data + 2);
    if (length < kHeaderSize || m_length + kHeaderSize > length)
        return false;
    memcpy(m_id, data + 4, sizeof(m_id));
    if (readU32(data + 4) != kMagicCookie && type != kMsTurnDataIndicationType)
        return false;
    m_data = data;

    bool padding = m_padding;
    bool seen_integrity = false;
    bool seen_fingerprint = false;
    uint32_t offset = kHeaderSize;
    // The walk covers everything handed in; the header length only has to fit inside it.
    while (length - offset >= 4) {
        const uint16_t attribute = readU16(data + offset);
        const uint16_t attribute_length = readU16(data + offset + 2);
        if (m_attribute_total == 0 && attribute == MagicCookie && attribute_length == 4)
            padding = false;
        uint32_t extent = attribute_length;
        if (padding)
            extent = (extent + 3) & ~3u;
        extent += 4;
        if (extent > length - offset)
            return false;
        if (seen_fingerprint)
            return false;
        if (seen_integrity && attribute != Fingerprint)
            return false;
        if (attribute == Fingerprint)
            seen_fingerprint = true;
        else if (attribute == MessageIntegrity)
            seen_integrity = true;
        m_attribute_total++;
        if (m_attribute_total > kMaxIndexedAttributes)
            return false;
        m_index[m_index_count++] = IndexEntry{attribute, attribute_length, data + offset + 4};
        offset += extent;
    }
    return true;
}

bool Message::findAttribute(Attribute type, const uint8_t** value, uint16_t* length) const
{
    for (uint32_t i = 0; i < m_index_count; i++) {
        if (m_index[i].type == type) {
            if (value)
                *value = m_index[i].value;
            if (length)
                *length = m_index[i].length;
            return true;
        }
    }
    return false;
}

bool Message::findAttributeU32(Attribute type, uint32_t* value) const
{
    const uint8_t* p = nullptr;
    uint16_t length = 0;
    if (!findAttribute(type, &p, &length) || length != 4)
        return false;
    *value = readU32(p);
    return true;
}

bool Message::findAttributeFlag(Attribute type) const
{
    return findAttribute(type, nullptr, nullptr);
}

uint32_t Message::countAttribute(Attribute type) const
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < m_index_count; i++)
        if (m_index[i].type == type)
            count++;
    return count;
}

bool isDataIndicationWithNonStunPayload(uint32_t* offset, uint32_t* length, const uint8_t* data,
                                        uint32_t data_length)
{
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
    if (inner.parse(value, value_length))
        return false;
    if (offset)
        *offset = static_cast<uint32_t>(value - data);
    if (length)
        *length = value_length;
    return true;
}

} // namespace Stun
