/*
 * Tests of the SDES crypto line model: per-profile suite names and key lengths, validity rules,
 * the libsrtp policies built from a line, equality, a summary that hides key bytes, and the
 * a=crypto and a=cryptoscale text forms. lineOf gives each test a line with a known key pattern,
 * and written runs sdes_crypto_write into a fixed buffer and returns only the bytes used. Parse
 * results carry an error code and a message, and every refusal is checked for key text in its
 * message. Tests that create libsrtp sessions use the SrtpLibrary fixture so the library is set up
 * before them.
 */
#include "common/session_description/media_description.h"
#include "common/session_description/sdes_crypto_text.h"

#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_text_encoders.h"

#include "srtp_init_once.h"

#include <gtest/gtest.h>
#include <srtp2/crypto_types.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
using CryptoLine = MediaDescription::CryptoLine;

// The whole key/salt buffer, not just the profile's length, gets the pattern 0x30 + 7·i, so every
// byte is known; byte 2, for example, is 0x3E. The unencrypted flags are set after initCryptoLine
// so its defaults do not overwrite them.
CryptoLine lineOf(srtp_profile_t profile, bool unencryptedSrtp = false, bool unencryptedSrtcp = false)
{
    CryptoLine line;
    MediaDescription::initCryptoLine(&line);
    line.profile = profile;
    line.unencryptedSrtp = unencryptedSrtp;
    line.unencryptedSrtcp = unencryptedSrtcp;
    for (uint32_t i = 0; i < MediaDescription::MAX_KEY_SALT_LENGTH; ++i)
        line.keySalt[i] = static_cast<uint8_t>(0x30 + i * 7);
    return line;
}

// The result flag is optional; on failure the text returned is whatever was written, which for the
// reserved profile is nothing.
std::string written(const CryptoLine& line, MediaDescription::SSRTP_CRYPTOSCALE_TYPE kind, bool withLifetime,
                    bool* ok = nullptr)
{
    char buffer[256];
    TextBuffer<char> out(buffer, sizeof(buffer));
    bool result = sdes_crypto_write(&out, &line, kind, withLifetime);
    if (ok != nullptr)
        *ok = result;
    return std::string(buffer, out.getUsed());
}

// Decodes a key from the RFC examples so it can be compared with the parsed key bytes.
std::vector<uint8_t> base64(const char* text)
{
    return parseBase64ByteArray(text, std::strlen(text), false);
}

class SrtpLibrary : public testing::Test
{
protected:
    // Runs once for the suite; only TEST_F(SrtpLibrary, ...) tests rely on it, because only they
    // create libsrtp sessions.
    static void SetUpTestSuite() { ASSERT_TRUE(srtpInitOnce()); }
};
}  // namespace

// The lengths are master key plus salt: 30 is a 16-byte AES key and a 14-byte salt, 28 is 16 + 12
// for AES-128 GCM, and 44 is 32 + 12 for AES-256 GCM. The reserved profile and the unknown value 3
// give an empty name and 0. The NULL-cipher profile has no SDP name. isProtected is true for every
// profile except reserved, the unknown 3 included.
TEST(CryptoLine, SuiteNamesAndLengths)
{
    struct Case
    {
        srtp_profile_t profile;
        const char* sdpName;
        uint32_t keySaltLength;
    };
    const Case cases[] = {
        {srtp_profile_reserved, "", 0},
        {srtp_profile_aes128_cm_sha1_80, "AES_CM_128_HMAC_SHA1_80", 30},
        {srtp_profile_aes128_cm_sha1_32, "AES_CM_128_HMAC_SHA1_32", 30},
        {srtp_profile_null_sha1_80, "", MediaDescription::getKeySaltLength(srtp_profile_null_sha1_80)},
        {srtp_profile_aead_aes_128_gcm, "AEAD_AES_128_GCM", 28},
        {srtp_profile_aead_aes_256_gcm, "AEAD_AES_256_GCM", 44},
        {static_cast<srtp_profile_t>(3), "", 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_STREQ(MediaDescription::getSdpSuiteName(c.profile), c.sdpName);
        EXPECT_EQ(MediaDescription::getKeySaltLength(c.profile), c.keySaltLength) << c.profile;
        CryptoLine line = lineOf(c.profile);
        EXPECT_STREQ(line.getSdpSuiteName(), c.sdpName);
        EXPECT_EQ(line.getKeySaltLength(), c.keySaltLength);
        EXPECT_EQ(line.isProtected(), c.profile != srtp_profile_reserved);
    }
}

// A nonzero length limits the name, so 16 cuts off " trailing"; with 0 the rows read the whole
// string. Names are case-sensitive and a shortened prefix is refused. Each refused call, null
// included, leaves the profile as the last accepted one.
TEST(CryptoLine, ProfileFromSdpSuiteName)
{
    CryptoLine line = lineOf(srtp_profile_reserved);
    EXPECT_TRUE(line.setProfileFromSdpSuiteName("AES_CM_128_HMAC_SHA1_80", 0));
    EXPECT_EQ(line.profile, srtp_profile_aes128_cm_sha1_80);
    EXPECT_TRUE(line.setProfileFromSdpSuiteName("AEAD_AES_256_GCM trailing", 16));
    EXPECT_EQ(line.profile, srtp_profile_aead_aes_256_gcm);
    EXPECT_FALSE(line.setProfileFromSdpSuiteName("aes_cm_128_hmac_sha1_80", 0));
    EXPECT_FALSE(line.setProfileFromSdpSuiteName("AES_CM_128_HMAC_SHA1_8", 22));
    EXPECT_FALSE(line.setProfileFromSdpSuiteName("F8_128_HMAC_SHA1_80", 0));
    EXPECT_FALSE(line.setProfileFromSdpSuiteName(nullptr, 0));
    EXPECT_EQ(line.profile, srtp_profile_aead_aes_256_gcm);
}

// Profiles 5 and 6 are valid only with both unencrypted flags set and otherwise report nullReason.
// Profiles 7 and 8 refuse either unencrypted flag with aeadReason. Profiles 3, 4 and 9 are invalid
// but leave the reason untouched. createPolicy follows the same rule, returning null with the same
// reason text.
TEST(CryptoLine, Validity)
{
    const char nullReason[] = "If using null ciphers, must have signalled that not doing encryption";
    const char aeadReason[] = "Does not support unencrypted RTP/RTCP with AEAD/AES/GCM";
    struct Case
    {
        int profile;
        bool unencryptedSrtp;
        bool unencryptedSrtcp;
        bool valid;
        const char* reason;  // null: untouched
    };
    const Case cases[] = {
        {0, false, false, true, nullptr},   {1, true, false, true, nullptr},  {2, false, true, true, nullptr},
        {3, false, false, false, nullptr},  {4, false, false, false, nullptr}, {5, true, true, true, nullptr},
        {5, true, false, false, nullptr},   {6, false, false, false, nullptr}, {7, false, false, true, nullptr},
        {7, false, true, false, nullptr},   {8, true, false, false, nullptr},  {9, false, false, false, nullptr},
    };
    for (const Case& c : cases)
    {
        CryptoLine line = lineOf(static_cast<srtp_profile_t>(c.profile), c.unencryptedSrtp, c.unencryptedSrtcp);
        std::string reason = "untouched";
        EXPECT_EQ(line.isValid(&reason), c.valid) << c.profile;
        const char* expected = "untouched";
        if (!c.valid && (c.profile == 5 || c.profile == 6))
            expected = nullReason;
        if (!c.valid && (c.profile == 7 || c.profile == 8))
            expected = aeadReason;
        EXPECT_EQ(reason, expected) << c.profile;
        // A null reason pointer is allowed and gives the same answer.
        EXPECT_EQ(line.isValid(nullptr), c.valid);

        std::string policyReason = "untouched";
        srtp_policy_t* policy = line.createPolicy(ssrc_any_inbound, &policyReason);
        EXPECT_EQ(policy != nullptr, c.valid) << c.profile;
        EXPECT_EQ(policyReason, expected) << c.profile;
        // Invalid rows pass a null policy, so releasePolicy must accept null.
        CryptoLine::releasePolicy(policy);
    }
}

// The reserved profile still yields a policy, but with no key, a null cipher and no security
// service, and the ssrc type is taken from the argument.
TEST(CryptoLine, PolicyFields)
{
    CryptoLine none = lineOf(srtp_profile_reserved);
    srtp_policy_t* policy = none.createPolicy(ssrc_any_outbound, nullptr);
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->key, nullptr);
    EXPECT_EQ(policy->ssrc.type, ssrc_any_outbound);
    EXPECT_EQ(policy->rtp.cipher_type, SRTP_NULL_CIPHER);
    EXPECT_EQ(policy->rtp.sec_serv, sec_serv_none);
    CryptoLine::releasePolicy(policy);
    CryptoLine::releasePolicy(nullptr);

    // RTP authenticated only, RTCP encrypted.
    CryptoLine half = lineOf(srtp_profile_aes128_cm_sha1_80, true, false);
    policy = half.createPolicy(ssrc_any_inbound, nullptr);
    ASSERT_NE(policy, nullptr);
    ASSERT_NE(policy->key, nullptr);
    EXPECT_EQ(std::memcmp(policy->key, half.keySalt, 30), 0);
    EXPECT_EQ(policy->ssrc.type, ssrc_any_inbound);
    EXPECT_EQ(policy->ssrc.value, 0u);
    EXPECT_EQ(policy->rtp.cipher_type, SRTP_NULL_CIPHER);
    EXPECT_EQ(policy->rtp.auth_type, SRTP_HMAC_SHA1);
    EXPECT_EQ(policy->rtp.auth_tag_len, 10);
    EXPECT_EQ(policy->rtp.sec_serv, sec_serv_auth);
    EXPECT_EQ(policy->rtcp.cipher_type, SRTP_AES_ICM_128);
    EXPECT_EQ(policy->rtcp.sec_serv, sec_serv_conf_and_auth);
    EXPECT_EQ(policy->window_size, 0u);
    CryptoLine::releasePolicy(policy);

    // The _32 suite shortens only the RTP tag to 4 bytes (32 bits); RTCP keeps the 10-byte tag.
    CryptoLine short32 = lineOf(srtp_profile_aes128_cm_sha1_32);
    policy = short32.createPolicy(ssrc_any_inbound, nullptr);
    EXPECT_EQ(policy->rtp.auth_tag_len, 4);
    EXPECT_EQ(policy->rtcp.auth_tag_len, 10);
    CryptoLine::releasePolicy(policy);

    // NULL-cipher lines still authenticate every packet.
    CryptoLine nullCipher = lineOf(srtp_profile_null_sha1_80, true, true);
    policy = nullCipher.createPolicy(ssrc_any_inbound, nullptr);
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->rtp.cipher_type, SRTP_NULL_CIPHER);
    EXPECT_EQ(policy->rtp.auth_type, SRTP_HMAC_SHA1);
    EXPECT_EQ(policy->rtp.sec_serv, sec_serv_auth);
    EXPECT_EQ(policy->rtcp.sec_serv, sec_serv_auth);
    CryptoLine::releasePolicy(policy);

    CryptoLine nullShort = lineOf(srtp_profile_null_sha1_32, true, true);
    policy = nullShort.createPolicy(ssrc_any_inbound, nullptr);
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->rtp.auth_type, SRTP_HMAC_SHA1);
    EXPECT_EQ(policy->rtp.auth_tag_len, 4);
    EXPECT_EQ(policy->rtcp.auth_tag_len, 10);
    CryptoLine::releasePolicy(policy);
}

namespace
{
// One RTP packet through a sender and a receiver built from the same line.
void roundTrip(const CryptoLine& line, bool payloadEncrypted)
{
    srtp_policy_t* outbound = line.createPolicy(ssrc_any_outbound, nullptr);
    srtp_policy_t* inbound = line.createPolicy(ssrc_any_inbound, nullptr);
    ASSERT_NE(outbound, nullptr);
    ASSERT_NE(inbound, nullptr);
    srtp_t sender = nullptr;
    srtp_t receiver = nullptr;
    ASSERT_EQ(srtp_create(&sender, outbound), srtp_err_status_ok) << line.profile;
    ASSERT_EQ(srtp_create(&receiver, inbound), srtp_err_status_ok) << line.profile;

    uint8_t packet[12 + 20 + SRTP_MAX_TRAILER_LEN] = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 160, 0x12, 0x34, 0x56, 0x78};
    for (int i = 0; i < 20; ++i)
        packet[12 + i] = static_cast<uint8_t>(i);
    uint8_t plain[32];
    std::memcpy(plain, packet, sizeof(plain));
    int length = 32;
    ASSERT_EQ(srtp_protect(sender, packet, &length), srtp_err_status_ok);
    // Protection appends at least an authentication tag, so the length grows beyond the 32 plain
    // bytes.
    EXPECT_GT(length, 32);
    // The payload differs from the plain copy exactly when the line encrypts RTP.
    EXPECT_EQ(std::memcmp(packet + 12, plain + 12, 20) != 0, payloadEncrypted) << line.profile;

    // A flipped payload byte fails authentication.
    uint8_t tampered[sizeof(packet)];
    std::memcpy(tampered, packet, sizeof(packet));
    // Byte 15 is payload byte 3. The flip is made on a copy so the protected original stays intact
    // for the successful unprotect below.
    tampered[15] ^= 0x01;
    int tamperedLength = length;
    EXPECT_EQ(srtp_unprotect(receiver, tampered, &tamperedLength), srtp_err_status_auth_fail) << line.profile;

    // Unprotecting the untouched packet must give back the exact 32 plain bytes.
    ASSERT_EQ(srtp_unprotect(receiver, packet, &length), srtp_err_status_ok) << line.profile;
    EXPECT_EQ(length, 32);
    EXPECT_EQ(std::memcmp(packet, plain, 32), 0);
    srtp_dealloc(sender);
    srtp_dealloc(receiver);
    CryptoLine::releasePolicy(outbound);
    CryptoLine::releasePolicy(inbound);
}
}  // namespace

// The last four lines set unencrypted SRTP, so their payloads travel in clear but are still
// authenticated and must still round-trip.
TEST_F(SrtpLibrary, PoliciesProtectAndUnprotect)
{
    roundTrip(lineOf(srtp_profile_aes128_cm_sha1_80), true);
    roundTrip(lineOf(srtp_profile_aes128_cm_sha1_32), true);
    roundTrip(lineOf(srtp_profile_aead_aes_128_gcm), true);
    roundTrip(lineOf(srtp_profile_aead_aes_256_gcm), true);
    roundTrip(lineOf(srtp_profile_aes128_cm_sha1_80, true, false), false);
    roundTrip(lineOf(srtp_profile_aes128_cm_sha1_32, true, true), false);
    roundTrip(lineOf(srtp_profile_null_sha1_80, true, true), false);
    roundTrip(lineOf(srtp_profile_null_sha1_32, true, true), false);
}

// Known statuses map to their enumerator names; a value outside the list gives an empty string.
TEST(CryptoLine, ErrorNames)
{
    EXPECT_STREQ(CryptoLine::srtp_error(srtp_err_status_ok), "srtp_err_status_ok");
    EXPECT_STREQ(CryptoLine::srtp_error(srtp_err_status_auth_fail), "srtp_err_status_auth_fail");
    EXPECT_STREQ(CryptoLine::srtp_error(srtp_err_status_replay_old), "srtp_err_status_replay_old");
    EXPECT_STREQ(CryptoLine::srtp_error(srtp_err_status_pfkey_err), "srtp_err_status_pfkey_err");
    EXPECT_STREQ(CryptoLine::srtp_error(static_cast<srtp_err_status_t>(25)), "");
}

// Key bytes count only up to the profile's length: byte 30 is ignored, byte 29 is not. MKI, the
// unencrypted flags and the lifetime each make lines unequal.
TEST(CryptoLine, Equality)
{
    CryptoLine a = lineOf(srtp_profile_aes128_cm_sha1_80);
    CryptoLine b = a;
    b.keySalt[30] ^= 0xFF;  // beyond the profile's 30 bytes
    EXPECT_TRUE(MediaDescription::cryptoLinesEqual(&a, &b));
    b.keySalt[29] ^= 0xFF;
    EXPECT_FALSE(MediaDescription::cryptoLinesEqual(&a, &b));
    b = a;
    b.mki = 1;
    EXPECT_FALSE(MediaDescription::cryptoLinesEqual(&a, &b));
    b = a;
    b.unencryptedSrtcp = true;
    EXPECT_FALSE(MediaDescription::cryptoLinesEqual(&a, &b));
    b = a;
    b.lifetime = 31;
    EXPECT_FALSE(MediaDescription::cryptoLinesEqual(&a, &b));
}

// The summary is the suite name, the key length and "#" followed by 8 characters. No 4-character
// window of the base64 key may appear in it. With 38 characters of prefix plus 8, the text is 46
// characters and needs a 47-byte buffer with its terminator.
TEST(CryptoLine, SummaryNeverShowsKeyBytes)
{
    CryptoLine line = lineOf(srtp_profile_aes128_cm_sha1_80);
    std::string keyText = writeBase64ByteArray(line.keySalt, 30, false);
    char buffer[128];

    uint32_t length = MediaDescription::writeCryptoSummary(buffer, sizeof(buffer), &line, true);
    std::string withSuite(buffer, length);
    EXPECT_EQ(withSuite.rfind("SRTP_AES_128_CM_SHA1_80, 30-byte key #", 0), 0u) << withSuite;
    EXPECT_EQ(withSuite.size(), std::strlen("SRTP_AES_128_CM_SHA1_80, 30-byte key #") + 8);
    for (size_t i = 0; i + 4 <= keyText.size(); ++i)
        EXPECT_EQ(withSuite.find(keyText.substr(i, 4)), std::string::npos) << keyText.substr(i, 4);

    // Without the suite the summary starts at the key length; the overload taking key bytes and a
    // profile gives the same text as the line form.
    length = MediaDescription::writeCryptoSummary(buffer, sizeof(buffer), &line, false);
    EXPECT_EQ(std::string(buffer, length), withSuite.substr(std::strlen("SRTP_AES_128_CM_SHA1_80, ")));
    length = MediaDescription::writeCryptoSummary(buffer, sizeof(buffer), line.keySalt, srtp_profile_aes128_cm_sha1_80);
    EXPECT_EQ(std::string(buffer, length), withSuite);

    // Another key gives another fingerprint; the profile-less form has no length to describe.
    CryptoLine other = line;
    other.keySalt[0] ^= 1;
    length = MediaDescription::writeCryptoSummary(buffer, sizeof(buffer), &other, true);
    EXPECT_NE(std::string(buffer, length), withSuite);
    // Without a profile no length is known, so nothing is written and 0 is returned; an unknown
    // profile writes only its number.
    EXPECT_EQ(MediaDescription::writeCryptoSummary(buffer, sizeof(buffer), line.keySalt), 0u);
    EXPECT_STREQ(buffer, "");
    length = MediaDescription::writeCryptoSummary(buffer, sizeof(buffer), line.keySalt, static_cast<srtp_profile_t>(3));
    EXPECT_EQ(std::string(buffer, length), "unknown suite 3, ");

    // A buffer too small for the summary is refused: left empty, never overrun.
    char small[48];
    std::memset(small, 'x', sizeof(small));
    // 40 bytes is short of the 47 needed, so the result is 0 and an empty string, and byte 40 is
    // not touched. A buffer exactly the text's length also fails, because the terminator needs one
    // more byte.
    length = MediaDescription::writeCryptoSummary(small, 40, &line, true);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(small[40], 'x');
    EXPECT_EQ(MediaDescription::writeCryptoSummary(small, 0, &line, true), 0u);
    EXPECT_EQ(MediaDescription::writeCryptoSummary(small, static_cast<uint32_t>(withSuite.size()), &line, true), 0u);
    EXPECT_EQ(MediaDescription::writeCryptoSummary(small, static_cast<uint32_t>(withSuite.size() + 1), &line, true),
              withSuite.size());
}

// RFC 4568 examples, with key lifetimes and MKIs.
TEST(SdesCryptoText, Rfc4568Examples)
{
    struct Case
    {
        const char* value;
        srtp_profile_t profile;
        const char* key;
        uint8_t lifetime;
        uint32_t mki;
        uint8_t mkiLength;
        const char* rewritten;
    };
    // "|2^20" is stored as the exponent 20, and a missing lifetime leaves the default 48, written
    // back as "|2^48". A lifetime given as a plain number is skipped the same way. "1:4" gives MKI
    // 1 with length 4. FEC_ORDER is dropped on rewrite, while UNENCRYPTED_SRTCP is kept.
    const Case cases[] = {
        {"1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:4 FEC_ORDER=FEC_SRTP",
         srtp_profile_aes128_cm_sha1_80, "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR", 20, 1, 4,
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:4"},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4",
         srtp_profile_aes128_cm_sha1_80, "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz", 20, 1, 4,
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4"},
        {"1 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20|1:32",
         srtp_profile_aes128_cm_sha1_32, "NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj", 20, 1, 32,
         "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20|1:32"},
        // Only an MKI after the key: the default lifetime stays.
        {"2 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|7:1",
         srtp_profile_aes128_cm_sha1_80, "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR", 48, 7, 1,
         "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^48|7:1"},
        // Only a lifetime; a lifetime in another form is skipped.
        {"3 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^31",
         srtp_profile_aes128_cm_sha1_80, "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR", 31, 0, 0,
         "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^31"},
        {"4 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|1048576|1:4",
         srtp_profile_aes128_cm_sha1_80, "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR", 48, 1, 4,
         "a=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^48|1:4"},
        {"5 AEAD_AES_256_GCM inline:MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ= UNENCRYPTED_SRTCP",
         srtp_profile_aead_aes_256_gcm, "MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ=", 48, 0, 0,
         "a=crypto:5 AEAD_AES_256_GCM inline:MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ=|2^48"
         " UNENCRYPTED_SRTCP"},
    };
    for (const Case& c : cases)
    {
        CryptoLine line;
        SdesCryptoTextResult result;
        ASSERT_TRUE(sdes_crypto_parse(&line, nullptr, c.value, std::strlen(c.value), &result))
            << c.value << ": " << result.message;
        EXPECT_EQ(result.error, SDES_CRYPTO_TEXT_OK);
        EXPECT_EQ(line.profile, c.profile);
        std::vector<uint8_t> key = base64(c.key);
        ASSERT_EQ(key.size(), line.getKeySaltLength());
        EXPECT_EQ(std::memcmp(line.keySalt, key.data(), key.size()), 0);
        EXPECT_EQ(line.lifetime, c.lifetime) << c.value;
        EXPECT_EQ(line.mki, c.mki) << c.value;
        EXPECT_EQ(line.mkiLength, c.mkiLength) << c.value;

        // Written back with its MKI, and read again to the same line, with and without the lifetime.
        std::string text = written(line, MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE, true);
        EXPECT_EQ(text, c.rewritten);
        CryptoLine again;
        std::string value = text.substr(std::strlen("a=crypto:"));
        ASSERT_TRUE(sdes_crypto_parse(&again, nullptr, value.data(), value.size(), nullptr));
        EXPECT_TRUE(MediaDescription::cryptoLinesEqual(&line, &again)) << text;
        std::string simplified = written(line, MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE, false);
        value = simplified.substr(std::strlen("a=crypto:"));
        ASSERT_TRUE(sdes_crypto_parse(&again, nullptr, value.data(), value.size(), nullptr)) << simplified;
        EXPECT_EQ(again.mki, line.mki) << simplified;
        EXPECT_EQ(again.mkiLength, line.mkiLength) << simplified;
    }
}

TEST(SdesCryptoText, Refusals)
{
    const char key[] = "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR";
    struct Case
    {
        std::string value;
        SDES_CRYPTO_TEXT_ERROR error;
        const char* message;
    };
    // A non-numeric or overflowing tag is BAD_TAG. A 39-character key or a "uri:" method is
    // NO_INLINE_KEY. 40 base64 characters decode to 30 bytes, so GCM-128 reports "30 expected 28"
    // and four extra characters make 33. A key with "*" is refused as a length error.
    const Case cases[] = {
        {"x AES_CM_128_HMAC_SHA1_80 inline:" + std::string(key), SDES_CRYPTO_TEXT_BAD_TAG, "Couldn't parse crypto tag\n"},
        {"", SDES_CRYPTO_TEXT_BAD_TAG, "Couldn't parse crypto tag\n"},
        {"99999999999 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(key), SDES_CRYPTO_TEXT_BAD_TAG,
         "Couldn't parse crypto tag\n"},
        {"1 F8_128_HMAC_SHA1_80 inline:" + std::string(key), SDES_CRYPTO_TEXT_UNKNOWN_SUITE,
         "Unknown crypto suite F8_128_HMAC_SHA1_80"},
        {"1", SDES_CRYPTO_TEXT_UNKNOWN_SUITE, "Unknown crypto suite "},
        {"1 AES_CM_128_HMAC_SHA1_80", SDES_CRYPTO_TEXT_NO_INLINE_KEY, "No inline key"},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(key, 39), SDES_CRYPTO_TEXT_NO_INLINE_KEY,
         "No inline key"},
        {"1 AES_CM_128_HMAC_SHA1_80 uri:" + std::string(key) + "abcd", SDES_CRYPTO_TEXT_NO_INLINE_KEY,
         "No inline key"},
        {"1 AEAD_AES_128_GCM inline:" + std::string(key), SDES_CRYPTO_TEXT_BAD_KEY_LENGTH,
         "Bad key||salt length 30 expected 28"},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(key) + "AAAA", SDES_CRYPTO_TEXT_BAD_KEY_LENGTH,
         "Bad key||salt length 33 expected 30"},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(key, 38) + "*R", SDES_CRYPTO_TEXT_BAD_KEY_LENGTH, nullptr},
        // The MKI is part of the key parameter: the messages quote none of it.
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(key) + "|x:4", SDES_CRYPTO_TEXT_BAD_MKI,
         "Bad master key identifier \"\""},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(key) + "|2^20|1", SDES_CRYPTO_TEXT_BAD_MKI,
         "Bad master key identifier \"\""},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(key) + "|2^20|1:300", SDES_CRYPTO_TEXT_BAD_MKI_LENGTH,
         "Bad master key legnth \"\""},
        // A key before the suite: the word taken as the suite is shown only up to "inline:".
        {"1 inline:" + std::string(key) + " AES_CM_128_HMAC_SHA1_80", SDES_CRYPTO_TEXT_UNKNOWN_SUITE,
         "Unknown crypto suite "},
        {"1 SUITE|INLINE:" + std::string(key) + " AES_CM_128_HMAC_SHA1_80", SDES_CRYPTO_TEXT_UNKNOWN_SUITE,
         "Unknown crypto suite SUITE|"},
        // A second key parameter of RFC 4568 makes the MKI length unreadable: the line is refused.
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(key) + "|2^20|1:4;inline:" + key + "|2^20|2:4",
         SDES_CRYPTO_TEXT_BAD_MKI_LENGTH, nullptr},
    };
    for (const Case& c : cases)
    {
        CryptoLine line;
        SdesCryptoTextResult result;
        EXPECT_FALSE(sdes_crypto_parse(&line, nullptr, c.value.data(), c.value.size(), &result)) << c.value;
        EXPECT_EQ(result.error, c.error) << c.value;
        if (c.message != nullptr)
            EXPECT_STREQ(result.message, c.message) << c.value;
        // No refusal message may contain the first 8 characters of the key.
        EXPECT_EQ(std::string(result.message).find(std::string(key, 8)), std::string::npos) << result.message;
        // A null result pointer gives the same refusal.
        EXPECT_FALSE(sdes_crypto_parse(&line, nullptr, c.value.data(), c.value.size(), nullptr));
    }
}

// The role is matched by prefix: "clientx" counts as client, while the shorter "clie" and "serve"
// are refused with BAD_ROLE and leave the role at NONE. Accepted lines keep tag 9 and lifetime 31
// and are written back under "a=cryptoscale:" with the canonical role word.
TEST(SdesCryptoText, CryptoscaleRoles)
{
    const std::string rest = " AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^31";
    struct Case
    {
        const char* role;
        bool accepted;
        MediaDescription::SSRTP_CRYPTOSCALE_TYPE expected;
    };
    const Case cases[] = {
        {"client", true, MediaDescription::SSRTP_CRYPTOSCALE_TYPE_CLIENT},
        {"clientx", true, MediaDescription::SSRTP_CRYPTOSCALE_TYPE_CLIENT},
        {"server", true, MediaDescription::SSRTP_CRYPTOSCALE_TYPE_SERVER},
        {"clie", false, MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE},
        {"serve", false, MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE},
        {"other", false, MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE},
    };
    for (const Case& c : cases)
    {
        std::string value = std::string("9 ") + c.role + rest;
        CryptoLine line;
        auto role = MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE;
        SdesCryptoTextResult result;
        EXPECT_EQ(sdes_crypto_parse(&line, &role, value.data(), value.size(), &result), c.accepted) << c.role;
        EXPECT_EQ(role, c.expected) << c.role;
        if (!c.accepted)
            EXPECT_EQ(result.error, SDES_CRYPTO_TEXT_BAD_ROLE);
        if (c.accepted)
        {
            EXPECT_EQ(line.tag, 9u);
            EXPECT_EQ(line.lifetime, 31);
            std::string text = written(line, role, true);
            EXPECT_EQ(text, std::string("a=cryptoscale:9 ") +
                                (role == MediaDescription::SSRTP_CRYPTOSCALE_TYPE_CLIENT ? "client" : "server") + rest);
        }
    }
    CryptoLine line;
    auto role = MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE;
    SdesCryptoTextResult result;
    // A tag that is not a number gives a message naming cryptoscale rather than crypto.
    EXPECT_FALSE(sdes_crypto_parse(&line, &role, "x client", 8, &result));
    EXPECT_STREQ(result.message, "Couldn't parse cryptoscale tag\n");
}

// The two unencrypted flags are written last, SRTP first. withLifetime false drops only the
// "|2^31" part. A reserved-profile line makes the writer fail and leaves no text.
TEST(SdesCryptoText, WriterForms)
{
    CryptoLine line = lineOf(srtp_profile_aes128_cm_sha1_32, true, true);
    line.tag = 3;
    line.lifetime = 31;
    std::string key = writeBase64ByteArray(line.keySalt, 30, false);
    EXPECT_EQ(written(line, MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE, true),
              "a=crypto:3 AES_CM_128_HMAC_SHA1_32 inline:" + key + "|2^31 UNENCRYPTED_SRTP UNENCRYPTED_SRTCP");
    EXPECT_EQ(written(line, MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE, false),
              "a=crypto:3 AES_CM_128_HMAC_SHA1_32 inline:" + key + " UNENCRYPTED_SRTP UNENCRYPTED_SRTCP");

    // The longest key and salt (44 bytes) fits the writer's scratch.
    CryptoLine gcm = lineOf(srtp_profile_aead_aes_256_gcm);
    std::string gcmText = written(gcm, MediaDescription::SSRTP_CRYPTOSCALE_TYPE_SERVER, false);
    EXPECT_EQ(gcmText, "a=cryptoscale:0 server AEAD_AES_256_GCM inline:" + writeBase64ByteArray(gcm.keySalt, 44, false));

    bool ok = true;
    EXPECT_EQ(written(lineOf(srtp_profile_reserved), MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE, true, &ok), "");
    EXPECT_FALSE(ok);
}
