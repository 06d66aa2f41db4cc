/*
 * Computes MD5 in a caller-owned context. zq_MD5_Init loads the starting chaining values and
 * zeroes the byte count. zq_MD5_Update gathers input into 64-byte blocks and hands each full block
 * to md5_blocks. zq_MD5_Final pads the last block with the bit length and writes the digest. The
 * byte count in lo and hi also tells Update and Final how many bytes wait in buffer, so the three
 * must run in that order on one context. md5_blocks reads words byte by byte, so input needs no
 * alignment and host byte order does not matter.
 */
#include "common/data_structures/zq_md5.h"

#include <cstring>

namespace {

// s must be 1 to 31, because a shift by 32 is undefined; every step below uses 4 to 23.
inline uint32_t rotl(uint32_t x, unsigned s)
{
    return (x << s) | (x >> (32 - s));
}

// Picks bits of y where x has a 1 and bits of z elsewhere, with one operation fewer than the
// and-or form.
inline uint32_t round_f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Picks bits of x where z has a 1 and bits of y elsewhere.
inline uint32_t round_g(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t round_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t round_i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Expands to three statements, so it may only stand as a whole statement, as every use here does;
// a becomes b + rotl(a + f(b, c, d) + x + t, s).
#define ZQ_MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (t);    \
    (a) = rotl((a), (s));                   \
    (a) += (b)

// Processes whole 64-byte blocks; returns the pointer behind the last one.
const uint8_t* md5_blocks(zq_md5_ctx_t* ctx, const uint8_t* p, size_t length)
{
    // Works on local copies and writes the chaining values back once, after all blocks.
    uint32_t a = ctx->a;
    uint32_t b = ctx->b;
    uint32_t c = ctx->c;
    uint32_t d = ctx->d;
    uint32_t* x = ctx->block;

    // A do-while runs at least once, so length must be a nonzero multiple of 64; every caller
    // passes 64, or length rounded down to 64 when it is at least 64.
    do {
        // Values from before this block, added back after the 64 steps.
        const uint32_t sa = a;
        const uint32_t sb = b;
        const uint32_t sc = c;
        const uint32_t sd = d;
        // Each word is little-endian: bytes 1, 0, 0, 0 give the word 1.
        for (unsigned i = 0; i < 16; i++) {
            x[i] = static_cast<uint32_t>(p[i * 4]) | (static_cast<uint32_t>(p[i * 4 + 1]) << 8) |
                   (static_cast<uint32_t>(p[i * 4 + 2]) << 16) | (static_cast<uint32_t>(p[i * 4 + 3]) << 24);
        }

        // Four rounds of 16 steps follow; from step to step the roles of a to d shift, and each
        // round takes the sixteen words in its own order.
        ZQ_MD5_STEP(round_f, a, b, c, d, x[0], 0xd76aa478, 7);
        ZQ_MD5_STEP(round_f, d, a, b, c, x[1], 0xe8c7b756, 12);
        ZQ_MD5_STEP(round_f, c, d, a, b, x[2], 0x242070db, 17);
        ZQ_MD5_STEP(round_f, b, c, d, a, x[3], 0xc1bdceee, 22);
        ZQ_MD5_STEP(round_f, a, b, c, d, x[4], 0xf57c0faf, 7);
        ZQ_MD5_STEP(round_f, d, a, b, c, x[5], 0x4787c62a, 12);
        ZQ_MD5_STEP(round_f, c, d, a, b, x[6], 0xa8304613, 17);
        ZQ_MD5_STEP(round_f, b, c, d, a, x[7], 0xfd469501, 22);
        ZQ_MD5_STEP(round_f, a, b, c, d, x[8], 0x698098d8, 7);
        ZQ_MD5_STEP(round_f, d, a, b, c, x[9], 0x8b44f7af, 12);
        ZQ_MD5_STEP(round_f, c, d, a, b, x[10], 0xffff5bb1, 17);
        ZQ_MD5_STEP(round_f, b, c, d, a, x[11], 0x895cd7be, 22);
        ZQ_MD5_STEP(round_f, a, b, c, d, x[12], 0x6b901122, 7);
        ZQ_MD5_STEP(round_f, d, a, b, c, x[13], 0xfd987193, 12);
        ZQ_MD5_STEP(round_f, c, d, a, b, x[14], 0xa679438e, 17);
        ZQ_MD5_STEP(round_f, b, c, d, a, x[15], 0x49b40821, 22);

        ZQ_MD5_STEP(round_g, a, b, c, d, x[1], 0xf61e2562, 5);
        ZQ_MD5_STEP(round_g, d, a, b, c, x[6], 0xc040b340, 9);
        ZQ_MD5_STEP(round_g, c, d, a, b, x[11], 0x265e5a51, 14);
        ZQ_MD5_STEP(round_g, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        ZQ_MD5_STEP(round_g, a, b, c, d, x[5], 0xd62f105d, 5);
        ZQ_MD5_STEP(round_g, d, a, b, c, x[10], 0x02441453, 9);
        ZQ_MD5_STEP(round_g, c, d, a, b, x[15], 0xd8a1e681, 14);
        ZQ_MD5_STEP(round_g, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        ZQ_MD5_STEP(round_g, a, b, c, d, x[9], 0x21e1cde6, 5);
        ZQ_MD5_STEP(round_g, d, a, b, c, x[14], 0xc33707d6, 9);
        ZQ_MD5_STEP(round_g, c, d, a, b, x[3], 0xf4d50d87, 14);
        ZQ_MD5_STEP(round_g, b, c, d, a, x[8], 0x455a14ed, 20);
        ZQ_MD5_STEP(round_g, a, b, c, d, x[13], 0xa9e3e905, 5);
        ZQ_MD5_STEP(round_g, d, a, b, c, x[2], 0xfcefa3f8, 9);
        ZQ_MD5_STEP(round_g, c, d, a, b, x[7], 0x676f02d9, 14);
        ZQ_MD5_STEP(round_g, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        ZQ_MD5_STEP(round_h, a, b, c, d, x[5], 0xfffa3942, 4);
        ZQ_MD5_STEP(round_h, d, a, b, c, x[8], 0x8771f681, 11);
        ZQ_MD5_STEP(round_h, c, d, a, b, x[11], 0x6d9d6122, 16);
        ZQ_MD5_STEP(round_h, b, c, d, a, x[14], 0xfde5380c, 23);
        ZQ_MD5_STEP(round_h, a, b, c, d, x[1], 0xa4beea44, 4);
        ZQ_MD5_STEP(round_h, d, a, b, c, x[4], 0x4bdecfa9, 11);
        ZQ_MD5_STEP(round_h, c, d, a, b, x[7], 0xf6bb4b60, 16);
        ZQ_MD5_STEP(round_h, b, c, d, a, x[10], 0xbebfbc70, 23);
        ZQ_MD5_STEP(round_h, a, b, c, d, x[13], 0x289b7ec6, 4);
        ZQ_MD5_STEP(round_h, d, a, b, c, x[0], 0xeaa127fa, 11);
        ZQ_MD5_STEP(round_h, c, d, a, b, x[3], 0xd4ef3085, 16);
        ZQ_MD5_STEP(round_h, b, c, d, a, x[6], 0x04881d05, 23);
        ZQ_MD5_STEP(round_h, a, b, c, d, x[9], 0xd9d4d039, 4);
        ZQ_MD5_STEP(round_h, d, a, b, c, x[12], 0xe6db99e5, 11);
        ZQ_MD5_STEP(round_h, c, d, a, b, x[15], 0x1fa27cf8, 16);
        ZQ_MD5_STEP(round_h, b, c, d, a, x[2], 0xc4ac5665, 23);

        ZQ_MD5_STEP(round_i, a, b, c, d, x[0], 0xf4292244, 6);
        ZQ_MD5_STEP(round_i, d, a, b, c, x[7], 0x432aff97, 10);
        ZQ_MD5_STEP(round_i, c, d, a, b, x[14], 0xab9423a7, 15);
        ZQ_MD5_STEP(round_i, b, c, d, a, x[5], 0xfc93a039, 21);
        ZQ_MD5_STEP(round_i, a, b, c, d, x[12], 0x655b59c3, 6);
        ZQ_MD5_STEP(round_i, d, a, b, c, x[3], 0x8f0ccc92, 10);
        ZQ_MD5_STEP(round_i, c, d, a, b, x[10], 0xffeff47d, 15);
        ZQ_MD5_STEP(round_i, b, c, d, a, x[1], 0x85845dd1, 21);
        ZQ_MD5_STEP(round_i, a, b, c, d, x[8], 0x6fa87e4f, 6);
        ZQ_MD5_STEP(round_i, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        ZQ_MD5_STEP(round_i, c, d, a, b, x[6], 0xa3014314, 15);
        ZQ_MD5_STEP(round_i, b, c, d, a, x[13], 0x4e0811a1, 21);
        ZQ_MD5_STEP(round_i, a, b, c, d, x[4], 0xf7537e82, 6);
        ZQ_MD5_STEP(round_i, d, a, b, c, x[11], 0xbd3af235, 10);
        ZQ_MD5_STEP(round_i, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        ZQ_MD5_STEP(round_i, b, c, d, a, x[9], 0xeb86d391, 21);

        a += sa;
        b += sb;
        c += sc;
        d += sd;
        p += 64;
        length -= 64;
    } while (length != 0);

    ctx->a = a;
    ctx->b = b;
    ctx->c = c;
    ctx->d = d;
    return p;
}

#undef ZQ_MD5_STEP

// Least significant byte first, the same order md5_blocks uses to read words.
void store_le32(uint8_t* out, uint32_t v)
{
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void zq_MD5_Init(zq_md5_ctx_t* ctx)
{
    ctx->lo = 0;
    ctx->hi = 0;
    // The pending buffer is not cleared because Update counts lo & 63 pending bytes, which is 0
    // here.
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
}

void zq_MD5_Update(zq_md5_ctx_t* ctx, const void* data, size_t length)
{
    // This return also lets data be null when length is 0.
    if (length == 0) {
        return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The old count is kept both to detect the carry and to learn how many bytes were already
    // pending.
    const uint32_t saved_lo = ctx->lo;
    // lo keeps 29 bits; the rest of the count goes to hi.
    ctx->lo = (saved_lo + static_cast<uint32_t>(length)) & 0x1fffffff;
    // A smaller lo means the 29-bit sum wrapped, which carries one into hi; e.g. lo = 2^29 - 10
    // plus 20 bytes gives lo = 10 and hi one higher.
    if (ctx->lo < saved_lo) {
        ctx->hi++;
    }
    // Adds the part of length above 29 bits, so hi and lo together hold the full count; since 2^29
    // divides 2^32, masking the 32-bit sum gives the same lo as masking the full sum.
    ctx->hi += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 29);

    // 2^29 is a multiple of 64, so lo & 63 is the number of bytes already waiting in buffer.
    const size_t used = saved_lo & 0x3f;
    if (used != 0) {
        const size_t available = 64 - used;
        // E.g. 60 bytes waiting and 10 new: 4 complete the block, which is processed, and the
        // other 6 become the new pending bytes.
        if (length < available) {
            std::memcpy(ctx->buffer + used, p, length);
            return;
        }
        std::memcpy(ctx->buffer + used, p, available);
        p += available;
        length -= available;
        md5_blocks(ctx, ctx->buffer, 64);
    }
    if (length >= 64) {
        // Whole blocks are hashed straight from the input without copying; md5_blocks returns the
        // pointer to the leftover tail.
        p = md5_blocks(ctx, p, length & ~static_cast<size_t>(0x3f));
        length &= 0x3f;
    }
    if (length != 0) {
        std::memcpy(ctx->buffer, p, length);
    }
}

void zq_MD5_Final(uint8_t digest[16], zq_md5_ctx_t* ctx)
{
    size_t used = ctx->lo & 0x3f;
    // There is always room for the 0x80 byte, since at most 63 bytes wait.
    ctx->buffer[used++] = 0x80;
    size_t available = 64 - used;
    // The length needs the last 8 bytes. With 56 bytes waiting, 7 remain after the 0x80, so this
    // block is finished with zeros and a further block of padding carries the length. With 55
    // waiting, exactly 8 remain.
    if (available < 8) {
        std::memset(ctx->buffer + used, 0, available);
        md5_blocks(ctx, ctx->buffer, 64);
        used = 0;
        available = 64;
    }
    std::memset(ctx->buffer + used, 0, available - 8);

    // lo holds at most 29 bits, so shifting by 3 gives the low 32 bits of the bit count without
    // loss, and hi is exactly the high 32 bits.
    const uint32_t bits_lo = ctx->lo << 3;
    store_le32(ctx->buffer + 56, bits_lo);
    store_le32(ctx->buffer + 60, ctx->hi);
    md5_blocks(ctx, ctx->buffer, 64);

    // The digest is the four chaining values, each stored least significant byte first.
    store_le32(digest, ctx->a);
    store_le32(digest + 4, ctx->b);
    store_le32(digest + 8, ctx->c);
    store_le32(digest + 12, ctx->d);

    std::memset(ctx, 0, sizeof(*ctx));
}
