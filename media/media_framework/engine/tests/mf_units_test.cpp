// The engine's parts that need no workers of their own: the handle hash, run
// lists, load management, media profiles, status texts and data dispatch.
#include <cstring>
#include <random>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/misc/zq_cpu_info.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_framework/engine/mf_crc32c.h"
#include "media/media_framework/engine/mf_internal.h"
#include "media/media_framework/engine/tests/mf_test_support.h"

using namespace mf_test;

namespace {

// Bit at a time, straight from the polynomial: the oracle for both forms.
uint32_t crc32c_bitwise(uint64_t value)
{
    // Feeds the value's eight bytes in order, least significant first, through the reflected
    // polynomial 0x82F63B78 one bit at a time. It starts from 0 and applies no final inversion, so
    // an input of 0 yields 0.
    uint32_t crc = 0;
    for (int byte = 0; byte < 8; ++byte) {
        crc ^= uint32_t(value >> (8 * byte)) & 0xff;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return crc;
}

} // namespace

TEST(MfCrc32c, VectorAndTableFormsAgreeWithTheReference)
{
    // A fixed seed of 7 makes any failing value come back on every run. The listed values cover
    // zero, one, all ones and the top bit alone.
    std::mt19937_64 random(7);
    std::vector<uint64_t> values = {0, 1, 0xBEEF0000ull, ~0ull, 0x8000000000000000ull};
    for (int i = 0; i < 20000; ++i)
        values.push_back(random());
    // The SSE4.2 form is called only when the CPU reports that instruction set; otherwise only the
    // table form and mf_crc32c_u64 are compared with the oracle.
    const bool sse42 = (zq_cpu_get_caps() & ZQ_CPU_CAP_SSE42) != 0;
    for (uint64_t v : values) {
        const uint32_t expected = crc32c_bitwise(v);
        ASSERT_EQ(mf_crc32c_u64_table(v), expected) << v;
        ASSERT_EQ(mf_crc32c_u64(v), expected) << v;
        if (sse42)
            ASSERT_EQ(mf_crc32c_u64_sse42(v), expected) << v;
    }
    // Zero maps to zero because nothing is ever XORed into the register. Requiring a nonzero
    // result for 1 stops an oracle that always returns 0 from passing every check.
    EXPECT_EQ(crc32c_bitwise(0), 0u);
    EXPECT_NE(crc32c_bitwise(1), 0u);
}

TEST(MfRunList, RefusesTheAddAfter8189AndTakesInBatches)
{
    // Being static keeps the list off the test's stack. The memset starts every field at zero
    // before the lock is set up.
    static mf_process_list_t list;
    memset(static_cast<void*>(&list), 0, sizeof(list));
    zq_lock_init(&list.lock, "test run list");
    list.batch_size = 4;
    // 8189 adds succeed and the next one fails, so the list holds at most 8189 handles at a time.
    for (uint64_t i = 1; i <= 8189; ++i)
        ASSERT_TRUE(mf_process_list_add(&list, i)) << i;
    EXPECT_FALSE(mf_process_list_add(&list, 8190));
    mf_object_handle_t out[4];
    // A take returns at most batch_size handles, oldest first: with 4 it yields handles 1 to 4.
    ASSERT_EQ(mf_process_list_take(&list, out), 4);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[3], 4u);
    // Taking four made room again, so 8190 now goes in behind 8189.
    EXPECT_TRUE(mf_process_list_add(&list, 8190));
    uint64_t expected = 5;
    int n;
    // Draining continues in order from 5 until take returns 0, so expected ends one past 8190, at
    // 8191.
    while ((n = mf_process_list_take(&list, out)) > 0)
        for (int k = 0; k < n; ++k)
            ASSERT_EQ(out[k], expected++);
    EXPECT_EQ(expected, 8191u);
    // A new batch_size applies from the next take on: with 1, only handle 9 comes out although 10
    // is queued too.
    list.batch_size = 1;
    EXPECT_TRUE(mf_process_list_add(&list, 9));
    EXPECT_TRUE(mf_process_list_add(&list, 10));
    EXPECT_EQ(mf_process_list_take(&list, out), 1);
    EXPECT_EQ(out[0], 9u);
}

class MfLoadManagement : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Built once per test program: a copy of the default environment with a clock of its own,
        // which moves only when a test calls advance_ms.
        static media_environment env = [] {
            media_environment e = *zq_media_get_default_media_environment();
            e.clock = media_clock_create(zq_media_get_default_block_allocator(), 1000, -1);
            return e;
        }();
        m_env = &env;
        mf_load_management_init(&m_lm, m_env);
        // mf_auto_throttle is a process global. Resetting it here and in TearDown stops a test
        // that turns it off from leaking into the next.
        mf_auto_throttle = true;
    }
    void TearDown() override { mf_auto_throttle = true; }

    // Milliseconds are multiplied by 1000 for the clock, so advance_ms(6000) advances it by
    // 6,000,000.
    void advance_ms(uint64_t ms) { media_clock_asynchronous_mode_advance(m_env->clock, ms * 1000); }
    // Sends total reports, the first busy of them at busy_load and the rest at calm_load. For
    // example, reports(10, 6) sends six 11s and then four 10s.
    void reports(int total, int busy, uint32_t busy_load = 11, uint32_t calm_load = 10)
    {
        for (int i = 0; i < total; ++i)
            mf_load_management_video_encoder_report_load(&m_lm, i < busy ? busy_load : calm_load);
    }
    // One decision window of 6 s with the given reports.
    uint32_t window(int total, int busy)
    {
        reports(total, busy);
        advance_ms(6000);
        return mf_load_management_get_throttle(&m_lm, true);
    }
    // The window that only clears the changed flag.
    void settle()
    {
        advance_ms(3000);
        mf_load_management_get_throttle(&m_lm, true);
    }

    media_environment* m_env = nullptr;
    mf_load_management m_lm;
};

TEST_F(MfLoadManagement, SilentEncodersDropTheLevelToZeroAtOnce)
{
    // With no reports at all, 10 s still leaves level 3. Half a second later the level falls
    // straight to 0 rather than one step at a time.
    m_lm.throttle_level = 3;
    advance_ms(10000);
    EXPECT_EQ(mf_load_management_get_throttle(&m_lm, true), 3u);
    advance_ms(500);
    EXPECT_EQ(mf_load_management_get_throttle(&m_lm, true), 0u);
}

TEST_F(MfLoadManagement, TwoBusyWindowsRaiseOneLevelThenOneWindowOnlySettles)
{
    // Six of ten busy: the first busy window leaves the level at 0, and the second in a row raises
    // it to 1.
    EXPECT_EQ(window(10, 6), 0u);
    EXPECT_EQ(window(10, 6), 1u);
    // The next decision only clears the changed flag, however busy.
    reports(10, 10);
    advance_ms(3000);
    EXPECT_EQ(mf_load_management_get_throttle(&m_lm, true), 1u);
    // The decision consumes the ten reports even though it does not act on them, so the count is
    // back to 0.
    EXPECT_EQ(m_lm.reports, 0u);
}

TEST_F(MfLoadManagement, FiveQuietWindowsLowerOneLevel)
{
    // Starting at 2, four windows with 1 busy report out of 20 keep the level, and the fifth
    // lowers it by one to 1.
    m_lm.throttle_level = 2;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(window(20, 1), 2u);
    EXPECT_EQ(window(20, 1), 1u);
}

TEST_F(MfLoadManagement, BoundaryLoadsAndShares)
{
    // Overload exactly 10 is not busy.
    reports(10, 10, 10);
    // The window counts toward quiet_windows, not merely as not busy.
    advance_ms(6000);
    mf_load_management_get_throttle(&m_lm, true);
    EXPECT_EQ(m_lm.busy_windows, 0u);
    EXPECT_EQ(m_lm.quiet_windows, 1u);
    // Exactly half busy is middling: it takes one off the busy windows.
    EXPECT_EQ(window(10, 6), 0u);
    EXPECT_EQ(m_lm.busy_windows, 1u);
    // Five of ten is exactly half, so busy_windows drops from 1 to 0. The busy window after it is
    // then a first one again, and the level stays 0.
    EXPECT_EQ(window(10, 5), 0u);
    EXPECT_EQ(m_lm.busy_windows, 0u);
    EXPECT_EQ(window(10, 6), 0u);
}

TEST_F(MfLoadManagement, NeverAboveSix)
{
    // At 6, two busy windows in a row leave the level at 6, and changed stays 0 because nothing
    // moved.
    m_lm.throttle_level = 6;
    EXPECT_EQ(window(10, 9), 6u);
    EXPECT_EQ(window(10, 9), 6u);
    EXPECT_EQ(m_lm.changed, 0u);
}

TEST_F(MfLoadManagement, FixedThrottleOverridesWhatWorkersApplyNotTheReport)
{
    m_lm.throttle_level = 2;
    mf_auto_throttle = false;
    mf_fixed_throttle = 4;
    // With auto throttling off, get_throttle(false) returns mf_fixed_throttle, while the report
    // still shows the computed level 2.
    EXPECT_EQ(mf_load_management_get_throttle(&m_lm, false), 4u);
    char text[64];
    const uint32_t n = mf_load_management_get_report(&m_lm, text, sizeof(text));
    EXPECT_EQ(std::string(text, n), "ThrottleLevel 2\n");
    // Cleared here, because the fixture's TearDown restores only mf_auto_throttle.
    mf_fixed_throttle = 0;
}

TEST(MfMediaProfile, CountsByProfileAndKind)
{
    // Required for the EXPECT_DEATH at the end, which runs in a child process while the shared
    // instance may already have threads.
    threadsafe_death_tests();
    mf::MediaProfile p;
    p.recordActiveTime(mf::MediaProfile::MAIN, mf::MediaProfileEntry::AUDIO, 10);
    p.recordActiveTime(mf::MediaProfile::CONTENT, mf::MediaProfileEntry::AUDIO, 5);
    p.recordActiveTime(mf::MediaProfile::CONTENT, mf::MediaProfileEntry::TULN, 7);
    // Raw kind numbers 5 and 0, each with 1000, add to none of the AUDIO, VIDEO or TULN totals
    // checked below.
    p.recordActiveTime(mf::MediaProfile::MAIN, 5, 1000);
    p.recordActiveTime(mf::MediaProfile::MAIN, 0, 1000);
    const mf::MediaProfileEntry total = p.getProfileTotal();
    EXPECT_EQ(total.get(mf::MediaProfileEntry::AUDIO), 15u);
    EXPECT_EQ(total.get(mf::MediaProfileEntry::VIDEO), 0u);
    EXPECT_EQ(total.get(mf::MediaProfileEntry::TULN), 7u);
    mf::MediaProfile later(p);
    later.recordActiveTime(mf::MediaProfile::MAIN, mf::MediaProfileEntry::VIDEO, 3);
    // Subtracts entry by entry, leaving only the 3 of VIDEO added after the copy, so CONTENT
    // returns to zero.
    later -= p;
    EXPECT_EQ(later.getProfileTotal().get(mf::MediaProfileEntry::VIDEO), 3u);
    EXPECT_EQ(later.getProfileTotal().get(mf::MediaProfileEntry::AUDIO), 0u);
    EXPECT_TRUE(later.getEntry(mf::MediaProfile::CONTENT).isZero());
    // Profile type 2 trips the assertion with this text, so 2 is not below
    // MediaProfile::Type::COUNT.
    EXPECT_DEATH(p.recordActiveTime(2, 1, 1), "profile_type < MediaProfile::Type::COUNT");
}

TEST(MfStatus, ShortTextsAreCutAndDebugOutputGoesOutLineByLine)
{
    mf_global_context* ctx = shared_instance();
    const std::string long_text(300, 'e');
    // A 300-character text arrives as a single error status cut to 255 characters.
    mf_errorf(ctx, 4242, "%s", long_text.c_str());
    std::vector<status_line> errors =
        statuses_matching([](const status_line& s) { return s.object == 4242 && s.type == MF_STATUS_ERROR; });
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, std::string(255, 'e'));

    // Traces are counted relative to before, because the shared instance records statuses from
    // every test.
    const size_t before = count_statuses(MF_STATUS_TRACE, "");
    // The trailing newline yields a third, empty line, giving "first 1", "second" and "".
    mf_debug_output(kSharedHandle, "first %d\nsecond\n", 1);
    std::vector<status_line> traces = statuses_matching([](const status_line& s) { return s.type == MF_STATUS_TRACE; });
    ASSERT_EQ(traces.size(), before + 3);
    EXPECT_EQ(traces[before].text, "first 1");
    EXPECT_EQ(traces[before + 1].text, "second");
    EXPECT_EQ(traces[before + 2].text, "");

    std::string many;
    for (int i = 0; i < 120; ++i)
        many += "l\n";
    // 120 lines, plus the empty one after the last newline, produce only 100 further trace
    // statuses, so the total since before is 3 + 100.
    mf_debug_output(kSharedHandle, "%s", many.c_str());
    EXPECT_EQ(count_statuses(MF_STATUS_TRACE, "") - before, 3u + 100u);
}

TEST(MfStatus, RtpDispatchByFlags)
{
    mf_global_context* ctx = shared_instance();
    const uint8_t bytes[16] = {0x80, 0x00, 0x12, 0x34, 0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef, 9, 8, 7, 6};
    // The flags choose the tag. 0x10000 builds an "FPRTP" tag from pacing stream 7, the flags and
    // bandwidth 3, each zero-padded. 0x80000 uses the packet's own dispatch_prefix. Both 0 and
    // 0x80 give plain "RTP".
    struct dispatch_case
    {
        uint32_t flags;
        const char* tag;
    } cases[] = {{0x10000u, "FPRTP 0007 00010000 0003"}, {0x80000u, "OWN TAG"}, {0, "RTP"}, {0x80u, "RTP"}};
    for (const dispatch_case& c : cases) {
        rtp_packet* p = rtp_packet_create_copy(ctx->rtp, bytes, sizeof(bytes), "test", false);
        p->flags = c.flags;
        p->pacing_stream_id = 7;
        p->pacing_bandwidth = 3;
        strcpy(p->dispatch_prefix, "OWN TAG");
        {
            // The recorder is cleared under its mutex so that exactly one data item is expected
            // from each dispatch.
            std::lock_guard<std::mutex> lock(record().mutex);
            record().data.clear();
        }
        mf_dispatch_rtp(ctx, 555, p);
        // The test still holds the packet after dispatch and destroys it itself.
        rtp_packet_destroy(p);
        std::lock_guard<std::mutex> lock(record().mutex);
        ASSERT_EQ(record().data.size(), 1u) << c.tag;
        EXPECT_EQ(record().data[0].tag, c.tag);
        EXPECT_EQ(record().data[0].object, 555u);
        EXPECT_EQ(record().data[0].bytes, std::vector<uint8_t>(bytes, bytes + sizeof(bytes)));
    }
    EXPECT_EQ(mf_tx_packet_pacing_get_bypass_flags(&ctx->tx_pacing), 0x200080u);
}

TEST(MfStatus, ReportLinesInOrder)
{
    mf_global_context* ctx = shared_instance();
    // Waits up to 30 s for the periodic reporter's first info status that starts with "Report\n".
    ASSERT_TRUE(wait_until([] { return count_statuses(MF_STATUS_INFO, "Report\n") > 0; }, 30000));
    std::vector<status_line> reports =
        statuses_matching([](const status_line& s) { return s.type == MF_STATUS_INFO && s.text.rfind("Report\n", 0) == 0; });
    // The latest report is used. Each key must be found at or after the previous key's position,
    // so the loop checks order as well as presence.
    const std::string& text = reports.back().text;
    const char* keys[] = {"Report\nReportPeriod ", "\nNumObjects ", "\nThrottleLevel ", "\nProcessCPU ",
                          "\nAudioObjectCPU ", "\nVideoObjectCPU ", "\nAsyncObjectCPU ", "\nTulnObjectCPU ",
                          "\nRtpPacketsInUse ", "\nNumMfMessages ", "\nMaxRtpPacketsInUse ", "\nVideoSurfacesInUse ",
                          "\nGPUMaxVideoSurfaceMemoryInUse ", "\nAudioFramesInUse ", "\nBlobsInUse ",
                          "\nMaxBlobsInUse ", "\nVideoCodecMemoryInUse ", "\nThread 0\nMessagesProcessed ",
                          "\nPipeSourceBytesPerSecond ", "\nPipeSinkSurfacesPerSecondDropped ", "\nPipeTxTime ",
                          "\nNumPipeSourceObjects ", "\nNumPipeSinkObjects ", "\nGlobalAllocatorDynamicFrees "};
    size_t at = 0;
    for (const char* key : keys) {
        const size_t found = text.find(key, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    // Worker threads are numbered from 0, so this looks for the last worker's section.
    const std::string threads = "\nThread " + std::to_string(ctx->num_worker_threads - 1) + "\n";
    EXPECT_NE(text.find(threads), std::string::npos);
    char expected_objects[64];
    // The object line must carry "/max_objects"; for example, with 4096 objects the text would
    // contain "/4096\n".
    snprintf(expected_objects, sizeof(expected_objects), "/%u\n", ctx->max_objects);
    EXPECT_NE(text.find(expected_objects), std::string::npos);
}
