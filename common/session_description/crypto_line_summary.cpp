// Short texts about SRTP keys for logs. Key and salt bytes never appear:
// a 32-bit prefix of their SHA-256 tells two keys apart without revealing them.
#include "common/session_description/media_description.h"

#include "common/text_utils/text_writer.h"

#include <openssl/evp.h>

namespace
{
// Returns null for any profile not listed, and writeSuite then prints the profile's numeric value.
const char* summaryName(srtp_profile_t profile)
{
    switch (profile)
    {
        case srtp_profile_aes128_cm_sha1_80: return "SRTP_AES_128_CM_SHA1_80";
        case srtp_profile_aes128_cm_sha1_32: return "SRTP_AES_128_CM_SHA1_32";
        case srtp_profile_null_sha1_80: return "SRTP_NULL_SHA1_80";
        case srtp_profile_null_sha1_32: return "SRTP_NULL_SHA1_32";
        case srtp_profile_aead_aes_128_gcm: return "SRTP_AEAD_AES_128_GCM";
        case srtp_profile_aead_aes_256_gcm: return "SRTP_AEAD_AES_256_GCM";
        default: return nullptr;
    }
}

void writeSuite(TextWriter* out, srtp_profile_t profile)
{
    const char* name = summaryName(profile);
    if (name != nullptr)
        out->printf("%s, ", name);
    else
        out->printf("unknown suite %u, ", static_cast<uint32_t>(profile));
}

// Nothing for an empty key; otherwise its length and fingerprint.
void writeKeySummary(TextWriter* out, const uint8_t* keySalt, uint32_t length)
{
    if (keySalt == nullptr || length == 0)
        return;
    // The length is clamped so the digest never covers more than MAX_KEY_SALT_LENGTH bytes.
    if (length > MediaDescription::MAX_KEY_SALT_LENGTH)
        length = MediaDescription::MAX_KEY_SALT_LENGTH;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The fingerprint is the first four SHA-256 bytes in hex, for example "SRTP_NULL_SHA1_32,
    // N-byte key #xxxxxxxx". If the digest fails or is too short, only the length is written.
    if (EVP_Digest(keySalt, length, digest, &digestLength, EVP_sha256(), nullptr) != 1 || digestLength < 4)
    {
        out->printf("%u-byte key", length);
        return;
    }
    out->printf("%u-byte key #%02x%02x%02x%02x", length, static_cast<uint32_t>(digest[0]),
                static_cast<uint32_t>(digest[1]), static_cast<uint32_t>(digest[2]), static_cast<uint32_t>(digest[3]));
}

// A summary that does not fit is refused whole: the buffer is left empty.
uint32_t finish(TextBuffer<char>& buffer)
{
    // A truncated buffer is reset and its first byte set to the terminator when it has room, and 0
    // is returned. A caller therefore never gets a partial summary.
    if (!buffer.truncated())
        return buffer.getUsed();
    buffer.reset();
    if (buffer.getCapacity() != 0)
        buffer.getBuffer()[0] = '\0';
    return 0;
}
}  // namespace

uint32_t MediaDescription::writeCryptoSummary(char* buffer, uint32_t size, const uint8_t* keySalt)
{
    TextBuffer<char> out(buffer, size);
    // With no suite given, the key length is the one getKeySaltLength reports for
    // srtp_profile_reserved.
    writeKeySummary(&out, keySalt, getKeySaltLength(srtp_profile_reserved));
    return finish(out);
}

uint32_t MediaDescription::writeCryptoSummary(char* buffer, uint32_t size, const uint8_t* keySalt,
                                              srtp_profile_t profile)
{
    TextBuffer<char> out(buffer, size);
    writeSuite(&out, profile);
    writeKeySummary(&out, keySalt, getKeySaltLength(profile));
    return finish(out);
}

uint32_t MediaDescription::writeCryptoSummary(char* buffer, uint32_t size, const CryptoLine* line, bool withSuite)
{
    TextBuffer<char> out(buffer, size);
    // A null line returns 0 before this function writes anything.
    if (line == nullptr)
        return 0;
    if (withSuite)
        writeSuite(&out, line->profile);
    writeKeySummary(&out, line->keySalt, line->getKeySaltLength());
    return finish(out);
}
