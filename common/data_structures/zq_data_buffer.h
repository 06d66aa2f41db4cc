#pragma once

// Bounded big-endian writer and reader over caller memory. A write that does
// not fit is skipped whole but still counted, so a codec can build a whole
// message and then ask once whether it was cut and how large it would be.

#include <cstdint>

class DataBuffer
{
public:
    DataBuffer(uint8_t* buffer, uint32_t buffer_size, uint32_t dataSize);

    void reset();

    uint32_t getFree() const { return m_capacity - m_used; }
    uint32_t getUsed() const { return m_used; }
    uint32_t getSeen() const { return m_seen; }
    // Data given at construction is not part of what the writes asked for,
    // so a cut write shows even when that data fills the buffer.
    bool truncated() const { return m_used - m_initial < m_seen; }

    // Each returns true while no write since construction or reset was cut.
    bool writeUint8(uint8_t value);
    bool writeUint16(uint16_t value);
    bool writeUint32(uint32_t value);
    bool writeUint64(uint64_t value);
    bool writeBytes(const uint8_t* data, uint32_t length);
    bool writeData(const uint8_t* data, uint32_t length);
    // Reserves bytes without writing them; they keep what the memory held.
    bool writeSkip(uint32_t length);

    // Each returns false and changes nothing when too few bytes remain.
    bool readUint8(uint8_t* value);
    bool readUint16(uint16_t* value);
    bool readUint32(uint32_t* value);
    bool readUint64(uint64_t* value);
    // Points into the buffer; no copy.
    bool readBytes(uint8_t** data, uint32_t length);
    bool readData(uint8_t* out, uint32_t length);
    bool readSkip(uint32_t length);

private:
    // Returns where to store size bytes, or null when they do not fit.
    uint8_t* reserve(uint32_t size);
    // Returns the next size bytes to read, or null when fewer remain.
    const uint8_t* take(uint32_t size);

    uint8_t* m_buffer;
    uint32_t m_capacity;
    uint32_t m_used;
    uint32_t m_seen;
    uint32_t m_read_position;
    uint32_t m_initial;  // data_size at construction, 0 after reset()
};
