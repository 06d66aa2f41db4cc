// The endpoint's road with the real engine in this process: the manager set
// up with the endpoint's values, the framework in the local mode, its
// Register text offered once on the manager thread, proxies created,
// connected and destroyed through the control plane, and statuses for a
// destroyed object's handle counted and never delivered. Runs in a child
// process so the manager and the framework start fresh.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/media_framework_manager/media_framework_object.h"
#include "common/media_framework_manager/tests/manager_fixture.h"
#include "common/media_framework_manager/tests/road_support.h"
#include "media/media_framework/sync_pipe/mf_sync_pipe.h"
#include "media/mf_remote/routing/mf_remote.h"

using namespace mfm_test;

namespace {

#define ROAD_CHECK(cond, what) MFM_CHILD_CHECK("road", cond, what)

struct Application final : MediaFrameworkManagerChangeNotifier, MediaFrameworkManagerEntityUser
{
    MediaFrameworkManagerEntityUser* mediaEntityAvailable(MediaFrameworkManagerEntityInterface* e) override
    {
        offers++;
        offered_on = std::this_thread::get_id();
        entity.store(e);
        return this;
    }
    std::atomic<int> offers{0};
    std::thread::id offered_on;
    std::atomic<MediaFrameworkManagerEntityInterface*> entity{nullptr};
};

bool engine_has(mf_handle_t framework, uint64_t handle, const char* type)
{
    mf_object_t* o = mf_lookup_object(framework, handle);
    return o != nullptr && o->status_created && strcmp(o->call_table.name, type) == 0;
}

void road()
{
    const mf_handle_t h = start_endpoint_framework();
    ROAD_CHECK(h == 0xBEEF0000u, "the endpoint's framework handle");

    Application app;
    ManagerThread manager_thread(&app);
    const std::thread::id manager_id = manager_thread.id();

    ROAD_CHECK(poll_until([&] { return app.entity.load() != nullptr; }), "the framework is offered");
    MediaFrameworkManagerEntityInterface* entity = app.entity.load();
    ROAD_CHECK(app.offered_on == manager_id, "offered on the manager thread");
    MediaFrameworkManagerEntityCharacteristics c;
    entity->getCharacteristics(&c);
    ROAD_CHECK(c.cpu_threads == uint32_t(sysconf(_SC_NPROCESSORS_ONLN)), "CpuThreads is the number of processors");
    ROAD_CHECK(c.max_objects > 0, "MaxObjects");
    ROAD_CHECK(entity->getFrameworkHandle() == h, "entity handle");

    MediaFrameworkObject* pipe = entity->createObject("sync_pipe", nullptr, nullptr);
    // Configured at once, as the recorder does, without waiting for the framework.
    pipe->sendControlMessage("control\nwidth %u\nheight %u\naudio_only %s", 1280u, 720u, "no");
    MediaFrameworkObject* compose = entity->createObject("video_compose", nullptr, nullptr);
    ROAD_CHECK(pipe != nullptr && compose != nullptr, "proxies created");
    ROAD_CHECK(pipe->getHandle() == 65536 && compose->getHandle() == 65537, "handles from slots 0 and 1");
    ROAD_CHECK(poll_until([&] { return engine_has(h, 65536, "sync_pipe") && engine_has(h, 65537, "video_compose"); }),
               "the framework built both objects");
    ROAD_CHECK(poll_until([&] {
                   mf_object_t* o = mf_lookup_object(h, 65536);
                   auto* c = o != nullptr ? static_cast<mf_sync_pipe_context_t*>(o->state) : nullptr;
                   return c != nullptr && c->width == 1280 && c->height == 720;
               }),
               "the sync pipe took its control text");
    compose->connect(pipe);
    ROAD_CHECK(compose->getNumConnectedOutputs() == 1 && pipe->getNumConnectedInputs() == 1, "connection counted");

    // The sync pipe's reports reach its proxy while it lives.
    MediaFrameworkManagerDiagnostics d;
    ROAD_CHECK(poll_until([&] {
                   media_framework_manager_get_diagnostics(&d);
                   return d.object_statuses > 0;
               }),
               "object statuses reach the proxy");

    compose->disconnect(pipe);
    {
        std::lock_guard<std::mutex> g(manager_thread.application_lock);
        pipe->Destroy();
        compose->Destroy();
    }
    ROAD_CHECK(poll_until([&] { return mf_lookup_object(h, 65536) == nullptr && mf_lookup_object(h, 65537) == nullptr; }),
               "the framework destroyed both objects");
    media_framework_manager_get_diagnostics(&d);
    const uint32_t valid_before = d.object_statuses;
    const uint32_t invalid_before = d.invalid_object_statuses;
    media_framework_manager_get_status_callback()(h, 65536, MF_STATUS_REPORT, "SyncPipeReport\nReportCount 9\n");
    media_framework_manager_get_diagnostics(&d);
    ROAD_CHECK(d.invalid_object_statuses == invalid_before + 1 && d.object_statuses == valid_before,
               "a destroyed handle's status is counted, not delivered");
    ROAD_CHECK(d.last_invalid_object_handle == 65536, "the stale handle is recorded");

    // The next proxy reuses slot 0 with the next generation.
    MediaFrameworkObject* again = entity->createObject("sync_pipe", nullptr, nullptr);
    ROAD_CHECK(again != nullptr && again->getHandle() == 131072, "slot 0, generation 2");
    again->Destroy();

    ROAD_CHECK(app.offers.load() == 1, "offered once");
    manager_thread.stop();
    fprintf(stderr, "road ok\n");
    fflush(stderr);
    _exit(0);
}

TEST(RoadDeathTest, TheEndpointsRoadWithTheRealFramework)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(road(), testing::ExitedWithCode(0), "road ok");
}

} // namespace
