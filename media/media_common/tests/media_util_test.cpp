// Media utility services: clocks, random numbers, text append, file loading
// and the framework text readers.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "media/media_common/tests/test_support.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Value returned by the replacement clock; each case sets it before reading the three clock views.
uint64_t g_fake_us = 0;
uint64_t fake_clock()
{
    return g_fake_us;
}

// Independent microsecond reference from CLOCK_MONOTONIC, used to bound what the library clocks
// report.
uint64_t monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

} // namespace

TEST(MediaUtilClock, ReplacementDrivesAllThreeClocks)
{
    struct Case
    {
        uint64_t us;
        uint64_t ms;
        uint64_t ticks;
    };
    // Milliseconds are us / 1000 and ticks are us * 90 / 1000, both rounded down: 999 gives 0 ms
    // and 89 ticks (89.91), and 1234567 gives 1234 ms and 111111 ticks. 3000000000 * 90 is past 32
    // bits, so the last case checks the tick view is computed in 64 bits.
    const Case cases[] = {{0, 0, 0}, {999, 0, 89}, {1000, 1, 90}, {1234567, 1234, 111111}, {3000000000ull, 3000000, 270000000}};
    // Installing a replacement clock makes the millisecond and 90 kHz views derive from it as
    // well.
    zq_set_microsecond_clock_fn(fake_clock);
    for (const Case& c : cases) {
        g_fake_us = c.us;
        EXPECT_EQ(zq_microsecond_clock(), c.us);
        EXPECT_EQ(zq_millisecond_clock(), c.ms);
        EXPECT_EQ(zq_90khz_clock(), c.ticks);
    }
    // Passing nullptr puts back the default clock, so later tests in this process read real time.
    zq_set_microsecond_clock_fn(nullptr);
}

TEST(MediaUtilClock, MonotonicViewsFollowClockGettime)
{
    zq_set_microsecond_clock_fn(nullptr);
    const uint64_t before = monotonic_us();
    const uint64_t ms = zq_millisecond_clock();
    const uint64_t ticks = zq_90khz_clock();
    const uint64_t after = monotonic_us();
    EXPECT_GE(ms, before / 1000);
    EXPECT_LE(ms, after / 1000);
    // The one-tick slack on each side covers rounding between the two ways the microsecond value
    // is scaled.
    EXPECT_GE(ticks, before * 90 / 1000 - 1);
    EXPECT_LE(ticks, after * 90 / 1000 + 1);
}

TEST(Fresh, MicrosecondClockStartsAtZero)
{
    // Runs only in the child process started by the test below; in the normal run it skips itself.
    if (!in_fresh("MicrosecondClockStartsAtZero"))
        GTEST_SKIP();
    // The first reading in a new process is zero, so the clock counts from its first use rather
    // than from boot.
    EXPECT_EQ(zq_microsecond_clock(), 0u);
    const uint64_t start = monotonic_us();
    usleep(20000);
    const uint64_t elapsed = monotonic_us() - start;
    const uint64_t reading = zq_microsecond_clock();
    EXPECT_GE(reading, 20000u);
    // The 1000 us slack covers the time between the last reference read and this reading.
    EXPECT_LE(reading, elapsed + 1000);
}

TEST(MediaUtilClock, MicrosecondClockStartsAtZeroInFreshProcess)
{
    // A fresh process is needed because any earlier clock call in this program would already have
    // started the count.
    const ChildResult r = run_fresh("MicrosecondClockStartsAtZero");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(MediaUtilRand, KnownSequenceAndReseed)
{
    zq_rand_state s;
    zq_rand_state_init(&s, 1, 1);
    EXPECT_EQ(zq_rand(&s), 0x90694650u);
    // With seeds (1, 1), one call leaves the words at (36969, 18000).
    EXPECT_EQ(s.z, 36969u);
    EXPECT_EQ(s.w, 18000u);
    // Next step from (36969, 18000) by the formula.
    const uint32_t z = 36969u * 36969u;
    // Both words are below 65536 here, so squaring each one fits in 32 bits (36969 * 36969 =
    // 1366706961). The shift in the expectation wraps in uint32_t arithmetic.
    const uint32_t w = 18000u * 18000u;
    EXPECT_EQ(zq_rand(&s), (z << 16) + w);
    zq_rand_state_destroy(&s);

    // (0, 0) is a fixed point of the step: both words are reseeded from the clock.
    zq_rand_state_init(&s, 0, 0);
    // The reseed happens inside the first call, so the state is only checked after one step.
    zq_rand(&s);
    EXPECT_TRUE(s.z != 0 || s.w != 0);
    // The process-wide generator seeds itself and keeps moving.
    const uint32_t a = zq_rand();
    // Two calls on the shared generator must differ; the check fails only if its state stopped
    // changing.
    const uint32_t b = zq_rand();
    EXPECT_NE(a, b);
}

TEST(MediaUtilText, AppendTable)
{
    struct Case
    {
        uint32_t size;
        const char* text;
        uint32_t result;
        const char* stored;
    };
    // The result is the number of characters written when the text fits, and the full size when it
    // is cut. With size 10, nine characters plus the terminator are stored and 10 is returned.
    // With size 0, nothing is written and 0 is returned.
    const Case cases[] = {
        {10, "01234567890123456789", 10, "012345678"},
        {21, "01234567890123456789", 20, "01234567890123456789"},
        {20, "01234567890123456789", 20, "0123456789012345678"},
        {1, "abc", 1, ""},
        {0, "abc", 0, "untouched"},
    };
    for (const Case& c : cases) {
        char buffer[32];
        strcpy(buffer, "untouched");
        // Each case starts from "untouched", so a size of 0 shows whether the buffer was written
        // at all.
        EXPECT_EQ(zq_text_append(buffer, c.size, "%s", c.text), c.result) << c.size;
        EXPECT_STREQ(buffer, c.stored) << c.size;
    }
}

TEST(MediaUtilText, TruncatedAppendStopsLaterAppends)
{
    char buffer[16];
    uint32_t used = 0;
    used += zq_text_append(buffer + used, sizeof(buffer) - used, "%s", "0123456789");
    // Only 6 bytes are left, so "abcde" and the terminator are stored and 6 is returned, making
    // used exactly 16.
    used += zq_text_append(buffer + used, sizeof(buffer) - used, "%s", "abcdefghij");
    EXPECT_EQ(used, 16u);
    // With used at 16, the size passed is 0, so this append writes nothing and adds 0. A cut
    // append therefore turns every later append into a no-op.
    used += zq_text_append(buffer + used, sizeof(buffer) - used, "%s", "more");
    EXPECT_EQ(used, 16u);
    EXPECT_STREQ(buffer, "0123456789abcde");
}

TEST(MediaUtilFile, LoadWholeFileAndRange)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/data.bin";
    std::string content;
    for (int i = 0; i < 5000; i++)
        content.push_back(char(i * 7));
    write_text_file(path, content);
    EXPECT_TRUE(zq_file_exists(path.c_str()));
    EXPECT_FALSE(zq_file_exists((dir + "/missing").c_str()));

    zq_buffer_t* whole = zq_load_file(path.c_str());
    ASSERT_NE(whole, nullptr);
    ASSERT_EQ(whole->length, content.size());
    EXPECT_EQ(memcmp(whole->data, content.data(), content.size()), 0);
    zq_buffer_destroy(whole);

    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Loads length 200 from offset 100 of the open descriptor.
    zq_buffer_t* part = zq_load_file(fd, 100, 200);
    ASSERT_EQ(part->length, 200u);
    EXPECT_EQ(memcmp(part->data, content.data() + 100, 200), 0);
    zq_buffer_destroy(part);
    // The descriptor was closed with its stream.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // A null buffer is accepted by destroy.
    zq_buffer_destroy(nullptr);

    // A missing file gives nullptr from the open call, while zq_load_file on a path stops the
    // process, as the death test below shows.
    EXPECT_EQ(zq_open_file_for_reading((dir + "/missing").c_str()), nullptr);
    remove_tree(dir);
}

TEST(MediaUtilFileDeathTest, MissingFileStopsTheLoad)
{
    // dup2 sends stdout to stderr inside the child, because EXPECT_DEATH only matches stderr and
    // the open failure message is printed to stdout.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            zq_load_file("/nonexistent/zq_media_missing_file");
        },
        "Could not open file /nonexistent/zq_media_missing_file\nCould not open file "
        "/nonexistent/zq_media_missing_file\n");
    // A short read of a descriptor range is fatal too.
    EXPECT_DEATH(
        {
            const std::string dir = make_temp_dir();
            write_text_file(dir + "/short", "abc");
            zq_load_file(open((dir + "/short").c_str(), O_RDONLY), 0, 10);
        },
        "got==length");
}

TEST(MediaUtilReaders, RegisterMessage)
{
    mf_parsed_register_message m;
    // Filling with 0x55 shows which fields the parser resets: the keys absent from the text read 0
    // afterwards.
    memset(&m, 0x55, sizeof(m));
    parse_mf_register("MaxObjects 50", &m);
    EXPECT_EQ(m.MaxObjects, 50);
    EXPECT_EQ(m.NumberOfThreads, 0);
    EXPECT_EQ(m.CpuRating, 0);

    // The later MaxObjects line wins (7), and XMaxObjects is not read as MaxObjects because a key
    // must start its line.
    parse_mf_register("Register\nMaxObjects 1\nNumberOfThreads 8\nCpuFrequency 2400\nCpuThreads 16\nCpuRating "
                      "49920\nMaxObjects 7\nXMaxObjects 9\n",
                      &m);
    EXPECT_EQ(m.MaxObjects, 7);
    EXPECT_EQ(m.NumberOfThreads, 8);
    EXPECT_EQ(m.CpuFrequency, 2400);
    EXPECT_EQ(m.CpuThreads, 16);
    EXPECT_EQ(m.CpuRating, 49920);

    // A text above 8191 characters leaves the output untouched.
    std::string big(8192, 'x');
    big.replace(0, 14, "MaxObjects 99\n");
    parse_mf_register(big.c_str(), &m);
    EXPECT_EQ(m.MaxObjects, 7);
    // 8191 characters is within the limit, so the same text now parses and sets MaxObjects to 99.
    big.resize(8191);
    parse_mf_register(big.c_str(), &m);
    EXPECT_EQ(m.MaxObjects, 99);
}

TEST(MediaUtilReaders, StatusReport)
{
    mf_parsed_report r;
    // NumObjects "3/8" yields 3. The last ReportPeriod with a number sets 2000, and the final bare
    // ReportPeriod changes nothing. VideoCodecMemoryInUse needs a 64-bit field, since 123456789012
    // is past 32 bits.
    parse_mf_status_report("Report\nReportPeriod 1000\nNumObjects 3/8\nNumMfMessages 12\nRtpPacketsInUse 5\n"
                           "MaxRtpPacketsInUse 9\nAudioFramesInUse 2\nMaxAudioFramesInUse 4\nVideoSurfacesInUse 6\n"
                           "MaxVideoSurfacesInUse 10\nGPUVideoSurfacesInUse 1\nGPUMaxVideoSurfacesInUse 2\n"
                           "VideoCodecMemoryInUse 123456789012\nReportPeriod 2000\nReportPeriod\n",
                           &r);
    EXPECT_EQ(r.ReportPeriod, 2000);
    EXPECT_EQ(r.NumObjects, 3);
    EXPECT_EQ(r.NumMfMessages, 12);
    EXPECT_EQ(r.RtpPacketsInUse, 5);
    EXPECT_EQ(r.MaxRtpPacketsInUse, 9);
    EXPECT_EQ(r.AudioFramesInUse, 2);
    EXPECT_EQ(r.MaxAudioFramesInUse, 4);
    EXPECT_EQ(r.VideoSurfacesInUse, 6);
    EXPECT_EQ(r.MaxVideoSurfacesInUse, 10);
    EXPECT_EQ(r.GPUVideoSurfacesInUse, 1);
    EXPECT_EQ(r.GPUMaxVideoSurfacesInUse, 2);
    EXPECT_EQ(r.VideoCodecMemoryInUse, 123456789012ull);

    // The blank in a pattern accepts none; a key must begin its line.
    parse_mf_status_report("ReportPeriod77\n ReportPeriod 5\n", &r);
    EXPECT_EQ(r.ReportPeriod, 77);
    // NumObjects is absent from this text and reads 0, so every parse clears the report first.
    EXPECT_EQ(r.NumObjects, 0);
}

TEST(MediaUtilReadersDeathTest, OversizedStatusReportIsAProgrammingError)
{
    // One character over 64 KiB fails the length assertion before the null output is used.
    std::string big(64 * 1024 + 1, 'a');
    EXPECT_DEATH(parse_mf_status_report(big.c_str(), nullptr), "len <= 64 \\* 1024");
}

TEST(MediaUtilAlloc, CallocZeroesAndFreeReturns)
{
    // Every one of the 300 bytes must read zero.
    uint8_t* p = static_cast<uint8_t*>(zq_calloc(300, "zq_calloc"));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(p[i], 0);
    zq_mem_check(p, "x");
    zq_free(p);
    void* q = base_malloc(16, "base");
    ASSERT_NE(q, nullptr);
    base_free(q);
}

TEST(Fresh, MallocBeforeEnvironment)
{
    if (!in_fresh("MallocBeforeEnvironment"))
        GTEST_SKIP();
    // Runs in a fresh child, where the default environment was never built, because the global
    // environment skips itself there.
    zq_malloc(10, "early");
}

TEST(MediaUtilAlloc, MallocBeforeEnvironmentStops)
{
    const ChildResult r = run_fresh("MallocBeforeEnvironment");
    // The allocation stops the child through an assertion on the environment check rather than a
    // normal exit.
    EXPECT_FALSE(r.exited);
    EXPECT_NE(r.output.find("zq_media_environment_is_initialised()"), std::string::npos) << r.output;
}
