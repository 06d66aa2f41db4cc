/*
 * Checks the library's certificate name matching: the raw wildcard matcher, and host and address
 * checks of the PKI's certificates compared with openssl x509 -checkhost and -checkip. It also
 * covers XMPP and principal-name lookups and common names built in memory. Each test loads or
 * builds certificates, calls a matcher with a name, compares the NAME_CHECK result and frees what
 * it made.
 */
#include "test_pki.h"
#include "test_processes.h"

#include "common/zq_ssl/zq_ssl_checks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
using namespace zq_ssl_test;

// The rows show the rules: a trailing dot on either side is ignored, case does not matter, and "*"
// covers exactly one left-most label and never the second level ("a.y" against "*.y"). A partial
// wildcard such as "a*" only matches itself literally, an address never matches a wildcard, and an
// empty name or pattern never matches.
TEST(CertificateNameMatch, WildcardRules)
{
    struct Case
    {
        const char* name;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"w.x.y", "*.x.y", true},       {"W.X.Y.", "*.x.y", true},    {"w.x.y", "*.x.y.", true},
        {"v.w.x.y", "*.x.y", false},    {"x.y", "*.x.y", false},      {"a.y", "*.y", false},
        {"*.y", "*.y", true},           {"host.x.y", "HOST.X.Y", true}, {"host.x.y", "host.x", false},
        {"a.x.y", "a*.x.y", false},     {"a*.x.y", "a*.x.y", true},   {"10.0.0.1", "*.0.0.1", false},
        {"", "*.x.y", false},           {"w.x.y", "", false},
    };
    // Lengths are passed explicitly, so the matcher never relies on NUL termination.
    for (const Case& c : cases)
        EXPECT_EQ(Ssl::matchCertificateName(c.name, strlen(c.name), c.pattern, strlen(c.pattern)), c.matches)
            << c.name << " against " << c.pattern;
}

// Host and address checks of the test certificates, checked against the
// openssl tool's own matcher where the two rules agree.
TEST(CertificateNameMatch, HostNamesAgainstTool)
{
    struct Case
    {
        const char* certificate;
        const char* name;
        int expected;
        bool tool_agrees;
    } cases[] = {
        {"server", "server.test.local", Ssl::NAME_CHECK_MATCH, true},
        {"server", "SERVER.Test.Local", Ssl::NAME_CHECK_MATCH, true},
        {"server", "a.wild.test.local", Ssl::NAME_CHECK_MATCH, true},
        {"server", "b.a.wild.test.local", Ssl::NAME_CHECK_MISMATCH, true},
        {"server", "wild.test.local", Ssl::NAME_CHECK_MISMATCH, true},
        {"server", "other.test.local", Ssl::NAME_CHECK_MISMATCH, true},
        {"server", "127.0.0.1", Ssl::NAME_CHECK_MATCH, true},
        {"server", "127.0.0.2", Ssl::NAME_CHECK_MISMATCH, true},
        {"server", "::1", Ssl::NAME_CHECK_MATCH, true},
        {"server", "::2", Ssl::NAME_CHECK_MISMATCH, true},
        {"other", "server.test.local", Ssl::NAME_CHECK_MISMATCH, true},
        {"cnonly", "cn.test.local", Ssl::NAME_CHECK_MATCH, true},
        {"cnonly", "x.cn.test.local", Ssl::NAME_CHECK_MISMATCH, true},
        // Alternative names present: the common name is never consulted.
        {"names", "names.test.local", Ssl::NAME_CHECK_MISMATCH, true},
        {"names", "a.y", Ssl::NAME_CHECK_MISMATCH, true},
        {"names", "127.0.0.1", Ssl::NAME_CHECK_MISMATCH, true},
        // An address literal never matches a DNS entry, only iPAddress entries.
        {"names", "*.y", Ssl::NAME_CHECK_MATCH, false},
        // Without alternative names an address must equal the common name.
        {"cnip", "127.0.0.1", Ssl::NAME_CHECK_MATCH, false},
        {"cnip", "127.0.0.10", Ssl::NAME_CHECK_MISMATCH, true},
    };
    for (const Case& c : cases)
    {
        const std::string file = pki().path(std::string(c.certificate) + ".pem");
        X509* certificate = loadCertificate(file);
        ASSERT_NE(certificate, nullptr);
        EXPECT_EQ(Ssl::validate_remote_hostname(c.name, certificate, false), c.expected)
            << c.certificate << " " << c.name;
        if (c.tool_agrees)
        {
            // A colon or a leading digit marks the name as an address, which picks -checkip
            // instead of -checkhost.
            const bool is_ip = strchr(c.name, ':') != nullptr || (c.name[0] >= '0' && c.name[0] <= '9');
            std::string output;
            runCommand({"openssl", "x509", "-in", file, "-noout", is_ip ? "-checkip" : "-checkhost", c.name},
                       &output);
            // The tool prints "does NOT match" on failure, which does not contain "does match", so
            // the substring test tells the two apart.
            const bool tool_match = output.find("does match") != std::string::npos;
            EXPECT_EQ(tool_match, c.expected == Ssl::NAME_CHECK_MATCH) << "tool: " << output;
        }
        X509_free(certificate);
    }
}

TEST(CertificateNameMatch, XmppAddressesOnlyWhenAsked)
{
    X509* certificate = loadCertificate(pki().path("names.pem"));
    ASSERT_NE(certificate, nullptr);
    // With the third argument true an XMPP address entry counts, so chat.test.local matches only
    // then.
    EXPECT_EQ(Ssl::validate_remote_hostname("chat.test.local", certificate, true), Ssl::NAME_CHECK_MATCH);
    EXPECT_EQ(Ssl::validate_remote_hostname("chat.test.local", certificate, false), Ssl::NAME_CHECK_MISMATCH);
    // A null name or a null certificate gives nothing to compare rather than a mismatch.
    EXPECT_EQ(Ssl::validate_remote_hostname(nullptr, certificate, true), Ssl::NAME_CHECK_NOTHING_TO_COMPARE);
    EXPECT_EQ(Ssl::validate_remote_hostname("x", static_cast<X509*>(nullptr), true),
              Ssl::NAME_CHECK_NOTHING_TO_COMPARE);
    X509_free(certificate);
}

TEST(CertificateNameMatch, PrincipalNames)
{
    X509* names = loadCertificate(pki().path("names.pem"));
    X509* server = loadCertificate(pki().path("server.pem"));
    X509* cnonly = loadCertificate(pki().path("cnonly.pem"));
    // The principal must match in full; the shorter "corp.tes" is a mismatch.
    EXPECT_EQ(Ssl::validate_principal_name("alice@corp.test", names), Ssl::NAME_CHECK_MATCH);
    EXPECT_EQ(Ssl::validate_principal_name("alice@corp.tes", names), Ssl::NAME_CHECK_MISMATCH);
    EXPECT_EQ(Ssl::validate_principal_name("bob@corp.test", names), Ssl::NAME_CHECK_MISMATCH);
    EXPECT_EQ(Ssl::validate_principal_name("alice@corp.test", server), Ssl::NAME_CHECK_MISMATCH);
    // With no alternative names at all the result is NO_ALT_NAMES rather than a mismatch.
    EXPECT_EQ(Ssl::validate_principal_name("alice@corp.test", cnonly), Ssl::NAME_CHECK_NO_ALT_NAMES);
    X509_free(names);
    X509_free(server);
    X509_free(cnonly);
}

// A certificate made in memory with the given common-name bytes.
X509* withCommonName(const char* bytes, int length)
{
    X509* certificate = X509_new();
    // A negative length adds no entry, leaving an empty subject for the "none" certificate.
    if (length >= 0)
        X509_NAME_add_entry_by_NID(X509_get_subject_name(certificate), NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(bytes), length, -1, 0);
    return certificate;
}

TEST(CertificateNameMatch, CommonNames)
{
    // 20 bytes are "evil.test" (9), a NUL (1) and ".good.test" (10).
    X509* nul = withCommonName("evil.test\0.good.test", 20);
    X509* none = withCommonName(nullptr, -1);
    X509* plain = withCommonName("host.test", 9);
    // An embedded NUL in the common name yields nothing to compare, so the prefix before it never
    // matches.
    EXPECT_EQ(Ssl::validate_remote_hostname("evil.test", nul, false), Ssl::NAME_CHECK_NOTHING_TO_COMPARE);
    EXPECT_EQ(Ssl::validate_cname("evil.test", nul), Ssl::NAME_CHECK_NOTHING_TO_COMPARE);
    EXPECT_EQ(Ssl::validate_cname("host.test", none), Ssl::NAME_CHECK_NOTHING_TO_COMPARE);
    EXPECT_EQ(Ssl::validate_cname("HOST.test", plain), Ssl::NAME_CHECK_MATCH);
    // validate_cname compares case-insensitively; "HOST.test" matches and a different name
    // mismatches.
    EXPECT_EQ(Ssl::validate_cname("other.test", plain), Ssl::NAME_CHECK_MISMATCH);
    X509_free(nul);
    X509_free(none);
    X509_free(plain);
}
} // namespace
