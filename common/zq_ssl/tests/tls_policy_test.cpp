/*
 * Checks how per-use TLS settings from the JSON configuration turn into flags, trusted-certificate
 * paths, cipher strings and minimum versions, and how a new DTLS context picks up its lowest
 * version. Each test installs a configuration with setConfiguration and then calls the crypto::tls
 * getters or builds a context, so every getter reads whatever configuration was installed last.
 * The fixture restores an empty configuration after every test so no settings leak into the next
 * one.
 */
#include "test_pki.h"

#include "common/zq_ssl/tls_policy.h"
#include "common/zq_ssl/zq_ssl.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{
using zq_ssl_test::setConfiguration;

class TlsPolicyTest : public ::testing::Test
{
protected:
    void SetUp() override { zq_ssl_test::pki(); }
    // Restores the empty configuration so one test's settings never reach the next test, whatever
    // order the runner picks.
    void TearDown() override { setConfiguration("{}"); }
};

TEST_F(TlsPolicyTest, FlagsAreEnforcingUnlessConfigured)
{
    setConfiguration("{}");
    // With no setting the flags default to 1, which the trusted-file cases treat as verifying.
    EXPECT_EQ(crypto::tls::get_tls_flags("sip"), 1);
    setConfiguration(R"({"tls": {"sip": {"flags": 0}, "rtmps": {"flags": 7}}})");
    EXPECT_EQ(crypto::tls::get_tls_flags("sip"), 0);
    EXPECT_EQ(crypto::tls::get_tls_flags("rtmps"), 7);
    // A use's settings never leak into another use.
    EXPECT_EQ(crypto::tls::get_tls_flags("other"), 1);
}

TEST_F(TlsPolicyTest, TrustedFileOnlyWhileVerifying)
{
    // Each row pairs a configuration with the expected trusted path. A path comes back only when
    // the flags are absent or nonzero and the name is non-empty, and it is then the name under
    // /certs/.
    struct Case
    {
        const char* json;
        const char* expected;
    } cases[] = {
        {R"({"tls": {"sip": {"trusted": "sip.pem"}}})", "/certs/sip.pem"}, // absent flags verify
        {R"({"tls": {"sip": {"flags": 0, "trusted": "sip.pem"}}})", ""},
        {R"({"tls": {"sip": {"flags": 1, "trusted": ""}}})", ""},
        {R"({"tls": {"sip": {"flags": 1}}})", ""},
        {R"({"tls": {"sip": {"flags": 1, "trusted": "sip.pem"}}})", "/certs/sip.pem"},
        {R"({"tls": {"sip": {"flags": 6, "trusted": "b.crt"}}})", "/certs/b.crt"},
    };
    for (const Case& c : cases)
    {
        setConfiguration(c.json);
        EXPECT_EQ(crypto::tls::get_trusted_certs("sip"), c.expected) << c.json;
    }
}

TEST_F(TlsPolicyTest, CipherStringKeepsExclusions)
{
    setConfiguration(R"({"tls": {"sip": {"cipher_string": "ECDHE+AESGCM"}, "rtmps": {"cipher_string": ""}}})");
    // A configured string gets the fixed exclusion list appended after a colon. An empty or absent
    // string stays empty, with nothing appended.
    EXPECT_EQ(crypto::tls::get_cipher_string("sip"), "ECDHE+AESGCM:!aDH:!aECDH:!SEED:!eNULL:!aNULL:!ARIA:!AESCCM8");
    EXPECT_EQ(crypto::tls::get_cipher_string("rtmps"), "");
    EXPECT_EQ(crypto::tls::get_cipher_string("absent"), "");
}

TEST_F(TlsPolicyTest, MinimumVersions)
{
    setConfiguration("{}");
    // Unconfigured uses fall back to 1.2, while an explicitly empty version is returned as empty
    // rather than replaced by the default.
    EXPECT_EQ(crypto::tls::get_tls_min_version("sip"), "1.2");
    EXPECT_EQ(crypto::tls::get_dtls_min_version(), "1.2");
    setConfiguration(R"({"tls": {"sip": {"tls_min_version": "1.0"}, "rtmps": {"tls_min_version": ""},
                                  "dtls": {"min_version": "1.0"}}})");
    EXPECT_EQ(crypto::tls::get_tls_min_version("sip"), "1.0");
    EXPECT_EQ(crypto::tls::get_tls_min_version("rtmps"), "");
    EXPECT_EQ(crypto::tls::get_dtls_min_version(), "1.0");
}

TEST_F(TlsPolicyTest, NullUseNameIsALogicError)
{
    EXPECT_THROW(crypto::tls::get_tls_flags(nullptr), std::logic_error);
}

// The DTLS context reads its lowest version when it is made: only an
// explicit older version opens DTLS 1.0.
TEST_F(TlsPolicyTest, DtlsContextMinimumVersion)
{
    struct Case
    {
        const char* json;
        bool allows_dtls_1_0;
    } cases[] = {
        {"{}", false},
        {R"({"tls": {"dtls": {"min_version": "1.2"}}})", false},
        {R"({"tls": {"dtls": {"min_version": ""}}})", false},
        {R"({"tls": {"dtls": {"min_version": "2.0"}}})", false},
        {R"({"tls": {"dtls": {"min_version": "1.0"}}})", true},
        {R"({"tls": {"dtls": {"min_version": "1.1"}}})", true},
    };
    for (const Case& c : cases)
    {
        setConfiguration(c.json);
        SSL_CTX* context = Ssl::createDtlsCtx();
        ASSERT_NE(context, nullptr);
        // Only 1.0 and 1.1 clear SSL_OP_NO_DTLSv1. The empty string, 1.2 and 2.0 leave it set, and
        // compression is turned off in every case.
        EXPECT_EQ((SSL_CTX_get_options(context) & SSL_OP_NO_DTLSv1) == 0, c.allows_dtls_1_0) << c.json;
        EXPECT_NE(SSL_CTX_get_options(context) & SSL_OP_NO_COMPRESSION, 0u);
        SSL_CTX_free(context);
    }
}
} // namespace
