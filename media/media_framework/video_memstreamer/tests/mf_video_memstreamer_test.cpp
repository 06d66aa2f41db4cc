// The "video_memstreamer" stub through the driver: the stub error at every
// create, connections accepted, the latest picture kept, nothing sent on.
#include "media/media_framework/video_memstreamer/mf_video_memstreamer.h"

#include "media/media_framework/video_modifier/tests/mf_video_picture_fixture.h"

namespace mf_video_picture_test {
namespace {

// Must equal create's error text exactly.
const char kStub[] = "memstreamer: this is stubbed out object (enable when compiling)";

// Walks every status the driver has kept, so errors from earlier rounds on the same handle are
// counted too.
std::vector<std::string> all_errors(mf_object_handle_t handle)
{
    std::vector<std::string> out;
    for (const mf_testing::status_entry& s : driver()->statuses())
        if (s.object == handle && s.type == MF_STATUS_ERROR)
            out.push_back(s.text);
    return out;
}

TEST(VideoMemstreamerObject, EveryCreateSendsTheStubError)
{
    // Reusing the handle, the error count reaches 1 and then 2, showing the error is sent at each
    // create and not just once.
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(driver()->create(0xF010, "video_memstreamer"));
        ASSERT_TRUE(wait_until([&] { return all_errors(0xF010).size() == size_t(round + 1); }));
        EXPECT_EQ(all_errors(0xF010).back(), kStub);
        driver()->destroy(0xF010);
        // Waits for destroy to finish before the handle is created again.
        ASSERT_TRUE(wait_until([&] { return object_of(0xF010) == nullptr; }));
    }
}

TEST(VideoMemstreamerObject, KeepsTheLatestPictureAndSendsNothing)
{
    ASSERT_TRUE(driver()->create(0xF020, "video_memstreamer"));
    ASSERT_TRUE(wait_until([&] { return object_of(0xF020) != nullptr && object_of(0xF020)->state != nullptr; }));
    mf_object_t* object = object_of(0xF020);
    auto* c = static_cast<mf_video_memstreamer_context_t*>(object->state);
    // One output record per index, made on first request.
    video_output_t* out0 = mf_video_memstreamer_get_output(object->framework, object, 0);
    EXPECT_EQ(mf_video_memstreamer_get_output(object->framework, object, 0), out0);
    // A different index gets a separate record.
    EXPECT_NE(mf_video_memstreamer_get_output(object->framework, object, 9), out0);
    // Input index 4 still gives the single input.
    EXPECT_EQ(mf_video_memstreamer_get_input(object->framework, object, 4), &c->input);
    Sink sink;
    video_connect(out0, &sink.input);
    const Bytes a(size_t(16 * 16 * 3 / 2), 40), b(size_t(16 * 16 * 3 / 2), 90);
    // Two solid pictures with values 40 and then 90 are fed; only the second should be kept.
    feed(object, &c->input, a, 16, 16);
    feed(object, &c->input, b, 16, 16);
    {
        zq_lock(&c->lock);
        ASSERT_NE(c->kept, nullptr);
        EXPECT_TRUE(planes(c->kept) == b);
        zq_unlock(&c->lock);
    }
    // Any message is taken without an answer.
    const uint32_t before = __atomic_load_n(&object->queues[MF_QUEUE_COMMAND].processed, __ATOMIC_ACQUIRE);
    driver()->control(0xF020, "configure\nwidth 10");
    driver()->control(0xF020, "anything");
    ASSERT_TRUE(wait_until(
        [&] { return __atomic_load_n(&object->queues[MF_QUEUE_COMMAND].processed, __ATOMIC_ACQUIRE) >= before + 2; }));
    EXPECT_EQ(all_errors(0xF020), (std::vector<std::string>{kStub}));
    EXPECT_EQ(sink.count(), 0u);
    video_disconnect(out0);
    driver()->destroy(0xF020);
    ASSERT_TRUE(wait_until([&] { return object_of(0xF020) == nullptr; }));
}

} // namespace
} // namespace mf_video_picture_test
