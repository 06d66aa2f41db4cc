#pragma once

// Appends AMF0 values to a bounded DataBuffer. A value that does not fit is
// cut by the buffer, which remembers it (DataBuffer::truncated); the builder
// itself checks nothing.

#include <cstdint>

class DataBuffer;

namespace Quenda::Protocols::Amf {

class MessageBuilder
{
public:
    explicit MessageBuilder(DataBuffer* buffer) : m_buffer(buffer) {}

    // At most 65535 bytes of the text are written (the length field is 16 bits).
    void addString(const char* text);
    void addNumber(double value);
    void addBoolean(bool value);
    void addObjectStart();
    void addObjectEnd();
    // A property name, without marker; one value follows it.
    void addValueKey(const char* key);
    void addNull();

private:
    DataBuffer* m_buffer;
};

}  // namespace Quenda::Protocols::Amf
