// Media assertions, debug slots, the media trace file and micrologs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "media/media_common/include/media_marker.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/tests/test_support.h"
#include "media/media_common/zq_media_util/media_thread_info.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/media_common/zq_media_util/zq_media_debug.h"
#include "media/media_common/zq_media_util/zq_media_microlog.h"

namespace {

// Tests media assertions and marker checks through death tests, the per-slot debug text and its
// dump, the 128-bit vector formatter, the media trace file and microlog rings. In the death tests,
// dup2 sends stdout to stderr so that the matcher sees the printed message. The trace switches are
// tested by rerunning this program through run_fresh for Fresh.TraceFile, with a temporary
// directory and config text passed in environment variables; the parent then checks the child's
// output and files. clear_slots empties every slot's text and detaches every microlog, so each
// slot test starts from an empty dump.
void clear_slots()
{
    for (int slot = 0; slot < ZQ_MEDIA_DEBUG_SLOT_NUM; slot++) {
        zq_media_debug(slot, "");
        zq_media_debug_attach_microlog(slot, nullptr);
    }
}

} // namespace

TEST(MediaAssertDeathTest, FailedAssertionPrintsOneLineAndAborts)
{
    // A nonzero condition passes without printing or aborting.
    do_zq_media_assertf_fileline(1, "media_x", 12, "never %s", "printed");
    do_zq_media_assertf(1, "never");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            do_zq_media_assertf_fileline(0, "media_x", 12, "%s", "m");
        },
        "zq_media_assert \\[media_x, line 12\\] m\n.*zq_media_die: Assertion `0' failed");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            do_zq_media_assertf(0, "value %d", 7);
        },
        "zq_media_assert value 7\n");
}

TEST(MediaAssertDeathTest, MarkerCheckNamesTheRecord)
{
    uint32_t marker;
    // A freshly initialised marker passes its check.
    media_marker_init(&marker);
    media_marker_check(&marker, "rec");
    const uint32_t expected = marker;
    // Corrupts the marker. The failure message shows the bad value in hex (1234) next to the
    // expected one.
    marker = 0x1234;
    // The expected marker is derived from the record's address, which a
    // re-run test program does not share: any hex value is accepted there.
    const std::string pattern = "media marker check failed \\[rec; is 1234 expected [0-9a-f]+\\]";
    EXPECT_DEATH(
        {
            dup2(2, 1);
            media_marker_check(&marker, "rec");
        },
        pattern);
    // Restores the valid value so that destroy's own check passes; destroy then sets it to
    // MEDIA_MARKER_DEAD.
    marker = expected;
    media_marker_destroy(&marker, "rec");
    EXPECT_EQ(marker, MEDIA_MARKER_DEAD);
}

TEST(MediaDebugSlots, LabelsAndDump)
{
    // There are 18 labels because the loop includes index ZQ_MEDIA_DEBUG_SLOT_NUM itself, whose
    // label is "num". Indexes past that, or negative, give "unknown".
    const char* const labels[] = {"audio io", "speaker", "microphone", "echo cancellation", "noise suppression",
                                  "camera reselect", "camera microlog", "camera", "video io", "display",
                                  "bitmapifier", "audio decoder", "hotswap", "webrtc", "video demuxer",
                                  "multistream demuxer", "screen_grab", "num"};
    for (int i = 0; i <= ZQ_MEDIA_DEBUG_SLOT_NUM; i++)
        EXPECT_STREQ(zq_media_debug_slot_label(i), labels[i]);
    EXPECT_STREQ(zq_media_debug_slot_label(18), "unknown");
    EXPECT_STREQ(zq_media_debug_slot_label(-1), "unknown");

    clear_slots();
    char dump[1024];
    // With every slot empty the dump is empty and its length is 0.
    EXPECT_EQ(zq_media_get_debug(dump, sizeof(dump)), 0u);
    // The % comes through unchanged in the dump, so slot text isn't used as a format string.
    zq_media_debug(9, "display state 100%\n");
    uint32_t n = zq_media_get_debug(dump, sizeof(dump));
    EXPECT_STREQ(dump, "--------------- display ---------------\ndisplay state 100%\n");
    EXPECT_EQ(n, strlen(dump));
    zq_media_debug(12, "swap");
    n = zq_media_get_debug(dump, sizeof(dump));
    // Each slot after the first is preceded by a blank line. Text without a trailing newline is
    // dumped as it is.
    EXPECT_STREQ(dump, "--------------- display ---------------\ndisplay state 100%\n"
                       "\n--------------- hotswap ---------------\nswap");
    // Bounded by the size: the result never exceeds it.
    EXPECT_EQ(zq_media_get_debug(dump, 10), 10u);
    EXPECT_EQ(strlen(dump), 9u);
    clear_slots();
}

TEST(MediaDebugSlots, LongTextKeepsItsFirst3839Characters)
{
    clear_slots();
    // A repeating alphabet makes the point where the text is cut visible.
    std::string text(5000, 'a');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = char('a' + i % 26);
    zq_media_debug(0, text.c_str());
    std::string dump(8192, '\0');
    const uint32_t n = zq_media_get_debug(dump.data(), uint32_t(dump.size()));
    dump.resize(n);
    const std::string header = "--------------- audio io ---------------\n";
    // Only the first 3839 characters of the 5000 survive after the header.
    EXPECT_EQ(dump, header + text.substr(0, 3839));
    clear_slots();
}

TEST(MediaDebugSlotsDeathTest, SlotOutOfRangeIsAProgrammingError)
{
    // 17 is ZQ_MEDIA_DEBUG_SLOT_NUM here (its label is "num"), and the range assertion rejects it.
    EXPECT_DEATH(zq_media_debug(17, "x"), "slot<ZQ_MEDIA_DEBUG_SLOT_NUM");
}

TEST(MediaDebugVector, LanesHighestFirst)
{
    // _mm_set_epi32 takes the highest lane first, and the string prints that lane first too.
    const __m128i v = _mm_set_epi32(3, 2, 1, 0);
    EXPECT_STREQ(vec128_string(v), "00000003 00000002 00000001 00000000");
    EXPECT_STREQ(vec128_string(_mm_set_epi32(-1, 0x10, 0xabc, 7)), "ffffffff 00000010 00000abc 00000007");
}

TEST(Fresh, TraceFile)
{
    // Runs only inside a child started by run_fresh; in a normal run it is skipped.
    if (!in_fresh("TraceFile"))
        GTEST_SKIP();
    const std::string dir = getenv("ZQ_TEST_DIR");
    const std::string config = getenv("ZQ_TEST_CONFIG");
    // The path is a directory prefix and needs its trailing slash.
    media_set_debug_file_path((dir + "/").c_str());
    // Written before zq_media_file_debug_init, so the trace switches come from this text.
    write_text_file(dir + "/Orvelconfig.txt", config);
    zq_media_file_debug_init();
    zq_media_file_debug("line %d\n", 1);
    zq_media_file_debug_string("second 100%\n");
    zq_media_microlog_t* ul = zq_media_microlog_create("tr", nullptr);
    zq_media_microlog(ul, "from microlog\n");
    zq_media_microlog_destroy(ul);
    // The parent parses this line to learn the switch state.
    printf("\nenabled=%d pcap=%d\n", zq_media_file_debug_is_enabled() ? 1 : 0, debug_new_rtp_write_pcap ? 1 : 0);
}

TEST(MediaTrace, SwitchesTable)
{
    struct Case
    {
        const char* config;
        bool enabled;
        bool printed;
        bool pcap;
    };
    // An empty config turns everything off. The print switch alone also turns tracing on.
    // recording=1 sets only the pcap flag.
    const Case cases[] = {
        {"", false, false, false},
        {"media_trace_enabled=true\n", true, false, false},
        {"media_trace_print_enabled=on\n", true, true, false},
        {"media_trace_enabled=false\nrecording=1\n", false, false, true},
    };
    for (const Case& c : cases) {
        const std::string dir = make_temp_dir();
        // A new child process for each case, so the config is read from scratch every time.
        const ChildResult r =
            run_fresh("TraceFile", {"ZQ_TEST_DIR=" + dir, std::string("ZQ_TEST_CONFIG=") + c.config});
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find(std::string("enabled=") + (c.enabled ? "1" : "0") + " pcap=" + (c.pcap ? "1" : "0")),
                  std::string::npos)
            << c.config << r.output;
        const std::string trace_path = dir + "/media_trace.txt";
        struct stat st;
        const bool exists = stat(trace_path.c_str(), &st) == 0;
        // The trace file is only created when tracing is on.
        EXPECT_EQ(exists, c.enabled) << c.config;
        if (exists) {
            // The trace file is readable and writable by its owner only.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            const std::string trace = read_text_file(trace_path);
            // Each line starts with eight hex digits and ": ". Microlog text appears with a "ul:
            // [name]" prefix.
            EXPECT_TRUE(testing::internal::RE::FullMatch(
                trace, "[0-9a-f]{8}: line 1\n[0-9a-f]{8}: second 100%\n[0-9a-f]{8}: ul: \\[tr\\] from microlog\n"))
                << trace;
        }
        // The text is echoed to the console only when the print switch is on.
        EXPECT_EQ(r.output.find("second 100%") != std::string::npos, c.printed) << c.config << r.output;
        remove_tree(dir);
    }
}

TEST(Microlog, RingKeepsTheLast16Lines)
{
    zq_media_microlog_t* ul = zq_media_microlog_create("cam", nullptr);
    ASSERT_NE(ul, nullptr);
    char dump[8192];
    // An empty ring dumps nothing.
    EXPECT_EQ(zq_get_zq_media_microlog(dump, sizeof(dump), ul), 0u);
    for (int i = 0; i < 20; i++)
        zq_media_microlog(ul, "line %d\n", i);
    const uint32_t n = zq_get_zq_media_microlog(dump, sizeof(dump), ul);
    EXPECT_EQ(n, strlen(dump));
    std::string text(dump);
    ASSERT_EQ(text.rfind("cam\n", 0), 0u);
    // Parsing starts after the "cam\n" name line.
    size_t pos = 4;
    // Of the 20 lines, only numbers 4 to 19 remain, the last 16.
    for (int i = 4; i < 20; i++) {
        char expected_start[32];
        // Each entry begins with an 18-character prefix: an eight-digit hex index, a space, an
        // eight-digit hex age and a space.
        snprintf(expected_start, sizeof(expected_start), "%08x ", i);
        ASSERT_EQ(text.compare(pos, 9, expected_start), 0) << text;
        // Age in milliseconds: small, as all lines were just logged.
        const unsigned age = unsigned(strtoul(text.substr(pos + 9, 8).c_str(), nullptr, 16));
        EXPECT_LT(age, 10000u);
        const std::string line = "line " + std::to_string(i) + "\n";
        ASSERT_EQ(text.compare(pos + 18, line.size(), line), 0) << text;
        pos += 18 + line.size();
    }
    EXPECT_EQ(pos, text.size());

    zq_clear_media_microlog(ul);
    EXPECT_EQ(zq_get_zq_media_microlog(dump, sizeof(dump), ul), 0u);
    // After the clear the index starts again at 0, and only 190 of the 300 characters are kept.
    zq_media_microlog(ul, "%s", std::string(300, 'x').c_str());
    zq_get_zq_media_microlog(dump, sizeof(dump), ul);
    EXPECT_TRUE(testing::internal::RE::FullMatch(dump, "cam\n00000000 [0-9a-f]{8} x{190}")) << dump;
    // A null microlog dumps nothing, and logging to it or destroying it does nothing.
    EXPECT_EQ(zq_get_zq_media_microlog(dump, sizeof(dump), nullptr), 0u);
    zq_media_microlog(nullptr, "ignored");
    zq_media_microlog_destroy(ul);
    zq_media_microlog_destroy(nullptr);
}

TEST(Microlog, AttachedToADebugSlot)
{
    clear_slots();
    // A ring created without a name is dumped as "noname".
    zq_media_microlog_t* ul = zq_media_microlog_create(nullptr, nullptr);
    zq_media_microlog(ul, "hello\n");
    // Slot 6 is labelled "camera microlog". An attached ring is dumped under that slot's header.
    zq_media_debug_attach_microlog(6, ul);
    char dump[1024];
    zq_media_get_debug(dump, sizeof(dump));
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        dump, "--------------- camera microlog ---------------\nnoname\n00000000 [0-9a-f]{8} hello\n"))
        << dump;
    zq_media_debug_attach_microlog(6, nullptr);
    zq_media_microlog_destroy(ul);
}

TEST(Microlog, ConsoleEchoNeedsBothFlags)
{
    zq_media_microlog_t* ul = zq_media_microlog_create("echo", nullptr);
    testing::internal::CaptureStdout();
    // Not echoed: console printing for this ring is still off.
    zq_media_microlog(ul, "quiet\n");
    zq_media_microlog_print_to_console(ul, true);
    zq_media_microlog(ul, "loud\n");
    zq_microlog_global_print_enable = 0;
    // Not echoed: the global flag is off, so only "loud" reaches stdout, with the name
    // right-aligned in 12 characters.
    zq_media_microlog(ul, "muted\n");
    // Restores the global flag for the tests that follow.
    zq_microlog_global_print_enable = 1;
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ul:[        echo] loud\n");
    zq_media_microlog_destroy(ul);
}

TEST(MediaThreadInfo, CreatedOncePerThread)
{
    std::thread t([] {
        // A new thread has no info until create is called.
        EXPECT_EQ(media_thread_info_get(), nullptr);
        media_thread_info_t* a = media_thread_info_create();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->thread_index, -1);
        EXPECT_EQ(a->lock_stripe, 0);
        EXPECT_FALSE(a->no_clock_refresh);
        // A second create returns the thread's existing record.
        EXPECT_EQ(media_thread_info_create(), a);
        EXPECT_EQ(media_thread_info_get(), a);
    });
    t.join();
}
