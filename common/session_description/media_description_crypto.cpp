// SDES crypto lines: suite names, key lengths, validity, comparison and copying.
#include "common/session_description/media_description.h"

#include <cstring>

namespace
{
// Pairs a libsrtp profile with its SDP suite name; kSdpSuites is searched both ways, from profile
// to name and from name to profile.
struct Suite
{
    srtp_profile_t profile;
    const char* sdpName;
};

// The suites SDP can name; the NULL-cipher profiles have no SDP name.
const Suite kSdpSuites[] = {
    {srtp_profile_aes128_cm_sha1_80, "AES_CM_128_HMAC_SHA1_80"},
    {srtp_profile_aes128_cm_sha1_32, "AES_CM_128_HMAC_SHA1_32"},
    {srtp_profile_aead_aes_128_gcm, "AEAD_AES_128_GCM"},
    {srtp_profile_aead_aes_256_gcm, "AEAD_AES_256_GCM"},
};

// Texts handed back through isValid's reason.
const char kNullCipherReason[] = "If using null ciphers, must have signalled that not doing encryption";
const char kAeadReason[] = "Does not support unencrypted RTP/RTCP with AEAD/AES/GCM";
}  // namespace

// The whole line is zeroed, key bytes included, before the lifetime default is set.
void MediaDescription::initCryptoLine(CryptoLine* line)
{
    std::memset(static_cast<void*>(line), 0, sizeof(*line));
    line->lifetime = 48;
}

uint32_t MediaDescription::getKeySaltLength(srtp_profile_t profile)
{
    return srtp_profile_get_master_key_length(profile) + srtp_profile_get_master_salt_length(profile);
}

const char* MediaDescription::getSdpSuiteName(srtp_profile_t profile)
{
    for (const Suite& suite : kSdpSuites)
    {
        if (suite.profile == profile)
            return suite.sdpName;
    }
    return "";
}

bool MediaDescription::cryptoLinesEqual(const CryptoLine* a, const CryptoLine* b)
{
    // Key bytes are compared only after every other field agrees, and only up to the profile's
    // key-plus-salt length: two AES_CM_128_HMAC_SHA1_80 lines differing only after their 30 bytes
    // count as equal.
    if (a->tag != b->tag || a->profile != b->profile || a->lifetime != b->lifetime ||
        a->unencryptedSrtp != b->unencryptedSrtp || a->unencryptedSrtcp != b->unencryptedSrtcp ||
        a->mkiLength != b->mkiLength || a->mki != b->mki)
        return false;
    uint32_t length = getKeySaltLength(a->profile);
    if (length > MAX_KEY_SALT_LENGTH)
        length = MAX_KEY_SALT_LENGTH;
    return std::memcmp(a->keySalt, b->keySalt, length) == 0;
}

// The arrays are copied whole, so entries past numCryptoLines come along too.
void MediaDescription::copyCryptoParams(const MediaDescription* other)
{
    std::memcpy(cryptoLines, other->cryptoLines, sizeof(cryptoLines));
    numCryptoLines = other->numCryptoLines;
    cryptoscaleType = other->cryptoscaleType;
    cryptoscaleLine = other->cryptoscaleLine;
    setup = other->setup;
    connection = other->connection;
    secure = other->secure;
    encryption = other->encryption;
    std::memcpy(fingerprint, other->fingerprint, sizeof(fingerprint));
    fingerprintHash = other->fingerprintHash;
}

bool MediaDescription::CryptoLine::isProtected() const
{
    return profile != srtp_profile_reserved;
}

uint32_t MediaDescription::CryptoLine::getKeySaltLength() const
{
    return MediaDescription::getKeySaltLength(profile);
}

const char* MediaDescription::CryptoLine::getSdpSuiteName() const
{
    return MediaDescription::getSdpSuiteName(profile);
}

bool MediaDescription::CryptoLine::setProfileFromSdpSuiteName(const char* name, size_t length)
{
    if (name == nullptr)
        return false;
    // A length of 0 falls back to strlen; a match then needs the exact length, so AES_CM_128 alone
    // matches no suite and profile is left unchanged.
    if (length == 0)
        length = std::strlen(name);
    for (const Suite& suite : kSdpSuites)
    {
        if (std::strlen(suite.sdpName) == length && std::memcmp(suite.sdpName, name, length) == 0)
        {
            profile = suite.profile;
            return true;
        }
    }
    return false;
}

bool MediaDescription::CryptoLine::isValid(std::string* reason) const
{
    // Reserved counts as valid here even though isProtected reports it as unprotected.
    switch (profile)
    {
        case srtp_profile_reserved:
        case srtp_profile_aes128_cm_sha1_80:
        case srtp_profile_aes128_cm_sha1_32: return true;
        case srtp_profile_null_sha1_80:
        case srtp_profile_null_sha1_32:
            if (unencryptedSrtp && unencryptedSrtcp)
                return true;
            if (reason != nullptr)
                *reason = kNullCipherReason;
            return false;
        case srtp_profile_aead_aes_128_gcm:
        case srtp_profile_aead_aes_256_gcm:
            if (!unencryptedSrtp && !unencryptedSrtcp)
                return true;
            if (reason != nullptr)
                *reason = kAeadReason;
            return false;
        default: return false;
    }
}
