// Thin wrappers over the TLS library for callers that must not depend on its
// version: handshake digest, cipher contexts and references. The digest and
// HMAC context helpers live in zq_ssl_digest.h, referenceX509 in
// zq_ssl_x509_wrapper.h.
#pragma once

#include "common/zq_ssl/zq_ssl_digest.h"
#include "common/zq_ssl/zq_ssl_x509_wrapper.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

// The digest named by the current cipher suite's handshake digest; null
// before a suite is agreed.
const EVP_MD* getHandshakeDigest(SSL* connection);
EVP_CIPHER_CTX* createEVP_CIPHER_CTX();
void freeEVP_CIPHER_CTX(EVP_CIPHER_CTX* context);
void resetEVP_CIPHER_CTX(EVP_CIPHER_CTX* context);
void referenceSSL_CTX(SSL_CTX* context);

// The same for C callers.
extern "C" {
EVP_MD_CTX* c_createEVP_MD_CTX();
void c_freeEVP_MD_CTX(EVP_MD_CTX* context);
EVP_CIPHER_CTX* c_createEVP_CIPHER_CTX();
void c_freeEVP_CIPHER_CTX(EVP_CIPHER_CTX* context);
void c_resetEVP_CIPHER_CTX(EVP_CIPHER_CTX* context);
}
