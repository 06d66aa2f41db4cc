// The low-level SHA-1 calls: an HMAC through EVP allocates twice per message and
// costs about half again as much, too slow for the connectivity-check path. OpenSSL 3
// marks these calls deprecated, so this unit alone builds without that warning.
#include "protocols/ice/stun_digest.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace Stun {

namespace {

constexpr uint32_t kBlock = 64;

const uint8_t kZeros[kBlock] = {};

} // namespace

void hmacSha1(const uint8_t* key, uint32_t key_length, const uint8_t* head, uint32_t head_length,
              const uint8_t* body, uint32_t body_length, uint32_t zero_bytes, uint8_t digest[20])
{
    uint8_t block_key[kBlock] = {};
    if (key_length > kBlock)
        SHA1(key, key_length, block_key);
    else if (key_length != 0)
        memcpy(block_key, key, key_length);

    uint8_t pad[kBlock];
    for (uint32_t i = 0; i < kBlock; i++)
        pad[i] = block_key[i] ^ 0x36;
    SHA_CTX context;
    SHA1_Init(&context);
    SHA1_Update(&context, pad, kBlock);
    if (head_length != 0)
        SHA1_Update(&context, head, head_length);
    if (body_length != 0)
        SHA1_Update(&context, body, body_length);
    while (zero_bytes != 0) {
        const uint32_t n = zero_bytes < kBlock ? zero_bytes : kBlock;
        SHA1_Update(&context, kZeros, n);
        zero_bytes -= n;
    }
    uint8_t inner[SHA_DIGEST_LENGTH];
    SHA1_Final(inner, &context);

    for (uint32_t i = 0; i < kBlock; i++)
        pad[i] = block_key[i] ^ 0x5C;
    SHA1_Init(&context);
    SHA1_Update(&context, pad, kBlock);
    SHA1_Update(&context, inner, sizeof(inner));
    SHA1_Final(digest, &context);
    OPENSSL_cleanse(block_key, sizeof(block_key));
    OPENSSL_cleanse(pad, sizeof(pad));
}

bool digestsEqual(const uint8_t* a, const uint8_t* b, uint32_t length)
{
    return CRYPTO_memcmp(a, b, length) == 0;
}

} // namespace Stun
