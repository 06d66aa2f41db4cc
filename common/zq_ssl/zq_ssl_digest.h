// Digest and HMAC context helpers for the web gateway's token code.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

EVP_MD_CTX* createEVP_MD_CTX();
void freeEVP_MD_CTX(EVP_MD_CTX* context);
HMAC_CTX* createHMAC_CTX();
void freeHMAC_CTX(HMAC_CTX* context);
