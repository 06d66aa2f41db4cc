/*
 * Splits the identity provider's form body into name/value pairs and decodes percent escapes and
 * base64, reporting bad input as an empty optional rather than as an exception.
 */
#include "clients/backend/saml_manager/sso_form.h"

#include <vector>

#include "common/text_utils/zq_text_encoders.h"

namespace Client::Backend {

std::map<std::string, std::string> splitFormBody(const std::string& body)
{
    std::map<std::string, std::string> fields;
    size_t start = 0;
    // The condition uses "<=" so that a last, empty piece is still visited. For example, "a=1&"
    // reaches start 4, which equals the size, finds no "=", skips the piece and stops at start 5.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        // Only the first "=" splits a piece, so "a=1=2" keeps the value "1=2". A piece with no "="
        // is dropped.
        const size_t equals = body.find('=', start);
        if (equals != std::string::npos && equals < end)
            fields[body.substr(start, equals - start)] = body.substr(equals + 1, end - equals - 1);
        start = end + 1;
    }
    return fields;
}

std::optional<std::string> percentDecode(const std::string& text)
{
    try {
        return urlDecode(text, 0, text.size());
    } catch (const UrlDecodeInvalidEncodingException&) {
        return std::nullopt;
    }
}

std::optional<std::string> base64Decode(const std::string& text)
{
    const std::vector<uint8_t> bytes = parseBase64ByteArray(text.data(), text.size(), false);
    // An empty decode counts as failure, so valid base64 that decodes to no bytes is refused as
    // well.
    if (bytes.empty())
        return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

} // namespace Client::Backend
