// Reading the JSON bodies of browser API requests.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace Client::Backend::FastCgi {

extern const char* const NOT_RECEIVED_TEXT; // "Configuration not yet received"

// Strict JSON without comments, read up to the first NUL byte; nullopt when
// the text does not parse or nests deeper than any of our bodies.
std::optional<nlohmann::json> parseRequestBody(const std::string& body);

// A member that is missing or not a string counts as absent.
std::optional<std::string> optionalString(const nlohmann::json& body, const char* key);

// True only for a member holding the boolean true.
bool isTrue(const nlohmann::json& body, const char* key);

// A missing member reads as the empty string; false when the member has
// another JSON type (null included) or the body is no object.
bool stringWithDefault(const nlohmann::json& body, const char* key, std::string* out);

} // namespace Client::Backend::FastCgi
