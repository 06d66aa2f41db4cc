/*
 * Tests for the media log, where each body runs in its own child process through RUN_ISOLATED,
 * writes with zq_media_logf, and checks two outputs. The first is the printed text, taken from a
 * memory stream or from standard output. The second is the stored history from zq_media_log_dump:
 * collect gathers the callback's lines into a Dump, and entries_of cuts them down to one log's
 * entries. Together the cases pin down line splitting, the 127-character stored cut, level
 * clamping and enabling, the 32-entry history, freezing after a dump, and whole entries under
 * concurrent writers.
 */
#include "common/zq_media_log/zq_media_log.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// The media log is one process-wide state that a dump freezes for good, so every test
// runs in a fresh child process.
#define RUN_ISOLATED(body)                                                              \
    do {                                                                                \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                 \
        EXPECT_EXIT(                                                                    \
            {                                                                           \
                body;                                                                   \
                fflush(stdout);                                                         \
                _exit(::testing::Test::HasFailure() ? 1 : 0);                           \
            },                                                                          \
            ::testing::ExitedWithCode(0), "");                                          \
    } while (0)

namespace {

// Holds every line the dump callback produced, in call order.
struct Dump
{
    // Each element keeps its trailing newline; the header match in entries_of and the pop_back
    // there rely on it.
    std::vector<std::string> lines;
};

void collect(void* context, bool flag, const char* format, ...)
{
    // Every dump call in these tests is expected to pass true.
    EXPECT_TRUE(flag);
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    // Lines over 511 characters would be cut here; stored entries are far shorter, so nothing is
    // lost.
    vsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    static_cast<Dump*>(context)->lines.push_back(buffer);
}

// The history lines of one log from a dump: entries without their age column.
std::vector<std::string> entries_of(const Dump& dump, const char* name)
{
    std::vector<std::string> out;
    const std::string header = std::string("zq_media_log '") + name + "':\n";
    // If the header never appears, i ends at size(), the ++i below moves past it, and the result
    // is empty.
    size_t i = 0;
    while (i < dump.lines.size() && dump.lines[i] != header)
        ++i;
    // A history runs until the next separator line, which is the only kind starting with '='; an
    // empty string yields '\0' and does not stop the loop.
    for (++i; i < dump.lines.size() && dump.lines[i][0] != '='; ++i) {
        std::string line = dump.lines[i];
        // Drops the eight hex digits and the space before the level letter, e.g. "0000001f i a\n"
        // becomes "i a\n".
        line.erase(0, 9); // "%08x "
        line.pop_back();  // "\n"
        out.push_back(line);
    }
    return out;
}

// data and size are declared before stream, so they exist when open_memstream takes their
// addresses in the initializer.
struct StreamCapture
{
    char* data = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&data, &size);
    std::string text()
    {
        // open_memstream updates data and size only on flush, so without this the text could be
        // stale or empty.
        fflush(stream);
        return std::string(data, size);
    }
};

} // namespace

TEST(ZqMediaLog, SplitsLinesStoresAndPrintsEach)
{
    // Expected splitting: each newline ends a line, empty lines are dropped ("\n\n\n" yields
    // nothing), and a trailing "\r" stays part of the line.
    RUN_ISOLATED({
        StreamCapture capture;
        zq_media_log_set_printf(true, capture.stream);
        zq_media_logf(0, 1, "a\nb");
        zq_media_logf(0, 1, "two trailing\n\n");
        zq_media_logf(0, 1, "\n\n\n");
        zq_media_logf(0, 1, "x\n\ny\r");
        EXPECT_EQ(capture.text(),
                  "zq_media_logF [GENERAL INFO]: a\n"
                  "zq_media_logF [GENERAL INFO]: b\n"
                  "zq_media_logF [GENERAL INFO]: two trailing\n"
                  "zq_media_logF [GENERAL INFO]: x\n"
                  "zq_media_logF [GENERAL INFO]: y\r\n");
        Dump dump;
        zq_media_log_dump(collect, &dump);
        EXPECT_EQ(entries_of(dump, "GENERAL"),
                  (std::vector<std::string>{"i a", "i b", "i two trailing", "i x", "i y\r"}));
    });
}

TEST(ZqMediaLog, PrintsThroughTheEngineToStandardOutputWithoutAStream)
{
    // With no stream given, printing goes to standard output with a time stamp and the plain tag;
    // %L64u prints 1 << 40 as 1099511627776. After printing is turned off, entries are still
    // stored.
    RUN_ISOLATED({
        testing::internal::CaptureStdout();
        zq_media_logf(7, 3, "seq %L64u", uint64_t(1) << 40);
        fflush(stdout);
        const std::string printed = testing::internal::GetCapturedStdout();
        // The console stamp (HHMMSS.mmm) leads, as on the logging hub's lines.
        EXPECT_TRUE(std::regex_match(printed, std::regex("[0-9]{6}\\.[0-9]{3} : zq_media_log \\[RTP NOTICE\\]: "
                                                         "seq 1099511627776\n")))
            << printed;
        zq_media_log_set_printf(false, nullptr);
        testing::internal::CaptureStdout();
        zq_media_logf(7, 3, "quiet");
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        Dump dump;
        zq_media_log_dump(collect, &dump);
        EXPECT_EQ(entries_of(dump, "RTP"), (std::vector<std::string>{"N seq 1099511627776", "N quiet"}));
    });
}

TEST(ZqMediaLog, LongLinesAreStoredCutAndPrintedWhole)
{
    // The 200-character line is printed whole but stored as its first 127 characters.
    RUN_ISOLATED({
        StreamCapture capture;
        zq_media_log_set_printf(true, capture.stream);
        const std::string line(200, 'q');
        zq_media_logf(2, 4, "%s", line.c_str());
        EXPECT_EQ(capture.text(), "zq_media_logF [H264 ERROR]: " + line + "\n");
        Dump dump;
        zq_media_log_dump(collect, &dump);
        EXPECT_EQ(entries_of(dump, "H264"), (std::vector<std::string>{"E " + line.substr(0, 127)}));
    });
}

TEST(ZqMediaLog, LevelsAreClampedAndDebugStartsOff)
{
    // Level 7 clamps to 4 (ERROR) and -1 to 0 (DEBUG). Debug is off by default, so "minus one" and
    // "debug" are neither printed nor stored. Enabling debug on log 4 leaves log 5 unchanged.
    RUN_ISOLATED({
        StreamCapture capture;
        zq_media_log_set_printf(true, capture.stream);
        zq_media_logf(4, 7, "seven");
        zq_media_logf(4, -1, "minus one");
        zq_media_logf(4, 0, "debug");
        zq_media_log_enable(4, 0);
        zq_media_logf(4, -1, "debug now");
        zq_media_logf(5, 0, "other log still off");
        EXPECT_EQ(capture.text(),
                  "zq_media_logF [VIDEO ERROR]: seven\n"
                  "zq_media_logF [VIDEO DEBUG]: debug now\n");
        Dump dump;
        zq_media_log_dump(collect, &dump);
        EXPECT_EQ(entries_of(dump, "VIDEO"), (std::vector<std::string>{"E seven", "d debug now"}));
        EXPECT_TRUE(entries_of(dump, "GPU").empty());
    });
}

TEST(ZqMediaLog, DumpShowsTheLast32OldestFirstAndFreezes)
{
    RUN_ISOLATED({
        zq_media_log_set_printf(false, nullptr);
        for (int i = 0; i < 40; ++i)
            zq_media_logf(1, 2, "line %d", i);
        Dump dump;
        zq_media_log_dump(collect, &dump);
        const std::string separator(78, '=');
        ASSERT_GE(dump.lines.size(), 2u);
        EXPECT_EQ(dump.lines.front(), "zq_media_log_dump: start\n");
        EXPECT_EQ(dump.lines.back(), separator + "\n");
        std::vector<std::string> expected;
        for (int i = 8; i < 40; ++i)
            expected.push_back("w line " + std::to_string(i));
        EXPECT_EQ(entries_of(dump, "PIPE"), expected);
        // A log never used shows only its name line between separators.
        for (size_t i = 0; i + 2 < dump.lines.size(); ++i) {
            // lines[0] is always the start line, so a match here has i of at least 1 and i - 1 is
            // in range.
            if (dump.lines[i] == "zq_media_log 'MF':\n") {
                EXPECT_EQ(dump.lines[i - 1], separator + "\n");
                EXPECT_EQ(dump.lines[i + 1], separator + "\n");
            }
        }
        // 10 separators + 1 final, 10 name lines, the start line and 32 entries.
        EXPECT_EQ(dump.lines.size(), 11u + 10u + 1u + 32u);

        StreamCapture capture;
        zq_media_log_set_printf(true, capture.stream);
        zq_media_logf(1, 4, "after dump");
        EXPECT_EQ(capture.text(), "");
        Dump again;
        zq_media_log_dump(collect, &again);
        EXPECT_EQ(entries_of(again, "PIPE"), expected);
    });
}

// With no logging yet, the dump makes no callback call at all, not even the start line.
TEST(ZqMediaLog, DumpBeforeAnyUsePrintsNothing)
{
    RUN_ISOLATED({
        Dump dump;
        zq_media_log_dump(collect, &dump);
        EXPECT_TRUE(dump.lines.empty());
    });
}

// The name lookups run without isolation, since these checks expect fixed strings for in-range
// values and fallbacks for out-of-range ones.
TEST(ZqMediaLog, Names)
{
    EXPECT_STREQ(zq_media_log_log_to_string(0), "GENERAL");
    EXPECT_STREQ(zq_media_log_log_to_string(9), "RDP");
    EXPECT_STREQ(zq_media_log_log_to_string(10), "UNKNOWN");
    EXPECT_STREQ(zq_media_log_log_to_string(-1), "UNKNOWN");
    EXPECT_STREQ(zq_media_log_level_to_string(3, false), "NOTICE");
    EXPECT_STREQ(zq_media_log_level_to_string(3, true), "N");
    EXPECT_STREQ(zq_media_log_level_to_string(0, true), "d");
    EXPECT_STREQ(zq_media_log_level_to_string(5, false), "UNKNOWN");
    // Unknown levels give "?" in short form and "UNKNOWN" in long form.
    EXPECT_STREQ(zq_media_log_level_to_string(-1, true), "?");
}

TEST(ZqMediaLogDeathTest, LogNumberOutOfRangeStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An out-of-range log number must abort with that assertion text, for either bound.
    EXPECT_DEATH(zq_media_logf(10, 1, "x"), "log>=0 && log<ZQ_MEDIA_NUM_LOGS");
    EXPECT_DEATH(zq_media_logf(-1, 1, "x"), "log>=0 && log<ZQ_MEDIA_NUM_LOGS");
}

TEST(ZqMediaLog, ConcurrentWritersKeepEveryEntryWhole)
{
    // Four threads each write 500 entries to log 6, and only the last 32 survive. Each survivor
    // must still begin with "i thread ", so none is torn by another writer.
    RUN_ISOLATED({
        zq_media_log_set_printf(false, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 500; ++i)
                    zq_media_logf(6, 1, "thread %d entry %d", t, i);
            });
        for (auto& th : threads)
            th.join();
        Dump dump;
        zq_media_log_dump(collect, &dump);
        const auto entries = entries_of(dump, "AUDIO");
        EXPECT_EQ(entries.size(), 32u);
        for (const auto& e : entries)
            EXPECT_EQ(e.rfind("i thread ", 0), 0u) << e;
    });
}
