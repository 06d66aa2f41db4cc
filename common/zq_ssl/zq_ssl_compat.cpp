// OpenSSL 3 forms of calls that changed or became deprecated after 1.1.
#include "common/zq_ssl/zq_ssl_compat.h"

#include <openssl/bn.h>
#include <openssl/comp.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

namespace Ssl::compat
{
// Passing null asks about the default library context; the check reads the default properties, not
// which providers happen to be loaded.
bool fipsModeOn()
{
    return EVP_default_properties_is_fips_enabled(nullptr) == 1;
}

bool switchFipsModeOn()
{
    // The FIPS provider must be present before the default properties may ask for it.
    if (!OSSL_PROVIDER_available(nullptr, "fips") && OSSL_PROVIDER_load(nullptr, "fips") == nullptr)
        return false;
    // A provider loaded just above stays loaded even when this property change fails, and the
    // function then returns false.
    return EVP_default_properties_enable_fips(nullptr, 1) == 1;
}

X509* getPeerCertificate(const SSL* connection)
{
    return SSL_get1_peer_certificate(connection);
}

DH* makeDhGroup(const unsigned char* prime, size_t prime_length, unsigned char generator)
{
    DH* group = DH_new();
    if (group == nullptr)
        return nullptr;
    // The prime bytes are read as one big-endian unsigned number.
    BIGNUM* p = BN_bin2bn(prime, static_cast<int>(prime_length), nullptr);
    // The single generator byte becomes a one-byte big-endian number, so a generator of 2 becomes
    // the BIGNUM 2.
    BIGNUM* g = BN_bin2bn(&generator, 1, nullptr);
    // On success DH_set0_pqg takes over p and g, so they are freed with the group; q stays unset.
    if (p == nullptr || g == nullptr || DH_set0_pqg(group, p, nullptr, g) != 1)
    {
        // If DH_set0_pqg refuses, it has not taken p and g, so both are freed here; BN_free
        // accepts null, so a failed conversion of either number takes the same path.
        BN_free(p);
        BN_free(g);
        DH_free(group);
        return nullptr;
    }
    return group;
}

void setTmpDhCallback(SSL_CTX* context, DH* (*callback)(SSL*, int, int))
{
    SSL_CTX_set_tmp_dh_callback(context, callback);
}

bool setGroupsList(SSL_CTX* context, const char* groups)
{
    return SSL_CTX_set1_groups_list(context, groups) == 1;
}

bool addZlibCompression()
{
    COMP_METHOD* zlib = COMP_zlib();
    // Both a null method and one of type NID_undef count as zlib being unavailable.
    if (zlib == nullptr || COMP_get_type(zlib) == NID_undef)
        return false;
    // SSL_COMP_add_compression_method reports success with 0, unlike the calls here that return 1.
    return SSL_COMP_add_compression_method(1, zlib) == 0;
}

HMAC_CTX* newHmacContext()
{
    return HMAC_CTX_new();
}

void freeHmacContext(HMAC_CTX* context)
{
    HMAC_CTX_free(context);
}

bool hmacInit(HMAC_CTX* context, const void* key, int key_length, const EVP_MD* digest)
{
    return HMAC_Init_ex(context, key, key_length, digest, nullptr) == 1;
}

bool hmacUpdate(HMAC_CTX* context, const unsigned char* data, size_t length)
{
    return HMAC_Update(context, data, length) == 1;
}

bool hmacFinal(HMAC_CTX* context, unsigned char* out, unsigned int* length)
{
    return HMAC_Final(context, out, length) == 1;
}

EVP_PKEY* evpKeyFromRsa(RSA* key)
{
    EVP_PKEY* wrapper = EVP_PKEY_new();
    if (wrapper == nullptr)
    {
        return nullptr;
    }
    // On failure only the wrapper is freed; the caller's own reference on the RSA key is left as
    // it was.
    if (EVP_PKEY_set1_RSA(wrapper, key) != 1)
    {
        EVP_PKEY_free(wrapper);
        return nullptr;
    }
    return wrapper;
}
} // namespace Ssl::compat
