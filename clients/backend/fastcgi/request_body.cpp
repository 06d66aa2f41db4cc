/*
 * Turns a request body into parsed JSON, then reads single members from it by type.
 * parseRequestBody comes first, and the three readers take its result. A parse failure is reported
 * as nullopt rather than as an exception.
 */
#include "clients/backend/fastcgi/request_body.h"

#include <cstring>
#include <string_view>

#include "clients/backend/util/json_depth.h"
#include "common/config_reader/config_reader.h"

namespace Client::Backend::FastCgi {

const char* const NOT_RECEIVED_TEXT = "Configuration not yet received";

std::optional<nlohmann::json> parseRequestBody(const std::string& body)
{
    // strnlen stops at the first NUL or at size(), so a body of "{}", a NUL and then junk parses
    // as "{}". With no NUL, the whole string is read.
    const std::string_view text(body.data(), strnlen(body.data(), body.size()));
    if (!Util::jsonNestingWithin(text))
        return std::nullopt;
    // The two false arguments make parse return a discarded value instead of throwing, and leave
    // comments unsupported, so "{} // x" fails.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

std::optional<std::string> optionalString(const nlohmann::json& body, const char* key)
{
    return getOptionalJsonValue<std::string>(body, key);
}

bool isTrue(const nlohmann::json& body, const char* key)
{
    if (!body.is_object())
        return false;
    const auto member = body.find(key);
    return member != body.end() && member->is_boolean() && member->get<bool>();
}

bool stringWithDefault(const nlohmann::json& body, const char* key, std::string* out)
{
    if (!body.is_object())
        return false;
    const auto member = body.find(key);
    // A missing member is not an error: out is cleared and true returned, so callers cannot tell
    // it from an empty string.
    if (member == body.end()) {
        out->clear();
        return true;
    }
    if (!member->is_string())
        return false;
    *out = member->get<std::string>();
    return true;
}

} // namespace Client::Backend::FastCgi
