// Destroying an object that a connection still joins is refused with an
// error and changes nothing; a destroy sent right behind a connect or
// disconnect waits for it and then decides.
#include <chrono>
#include <string>
#include <thread>

#include "media/media_framework/control/tests/mf_control_test_support.h"

using namespace mf_control_test;

namespace {

bool destroy_submitted(mf_object_handle_t handle)
{
    mf_object_t* o = mf_find_object(instance(), handle);
    if (o == nullptr)
        return true;
    zq_lock(&o->lock);
    const bool submitted = o->status_destroy_submitted;
    zq_unlock(&o->lock);
    return submitted;
}

std::string refused(mf_object_handle_t handle)
{
    return "mf destroy of connected object " + std::to_string(handle) + " refused";
}

// The consumer end of one kind is fed by the producer's end of that kind.
bool fed(const char* kind, test_object* p, test_object* c)
{
    const std::string k = kind;
    if (k == "audio")
        return c->audio_in.connected_to == &p->audio_out && p->audio_out.connected_to == &c->audio_in;
    if (k == "video")
        return c->video_in.connected_to == &p->video_out && p->video_out.connected_to == &c->video_in;
    return c->rtp_in.connected_to == &p->rtp_out && p->rtp_out.connected_to == &c->rtp_in;
}

bool apart(test_object* p, test_object* c)
{
    return p->audio_out.connected_to == nullptr && c->audio_in.connected_to == nullptr &&
           p->video_out.connected_to == nullptr && c->video_in.connected_to == nullptr &&
           p->rtp_out.connected_to == nullptr && c->rtp_in.connected_to == nullptr;
}

class DestroyJoined : public ::testing::Test
{
protected:
    void SetUp() override
    {
        instance();
        clear_records();
    }
    void TearDown() override { release_hold(); }
};

// Each end kind alone: the consumer's type would stop the process on its
// connected audio or video input, and a destroyed RTP input would be left
// under the producer's output. The producer is refused as well.
TEST_F(DestroyJoined, JoinedConsumerOrProducerIsRefusedPerEndKind)
{
    struct end_case
    {
        const char* kind;
        const char* consumer_type;
        mf_object_handle_t producer;
        mf_object_handle_t consumer;
    };
    const end_case cases[] = {
        {"audio", "test_audio_consumer", 601, 602},
        {"video", "test_video_consumer", 603, 604},
        {"rtp", "test_rtp_consumer", 605, 606},
    };
    for (const end_case& k : cases) {
        SCOPED_TRACE(k.kind);
        clear_records();
        create(k.producer, "test_producer");
        create(k.consumer, k.consumer_type);
        test_object* p = object_state(k.producer);
        test_object* c = object_state(k.consumer);
        send(0, connect_text(true, k.producer, k.consumer));
        ASSERT_TRUE(wait_until([&] { return fed(k.kind, p, c); }));
        ASSERT_TRUE(drained(k.producer) && drained(k.consumer));

        for (mf_object_handle_t h : {k.consumer, k.producer}) {
            send(0, "destroy\nhandle " + std::to_string(h));
            EXPECT_EQ(1u, count_status(MF_STATUS_ERROR, refused(h)));
            EXPECT_FALSE(destroy_submitted(h));
        }
        // Nothing changed: the ends still carry what the producer sends.
        ASSERT_TRUE(drained(k.producer) && drained(k.consumer));
        EXPECT_TRUE(fed(k.kind, p, c));
        if (std::string(k.kind) == "rtp") {
            EXPECT_TRUE(rtp_output_send(&p->rtp_out, nullptr));
            EXPECT_EQ(1, c->rtp_packets);
        } else if (std::string(k.kind) == "video") {
            EXPECT_TRUE(video_output_add_surface(&p->video_out, nullptr));
            EXPECT_EQ(1, c->surfaces);
        }

        send(0, connect_text(false, k.producer, k.consumer));
        ASSERT_TRUE(wait_until([&] { return apart(p, c); }));
        destroy(k.consumer);
        destroy(k.producer);
        EXPECT_FALSE(has_status_prefix(MF_STATUS_ERROR, "No "));
    }
}

// A connect whose outputs are missing joins no end but still puts the
// consumer on the producer's notify list: destroying the consumer then would
// leave the producer notifying a freed record, and no disconnect could name
// the consumer again to clear it.
TEST_F(DestroyJoined, ConsumerOnlyNotifiedIsRefusedUntilDisconnected)
{
    create(611, "test_producer");
    create(612, "test_consumer");
    send(0, connect_text(true, 611, 612, 5, 0));
    ASSERT_TRUE(wait_until([] { return has_status(MF_STATUS_ERROR, "No rtp output."); }));
    ASSERT_TRUE(drained(611) && drained(612));
    ASSERT_NE(nullptr, mf_find_object(instance(), 611)->notify);

    send(0, "destroy\nhandle 612");
    EXPECT_TRUE(has_status(MF_STATUS_ERROR, refused(612)));
    EXPECT_FALSE(destroy_submitted(612));

    send(0, connect_text(false, 611, 612, 5, 0, true));
    destroy(612);  // sent right behind the disconnect
    destroy(611);
}

// With the consumer's worker held, a connect or disconnect stays on its way:
// a destroy sent behind it waits, then the disconnect lets it through and
// the connect has it refused. A destroyer's thread stands in for the
// controller, which blocks in the destroy as it does in a create.
TEST_F(DestroyJoined, DestroyBehindAnOperationOnItsWayWaitsForIt)
{
    create(621, "test_producer");
    create(622, "test_consumer");
    test_object* p = object_state(621);
    test_object* c = object_state(622);

    hold(622);
    send(0, connect_text(true, 621, 622));
    std::atomic<bool> returned{false};
    std::thread controller([&] {
        send(0, "destroy\nhandle 622");
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());  // still waiting for the connect
    release_hold();
    controller.join();
    EXPECT_TRUE(has_status(MF_STATUS_ERROR, refused(622)));
    EXPECT_FALSE(destroy_submitted(622));
    ASSERT_TRUE(wait_until([&] { return fed("audio", p, c) && fed("video", p, c) && fed("rtp", p, c); }));
    ASSERT_TRUE(drained(621) && drained(622));

    // Disconnect then destroy of both, in the usual order, while the
    // disconnect is still waiting for the consumer: both are carried out.
    clear_records();
    hold(622);
    send(0, connect_text(false, 621, 622));
    std::thread destroyer([] {
        send(0, "destroy\nhandle 621");
        send(0, "destroy\nhandle 622");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release_hold();
    destroyer.join();
    EXPECT_TRUE(wait_until([] {
        return mf_find_object(instance(), 621) == nullptr && mf_find_object(instance(), 622) == nullptr;
    }));
    EXPECT_FALSE(has_status_prefix(MF_STATUS_ERROR, ""));
    EXPECT_TRUE(apart(p, c));
}

} // namespace
