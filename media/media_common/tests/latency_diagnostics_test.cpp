// Latency trace (null and real traces) and media diagnostics.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "media/media_common/latency_trace/latency_trace.h"
#include "media/media_common/media_diagnostics/media_diagnostics.h"
#include "media/media_common/tests/test_support.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Fake time in microseconds, returned by test_clock once it is installed with
// zq_set_microsecond_clock_fn, so timestamps and ages come out exact.
uint64_t g_now_us = 0;
uint64_t test_clock()
{
    return g_now_us;
}

} // namespace

TEST(LatencyTrace, NullTraceIsAcceptedEverywhere)
{
    // The public creator returns no trace here, and every call below must accept that null handle
    // without effect.
    latency_trace_t* t = latency_trace_create();
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(latency_trace_create_int(), nullptr);
    latency_trace(t, 1, 2);
    EXPECT_EQ(latency_trace_reference(t), nullptr);
    latency_trace_show(t);
    uint8_t out[16];
    // Serialising a null trace writes nothing and returns 0.
    EXPECT_EQ(latency_trace_serialize(t, out, sizeof(out)), 0);
    latency_trace_destroy(t);
    latency_trace_safe_destroy(&t);
    EXPECT_EQ(t, nullptr);
    // A one-byte input does not deserialise to a trace.
    EXPECT_EQ(latency_trace_deserialize(out, 1), nullptr);
    // Event numbers without a name, such as 10 and 22, map to "unknown".
    EXPECT_STREQ(event_to_name(10), "unknown");
    EXPECT_STREQ(event_to_name(22), "unknown");
    EXPECT_STREQ(event_to_name(2), "propogate");
    EXPECT_STREQ(event_to_name(21), "test");
}

TEST(LatencyTrace, RealTraceRecordsSerialisesAndPrints)
{
    zq_set_microsecond_clock_fn(test_clock);
    // Builds a real trace, whatever latency_trace_create returns.
    latency_trace_t* t = latency_trace_detail::create_for_test();
    g_now_us = 1000;
    latency_trace(t, 1, 0xab);
    g_now_us = 1500;
    latency_trace(t, 7, 2);
    uint8_t out[64];
    // Two entries serialise to 33 bytes, with the entry count in the first byte.
    EXPECT_EQ(latency_trace_serialize(t, out, sizeof(out)), 33);
    EXPECT_EQ(out[0], 2);
    // Taking a reference returns the same trace. The destroy that follows drops that reference, so
    // the trace survives until safe_destroy.
    EXPECT_EQ(latency_trace_reference(t), t);
    latency_trace_destroy(t);
    testing::internal::CaptureStdout();
    // The last release prints the entries. The first number column is time since the first entry,
    // and the second is the gap from the previous entry (measured from zero for the first), hence
    // 0 and 1000, then 500 and 500.
    latency_trace_safe_destroy(&t);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "latency tracer with 2 entries\n"
              " 0)                           create 0000000000 0000001000 [000000ab]\n"
              " 1)                      rtp receive 0000000500 0000000500 [00000002]\n");
    EXPECT_EQ(t, nullptr);
    zq_set_microsecond_clock_fn(nullptr);
}

TEST(LatencyTraceDeathTest, The129thEntryIsFatal)
{
    latency_trace_t* t = latency_trace_detail::create_for_test();
    for (int i = 0; i < 128; i++)
        latency_trace(t, 21, uint32_t(i));
    EXPECT_DEATH(latency_trace(t, 21, 128), "n<MAX_ENTRIES");
    // A damaged marker makes the next call abort on the marker check. The marker is restored
    // afterwards so destroy can run and print.
    t->marker = 0xdead;
    EXPECT_DEATH(latency_trace(t, 21, 0), "l->marker==MARKER");
    t->marker = LATENCY_TRACE_MARKER;
    testing::internal::CaptureStdout();
    latency_trace_destroy(t);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("latency tracer with 128 entries\n"), std::string::npos);
}

TEST(Fresh, Diagnostics)
{
    if (!in_fresh("Diagnostics"))
        GTEST_SKIP();
    // Diagnostics state is process-wide, so this test runs only in its own process.
    zq_set_microsecond_clock_fn(test_clock);
    g_now_us = 100000000;
    char text[1024];
    // Before any message the report is empty.
    EXPECT_EQ(media_diagnostic_get_messages(text, sizeof(text), true), 0u);
    EXPECT_STREQ(text, "");

    media_diagnostic(7, MEDIA_DIAGNOSTIC_PACKET_LOSS, 2, 30, 2000);
    g_now_us += 1000000;
    media_diagnostic_get_messages(text, sizeof(text), true);
    // The fields are object id, age in milliseconds, type number, the two numbers passed after the
    // type, and the name when the last argument is true.
    EXPECT_STREQ(text, "7 1000 50 2 30 packet loss\n");
    g_now_us += 1000000;
    media_diagnostic_get_messages(text, sizeof(text), false);
    EXPECT_STREQ(text, "7 2000 50 2 30 \n");
    // Expired: shown once more and removed by that report.
    g_now_us += 1000;
    // At 2001 ms the message is past its 2000 ms duration: it is reported this one last time and
    // removed by this report.
    media_diagnostic_get_messages(text, sizeof(text), true);
    EXPECT_STREQ(text, "7 2001 50 2 30 packet loss\n");
    media_diagnostic_get_messages(text, sizeof(text), true);
    EXPECT_STREQ(text, "no messages\n");

    // One slot per type; severity 0 clears the active message but stays shown until it expires.
    media_diagnostic(8, MEDIA_DIAGNOSTIC_PACKET_LOSS, 1, 1, 5000);
    media_diagnostic(8, MEDIA_DIAGNOSTIC_PACKET_LOSS, 3, 2, 5000);
    media_diagnostic(8, MEDIA_DIAGNOSTIC_PACKET_LOSS, 0, 0, 500);
    media_diagnostic(8, MEDIA_DIAGNOSTIC_PACKET_LOSS, 0, 9, 500);  // both 0: left as it is
    media_diagnostic(8, MEDIA_DIAGNOSTIC_VIDEO_LOSS, 0, 1, 500);    // new type with severity 0: nothing
    media_diagnostic_get_messages(text, sizeof(text), true);
    // The first severity-0 call cleared severity and value but kept the slot. Its age shows 0
    // because the clock did not move.
    EXPECT_STREQ(text, "8 0 50 0 0 packet loss\n");
    // Eight types: slots 0..6 hold active ones, the eighth overwrites slot 7.
    const media_diagnostic_message_type types[] = {MEDIA_DIAGNOSTIC_AUDIO_ECHO,   MEDIA_DIAGNOSTIC_AUDIO_LOSS,
                                                   MEDIA_DIAGNOSTIC_AUDIO_STOPPED, MEDIA_DIAGNOSTIC_NO_CAMERA,
                                                   MEDIA_DIAGNOSTIC_CAMERA_MUTED, MEDIA_DIAGNOSTIC_NETWORK_JITTER,
                                                   MEDIA_DIAGNOSTIC_VIDEO_LOSS,   MEDIA_DIAGNOSTIC_DECRYPTION_FAILURE,
                                                   MEDIA_DIAGNOSTIC_LOW_AVAILABLE_CPU};
    for (media_diagnostic_message_type t : types)
        media_diagnostic(9, t, 1, 0, 60000);
    media_diagnostic_get_messages(text, sizeof(text), false);
    const std::string report = text;
    EXPECT_EQ(report.find("9 0 52 "), std::string::npos) << report;  // overwritten in slot 7
    EXPECT_NE(report.find("9 0 40 1 0 \n"), std::string::npos) << report;
    EXPECT_NE(report.find("9 0 1 1 0 \n"), std::string::npos) << report;

    // An object without messages disappears 10 s after its last use.
    g_now_us += 60001000;
    media_diagnostic_get_messages(text, sizeof(text), false);  // all expire and are removed here
    // More than 10 s after its messages are gone, each object is dropped, leaving nothing to
    // report.
    g_now_us += 10001000;
    media_diagnostic_get_messages(text, sizeof(text), false);
    EXPECT_STREQ(text, "no messages\n");
    printf("DIAGNOSTICS_DONE\n");
}

TEST(MediaDiagnostics, ReportsWithAControlledClock)
{
    // Runs the Diagnostics test above in a fresh process and checks that it reached its final
    // print.
    const ChildResult r = run_fresh("Diagnostics");
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("DIAGNOSTICS_DONE"), std::string::npos) << r.output;
}

TEST(MediaDiagnostics, Names)
{
    // Numbers outside the known types map to "unknown".
    EXPECT_STREQ(media_diagnostic_message_to_string(media_diagnostic_message_type(51)), "unknown");
    EXPECT_STREQ(media_diagnostic_message_to_string(MEDIA_DIAGNOSTIC_PACKET_REORDERING),
                 "recevied media packet reordering");
    EXPECT_STREQ(media_diagnostic_message_to_string(MEDIA_DIAGNOSTIC_NONE), "none");
    EXPECT_STREQ(media_diagnostic_message_to_string(MEDIA_DIAGNOSTIC_LOW_AVAILABLE_CPU), "low available CPU");
}
