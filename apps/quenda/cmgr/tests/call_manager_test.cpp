// The call manager's decisions: admission with its WARNING lines, the usage
// line, the streamer-worker count and the call bandwidth; and the
// call-notification list's wake-ups.
#include "apps/quenda/cmgr/call_manager_impl.h"
#include "apps/quenda/cmgr/cmgr_threads.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_memory_allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Quenda::Cmgr;

AdmissionState state(int32_t mode, int32_t limit, uint32_t calls, uint32_t children)
{
    AdmissionState s;
    s.mode = mode;
    s.maxCalls = limit;
    s.numCalls = calls;
    s.childrenAlive = children;
    return s;
}

TEST(CallManagerAdmission, RefusalLinesByCondition)
{
    struct Case
    {
        const char* name;
        AdmissionState state;
        std::vector<std::string> lines;
    };
    AdmissionState shutting = state(MODE_DUMMY, -1, 1, 0);
    shutting.shuttingDown = true;
    AdmissionState shuttingOver = state(MODE_RECORDER, 0, 1, 0);
    shuttingOver.shuttingDown = true;
    AdmissionState hanging = state(MODE_RECORDER, -1, 1, 0);
    hanging.statfsHanging = true;
    hanging.hangSeconds = 25;
    AdmissionState statfsError = state(MODE_RECORDER, -1, 1, 0);
    statfsError.statfsError = true;
    AdmissionState low = state(MODE_RECORDER, -1, 1, 0);
    low.lowSpace = true;
    low.availableBytes = 150ll << 20;
    AdmissionState streamerDisk = state(MODE_STREAMER, 3, 1, 7);
    streamerDisk.statfsError = true;
    streamerDisk.lowSpace = true;
    AdmissionState dummyDisk = state(MODE_DUMMY, -1, 1, 0);
    dummyDisk.statfsError = true;

    const std::vector<Case> cases = {
        {"no limit admits", state(MODE_RECORDER, -1, 400, 900), {}},
        {"limit 0 refuses, backlog line follows in recorder mode",
         state(MODE_RECORDER, 0, 1, 0),
         {"call 7: rejecting call, maximum number of recordings reached (0)",
          "call 7: rejecting call, 0 old recordings still tearing down"}},
        {"limit 0 in dummy mode names streams", state(MODE_DUMMY, 0, 1, 0),
         {"call 7: rejecting call, maximum number of streams reached (0)",
          "call 7: rejecting call, 0 old recordings still tearing down"}},
        {"limit 0 in streamer mode: no backlog", state(MODE_STREAMER, 0, 1, 5),
         {"call 7: rejecting call, maximum number of streams reached (0)"}},
        {"at the limit admits", state(MODE_RECORDER, 3, 3, 2), {}},
        {"third call with three children alive: backlog only", state(MODE_RECORDER, 3, 3, 3),
         {"call 7: rejecting call, 0 old recordings still tearing down"}},
        {"backlog counts children beyond the calls", state(MODE_DUMMY, 3, 1, 5),
         {"call 7: rejecting call, 4 old recordings still tearing down"}},
        {"negative limit never refuses for limit or backlog", state(MODE_DUMMY, -1, 600, 600), {}},
        {"shutting down", shutting, {"call 7: shutting down, rejecting call"}},
        {"shutting down and over the limit", shuttingOver,
         {"call 7: shutting down, rejecting call", "call 7: rejecting call, maximum number of recordings reached (0)",
          "call 7: rejecting call, 0 old recordings still tearing down"}},
        {"statfs hanging", hanging, {"call 7: rejecting call, NFS unresponsive (25 s)"}},
        {"statfs error", statfsError, {"call 7: rejecting call, NFS statfs returned error"}},
        {"low space", low, {"call 7: rejecting call NFS low on space (150MB left)"}},
        {"streamer mode ignores the disk", streamerDisk, {}},
        {"dummy mode ignores the disk", dummyDisk, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(admissionRefusals(c.state, 7), c.lines) << c.name;
}

TEST(CallManagerAdmission, UsageLines)
{
    EXPECT_EQ(usageLine(MODE_RECORDER, -1, 2, 3), "[USAGE] : 2 recordings (3)");
    EXPECT_EQ(usageLine(MODE_DUMMY, 5, 2, 1), "[USAGE] : 2 / 5 recordings (1)");
    EXPECT_EQ(usageLine(MODE_STREAMER, -1, 4, 9), "[USAGE] : 4 streams");
    EXPECT_EQ(usageLine(MODE_STREAMER, 10, 4, 9), "[USAGE] : 4 / 10 streams");
}

TEST(CallManagerSizing, StreamerWorkersAndBandwidth)
{
    EXPECT_EQ(streamerWorkerCount(1), 1);
    EXPECT_EQ(streamerWorkerCount(4), 1);
    EXPECT_EQ(streamerWorkerCount(15), 2);
    EXPECT_EQ(streamerWorkerCount(16), 2);
    EXPECT_EQ(streamerWorkerCount(64), 4);

    Parameters p;
    EXPECT_EQ(callBandwidthFor(&p), 2000000u) << "720p by default";
    p.resolution = RESOLUTION_1080P;
    EXPECT_EQ(callBandwidthFor(&p), 3500000u);
    p.resolution = RESOLUTION_AUDIO_ONLY;
    EXPECT_EQ(callBandwidthFor(&p), 2000000u);
    p.callBandwidth = Parameters::bandwidthFromKbps(1500);
    EXPECT_EQ(callBandwidthFor(&p), 1500000u);
}

// The list only keeps links; the calls behind them are never touched.
Call* fakeCall(uintptr_t n)
{
    return reinterpret_cast<Call*>(n * 64);
}

TEST(CallNotificationListTest, OneWakeUpCoversEveryEntryAndListedCallsStay)
{
    static ZqEnvironmentMemoryAllocator allocator;
    CallNotificationList* list = CallNotificationList::Create(&allocator);
    ASSERT_NE(list, nullptr);
    LinkedListLink<Call> a(fakeCall(1));
    LinkedListLink<Call> b(fakeCall(2));
    LinkedListLink<Call> c(fakeCall(3));

    list->add(&a);
    list->add(&b);
    list->add(&a);  // already listed: stays first, no second post
    EXPECT_EQ(list->m_posts, 1u);
    EXPECT_EQ(list->size(), 2u);

    list->wait();  // takes the one post and allows the next
    list->add(&c);
    EXPECT_EQ(list->m_posts, 2u);
    list->remove(&b);
    list->remove(&b);  // on no list: nothing
    EXPECT_EQ(list->takeFirst(), fakeCall(1));
    EXPECT_EQ(list->takeFirst(), fakeCall(3));
    EXPECT_EQ(list->takeFirst(), nullptr);
    list->wait();
    list->Destroy();
}

}  // namespace
