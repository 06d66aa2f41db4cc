#pragma once

#include <cstdint>

namespace Quenda::Protocols::Amf {

// AMF0 type markers the client writes or reads.
enum Marker : uint8_t
{
    MARKER_NUMBER = 0x00,
    MARKER_BOOLEAN = 0x01,
    MARKER_STRING = 0x02,
    MARKER_OBJECT = 0x03,
    MARKER_NULL = 0x05,
    MARKER_UNDEFINED = 0x06,
    MARKER_ECMA_ARRAY = 0x08,
    MARKER_OBJECT_END = 0x09,
};

}  // namespace Quenda::Protocols::Amf
