// Stack events recorded as pending changes and delivered by processChanges, driven
// through the handler's stack-event interface on a handler over the real stack.
// Synthetic calls carry stack handle 0, so ending them asks nothing of the stack.
#include "server/common/sip_handler/tests/handler_test_support.h"

namespace
{

using namespace sip_handler_test;

// Each test gets its own handler whose call table holds three calls, fed with synthetic stack
// events and delivered on the test's own thread.
class DeliveryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        initialiseOnce();
        handler = makeHandler(&log, 3, service.service);
        ASSERT_NE(handler, nullptr);
    }

    // A new incoming call as the stack reports it; its identifier.
    uint64_t incoming(SessionDescription* offer = nullptr, uint32_t cseq = 1)
    {
        // Only the offer and CSeq are set; every other field stays zeroed.
        Sip::IncomingCallInformation information{};
        information.offer = offer;
        information.cseq = cseq;
        uint64_t id = 0;
        // id stays 0 when the handler gives the call no number; the test of a full table relies on
        // that 0 coming back.
        EXPECT_TRUE(handler->incomingCall(0, &id, &information));
        return id;
    }
    // One delivery run on this thread, as the application's thread makes it.
    void deliver() { handler->processChanges(&app); }
    // The single call the application has received; a wrong count is reported but does not stop
    // the test.
    ClientCall& only()
    {
        EXPECT_EQ(app.calls.size(), 1u);
        return app.calls.front();
    }

    async_test::ServiceThread service;
    CaptureLogger log;
    ServerSipHandler* handler = nullptr;
    App app;
};

// An SDP with one audio stream whose origin version is the argument; callers pass the same number
// as the CSeq, so either could be the number seen in an event name.
SessionDescription* sdp(int version)
{
    return parseSdp("v=0\r\no=- 1 " + std::to_string(version) +
                    " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n");
}

// An INVITE offer at the given CSeq, with every other field zeroed.
Sip::NewSessionDescriptionParameters offerParameters(uint32_t cseq)
{
    Sip::NewSessionDescriptionParameters parameters{};
    parameters.offer = true;
    parameters.cseq = cseq;
    parameters.method = Sip::METHOD_INVITE;
    return parameters;
}

// Each case records events between two delivery runs and compares what the call received in that
// one run. A second run is made only where a case has more to record.
TEST_F(DeliveryTest, CoalescingAndOrderOfOneTurn)
{
    struct Case
    {
        const char* name;
        std::function<void(ServerSipHandler*, uint64_t)> record;
        std::vector<std::string> first_turn;
        std::function<void(ServerSipHandler*, uint64_t)> record_again; // may be empty
        std::vector<std::string> second_turn;
    };
    const std::vector<Case> cases = {
        {"three descriptions: the first and the newest",
         [](ServerSipHandler* h, uint64_t id) {
             // Three offers in one turn yield two deliveries: the first (2) is kept, and the
             // newest (4) replaces the one in between (3).
             auto p2 = offerParameters(2), p3 = offerParameters(3), p4 = offerParameters(4);
             h->newSessionDescription(id, sdp(2), &p2);
             h->newSessionDescription(id, sdp(3), &p3);
             h->newSessionDescription(id, sdp(4), &p4);
         },
         {"sd:2:invite", "sd:4:invite"},
         nullptr,
         {}},
        {"teardown first, the rest waits for the next turn",
         [](ServerSipHandler* h, uint64_t id) {
             // The teardown goes out alone with reason 3. The ringing waits, and in the next turn
             // it comes after the info recorded later, because the delivery order is fixed.
             h->callRinging(id);
             h->callEnded(id, Sip::CALL_DISCONNECT_REASON(3));
         },
         {"teardown:3"},
         [](ServerSipHandler* h, uint64_t id) { h->callInformationChanged(id); },
         {"info", "ringing"}},
        {"fixed order whatever the order of the events",
         [](ServerSipHandler* h, uint64_t id) {
             // Nine kinds of event are recorded in roughly the reverse of the expected list, and
             // the delivered order ignores the order of recording.
             Sip::CallControlProviderReferInformation refer{};
             snprintf(refer.referTo, sizeof(refer.referTo), "sip:x@y");
             h->performRefer(id, &refer);
             h->transactionFailure(id, 488, "Not Acceptable Here", "");
             h->callAccepted(id, nullptr);
             IpAddress address{};
             ipAddressFromString(&address, "127.0.0.9", 9);
             h->informLocalAddress(id, &address, Sip::NetworkProvider::NETWORK_PROVIDER_TYPE_TCP);
             h->callShouldPerformReinvite(id, Sip::CALL_REINVITE_REASON(1));
             h->sendSessionUpdateComplete(id);
             h->callRinging(id);
             h->callInformationChanged(id);
             h->sessionDescriptionAccepted(id, 1, nullptr);
         },
         {"ack", "info", "ringing", "update", "reinvite", "local", "accepted", "failure:488:Not Acceptable Here",
          "refer:sip:x@y"},
         nullptr,
         {}},
        {"repeated events deliver once",
         [](ServerSipHandler* h, uint64_t id) {
             // Five rounds of the same two events coalesce to one delivery of each.
             for (int i = 0; i < 5; ++i) {
                 h->callRinging(id);
                 h->callInformationChanged(id);
             }
         },
         {"info", "ringing"},
         nullptr,
         {}},
        {"the first acceptance is kept",
         [](ServerSipHandler* h, uint64_t id) {
             // A later acceptance without a description does not replace the first one, which
             // carries a description.
             h->callAccepted(id, sdp(7));
             h->callAccepted(id, nullptr);
         },
         {"accepted:sd"},
         nullptr,
         {}},
        {"an unchanged local address is no change",
         [](ServerSipHandler* h, uint64_t id) {
             IpAddress address{};
             ipAddressFromString(&address, "127.0.0.9", 9);
             EXPECT_TRUE(h->informLocalAddress(id, &address, Sip::NetworkProvider::NETWORK_PROVIDER_TYPE_TCP));
         },
         {"local"},
         [](ServerSipHandler* h, uint64_t id) {
             IpAddress address{};
             ipAddressFromString(&address, "127.0.0.9", 9);
             // The same address again still returns true but records no change, so only the
             // ringing is delivered.
             EXPECT_TRUE(h->informLocalAddress(id, &address, Sip::NetworkProvider::NETWORK_PROVIDER_TYPE_TCP));
             h->callRinging(id);
         },
         {"ringing"}},
    };
    // Six cases fit a table of three only because each case destroys its call at its end.
    for (const Case& c : cases) {
        app.calls.clear();
        const uint64_t id = incoming();
        // This first run hands over the new call, so first_turn holds only the events that record
        // produces.
        deliver(); // the new call reaches the application
        ASSERT_EQ(app.calls.size(), 1u) << c.name;
        c.record(handler, id);
        deliver();
        EXPECT_EQ(only().events, c.first_turn) << c.name;
        if (c.record_again) {
            only().events.clear();
            c.record_again(handler, id);
            deliver();
            EXPECT_EQ(only().events, c.second_turn) << c.name;
        }
        // Ended by the application: later events with its identifier change nothing.
        zq_mutex_lock(handler->m_mutex, __FILE__, __LINE__);
        // The call object is reached through the application's record and destroyed while the
        // handler's mutex is held.
        static_cast<ServerSipHandlerCall*>(only().m_call)->Destroy(Sip::CALL_END_REASON_NONE);
        zq_mutex_unlock(handler->m_mutex, __FILE__, __LINE__);
        // Once destroyed, the identifier resolves to nothing: the event is refused, and the run
        // after it delivers nothing.
        EXPECT_FALSE(handler->callShouldPerformReinvite(id, Sip::CALL_REINVITE_REASON(1))) << c.name;
        only().events.clear();
        deliver();
        EXPECT_TRUE(only().events.empty()) << c.name;
    }
}

TEST_F(DeliveryTest, OfferReachesTheApplicationWithTheNewCall)
{
    // The offer arrives in the same run as the new call, not in a turn of its own.
    const uint64_t id = incoming(sdp(1), 17);
    EXPECT_NE(id, 0u);
    deliver();
    ASSERT_EQ(app.calls.size(), 1u);
    EXPECT_EQ(only().events, std::vector<std::string>{"offer"});
}

TEST_F(DeliveryTest, RefusedAndUnnumberedCallsAreDestroyed)
{
    // The application declines the call during delivery, which frees its slot; the three calls
    // that follow can fill the table only because of that.
    app.refuse = true;
    const uint64_t refused = incoming();
    deliver();
    EXPECT_EQ(app.refused, 1u);
    EXPECT_FALSE(handler->callShouldPerformReinvite(refused, Sip::CALL_REINVITE_REASON(1)))
        << "a refused call's identifier no longer resolves";

    app.refuse = false;
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(incoming(), 0u);
    // incomingCall still succeeds, since incoming would report a failure otherwise, but gives no
    // number. Delivery then destroys that unnumbered call, logs it, and never passes it on.
    EXPECT_EQ(incoming(), 0u) << "the table of three is full";
    deliver();
    EXPECT_EQ(app.calls.size(), 3u);
    EXPECT_TRUE(log.contains("destroying failed new call"));
    // Identifier 0 resolves to no call.
    EXPECT_FALSE(handler->callShouldPerformReinvite(0, Sip::CALL_REINVITE_REASON(1)));
}

TEST_F(DeliveryTest, EventsFromFourThreadsAgainstDelivery)
{
    // The tracked-mutex detector (set to abort) checks every lock order on the way.
    std::vector<uint64_t> ids;
    // Three calls and four threads: thread t uses ids[t % 3], so the first call receives events
    // from threads 0 and 3.
    for (int i = 0; i < 3; ++i)
        ids.push_back(incoming());
    deliver();
    ASSERT_EQ(app.calls.size(), 3u);
    constexpr int kEvents = 2000;
    std::atomic<bool> go{false};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // All four threads wait here so that they start together, while delivery is already
            // running.
            while (!go)
                std::this_thread::yield();
            const uint64_t id = ids[size_t(t) % ids.size()];
            for (int i = 0; i < kEvents; ++i) {
                handler->callInformationChanged(id);
                // The CSeq and the SDP version both follow the loop counter.
                auto p = offerParameters(uint32_t(i));
                handler->newSessionDescription(id, sdp(i), &p);
                if (i % 7 == 0)
                    handler->callRinging(id);
            }
            ++done;
        });
    }
    go = true;
    // Delivery runs on this thread, concurrently with the recording threads, until all four have
    // finished.
    while (done < 4)
        deliver();
    for (auto& thread : threads)
        thread.join();
    // This run picks up whatever was recorded after the last concurrent run.
    deliver();
    size_t informations = 0;
    for (ClientCall& call : app.calls) {
        size_t info = 0;
        for (const std::string& e : call.events)
            info += e == "info";
        EXPECT_GE(info, 1u);
        informations += info;
    }
    // 4 × 2000 = 8000 info events were recorded; coalescing can only merge them, so the total can
    // be lower but never higher.
    EXPECT_LE(informations, size_t(4 * kEvents)) << "coalesced, never more deliveries than events";
    // Nothing is left behind: one more run delivers nothing.
    for (ClientCall& call : app.calls)
        call.events.clear();
    deliver();
    for (ClientCall& call : app.calls)
        EXPECT_TRUE(call.events.empty());
}

} // namespace

namespace
{

using namespace sip_handler_test;

// Counts every block the handler takes from its allocator.
class CountingAllocator : public MemoryAllocator
{
public:
    // Both kinds of allocation count, and releases do not, so count is the number of blocks taken,
    // not the number still live.
    void* allocateDynamic(uint32_t size, const char*) override
    {
        ++count;
        return malloc(size);
    }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char*) override
    {
        ++count;
        return malloc(size);
    }
    uint32_t getAlignment() override { return 16; }
    std::atomic<uint64_t> count{0};
};

TEST(HandlerAllocations, OneObjectPerNewCallAndNothingPerEvent)
{
    initialiseOnce();
    async_test::ServiceThread service;
    CaptureLogger log;
    static CountingAllocator* counting = new CountingAllocator; // the handler lives for the process
    static sip_provider_test::HeapAllocator* stack_allocator = new sip_provider_test::HeapAllocator;
    ServerSipHandlerParametersImplementation parameters;
    parameters.allocator = counting;
    // The stack gets an allocator of its own, so count sees only the handler's own blocks.
    parameters.stack_allocator = stack_allocator;
    parameters.logger = &log;
    parameters.max_calls = 4;
    parameters.async_service = service.service;
    auto* handler = static_cast<ServerSipHandler*>(createServerSipHandler(&parameters));
    ASSERT_NE(handler, nullptr);
    App app;

    // Taken after creation, so the handler's setup allocations are excluded.
    const uint64_t before_call = counting->count;
    Sip::IncomingCallInformation information{};
    uint64_t id = 0;
    ASSERT_TRUE(handler->incomingCall(0, &id, &information));
    handler->processChanges(&app);
    // Creating the call and delivering it together take exactly one block.
    EXPECT_EQ(counting->count - before_call, 1u) << "one call object";

    const uint64_t before_events = counting->count;
    // 1000 rounds of three events and a delivery, including a failure with reason text, must leave
    // count unchanged.
    for (int i = 0; i < 1000; ++i) {
        handler->callRinging(id);
        handler->callInformationChanged(id);
        handler->transactionFailure(id, 408, "Request Timeout", "");
        handler->processChanges(&app);
    }
    EXPECT_EQ(counting->count, before_events);
}

} // namespace
