/*
 * Out-of-line parts of the message bases: string setters that check a byte limit before storing
 * and throw H2L exceptions, the text of their length errors, and constructors that start GUID
 * fields cleared.
 */
#include "protocols/h2l/msgs/msg_message.h"

#include "protocols/h2l/msgs/h2l_exceptions.h"

namespace H2LProtocol::Messages
{
Message::~Message() = default;

std::string Message::lengthText(const char* fieldName, size_t length, size_t maximum)
{
    // E.g. ("AuthenticatedMessage::username", 250, 200) gives "AuthenticatedMessage::username has
    // length 250 bytes. It cannot exceed 200 bytes".
    return std::string(fieldName) + " has length " + std::to_string(length) + " bytes. It cannot exceed " +
           std::to_string(maximum) + " bytes";
}

void Message::setStringWithMaximumLength(std::string& field, size_t maximum, const char* fieldName,
                                         std::string& value)
{
    // Checked before any assignment, so a throw leaves the field as it was; the limit counts
    // bytes, not characters.
    if (value.size() > maximum)
    {
        throw H2LExceptions::LengthExceeded(lengthText(fieldName, value.size(), maximum));
    }
    field = std::move(value);
    // A moved-from string holds an unspecified value; clearing it leaves the caller's argument
    // reliably empty.
    value.clear();
}

void Message::setStringWithMaximumLength(std::string& field, size_t maximum, const char* fieldName,
                                         const char* bytes, size_t count)
{
    if (count > maximum)
    {
        throw H2LExceptions::LengthExceeded(lengthText(fieldName, count, maximum));
    }
    field.assign(bytes, count);
}

void Message::setNumericStringWithMaximumLength(std::string& field, size_t maximum, const char* fieldName,
                                                std::string& value)
{
    // Digits are checked before length, so an over-long non-numeric value reports
    // IllegalCharacters; an empty value passes both checks and is stored.
    for (char c : value)
    {
        if (c < '0' || c > '9')
        {
            throw H2LExceptions::IllegalCharacters(std::string(fieldName) + " has illgal characters in " + value +
                                                   ". " + fieldName + "should be numeric only");
        }
    }
    setStringWithMaximumLength(field, maximum, fieldName, value);
}

RequestResponseMessage::RequestResponseMessage()
{
    // A fresh request has the null tracing GUID, which addRequestResponseJson treats as absent.
    zq_guid_clear(&m_tracingGuid);
}

RequestResponseMessage::~RequestResponseMessage() = default;

void AuthenticatedMessage::setUsername(std::string username)
{
    Message::setStringWithMaximumLength(m_username, MAX_USERNAME_LENGTH, "AuthenticatedMessage::username", username);
}
} // namespace H2LProtocol::Messages
