// The identity provider's form post: name=value pairs split at "&", the later
// of two equal names winning, values percent-decoded ("+" stays "+").
#pragma once

#include <map>
#include <optional>
#include <string>

namespace Client::Backend {

std::map<std::string, std::string> splitFormBody(const std::string& body);

// Empty when an escape is not "%" and two hexadecimal digits.
std::optional<std::string> percentDecode(const std::string& text);

// Empty when the text is no base64 or decodes to nothing.
std::optional<std::string> base64Decode(const std::string& text);

} // namespace Client::Backend
