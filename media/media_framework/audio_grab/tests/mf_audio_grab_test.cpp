// The audio grab object through the driver: this system has no capture
// source, so create is refused with an error and the object keeps no
// context; texts to it are dropped silently and a connect from it finds
// no output.
#include <gtest/gtest.h>

#include <chrono>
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

TEST(AudioGrabObject, CreateIsRefusedWithoutACaptureSource)
{
    ASSERT_TRUE(driver()->create(0xA601, "audio_grab"));
    mf_object_t* o = mf_lookup_object(driver()->framework(), 0xA601);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->state, nullptr);
    EXPECT_EQ(errors_for(0xA601), std::vector<std::string>{"audio_grab: no capture source, create refused"});
    // The operations of a refused object are harmless.
    EXPECT_EQ(mf_audio_grab_get_output(nullptr, o, 3), nullptr);

    // Texts are dropped without an answer.
    driver()->control(0xA601, "start\nrate 8000");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(errors_for(0xA601).size(), 1u);
    // A connect from it finds no output, and the consumer carries on.
    ASSERT_TRUE(driver()->create(0xA602, "audio_file"));
    driver()->connect(0xA601, 0xA602);
    driver()->control(0xA602, "probe_after_connect");
    auto has_error = [](const std::string& text) {
        for (const mf_testing::status_entry& s : driver()->statuses())
            if (s.type == MF_STATUS_ERROR && s.text == text)
                return true;
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end &&
           !has_error("Unrecognised message probe_after_connect to audio_file."))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(has_error("No audio output (index 0)."));
    EXPECT_TRUE(has_error("Unrecognised message probe_after_connect to audio_file."));
    driver()->destroy(0xA602);
    driver()->destroy(0xA601);
}

} // namespace
