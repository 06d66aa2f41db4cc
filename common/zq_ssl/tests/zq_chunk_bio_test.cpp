/*
 * Exercises a pair of linked BIOs in which each write to one side is queued as a separate chunk
 * for reads on the other side. The tests show that a read never merges two chunks, that short
 * reads take a chunk in pieces, and that an empty queue reads as 0. They also cover how the
 * datagram control commands answer, that flush and reset drop only the BIO's own queue, and that a
 * write fails once the peer is freed. A threaded test checks that chunks stay whole and ordered
 * with one writer and one reader.
 */
#include "common/zq_ssl/zq_chunk_bio.h"

#include "common/zq_environment/zq_environment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace
{
class ChunkBio : public ::testing::Test
{
protected:
    void SetUp() override
    {
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(nullptr, true);
        // The environment and its multithreading support are set up before the pair is made.
        // TearDown frees each half separately, and BIO_free accepts the null left by a test that
        // has already freed one side.
        ASSERT_TRUE(Ssl::createChunkBioPair(&m_first, &m_second));
    }
    void TearDown() override
    {
        BIO_free(m_first);
        BIO_free(m_second);
    }

    BIO* m_first = nullptr;
    BIO* m_second = nullptr;
};

TEST_F(ChunkBio, EachWriteComesOutAsOneRead)
{
    std::vector<char> a(100, 'a'), b(200, 'b');
    EXPECT_EQ(100, BIO_write(m_first, a.data(), 100));
    EXPECT_EQ(200, BIO_write(m_first, b.data(), 200));
    char buffer[1500];
    ASSERT_EQ(100, BIO_read(m_second, buffer, sizeof(buffer)));
    EXPECT_EQ(0, memcmp(buffer, a.data(), 100));
    ASSERT_EQ(200, BIO_read(m_second, buffer, sizeof(buffer)));
    EXPECT_EQ(0, memcmp(buffer, b.data(), 200));
    // An empty queue reads as 0, not -1; the threaded test relies on this to spin while it waits.
    EXPECT_EQ(0, BIO_read(m_second, buffer, sizeof(buffer)));
    // Nothing came back the other way.
    EXPECT_EQ(0, BIO_read(m_first, buffer, sizeof(buffer)));
}

TEST_F(ChunkBio, ShortReadsTakeAChunkInPiecesWithoutSpanningTheNext)
{
    BIO_write(m_second, "abcdef", 6);
    BIO_puts(m_second, "xyz");
    char buffer[16];
    ASSERT_EQ(4, BIO_read(m_first, buffer, 4));
    EXPECT_EQ(0, memcmp(buffer, "abcd", 4));
    // Only the two bytes left of the first chunk come back, although four were asked for; the next
    // chunk is not touched.
    ASSERT_EQ(2, BIO_read(m_first, buffer, 4));
    EXPECT_EQ(0, memcmp(buffer, "ef", 2));
    // puts writes the text without its terminator.
    ASSERT_EQ(3, BIO_read(m_first, buffer, sizeof(buffer)));
    EXPECT_EQ(0, memcmp(buffer, "xyz", 3));
}

TEST_F(ChunkBio, ControlCommands)
{
    EXPECT_EQ(1, BIO_ctrl(m_first, BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT, 0, nullptr));
    // The BIO reports 548 as its fallback MTU. An MTU query answers 0, and pending data is
    // reported as 0.
    EXPECT_EQ(548, BIO_ctrl(m_first, BIO_CTRL_DGRAM_GET_FALLBACK_MTU, 0, nullptr));
    EXPECT_EQ(0, BIO_ctrl(m_first, BIO_CTRL_PENDING, 0, nullptr));
    EXPECT_EQ(0, BIO_ctrl(m_first, BIO_CTRL_DGRAM_QUERY_MTU, 0, nullptr));

    // Reset and flush discard the BIO's own queue, not the peer's.
    BIO_write(m_first, "to second", 9);
    BIO_write(m_second, "to first", 8);
    // Flushing the first BIO drops the 8 bytes the second wrote to it, while its own 9 bytes still
    // wait in the second BIO's queue.
    EXPECT_EQ(1, BIO_flush(m_first));
    char buffer[16];
    EXPECT_EQ(0, BIO_read(m_first, buffer, sizeof(buffer)));
    EXPECT_EQ(9, BIO_read(m_second, buffer, sizeof(buffer)));
    BIO_write(m_first, "again", 5);
    // Resetting the second BIO likewise drops the 5 bytes queued for it.
    EXPECT_EQ(1, BIO_reset(m_second));
    EXPECT_EQ(0, BIO_read(m_second, buffer, sizeof(buffer)));
}

TEST_F(ChunkBio, WriteAfterThePeerIsFreedFailsInsteadOfTouchingIt)
{
    BIO_write(m_first, "queued", 6);
    BIO_free(m_second);
    m_second = nullptr;
    EXPECT_EQ(-1, BIO_write(m_first, "late", 4));
}

TEST_F(ChunkBio, ConcurrentWritersAndReaderKeepEveryChunkWhole)
{
    constexpr int kChunks = 2000;
    std::thread writer([this] {
        for (int i = 0; i < kChunks; ++i)
        {
            char data[64];
            // Chunk i has length 1 + i % 64 and every byte set to i & 0x7f, so the reader can
            // check both size and order; for example, chunk 65 is 2 bytes of value 65.
            memset(data, static_cast<char>(i & 0x7f), sizeof(data));
            ASSERT_EQ(1 + i % 64, BIO_write(m_first, data, 1 + i % 64));
        }
    });
    int received = 0;
    while (received < kChunks)
    {
        char buffer[128];
        const int n = BIO_read(m_second, buffer, sizeof(buffer));
        // A read of 0 means the writer has not caught up yet, so the reader yields and retries
        // instead of failing.
        if (n == 0)
        {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(1 + received % 64, n);
        for (int j = 0; j < n; ++j)
            ASSERT_EQ(static_cast<char>(received & 0x7f), buffer[j]);
        ++received;
    }
    writer.join();
}

TEST(ChunkBioPair, NeedsBothOutputs)
{
    BIO* one = nullptr;
    EXPECT_FALSE(Ssl::createChunkBioPair(&one, nullptr));
    EXPECT_FALSE(Ssl::createChunkBioPair(nullptr, &one));
    // A failed call leaves the one given output untouched.
    EXPECT_EQ(nullptr, one);
}
} // namespace
