// Media-tool set-up and the keepalive watchdog (its deadline ends the process).
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/zq_environment/zq_environment.h"
#include "media/media_common/media_app/zq_media_app.h"

namespace {

TEST(MediaApp, SetUpOnceAndAgain)
{
    EXPECT_FALSE(zq_is_media_app());
    zq_media_app_init(0, nullptr, false);
    EXPECT_TRUE(zq_is_media_app());
    zq_media_app_init(0, nullptr, false);  // once-only steps are not repeated
    EXPECT_TRUE(zq_is_media_app());
    lock_debug_show();
}

TEST(MediaAppDeathTest, MissedKeepaliveStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The media assertion prints on standard output: route it to the checked stream.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            zq_media_app_init(0, nullptr, false);
            zq_media_app_keepalive_enable(500);
            for (int i = 0; i < 100; i++)
                zq_sleep(100);
        },
        "keepalive failed timeout=500ms interval=[0-9]+ms last checkpoint='keepalive_enable'");
}

TEST(MediaApp, DisabledKeepaliveNeverFires)
{
    zq_media_app_init(0, nullptr, false);
    zq_media_app_keepalive_enable(200);
    zq_media_app_keepalive_disable();
    zq_sleep(2500);  // two watchdog rounds past the old timeout
    zq_media_util_keepalive_poke("still here");
    SUCCEED();
}

} // namespace
