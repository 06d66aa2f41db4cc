/*
 * Builds and prints the byte streams the H2L message tests compare: hex text to bytes and back,
 * child TLVs with a two-byte big-endian tag and length, concatenation, whole-message serialisation
 * and GUID parsing.
 */
#include "protocols/h2l/msgs/tests/h2l_test_support.h"

#include <cstdio>

namespace h2l_test
{
ByteVector hex(const std::string& text)
{
    ByteVector out;
    std::string digits;
    for (char c : text)
    {
        // Non-hex characters are skipped, so spaces and separators may appear anywhere in the
        // text.
        if (isxdigit(static_cast<unsigned char>(c)))
        {
            digits += c;
        }
    }
    // A trailing odd digit is ignored, since a pair needs both characters: "0a b" yields the
    // single byte 0x0a.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
    {
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string toHex(const ByteVector& bytes)
{
    std::string out;
    char buffer[4];
    for (uint8_t b : bytes)
    {
        snprintf(buffer, sizeof(buffer), "%02x", b);
        out += buffer;
    }
    return out;
}

ByteVector child(uint16_t tag, const ByteVector& value)
{
    // Tag and length go high byte first, so child(3, "ab") gives 00 03 00 02 61 62.
    ByteVector out = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag),
                      static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

ByteVector child(uint16_t tag, const std::string& value)
{
    return child(tag, ByteVector(value.begin(), value.end()));
}

ByteVector concat(std::initializer_list<ByteVector> parts)
{
    ByteVector out;
    for (const auto& part : parts)
    {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

ByteVector serialise(const H2LProtocol::Messages::TLV& message)
{
    ByteVector out;
    H2LProtocol::Messages::serialiseMessage(message, out);
    return out;
}

ZqGuid guidFromText(const char* text)
{
    ZqGuid guid;
    // A parse failure marks the test failed but still returns the GUID.
    EXPECT_TRUE(zq_guid_from_string(&guid, text)) << text;
    return guid;
}
} // namespace h2l_test
