// The one place that knows the TLS library's version-specific calls.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

namespace Ssl::compat
{
// FIPS mode through the provider API.
bool fipsModeOn();
bool switchFipsModeOn();
// The peer's certificate with one reference for the caller, or null.
X509* getPeerCertificate(const SSL* connection);
// A group from a big-endian prime and a one-byte generator; null on failure.
DH* makeDhGroup(const unsigned char* prime, size_t prime_length, unsigned char generator);
void setTmpDhCallback(SSL_CTX* context, DH* (*callback)(SSL*, int, int));
// Limits key exchange to the named groups ("P-256"); what a temporary ECDH
// key did before OpenSSL 3. False when the library refuses the list.
bool setGroupsList(SSL_CTX* context, const char* groups);
// Registers zlib as compression method 1; false when the library refuses.
bool addZlibCompression();
HMAC_CTX* newHmacContext();
void freeHmacContext(HMAC_CTX* context);
// Keyed HMAC in three steps over a context from newHmacContext; false when
// the library refuses a step.
bool hmacInit(HMAC_CTX* context, const void* key, int key_length, const EVP_MD* digest);
bool hmacUpdate(HMAC_CTX* context, const unsigned char* data, size_t length);
bool hmacFinal(HMAC_CTX* context, unsigned char* out, unsigned int* length);
// A new EVP key sharing the RSA key (one more reference on it); the caller
// frees it with EVP_PKEY_free. Null on failure.
EVP_PKEY* evpKeyFromRsa(RSA* key);
} // namespace Ssl::compat
