// Panes and settings of the compositor: the pane table's probing, the
// setters' stored values, refusals that leave the state alone, blobs and
// pane data, reports and usage.
#include <gtest/gtest.h>

#include <cstring>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/video/video_compose/tests/compose_harness.h"

namespace {

// Returns the table slot that holds the pane with this index, or -1. It scans every slot directly
// instead of probing as compose_find_pane does, so the tests can see where allocation actually put
// a pane.
int slot_of(video_compose_t* c, int index)
{
    for (int s = 0; s < VIDEO_COMPOSE_MAX_PANES; s++)
        if (c->panes[s] != nullptr && c->panes[s]->index == index)
            return s;
    return -1;
}

TEST(ComposePanes, TableProbingAndRefusals)
{
    ComposeHarness h;
    video_compose_t* c = h.c;
    EXPECT_TRUE(compose_allocate_pane(c, 70));
    // Probing starts at the index modulo the table size. With the 64 slots this test fills, index
    // 70 starts at slot 6, which is free.
    EXPECT_EQ(slot_of(c, 70), 6);
    EXPECT_TRUE(compose_allocate_pane(c, 6));
    // Index 6 also starts at slot 6, which index 70 already holds, so the probe moves on to slot
    // 7.
    EXPECT_EQ(slot_of(c, 6), 7);
    EXPECT_EQ(compose_find_pane(c, 6), c->panes[7]);
    // The fifo name is built from the compositor name, "_input_" and the pane index.
    EXPECT_EQ(std::string(c->panes[7]->fifo->name), "comp_input_6");
    // An index that exists is refused and nothing changes.
    compose_pane_t* before = c->panes[6];
    EXPECT_FALSE(compose_allocate_pane(c, 70));
    EXPECT_EQ(c->panes[6], before);
    EXPECT_EQ(c->pane_count, 2);
    // Fills the table up to 64 panes with indices from 100 up. Their probes skip past the occupied
    // slots.
    for (int i = 100; c->pane_count < 64; i++)
        ASSERT_TRUE(compose_allocate_pane(c, i));
    EXPECT_FALSE(compose_allocate_pane(c, 5000));   // 65th: silently not created
    EXPECT_EQ(c->pane_count, 64);
    // Setters on a missing pane are refused.
    EXPECT_FALSE(compose_set_pane_position(c, 4999, 1, 1, 0, 0, 1, 1));
    EXPECT_FALSE(compose_set_layer(c, 4999, 3));
    EXPECT_FALSE(compose_set_pane_overlay_blob(c, 4999, 1, 0, 0, 0, 10, 10, 1, 0));
    EXPECT_EQ(video_compose_get_input(c, 4999), nullptr);
    compose_destroy_pane(c, 4999);   // refused, no harm
    // compose_flush_pane returns quietly on a missing pane, without even a log line.
    compose_flush_pane(c, 4999);
    EXPECT_EQ(c->pane_count, 64);
}

TEST(ComposePanes, ConnectedPaneCannotBeMadeTransparentOrDestroyed)
{
    ComposeHarness h;
    video_compose_t* c = h.c;
    compose_allocate_pane(c, 0);
    video_output_t producer;
    video_output_init(&producer, nullptr, nullptr);
    // Both refusals below rest on the pane's input being connected to a producer.
    video_connect(&producer, video_compose_get_input(c, 0));
    EXPECT_FALSE(compose_set_pane_transparent(c, 0, true));
    EXPECT_FALSE(compose_find_pane(c, 0)->transparent);
    // The destruction is refused while the input is connected, so the pane is still found
    // afterwards.
    compose_destroy_pane(c, 0);
    EXPECT_NE(compose_find_pane(c, 0), nullptr);
    video_disconnect(&producer);
    // Once disconnected, both transparency and destruction go through.
    EXPECT_TRUE(compose_set_pane_transparent(c, 0, true));
    compose_destroy_pane(c, 0);
    EXPECT_EQ(compose_find_pane(c, 0), nullptr);
    video_output_destroy(&producer);
}

TEST(ComposeSettings, StoredValues)
{
    ComposeHarness h;
    video_compose_t* c = h.c;
    const struct
    {
        uint8_t in, stored;
    } thickness[] = {{0, 1}, {1, 1}, {8, 8}, {9, 8}, {200, 8}};
    for (const auto& t : thickness) {
        video_compose_set_border_thickness(c, t.in);
        EXPECT_EQ(c->border_thickness, t.stored) << int(t.in);
    }
    video_compose_set_max_fps(c, 25);
    // 90000 / 25 = 3600 ticks of the 90 kHz clock.
    EXPECT_EQ(c->min_period, 3600);
    video_compose_set_max_fps(c, 0);
    // Zero and negative rates are ignored, so the period set for 25 fps stays.
    video_compose_set_max_fps(c, -5);
    EXPECT_EQ(c->min_period, 3600);
    EXPECT_TRUE(video_compose_set_border_style(c, 0));
    // Styles outside 0 to 2 are refused and leave the stored style at 0.
    EXPECT_FALSE(video_compose_set_border_style(c, 3));
    EXPECT_FALSE(video_compose_set_border_style(c, -1));
    EXPECT_EQ(c->border_style, 0);

    // The expected deadlines assume the harness clock does not move between now() and the setters.
    const uint64_t now = h.env.now();
    compose_set_suspended(c, true);
    EXPECT_TRUE(c->suspended);
    // Suspending sets a deadline 180000 ticks ahead, two seconds at 90 kHz.
    EXPECT_EQ(c->suspend_until, now + 180000);
    compose_set_resume_delay(c, 100);
    compose_set_suspended(c, false);
    // Resuming uses the resume delay: 100 ms times 90 gives 9000 ticks past now.
    EXPECT_EQ(c->suspend_until, now + 9000);

    compose_allocate_pane(c, 3);
    compose_set_pane_position(c, 3, 1, 1, 0, 0, 1, 1);
    // A 1x1 pane on a 1x1 grid gives 1 < 2 * 1 * 1, so the pane counts as large.
    EXPECT_TRUE(compose_find_pane(c, 3)->large);
    compose_set_pane_set_significance(c, 3, true, false);
    // The pane is significant, large and not content, so it becomes the main pane.
    EXPECT_EQ(c->main_pane, 3);
    compose_destroy_pane(c, 3);
    // Destroying the main pane resets main_pane to -1.
    EXPECT_EQ(c->main_pane, -1);
    // Null compositors are ignored by the global setters.
    video_compose_set_border_thickness(nullptr, 3);
    compose_set_suspended(nullptr, true);
    EXPECT_FALSE(video_compose_set_pane_data(nullptr, 35, 1, nullptr, 0));
}

TEST(ComposeSettings, BlobSlotsAndAnimations)
{
    ComposeHarness h;
    video_compose_t* c = h.c;
    ASSERT_TRUE(compose_set_overlay_blob(c, 0, 1, 10, 20, 0, 100, 100, 7, 0));
    ASSERT_TRUE(compose_set_overlay_blob(c, 0, 2, 0, 0, 1, 100, 100, 8, 0));
    EXPECT_EQ(c->blobs->slot, 2u);   // newest first
    animation::description_t d = {};
    d.num_key_points = 2;
    d.key_points[0] = {0, 0, 0, 0, 0};
    d.key_points[1] = {2560, 1000, 0, 0, 0};
    // Animating field 0 of slot 1 is accepted. The two refusals below must not disturb it.
    EXPECT_TRUE(compose_set_overlay_blob_animation(c, 0, 1, 0, false, d));
    EXPECT_FALSE(compose_set_overlay_blob_animation(c, 0, 1, 2, false, d));   // width cannot be animated
    EXPECT_FALSE(compose_set_overlay_blob_animation(c, 0, 9, 0, false, d));   // no such slot
    // Slot 1 sits second in the list, behind the newer slot 2.
    blob_overlay_data_t* b1 = c->blobs->next;
    b1->miss_count = 2;
    // Updating a slot resets its animations and misses but keeps its place.
    ASSERT_TRUE(compose_set_overlay_blob(c, 0, 1, 30, 40, 0, 100, 100, 9, 500));
    EXPECT_EQ(c->blobs->next, b1);
    // The stored x is scaled by 256, so 30 becomes 7680.
    EXPECT_EQ(b1->x_control.value, 30 * 256);
    EXPECT_EQ(b1->x_control.direction, 0);
    EXPECT_EQ(b1->miss_count, 0);
    // The last argument, 500, times 90 gives 45000.
    EXPECT_EQ(b1->blink_period, 45000u);
    EXPECT_TRUE(compose_remove_overlay_blob(c, 0, 2));
    // Removing slot 2 leaves slot 1 at the head of the list.
    EXPECT_EQ(c->blobs, b1);
    EXPECT_TRUE(compose_remove_overlay_blob(c, 0, 77));   // missing slot: nothing
}

TEST(ComposeSettings, PaneDataReplacesSameTypeAndId)
{
    ComposeHarness h;
    const uint8_t a[] = {'a', 'b'}, b[] = {'c', 'd', 'e'};
    // Type 35 with id 5 is set twice. The second call replaces the first, so one three-byte
    // message remains for that id.
    EXPECT_TRUE(video_compose_set_pane_data(h.c, 35, 5, a, 2));
    EXPECT_TRUE(video_compose_set_pane_data(h.c, 35, 5, b, 3));
    EXPECT_TRUE(video_compose_set_pane_data(h.c, 35, 6, a, 2));
    struct Seen
    {
        int id5 = 0, id6 = 0, last_len = 0;
    } seen;
    zq_media_control_container_iterate(h.c->pane_data, &seen, [](void* ctx, const zq_media_control_header* m) {
        auto* s = static_cast<Seen*>(ctx);
        if (m->uid == 5) {
            s->id5++;
            s->last_len = zq_media_control_payload_length(m);
        }
        s->id6 += m->uid == 6;
    });
    EXPECT_EQ(seen.id5, 1);
    EXPECT_EQ(seen.last_len, 3);
    EXPECT_EQ(seen.id6, 1);
    // The expectation counts 8 bytes per message besides its payload. Two messages of 3 and 2
    // bytes give 16 + 5 = 21.
    EXPECT_EQ(zq_media_control_container_length_used(h.c->pane_data), 2 * 8 + 3 + 2);
    // Id 0 is an id like any other: the messages of other ids stay.
    EXPECT_TRUE(video_compose_set_pane_data(h.c, 35, 0, a, 2));
    EXPECT_TRUE(video_compose_set_pane_data(h.c, 35, 0, b, 3));
    // Id 0 replaces only its own message, so one more message of 3 bytes is added: 24 + 8 = 32.
    EXPECT_EQ(zq_media_control_container_length_used(h.c->pane_data), 3 * 8 + 3 + 2 + 3);
    // Destroying a pane removes its uid's messages of any type.
    compose_allocate_pane(h.c, 1);
    compose_set_pane_uid(h.c, 1, true, 6);
    EXPECT_TRUE(video_compose_set_pane_data(h.c, 9, 6, a, 2));
    compose_destroy_pane(h.c, 1);
    // Both id 6 messages go, types 35 and 9 alike. That leaves ids 5 and 0 with 3 bytes each: 16 +
    // 6 = 22.
    EXPECT_EQ(zq_media_control_container_length_used(h.c->pane_data), 2 * 8 + 3 + 3);
    // A negative length and a type above 0xff are both refused before the container is changed.
    EXPECT_FALSE(video_compose_set_pane_data(h.c, 35, 5, a, -1));
    EXPECT_FALSE(video_compose_set_pane_data(h.c, 300, 5, a, 2));
}

TEST(ComposeReports, MainReportResetsAndUsage)
{
    ComposeHarness h;
    h.recorder_settings(640, 360);
    h.pane(0, 1, 1, 0, 0, 1, 1, 100);
    videosurface_t* s = stamped(500000, 9, 320, 180);
    h.feed(0, s);
    videosurface_destroy(s);
    // Two passes, so the frame count in the report reaches 2.
    ASSERT_TRUE(h.pass());
    ASSERT_TRUE(h.pass());
    char text[2048] = {};
    video_compose_get_main_report_string(h.c, text, sizeof(text));
    EXPECT_NE(strstr(text, "ComposeWidth 640\nComposeHeight 360\n"), nullptr) << text;
    EXPECT_NE(strstr(text, "ComposeResolutionChanges 1\n"), nullptr) << text;
    // A frame period of 3000 ticks is 30 frames a second at 90 kHz.
    EXPECT_NE(strstr(text, "ComposeFramePeriod 3000\nComposeFramesOutput 2\n"), nullptr) << text;
    memset(text, 0, sizeof(text));
    // Reading the report resets its counters. The second read therefore shows zero frames and no
    // resolution-change line.
    video_compose_get_main_report_string(h.c, text, sizeof(text));
    EXPECT_NE(strstr(text, "ComposeFramesOutput 0\nComposeAvgLatency 0\n"), nullptr) << text;
    EXPECT_EQ(strstr(text, "ComposeResolutionChanges"), nullptr);

    int32_t index = -1;
    // The pane's input is not connected: nothing, and the walk goes on.
    EXPECT_EQ(video_compose_get_pane_report_string(h.c, 0, text, sizeof(text), &index), 0);
    // Index 64 lies past the table, so the walk ends with -1.
    EXPECT_EQ(video_compose_get_pane_report_string(h.c, 64, text, sizeof(text), &index), -1);

    video_compose_pane_location_data* l = nullptr;
    // Location data comes back only after reporting is turned on, and then once per change.
    EXPECT_EQ(video_compose_get_pane_location_data(h.c, 0, &l), 0);   // reporting off
    video_compose_set_pane_location_report(h.c, 0, true);
    ASSERT_EQ(video_compose_get_pane_location_data(h.c, 0, &l), 1);
    EXPECT_EQ(l->index, 0u);
    EXPECT_EQ(video_compose_get_pane_location_data(h.c, 0, &l), 0);   // once per change
    // A null destination gives -1.
    EXPECT_EQ(video_compose_get_pane_location_data(h.c, 0, nullptr), -1);

    video_compose_usage_info ui;
    video_compose_get_usage_info(h.c, &ui);
    EXPECT_FALSE(ui.valid);
    // The rate is in pixels per second: a 320x180 input at 30 frames a second.
    EXPECT_FLOAT_EQ(ui.rate, 320.0f * 180.0f * 30.0f);
    h.c->frame_period = 0;
    video_compose_get_usage_info(h.c, &ui);
    // The expectation is that zeroing frame_period leaves the rate unchanged.
    EXPECT_FLOAT_EQ(ui.rate, 320.0f * 180.0f * 30.0f);
}

struct SnapshotLog
{
    // Records the picture's width, or -1 when the request is completed without a picture. Only a
    // real picture clears pending, so an unfulfilled request stays live.
    static void done(snapshot_data* request, videosurface_t* picture)
    {
        auto* self = reinterpret_cast<SnapshotLog*>(request->handle);
        self->calls.push_back(picture != nullptr ? picture->width : -1);
        if (picture != nullptr)
            request->pending = false;
    }
    std::vector<int> calls;
};

TEST(ComposeReports, SnapshotRequests)
{
    SnapshotLog log;
    {
        ComposeHarness h;
        h.recorder_settings(320, 240);
        snapshot_data req = {};
        // The handle carries the log, so the static callback can find it again.
        req.handle = reinterpret_cast<uintptr_t>(&log);
        req.pending = true;
        req.completion = SnapshotLog::done;
        video_compose_snaphot(h.c, &req);
        video_compose_snaphot(h.c, &req);   // completes the first with no picture
        EXPECT_EQ(log.calls, std::vector<int>{-1});
        ASSERT_TRUE(h.pass());
        // The next pass fulfils the pending request with a 320-wide picture.
        EXPECT_EQ(log.calls, (std::vector<int>{-1, 320}));
        ASSERT_TRUE(h.pass());   // taken: not called again
        EXPECT_EQ(log.calls.size(), 2u);
        // This request is left pending. Leaving the block destroys the harness and its compositor,
        // which completes the request with no picture.
        video_compose_snaphot(h.c, &req);
    }
    // Destruction completes the pending request with no picture.
    EXPECT_EQ(log.calls, (std::vector<int>{-1, 320, -1}));
}

} // namespace
