/*
 * Tests the incremental MD5 context, driven through its init, update and final calls. Results are
 * checked against fixed digests, against the same data split into chunks, and against the md5sum
 * command. Digests are compared as lowercase hex strings built by toHex. The context keeps its
 * byte count split across lo and hi, and the last test sets these fields directly to force a
 * carry.
 */
#include "common/data_structures/zq_md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Each byte becomes two digits, high nibble first; for example 0xd4 gives "d4".
std::string toHex(const uint8_t digest[16])
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; i++) {
        s += digits[digest[i] >> 4];
        s += digits[digest[i] & 0xf];
    }
    return s;
}

std::string md5Of(const void* data, size_t length)
{
    zq_md5_ctx_t ctx;
    zq_MD5_Init(&ctx);
    zq_MD5_Update(&ctx, data, length);
    uint8_t digest[16];
    zq_MD5_Final(digest, &ctx);
    return toHex(digest);
}

std::string md5Of(const std::string& s)
{
    return md5Of(s.data(), s.size());
}

TEST(Md5, Rfc1321TestSuite)
{
    EXPECT_EQ(md5Of(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Of("a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(md5Of("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5Of("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(md5Of("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
    EXPECT_EQ(md5Of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              "d174ab98d277d9f5a5611c2c9f419d9f");
    EXPECT_EQ(md5Of("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Md5, ChunkingDoesNotMatter)
{
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    const std::string whole = md5Of(data.data(), data.size());
    // Chunk sizes around 64 put update boundaries just before, on and just after a block edge, and
    // 999 leaves a 1-byte tail.
    for (size_t chunk : {1u, 63u, 64u, 65u, 999u}) {
        zq_md5_ctx_t ctx;
        zq_MD5_Init(&ctx);
        for (size_t off = 0; off < data.size(); off += chunk) {
            zq_MD5_Update(&ctx, data.data() + off, std::min(chunk, data.size() - off));
        }
        uint8_t digest[16];
        zq_MD5_Final(digest, &ctx);
        EXPECT_EQ(toHex(digest), whole) << chunk;
    }
    // Empty updates change nothing.
    zq_md5_ctx_t ctx;
    zq_MD5_Init(&ctx);
    zq_MD5_Update(&ctx, data.data(), 10);
    zq_MD5_Update(&ctx, nullptr, 0);
    zq_MD5_Update(&ctx, data.data() + 10, 990);
    uint8_t digest[16];
    zq_MD5_Final(digest, &ctx);
    EXPECT_EQ(toHex(digest), whole);
}

// Final must leave every byte of the context at zero, which is checked against a zero-filled copy.
TEST(Md5, FinalClearsContext)
{
    zq_md5_ctx_t ctx;
    zq_MD5_Init(&ctx);
    zq_MD5_Update(&ctx, "abc", 3);
    uint8_t digest[16];
    zq_MD5_Final(digest, &ctx);
    zq_md5_ctx_t zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

// Lengths around the padding boundaries and random blobs, against md5sum.
TEST(Md5, AgainstMd5sum)
{
    std::mt19937 rng(99);
    // The fixed lengths sit around 64-byte multiples where the padding changes, and six random
    // lengths below 20000 follow them.
    std::vector<size_t> lengths = {55, 56, 57, 63, 64, 65, 119, 120, 128, 4096};
    for (int i = 0; i < 6; i++) {
        lengths.push_back(rng() % 20000);
    }
    for (size_t n : lengths) {
        std::vector<uint8_t> data(n);
        for (auto& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        // mkstemp replaces the X's with a unique name. The file holds the same bytes that are
        // hashed here, and the first 32 characters of md5sum's output line are its hex digest.
        char path[] = "/tmp/zq_md5_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), n), static_cast<ssize_t>(n));
        close(fd);
        FILE* pipe = popen((std::string("md5sum ") + path).c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[128] = {};
        ASSERT_NE(fgets(line, sizeof(line), pipe), nullptr);
        pclose(pipe);
        unlink(path);
        EXPECT_EQ(md5Of(data.data(), n), std::string(line, 32)) << n;
    }
}

TEST(Md5, CountCarriesIntoHigh)
{
    // The byte count crosses 2^29 (the low word's 29 bits) through lo's carry.
    zq_md5_ctx_t ctx;
    zq_MD5_Init(&ctx);
    // 0x1fffffc0 + 128 = 0x20000040, which is one block past the 29-bit range, so hi gains 1 and
    // lo keeps 0x40.
    ctx.lo = 0x1fffffc0;  // 64-byte aligned, just below the carry
    std::vector<uint8_t> block(128, 0x61);
    zq_MD5_Update(&ctx, block.data(), block.size());
    EXPECT_EQ(ctx.hi, 1u);
    EXPECT_EQ(ctx.lo, 0x40u);
}

}  // namespace
