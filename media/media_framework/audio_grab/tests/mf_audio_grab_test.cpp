// The audio grab object through the driver: this system has no capture
// source, so create is refused with an error and no object stays behind:
// the handle's later texts and destroy meet no object, and the handle can be
// created (and refused) again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "media/media_framework/audio_grab/mf_audio_grab.h"
#include "media/media_framework/testing/mf_test_driver.h"

namespace {

using mf_testing::ZqMfTestDriver;

ZqMfTestDriver* driver()
{
    static ZqMfTestDriver* d = ZqMfTestDriver::Create("audio grab test", "");
    return d;
}

std::vector<std::string> errors_for(mf_object_handle_t object)
{
    std::vector<std::string> out;
    for (const mf_testing::status_entry& s : driver()->statuses())
        if (s.object == object && s.type == MF_STATUS_ERROR)
            out.push_back(s.text);
    return out;
}

size_t count_errors(mf_object_handle_t object, const std::string& text)
{
    size_t n = 0;
    for (const std::string& e : errors_for(object))
        n += e == text;
    return n;
}

bool wait_until(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

TEST(AudioGrabObject, RefusedCreateLeavesNoObject)
{
    const mf_object_handle_t h = 0xA601;
    const std::string refused = "audio_grab: no capture source, create refused";
    auto create = [&] { driver()->control(0, "create audio_grab\nhandle " + std::to_string(h)); };
    auto gone = [&] { return mf_lookup_object(driver()->framework(), h) == nullptr; };

    create();
    ASSERT_TRUE(wait_until([&] { return count_errors(h, refused) == 1; }));
    EXPECT_TRUE(wait_until(gone)) << "the refused object is still in the table";

    // Texts and the controller's destroy find no object, as for a handle never created.
    driver()->control(h, "start\nrate 8000");
    driver()->destroy(h);
    EXPECT_TRUE(wait_until([&] { return count_errors(h, "mf destroy null object 42497") == 1; }));

    // The handle is free again: a second create is refused the same way.
    create();
    ASSERT_TRUE(wait_until([&] { return count_errors(h, refused) == 2; }));
    EXPECT_TRUE(wait_until(gone));
    EXPECT_EQ(errors_for(h).size(), 3u);
}

} // namespace
