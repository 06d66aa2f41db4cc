/*
 * Exercises checkStapledResponse, the check of an OCSP response stapled by a peer, using responses
 * signed in memory. makeResponse builds and DER-encodes a basic response about one certificate,
 * with a chosen status, signer and times. The fixture loads the leaf, intermediate, root and an
 * unrelated self-signed pair, and builds a leaf-then-intermediate peer chain and a store trusting
 * the root. check() passes a response, a chain and an optional bundle path together with the leaf
 * and the expected subject. Tests compare the verdict, 1 to pass and 0 to fail, and the line
 * printed to stdout.
 */
#include "test_pki.h"
#include "test_processes.h"

#include "common/zq_ssl/zq_ssl_checks.h"

#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>

#include <ctime>
#include <string>
#include <vector>

namespace
{
using namespace zq_ssl_test;

// Returns nullptr when the file cannot be opened or holds no readable key; the caller frees the
// key.
EVP_PKEY* loadKey(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    EVP_PKEY* key = file != nullptr ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr)
        fclose(file);
    return key;
}

// A signed basic response about one certificate, made in memory so that its
// times can lie in the past.
std::vector<unsigned char> makeResponse(X509* subject, X509* issuer, X509* signer, EVP_PKEY* signer_key, int status,
                                        long this_update_offset, long next_update_offset)
{
    // The offsets are seconds from now, so negative values put a time in the past.
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, subject, issuer);
    OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
    ASN1_TIME* this_update = X509_gmtime_adj(nullptr, this_update_offset);
    ASN1_TIME* next_update = X509_gmtime_adj(nullptr, next_update_offset);
    // The revocation time, a day ago, is passed only when the status is REVOKED.
    ASN1_TIME* revoked_at = X509_gmtime_adj(nullptr, -86400);
    OCSP_basic_add1_status(basic, id, status, OCSP_REVOKED_STATUS_KEYCOMPROMISE,
                           status == V_OCSP_CERTSTATUS_REVOKED ? revoked_at : nullptr, this_update, next_update);
    // Flags 0 keep the signer's certificate inside the response, so the checker receives it
    // without the peer chain.
    OCSP_basic_sign(basic, signer, signer_key, EVP_sha256(), nullptr, 0);
    OCSP_RESPONSE* response = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
    unsigned char* der = nullptr;
    const int length = i2d_OCSP_RESPONSE(response, &der);
    // A failed encoding (length 0 or less) yields an empty vector. The DER buffer comes from i2d
    // and is freed right after the copy.
    std::vector<unsigned char> bytes(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    OCSP_RESPONSE_free(response);
    ASN1_TIME_free(this_update);
    ASN1_TIME_free(next_update);
    ASN1_TIME_free(revoked_at);
    // Everything built here is freed, and only the encoded bytes leave the function.
    OCSP_BASICRESP_free(basic);
    OCSP_CERTID_free(id);
    return bytes;
}

class StapledCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const Pki& p = pki();
        leaf = loadCertificate(p.path("server.pem"));
        other = loadCertificate(p.path("other.pem"));
        issuer = loadCertificate(p.path("int.pem"));
        root = loadCertificate(p.path("root.pem"));
        issuer_key = loadKey(p.path("int.key"));
        stranger = loadCertificate(p.path("selfsigned.pem"));
        stranger_key = loadKey(p.path("selfsigned.key"));
        // The stack holds the leaf and issuer pointers without references of its own, so TearDown
        // frees the stack with sk_X509_free and the certificates separately.
        chain = sk_X509_new_null();
        sk_X509_push(chain, leaf);
        sk_X509_push(chain, issuer);
        store = X509_STORE_new();
        // The store keeps its own reference to the root, so freeing root in TearDown leaves the
        // store valid until it is freed first.
        X509_STORE_add_cert(store, root);
    }
    void TearDown() override
    {
        sk_X509_free(chain);
        X509_STORE_free(store);
        for (X509* certificate : {leaf, other, issuer, root, stranger})
            X509_free(certificate);
        EVP_PKEY_free(issuer_key);
        EVP_PKEY_free(stranger_key);
    }

    int check(const std::vector<unsigned char>& response, STACK_OF(X509) * peer_chain, const char* bundle = nullptr)
    {
        // The expected subject is what appears in the printed pass, revoked and unknown messages.
        return Ssl::checkStapledResponse(response.data(), static_cast<long>(response.size()), leaf, peer_chain,
                                         store, bundle, "/CN=server.test.local");
    }

    X509* leaf = nullptr;
    X509* other = nullptr;
    X509* issuer = nullptr;
    X509* root = nullptr;
    X509* stranger = nullptr;
    EVP_PKEY* issuer_key = nullptr;
    EVP_PKEY* stranger_key = nullptr;
    STACK_OF(X509)* chain = nullptr;
    X509_STORE* store = nullptr;
};

TEST_F(StapledCheckTest, Verdicts)
{
    struct Case
    {
        const char* what;
        std::vector<unsigned char> response;
        int verdict;
        const char* message;
    } cases[] = {
        {"fresh good", makeResponse(leaf, issuer, issuer, issuer_key, V_OCSP_CERTSTATUS_GOOD, 0, 600), 1,
         "OCSP check passed: subject = /CN=server.test.local"},
        {"revoked", makeResponse(leaf, issuer, issuer, issuer_key, V_OCSP_CERTSTATUS_REVOKED, 0, 600), 0,
         "OCSP certficate revoked: subject = /CN=server.test.local"},
        {"unknown", makeResponse(leaf, issuer, issuer, issuer_key, V_OCSP_CERTSTATUS_UNKNOWN, 0, 600), 0,
         "OCSP certificate status unknown: subject = /CN=server.test.local"},
        // Older than an hour, though not yet at its next update.
        {"stale", makeResponse(leaf, issuer, issuer, issuer_key, V_OCSP_CERTSTATUS_GOOD, -7200, 600), 0,
         "OCSP failed validity check: "},
        {"expired", makeResponse(leaf, issuer, issuer, issuer_key, V_OCSP_CERTSTATUS_GOOD, -600, -300), 0,
         "OCSP failed validity check: "},
        {"another certificate", makeResponse(other, issuer, issuer, issuer_key, V_OCSP_CERTSTATUS_GOOD, 0, 600), 0,
         "OCSP failed to get status: "},
        {"untrusted signer", makeResponse(leaf, issuer, stranger, stranger_key, V_OCSP_CERTSTATUS_GOOD, 0, 600), 0,
         "OCSP basic check failed: "},
        {"not a response", {0x30, 0x03, 0x02, 0x01, 0x00}, 0, "OCSP response parse error: "},
    };
    for (const Case& c : cases)
    {
        testing::internal::CaptureStdout();
        // Output is captured per case, so each search sees only that case's message.
        EXPECT_EQ(check(c.response, chain), c.verdict) << c.what;
        fflush(stdout);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(c.message), std::string::npos) << c.what << ": " << printed;
    }
}

TEST_F(StapledCheckTest, TrustFromBundleFileOrContextStore)
{
    const std::vector<unsigned char> good =
        makeResponse(leaf, issuer, issuer, issuer_key, V_OCSP_CERTSTATUS_GOOD, 0, 600);
    // With root.pem as the bundle, trust comes from that file instead of the fixture's store.
    EXPECT_EQ(check(good, chain, pki().path("root.pem").c_str()), 1);
    // The bundle replaces the context's store for this check.
    EXPECT_EQ(check(good, chain, pki().path("selfsigned.pem").c_str()), 0);
    testing::internal::CaptureStdout();
    // A bundle that cannot be opened fails the check and prints the open failure.
    EXPECT_EQ(check(good, chain, "/nonexistent/bundle.pem"), 0);
    fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to open file"), std::string::npos);
    // The context's store is untouched and still serves.
    EXPECT_EQ(check(good, chain), 1);
}

TEST_F(StapledCheckTest, IssuerMustBeInPeerChain)
{
    const std::vector<unsigned char> good =
        makeResponse(leaf, issuer, issuer, issuer_key, V_OCSP_CERTSTATUS_GOOD, 0, 600);
    STACK_OF(X509)* leaf_only = sk_X509_new_null();
    // Only the leaf is in this chain, so the issuer lookup has nothing to find.
    sk_X509_push(leaf_only, leaf);
    // The signer travels in the response, so only the issuer lookup fails.
    testing::internal::CaptureStdout();
    EXPECT_EQ(check(good, leaf_only), 0);
    fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("failed to find issuer for /CN=ZQ Test Intermediate"), std::string::npos) << printed;
    sk_X509_free(leaf_only);
}
} // namespace
