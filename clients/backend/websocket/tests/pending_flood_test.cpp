// lanthorne3 behind nginx (the shipped template) while one address holds
// 200 WebSockets that never log in: a browser elsewhere still joins a call
// and logs in over its WebSocket, the flood is closed 1008 with at most 16
// left waiting, and those are closed once their login time is up.
#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <vector>

#include "clients/backend/entry/tests/conference_server_fixture.h"
#include "clients/backend/websocket/tests/browsers.h"

using namespace lanthorne_test;
using websocket_test::Browsers;

namespace {

constexpr int FLOOD = 200;
constexpr int KEPT_PER_ADDRESS = 16;

enum : int
{
    GUEST_JOIN = 12,
    JOIN_SUCCESS = 10,
    WEBSOCKET_UP = 18,
    PUBSUB_SUBSCRIBE = 22,
};

class PendingFlood : public WithConferenceServer
{
protected:
    void SetUp() override
    {
        WithConferenceServer::SetUp();
        if (HasFatalFailure())
            return;
        // Guests may join a meeting named by its URI; without these a join is
        // answered at once ("Feature not enabled") and never reaches the server.
        pushPublic({{"allowUnauthenticatedGuests", true}, {"resolveVestryUris", true}});
    }
    std::string proxied() const { return "ws://127.0.0.1:" + std::to_string(httpPort) + "/websocket"; }
    json load() const { return json::parse(get("/api/bridge/load").second); }

    Browsers browsers;
};

} // namespace

TEST_F(PendingFlood, OneAddressHoldingSilentWebSocketsLocksNobodyOut)
{
    // Each is opened only once the one before it has its answer, so nginx's
    // per-address limit and the gateway's cap both see every one of them.
    std::vector<std::string> opened;
    for (int i = 0; i < FLOOD; ++i) {
        const std::string id = "f" + std::to_string(i);
        if (browsers.openFrom(id, proxied(), "127.0.0.1"))
            opened.push_back(id);
    }
    ASSERT_GE(opened.size(), size_t(KEPT_PER_ADDRESS));
    ASSERT_TRUE(waitFor([&] { return load()["pending"] == KEPT_PER_ADDRESS; }, 20)) << get("/api/bridge/load").second;
    const auto heldSince = std::chrono::steady_clock::now();
    browsers.pending(opened.back(), 1.0); // lets the last closes arrive
    std::vector<std::string> kept;
    for (const std::string& id : opened) {
        const int code = browsers.closedWith(id, 0.01);
        if (code == -1)
            kept.push_back(id);
        else
            EXPECT_EQ(code, 1008) << id;
    }
    EXPECT_EQ(kept.size(), size_t(KEPT_PER_ADDRESS));

    // Meanwhile a browser at another address joins as a guest...
    const std::string call = "0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a6c";
    const std::string participant = "5a5a5a5a-1111-2222-3333-444444444444";
    const Pending join = start("-X POST -H 'Content-Type: application/json' --interface 127.0.0.2 --data-binary "
                               "'{\"displayName\":\"Dee\",\"userAgent\":\"UA\",\"uri\":\"room\"}'",
                               "/api/join");
    const json record = expectRecord(GUEST_JOIN);
    ASSERT_EQ(record["displayName"], "Dee") << record.dump();
    const std::string joinToken = sign({{"participantGuid", participant}, {"callGuid", call}, {"guest", true}});
    ASSERT_EQ(peer.send(JOIN_SUCCESS, {{"requestId", record["requestId"]}, {"jwt", joinToken}})["ok"], true);
    const Http answer = finish(join);
    ASSERT_EQ(answer.status, 200) << answer.headers << answer.body;
    ASSERT_EQ(json::parse(answer.body)["jwt"], joinToken);

    // ...and logs in over its WebSocket with the token it got.
    ASSERT_TRUE(browsers.openFrom("guest", proxied(), "127.0.0.2"));
    ASSERT_TRUE(browsers.send("guest", json{{"requestId", 1},
                                            {"path", "/api/call/authentication"},
                                            {"data", {{"jwt", joinToken}}}}
                                           .dump()));
    EXPECT_EQ(expectRecord(WEBSOCKET_UP)["requestId"], 1);
    EXPECT_EQ(expectRecord(PUBSUB_SUBSCRIBE).is_object(), true);
    const json figures = load();
    EXPECT_EQ(figures["calls"], 1) << figures;
    // The 16 still wait, unless a slow machine took their whole login time
    // (10 s from their opening) over the guest's join.
    if (std::chrono::steady_clock::now() - heldSince < std::chrono::seconds(8))
        EXPECT_EQ(figures["pending"], KEPT_PER_ADDRESS) << figures;

    // The silent ones are closed when their login time (10 s) is up; the guest stays.
    for (const std::string& id : kept)
        EXPECT_EQ(browsers.closedWith(id, 20), 1008) << id;
    EXPECT_TRUE(waitFor([&] { return load()["pending"] == 0; }, 10));
    EXPECT_EQ(browsers.closedWith("guest", 0.01), -1);
    EXPECT_EQ(load()["calls"], 1);
}
