/*
 * Thin wrappers that create and free digest and HMAC contexts, with the HMAC ones passed through
 * the compat layer.
 */
#include "common/zq_ssl/zq_ssl_digest.h"

#include "common/zq_ssl/zq_ssl_compat.h"

EVP_MD_CTX* createEVP_MD_CTX()
{
    return EVP_MD_CTX_new();
}

void freeEVP_MD_CTX(EVP_MD_CTX* context)
{
    EVP_MD_CTX_free(context);
}

HMAC_CTX* createHMAC_CTX()
{
    return Ssl::compat::newHmacContext();
}

void freeHMAC_CTX(HMAC_CTX* context)
{
    Ssl::compat::freeHmacContext(context);
}
