/*
 * Walks one AMF0 message from left to right and reports each value to the handler as soon as it is
 * read. A depth counter tracks open objects and ECMA arrays. While depth is above zero, each entry
 * starts with either the three-byte end sequence, which closes one level, or a 16-bit key followed
 * by its value. Every read first checks how many bytes are left, so a cut value makes parse return
 * false without reading past length. Events already sent before a failure stay sent.
 */
#include "apps/quenda/protocols/amf/amf_message_parser.h"

#include <cstring>

#include "apps/quenda/protocols/amf/amf_types.h"
#include "common/logging/logging_interface.h"
#include "common/zq_environment/zq_environment_assert.h"

namespace Quenda::Protocols::Amf {

namespace {

uint16_t readU16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

uint32_t readU32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

bool MessageParser::parse(Handler* handler, const uint8_t* data, uint32_t length, bool is_amf_3)
{
    ZQ_FATAL_ASSERT(!is_amf_3);
    uint32_t position = 0;
    uint32_t depth = 0;
    while (position < length) {
        uint32_t left = length - position;
        const uint8_t* p = data + position;
        if (depth > 0) {
            // Three bytes is the least any entry can take (the end sequence), so fewer than that
            // inside a container fails.
            if (left < 3)
                return false;
            if (p[0] == 0 && p[1] == 0 && p[2] == MARKER_OBJECT_END) {
                handler->amf_handle_objectEnd();
                --depth;
                position += 3;
                continue;
            }
            uint32_t key_length = readU16(p);
            // key_length is at most 65535, so key_length + 2 cannot wrap.
            if (left < key_length + 2)
                return false;
            handler->amf_handle_valueKey(p + 2, key_length);
            position += 2 + key_length;
            // A key that ends exactly at the end of the message is accepted without a value, and
            // parse returns true.
            if (position == length)
                return true;
            left = length - position;
            p = data + position;
        }
        switch (p[0]) {
        case MARKER_NUMBER: {
            if (left < 9)
                return false;
            // The eight bytes are big-endian IEEE-754 bits, high word first.
            uint64_t bits = uint64_t(readU32(p + 1)) << 32 | readU32(p + 5);
            double value;
            memcpy(&value, &bits, sizeof(value));
            handler->amf_handle_double(value);
            position += 9;
            break;
        }
        case MARKER_BOOLEAN:
            if (left < 2)
                return false;
            handler->amf_handle_boolean(p[1] != 0);
            position += 2;
            break;
        case MARKER_STRING: {
            if (left < 3)
                return false;
            uint32_t string_length = readU16(p + 1);
            // left is at least 3 at this point, so left - 3 cannot wrap.
            if (left - 3 < string_length)
                return false;
            handler->amf_handle_string(p + 3, string_length);
            position += 3 + string_length;
            break;
        }
        case MARKER_OBJECT:
            handler->amf_handle_objectStart();
            ++depth;
            position += 1;
            break;
        case MARKER_NULL:
            handler->amf_handle_null();
            position += 1;
            break;
        case MARKER_UNDEFINED:
            handler->amf_handle_undefined();
            position += 1;
            break;
        case MARKER_ECMA_ARRAY:
            if (left < 5)
                return false;
            // The count from the header is only reported. The entries that follow are read as key
            // and value pairs until the end sequence, the same way as an object.
            handler->amf_handle_ecmaStart(readU32(p + 1));
            ++depth;
            position += 5;
            break;
        // The end marker is valid only as part of 00 00 09 inside a container. Reaching it here,
        // at top level, is an error.
        case MARKER_OBJECT_END:
            return false;
        default:
            if (LoggingInterface* logger = handler->getLoggingInterface())
                logger->messageWarning("unhandled AMF type %u", unsigned(p[0]));
            return false;
        }
    }
    return true;
}

}  // namespace Quenda::Protocols::Amf
