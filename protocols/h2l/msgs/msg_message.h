// Record bases of the H2L messages and the validating string setters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text_utils/zq_guid.h"

namespace H2LProtocol::Messages
{
class Message
{
public:
    virtual ~Message();
    virtual const char* getMessageType() const = 0;

    // LengthExceeded over `maximum` bytes, the field unchanged; otherwise
    // the value's contents move into the field.
    static void setStringWithMaximumLength(std::string& field, size_t maximum, const char* fieldName,
                                           std::string& value);
    static void setStringWithMaximumLength(std::string& field, size_t maximum, const char* fieldName,
                                           const char* bytes, size_t count);
    // IllegalCharacters on the first byte that is not an ASCII digit, then
    // as setStringWithMaximumLength.
    static void setNumericStringWithMaximumLength(std::string& field, size_t maximum, const char* fieldName,
                                                  std::string& value);
    // "<field> has length <n> bytes. It cannot exceed <maximum> bytes"
    static std::string lengthText(const char* fieldName, size_t length, size_t maximum);
};

// Request id and tracing GUID of requests and of the replies that answer them.
class RequestResponseMessage
{
public:
    RequestResponseMessage();
    virtual ~RequestResponseMessage();

    void setRequestId(uint32_t requestId) { m_requestId = requestId; }
    uint32_t getRequestId() const { return m_requestId; }
    void setTracingGuid(const ZqGuid& guid) { m_tracingGuid = guid; }
    const ZqGuid& getTracingGuid() const { return m_tracingGuid; }

private:
    uint32_t m_requestId = 0;
    ZqGuid m_tracingGuid;
};

// The user name of requests forwarded on a user's behalf.
class AuthenticatedMessage
{
public:
    static constexpr size_t MAX_USERNAME_LENGTH = 200;

    void setUsername(std::string username);
    const std::string& getUsername() const { return m_username; }

private:
    std::string m_username;
};
} // namespace H2LProtocol::Messages

namespace H2LProtocol::H2L
{
// Base of every record a conference server sends to the gateway.
class Message : public Messages::Message
{
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::L2H
{
// Base of every record the gateway sends to a conference server.
class Message : public Messages::Message
{
};
} // namespace H2LProtocol::L2H
