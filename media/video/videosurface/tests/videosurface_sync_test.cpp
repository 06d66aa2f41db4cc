/*
 * Tests the asynchronous write protocol of a surface. A writer marks the surface asynchronous
 * while it holds the only reference, checks that nothing is written yet, and then publishes planes
 * through set_finished bit masks (1 luma, 3 luma and chroma, 4 alpha). Readers either poll with
 * check_sync or block in sync. Here the writer runs as a work queue job that returns not-ready
 * until a gate opens, while reader threads wait on the surface or on a crop view of it, and the
 * view waits for the surface that owns the memory. The job's reference keeps the surface alive
 * after the user's last destroy, and misuse stops on assertions.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_common/work_queue/work_queue.h"
#include "media/video/videosurface/videosurface.h"

namespace {

TEST(SurfaceSync, CheckSyncFollowsTheFinishedPlanes)
{
    videosurface_t* sync = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 48, 0);
    // A surface never made asynchronous meets every mask from 0 to 7, and a null surface meets it
    // too.
    for (uint32_t mask = 0; mask <= 7; mask++)
        EXPECT_TRUE(videosurface_check_sync(sync, mask));
    EXPECT_TRUE(videosurface_check_sync(nullptr, 7));

    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 48, VIDEOSURFACE_FLAG_ALPHA);
    videosurface_set_asynchronous(s);
    videosurface_check_unwritten(s);
    // An empty mask is met even before any plane is finished.
    EXPECT_TRUE(videosurface_check_sync(s, 0));
    for (uint32_t mask : {1u, 2u, 4u, 7u})
        EXPECT_FALSE(videosurface_check_sync(s, mask)) << mask;
    // set_finished adds bits: after 1 and then 2 the mask 3 is met, but 4 is not met until alpha
    // is finished.
    videosurface_set_finished(s, 1);
    EXPECT_TRUE(videosurface_check_sync(s, 1));
    EXPECT_FALSE(videosurface_check_sync(s, 3));
    videosurface_set_finished(s, 2);
    EXPECT_TRUE(videosurface_check_sync(s, 3));
    EXPECT_FALSE(videosurface_check_sync(s, 4));
    videosurface_set_finished(s, 4);
    EXPECT_TRUE(videosurface_check_sync(s, 7));

    // Without alpha the alpha plane counts as complete and is never written.
    videosurface_t* n = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 48, 0);
    videosurface_set_asynchronous(n);
    // Without the alpha flag, bit 4 is met before anything is finished.
    EXPECT_TRUE(videosurface_check_sync(n, 4));
    videosurface_set_finished(n, 4);
    // Finishing alpha on such a surface records no alpha rows.
    EXPECT_EQ(n->rows_written_alpha, 0);
    videosurface_set_finished(n, 3);
    videosurface_sync(n, 7);   // returns: luma and chroma are complete
    videosurface_destroy(n);
    videosurface_destroy(s);
    videosurface_destroy(sync);
}

// The job of a writer: waits for a gate, then writes and publishes plane by plane.
struct WriterJob
{
    // Surface the job writes; submit_writer takes a reference for it, which the job drops when it
    // is done.
    videosurface_t* dest;
    // Shared with the test; the job writes nothing while it is false.
    std::atomic<bool>* gate;
    // Counts every call of the job, including the not-ready ones.
    std::atomic<int>* runs;
};

// The job arrives as length raw bytes and is copied into a WriterJob before use. Each call counts
// a run. While the gate is closed it returns WORK_FUNCTION_NOT_READY so that it is run again;
// otherwise it fills luma, publishes it, fills chroma and publishes all planes.
work_function_return_t writer(uint8_t* data, int length)
{
    EXPECT_EQ(length, int(sizeof(WriterJob)));
    WriterJob job;
    memcpy(&job, data, sizeof(job));
    job.runs->fetch_add(1);
    if (!job.gate->load())
        return WORK_FUNCTION_NOT_READY;
    videosurface_t* s = job.dest;
    videosurface_check_unwritten(s);
    for (int r = 0; r < s->height; r++)
        memset(s->y + r * s->stride_y, 0x80 + r % 64, size_t(s->width));
    // Luma is published before chroma is written, so readers that wait only for luma can go on
    // early.
    videosurface_set_finished(s, VIDEOSURFACE_PLANE_LUMA);
    for (int r = 0; r < (s->height + 1) / 2; r++) {
        memset(s->u + r * s->stride_uv, 0x11, size_t(s->width + 1) / 2);
        memset(s->v + r * s->stride_uv, 0x22, size_t(s->width + 1) / 2);
    }
    videosurface_set_finished(s, VIDEOSURFACE_PLANE_ALL);
    videosurface_destroy(s);   // the job's reference
    return WORK_FUNCTION_FINISHED;
}

void submit_writer(videosurface_t* dest, std::atomic<bool>* gate, std::atomic<int>* runs)
{
    // The reference is taken before submitting, so the surface outlives a caller that destroys its
    // own reference while the job is still queued.
    WriterJob job{videosurface_reference(dest), gate, runs};
    work_queue_submit(writer, reinterpret_cast<const uint8_t*>(&job), int(sizeof(job)), false);
}

TEST(SurfaceSync, EightReadersWaitForTheWriterJob)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 320, 240, 0);
    videosurface_set_asynchronous(s);
    std::atomic<bool> gate{false};
    std::atomic<int> runs{0};
    submit_writer(s, &gate, &runs);
    videosurface_t* view = videosurface_crop(s, 32, 16, 64, 64);
    // The view has no pending planes of its own, even though s is still unwritten.
    EXPECT_TRUE(videosurface_check_sync(view, 7));   // a view looks only at itself

    std::atomic<int> done{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; i++) {
        readers.emplace_back([&, i] {
            // Even readers use s and wait for all planes; odd readers use the view and wait for
            // luma only.
            videosurface_t* mine = videosurface_reference(i % 2 ? view : s);
            // Views wait for the surface that owns the memory.
            videosurface_sync(mine, i % 2 ? VIDEOSURFACE_PLANE_LUMA : VIDEOSURFACE_PLANE_ALL);
            // Only even readers check chroma, since odd ones waited only for luma; luma row 0 is
            // written as 0x80, so a 0 means unwritten.
            if (i % 2 == 0 && mine->u[0] != 0x11)
                bad++;
            if (mine->y[0] == 0)
                bad++;
            done++;
            videosurface_destroy(mine);
        });
    }
    // The readers run the job meanwhile, and it keeps saying it is not ready.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits, for up to 30 seconds, until the job has been tried 8 times; the readers run it while
    // they wait.
    while (runs.load() < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(runs.load(), 8);
    // No reader may return while the gate is closed.
    EXPECT_EQ(done.load(), 0);
    gate = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(bad.load(), 0);
    // The view starts at row 16 of s, which the writer filled with 0x80 + 16 % 64.
    EXPECT_EQ(view->y[0], 0x80 + 16);
    videosurface_destroy(view);
    videosurface_destroy(s);
}

TEST(SurfaceSync, LastReferenceDroppedWhileTheWriterRuns)
{
    std::atomic<int> released{0};
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 320, 240, 0);
    videosurface_set_release_callback(s, &released, [](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); });
    videosurface_set_asynchronous(s);
    std::atomic<bool> gate{false};
    std::atomic<int> runs{0};
    submit_writer(s, &gate, &runs);
    // Opens the gate only after the job has run three times, so the user's destroy below happens
    // while the job still holds its reference.
    std::thread opener([&] {
        while (runs.load() < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gate = true;
    });
    // The user's reference goes first; the job still holds one.
    videosurface_destroy(s);
    EXPECT_EQ(released.load(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The test thread runs queued jobs itself until the job finishes and drops the last reference,
    // which fires the release callback.
    while (released.load() == 0 && std::chrono::steady_clock::now() < deadline)
        work_queue_execute_all(nullptr);
    opener.join();
    EXPECT_EQ(released.load(), 1);
}

TEST(SurfaceSyncDeath, MisuseStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // set_asynchronous needs exactly one strong reference and no weak one.
    EXPECT_DEATH(
        {
            videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
            videosurface_reference(s);
            videosurface_set_asynchronous(s);
        },
        "\\(surf->strong_reference_count==1\\)&&\\(surf->weak_reference_count==0\\)");
    // set_finished is allowed only on an asynchronous surface.
    EXPECT_DEATH(
        {
            videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
            videosurface_set_finished(s, 1);
        },
        "surf->asynchronous==true");
    // Once luma is finished, check_unwritten stops, since it requires that no luma rows are
    // written.
    EXPECT_DEATH(
        {
            videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
            videosurface_set_asynchronous(s);
            videosurface_set_finished(s, 1);
            videosurface_check_unwritten(s);
        },
        "0==surf->rows_written_luma");
    // sync_wait stops on null, unlike check_sync, which accepts it.
    EXPECT_DEATH(videosurface_sync_wait(nullptr, 1), "surf!=0");
}

} // namespace
