// The decider behind the compositor's text seam: the seam's calls reach the
// decider with the pane window as pane size, the insets as margins and the
// text size as the largest height; a compositor made after installation
// keeps its pane texts in the decider and lets go of them with the pane.
#include <gtest/gtest.h>

#include <string>

#include "media/fonts/tests/zq_font_test_support.h"
#include "media/fonts/zq_font.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/video/pane_text/pane_text_compose_ops.h"
#include "media/video/pane_text/pane_text_decider.h"
#include "media/video/video_compose/video_compose.h"
#include "media/video/video_compose/video_compose_text_hook.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using namespace zq_font_test;

zq_font_job_queue_t* fonts()
{
    static zq_font_job_queue_t* q = [] {
        zq_font_job_queue_t* s = zq_font_thread_init(nullptr, 6, "seam");
        if (s != nullptr) {
            zq_font_load(s, 0, kLatinFont);
            zq_font_load(s, 1, kChineseFont);
        }
        return s;
    }();
    return q;
}

TEST(PaneTextSeam, TheSeamsCallsDriveTheDecider)
{
    ASSERT_NE(fonts(), nullptr);
    pane_text_install_compose_ops();
    const video_compose_text_ops* ops = video_compose_get_text_ops();
    ASSERT_NE(ops, nullptr);
    video_compose_text_decider* d = ops->create(nullptr, "seam");
    ASSERT_NE(d, nullptr);
    ops->set_font_job_queue(d, fonts());
    const std::u32string name = U"Carol King";
    video_compose_text_element* e = ops->add(d, reinterpret_cast<const uint32_t*>(name.data()),
                                             uint32_t(name.size()), 0, 1, 1, -1, 0, 150, 1, false);
    EXPECT_EQ(ops->scale_factor(e), 150);
    ops->set_pane_size(d, e, 960, 540, 24, 8, 45);
    EXPECT_EQ(e->pane_width, 960);
    EXPECT_EQ(e->pane_height, 540);
    EXPECT_EQ(e->margin_x, 24);
    EXPECT_EQ(e->margin_y, 8);
    EXPECT_EQ(e->max_height, 45);
    int x = 0, y = 0;
    videosurface_t* s = nullptr;
    ASSERT_TRUE(wait_until([&] {
        ops->decide(d, 1920, 1080);
        s = ops->get_bitmap(d, e, &x, &y);
        return s != nullptr;
    }));
    // Square pixels whatever the output size: the glyphs keep their shape.
    EXPECT_EQ(e->group->size_x, e->group->size_y);
    EXPECT_EQ(e->group->size_y, 45u);
    EXPECT_EQ(x, 24 + e->offset_x);
    EXPECT_EQ(y, 540 - 8 - e->offset_y - s->height);
    videosurface_destroy(s);
    char text[256] = "";
    bool laid_out = false;
    EXPECT_GT(ops->report(d, e, text, sizeof(text), &laid_out), 0u);
    EXPECT_TRUE(laid_out);
    EXPECT_EQ(std::string(text).rfind("PaneTextLength 10\nPaneTextLines 0n9\n", 0), 0u) << text;
    ops->remove(d, e);
    ops->destroy(d);
}

TEST(PaneTextSeam, ACompositorKeepsItsPaneTextsInTheDecider)
{
    ASSERT_NE(fonts(), nullptr);
    pane_text_install_compose_ops();
    video_compose_t* c = video_compose_create(zq_media_get_default_media_environment(), 2, "seam");
    ASSERT_NE(c, nullptr);
    video_compose_set_font_job_queue(c, fonts());
    ASSERT_TRUE(compose_allocate_pane(c, 0));
    const std::u32string name = U"Dave";
    ASSERT_TRUE(compose_add_pane_text(c, 0, reinterpret_cast<const uint32_t*>(name.data()), uint32_t(name.size()), 1,
                                      0, 0, 100, 0, 1, 1, false));
    ASSERT_TRUE(compose_add_pane_text(c, 0, reinterpret_cast<const uint32_t*>(name.data()), uint32_t(name.size()), 1,
                                      0, 0, 100, 0, 1, 2, false));  // replaces the first
    const compose_pane_t* pane = compose_find_pane(c, 0);
    ASSERT_NE(pane->text, nullptr);
    EXPECT_EQ(pane->text->count, 4);
    EXPECT_EQ(pane->text->background, 2);
    EXPECT_EQ(pane->text->group->elements, pane->text);  // alone in its group
    ASSERT_TRUE(compose_remove_pane_text(c, 0));
    ASSERT_TRUE(compose_add_pane_text(c, 0, reinterpret_cast<const uint32_t*>(name.data()), uint32_t(name.size()), 1,
                                      0, 0, 100, 0, 1, 3, false));
    compose_destroy_pane(c, 0);
    video_compose_destroy(c);  // the decider must be empty by now, or this aborts
}

} // namespace
