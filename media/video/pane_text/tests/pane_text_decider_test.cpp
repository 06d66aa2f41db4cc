// The pane text decider on the real font service (DejaVu Sans in slot 0,
// Droid Sans Fallback in slot 1): sizing to the pane, shrinking whole groups,
// wrapping, placement, plaques shared only at the same size, a full ring,
// reports, and a composed frame written as PNG and read back by tesseract.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "media/fonts/tests/zq_font_test_support.h"
#include "media/fonts/zq_font.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/video/pane_text/pane_text_decider.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/videosurface.h"
#include "zq_test_paths.h"

namespace {

using namespace zq_font_test;

// Exercises the pane text decider end to end against one font thread that every test in this file
// shares: fonts() starts it lazily and loads fonts into slots 0 and 1. The PaneText fixture makes
// a fresh decider per test and tracks each element it adds, so TearDown can empty the decider
// before destroying it. decide_until_done runs composition passes until every tracked element's
// group reaches TEXT_GROUP_DONE. placed takes the new plaque reference and position from
// get_bitmap and releases the reference when it goes out of scope. Each test then checks decided
// sizes, offsets, plaque dimensions, placement, cache sharing or reports against formulas worked
// out from the font job's metrics.
zq_font_job_queue_t* fonts()
{
    // A function-local static is initialised once, on first call, so every test posts to the same
    // queue and fonts load only once; nothing here ever tears the thread down.
    static zq_font_job_queue_t* q = [] {
        zq_font_job_queue_t* s = zq_font_thread_init(nullptr, 6, "pane");
        // If the thread fails to start, q stays null for the whole run and every SetUp fails its
        // first assertion.
        if (s != nullptr) {
            zq_font_load(s, 0, kLatinFont);
            zq_font_load(s, 1, kChineseFont);
        }
        return s;
    }();
    return q;
}

class PaneText : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(fonts(), nullptr);
        d_ = video_compose_text_decider_create(zq_media_get_default_block_allocator());
        ASSERT_NE(d_, nullptr);
        video_compose_text_decider_set_font_job_queue(d_, fonts());
    }
    void TearDown() override
    {
        // Every element still tracked is removed first because destroy requires an empty decider.
        for (auto* e : elements_)
            video_compose_text_decider_remove_text(d_, e);
        video_compose_text_decider_destroy(d_);
    }

    // Defaults: font 0, fallback 1, scale factor 100, a cartouche centred at the bottom, and group
    // 0, which gives the element a group of its own.
    video_compose_text_element_t* add(const std::u32string& text, uint32_t group = 0, uint8_t background = 1,
                                      bool wrap = false, int8_t vertical = 1, int8_t horizontal = 0)
    {
        auto* e = video_compose_text_decider_add_text(d_, reinterpret_cast<const uint32_t*>(text.data()),
                                                      uint32_t(text.size()), 0, 1, vertical, horizontal, group, 100,
                                                      background, wrap);
        elements_.push_back(e);
        return e;
    }
    void remove(video_compose_text_element_t* e)
    {
        video_compose_text_decider_remove_text(d_, e);
        // Dropping it from the list keeps TearDown from removing the same element a second time.
        std::erase(elements_, e);
    }

    // Runs composition passes until every element's group is done.
    bool decide_until_done(uint8_t a = 0, uint8_t b = 0)
    {
        // Each try runs one decide pass and then checks the states. A group that never gets a pane
        // size stays IDLE, so a test that leaves an element unsized cannot use this helper.
        return wait_until([&] {
            video_compose_text_decider_decide(d_, a, b);
            for (auto* e : elements_)
                if (e->group->state != TEXT_GROUP_DONE)
                    return false;
            return true;
        });
    }

    video_compose_text_decider_t* d_ = nullptr;
    std::vector<video_compose_text_element_t*> elements_;
};

struct placed
{
    videosurface_t* s = nullptr;
    int16_t x = 0, y = 0;
    // Each placed holds its own reference, so two of them for elements sharing a cache entry hold
    // the same pointer, which the sharing test compares.
    explicit placed(video_compose_text_element_t* e) { s = video_compose_text_decider_get_bitmap(e, &x, &y); }
    ~placed()
    {
        if (s != nullptr)
            videosurface_destroy(s);
    }
};

TEST_F(PaneText, ATextThatFitsTakesItsMaximumHeightAndSitsOnACartouche)
{
    auto* e = add(U"Alice Smith");
    video_compose_text_decider_set_pane_size(e, 640, 360, 10, 12, 40);
    ASSERT_TRUE(decide_until_done());
    // With pixel aspect 0/0 the horizontal size equals the vertical one.
    EXPECT_EQ(e->group->size_y, 40u);
    EXPECT_EQ(e->group->size_x, 40u);
    placed p(e);
    ASSERT_NE(p.s, nullptr);
    const zq_font_job_data_t* j = e->font_job;
    // Vertical inset: half the descent rounded up to an even number. For example, descent 9 gives
    // (4+1)&~1 = 4, and descent 10 gives (5+1)&~1 = 6.
    const int u = ((j->descent / 2) + 1) & ~1;
    // Horizontal inset: the descent rounded down to even. For example, descent 9 gives 8.
    const int mx = 2 * (j->descent / 2);
    EXPECT_EQ(e->offset_x, mx);
    EXPECT_EQ(e->offset_y, u);
    // Plaque sizes are rounded up to even. For example, bitmap width 301 with mx 8 gives 317,
    // which becomes 318.
    EXPECT_EQ(p.s->width, (j->bitmap->width + 2 * mx + 1) & ~1);
    EXPECT_EQ(p.s->height, (j->ascent + j->descent + 2 * u + 1) & ~1);
    EXPECT_EQ(p.x, (640 - p.s->width) / 2);
    // Bottom alignment: pane height, minus the bottom margin, minus the plaque's own inset, minus
    // the plaque height.
    EXPECT_EQ(p.y, 360 - 12 - u - p.s->height);
    EXPECT_TRUE(videosurface_has_premultiplied_alpha(p.s));
}

TEST_F(PaneText, PlacementFollowsTheAlignmentOnBothAxes)
{
    struct
    {
        int8_t vertical, horizontal;
    } cases[] = {{-1, -1}, {0, 0}, {1, 1}, {-1, 1}, {1, -1}};
    for (const auto& c : cases) {
        auto* e = add(U"Bob", 0, 0, false, c.vertical, c.horizontal);
        video_compose_text_decider_set_pane_size(e, 400, 300, 8, 6, 30);
    }
    ASSERT_TRUE(decide_until_done());
    for (auto* e : elements_) {
        placed p(e);
        ASSERT_NE(p.s, nullptr);
        const int w = p.s->width, h = p.s->height;
        // Left and right placement add the margin and the element's offset. Centring uses neither,
        // only integer halving of the free space.
        const int x = e->horizontal < 0 ? 8 + e->offset_x : e->horizontal > 0 ? 400 - 8 - e->offset_x - w : (400 - w) / 2;
        const int y = e->vertical < 0 ? 6 + e->offset_y : e->vertical > 0 ? 300 - 6 - e->offset_y - h : (300 - h) / 2;
        EXPECT_EQ(p.x, x) << int(e->vertical) << "/" << int(e->horizontal);
        EXPECT_EQ(p.y, y) << int(e->vertical) << "/" << int(e->horizontal);
    }
}

TEST_F(PaneText, ATooWideTextShrinksItsWholeGroup)
{
    auto* narrow = add(U"Al", 5);
    auto* wide = add(U"A very long conference room name", 5);
    video_compose_text_decider_set_pane_size(narrow, 200, 200, 0, 0, 60);
    video_compose_text_decider_set_pane_size(wide, 200, 200, 0, 0, 60);
    ASSERT_TRUE(decide_until_done());
    EXPECT_EQ(narrow->group, wide->group);
    // The long text forces the shared group 5 below its 60-pixel limit.
    EXPECT_LT(wide->group->size_y, 60u);
    // The width measured at the decided size fits the 200-pixel pane, which has zero margins here.
    EXPECT_LE(wide->font_job->width, 200);
    // Both are rendered at the group's size.
    EXPECT_EQ(narrow->font_job->ascent, wide->font_job->ascent);
    // Alone, the short one keeps the full height.
    auto* alone = add(U"Al");
    // This element is ungrouped, so it is sized alone and is not pulled down by the wide text.
    video_compose_text_decider_set_pane_size(alone, 200, 200, 0, 0, 60);
    ASSERT_TRUE(decide_until_done());
    EXPECT_EQ(alone->group->size_y, 60u);
    EXPECT_GT(alone->font_job->ascent, narrow->font_job->ascent);
}

TEST_F(PaneText, APlaqueIsSharedOnlyAtTheSameDecidedSize)
{
    // The same text and pane in a shrunk group and on its own: the cache key
    // tells them apart, so the ungrouped one is not handed the small plaque.
    auto* grouped = add(U"Bob", 9);
    auto* wide = add(U"Somebody with a much longer name", 9);
    for (auto* e : {grouped, wide})
        video_compose_text_decider_set_pane_size(e, 240, 200, 4, 4, 48);
    ASSERT_TRUE(decide_until_done());
    auto* alone = add(U"Bob", 0);
    video_compose_text_decider_set_pane_size(alone, 240, 200, 4, 4, 48);
    ASSERT_TRUE(decide_until_done());
    // The rest of the test depends on the shared group really being smaller.
    ASSERT_LT(grouped->group->size_y, alone->group->size_y);
    placed small(grouped), large(alone);
    ASSERT_NE(small.s, nullptr);
    ASSERT_NE(large.s, nullptr);
    // The cache key includes the decided size, so the two plaques are different surfaces.
    EXPECT_NE(small.s, large.s);
    EXPECT_LT(small.s->height, large.s->height);
    // The same text, pane and size elsewhere shares the plaque.
    auto* twin = add(U"Bob", 0);
    video_compose_text_decider_set_pane_size(twin, 240, 200, 4, 4, 48);
    ASSERT_TRUE(decide_until_done());
    placed shared(twin);
    EXPECT_EQ(shared.s, large.s);
    // Another pixel aspect ratio is another plaque.
    auto* stretched = add(U"Bob", 0);
    video_compose_text_decider_set_pane_size(stretched, 240, 200, 4, 4, 48);
    ASSERT_TRUE(decide_until_done(3, 4));
    // The pixel aspect ratio 3:4 widens the horizontal size: 48 * 4 / 3 = 64.
    EXPECT_EQ(stretched->group->size_x, 48u * 4 / 3);
    placed other(stretched);
    // par_num and par_den are in the key, so this plaque is separate from the square-pixel one.
    EXPECT_NE(other.s, large.s);
}

TEST_F(PaneText, WrappedTextBreaksAtThePaneWidthAndReportsItsLines)
{
    // Background 2 is a strip. Wrapping is on, with a 220-pixel pane and 10-pixel margins.
    auto* e = add(U"Conference Room Seven", 0, 2, true);
    video_compose_text_decider_set_pane_size(e, 220, 300, 10, 10, 36);
    ASSERT_TRUE(decide_until_done());
    ASSERT_GE(e->font_job->line_count, 2u);
    char report[256] = "";
    bool has_text = false;
    video_compose_text_decider_get_report_string(e, report, sizeof(report), &has_text);
    EXPECT_TRUE(has_text);
    const std::string r = report;
    // The report starts with the code-point count of the text, 21, followed by the line list.
    EXPECT_EQ(r.rfind("PaneTextLength 21\nPaneTextLines 0w9,", 0), 0u) << r;
    EXPECT_NE(r.find("PaneTextWidth " + std::to_string(e->font_job->width) + "\n"), std::string::npos) << r;
    EXPECT_NE(r.find("PaneTextHeight " + std::to_string(e->font_job->height) + "\n"), std::string::npos) << r;
    // A strip spans the pane between its margins.
    placed p(e);
    ASSERT_NE(p.s, nullptr);
    // A strip spans the pane minus both margins: 220 - 2*10 = 200.
    EXPECT_EQ(p.s->width, 220 - 2 * 10);
}

TEST_F(PaneText, TextLengthLimitsAndReportsBeforeLayout)
{
    // 256 code points exceed the limit and store count 0, while 255 is kept whole.
    const std::u32string long_text(256, U'x'), longest(255, U'x');
    auto* empty = add(long_text);
    auto* full = add(longest);
    EXPECT_EQ(empty->count, 0);
    EXPECT_EQ(full->count, 255);
    EXPECT_EQ(video_compose_text_decider_get_scale_factor(full), 100);
    char report[64] = "";
    bool has_text = true;
    // An element never laid out reports nothing and clears has_text.
    EXPECT_EQ(video_compose_text_decider_get_report_string(full, report, sizeof(report), &has_text), 0u);
    EXPECT_FALSE(has_text);
    video_compose_text_decider_set_pane_size(empty, 300, 100, 0, 0, 20);
    // This waits only on the count-0 element, because full never gets a pane size and its group
    // would keep decide_until_done from finishing.
    ASSERT_TRUE(wait_until([&] {
        video_compose_text_decider_decide(d_, 0, 0);
        return empty->group->state == TEXT_GROUP_DONE;
    }));
    // Even once its group is done, an element with count 0 reports nothing.
    EXPECT_EQ(video_compose_text_decider_get_report_string(empty, report, sizeof(report), &has_text), 0u);
    EXPECT_FALSE(has_text);
    remove(full);
}

TEST_F(PaneText, GroupsWithoutAPaneSizeAreLeftAlone)
{
    auto* e = add(U"Unsized");
    // The queue is drained first so the posted count taken next is stable.
    ASSERT_TRUE(drained(fonts()));
    const uint32_t before = posted(fonts());
    video_compose_text_decider_decide(d_, 0, 0);
    EXPECT_EQ(e->group->state, TEXT_GROUP_IDLE);
    // An unsized group posts no font job at all.
    EXPECT_EQ(posted(fonts()), before);
    // A zero height still counts as unsized, so the group stays IDLE.
    video_compose_text_decider_set_pane_size(e, 100, 0, 0, 0, 20);
    video_compose_text_decider_decide(d_, 0, 0);
    EXPECT_EQ(e->group->state, TEXT_GROUP_IDLE);
    int16_t x, y;
    EXPECT_EQ(video_compose_text_decider_get_bitmap(e, &x, &y), nullptr);
}

TEST_F(PaneText, TheSamePaneSizeKeepsThePlaqueAndAnyChangeMeasuresAgain)
{
    auto* a = add(U"Keep", 3);
    auto* b = add(U"Keep too", 3);
    for (auto* e : {a, b})
        video_compose_text_decider_set_pane_size(e, 300, 200, 5, 5, 30);
    ASSERT_TRUE(decide_until_done());
    placed first(a);
    // Setting an identical pane size leaves the group DONE and keeps the same plaque.
    video_compose_text_decider_set_pane_size(a, 300, 200, 5, 5, 30);
    EXPECT_EQ(a->group->state, TEXT_GROUP_DONE);
    placed same(a);
    EXPECT_EQ(same.s, first.s);
    // Changing one member's margin resets the whole group, so a loses its plaque too.
    video_compose_text_decider_set_pane_size(b, 300, 200, 5, 6, 30);
    EXPECT_EQ(a->group->state, TEXT_GROUP_IDLE);
    int16_t x, y;
    EXPECT_EQ(video_compose_text_decider_get_bitmap(a, &x, &y), nullptr);
    ASSERT_TRUE(decide_until_done());
    // Removing one element keeps the group's state and size.
    const uint32_t size = a->group->size_y;
    // Removing a member keeps the remaining group's state and decided size.
    remove(b);
    EXPECT_EQ(a->group->state, TEXT_GROUP_DONE);
    EXPECT_EQ(a->group->size_y, size);
    // Adding to the group makes it decide again.
    add(U"Third", 3);
    EXPECT_EQ(a->group->state, TEXT_GROUP_IDLE);
}

TEST_F(PaneText, AFullRingHoldsTheGroupUntilLaterPassesIssueTheRest)
{
    auto* a = add(U"Ring first", 4);
    auto* b = add(U"Ring second", 4);
    for (auto* e : {a, b})
        video_compose_text_decider_set_pane_size(e, 300, 200, 0, 0, 33);
    {
        // While the font thread is held, the queued requests fill the ring. The first pass can
        // then issue only one extent job, which goes to b at the head of the list, and the group
        // stays DECIDING across passes until the hold ends.
        ThreadHold hold(fonts(), 3);
        ASSERT_TRUE(hold.held());
        for (int i = 0; i < 63; i++)
            ASSERT_TRUE(zq_font_destroy(fonts(), 3));
        video_compose_text_decider_decide(d_, 0, 0);
        EXPECT_EQ(a->group->state, TEXT_GROUP_DECIDING);
        // The list's first element (the newest) got the last record.
        EXPECT_EQ(b->current_job, ZQ_FONT_JOB_DATA_EXTENT);
        EXPECT_EQ(a->current_job, ZQ_FONT_JOB_DATA_NONE);
        video_compose_text_decider_decide(d_, 0, 0);
        EXPECT_EQ(a->group->state, TEXT_GROUP_DECIDING);
    }
    ASSERT_TRUE(decide_until_done());
    placed pa(a), pb(b);
    EXPECT_NE(pa.s, nullptr);
    EXPECT_NE(pb.s, nullptr);
}

// Runs a shell command and returns its standard output. It returns empty output if the pipe cannot
// open, and stderr is not captured.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

// Spaces, newlines and form feeds are removed so OCR output compares directly with the expected
// names.
std::string compact(const std::string& s)
{
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\n' && c != '\f')
            out += c;
    return out;
}

TEST_F(PaneText, NamesInAComposedFrameReadBack)
{
    // Four 640x360 panes of a 1280x720 picture, each with a name.
    struct
    {
        std::u32string name;
        uint8_t background;
        const char* language;
        const char* expected;
    } panes[] = {
        {U"Alice Smith", 1, "eng", "AliceSmith"},
        {U"张伟", 2, "chi_sim", "张伟"},
        {U"Bob Jones", 3, "eng", "BobJones"},
        {U"中国", 1, "chi_sim", "中国"},
    };
    for (const auto& p : panes) {
        auto* e = add(p.name, 0, p.background, false, 0, 0);
        video_compose_text_decider_set_pane_size(e, 640, 360, 16, 16, 72);
    }
    ASSERT_TRUE(decide_until_done());
    videosurface_t* frame = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1280, 720, 0);
    ASSERT_NE(frame, nullptr);
    videosurface_clear(frame, videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 4));
    for (size_t i = 0; i < 4; i++) {
        placed p(elements_[i]);
        ASSERT_NE(p.s, nullptr);
        // Pane origin by index: column i%2, row i/2, so i=3 sits at (640, 360).
        const int px = int(i % 2) * 640, py = int(i / 2) * 360;
        videosurface_clipped_copy(frame, px + p.x, py + p.y, p.s, 0, 0, p.s->width, p.s->height);
    }
    const std::string dir = std::string(ZQ_BINARY_DIR) + "/artefacts/pane_text";
    run("mkdir -p " + dir);
    const std::string raw = testing::TempDir() + "/pane_text_frame.yuv", png = dir + "/text.png";
    {
        std::ofstream out(raw, std::ios::binary);
        // Planes are written row by row without stride padding: Y is 1280x720 and U and V are
        // 640x360 each, the layout rawvideo yuv420p expects.
        for (int y = 0; y < 720; y++)
            out.write(reinterpret_cast<const char*>(frame->y + y * frame->stride_y), 1280);
        for (uint8_t* plane : {frame->u, frame->v})
            for (int y = 0; y < 360; y++)
                out.write(reinterpret_cast<const char*>(plane + y * frame->stride_uv), 640);
    }
    videosurface_destroy(frame);
    run("ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 1280x720 -i " + raw + " -frames:v 1 " + png);
    ASSERT_FALSE(run("ls " + png).empty());
    // The PNG is still kept as an artefact when OCR is unavailable.
    if (run("command -v tesseract").empty())
        GTEST_SKIP() << "tesseract is not installed";
    for (size_t i = 0; i < 4; i++) {
        const auto& p = panes[i];
        const std::string crop = testing::TempDir() + "/pane_" + std::to_string(i) + ".png";
        // Each pane is cropped out, converted to grey and inverted before OCR.
        run("ffmpeg -v error -y -i " + png + " -vf crop=640:360:" + std::to_string((i % 2) * 640) + ":" +
            std::to_string((i / 2) * 360) + ",format=gray,negate " + crop);
        // --psm 6 makes tesseract treat the crop as one uniform block of text.
        EXPECT_EQ(compact(run("tesseract " + crop + " stdout -l " + p.language + " --psm 6 2>/dev/null")),
                  p.expected)
            << "pane " << i;
    }
}

} // namespace
