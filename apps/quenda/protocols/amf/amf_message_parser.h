#pragma once

// Event parser of one AMF0 message: walks the values in order and reports
// each to a handler. Strings and keys point into the message, unterminated.
// AMF3 is not supported.

#include <cstdint>

class LoggingInterface;

namespace Quenda::Protocols::Amf {

class MessageParser
{
public:
    class Handler
    {
    public:
        virtual void amf_handle_string(const uint8_t* data, uint32_t length) = 0;
        virtual void amf_handle_double(double value) = 0;
        virtual void amf_handle_boolean(bool value) = 0;
        virtual void amf_handle_objectStart() = 0;
        virtual void amf_handle_objectEnd() = 0;
        virtual void amf_handle_ecmaStart(uint32_t count) = 0;
        virtual void amf_handle_valueKey(const uint8_t* key, uint32_t length) = 0;
        virtual void amf_handle_null() = 0;
        virtual void amf_handle_undefined() = 0;
        virtual LoggingInterface* getLoggingInterface() const = 0;
        virtual ~Handler() = default;
    };

    // True when the whole message was walked; containers still open at the
    // end are accepted. Values reported before a failure stay reported.
    static bool parse(Handler* handler, const uint8_t* data, uint32_t length, bool is_amf_3);
};

}  // namespace Quenda::Protocols::Amf
