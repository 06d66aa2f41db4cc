// Shared pieces of the messages' JSON rendering. Included by message
// sources only: it brings in the full JSON library.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "common/json_helpers/guid_json.h"
#include "protocols/h2l/msgs/msg_tlv.h"

namespace H2LProtocol::Messages
{
class RequestResponseMessage;

// A credential's JSON value: "<redacted>" when set, the empty text when not,
// so debug output never carries a password, token, passcode or secret.
JsonObject credentialJson(const std::string& value);

// Replaces every non-empty string member named "password", "jwt",
// "passcode" or "secret", at any depth, by "<redacted>".
void redactCredentials(JsonObject& value);

// "requestId" as decimal text and, when asked and not null, "tracingId".
void addRequestResponseJson(JsonObject& out, const RequestResponseMessage& message, bool withTracingId = true);

inline JsonObject decimalJson(uint64_t value)
{
    return std::to_string(value);
}

inline JsonObject decimalJson(int64_t value)
{
    return std::to_string(value);
}
} // namespace H2LProtocol::Messages
