/*
 * Implements DataBuffer: a writer that appends big-endian values after any data given at
 * construction, and a reader that walks the same bytes from the start. Every write goes through
 * reserve, which adds the requested size to m_seen even when it does not fit, and then reports
 * truncated(). Every read goes through take, which refuses a read past m_used without moving the
 * position. Reads and writes share m_used, so written bytes become readable at once, and reset()
 * empties both sides.
 */
#include "common/data_structures/zq_data_buffer.h"

#include "common/zq_environment/zq_environment_assert.h"

#include <cstring>

DataBuffer::DataBuffer(uint8_t* buffer, uint32_t buffer_size, uint32_t dataSize)
    : m_buffer(buffer), m_capacity(buffer_size), m_used(dataSize), m_seen(0), m_read_position(0),
      m_initial(dataSize)
{
    // The assert makes m_used <= m_capacity hold from the start, so m_capacity - m_used in reserve
    // and getFree never wraps.
    ZQ_FATAL_ASSERT(dataSize <= buffer_size);
}

void DataBuffer::reset()
{
    m_used = 0;
    m_seen = 0;
    m_read_position = 0;
    m_initial = 0;
}

uint8_t* DataBuffer::reserve(uint32_t size)
{
    // seen may exceed 32 bits only for absurd messages; saturate rather than wrap
    // so that truncated() keeps telling the truth.
    const uint64_t seen = static_cast<uint64_t>(m_seen) + size;
    m_seen = seen > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seen);
    // A write that does not fit leaves m_used as it was; e.g. capacity 10, used 8, size 4: seen
    // grows by 4, null comes back, and truncated() now holds because used 8 < seen 12.
    if (size > m_capacity - m_used) {
        return nullptr;
    }
    uint8_t* out = m_buffer + m_used;
    m_used += size;
    return out;
}

const uint8_t* DataBuffer::take(uint32_t size)
{
    // Subtracting instead of adding keeps the test from wrapping for a huge size; reads stop at
    // m_used, not at m_capacity.
    if (size > m_used - m_read_position) {
        return nullptr;
    }
    const uint8_t* in = m_buffer + m_read_position;
    m_read_position += size;
    return in;
}

bool DataBuffer::writeUint8(uint8_t value)
{
    if (uint8_t* out = reserve(1)) {
        out[0] = value;
    }
    // truncated() covers every write since construction or reset, so after one cut write each
    // later write returns false too, even one that fits.
    return !truncated();
}

bool DataBuffer::writeUint16(uint16_t value)
{
    if (uint8_t* out = reserve(2)) {
        out[0] = static_cast<uint8_t>(value >> 8);
        out[1] = static_cast<uint8_t>(value);
    }
    return !truncated();
}

bool DataBuffer::writeUint32(uint32_t value)
{
    if (uint8_t* out = reserve(4)) {
        for (int i = 0; i < 4; i++) {
            out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
        }
    }
    return !truncated();
}

bool DataBuffer::writeUint64(uint64_t value)
{
    if (uint8_t* out = reserve(8)) {
        for (int i = 0; i < 8; i++) {
            out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
        }
    }
    return !truncated();
}

bool DataBuffer::writeBytes(const uint8_t* data, uint32_t length)
{
    uint8_t* out = reserve(length);
    // reserve returns a non-null pointer for length 0, so the length test is what lets data be
    // null for an empty write.
    if (out != nullptr && length != 0) {
        std::memcpy(out, data, length);
    }
    return !truncated();
}

bool DataBuffer::writeData(const uint8_t* data, uint32_t length)
{
    return writeBytes(data, length);
}

bool DataBuffer::writeSkip(uint32_t length)
{
    reserve(length);
    return !truncated();
}

bool DataBuffer::readUint8(uint8_t* value)
{
    const uint8_t* in = take(1);
    if (in == nullptr) {
        return false;
    }
    *value = in[0];
    return true;
}

bool DataBuffer::readUint16(uint16_t* value)
{
    const uint8_t* in = take(2);
    if (in == nullptr) {
        return false;
    }
    *value = static_cast<uint16_t>((in[0] << 8) | in[1]);
    return true;
}

bool DataBuffer::readUint32(uint32_t* value)
{
    const uint8_t* in = take(4);
    if (in == nullptr) {
        return false;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        v = (v << 8) | in[i];
    }
    *value = v;
    return true;
}

bool DataBuffer::readUint64(uint64_t* value)
{
    const uint8_t* in = take(8);
    if (in == nullptr) {
        return false;
    }
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        v = (v << 8) | in[i];
    }
    *value = v;
    return true;
}

bool DataBuffer::readBytes(uint8_t** data, uint32_t length)
{
    const uint8_t* in = take(length);
    if (in == nullptr) {
        return false;
    }
    *data = const_cast<uint8_t*>(in);
    return true;
}

bool DataBuffer::readData(uint8_t* out, uint32_t length)
{
    const uint8_t* in = take(length);
    if (in == nullptr) {
        return false;
    }
    if (length != 0) {
        std::memcpy(out, in, length);
    }
    return true;
}

bool DataBuffer::readSkip(uint32_t length)
{
    return take(length) != nullptr;
}
