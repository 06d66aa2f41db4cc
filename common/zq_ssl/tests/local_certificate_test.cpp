// The groups are checked with the DH calls OpenSSL 3 marks as deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "test_pki.h"
#include "test_processes.h"

#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_ssl/zq_ssl_checks.h"
#include "common/zq_ssl/zq_ssl_dh.h"
#include "common/zq_ssl/zq_ssl_digest.h"
#include "common/zq_ssl/zq_ssl_x509_wrapper.h"
#include "common/zq_environment/tests/environment_test_support.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dh.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>

namespace
{
using namespace zq_ssl_test;

// Runs a check in a child process (start-up runs once per process); the
// child's exit status is the number of failed expectations (201: not run,
// another thread was still running).
int inChild(const std::string& directory, const std::function<int()>& check)
{
    // fork copies only the calling thread, so a child is started only when becomes_single_threaded
    // reports true. Otherwise 201 comes back without forking.
    if (!becomes_single_threaded())
        return 201;
    // Flushing first keeps buffered output from being written twice, once by each process.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0)
    {
        // 100 marks a child that could not enter the directory, so no start-up ran there.
        if (chdir(directory.c_str()) != 0)
            _exit(100);
        const int failures = check();
        fflush(stdout);
        // _exit skips the atexit handlers and stdio state inherited from the test runner. Only the
        // low 8 bits of the count survive as the exit status.
        _exit(failures);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 200 when the child did not exit normally, for example on a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

std::string sha1Of(const std::string& pem_file)
{
    std::string output;
    runCommand({"openssl", "x509", "-in", pem_file, "-noout", "-fingerprint", "-sha1"}, &output);
    std::string hex;
    // If there is no '=', find returns npos and npos + 1 wraps to 0, so the whole output is
    // filtered. Keeping only lower-cased hex digits drops the colons between bytes.
    for (char c : output.substr(output.find('=') + 1))
        if (isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(tolower(c));
    return hex;
}

TEST(SslStartup, WorkingDirectoryFiles)
{
    const Pki& p = pki();
    // Start-up in this process used fixed names relative to the working directory.
    EXPECT_STREQ(Ssl::ca_bundle_path(), "cabundle.pem");
    EXPECT_STREQ(Ssl::crt_path(), "cacert.pem");
    EXPECT_STREQ(Ssl::key_path(), "privkey.pem");
    EXPECT_TRUE(Ssl::hasValidCertificate());
    X509* dtls = Ssl::getDtlsCertificate();
    ASSERT_NE(dtls, nullptr);
    // 41 bytes hold the 40 hex digits of a SHA-1 digest plus the terminating NUL.
    char fingerprint[41];
    Ssl::getSha1Fingerprint(dtls, fingerprint, sizeof(fingerprint));
    EXPECT_EQ(fingerprint, sha1Of(p.path("server.pem")));
    X509_free(dtls);

    // Empty directory: no bundle, no certificate.
    const std::string empty = p.root + "/empty";
    // mkdir -p also succeeds when the directory is left from an earlier run.
    runCommand({"mkdir", "-p", empty});
    EXPECT_EQ(inChild(empty, [] {
                  // Start-up runs in the child, whose working directory is now empty. Each
                  // comparison that is true counts as one failure.
                  Ssl::initialise(false, nullptr, false);
                  X509* dtls_certificate = Ssl::getDtlsCertificate();
                  const int failures = (Ssl::ca_bundle_path() != nullptr) + Ssl::hasValidCertificate() +
                                       (dtls_certificate != nullptr);
                  X509_free(dtls_certificate);
                  return failures;
              }),
              0);

    // A key that belongs to another certificate.
    const std::string mismatched = p.root + "/mismatched";
    runCommand({"mkdir", "-p", mismatched});
    // The certificate chain and the key belong to different certificates, and the bundle file
    // exists but holds no PEM.
    writeFile(mismatched + "/cacert.pem", readFile(p.path("server-chain.pem")));
    writeFile(mismatched + "/privkey.pem", readFile(p.path("other.key")));
    writeFile(mismatched + "/cabundle.pem", "not even PEM");
    EXPECT_EQ(inChild(mismatched, [] {
                  Ssl::initialise(true, nullptr, false);
                  SSL* dtls = Ssl::createDtls();
                  // The bundle path is still set because the file is present. The pair is not a
                  // valid certificate, and a DTLS object is still made but carries no certificate.
                  const int failures = (Ssl::ca_bundle_path() == nullptr) + Ssl::hasValidCertificate() +
                                       (dtls == nullptr || SSL_get_certificate(dtls) != nullptr);
                  SSL_free(dtls);
                  return failures;
              }),
              0);
}

TEST(SslStartup, GeneratedCertificate)
{
    const std::string empty = pki().root + "/generate";
    runCommand({"mkdir", "-p", empty});
    EXPECT_EQ(inChild(empty, [] {
                  Ssl::initialise(false, nullptr, false);
                  int failures = Ssl::hasValidCertificate();
                  const time_t before = time(nullptr);
                  // Before generation there is no valid certificate, and every step that does not
                  // hold adds one failure.
                  failures += !Ssl::generateCertificate("gen.test.local");
                  failures += !Ssl::hasValidCertificate();
                  X509* certificate = Ssl::getDtlsCertificate();
                  if (certificate == nullptr)
                      return failures + 1;
                  // The generated certificate must be signed with SHA-256 with RSA and name the
                  // requested host in its common name.
                  failures += X509_get_signature_nid(certificate) != NID_sha256WithRSAEncryption;
                  failures += Ssl::validate_cname("gen.test.local", certificate) != Ssl::NAME_CHECK_MATCH;
                  // Valid for five days from now (an equal time compares as earlier).
                  time_t expected = before + 432000 - 1;
                  failures += X509_cmp_time(X509_get0_notAfter(certificate), &expected) < 0;
                  expected += 6;
                  failures += X509_cmp_time(X509_get0_notAfter(certificate), &expected) > 0;
                  // A random serial, not a fixed 1.
                  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
                  // Fewer than 64 significant bits counts as a failure, which rules out small
                  // fixed serials.
                  failures += BN_num_bits(serial) < 64;
                  BN_free(serial);
                  X509_free(certificate);
                  return failures;
              }),
              0);
}

TEST(SslPem, RoundTripAndRefusals)
{
    const Pki& p = pki();
    const std::string pem = readFile(p.path("server-chain.pem"));
    // Read from a chain file, readX509 yields the first certificate, and writing it back
    // reproduces server.pem exactly.
    X509* first = Ssl::readX509(pem.data(), pem.size());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Ssl::writeX509(first), readFile(p.path("server.pem")));
    X509_free(first);
    EXPECT_EQ(Ssl::readX509("garbage", 7), nullptr);
    // A null certificate writes as an empty string rather than failing.
    EXPECT_EQ(Ssl::writeX509(nullptr), "");

    // Only RSA keys are read; the PKI's keys are EC.
    const std::string ec_key = readFile(p.path("server.key"));
    EXPECT_EQ(Ssl::readPrivateKey(ec_key.data(), ec_key.size()), nullptr);
    std::string rsa_key;
    // An RSA key is generated at test time because the PKI's own keys are EC.
    ASSERT_EQ(runCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                          p.path("rsa.key")}),
              0);
    rsa_key = readFile(p.path("rsa.key"));
    EVP_PKEY* key = Ssl::readPrivateKey(rsa_key.data(), rsa_key.size());
    EXPECT_NE(key, nullptr);
    EVP_PKEY_free(key);
}

TEST(SslFingerprint, BufferSizesAndPairs)
{
    const Pki& p = pki();
    X509* certificate = loadCertificate(p.path("other.pem"));
    char small[40];
    // Filling with 'x' shows whether anything was written. 40 bytes leave no room for the NUL, so
    // the call only prints its message.
    memset(small, 'x', sizeof(small));
    testing::internal::CaptureStdout();
    Ssl::getSha1Fingerprint(certificate, small, sizeof(small));
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Insufficient length of buffer to write SHA1 hex fingerprint");
    EXPECT_EQ(small[0], 'x');
    char exact[41];
    Ssl::getSha1Fingerprint(certificate, exact, sizeof(exact));
    EXPECT_EQ(std::string(exact), sha1Of(p.path("other.pem")));

    // A pair made from a null key and a certificate still yields the certificate's fingerprint. A
    // copy shares the same certificate pointer, and a null certificate gives an empty fingerprint.
    Ssl::KeyCertificatePair pair(nullptr, certificate);
    EXPECT_STREQ(pair.getFingerprint(), exact);
    Ssl::KeyCertificatePair copy(pair);
    EXPECT_STREQ(copy.getFingerprint(), exact);
    EXPECT_EQ(copy.certificate(), certificate);
    Ssl::KeyCertificatePair empty(nullptr, nullptr);
    EXPECT_STREQ(empty.getFingerprint(), "");

    // The local pair is the default context's certificate and key.
    const Ssl::KeyCertificatePair local = Ssl::getPrivateKeyAndCert();
    ASSERT_NE(local.key(), nullptr);
    EXPECT_EQ(std::string(local.getFingerprint()), sha1Of(p.path("server.pem")));
    X509_free(certificate);
}

TEST(SslX509Wrapper, ReferencesFollowCopies)
{
    X509* certificate = loadCertificate(pki().path("server.pem"));
    {
        // reference() adds a reference of its own, copies add more, and the moved-from copy is
        // left empty and tests false.
        Ssl::X509Wrapper wrapper = Ssl::X509Wrapper::reference(certificate);
        Ssl::X509Wrapper copy = wrapper;
        Ssl::X509Wrapper moved = std::move(copy);
        EXPECT_EQ(moved.get(), certificate);
        EXPECT_FALSE(copy);
        Ssl::X509Wrapper assigned;
        assigned = wrapper;
        EXPECT_TRUE(assigned);
    }
    // Every wrapper released its own reference: ours is still good.
    EXPECT_NE(X509_get_subject_name(certificate), nullptr);
    // Because owner takes over the reference loaded above, the test frees nothing itself at the
    // end.
    Ssl::X509Wrapper owner(certificate); // takes over our reference
    EXPECT_EQ(owner.get(), certificate);
}

TEST(SslDiffieHellman, GroupsBySize)
{
    pki();
    // Each pair is the requested length and the group size expected back: 1024 and 0 both give
    // 2048, and the larger sizes are kept.
    for (const auto& [asked, bits] : {std::pair{1024, 2048}, std::pair{2048, 2048}, std::pair{3072, 3072},
                                      std::pair{4096, 4096}, std::pair{0, 2048}})
    {
        DH* group = Ssl::dhGroupForKeyLength(asked);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(DH_bits(group), bits);
        // A safe prime p = 2q + 1 with 2 generating the order-q subgroup.
        EXPECT_EQ(BN_mod_word(DH_get0_p(group), 24), 23u) << bits;
        if (bits == 2048)
            EXPECT_EQ(BN_check_prime(DH_get0_p(group), nullptr, nullptr), 1);
        // Both copies hold the same primes.
        DH* loaded = dh_params_for_key_length(asked);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(BN_cmp(DH_get0_p(group), DH_get0_p(loaded)), 0);
        EXPECT_TRUE(BN_is_word(DH_get0_g(group), 2));
    }
}

TEST(SslContexts, DtlsMaximumVersion)
{
    pki();
    SSL* before = Ssl::createDtls();
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(SSL_get_options(before) & SSL_OP_NO_DTLSv1_2, 0u);
    // The maximum version is process-wide and applies to DTLS objects created afterwards. "1.1"
    // leaves DTLS 1.2 allowed, and only "1.0" caps it.
    Ssl::setDtlsMaxVersion("1.1");
    SSL* unchanged = Ssl::createDtls();
    EXPECT_EQ(SSL_get_options(unchanged) & SSL_OP_NO_DTLSv1_2, 0u);
    Ssl::setDtlsMaxVersion("1.0");
    SSL* capped = Ssl::createDtls();
    EXPECT_NE(SSL_get_options(capped) & SSL_OP_NO_DTLSv1_2, 0u);
    // Setting "1.2" clears the cap again, so later DTLS objects in this process are uncapped.
    Ssl::setDtlsMaxVersion("1.2");
    SSL* restored = Ssl::createDtls();
    EXPECT_EQ(SSL_get_options(restored) & SSL_OP_NO_DTLSv1_2, 0u);
    for (SSL* s : {before, unchanged, capped, restored})
        SSL_free(s);
}

TEST(SslContexts, BundleExtraction)
{
    const Pki& p = pki();
    // The bundle holds the root followed by the intermediate, so extraction keeps file order:
    // index 1 is the intermediate.
    writeFile(p.path("bundle2.pem"), readFile(p.path("root.pem")) + readFile(p.path("int.pem")));
    const std::vector<X509*> certificates = Ssl::extract_certificates_from_bundle(1, p.path("bundle2.pem").c_str());
    ASSERT_EQ(certificates.size(), 2u);
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(certificates[1]), name, sizeof(name));
    EXPECT_STREQ(name, "/CN=ZQ Test Intermediate");
    // A missing file yields an empty vector rather than an error.
    EXPECT_TRUE(Ssl::extract_certificates_from_bundle(1, "/nonexistent.pem").empty());
}

TEST(SslDigest, Contexts)
{
    // Each create call must yield a context, and its matching free call releases it.
    EVP_MD_CTX* digest = createEVP_MD_CTX();
    EXPECT_NE(digest, nullptr);
    freeEVP_MD_CTX(digest);
    HMAC_CTX* hmac = createHMAC_CTX();
    EXPECT_NE(hmac, nullptr);
    freeHMAC_CTX(hmac);
}
} // namespace
