#pragma once

// Streaming MD5 (RFC 1321) over a caller-owned context; nothing is allocated.
// Used only where a protocol demands MD5.

#include <cstddef>
#include <cstdint>

struct zq_md5_ctx_t
{
    uint32_t lo;  // low 29 bits of the byte count
    uint32_t hi;  // byte count >> 29
    uint32_t a, b, c, d;
    uint8_t buffer[64];  // pending partial block
    uint32_t block[16];  // words of the block being processed
};

void zq_MD5_Init(zq_md5_ctx_t* ctx);
void zq_MD5_Update(zq_md5_ctx_t* ctx, const void* data, size_t length);
// Writes the digest and clears the context; initialise it again before reuse.
void zq_MD5_Final(uint8_t digest[16], zq_md5_ctx_t* ctx);
