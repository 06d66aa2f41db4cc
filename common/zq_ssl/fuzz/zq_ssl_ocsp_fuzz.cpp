// Arbitrary bytes as a stapled OCSP response for a fixed leaf and issuer.
#include "common/zq_ssl/zq_ssl_checks.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>

namespace
{
#include "zq_ssl_ocsp_fuzz_certs.inc"

X509* fromPem(const char* pem)
{
    BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(strlen(pem)));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return certificate;
}

struct Fixture
{
    Fixture() : issuer(fromPem(kIssuerPem)), leaf(fromPem(kLeafPem)), chain(sk_X509_new_null()), store(X509_STORE_new())
    {
        sk_X509_push(chain, leaf);
        sk_X509_push(chain, issuer);
        X509_STORE_add_cert(store, issuer);
        // Every verdict prints a line; libFuzzer reports on standard error.
        freopen("/dev/null", "w", stdout);
    }

    X509* issuer;
    X509* leaf;
    STACK_OF(X509) * chain;
    X509_STORE* store;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    Ssl::checkStapledResponse(data, static_cast<long>(size), fixture.leaf, fixture.chain, fixture.store, nullptr,
                              "/CN=fuzz.test");
    ERR_clear_error();
    return 0;
}
