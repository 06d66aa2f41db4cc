// Small JSON utilities shared by the gateway's protocol code.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>

NLOHMANN_JSON_NAMESPACE_BEGIN
template <typename BasicJsonType>
struct json_sax;
NLOHMANN_JSON_NAMESPACE_END

namespace json
{
using SaxHandler = nlohmann::json_sax<nlohmann::json>;

// True when `a` is structurally contained in `b`: objects by key subset,
// arrays element by element (in order when `ordered`), scalars by equality;
// a signed and an unsigned integer of equal value match.
bool contains(const nlohmann::json& a, const nlohmann::json& b, bool ordered);

// Compact text; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string safeDump(const nlohmann::json& value);

// Strict parse of one JSON text (no comments, nothing after the value),
// reporting each event to `handler`. False when the parser or the handler
// stops.
bool parseSax(const unsigned char* data, size_t length, SaxHandler* handler);
bool parseSax(const char* data, size_t length, SaxHandler* handler);
} // namespace json
