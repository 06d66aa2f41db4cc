/*
 * Tests the H.264 memory wrappers: lazy one-time setup on the first allocation, per-allocator byte
 * accounting, allocator-mismatch checks, calloc zeroing, tolerance of null blocks and the
 * h264_status console line. Console output is gathered by passing a std::string's address through
 * media_debug_command to capture, and last_line keeps only the handler's reply. The death tests
 * use the threadsafe style, which re-runs the test binary for each child, so the dispatch table
 * and registration state start untouched there. The plain tests share one process, so they compare
 * against baselines and restore the counters they change.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/media_debug_command.h"
#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_mem.h"

namespace {

// Printf-style sink for media_debug_command: each formatted line is cut to 511 characters and
// appended to the std::string whose address arrives as the integer context.
void capture(unsigned long context, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The context is only valid if it was made from a std::string address, as run_command does.
    reinterpret_cast<std::string*>(context)->append(line);
}

std::string run_command(const char* text)
{
    std::string out;
    // The string's address goes through the command as an unsigned long, and capture casts it
    // back.
    media_debug_command(reinterpret_cast<unsigned long>(&out), text, capture);
    return out;
}

// The console echoes the command first; the handler's line is the last one.
std::string last_line(const std::string& text)
{
    // The search starts before the final character so a newline ending the text is not taken as
    // the break; for "cmd\nreply" (size 9) it starts at 7, finds '\n' at 3 and returns "reply".
    // With no earlier newline the whole text comes back.
    size_t start = text.rfind('\n', text.size() > 1 ? text.size() - 2 : 0);
    return start == std::string::npos ? text : text.substr(start + 1);
}

// Creates the default media environment if needed, before the debug console is used; the returned
// pointer is not kept.
void ensure_default_environment()
{
    media_environment_t* environment = nullptr;
    ensure_media_environment(&environment);
}

} // namespace

// Runs in a fresh process: the first allocation fills the table and
// registers the command, exactly once.
TEST(H264MemDeathTest, FirstAllocationInitialisesEverything)
{
    // In the threadsafe style each child re-executes the binary, so the first allocation below
    // really is the process's first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Before any allocation the table's initialised word is zero and the console has no
    // h264_status handler. After one decoder calloc, the low byte of initialised is 1,
    // luma_prediction is filled and the command reports all six counters as zero. The exit code
    // carries the result back to the parent.
    EXPECT_EXIT(
        {
            ensure_default_environment();
            bool before = h264_dispatch_table.initialised == 0 &&
                          last_line(run_command("h264_status")).find("h264_status:") == std::string::npos;
            void* p = h264_dec_mem_calloc(100);
            bool after = (h264_dispatch_table.initialised & 0xff) == 1 && h264_dispatch_table.luma_prediction &&
                         last_line(run_command("h264_status")) == "h264_status: enc 0/0 dec 0/0 parse 0/0";
            h264_dec_mem_free(p);
            exit(before && after ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(H264MemDeathTest, AllocatedFirstCallIsZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process both counters must read zero on their very first call, before anything
    // has been allocated.
    EXPECT_EXIT(exit(h264_dec_mem_allocated() == 0 && h264_enc_mem_allocated() == 0 ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

// Eight threads race for the first allocation; every block must belong to
// the one encoder allocator (checking a block of another allocator is fatal).
TEST(H264MemDeathTest, RacingFirstUsersShareOneAllocatorPair)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The vector is sized before the threads start, so each thread writes only its own slot and
    // nothing reallocates. The request sizes run from 64 to 71 bytes. After every block is freed,
    // the encoder count must be back at zero.
    EXPECT_EXIT(
        {
            std::vector<void*> blocks(8);
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; i++)
                threads.emplace_back([&blocks, i] { blocks[size_t(i)] = h264_enc_mem_alloc(64 + i); });
            for (auto& t : threads)
                t.join();
            for (void* b : blocks)
                h264_enc_mem_check(b);
            for (void* b : blocks)
                h264_enc_mem_free(b);
            exit(h264_enc_mem_allocated() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(H264MemDeathTest, BlockFreedWithTheOtherAllocatorIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An encoder block checked against the decoder allocator must abort. Standard output is
    // redirected to standard error so EXPECT_DEATH can match the message.
    EXPECT_DEATH(
        {
            dup2(2, 1);  // the media assertion prints on standard output
            void* p = h264_enc_mem_alloc(32);
            h264_dec_mem_check(p);
        },
        "allocator mismatch");
}

TEST(H264Mem, CallocZeroesExactlyTheRequestedBytes)
{
    void* first = h264_enc_mem_alloc(10);
    ASSERT_NE(first, nullptr);
    memset(first, 0xAB, 16);
    h264_enc_mem_free(first);
    // Only the 10 requested bytes must be zero. If the freed block comes back, the 0xAB written
    // past the request shows that calloc does not clear the block's tail.
    auto* p = static_cast<uint8_t*>(h264_enc_mem_calloc(10));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(p[i], 0) << i;
    if (p == first)  // the freed block came back: the bytes after the request are untouched
        EXPECT_EQ(p[10], 0xAB);
    h264_enc_mem_free(p);
}

TEST(H264Mem, AccountingFollowsAllocationsPerAllocator)
{
    // Baselines are taken first because earlier tests in this process may still hold blocks. The
    // decoder count may grow by more than the 5000 requested bytes, hence GE. The encoder count
    // must not move, and freeing must return the decoder count exactly to its baseline.
    const uint64_t enc0 = h264_enc_mem_allocated(), dec0 = h264_dec_mem_allocated();
    void* d = h264_dec_mem_alloc(5000);
    EXPECT_GE(h264_dec_mem_allocated(), dec0 + 5000);
    EXPECT_EQ(h264_enc_mem_allocated(), enc0);
    h264_dec_mem_check(d);
    h264_mem_check();
    h264_dec_mem_free(d);
    EXPECT_EQ(h264_dec_mem_allocated(), dec0);

    media_block_allocator_stats stats{};
    void* e = h264_enc_mem_alloc(300);
    // The allocator's own bytes_in_use must agree with the encoder's allocated counter while the
    // 300-byte block is live.
    h264_enc_get_mem_stats(&stats);
    EXPECT_EQ(stats.bytes_in_use, h264_enc_mem_allocated());
    h264_enc_mem_free(e);
}

TEST(H264Mem, NullBlocksAreIgnored)
{
    // Freeing or checking null with either allocator must return without aborting.
    h264_enc_mem_free(nullptr);
    h264_dec_mem_free(nullptr);
    h264_enc_mem_check(nullptr);
    h264_dec_mem_check(nullptr);
}

TEST(H264Mem, StatusLineCountsCreatedAndDestroyed)
{
    // The counters are saved and restored at the end so later tests see them unchanged. The
    // expected line adds the increments to the saved values; from all zeros it reads dec 2/1 and
    // parse 3/0.
    h264_mem_init();
    h264_status_counters saved = h264_status;
    __atomic_add_fetch(&h264_status.decoders_created, 2, __ATOMIC_RELAXED);
    __atomic_add_fetch(&h264_status.decoders_destroyed, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&h264_status.parsers_created, 3, __ATOMIC_RELAXED);
    char expected[128];
    snprintf(expected, sizeof expected, "h264_status: enc %u/%u dec %u/%u parse %u/%u", saved.encoders_created,
             saved.encoders_destroyed, saved.decoders_created + 2, saved.decoders_destroyed + 1,
             saved.parsers_created + 3, saved.parsers_destroyed);
    EXPECT_EQ(last_line(run_command("h264_status")), expected);
    h264_status = saved;
}
