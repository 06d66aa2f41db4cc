/*
 * Checks that the display entry points take null handles and return zero devices, and that the
 * test-app bootstrap runs the given entry with argc and argv and returns its result.
 */
#include "media/video/compose_queue/display.h"

#include <gtest/gtest.h>

namespace {

TEST(Display, NothingToShowAndEntryRunsDirectly)
{
    EXPECT_EQ(display_enumerate_devices(nullptr, 4), 0);
    display_destroy(nullptr);
    display_set_resize_callback(nullptr, nullptr, nullptr);
    display_set_mouse_event_callback(nullptr, nullptr, nullptr);
    const char* argv[] = {"a", "b", "c"};
    // Three arguments with v[2] = "c" give 3 * 10 + 1 = 31, so the result proves both argc and
    // argv reached the entry.
    EXPECT_EQ(display_test_app_bootstrap([](int argc, const char** v) { return argc * 10 + (v[2][0] == 'c'); }, 3, argv),
              31);
}

} // namespace
