/*
 * Checks that a JWT's claims are a JSON object. The payload segment is decoded from base64url into
 * bytes, refused when its nesting is too deep, and then parsed without exceptions. loadJwt runs
 * this check only after the token itself has loaded.
 */
#include "clients/backend/util/jwt_claims.h"

#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "clients/backend/util/json_depth.h"
#include "protocols/jwt/jwt.h"

namespace Client::Backend::Util {

namespace {

// Base64url differs from standard base64 only in these two characters and in leaving out the
// padding. Both are restored here so that EVP_DecodeBlock can read the text.
bool decodeBase64Url(const std::string& text, std::string* out)
{
    std::string standard = text;
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // EVP_DecodeBlock takes whole four-character groups. For example, a six-character payload gets
    // two '=' and becomes eight characters.
    while (standard.size() % 4 != 0)
        standard.push_back('=');
    // Each group of four characters yields three bytes, so this buffer holds the largest result.
    std::vector<unsigned char> bytes(standard.size() / 4 * 3 + 1);
    const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                                       int(standard.size()));
    // A negative length means the text is not base64. The call returns false and leaves out
    // unchanged.
    if (length < 0)
        return false;
    size_t size = size_t(length);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = standard.size(); i > 0 && standard[i - 1] == '=' && size > 0; --i)
        --size;
    out->assign(reinterpret_cast<const char*>(bytes.data()), size);
    return true;
}

} // namespace

bool claimsAreObject(const Jwt::Jwt& jwt)
{
    std::string payload;
    if (!decodeBase64Url(jwt.getEncodedPayload(), &payload) || !jsonNestingWithin(payload))
        return false;
    // With allow_exceptions false, bad JSON gives a discarded value instead of a throw.
    const nlohmann::json claims = nlohmann::json::parse(payload, nullptr, false);
    return !claims.is_discarded() && claims.is_object();
}

bool loadJwt(Jwt::Jwt& jwt, const std::string& text)
{
    return jwt.load(text) && claimsAreObject(jwt);
}

} // namespace Client::Backend::Util
