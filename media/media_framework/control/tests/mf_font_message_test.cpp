// Fonts by control message: loads go to the font job queue; a font named by
// objects is destroyed only when every one of them stands at the shared
// record, and a refused job is tried again on later passes.
#include <string>

#include "media/fonts/zq_font.h"
#include "media/media_framework/control/tests/mf_control_test_support.h"

using namespace mf_control_test;

namespace {

uint32_t jobs()
{
    return __atomic_load_n(&mf_get_font_job_queue(instance())->posted, __ATOMIC_ACQUIRE);
}

bool synchronizing(mf_object_handle_t h)
{
    mf_object_t* o = mf_find_object(instance(), h);
    zq_lock(&o->lock);
    const bool yes = o->status_synchronizing;
    zq_unlock(&o->lock);
    return yes;
}

class FontMessages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        instance();
        clear_records();
    }
    void TearDown() override { zq_font_set_refuse_jobs(false); }
};

TEST_F(FontMessages, LoadAndImmediateDestroy)
{
    const uint32_t before = jobs();
    send(0, "load_font /usr/share/fonts/a font.ttf\nfont_index 3");
    EXPECT_EQ(before + 1, jobs());
    // The list stops at the first 0: no object holds font 2, so it goes at once.
    send(0, "destroy_font\nfont_index 2\nhandles 0 7");
    EXPECT_EQ(before + 2, jobs());
    send(0, "destroy_font\nfont_index 2\nhandles 5555 5556");  // no such objects
    EXPECT_EQ(before + 3, jobs());
    EXPECT_FALSE(has_status_prefix(MF_STATUS_ERROR, ""));
}

TEST_F(FontMessages, DestroyWaitsForEveryHolderAndRetriesARefusal)
{
    create(501, "test_consumer");
    create(502, "test_consumer");
    const uint32_t before = jobs();
    zq_font_set_refuse_jobs(true);
    send(0, "destroy_font\nfont_index 4\nhandles 501 502 501");
    // One holder stands at the record; the other arrives last and keeps retrying the refused job.
    ASSERT_TRUE(wait_until([] { return synchronizing(501) != synchronizing(502); }));
    const mf_object_handle_t last = synchronizing(501) ? 502 : 501;
    const uint32_t retries = mf_find_object(instance(), last)->rl[4];
    ASSERT_TRUE(wait_until([&] { return mf_find_object(instance(), last)->rl[4] > retries + 2; }));
    EXPECT_EQ(before, jobs());
    zq_font_set_refuse_jobs(false);
    ASSERT_TRUE(wait_until([&] { return jobs() == before + 1; }));
    ASSERT_TRUE(drained(501) && drained(502));
    EXPECT_FALSE(synchronizing(501));
    EXPECT_FALSE(synchronizing(502));
    EXPECT_EQ(before + 1, jobs());
    destroy(501);
    destroy(502);
}

} // namespace
