// For tests: a token in the RS256 form whose signature is a placeholder, so
// that it loads and only a stand-in verifier takes it.
#pragma once

#include <string>

namespace Client::Backend::Testing {

inline std::string base64url(const std::string& in)
{
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    int value = 0, bits = -6;
    for (unsigned char c : in) {
        value = (value << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out.push_back(table[(value >> bits) & 0x3F]);
            bits -= 6;
        }
    }
    if (bits > -6)
        out.push_back(table[((value << 8) >> (bits + 8)) & 0x3F]);
    return out;
}

// The claims (JSON text) under an RS256 header, with the signature "sig".
inline std::string unsignedToken(const std::string& claims)
{
    return base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(claims) + ".c2ln";
}

} // namespace Client::Backend::Testing
