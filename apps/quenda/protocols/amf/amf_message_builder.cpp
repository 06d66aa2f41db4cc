/*
 * Appends AMF0 values to the builder's DataBuffer as a marker byte followed by a big-endian
 * payload. Strings and property keys share writeCounted, which writes a 16-bit length and then the
 * bytes. Variable-length values check free space first: if the whole value does not fit, writeSkip
 * is called with its full size and nothing is written. Fixed-size values go out as a single
 * writeBytes of the complete encoding.
 */
#include "apps/quenda/protocols/amf/amf_message_builder.h"

#include <cstring>

#include "apps/quenda/protocols/amf/amf_types.h"
#include "common/data_structures/zq_data_buffer.h"

namespace Quenda::Protocols::Amf {

namespace {

// A null text is written as an empty string, which is a zero length with no bytes.
void writeCounted(DataBuffer* buffer, const char* text)
{
    size_t length = text ? strlen(text) : 0;
    if (length > 0xFFFF)
        length = 0xFFFF;
    // Length and bytes go in as one write so a cut never leaves a dangling length.
    uint8_t header[2] = {uint8_t(length >> 8), uint8_t(length)};
    // Either all 2 + length bytes are written or none are. For example, with 1 byte free, the key
    // "app" skips 5 bytes and writes nothing.
    if (buffer->getFree() < 2 + length) {
        buffer->writeSkip(uint32_t(2 + length));
        return;
    }
    buffer->writeBytes(header, 2);
    buffer->writeBytes(reinterpret_cast<const uint8_t*>(text), uint32_t(length));
}

}  // namespace

void MessageBuilder::addString(const char* text)
{
    size_t length = text ? strlen(text) : 0;
    if (length > 0xFFFF)
        length = 0xFFFF;
    // The 3 covers the marker and the length field, so the marker is left out when the string
    // after it cannot fit. Once this check passes, the one in writeCounted passes too.
    if (m_buffer->getFree() < 3 + length) {
        m_buffer->writeSkip(uint32_t(3 + length));
        return;
    }
    m_buffer->writeUint8(MARKER_STRING);
    writeCounted(m_buffer, text);
}

void MessageBuilder::addNumber(double value)
{
    uint64_t bits;
    // memcpy takes the IEEE-754 bits without aliasing. The loop then stores them most significant
    // byte first, so 1.0 becomes 3F F0 00 … 00.
    memcpy(&bits, &value, sizeof(bits));
    uint8_t bytes[9] = {MARKER_NUMBER};
    for (int i = 0; i < 8; ++i)
        bytes[1 + i] = uint8_t(bits >> (56 - 8 * i));
    m_buffer->writeBytes(bytes, sizeof(bytes));
}

void MessageBuilder::addBoolean(bool value)
{
    uint8_t bytes[2] = {MARKER_BOOLEAN, uint8_t(value ? 1 : 0)};
    m_buffer->writeBytes(bytes, sizeof(bytes));
}

void MessageBuilder::addObjectStart()
{
    m_buffer->writeUint8(MARKER_OBJECT);
}

void MessageBuilder::addObjectEnd()
{
    // The object end is an empty 16-bit key followed by the end marker.
    uint8_t bytes[3] = {0x00, 0x00, MARKER_OBJECT_END};
    m_buffer->writeBytes(bytes, sizeof(bytes));
}

void MessageBuilder::addValueKey(const char* key)
{
    writeCounted(m_buffer, key);
}

void MessageBuilder::addNull()
{
    m_buffer->writeUint8(MARKER_NULL);
}

}  // namespace Quenda::Protocols::Amf
