// The composition pass and its rendering as pixel tables: borders by style,
// pane backgrounds, the dock, layer order; when a pass composes, its frame
// period, zero-delay mode, first-frame wait and text holds; the layout
// information's uids and flags and the back channel's client records.
#include <gtest/gtest.h>

#include <cstring>

#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/video/compose_queue/compose_queue.h"
#include "media/video/layout/layout.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/video_compose/tests/compose_harness.h"
#include "media/video/video_compose/video_compose_internal.h"

namespace {

// Builds a picture of one flat luma level. The packed colour puts luma in the low byte and 128 in
// both chroma bytes, so the picture is neutral grey. Callers give each pane its own ssrc, because
// a new ssrc resets a pane's FIFO.
videosurface_t* solid_picture(int w, int h, uint8_t y, uint64_t st, uint32_t ssrc)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    videosurface_clear(s, 0xFF000000u | 128u << 16 | 128u << 8 | y);
    s->metadata.timestamp = st;
    s->metadata.ssrc = ssrc;
    s->metadata.par = {1, 1};
    return s;
}

// Reads one luma sample through the plane stride, with no bounds check; every caller keeps x and y
// inside the picture.
uint8_t luma(videosurface_t* s, int x, int y)
{
    return s->y[y * s->stride_y + x];
}

// The low byte of the packed YUV420 colour is its luma, so this is the luma a colour code is drawn
// with.
uint8_t code_luma(int code)
{
    return uint8_t(videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, code));
}

// A 640x360 grey picture in the window (320, 180, 640, 360) of a 1280x720 output.
struct BorderCase
{
    const char* name;
    // Border style: in the table, 0 draws inside the window, 1 draws outside it and 2 draws across
    // its edge.
    int style;
    // Border width in luma pixels, before any alignment.
    uint8_t thickness;
    // With alignment kept, a centred border of 3 on the left edge at x 320 widens to 318..321,
    // which has an even start and width; ignoring alignment gives 319..321.
    bool ignore_alignment;
    // Sets the highlight border instead of the plain one; the highlight shows colour code 3 where
    // the plain border shows code 2.
    bool highlight;
    // Mask of edges left without a border. A value of 1 drops only the left side, so 318 falls
    // back to colour code 1 while 961 keeps the border; 15 drops every side.
    uint8_t exclude;
    std::vector<std::pair<int, int>> luma_at;   // (x at row 300, expected colour code or 0 for the picture)
};

TEST(ComposeRender, BorderPixelTable)
{
    // The pane spans cells (1,1) to (2,2) of a 4x4 grid at 1280x720, whose cells are 320x180. Its
    // window is therefore x 320..959 by y 180..539, and row 300 crosses both vertical edges.
    // Beyond the border the output shows colour code 1.
    const BorderCase cases[] = {
        {"centred 3 aligned", 2, 3, false, false, 0, {{317, 1}, {318, 2}, {321, 2}, {322, 0}, {961, 2}, {962, 1}}},
        {"centred 3 unaligned", 2, 3, true, false, 0, {{318, 1}, {319, 2}, {321, 2}, {322, 0}, {961, 2}, {962, 1}}},
        {"internal 2", 0, 2, false, false, 0, {{319, 1}, {320, 2}, {321, 2}, {322, 0}, {957, 0}, {958, 2}, {959, 2}, {960, 1}}},
        {"external 2", 1, 2, false, false, 0, {{317, 1}, {318, 2}, {319, 2}, {320, 0}, {960, 2}, {961, 2}, {962, 1}}},
        {"left excluded", 2, 3, false, false, 1, {{318, 1}, {320, 0}, {961, 2}}},
        {"all excluded", 2, 3, false, true, 15, {{318, 1}, {320, 0}, {961, 1}}},
        {"highlight style 0", 2, 2, false, true, 0, {{317, 1}, {318, 3}, {321, 3}, {322, 0}}},
    };
    for (const BorderCase& k : cases) {
        SCOPED_TRACE(k.name);
        ComposeHarness h;
        h.recorder_settings(1280, 720);
        h.pane(0, 4, 4, 1, 1, 2, 2, 100);
        video_compose_set_border_style(h.c, k.style);
        video_compose_set_border_thickness(h.c, k.thickness);
        video_compose_set_border_ignore_alignment(h.c, k.ignore_alignment);
        // Plain and highlight borders are set so that only one is on, so each case shows one
        // border kind.
        video_compose_set_pane_border(h.c, 0, !k.highlight);
        video_compose_set_pane_highlight_border(h.c, 0, k.highlight);
        video_compose_set_pane_border_exclude(h.c, 0, k.exclude);
        videosurface_t* s = solid_picture(640, 360, 100, 1000, 3);
        h.feed(0, s);
        videosurface_destroy(s);
        ASSERT_TRUE(h.pass());
        videosurface_t* out = h.last();
        // Code 0 stands for the fed picture, whose luma is 100.
        for (auto [x, code] : k.luma_at)
            EXPECT_EQ(luma(out, x, 300), code == 0 ? 100 : code_luma(code)) << "x " << x;
    }
}

// A 640x480 picture scaled with pad factor 1 into 1280x720 becomes 960x720 at x 160. Columns
// 0..159 and 1120..1279 are therefore margins, and the table checks both sides of each boundary.
TEST(ComposeRender, PaneBackgroundFillsOnlyTheMargins)
{
    ComposeHarness h;
    h.recorder_settings(1280, 720);
    h.pane(0, 1, 1, 0, 0, 1, 1, 100);
    video_compose_set_pane_background_colour(h.c, 0, 3);
    videosurface_t* s = solid_picture(640, 480, 100, 1000, 3);
    h.feed(0, s);
    videosurface_destroy(s);
    ASSERT_TRUE(h.pass());
    videosurface_t* out = h.last();
    const struct
    {
        int x, y;
        uint8_t want;
    } table[] = {{0, 0, code_luma(3)},     {159, 719, code_luma(3)}, {160, 0, 100},
                 {1119, 719, 100},         {1120, 0, code_luma(3)},  {1279, 360, code_luma(3)}};
    for (const auto& p : table)
        EXPECT_EQ(luma(out, p.x, p.y), p.want) << p.x << "," << p.y;
}

TEST(ComposeRender, DockAndBackground)
{
    ComposeHarness h;
    h.recorder_settings(320, 240);
    video_compose_set_background_colour(h.c, 5);
    // With these dock settings the bottom 60 of the 240 rows read colour code 2, and the rows
    // above keep background code 5. Rows 179 and 180 sit on either side of that boundary.
    video_compose_set_dock(h.c, true, true, true, 4, true, 3);
    ASSERT_TRUE(h.pass());   // fixed frame rate: composed without any pane
    videosurface_t* out = h.last();
    EXPECT_EQ(luma(out, 10, 0), code_luma(5));
    EXPECT_EQ(luma(out, 10, 179), code_luma(5));
    EXPECT_EQ(luma(out, 10, 180), code_luma(2));
    EXPECT_EQ(luma(out, 319, 239), code_luma(2));
}

TEST(ComposeRender, LayersAscendingNegativeNeverDrawn)
{
    ComposeHarness h;
    h.recorder_settings(320, 240);
    const struct
    {
        int layer;
        uint8_t y;
    } panes[] = {{0, 50}, {5, 100}, {2, 150}, {-1, 200}};
    // Every pane fills the whole output, so the luma at (100,100) tells which pane was drawn last.
    // Layers are given out of feeding order (0, 5, 2, -1), so the result shows ascending layer
    // order and not feeding order.
    for (int i = 0; i < 4; i++) {
        h.pane(i, 1, 1, 0, 0, 1, 1, 100);
        compose_set_layer(h.c, i, int16_t(panes[i].layer));
        videosurface_t* s = solid_picture(320, 240, panes[i].y, 1000, 30 + uint32_t(i));
        h.feed(i, s);
        videosurface_destroy(s);
    }
    ASSERT_TRUE(h.pass());
    EXPECT_EQ(luma(h.last(), 100, 100), 100);   // layer 5 drawn last
    compose_set_layer(h.c, 1, -1);
    ASSERT_TRUE(h.pass());
    EXPECT_EQ(luma(h.last(), 100, 100), 150);   // then layer 2; -1 never
}

// No recorder settings here, so there is no fixed frame rate; next reports when the caller should
// run the pass again.
TEST(ComposePass, DisconnectedIdleAndNextPeriods)
{
    ComposeHarness h;
    h.pane(0, 1, 1, 0, 0, 1, 1, 100);
    uint32_t next = 0;
    // No new picture, no animation, no fixed frame rate: nothing due.
    EXPECT_FALSE(h.pass(&next));
    EXPECT_EQ(next, 3000u);
    // While the output has no consumer, the next pass is asked for after 12000 ticks, which is
    // four periods of 3000.
    video_disconnect(video_compose_get_output(h.c, 0));
    EXPECT_FALSE(h.pass(&next));
    EXPECT_EQ(next, 12000u);
    // Reconnected so the output has a consumer again for the final, non-periodic run.
    video_connect(video_compose_get_output(h.c, 0), &h.consumer.input);
    // A pass that is not periodic outside zero-delay mode does nothing.
    EXPECT_FALSE(video_compose_run(h.c, 0, false, &next, 0));
}

TEST(ComposePass, ZeroDelayWithClientEncoder)
{
    ComposeHarness h;
    // With one 320x240 choice at period 3000 and the client-encoder hint, the first pass switches
    // to zero-delay mode.
    video_resolution_choice_t ch = {};
    ch.width = 320;
    ch.height = 240;
    ch.mpi = 1;
    ch.frame_period = 3000;
    video_compose_resolution_chooser_add(video_compose_get_resolution_chooser(h.c), &ch);
    video_compose_usage_hint hint = {};
    hint.client_encoder = 1;
    video_compose_set_usage_hint(h.c, hint);
    h.pane(0, 1, 1, 0, 0, 1, 1, 100);
    // Read before the first pass, so the test can show that the mode switch starts a new stream
    // id.
    const uint32_t id = h.c->stream_id;
    uint64_t st = 400000;
    auto feed = [&] {
        videosurface_t* s = solid_picture(320, 240, 90, st, 5);
        h.feed(0, s);
        videosurface_destroy(s);
        st += 3000;
    };
    feed();
    EXPECT_FALSE(h.pass());   // switches mode
    EXPECT_TRUE(h.c->zero_delay);
    EXPECT_NE(h.c->stream_id, id);
    // In zero-delay mode a run composes whether or not it is periodic. The runs alternate between
    // periodic and non-periodic, and each of the four fed pictures yields one output.
    for (int i = 0; i < 4; i++) {
        feed();
        EXPECT_TRUE(video_compose_run(h.c, 0, i % 2 == 0, nullptr, 0)) << i;
    }
    // The feeds used sample times 400000 through 412000, leaving st at 415000. The output time is
    // the last sample time plus one period: 412000 + 3000.
    EXPECT_EQ(h.consumer.pictures.size(), 4u);
    // Output time follows the pictures' sample times.
    EXPECT_EQ(h.c->output_time, st - 3000 + 3000);
}

// Each case sets pane FIFO periods and expects a minimum frame period in the trace. Two 1500-tick
// panes out of three yield 1500, but one 1500-tick pane out of two still yields 3000.
TEST(ComposePass, FramePeriodFromFastAndSlowPanes)
{
    const struct
    {
        std::vector<uint32_t> periods;
        int min_fp;
    } cases[] = {{{1500, 1500, 3000}, 1500}, {{1500, 3000}, 3000}, {{3000}, 3000}};
    for (const auto& k : cases) {
        TraceLog log;   // outlives the compositor, which traces while it goes
        ComposeHarness h;
        video_compose_set_trace(h.c, log.stuff);
        h.recorder_settings(640, 360);
        video_compose_set_max_fps(h.c, 60);
        for (size_t i = 0; i < k.periods.size(); i++) {
            // A 4x1 grid of 160x360 cells at 640x360, so each fed 160x360 picture fills its cell
            // exactly.
            h.pane(int(i), 4, 1, int(i), 0, 1, 1, 100);
            videosurface_t* s = solid_picture(160, 360, 90, 1000, 40 + uint32_t(i));
            h.feed(int(i), s);
            videosurface_destroy(s);
            // Written after the feed, so the pass reads these periods from the FIFOs.
            compose_find_pane(h.c, int(i))->fifo->frame_period = k.periods[i];
        }
        ASSERT_TRUE(h.pass());
        // The trailing space stops "min fp 1500" from matching a longer number.
        EXPECT_TRUE(log.has("min fp " + std::to_string(k.min_fp) + " ")) << k.periods.size();
    }
}

TEST(ComposePass, WaitOnFirstFrameWhileSuspended)
{
    ComposeHarness h;
    h.recorder_settings(320, 240);
    h.c->usage_hint.wait_on_first_frame = 1;
    h.pane(0, 1, 1, 0, 0, 1, 1, 100);
    // While suspended, with the first-frame wait on and no picture yet received, passes produce
    // nothing.
    compose_set_suspended(h.c, true);
    EXPECT_FALSE(h.pass());
    EXPECT_FALSE(h.pass());
    EXPECT_TRUE(h.consumer.pictures.empty());
    compose_set_suspended(h.c, false);
    h.env.advance(2700);
    videosurface_t* s = solid_picture(320, 240, 90, 1000, 5);
    h.feed(0, s);
    videosurface_destroy(s);
    // The first picture after resuming is composed. Suspending again then repeats it, and the copy
    // shares the same luma plane.
    ASSERT_TRUE(h.pass());
    compose_set_suspended(h.c, true);
    ASSERT_TRUE(h.pass());
    ASSERT_EQ(h.consumer.pictures.size(), 2u);
    EXPECT_EQ(h.consumer.pictures[1]->y, h.consumer.pictures[0]->y);
}

// A text decider whose bitmaps are not ready for a number of passes.
struct FakeText
{
    // The ops are plain functions, and create receives no test context, so the instance is reached
    // through this static. The test sets it before installing the ops.
    static FakeText* self;
    // How many further bitmap requests return nothing; it counts down by one per request.
    int not_ready = 0;
    // Counts every bitmap request, whether ready or not.
    int gets = 0;
    // The decider and element handles are the instance itself, cast; no other state lies behind
    // them.
    static video_compose_text_decider* create(media_environment*, const char*)
    {
        return reinterpret_cast<video_compose_text_decider*>(self);
    }
    static void destroy(video_compose_text_decider*) {}
    static video_compose_text_element* add(video_compose_text_decider*, const uint32_t*, uint32_t, uint8_t, uint8_t,
                                           int8_t, int8_t, uint32_t, uint16_t, uint8_t, bool)
    {
        return reinterpret_cast<video_compose_text_element*>(self);
    }
    static void remove(video_compose_text_decider*, video_compose_text_element*) {}
    static uint16_t scale(video_compose_text_element*) { return 100; }
    static void pane_size(video_compose_text_decider*, video_compose_text_element*, int, int, int, int, int) {}
    static void decide(video_compose_text_decider*, int, int) {}
    // Once not_ready has run out, returns a new 32x16 surface cleared to luma 0xF0 with chroma
    // 0x80, placed at (10,10).
    static videosurface_t* bitmap(video_compose_text_decider*, video_compose_text_element*, int* x, int* y)
    {
        self->gets++;
        if (self->not_ready > 0) {
            self->not_ready--;
            return nullptr;
        }
        *x = 10;
        *y = 10;
        videosurface_t* b = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 32, 16, 0);
        videosurface_clear(b, 0xFF8080F0u);
        return b;
    }
    // Writes a one-line report, returns its length as counted by snprintf, and always marks the
    // text as laid out.
    static uint32_t report(video_compose_text_decider*, video_compose_text_element*, char* text, uint32_t size,
                           bool* laid_out)
    {
        *laid_out = true;
        return uint32_t(snprintf(text, size, "Text 1\n"));
    }
};
FakeText* FakeText::self = nullptr;

TEST(ComposePass, PendingTextHoldsAtMostThreePasses)
{
    FakeText fake;
    FakeText::self = &fake;
    static const video_compose_text_ops ops = {FakeText::create, FakeText::destroy, nullptr,
                                               FakeText::add,    FakeText::remove,  FakeText::scale,
                                               FakeText::pane_size, FakeText::decide, FakeText::bitmap,
                                               FakeText::report};
    // The ops are global, so they are installed before the harness exists and cleared only after
    // the inner block has destroyed the harness.
    video_compose_set_text_ops(&ops);
    {
        ComposeHarness h;
        h.recorder_settings(320, 240);
        h.pane(0, 1, 1, 0, 0, 1, 1, 100);
        videosurface_t* s = solid_picture(160, 240, 90, 1000, 5);   // padded: drawn afresh each pass
        h.feed(0, s);
        videosurface_destroy(s);
        ASSERT_TRUE(h.pass());   // a first picture without text
        const uint32_t text[] = {'A', 'b'};
        ASSERT_TRUE(compose_add_pane_text(h.c, 0, text, 2, 0, 0, 0, 100, 0, 1, 0, false));
        // Set after the text is added, so the next four bitmap requests return nothing.
        fake.not_ready = 4;
        // The first three passes hold the previous picture. On the fourth pass the text is still
        // not ready, yet a new picture is composed.
        for (int i = 0; i < 4; i++)
            ASSERT_TRUE(h.pass());
        ASSERT_EQ(h.consumer.pictures.size(), 5u);
        for (int i = 1; i < 4; i++)
            EXPECT_EQ(h.consumer.pictures[i]->y, h.consumer.pictures[0]->y) << i;   // repeats
        EXPECT_NE(h.consumer.pictures[4]->y, h.consumer.pictures[0]->y);             // the new one
        // Text report with the pane's place.
        video_compose_set_pane_text_report(h.c, 0, true);
        char report[256] = {};
        int32_t index = -1;
        // The report is the decider's text followed by the pane's size; a second call with the
        // same index returns nothing more.
        EXPECT_GT(video_compose_get_pane_text_report_string(h.c, 0, report, sizeof(report), &index), 0);
        EXPECT_STREQ(report, "Text 1\nPaneWidth 1\nPaneHeight 1\n");
        EXPECT_EQ(video_compose_get_pane_text_report_string(h.c, 0, report, sizeof(report), &index), 0);
        fake.not_ready = 0;
        // With bitmaps ready the text is drawn. The window starts at (0,0), so the bitmap at
        // (10,10) covers x 10..41 and y 10..25, and (12,12) reads its luma 0xF0.
        ASSERT_TRUE(h.pass());
        // The bitmap lands at the window's origin plus its position.
        EXPECT_EQ(luma(h.last(), 12, 12), 0xF0);
    }
    video_compose_set_text_ops(nullptr);
}

TEST(ComposeLayout, UidsStreamBitsAndFlags)
{
    ComposeHarness h;
    h.recorder_settings(640, 360);
    for (int i = 0; i < 2; i++) {
        h.pane(i, 2, 1, i, 0, 1, 1, 100);
        compose_set_pane_uid(h.c, i, true, 5);
        compose_set_pane_stream_flags(h.c, i, true, i == 0, true, i == 1, false, false);
        videosurface_t* s = solid_picture(320, 360, 90, 1000, 50 + uint32_t(i));
        h.feed(i, s);
        videosurface_destroy(s);
    }
    // The two panes differ in stream flags, border and focus, and their layout flags are checked
    // for each.
    video_compose_set_pane_border(h.c, 1, true);
    compose_set_focus_flag(h.c, 0, true);
    ASSERT_TRUE(h.pass());
    layout_info* li = h.last()->layout;
    ASSERT_NE(li, nullptr);
    ASSERT_EQ(li->num_panes, 2);
    EXPECT_EQ(li->flags, 0);   // no back channel: every receiver mode off
    EXPECT_EQ(li->panes[0].uid, 4u);
    EXPECT_EQ(li->panes[1].uid, 7u);
    EXPECT_EQ(li->panes[0].flags, LAYOUT_PANE_FLAG_UID_VALID | 0x1u | 0x20u);
    EXPECT_EQ(li->panes[1].flags, LAYOUT_PANE_FLAG_UID_VALID | 0x1u | 0x4u);
    // The second cell of a 2x1 grid at 640x360 starts at x 320 and is 320 wide.
    EXPECT_EQ(li->panes[1].x, 320);
    EXPECT_EQ(li->panes[1].w, 320);
}

// A client-information record with a valid check.
void client_record(uint8_t* rec, uint8_t type, uint8_t length)
{
    // Zeroed first, so the check bytes at 10 and 11 are zero when the hash is taken, and every
    // byte past 13 is zero.
    memset(rec, 0, 64);
    rec[8] = type;
    rec[9] = length;
    rec[12] = 6;   // protocol level (type 1)
    rec[13] = 1;
    // The check is the block hash of the first length bytes, folded to 16 bits by xoring its two
    // halves, and stored in host byte order.
    const uint32_t h = zq_media_util_block_hash(rec, length);
    const uint16_t check = uint16_t((h ^ (h >> 16)) & 0xffff);
    memcpy(rec + 10, &check, 2);
}

TEST(ComposeLayout, ClientRecordsNeedTheirCheckAndLength)
{
    ComposeHarness h;
    video_backchannel_data_t bc = {};
    bc.client_info_present = 1;
    client_record(bc.client_info, 1, 16);
    // Flipping one bit of the stored check must make the record be refused.
    bc.client_info[10] ^= 1;   // wrong check
    video_compose_take_backchannel(h.c, &bc);
    EXPECT_FALSE(h.c->receiver.type1_held);
    // Rebuilt with a check that matches over 17 bytes, the record is still refused, so type 1
    // needs length 16.
    client_record(bc.client_info, 1, 17);   // wrong length
    video_compose_take_backchannel(h.c, &bc);
    EXPECT_FALSE(h.c->receiver.type1_held);
    client_record(bc.client_info, 3, 16);   // unknown type
    video_compose_take_backchannel(h.c, &bc);
    EXPECT_FALSE(h.c->receiver.type1_held);
    // Only the well-formed type 1 record of length 16 is held; bytes 12 and 13 come back as
    // protocol level and receiver flags.
    client_record(bc.client_info, 1, 16);
    video_compose_take_backchannel(h.c, &bc);
    EXPECT_TRUE(h.c->receiver.type1_held);
    EXPECT_EQ(h.c->receiver.protocol_level, 6u);
    EXPECT_EQ(h.c->receiver.receiver_flags, 1);
    // Pane usage is taken only with its data flag.
    bc.pane_usage.flags = 0;
    bc.pane_usage.count = 3;
    // Without its data flag, the usage count of 3 is ignored and the compositor's count stays 0.
    video_compose_take_backchannel(h.c, &bc);
    EXPECT_EQ(h.c->pane_usage.count, 0);
}

} // namespace

namespace {

TEST(ComposeRender, DisplayRegionBlanksOutside)
{
    ComposeHarness h;
    h.recorder_settings(1280, 720);
    h.pane(0, 1, 1, 0, 0, 1, 1, 100);
    videosurface_t* s = solid_picture(1280, 720, 200, 1000, 3);
    h.feed(0, s);
    videosurface_destroy(s);
    // The hinted region, 480..1440 by 270..810 of a 1920x1080 display, maps onto the 1280x720
    // output as 320..960 by 180..540. The 32-pixel margins give 288..992 by 148..572, and rounding
    // outward to multiples of 16 turns y into 144..576.
    video_compose_display_size_hint(h.c, 1920, 1080, 480, 270, 960, 540);
    ASSERT_TRUE(h.pass());
    videosurface_t* out = h.last();
    // x0 = 288, x1 = 992, y0 = 144, y1 = 576 after the 32-pixel margins and 16-pixel rounding.
    const struct
    {
        int x, y;
        uint8_t want;
    } table[] = {{287, 300, code_luma(1)}, {288, 300, 200}, {991, 300, 200}, {992, 300, code_luma(1)},
                 {600, 143, code_luma(1)}, {600, 144, 200}, {600, 575, 200}, {600, 576, code_luma(1)}};
    for (const auto& p : table)
        EXPECT_EQ(luma(out, p.x, p.y), p.want) << p.x << "," << p.y;
    // The same rectangle is exported as the picture's single region.
    ASSERT_EQ(out->metadata.regions.count, 1u);
    EXPECT_EQ(out->metadata.regions.items[0].left, 288);
    EXPECT_EQ(out->metadata.regions.items[0].bottom, 576);
    // A large pane's picture lends its passthrough identification.
    EXPECT_EQ(out->passthrough_reasons, 0u);
}

TEST(ComposeSettings, ValuesNoPictureCanBeMadeOfAreRefused)
{
    ComposeHarness h;
    // Pad 50 is a percentage, so the pane's factor reads 0.5.
    h.pane(0, 1, 1, 0, 0, 1, 1, 50);
    const int32_t bad_pad[] = {-1, 101, 1 << 30, INT32_MIN};
    // Values outside 0..100, however large or negative, are refused and leave the factor at 0.5.
    for (int32_t v : bad_pad)
        EXPECT_FALSE(compose_set_pane_pad_factor(h.c, 0, v)) << v;
    EXPECT_FLOAT_EQ(compose_find_pane(h.c, 0)->pad_factor, 0.5f);
    EXPECT_FALSE(compose_set_spacing_crop_x(h.c, 0, 0xFFFF));
    // Only the low 16 bits are taken, so 0x10060 gives 0x60, which is 96; 0xFFFF is refused.
    EXPECT_TRUE(compose_set_spacing_crop_x(h.c, 0, 0x10060));   // low 16 bits: 96
    EXPECT_EQ(compose_find_pane(h.c, 0)->spacing_crop_x, 96);
    EXPECT_FALSE(video_compose_set_pane_blanking_timeout_ms(h.c, 0, -1));
    EXPECT_FALSE(video_compose_set_min_delay(h.c, 0, -5));
    // An odd concrete size is composed in whole chroma samples.
    video_resolution_choice_t ch = {};
    // 321x241 is odd in both directions, and the output comes out as 320x240, rounded down to
    // whole chroma samples.
    ch.width = 321;
    ch.height = 241;
    ch.mpi = 1;
    ch.frame_period = 3000;
    video_compose_resolution_chooser_add(video_compose_get_resolution_chooser(h.c), &ch);
    video_compose_usage_hint hint = {};
    hint.fixed_framerate = 1;
    video_compose_set_usage_hint(h.c, hint);
    videosurface_t* s = solid_picture(100, 100, 200, 1000, 3);
    h.feed(0, s);
    videosurface_destroy(s);
    ASSERT_TRUE(h.pass());
    EXPECT_EQ(h.last()->width, 320);
    EXPECT_EQ(h.last()->height, 240);
}

} // namespace

namespace {

// Connects to the compositor's output like the harness consumer, but answers back-channel requests
// with a record that the test fills in.
struct ReceiverConsumer
{
    ReceiverConsumer() { video_input_init(&input, this, add, backchannel, nullptr); }
    ~ReceiverConsumer()
    {
        for (videosurface_t* s : pictures)
            videosurface_destroy(s);
    }
    static void add(void* context, videosurface_t* s)
    {
        // Holds a reference to each picture; the references are released in the destructor.
        static_cast<ReceiverConsumer*>(context)->pictures.push_back(videosurface_reference(s));
    }
    // Each request gets a copy of the current record, so later edits by the test reach the next
    // request.
    static void backchannel(void* context, video_backchannel_data_t* d)
    {
        *d = static_cast<ReceiverConsumer*>(context)->record;
    }
    video_input_t input;
    video_backchannel_data_t record = {};
    std::vector<videosurface_t*> pictures;
};

// Writes the value in host byte order at a place in the record that may be unaligned.
void put32(uint8_t* p, int32_t v)
{
    memcpy(p, &v, 4);
}

TEST(ComposeLayout, ReceiverContentLayoutDrawsTheContentOnItsCanvas)
{
    ComposeHarness h;
    // The harness consumer is swapped out so the back channel comes from rx. It is put back at the
    // end because rx is destroyed before the harness.
    video_disconnect(video_compose_get_output(h.c, 0));
    ReceiverConsumer rx;
    video_connect(video_compose_get_output(h.c, 0), &rx.input);
    h.recorder_settings(1280, 720);
    video_compose_set_remote_flags(h.c, 1);
    video_backchannel_data_t& bc = rx.record;
    bc.receiver_layout = 1;
    bc.max_size_present = 1;
    bc.max_width = 1280;
    bc.max_height = 720;
    bc.client_info_present = 1;
    uint8_t* rec = bc.client_info;
    // A type 2 record of 48 bytes naming uid 42, with 1280x720 sizes and the last two fields
    // scaled by 256. The record starts zeroed, so the check bytes are zero when the hash is taken.
    rec[8] = 2;
    rec[9] = 48;
    put32(rec + 12, 42);
    put32(rec + 16, 1280);
    put32(rec + 20, 720);
    put32(rec + 24, 1280);
    put32(rec + 28, 720);
    put32(rec + 32, 0);
    put32(rec + 36, 0);
    put32(rec + 40, 1280 * 256);
    put32(rec + 44, 720 * 256);
    const uint32_t hash = zq_media_util_block_hash(rec, 48);
    const uint16_t check = uint16_t((hash ^ (hash >> 16)) & 0xffff);
    memcpy(rec + 10, &check, 2);

    h.pane(0, 1, 1, 0, 0, 1, 1, 100);
    compose_set_pane_set_significance(h.c, 0, true, true);
    compose_set_pane_uid(h.c, 0, true, 42);
    videosurface_t* s = solid_picture(1280, 720, 200, 1000, 3);
    h.feed(0, s);
    videosurface_destroy(s);
    ASSERT_TRUE(h.pass());   // takes the record in
    ASSERT_TRUE(h.pass());
    ASSERT_FALSE(rx.pictures.empty());
    videosurface_t* out = rx.pictures.back();
    EXPECT_TRUE(h.c->receiver.content_layout);
    // The content is drawn on a canvas 8 pixels larger each way: a 4-pixel frame of colour code 1
    // surrounds the 1280x720 content at (4,4)..(1283,723).
    EXPECT_EQ(out->width, 1288);
    EXPECT_EQ(out->height, 728);
    EXPECT_EQ(luma(out, 2, 2), code_luma(1));
    EXPECT_EQ(luma(out, 4, 4), 200);
    EXPECT_EQ(luma(out, 1283, 723), 200);
    EXPECT_EQ(luma(out, 1284, 724), code_luma(1));
    EXPECT_TRUE(out->metadata.flags & VIDEO_COMPOSE_FLAG_RECEIVER_CONTENT);
    ASSERT_NE(out->layout, nullptr);
    EXPECT_EQ(out->layout->flags & 0x5, 0x5);
    EXPECT_EQ(out->layout->lgl_w, 1288);
    EXPECT_EQ(out->layout->panes[0].x, 4);
    EXPECT_EQ(out->layout->panes[0].w, 1280);
    EXPECT_EQ(out->layout->panes[0].scale_w, 1280);
    // The pane's own request asks its source for the receiver's maximum width.
    video_backchannel_data_t asked;
    compose_get_backchannel_data(compose_find_pane(h.c, 0), &asked);
    EXPECT_EQ(asked.max_width, 1280);
    // A record for another uid switches the layout off.
    compose_set_pane_uid(h.c, 0, true, 43);
    ASSERT_TRUE(h.pass());
    EXPECT_FALSE(h.c->receiver.content_layout);
    // Restores the harness consumer before rx goes out of scope.
    video_disconnect(video_compose_get_output(h.c, 0));
    video_connect(video_compose_get_output(h.c, 0), &h.consumer.input);
}

} // namespace

namespace {

TEST(ComposePass, BlankingTimeoutFlushesQuietPanes)
{
    TraceLog log;
    ComposeHarness h;
    video_compose_set_trace(h.c, log.stuff);
    h.recorder_settings(320, 240);
    h.pane(0, 1, 1, 0, 0, 1, 1, 100);
    // A timeout of 100 ms of silence; the passes below run 3000 ticks apart.
    video_compose_set_pane_blanking_timeout_ms(h.c, 0, 100);
    video_output_t producer;
    video_output_init(&producer, nullptr, nullptr);
    video_connect(&producer, video_compose_get_input(h.c, 0));
    videosurface_t* s = solid_picture(320, 240, 90, 1000, 5);
    // Stamped with the current environment time, so the silence is measured from this feed.
    videosurface_set_source_creation_time(s, h.env.now());
    video_output_add_surface(&producer, s);
    videosurface_destroy(s);
    ASSERT_TRUE(h.pass());
    EXPECT_NE(compose_find_pane(h.c, 0)->surf, nullptr);
    for (int i = 0; i < 8; i++)
        ASSERT_TRUE(h.pass());   // 3000 ticks each: past 9000 ticks of silence by the eighth pass
    compose_pane_t* p = compose_find_pane(h.c, 0);
    EXPECT_TRUE(p->blanked);
    // The FIFO still shows its last picture until it is half a second old.
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(h.pass());
    // After ten more passes the picture is gone, and the pane report names the blanking.
    EXPECT_EQ(p->surf, nullptr);
    EXPECT_TRUE(log.has("comp blanking timeout input 0"));
    char text[1024] = {};
    int32_t index = -1;
    EXPECT_GT(video_compose_get_pane_report_string(h.c, 0, text, sizeof(text), &index), 0);
    EXPECT_EQ(index, 0);
    EXPECT_NE(strstr(text, "AddJitter"), nullptr);
    EXPECT_NE(strstr(text, "Blanked\n"), nullptr);
    // Disconnected before destruction, while the compositor still exists.
    video_disconnect(&producer);
    video_output_destroy(&producer);
}

} // namespace

namespace {

TEST(ComposeRender, HeadsUpDisplayCornersAndQueueDump)
{
    ComposeHarness h;
    h.recorder_settings(320, 240);
    h.pane(0, 1, 1, 0, 0, 1, 1, 100);
    videosurface_t* s = solid_picture(160, 120, 90, 1000, 5);
    h.feed(0, s);
    videosurface_destroy(s);
    testing::internal::CaptureStdout();
    // The HUD switch is global and prints its message when enabled. It is turned off again right
    // after the pass so that later passes are drawn without it.
    video_compose_enable_hud(true);
    ASSERT_TRUE(h.pass());
    video_compose_enable_hud(false);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("enabling video compose hud\n"), std::string::npos);
    videosurface_t* out = h.last();
    // Corner squares white on the first picture (bit 5 of the count clear).
    EXPECT_EQ(luma(out, 0, 0), code_luma(2));
    EXPECT_EQ(luma(out, 319, 239), code_luma(2));
    // The output picture carries the base period of 3000 and a multiplier of 1.
    EXPECT_EQ(video_compose_output_base_period(out), 3000u);
    EXPECT_EQ(video_compose_output_period_multiplier(out), 1);

    // The queue of the last frame, as the debugging aid prints it.
    compose_queue_t* q = h.c->compose_queue;
    // Builds a 64x32 frame with one solid op only to capture the dump; ending the frame returns
    // its surface, which is then destroyed.
    compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 32, 0);
    compose_queue_post_op_solid_colour(q, 0, 0, 64, 32, 0xFF808010u, 1);
    testing::internal::CaptureStdout();
    compose_queue_dump(q);
    const std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dump.rfind("----------------------- compose_queue_dump -----------------------\n", 0), 0u) << dump;
    EXPECT_NE(dump.find("solid off   0 dis 0   64x  32 at    0,   0 col 0xff808010\n"), std::string::npos) << dump;
    videosurface_t* end = compose_queue_end_frame(q, nullptr, nullptr);
    videosurface_destroy(end);
    // Format 1 is named YUV420; a number outside the known formats is named UNKNOWN.
    EXPECT_STREQ(pixel_format_name(1), "YUV420");
    EXPECT_STREQ(pixel_format_name(99), "UNKNOWN");
}

} // namespace

namespace {

TEST(ComposeLayout, ReceiverPaneUsageSizesAndInvisiblePanes)
{
    ComposeHarness h;
    video_disconnect(video_compose_get_output(h.c, 0));
    ReceiverConsumer rx;
    video_connect(video_compose_get_output(h.c, 0), &rx.input);
    h.recorder_settings(640, 360);
    for (int i = 0; i < 2; i++) {
        h.pane(i, 2, 1, i, 0, 1, 1, 100);
        compose_set_pane_uid(h.c, i, true, uint32_t(10 + i));
        compose_set_pane_stream_flags(h.c, i, true, true, false, false, false, false);
    }
    // Entries hold the uid, width, height, consumer count and two further fields. Pane uid 10 is
    // shown at 160x90 to 3 consumers, and uid 11 at 0x0.
    layout_pane_usage& u = rx.record.pane_usage;
    u.flags = LPU_FLAG_HAS_DATA;
    u.count = 2;
    u.entries[0] = {10, 160, 90, 3, 1, 0};
    u.entries[1] = {11, 0, 0, 1, 1, 0};   // the receiver does not show pane 1
    uint64_t st = 1000;
    // Each call feeds both panes with one shared sample time, at distinct lumas 60 and 100, then
    // advances the sample time by 3000.
    auto feed = [&] {
        for (int i = 0; i < 2; i++) {
            videosurface_t* s = solid_picture(320, 360, uint8_t(60 + 40 * i), st, uint32_t(70 + i));
            h.feed(i, s);
            videosurface_destroy(s);
        }
        st += 3000;
    };
    feed();
    ASSERT_TRUE(h.pass());   // takes the usage in
    feed();
    ASSERT_TRUE(h.pass());
    compose_pane_t* p0 = compose_find_pane(h.c, 0);
    compose_pane_t* p1 = compose_find_pane(h.c, 1);
    EXPECT_TRUE(p0->has_usage);
    EXPECT_EQ(p0->usage_width, 160);
    video_backchannel_data_t asked;
    compose_get_backchannel_data(p0, &asked);
    EXPECT_EQ(asked.max_width, 160);   // the receiver's size, not the pane's
    EXPECT_EQ(asked.max_height, 90);
    EXPECT_EQ(asked.num_consumers, 3);
    EXPECT_EQ(asked.consumer_count_present, 1);
    // The 0x0 size marks pane 1 as invisible to the receiver.
    EXPECT_GE(p1->invisible_count, 1);
    // Pictures of the invisible pane are mostly dropped: its picture lags
    // behind (the FIFOs hold two frames of delay first).
    for (int i = 0; i < 9; i++) {
        feed();
        ASSERT_TRUE(h.pass());
    }
    EXPECT_LT(p1->surf->metadata.timestamp, p0->surf->metadata.timestamp);
    // A usage report makes the usage figure a stream figure of the receiver's sizes.
    video_compose_usage_info ui;
    video_compose_get_usage_info(h.c, &ui);
    EXPECT_TRUE(ui.valid);
    // Pane 0 counts at the receiver's 160x90, and pane 1, which has no receiver size, at its own
    // 320x360, each at 30 pictures a second: (14400 + 115200) × 30 = 3888000.
    EXPECT_FLOAT_EQ(ui.rate, (160.0f * 90.0f + 320.0f * 360.0f) * 30.0f);
    // Restores the harness consumer before rx is destroyed.
    video_disconnect(video_compose_get_output(h.c, 0));
    video_connect(video_compose_get_output(h.c, 0), &h.consumer.input);
}

} // namespace
