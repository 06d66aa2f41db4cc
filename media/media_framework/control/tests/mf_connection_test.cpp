// Connections by control text: both objects stand at a shared record while
// the last to arrive joins or separates their audio, video and RTP ends.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/zq_media_log/zq_media_log.h"
#include "media/media_framework/control/tests/mf_control_test_support.h"

using namespace mf_control_test;

namespace {

int notify_count(mf_object_handle_t producer, mf_object_handle_t consumer)
{
    mf_object_t* p = mf_find_object(instance(), producer);
    mf_object_t* c = mf_find_object(instance(), consumer);
    int n = 0;
    for (mf_notify_node_t* node = p->notify; node != nullptr; node = node->next)
        n += node->object == c ? 1 : 0;
    return n;
}

bool all_joined(test_object* p, test_object* c)
{
    return p->audio_out.connected_to == &c->audio_in && c->audio_in.connected_to == &p->audio_out &&
           p->video_out.connected_to == &c->video_in && c->video_in.connected_to == &p->video_out &&
           p->rtp_out.connected_to == &c->rtp_in && c->rtp_in.connected_to == &p->rtp_out;
}

bool all_apart(test_object* p, test_object* c)
{
    return p->audio_out.connected_to == nullptr && c->audio_in.connected_to == nullptr &&
           p->video_out.connected_to == nullptr && c->video_in.connected_to == nullptr &&
           p->rtp_out.connected_to == nullptr && c->rtp_in.connected_to == nullptr;
}

class Connections : public ::testing::Test
{
protected:
    void SetUp() override
    {
        instance();
        clear_records();
    }
    void TearDown() override { release_hold(); }
};

TEST_F(Connections, ConnectJoinsEveryCommonKindAndDisconnectSeparates)
{
    create(201, "test_producer");
    create(202, "test_consumer");
    test_object* p = object_state(201);
    test_object* c = object_state(202);
    send(0, connect_text(true, 201, 202));
    ASSERT_TRUE(wait_until([&] { return all_joined(p, c); }));
    ASSERT_TRUE(drained(201) && drained(202));
    EXPECT_EQ(1, notify_count(201, 202));  // one node however many kinds
    EXPECT_FALSE(has_status_prefix(MF_STATUS_ERROR, ""));

    // What flows through the joined ends reaches the consumer.
    EXPECT_TRUE(video_output_add_surface(&p->video_out, nullptr));
    EXPECT_TRUE(rtp_output_send(&p->rtp_out, nullptr));
    EXPECT_EQ(1, c->surfaces);
    EXPECT_EQ(1, c->rtp_packets);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        EXPECT_EQ(3, std::count(c->events.begin(), c->events.end(), std::string("in connected")));
    }

    // A producer that still feeds a consumer is not destroyed.
    send(0, "destroy\nhandle 201");
    EXPECT_TRUE(has_status(MF_STATUS_ERROR, "mf destroy of connected object 201 refused"));

    send(0, connect_text(false, 201, 202));
    ASSERT_TRUE(wait_until([&] { return all_apart(p, c); }));
    ASSERT_TRUE(drained(201) && drained(202));
    EXPECT_EQ(0, notify_count(201, 202));
    EXPECT_FALSE(video_output_add_surface(&p->video_out, nullptr));
    destroy(201);
    destroy(202);
}

TEST_F(Connections, MissingEndsAreReportedAndTheRestStillJoins)
{
    create(211, "test_producer");
    create(212, "test_consumer");
    send(0, connect_text(true, 211, 212, 5, 0));
    ASSERT_TRUE(wait_until([] { return has_status(MF_STATUS_ERROR, "No rtp output."); }));
    ASSERT_TRUE(drained(211) && drained(212));
    EXPECT_TRUE(has_status(MF_STATUS_ERROR, "No audio output (index 5)."));
    EXPECT_TRUE(has_status(MF_STATUS_ERROR, "No video output."));
    EXPECT_FALSE(has_status_prefix(MF_STATUS_ERROR, "No audio input"));
    EXPECT_EQ(1, notify_count(211, 212));  // the consumer is still told of the producer's runs
    EXPECT_EQ(nullptr, object_state(212)->audio_in.connected_to);

    // A speculative disconnect of the missing outputs is quiet; a plain one is not.
    clear_records();
    send(0, connect_text(false, 211, 212, 5, 0, true));
    ASSERT_TRUE(drained(211) && drained(212));
    EXPECT_FALSE(has_status_prefix(MF_STATUS_ERROR, ""));
    EXPECT_EQ(0, notify_count(211, 212));
    send(0, connect_text(false, 211, 212, 5, 0));
    ASSERT_TRUE(wait_until([] { return has_status(MF_STATUS_ERROR, "No RTP output."); }));
    EXPECT_TRUE(has_status(MF_STATUS_ERROR, "Disconnect sync: no audio output."));
    ASSERT_TRUE(drained(211) && drained(212));
    destroy(211);
    destroy(212);
}

// A join refused for want of the consumer's inputs leaves no notify entry
// behind, so both objects can still be destroyed.
TEST_F(Connections, MissingInputsLeaveNothingThatBlocksDestroy)
{
    create(215, "test_producer");
    create(216, "test_consumer");
    send(0, connect_text(true, 215, 216, 0, 7));
    ASSERT_TRUE(wait_until([] { return has_status(MF_STATUS_ERROR, "No rtp input."); }));
    ASSERT_TRUE(drained(215) && drained(216));
    EXPECT_TRUE(has_status(MF_STATUS_ERROR, "No audio input (index 7)."));
    EXPECT_TRUE(has_status(MF_STATUS_ERROR, "No video input."));
    EXPECT_EQ(0, notify_count(215, 216));
    EXPECT_EQ(nullptr, object_state(215)->video_out.connected_to);

    clear_records();
    destroy(215);
    destroy(216);
    EXPECT_FALSE(has_status_prefix(MF_STATUS_ERROR, "mf destroy"));
}

TEST_F(Connections, NoCommonKindJoinsNothingQuietly)
{
    create(221, "test_video_producer");
    create(222, "test_audio_consumer");
    send(0, connect_text(true, 221, 222));
    ASSERT_TRUE(drained(221) && drained(222));
    EXPECT_FALSE(has_status_prefix(MF_STATUS_ERROR, ""));
    EXPECT_EQ(0, notify_count(221, 222));
    destroy(221);
    destroy(222);
}

TEST_F(Connections, DisconnectOfAnotherConsumersOutputChangesNothing)
{
    create(231, "test_producer");
    create(232, "test_consumer");
    create(233, "test_consumer");
    send(0, connect_text(true, 231, 232));
    ASSERT_TRUE(wait_until([&] { return all_joined(object_state(231), object_state(232)); }));
    ASSERT_TRUE(drained(231) && drained(232));
    send(0, connect_text(false, 231, 233));
    ASSERT_TRUE(wait_until([] {
        return has_status(MF_STATUS_ERROR, "Disconnect sync: video output does not feed the consumer's input.");
    }));
    ASSERT_TRUE(drained(231) && drained(233));
    EXPECT_TRUE(all_joined(object_state(231), object_state(232)));
    EXPECT_EQ(1, notify_count(231, 232));

    // A second connect of a joined output is refused, not a process stop.
    clear_records();
    send(0, connect_text(true, 231, 233));
    ASSERT_TRUE(wait_until([] { return has_status(MF_STATUS_ERROR, "Video output or input already connected."); }));
    ASSERT_TRUE(drained(231) && drained(233));
    EXPECT_TRUE(all_joined(object_state(231), object_state(232)));
    send(0, connect_text(false, 231, 233, 0, 0, true));
    send(0, connect_text(false, 231, 232));
    ASSERT_TRUE(wait_until([&] { return all_apart(object_state(231), object_state(232)); }));
    ASSERT_TRUE(drained(231) && drained(232) && drained(233));
    EXPECT_EQ(0, notify_count(231, 233));
    destroy(231);
    destroy(232);
    destroy(233);
}

TEST_F(Connections, AWaitingParticipantKeepsItsDataQueued)
{
    create(241, "test_producer");
    create(242, "test_consumer");
    hold(242);  // the consumer's worker is busy: the producer arrives first
    send(0, connect_text(true, 241, 242));
    ASSERT_TRUE(wait_until([] { return mf_find_object(instance(), 241)->status_synchronizing; }));
    mf_data(kFramework, 241, reinterpret_cast<const uint8_t*>("abc"), 3, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0, object_state(241)->data);
    EXPECT_EQ(nullptr, object_state(241)->audio_out.connected_to);
    release_hold();
    ASSERT_TRUE(wait_until([] { return object_state(241)->data == 1; }));
    ASSERT_TRUE(drained(241) && drained(242));
    {
        // The connection was made before the producer took its data.
        test_object* p = object_state(241);
        std::lock_guard<std::mutex> lock(p->mutex);
        ASSERT_GE(p->events.size(), 4u);
        EXPECT_EQ("data", p->events.back());
        EXPECT_EQ("out connected", p->events[p->events.size() - 2]);
    }
    send(0, connect_text(false, 241, 242));
    ASSERT_TRUE(wait_until([] { return all_apart(object_state(241), object_state(242)); }));
    ASSERT_TRUE(drained(241) && drained(242));
    destroy(241);
    destroy(242);
}

// A participant that arrives first is not run again until the other arrives
// (no worker spins on it), and the last arrival wakes it: the connect is over
// as soon as the held consumer is let go.
TEST_F(Connections, AWaitingParticipantIsNotRunUntilTheOtherArrives)
{
    create(245, "test_producer");
    create(246, "test_consumer");
    hold(246);
    send(0, connect_text(true, 245, 246));
    mf_object_t* waiting = mf_find_object(instance(), 245);
    ASSERT_TRUE(wait_until([&] { return waiting->status_synchronizing; }));
    const uint32_t passes = __atomic_load_n(&waiting->passes_run, __ATOMIC_RELAXED);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A handful at most: the run that parked it and one for a wake-up that
    // crossed it. Polling would have run it thousands of times.
    EXPECT_LE(__atomic_load_n(&waiting->passes_run, __ATOMIC_RELAXED) - passes, 2u);
    EXPECT_EQ(nullptr, object_state(245)->audio_out.connected_to);
    release_hold();
    ASSERT_TRUE(wait_until([] { return all_joined(object_state(245), object_state(246)); }));
    ASSERT_TRUE(wait_until([&] { return !waiting->status_synchronizing; }));
    ASSERT_TRUE(drained(245) && drained(246));
    send(0, connect_text(false, 245, 246));
    ASSERT_TRUE(wait_until([] { return all_apart(object_state(245), object_state(246)); }));
    ASSERT_TRUE(drained(245) && drained(246));
    destroy(245);
    destroy(246);
}

TEST_F(Connections, ProducerRunsWakeItsConsumers)
{
    create(251, "test_producer");
    create(252, "test_consumer");
    send(0, connect_text(true, 251, 252));
    ASSERT_TRUE(wait_until([] { return notify_count(251, 252) == 1; }));
    ASSERT_TRUE(drained(251) && drained(252));
    const int before = object_state(252)->runs;
    mf_object_notify(instance(), mf_find_object(instance(), 251));
    EXPECT_TRUE(wait_until([&] { return object_state(252)->runs > before; }));
    send(0, connect_text(false, 251, 252));
    ASSERT_TRUE(wait_until([] { return notify_count(251, 252) == 0; }));
    ASSERT_TRUE(drained(251) && drained(252));
    destroy(251);
    destroy(252);
}

// With extra debug on, objects created afterwards log their synchronisation;
// a participant that waits more than three seconds writes the long report.
TEST_F(Connections, SynchronizeDebugAndLongSyncReport)
{
    FILE* log = tmpfile();
    ASSERT_NE(nullptr, log);
    zq_media_log_set_printf(true, log);
    send(0, "extra_debug\nsynchronize_debug on");
    create(271, "test_producer");
    create(272, "test_consumer");
    send(0, "extra_debug\nsynchronize_debug off");
    hold(272);
    send(0, connect_text(true, 271, 272));
    ASSERT_TRUE(wait_until([] { return mf_find_object(instance(), 271)->status_synchronizing; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    // Data wakes the waiting producer: it stands at the record again, now long enough to report.
    mf_data(kFramework, 271, reinterpret_cast<const uint8_t*>("x"), 1, false);
    ASSERT_TRUE(wait_until([] { return mf_find_object(instance(), 271)->sync_wait_count >= 2; }));
    release_hold();
    ASSERT_TRUE(wait_until([] { return all_joined(object_state(271), object_state(272)); }));
    ASSERT_TRUE(drained(271) && drained(272));
    zq_media_log_set_printf(true, nullptr);
    fflush(log);
    rewind(log);
    std::string text;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), log) != nullptr)
        text += buffer;
    fclose(log);
    EXPECT_NE(std::string::npos, text.find("synchronizing object 271 (3 2)")) << text;
    EXPECT_NE(std::string::npos, text.find("synchronizing object 272 (2 2)")) << text;
    EXPECT_NE(std::string::npos, text.find("connecting 272 271->272")) << text;
    EXPECT_NE(std::string::npos, text.find("mf object long sync ")) << text;
    EXPECT_NE(std::string::npos, text.find("type 1 h 10f 10f->110")) << text;
    send(0, connect_text(false, 271, 272));
    ASSERT_TRUE(wait_until([] { return all_apart(object_state(271), object_state(272)); }));
    ASSERT_TRUE(drained(271) && drained(272));
    destroy(271);
    destroy(272);
}

// Two controllers connect and disconnect over shared objects at once: every
// operation completes (no stall) and each pair ends separated.
TEST_F(Connections, OverlappingControllersNeverStall)
{
    const mf_object_handle_t producers[2] = {261, 262};
    const mf_object_handle_t consumers[2] = {263, 264};
    for (mf_object_handle_t h : producers)
        create(h, "test_producer");
    for (mf_object_handle_t h : consumers)
        create(h, "test_consumer");
    std::atomic<bool> go{false};
    auto controller = [&](int which) {
        while (!go.load()) {
        }
        for (int i = 0; i < 50; ++i) {
            // Each controller drives its own pairs, crossing the other's objects.
            const mf_object_handle_t p = producers[(i + which) % 2];
            const mf_object_handle_t c = consumers[which];
            send(0, connect_text(true, p, c, 0, 0));
            send(0, connect_text(false, p, c, 0, 0, true));
        }
    };
    std::thread a(controller, 0);
    std::thread b(controller, 1);
    go.store(true);
    a.join();
    b.join();
    for (mf_object_handle_t h : {261, 262, 263, 264})
        ASSERT_TRUE(drained(h, 60000)) << h;
    for (mf_object_handle_t p : producers)
        for (mf_object_handle_t c : consumers) {
            EXPECT_EQ(0, notify_count(p, c));
            EXPECT_TRUE(all_apart(object_state(p), object_state(c)));
        }
    for (mf_object_handle_t h : {261, 262, 263, 264})
        destroy(h);
}

} // namespace
