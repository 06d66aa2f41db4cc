#pragma once
// Bit strings most significant bit first, in the order of H.264 syntax:
// fixed-width fields, Exp-Golomb codes, alignment and raw bytes. Writer and
// reader keep a 64-bit cache and touch memory a 32-bit big-endian word at a
// time; everything is inline because these calls sit in the coding loops.
//
// Writer: stores whole words while writing without looking at the buffer
// size, so the caller's buffer must hold every word written; bs_wr_flush
// stores one more word beyond buf_used.
// Reader: loads 8 bytes at init and may load up to BS_RD_PADDING bytes past
// the end of the input, so inputs need that much readable padding. Reads past
// the end give zero bits and make bs_rd_bits_left negative.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"

#define BS_RD_PADDING 8

struct bs_wr
{
    uint8_t* buf;
    int32_t buf_len;
    int32_t buf_used;
    uint64_t cache;
    int32_t mb_used;
};
typedef bs_wr bs_wr_t;

// Items: bits 0-4 the code length (0 to 31), bits 5-31 the code value.
struct bs_wr_cache
{
    uint32_t* cval;
    uint32_t cval_max;
    uint32_t n;
};
typedef bs_wr_cache bs_wr_cache_t;

struct bs_rd
{
    const uint8_t* data;
    int32_t size;          // bits
    int32_t buf_used;      // bytes loaded into the cache
    uint64_t cache;
    int32_t cache_bits;    // unread bits at the low end of the cache
};
typedef bs_rd bs_rd_t;

namespace bitstream_detail {

inline void store32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void store64(uint8_t* p, uint64_t v)
{
    store32(p, uint32_t(v >> 32));
    store32(p + 4, uint32_t(v));
}

inline uint32_t load32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline int leading_zeros32(uint32_t v)
{
    return v == 0 ? 32 : __builtin_clz(v);
}

// Pending bits left-aligned in one word (mb_used 1..32).
inline uint32_t pending_word(const bs_wr_t* w)
{
    return uint32_t(w->cache << (32 - w->mb_used));
}

// A flush stores a whole word at buf_used: that word must lie inside the
// buffer the caller described, not merely within eight times its size.
inline void store_pending(bs_wr_t* w)
{
    if (w->mb_used > 0) {
        ZQ_FATAL_ASSERT(w->buf_used + 4 <= w->buf_len);
        store32(w->buf + w->buf_used, pending_word(w));
    }
    ZQ_FATAL_ASSERT(w->buf_used <= w->buf_len);
}

} // namespace bitstream_detail

// ---- writer ----

inline void bs_wr_init(bs_wr_t* w, uint8_t* buffer, int size)
{
    w->buf = buffer;
    w->buf_len = size;
    w->buf_used = 0;
    w->cache = 0;
    w->mb_used = 0;
}

inline void bs_wr_write(bs_wr_t* w, uint32_t value, int n)
{
    w->cache = (w->cache << n) + value;
    w->mb_used += n;
    if (w->mb_used >= 32) {
        bitstream_detail::store32(w->buf + w->buf_used, uint32_t(w->cache >> (w->mb_used - 32)));
        w->buf_used += 4;
        w->mb_used -= 32;
    }
}

// ue(v) for v up to 65534 (codes of at most 31 bits).
inline void bs_wr_write_ue(bs_wr_t* w, uint32_t v)
{
    const uint32_t code = v + 1;
    const int log2 = 31 - bitstream_detail::leading_zeros32(code);
    bs_wr_write(w, code, 2 * log2 + 1);
}

inline void bs_wr_write_se(bs_wr_t* w, int32_t v)
{
    const uint32_t k = v > 0 ? uint32_t(2 * int64_t(v) - 1) : uint32_t(-2 * int64_t(v));
    bs_wr_write_ue(w, k);
}

inline void bs_wr_byte_align(bs_wr_t* w, int bit)
{
    const int n = (8 - (w->mb_used & 7)) & 7;
    if (n > 0)
        bs_wr_write(w, bit ? (1u << n) - 1 : 0u, n);
}

inline int32_t bs_wr_num_bits(const bs_wr_t* w)
{
    return w->buf_used * 8 + w->mb_used;
}

// Stores the pending bits left-aligned and zero-padded at buf + buf_used;
// the counts stay as they are.
inline void bs_wr_flush(bs_wr_t* w)
{
    bitstream_detail::store_pending(w);
}

inline void bs_wr_remove_bytes_from_start(bs_wr_t* w, int n)
{
    const int m = n < w->buf_used ? n : w->buf_used;
    if (m > 0)
        memmove(w->buf, w->buf + m, size_t(w->buf_used - m));
    w->buf_used -= m;
    if (n > m) {
        ZQ_FATAL_ASSERT((n - m) * 8 <= w->mb_used);
        w->mb_used -= (n - m) * 8;
    }
    bitstream_detail::store_pending(w);
}

// Writes the collected codes two at a time. Afterwards fewer than 8 bits are
// pending and buf_used counts whole bytes; the buffer needs 8 bytes of room
// after the last byte written.
inline void bs_wr_cache_flush(bs_wr_cache_t* c, bs_wr_t* w)
{
    const int n = int(c->n);
    if (n == 0)
        return;
    ZQ_FATAL_ASSERT(n<(int)c->cval_max);
    c->cval[n] = 0;
    for (int i = 0; i < n; i += 2) {
        const uint32_t a = c->cval[i];
        const uint32_t b = c->cval[i + 1];
        const int len1 = int(a & 31);
        const int len2 = int(b & 31);
        bitstream_detail::store64(w->buf + w->buf_used, w->mb_used == 0 ? 0 : w->cache << (64 - w->mb_used));
        w->buf_used += w->mb_used / 8;
        w->mb_used &= 7;
        if (w->mb_used + len1 + len2 <= 64) {
            w->cache = (((w->cache << len1) + (a >> 5)) << len2) + (b >> 5);
            w->mb_used += len1 + len2;
        } else {
            // Two long codes would overrun the cache: take them one at a time.
            w->cache = (w->cache << len1) + (a >> 5);
            w->mb_used += len1;
            bitstream_detail::store64(w->buf + w->buf_used, w->mb_used == 0 ? 0 : w->cache << (64 - w->mb_used));
            w->buf_used += w->mb_used / 8;
            w->mb_used &= 7;
            w->cache = (w->cache << len2) + (b >> 5);
            w->mb_used += len2;
        }
    }
    bitstream_detail::store64(w->buf + w->buf_used, w->mb_used == 0 ? 0 : w->cache << (64 - w->mb_used));
    w->buf_used += w->mb_used / 8;
    w->mb_used &= 7;
    c->n = 0;
}

// ---- reader ----

inline void bs_rd_init(bs_rd_t* r, const uint8_t* data, int size_bits)
{
    r->data = data;
    r->size = size_bits;
    r->cache = (uint64_t(bitstream_detail::load32(data)) << 32) | bitstream_detail::load32(data + 4);
    r->buf_used = 8;
    r->cache_bits = 64;
}

// The next n bits (1 to 32; 0 reads nothing).
inline uint32_t bs_rd_read(bs_rd_t* r, int n)
{
    if (n <= 0)
        return 0;
    const int c = r->cache_bits - n;
    const uint32_t value = uint32_t(r->cache >> c) & (n == 32 ? 0xffffffffu : ((1u << n) - 1));
    if (c <= 32) {
        // Past the end (beyond the padding the caller guarantees) zero words
        // are shifted in, so positions and bits_left stay consistent.
        uint32_t word = 0;
        if (int64_t(r->buf_used) * 8 < int64_t(r->size) + 32)
            word = bitstream_detail::load32(r->data + r->buf_used);
        r->cache = (r->cache << 32) | word;
        r->buf_used += 4;
        r->cache_bits = c + 32;
    } else {
        r->cache_bits = c;
    }
    return value;
}

inline uint32_t bs_rd_read_ue_raw(bs_rd_t* r)
{
    const uint32_t window = uint32_t(r->cache >> (r->cache_bits - 32));
    const int z = bitstream_detail::leading_zeros32(window);
    if (z == 32) {
        // No valid code: 65 bits go and the value is the largest there is.
        bs_rd_read(r, 32);
        bs_rd_read(r, 32);
        bs_rd_read(r, 1);
        return 0xffffffffu;
    }
    if (z > 0)
        bs_rd_read(r, z);
    return bs_rd_read(r, z + 1) - 1;
}

inline uint32_t bs_rd_read_ue(bs_rd_t* r, uint32_t maximum)
{
    const uint32_t v = bs_rd_read_ue_raw(r);
    return v > maximum ? maximum : v;
}

inline uint32_t bs_rd_read_ue_with_error_check(bs_rd_t* r, uint32_t maximum, bool* error)
{
    const uint32_t v = bs_rd_read_ue_raw(r);
    if (v > maximum) {
        *error = true;
        return maximum;
    }
    return v;
}

inline int32_t bs_rd_read_se(bs_rd_t* r)
{
    const uint64_t k = bs_rd_read_ue_raw(r);
    const int64_t v = (k & 1) ? int64_t((k + 1) / 2) : -int64_t(k / 2);
    return int32_t(uint32_t(uint64_t(v)));
}

inline int32_t bs_rd_bits_left(const bs_rd_t* r)
{
    return r->size - r->buf_used * 8 + r->cache_bits;
}

inline int32_t bs_rd_bits_used(const bs_rd_t* r)
{
    return r->buf_used * 8 - r->cache_bits;
}

inline void bs_rd_align(bs_rd_t* r, int n)
{
    while (bs_rd_bits_used(r) % n != 0)
        bs_rd_read(r, 1);
}

// The next unread byte, then n bytes skipped; null (and nothing moves) when
// the reader is not on a byte boundary.
inline const uint8_t* bs_rd_get_raw_bytes(bs_rd_t* r, size_t n)
{
    if ((r->cache_bits & 7) != 0)
        return nullptr;
    const int bytes_in_mb = r->cache_bits / 8;
    ZQ_FATAL_ASSERT(bytes_in_mb <= r->buf_used);
    const uint8_t* p = r->data + r->buf_used - bytes_in_mb;
    for (size_t i = 0; i < n; i++)
        bs_rd_read(r, 8);
    return p;
}
