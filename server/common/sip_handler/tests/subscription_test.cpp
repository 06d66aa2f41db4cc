// Inbound batch presence subscriptions through the handler's stack-event interface:
// the limit on subscriptions, records taken from and returned to the pool, and the
// application's per-resource objects told of events, status requests and the end.
#include "server/common/sip_handler/tests/handler_test_support.h"

namespace
{

using namespace sip_handler_test;

// Each callback is appended to the app's shared log with its URI in front, so one vector shows the
// order across all resources.
struct Resource final : ServerSipHandlerApplicationSubscription
{
    std::vector<std::string>* log = nullptr;
    std::string uri;
    void subscriptionEvent(uint32_t reason) override { log->push_back(uri + " event " + std::to_string(reason)); }
    void subscriptionStatusRequested() override { log->push_back(uri + " status"); }
};

// Every call is declined, and every new subscription resource is accepted except one whose URI
// equals `refuse`, which gets null.
class SubscriberApp final : public ServerSipHandlerChangeHandler
{
public:
    ServerSipHandlerClientCall* newIncomingCall(ServerSipHandlerCallInterface*, bool, bool, bool, uint32_t) override
    {
        return nullptr;
    }
    ServerSipHandlerClientCall* newIncomingCall(ServerSipHandlerCallInterface*, bool, bool, bool,
                                                SessionDescription* offer, uint32_t) override
    {
        sipHandlerFreeDescription(offer);
        return nullptr;
    }
    ServerSipHandlerApplicationSubscription* newSubscription(ServerSipHandlerSubscriptionInterface* handle,
                                                             const char* resource, const char* subscriber,
                                                             const char*) override
    {
        log.push_back(std::string("new ") + resource + " for " + subscriber);
        // Returning null refuses this resource, and the test then expects its record back in the
        // free pool.
        if (std::string(resource) == refuse)
            return nullptr;
        // A std::list keeps each Resource at a fixed address as more are added, so the pointers
        // handed back stay valid.
        resources.emplace_back();
        resources.back().log = &log;
        resources.back().uri = resource;
        handles.push_back(handle);
        return &resources.back();
    }
    std::vector<std::string> log;
    std::list<Resource> resources;
    std::vector<ServerSipHandlerSubscriptionInterface*> handles;
    std::string refuse;
};

// Resources must not outnumber the slots in data.resources, since the loop writes one slot per
// entry without a bound check.
Sip::BatchSubscriptionData batch(const std::vector<std::string>& resources)
{
    Sip::BatchSubscriptionData data{};
    snprintf(data.uri, sizeof(data.uri), "sip:watcher@example.com");
    snprintf(data.name, sizeof(data.name), "Watcher");
    data.resourceCount = uint32_t(resources.size());
    for (size_t i = 0; i < resources.size(); ++i)
        snprintf(data.resources[i], sizeof(data.resources[i]), "%s", resources[i].c_str());
    return data;
}

// The free list is read under the same mutex the handler uses for it.
uint32_t freeRecords(ServerSipHandler* handler)
{
    zq_mutex_lock(handler->m_subscription_details_free_list_mutex, __FILE__, __LINE__);
    const uint32_t n = handler->m_subscription_details_free_list.getLength();
    zq_mutex_unlock(handler->m_subscription_details_free_list_mutex, __FILE__, __LINE__);
    return n;
}

TEST(SubscriptionHandles, RecordsComeAndGoWithTheirResources)
{
    initialiseOnce();
    async_test::ServiceThread service;
    CaptureLogger log;
    // The checks below show this handler has room for two subscriptions and holds four
    // subscription records.
    ServerSipHandler* handler = makeHandler(&log, 8, service.service, 2, 4);
    ASSERT_NE(handler, nullptr);
    ASSERT_EQ(freeRecords(handler), 4u);
    const uint32_t active_before = server_sip_handler_num_call_objects_active_subscription.load();

    Sip::InboundSubscriptionData presence{Sip::SUBSCRIPTION_EVENT_TYPE_PRESENCE};
    Sip::InboundSubscriptionData conference{Sip::SUBSCRIPTION_EVENT_TYPE_CONFERENCE};
    uint64_t first = 0, second = 0, third = 0;
    // Conference subscriptions are refused outright and take no slot, so `third` can be reused
    // below.
    EXPECT_FALSE(handler->incomingSubscription(0, &third, &conference)) << "only presence is considered";
    ASSERT_TRUE(handler->incomingSubscription(0, &first, &presence));
    ASSERT_TRUE(handler->incomingSubscription(0, &second, &presence));
    EXPECT_FALSE(handler->incomingSubscription(0, &third, &presence)) << "max_subscriptions is 2";
    EXPECT_EQ(server_sip_handler_num_call_objects_active_subscription.load(), active_before + 2);

    SubscriberApp app;
    app.refuse = "sip:c@example.com";
    auto data = batch({"sip:a@example.com", "sip:b@example.com", "sip:c@example.com"});
    // The batch is only queued here; the application hears of it when processChanges runs.
    handler->subscriptionBatchSubReceived(first, &data);
    handler->processChanges(&app);
    EXPECT_EQ(app.log, (std::vector<std::string>{"new sip:a@example.com for sip:watcher@example.com",
                                                 "new sip:b@example.com for sip:watcher@example.com",
                                                 "new sip:c@example.com for sip:watcher@example.com"}));
    // Four free minus three taken, plus the refused c returned, leaves 2.
    EXPECT_EQ(freeRecords(handler), 2u) << "two records in use, the refused one returned";

    // Three more resources on the other subscription: only two records are left for them.
    auto more = batch({"sip:d@example.com", "sip:e@example.com", "sip:f@example.com"});
    // With two records left, d and e get them and f is dropped with the warning below.
    handler->subscriptionBatchSubReceived(second, &more);
    EXPECT_TRUE(log.contains("over-subscribed batch subscription"));
    app.log.clear();
    handler->processChanges(&app);
    EXPECT_EQ(app.log, (std::vector<std::string>{"new sip:d@example.com for sip:watcher@example.com",
                                                 "new sip:e@example.com for sip:watcher@example.com"}));
    EXPECT_EQ(freeRecords(handler), 0u);

    // A presence event reaches every resource of its subscription; a repeated resource asks for its state.
    app.log.clear();
    // The presence event goes to a and b, the resources of `first`; the conference event is only
    // logged.
    handler->subscriptionEvent(first, Sip::SUBSCRIPTION_EVENT_TYPE_PRESENCE, Sip::SubscriptionEventReason(5));
    handler->subscriptionEvent(first, Sip::SUBSCRIPTION_EVENT_TYPE_CONFERENCE, Sip::SubscriptionEventReason(6));
    // Uppercase "SIP:B" still matches b, so no new object or record is made; b is only asked for
    // its status.
    auto again = batch({"SIP:B@example.com"});
    handler->subscriptionBatchSubReceived(first, &again);
    handler->processChanges(&app);
    EXPECT_EQ(app.log, (std::vector<std::string>{"sip:b@example.com status", "sip:a@example.com event 5",
                                                 "sip:b@example.com event 5"}));
    EXPECT_TRUE(log.contains("event not about presence 1 with reason 6"));

    // Terminating returns the records; a second terminate only warns.
    ASSERT_EQ(app.handles.size(), 4u);
    app.handles[0]->terminateSubscription();
    app.handles[1]->terminateSubscription();
    // Terminating a and b returns their two records: 0 + 2 = 2.
    EXPECT_EQ(freeRecords(handler), 2u);
    // A second terminate on b returns nothing more and logs one warning.
    app.handles[1]->terminateSubscription();
    EXPECT_EQ(log.count("terminateSubscription null call pointer"), 1u);
    const Sip::PresenceMsRtc presence_record{};
    // Handle 2 belongs to d, which is still live, yet nothing is sent and false comes back.
    EXPECT_FALSE(app.handles[2]->transmitPresence(&presence_record)) << "no stack subscription behind it: nothing sent";

    // The stack's end of the second subscription returns its record and the object goes.
    handler->subscriptionEnded(second);
    handler->processChanges(&app);
    EXPECT_EQ(freeRecords(handler), 4u);
    EXPECT_EQ(server_sip_handler_num_call_objects_active_subscription.load(), active_before + 1);
    handler->subscriptionEnded(first);
    handler->processChanges(&app);
    EXPECT_EQ(server_sip_handler_num_call_objects_active_subscription.load(), active_before);
    // With both subscriptions ended, the count is back at its starting value and a new presence
    // subscription fits again.
    EXPECT_TRUE(handler->incomingSubscription(0, &third, &presence)) << "room again";
}

} // namespace
