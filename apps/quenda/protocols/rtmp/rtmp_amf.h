#pragma once

// What the RTMP client keeps of one received AMF0 command: its name, its
// transaction id, a second number, and the "code" and "description" of the
// information object. A missing text reads as empty.

#include <cstdint>
#include <string>

#include "apps/quenda/protocols/amf/amf_message_parser.h"

namespace Quenda::Cmgr {

class RtmpAmf final : public Quenda::Protocols::Amf::MessageParser::Handler
{
public:
    explicit RtmpAmf(LoggingInterface* logger) : m_logger(logger) {}

    // Parses a command message into a new RtmpAmf; false when it does not parse.
    bool parse(const uint8_t* data, uint32_t length);

    const std::string& name() const { return m_name; }
    int32_t transactionId() const { return m_transaction_id; }
    int32_t secondNumber() const { return m_second_number; }
    const std::string& code() const { return m_code; }
    const std::string& description() const { return m_description; }
    bool hasCode() const { return m_has_code; }

    void amf_handle_string(const uint8_t* data, uint32_t length) override;
    void amf_handle_double(double value) override;
    void amf_handle_boolean(bool) override {}
    void amf_handle_objectStart() override { ++m_depth; }
    void amf_handle_objectEnd() override { --m_depth; }
    void amf_handle_ecmaStart(uint32_t) override { ++m_depth; }
    void amf_handle_valueKey(const uint8_t* key, uint32_t length) override;
    void amf_handle_null() override {}
    void amf_handle_undefined() override {}
    LoggingInterface* getLoggingInterface() const override { return m_logger; }

private:
    std::string m_name;
    int32_t m_transaction_id = 0;
    int32_t m_second_number = 0;
    std::string m_code;
    std::string m_description;
    bool m_has_code = false;
    std::string* m_value_target = nullptr;
    bool m_property_string_expected = false;
    int32_t m_depth = 0;
    LoggingInterface* m_logger;
};

}  // namespace Quenda::Cmgr
