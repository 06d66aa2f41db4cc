// The sync pipe's own report, written by the real object in the real engine,
// parsed by the manager and handed to the proxy's owner: the owner's fields
// equal the object's counters. Runs in a child process so the manager and the
// framework start fresh.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "common/media_framework_manager/media_framework_object.h"
#include "common/media_framework_manager/tests/manager_fixture.h"
#include "common/media_framework_manager/tests/road_support.h"
#include "media/media_framework/sync_pipe/mf_sync_pipe.h"
#include "media/mf_remote/routing/mf_remote.h"

using namespace mfm_test;

namespace {

// Every check in this child goes through MFM_CHILD_CHECK with the label "agreement", so a failure
// names this test.
#define AGREE_CHECK(cond, what) MFM_CHILD_CHECK("agreement", cond, what)

// Application takes the entity the manager offers and acts as its user; agree() polls the entity
// from the test thread, which is why the pointer is atomic.
struct Application final : MediaFrameworkManagerChangeNotifier, MediaFrameworkManagerEntityUser
{
    // Stores the offered entity with an atomic store so the polling thread sees it, and returns
    // this object as the entity's user.
    MediaFrameworkManagerEntityUser* mediaEntityAvailable(MediaFrameworkManagerEntityInterface* e) override
    {
        entity.store(e);
        return this;
    }
    std::atomic<MediaFrameworkManagerEntityInterface*> entity{nullptr};
};

// PipeOwner keeps the last sync pipe report, a count of reports and the thread that delivered
// them, all under one mutex, so the poll and the final checks read a consistent snapshot.
struct PipeOwner final : MediaFrameworkObjectOwner
{
    void syncPipeReport(MediaFrameworkManagerSyncPipeReport* r) override
    {
        std::lock_guard<std::mutex> g(mutex);
        // The report is copied by value, so nothing refers to the manager's struct after the call
        // returns.
        last = *r;
        reports++;
        thread = std::this_thread::get_id();
    }
    std::mutex mutex;
    MediaFrameworkManagerSyncPipeReport last{};
    uint32_t reports = 0;
    std::thread::id thread;
};

void agree()
{
    // The handle h lets the test look up the real engine object behind the proxy and read its
    // counters directly.
    const mf_handle_t h = start_endpoint_framework();
    Application app;
    ManagerThread manager_thread(&app);
    // createObject needs the offered entity, so the test waits until the manager has handed it
    // over.
    AGREE_CHECK(poll_until([&] { return app.entity.load() != nullptr; }), "the framework is offered");

    PipeOwner owner;
    MediaFrameworkObject* pipe = app.entity.load()->createObject("sync_pipe", &owner, nullptr);
    AGREE_CHECK(pipe != nullptr, "proxy created");
    // Sets 1280x720 with audio on; the poll below treats width 1280 in the object's context as the
    // sign that this message has arrived.
    pipe->sendControlMessage("control\nwidth %u\nheight %u\naudio_only %s", 1280u, 720u, "no");

    // Compare when the owner holds the latest report the object wrote: the
    // object counts a report once it is sent.
    const uint64_t handle = pipe->getHandle();
    MediaFrameworkManagerSyncPipeReport seen{};
    mf_sync_pipe_context_t expected{};
    // Each try reads the owner's latest copy and the object's live counters; a mismatch may only
    // mean a report is still on its way, so poll_until retries until it times out.
    const bool agreed = poll_until([&] {
        mf_object_t* o = mf_lookup_object(h, handle);
        auto* c = o != nullptr ? static_cast<mf_sync_pipe_context_t*>(o->state) : nullptr;
        if (c == nullptr || c->width != 1280)
            return false;
        {
            std::lock_guard<std::mutex> g(owner.mutex);
            seen = owner.last;
            // No comparison is made before the owner has received at least three reports.
            if (owner.reports < 3)
                return false;
        }
        // report_count and pipe_write_error are loaded with acquire, the byte and surface-sent
        // counters relaxed; the other fields are read plainly.
        expected.report_count = __atomic_load_n(&c->report_count, __ATOMIC_ACQUIRE);
        expected.pipe_write_error = __atomic_load_n(&c->pipe_write_error, __ATOMIC_ACQUIRE);
        expected.surfaces_added = c->surfaces_added;
        expected.surfaces_sent = __atomic_load_n(&c->surfaces_sent, __ATOMIC_RELAXED);
        expected.surface_ssrc = c->surface_ssrc;
        expected.surfaces_dropped = c->surfaces_dropped;
        expected.width = c->width;
        expected.height = c->height;
        expected.frame_period = c->frame_period;
        expected.video_bytes_sent = __atomic_load_n(&c->video_bytes_sent, __ATOMIC_RELAXED);
        expected.audio_bytes_sent = __atomic_load_n(&c->audio_bytes_sent, __ATOMIC_RELAXED);
        expected.audio_frames_dropped = c->audio_frames_dropped;
        expected.audio_time = c->audio_time;
        // The object counts a report once it is sent, so its count is one ahead of the report the
        // owner holds: a report with 3 means the object holds 4. Audio time is left out here
        // because it may advance between the write and this read.
        return seen.report_count + 1 == expected.report_count &&
               seen.pipe_write_errors == expected.pipe_write_error &&
               seen.surfaces_added == expected.surfaces_added && seen.surfaces_sent == expected.surfaces_sent &&
               seen.surface_ssrc == expected.surface_ssrc && seen.surfaces_dropped == expected.surfaces_dropped &&
               seen.report_width == expected.width && seen.report_height == expected.height &&
               seen.frame_period == expected.frame_period && seen.video_bytes_sent == expected.video_bytes_sent &&
               seen.audio_bytes_sent == expected.audio_bytes_sent &&
               seen.audio_frames_dropped == expected.audio_frames_dropped;
    });
    // On a timeout both sides are printed, so the log shows which field disagreed.
    if (!agreed)
        fprintf(stderr,
                "owner: count %u size %ux%u period %u ssrc %x added %u; object: count %u size %ux%u period %u ssrc %x "
                "added %u\n",
                seen.report_count, seen.report_width, seen.report_height, seen.frame_period, seen.surface_ssrc,
                seen.surfaces_added, expected.report_count, expected.width, expected.height, expected.frame_period,
                expected.surface_ssrc, expected.surfaces_added);
    AGREE_CHECK(agreed, "the owner's report equals the object's counters");
    AGREE_CHECK(seen.report_width == 1280 && seen.report_height == 720, "the configured size");
    // The object's audio time may have moved on since the report was written, so it is only an
    // upper bound.
    AGREE_CHECK(seen.audio_time <= uint32_t(expected.audio_time), "audio time written before it was read");
    // The owner recorded its calling thread; this check requires that it was the manager's thread.
    AGREE_CHECK(owner.thread == manager_thread.id(), "delivered on the manager thread");

    {
        // The proxy is destroyed while the manager thread's application lock is held, and before
        // that thread is stopped.
        std::lock_guard<std::mutex> g(manager_thread.application_lock);
        pipe->Destroy();
    }
    manager_thread.stop();
    fprintf(stderr, "agreement ok\n");
    fflush(stderr);
    // _exit ends the child with code 0 without running destructors or atexit handlers; the death
    // test matches that code and the "agreement ok" line on stderr.
    _exit(0);
}

TEST(ReportRoadDeathTest, TheSyncPipesReportReachesItsOwnerAsWritten)
{
    // With the threadsafe style the child re-runs the test binary for this test alone, so the
    // manager and the framework start fresh whatever ran before in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(agree(), testing::ExitedWithCode(0), "agreement ok");
}

} // namespace
