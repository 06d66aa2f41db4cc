/*
 * These functions forward to the TLS library's cipher-context, handshake-digest and
 * context-reference calls. The extern "C" functions pass straight through to the C++ wrappers,
 * including the digest-context helpers declared with the digest code.
 */
#include "common/zq_ssl/zq_dtls_srtp_shims.h"

const EVP_MD* getHandshakeDigest(SSL* connection)
{
    // A null connection, or one with no agreed cipher, gives null instead of passing null into the
    // library.
    const SSL_CIPHER* cipher = connection != nullptr ? SSL_get_current_cipher(connection) : nullptr;
    return cipher != nullptr ? SSL_CIPHER_get_handshake_digest(cipher) : nullptr;
}

EVP_CIPHER_CTX* createEVP_CIPHER_CTX()
{
    return EVP_CIPHER_CTX_new();
}

void freeEVP_CIPHER_CTX(EVP_CIPHER_CTX* context)
{
    EVP_CIPHER_CTX_free(context);
}

void resetEVP_CIPHER_CTX(EVP_CIPHER_CTX* context)
{
    EVP_CIPHER_CTX_reset(context);
}

void referenceSSL_CTX(SSL_CTX* context)
{
    // Null is ignored; otherwise the caller holds one more reference and must release it with its
    // own SSL_CTX_free.
    if (context != nullptr)
        SSL_CTX_up_ref(context);
}

extern "C" {
EVP_MD_CTX* c_createEVP_MD_CTX()
{
    return createEVP_MD_CTX();
}

void c_freeEVP_MD_CTX(EVP_MD_CTX* context)
{
    freeEVP_MD_CTX(context);
}

EVP_CIPHER_CTX* c_createEVP_CIPHER_CTX()
{
    return createEVP_CIPHER_CTX();
}

void c_freeEVP_CIPHER_CTX(EVP_CIPHER_CTX* context)
{
    freeEVP_CIPHER_CTX(context);
}

void c_resetEVP_CIPHER_CTX(EVP_CIPHER_CTX* context)
{
    resetEVP_CIPHER_CTX(context);
}
}
