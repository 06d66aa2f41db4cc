/*
 * Helpers shared by the message JSON renderers: a credential becomes "<redacted>" when non-empty,
 * a JSON tree can have its credential members redacted in place, and request-reply messages get
 * their request id and optional tracing id.
 */
#include "protocols/h2l/msgs/msg_json.h"

#include <array>
#include <string_view>

#include "protocols/h2l/msgs/msg_message.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr const char* REDACTED = "<redacted>";
constexpr std::array<std::string_view, 4> CREDENTIAL_KEYS = {"password", "jwt", "passcode", "secret"};

// Matches exactly and case-sensitively against the four names, so "Password" or "user_password"
// stay visible.
bool isCredentialKey(const std::string& key)
{
    for (auto name : CREDENTIAL_KEYS)
    {
        if (key == name)
        {
            return true;
        }
    }
    return false;
}
} // namespace

JsonObject credentialJson(const std::string& value)
{
    return value.empty() ? std::string() : std::string(REDACTED);
}

void redactCredentials(JsonObject& value)
{
    if (value.is_object())
    {
        for (auto it = value.begin(); it != value.end(); ++it)
        {
            // A credential key whose value is not a string, such as an object, falls to the else
            // branch and is searched in turn; e.g. {"secret":{"jwt":"abc","id":1}} becomes
            // {"secret":{"jwt":"<redacted>","id":1}}.
            if (isCredentialKey(it.key()) && it.value().is_string())
            {
                // An empty credential is left empty, as credentialJson does.
                if (!it.value().get_ref<const std::string&>().empty())
                {
                    it.value() = REDACTED;
                }
            }
            else
            {
                redactCredentials(it.value());
            }
        }
    }
    else if (value.is_array())
    {
        for (auto& element : value)
        {
            redactCredentials(element);
        }
    }
}

void addRequestResponseJson(JsonObject& out, const RequestResponseMessage& message, bool withTracingId)
{
    // Request id 42 is written as the string "42", not as a number.
    out["requestId"] = std::to_string(message.getRequestId());
    if (withTracingId && !zq_guid_null(&message.getTracingGuid()))
    {
        out["tracingId"] = message.getTracingGuid();
    }
}
} // namespace H2LProtocol::Messages
