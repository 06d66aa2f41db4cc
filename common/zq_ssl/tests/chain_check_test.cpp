/*
 * Checks that validate_certificate turns OpenSSL chain verification of the test PKI's certificates
 * into the expected status, and that library error numbers and a peer with no certificate map to
 * statuses. The fixture loads the intermediate once per test. statusOf builds a fresh context for
 * each call: set_verify loads the trusted file, the named leaf is validated with the intermediate
 * as the sent chain, and both the leaf and the context are freed before the status is returned.
 * Each check therefore starts from no earlier state.
 */
#include "test_pki.h"

#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_ssl/zq_ssl_checks.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <vector>

namespace
{
using namespace zq_ssl_test;

class ChainCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        intermediate = loadCertificate(pki().path("int.pem"));
        ASSERT_NE(intermediate, nullptr);
    }
    // The fixture owns the intermediate. statusOf and the CRL test put the raw pointer into chains
    // without taking a reference, so it must outlive them and is freed only here.
    void TearDown() override { X509_free(intermediate); }

    // Status of a PKI certificate, sent with the intermediate, against a
    // context trusting the given file.
    Ssl::certificateStatus statusOf(const char* name, const char* trusted, long flags = 1,
                                    const Ssl::VerifyParameters* parameters = nullptr, bool with_intermediate = true)
    {
        SSL_CTX* context = Ssl::createSSL_CTX();
        // EXPECT rather than ASSERT, since gtest's fatal assertions need a void function. A failed
        // set_verify still lets the validation run and its status be compared.
        EXPECT_TRUE(Ssl::set_verify(context, flags, pki().path(trusted).c_str(), parameters));
        X509* certificate = loadCertificate(pki().path(std::string(name) + ".pem"));
        std::vector<X509*> chain;
        // With with_intermediate false the chain stays empty, so the leaf has no path to the
        // trusted root; that is the UNTRUSTED_CHAIN case below.
        if (with_intermediate)
            chain.push_back(intermediate);
        const Ssl::certificateStatus status = Ssl::validate_certificate(certificate, chain, context);
        X509_free(certificate);
        SSL_CTX_free(context);
        return status;
    }

    X509* intermediate = nullptr;
};

TEST_F(ChainCheckTest, StatusesOfTheTestChains)
{
    EXPECT_EQ(statusOf("server", "root.pem"), Ssl::CERTIFICATE_STATUS_OK);
    EXPECT_EQ(statusOf("expired", "root.pem"), Ssl::CERTIFICATE_STATUS_EXPIRED);
    EXPECT_EQ(statusOf("server", "root.pem", 1, nullptr, false), Ssl::CERTIFICATE_STATUS_UNTRUSTED_CHAIN);
    EXPECT_EQ(statusOf("selfsigned", "root.pem"), Ssl::CERTIFICATE_STATUS_SELF_SIGNED);
    // A trusted intermediate ends the chain only when partial chains are allowed.
    EXPECT_EQ(statusOf("server", "int.pem", 1), Ssl::CERTIFICATE_STATUS_ISSUER_NOT_FOUND);
    EXPECT_EQ(statusOf("server", "int.pem", 1 | 4), Ssl::CERTIFICATE_STATUS_OK);
}

TEST_F(ChainCheckTest, ExpectedIdentityAndPurposeTakePart)
{
    Ssl::VerifyParameters server_purpose;
    server_purpose.purpose = 2;
    // The purpose value reaches set_verify through VerifyParameters. A certificate limited to
    // client use fails it, while the server certificate passes the same setting.
    EXPECT_EQ(statusOf("clientonly", "root.pem", 1, &server_purpose), Ssl::CERTIFICATE_STATUS_WRONG_PURPOSE);
    EXPECT_EQ(statusOf("server", "root.pem", 1, &server_purpose), Ssl::CERTIFICATE_STATUS_OK);

    Ssl::VerifyParameters other_host;
    // 16 is the length of "other.test.local". The pointer and length pair is not NUL-terminated by
    // contract, so the length must be exact.
    other_host.host_name = CharArrayPointer{"other.test.local", 16};
    // A host mismatch has no status of its own and comes back as OTHER. The certificate made for
    // the other name passes on the next line.
    EXPECT_EQ(statusOf("server", "root.pem", 1, &other_host), Ssl::CERTIFICATE_STATUS_OTHER);
    EXPECT_EQ(statusOf("other", "root.pem", 1, &other_host), Ssl::CERTIFICATE_STATUS_OK);
}

TEST_F(ChainCheckTest, RevokedLeafFoundByCrl)
{
    SSL_CTX* context = Ssl::createSSL_CTX();
    ASSERT_TRUE(Ssl::set_verify(context, 1, pki().path("root+crl.pem").c_str(), nullptr));
    // CRL checking is switched on directly on the context's store after set_verify has loaded
    // root+crl.pem. A revoked leaf then also reports OTHER, while the unrevoked server leaf still
    // passes.
    X509_STORE_set_flags(SSL_CTX_get_cert_store(context), X509_V_FLAG_CRL_CHECK);
    X509* revoked = loadCertificate(pki().path("revoked.pem"));
    X509* server = loadCertificate(pki().path("server.pem"));
    // The braced list builds a temporary vector holding only the fixture's intermediate.
    EXPECT_EQ(Ssl::validate_certificate(revoked, {intermediate}, context), Ssl::CERTIFICATE_STATUS_OTHER);
    EXPECT_EQ(Ssl::validate_certificate(server, {intermediate}, context), Ssl::CERTIFICATE_STATUS_OK);
    X509_free(revoked);
    X509_free(server);
    SSL_CTX_free(context);
}

TEST(CertificateStatus, LibraryErrorsMapToStatuses)
{
    // Each pair is a library error number and the status number expected for it. They are compared
    // as plain ints, so the table pins the numeric mapping itself, including numbers outside the
    // contiguous run.
    const std::pair<int, int> table[] = {
        {0, 0},   {2, 5},   {3, 21},  {4, 6},   {5, 21},  {6, 7},   {7, 8},   {8, 21},  {9, 10},  {10, 9},
        {11, 21}, {12, 21}, {13, 11}, {14, 12}, {15, 21}, {16, 21}, {17, 21}, {18, 4},  {19, 14}, {20, 14},
        {21, 21}, {22, 19}, {23, 21}, {24, 16}, {25, 21}, {26, 15}, {27, 18}, {28, 17}, {1, 21},  {62, 21}, {79, 16},
    };
    for (const auto& [error, status] : table)
        EXPECT_EQ(Ssl::certificateStatusFromError(error), status) << "library error " << error;
}

TEST(CertificateStatus, PeerWithoutCertificate)
{
    // pki() is called and its result dropped, so whatever it prepares is in place before
    // createSsl.
    zq_ssl_test::pki();
    SSL* connection = Ssl::createSsl(nullptr);
    ASSERT_NE(connection, nullptr);
    // A fresh connection that never ran a handshake has no peer certificate to validate.
    EXPECT_EQ(Ssl::validate_peer_certificate(connection), Ssl::CERTIFICATE_STATUS_NO_PEER_CERTIFICATE);
    SSL_free(connection);
}
} // namespace
