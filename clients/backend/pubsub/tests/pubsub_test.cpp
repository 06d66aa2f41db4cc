// The publish-subscribe relay with recording browser connections and a
// recording conference-server connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "clients/backend/modules/testing/capturing_logging.h"
#include "clients/backend/pubsub/pubsub_impl.h"
#include "clients/backend/pubsub/tests/recording_hollowgates.h"

using namespace Client::Backend;
using Testing::RecordingHollowgates;
using json = nlohmann::json;

namespace {

using Sent = std::tuple<std::string, std::string, std::string>; // path, method, data

// Records each item it is sent as a (path, method, data) tuple.
class RecordingRelay : public PubsubRelayInterface
{
public:
    void sendPubsubData(const std::string& path, const char* method, const std::string& data) override
    {
        sent.emplace_back(path, method, data);
    }
    // Returns what has been recorded and clears it, so the next check sees only later sends.
    std::vector<Sent> take() { return std::exchange(sent, {}); }
    std::vector<Sent> sent;
};

ZqGuid guid(const char* text)
{
    ZqGuid g;
    zq_guid_from_string(&g, text);
    return g;
}

// The two servers differ only in the first group, so the keys share the call guid and differ in
// server.
const H2LProtocol::PeerId SERVER_A(guid("0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a60"));
const H2LProtocol::PeerId SERVER_B(guid("ffffffff-6f3d-4e21-9a7b-2d5c8e1f3a60"));
const ZqGuid CALL = guid("11111111-2222-3333-4444-555555555555");
const ZqGuid OTHER_CALL = guid("11111111-2222-3333-4444-666666666666");

// Installs a capturing logger and a recording server connection into modules before start, and
// removes them after stop.
class Relay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        modules.logging = std::make_unique<Testing::CapturingLogging>();
        // Borrowed pointer; modules owns the logger.
        log = static_cast<Testing::CapturingLogging*>(modules.logging.get());
        auto recording = std::make_unique<RecordingHollowgates>();
        hollowgates = recording.get();
        modules.hollowgateConnection = std::move(recording);
        // start runs after the logger is installed, because it takes its logger from
        // modules.logging; without that, warnings would be dropped and no count could see them.
        pubsub.start();
    }
    void TearDown() override
    {
        // stop releases the file-wide logger before the logging module it came from is reset.
        pubsub.stop();
        modules.hollowgateConnection.reset();
        modules.logging.reset();
    }

    Pubsub::PubsubImpl pubsub;
    RecordingHollowgates* hollowgates = nullptr;
    Testing::CapturingLogging* log = nullptr;
    // Shared pointers, because the relay set holds RelayPtr and compares entries by pointer value.
    std::shared_ptr<RecordingRelay> first = std::make_shared<RecordingRelay>();
    std::shared_ptr<RecordingRelay> second = std::make_shared<RecordingRelay>();
};

} // namespace

TEST_F(Relay, OneSubscriptionPerCallFromFirstRegistrationToLastDeregistration)
{
    pubsub.registerForCall(first, SERVER_A, CALL);
    pubsub.registerForCall(second, SERVER_A, CALL);
    pubsub.registerForCall(second, SERVER_A, CALL); // already there: still one reference
    // ASSERT, because the next lines index calls[0].
    ASSERT_EQ(hollowgates->count("subscribe"), 1u);
    EXPECT_TRUE(hollowgates->calls[0].peer == SERVER_A);
    EXPECT_TRUE(zq_guids_equal(&hollowgates->calls[0].guid, &CALL));

    pubsub.pubsubConfigureReceived(SERVER_A, CALL, "state", true);
    // The item reaches both relays as a PUT under "state/x".
    pubsub.pubsubItemReceived(SERVER_A, CALL, "state", "x", "{\"v\":1}");
    const std::vector<Sent> live = {{"state/x", "PUT", "{\"v\":1}"}};
    EXPECT_EQ(first->take(), live);
    EXPECT_EQ(second->take(), live);

    // The superseded browser leaves first: the call stays subscribed.
    pubsub.deregisterFromCall(first, SERVER_A, CALL);
    EXPECT_EQ(hollowgates->count("unsubscribe"), 0u);
    pubsub.deregisterFromCall(second, SERVER_A, CALL);
    // The last relay leaving sends the single unsubscribe and erases the call with its nodes.
    ASSERT_EQ(hollowgates->count("unsubscribe"), 1u);
    EXPECT_TRUE(zq_guids_equal(&hollowgates->calls.back().guid, &CALL));
    EXPECT_EQ(log->count("Failed to find"), 0u);

    // A new login subscribes again and finds neither nodes nor items.
    pubsub.registerForCall(first, SERVER_A, CALL);
    EXPECT_EQ(hollowgates->count("subscribe"), 2u);
    // The fresh call has no nodes, so there is nothing to replay.
    pubsub.requestRefresh(first, SERVER_A, CALL);
    EXPECT_TRUE(first->take().empty());
    // "state" was never configured for the new call, so the item is dropped with a warning.
    pubsub.pubsubItemReceived(SERVER_A, CALL, "state", "y", "{}");
    EXPECT_TRUE(first->take().empty());
    EXPECT_EQ(log->count("Failed to find pubsub node state for pubsubItemReceived in call"), 1u);
}

TEST_F(Relay, OnlyCachingNodesReplayTheirLatestItems)
{
    pubsub.registerForCall(first, SERVER_A, CALL);
    pubsub.pubsubConfigureReceived(SERVER_A, CALL, "roster", true);
    pubsub.pubsubConfigureReceived(SERVER_A, CALL, "chat", false);
    // A second configuration of a path changes nothing.
    pubsub.pubsubConfigureReceived(SERVER_A, CALL, "chat", true);
    pubsub.pubsubConfigureReceived(SERVER_A, CALL, "roster", false);

    // The live fan-out sends every item, including the replaced "old" and the non-caching chat,
    // while the cache keeps only "new".
    pubsub.pubsubItemReceived(SERVER_A, CALL, "roster", "p1", "old");
    pubsub.pubsubItemReceived(SERVER_A, CALL, "roster", "p1", "new");
    pubsub.pubsubItemReceived(SERVER_A, CALL, "roster", "p2", "two");
    pubsub.pubsubItemReceived(SERVER_A, CALL, "chat", "m1", "hello");
    EXPECT_EQ(first->take(), (std::vector<Sent>{{"roster/p1", "PUT", "old"},
                                                {"roster/p1", "PUT", "new"},
                                                {"roster/p2", "PUT", "two"},
                                                {"chat/m1", "PUT", "hello"}}));

    // A later browser gets the cache at registration, and again on refresh.
    pubsub.registerForCall(second, SERVER_A, CALL);
    std::vector<Sent> replay = second->take();
    // The replay follows unordered-map order, so it is sorted before comparing.
    std::sort(replay.begin(), replay.end());
    const std::vector<Sent> cached = {{"roster/p1", "PUT", "new"}, {"roster/p2", "PUT", "two"}};
    EXPECT_EQ(replay, cached);
    pubsub.requestRefresh(second, SERVER_A, CALL);
    replay = second->take();
    std::sort(replay.begin(), replay.end());
    EXPECT_EQ(replay, cached);
    EXPECT_TRUE(first->take().empty()); // a refresh goes to the one relay only

    // Removals reach everyone, cached or not, with empty data.
    pubsub.pubsubItemDeleted(SERVER_A, CALL, "roster", "p1");
    // "never" was never stored, yet its removal is still sent.
    pubsub.pubsubItemDeleted(SERVER_A, CALL, "roster", "never");
    pubsub.pubsubItemDeleted(SERVER_A, CALL, "chat", "m1");
    const std::vector<Sent> removals = {
        {"roster/p1", "DELETE", ""}, {"roster/never", "DELETE", ""}, {"chat/m1", "DELETE", ""}};
    EXPECT_EQ(first->take(), removals);
    EXPECT_EQ(second->take(), removals);
    pubsub.requestRefresh(second, SERVER_A, CALL);
    // After the removal only p2 remains, and chat never cached anything.
    EXPECT_EQ(second->take(), (std::vector<Sent>{{"roster/p2", "PUT", "two"}}));
}

TEST_F(Relay, CallsAreKeptApartByServerAndCall)
{
    pubsub.registerForCall(first, SERVER_A, CALL);
    // The same call guid under another server is a separate key, so a second subscribe goes out.
    pubsub.registerForCall(second, SERVER_B, CALL);
    EXPECT_EQ(hollowgates->count("subscribe"), 2u);
    pubsub.pubsubConfigureReceived(SERVER_A, CALL, "n", true);
    pubsub.pubsubItemReceived(SERVER_A, CALL, "n", "i", "a");
    // Only the relay registered under server A gets the item.
    EXPECT_EQ(first->sent.size(), 1u);
    EXPECT_TRUE(second->sent.empty());
    EXPECT_EQ(log->count("Failed to find"), 0u);
}

TEST_F(Relay, WhatFindsNoCallOrNodeIsDroppedWithAWarning)
{
    pubsub.registerForCall(first, SERVER_A, CALL);
    const std::string other = zq_guid_to_std_string(&OTHER_CALL);
    // Each case pairs one action that finds no call, node or relay with the warning it must log.
    const struct
    {
        std::function<void()> act;
        std::string warning;
    } cases[] = {
        {[&] { pubsub.pubsubConfigureReceived(SERVER_A, OTHER_CALL, "n", true); },
         "Failed to find CallPubsubs for pubsubConfigureReceived, call: " + other},
        {[&] { pubsub.pubsubItemReceived(SERVER_A, OTHER_CALL, "n", "i", "x"); },
         "Failed to find CallPubsubs for pubsubItemReceived, call: " + other},
        {[&] { pubsub.pubsubItemDeleted(SERVER_A, OTHER_CALL, "n", "i"); },
         "Failed to find CallPubsubs for pubsubItemDeleted, call: " + other},
        {[&] { pubsub.pubsubItemReceived(SERVER_A, CALL, "unknown", "i", "x"); },
         "Failed to find pubsub node unknown for pubsubItemReceived in call"},
        {[&] { pubsub.pubsubItemDeleted(SERVER_A, CALL, "unknown", "i"); },
         "Failed to find pubsub node unknown for pubsubItemDeleted in call"},
        {[&] { pubsub.deregisterFromCall(first, SERVER_A, OTHER_CALL); },
         "Failed to find callPubsub to deregister, call: " + other},
        {[&] { pubsub.deregisterFromCall(second, SERVER_A, CALL); }, "Failed to find connection to deregister"},
    };
    for (const auto& c : cases) {
        // Cleared so each case is counted on its own.
        log->lines.clear();
        c.act();
        // The warning text is printed on failure to name the case.
        EXPECT_EQ(log->count(c.warning), 1u) << c.warning;
    }
    EXPECT_TRUE(first->sent.empty());
    // The unknown relay's deregistration left the registered one and the subscription.
    EXPECT_EQ(hollowgates->count("unsubscribe"), 0u);
    // A fresh configuration and item after the failed cases show that the call and its relay
    // survived.
    pubsub.pubsubConfigureReceived(SERVER_A, CALL, "n", true);
    pubsub.pubsubItemReceived(SERVER_A, CALL, "n", "i", "x");
    EXPECT_EQ(first->sent.size(), 1u);
}

TEST_F(Relay, ServerDisconnectionDropsItsCallsSilently)
{
    pubsub.registerForCall(first, SERVER_A, CALL);
    pubsub.registerForCall(first, SERVER_A, OTHER_CALL);
    pubsub.registerForCall(second, SERVER_B, CALL);
    pubsub.pubsubConfigureReceived(SERVER_A, CALL, "n", true);
    pubsub.pubsubItemReceived(SERVER_A, CALL, "n", "i", "x");
    // Discards the live item so later checks start empty.
    first->take();
    const size_t calls = hollowgates->calls.size();

    pubsub.hollowgateDisconnected(SERVER_A);
    // The disconnection sends no unsubscribe.
    EXPECT_EQ(hollowgates->calls.size(), calls); // nothing sent
    EXPECT_EQ(log->count("Destroyed local pubsub information for hollowgate " + zq_guid_to_std_string(&SERVER_A)),
              1u);
    // A second disconnection erases nothing, so the count stays at 1.
    pubsub.hollowgateDisconnected(SERVER_A);
    EXPECT_EQ(log->count("Destroyed local pubsub information"), 1u);

    // Its browsers close afterwards and find nothing; server B's call is untouched.
    pubsub.deregisterFromCall(first, SERVER_A, CALL);
    EXPECT_EQ(log->count("Failed to find callPubsub to deregister"), 1u);
    // The entry was already gone, so no unsubscribe is sent.
    EXPECT_EQ(hollowgates->count("unsubscribe"), 0u);
    const json debug = json::parse(pubsub.getDebug());
    // Only server B's call remains, with its one relay.
    EXPECT_EQ(debug, json::parse(R"({"pubsubs":{")" + zq_guid_to_std_string(&SERVER_B) +
                                 R"(":[{"callId":")" + zq_guid_to_std_string(&CALL) + R"(","connections":1}]}})"));
}

TEST_F(Relay, DebugIsPrettyPrintedWithFourSpaces)
{
    // Exact text for no calls: four-space indent and an empty object.
    EXPECT_EQ(pubsub.getDebug(), "{\n    \"pubsubs\": {}\n}");
    pubsub.registerForCall(first, SERVER_A, CALL);
    pubsub.registerForCall(second, SERVER_A, CALL);
    const std::string text = pubsub.getDebug();
    // "connections" sits 16 spaces deep: root object, pubsubs, server array and call object, at
    // four spaces each.
    EXPECT_NE(text.find("\n                \"connections\": 2"), std::string::npos) << text;
}
