// lanthorne3 behind nginx with a scripted conference server: certificate and
// configuration pushes, and bearer tokens whose validity the server decides.
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>

#include "clients/backend/entry/tests/conference_server_fixture.h"
#include "common/text_utils/zq_guid.h"

using namespace lanthorne_test;


// Checks the public part compacted, keys sorted, é as raw UTF-8 bytes, and "ssoEnabled":false
// added by the gateway.
TEST_F(WithConferenceServer, PushedConfigurationAndFingerprintAreServed)
{
    const auto configuration = get("/api/configuration");
    EXPECT_EQ(configuration.second, "{\"a\":\"\xc3\xa9\",\"b\":1,\"ssoEnabled\":false}");
    // The fingerprint the gateway logs for the pushed certificate must equal openssl's SHA-1,
    // lower-cased and without colons.
    EXPECT_NE(gateway->output().find("Received certificate " + fingerprint() + " from hollowgate " + CS_ID),
              std::string::npos)
        << gateway->output();
    const json hollowgates = json::parse(get("/api/bridge/hollowgates").second);
    ASSERT_EQ(hollowgates["connections"].size(), 1u);
    EXPECT_EQ(hollowgates["connections"][0]["peerFingerprint"], fingerprint());
    EXPECT_EQ(hollowgates["connections"][0]["authentication"], true);
    EXPECT_EQ(hollowgates["connections"][0]["services"], json::parse(R"(["svc"])"));
}

TEST_F(WithConferenceServer, OneQueryReleasesOrRefusesEveryWaitingRequest)
{
    // The same sequence runs once with the server answering valid and once invalid, each time with
    // a new token.
    for (bool valid : {true, false}) {
        ZqGuid jti;
        zq_guid_generate(&jti);
        const std::string bearer = "-H 'Authorization: Bearer " + token(zq_guid_to_std_string(&jti)) + "'";
        // Two requests with the same token, at once.
        const std::string url = "'http://127.0.0.1:" + std::to_string(httpPort) + "/api/configuration/authenticated'";
        const std::string first = dir.file("first.txt"), second = dir.file("second.txt");
        // Each curl runs in a detached subshell so that runShell returns at once. The body goes to
        // the file, and a newline plus the status goes to file.code, so a non-empty .code file
        // means that request has finished.
        for (const std::string& file : {first, second})
            runShell("(curl -s -o '" + file + "' -w '\\n%{http_code}' " + bearer + " " + url + " > '" + file +
                     ".code' &)");
        // Exactly one type-32 query must arrive for the two simultaneous requests.
        const json query = peer({{"cmd", "expect"}, {"id", "cs"}, {"skip", {1, 2, 3}}});
        ASSERT_EQ(query["ok"], true);
        ASSERT_EQ(query["type"], 32);
        // No second query for the same token, however long we wait.
        EXPECT_EQ(peer({{"cmd", "count"}, {"id", "cs"}, {"type", 32}, {"wait", 1.5}})["count"], 0);
        // A single type-35 answer, matched by requestId, must settle both waiting requests alike.
        ASSERT_EQ(peer.send(35, {{"requestId", query["fields"]["requestId"]}, {"jwtValid", valid}})["ok"], true);
        ASSERT_TRUE(waitFor([&] {
            return !readFile(second + ".code").empty() && !readFile(first + ".code").empty();
        }));
        for (const std::string& file : {first, second}) {
            EXPECT_EQ(readFile(file), valid ? PROTECTED : "No verifiable identity provided") << valid;
            EXPECT_EQ(readFile(file + ".code"), valid ? "\n200" : "\n401") << valid;
        }
        // Removing the files stops the next round's waitFor from seeing this round's status codes.
        runShell("rm -f '" + first + "' '" + second + "' '" + first + ".code' '" + second + ".code'");
    }
}

TEST_F(WithConferenceServer, AServerLeavingWithAQueryOutstandingRefusesAtOnceAndIsAskedAgainLater)
{
    ZqGuid jti;
    zq_guid_generate(&jti);
    const std::string bearer = "-H 'Authorization: Bearer " + token(zq_guid_to_std_string(&jti)) + "'";
    // The request is started in the background because its answer waits on the type-32 query being
    // answered.
    Pending pending = start(bearer, "/api/configuration/authenticated");
    json query = peer({{"cmd", "expect"}, {"id", "cs"}, {"skip", {1, 2, 3}}});
    ASSERT_EQ(query["type"], 32);
    // The server goes: the waiting browser is refused now, not at nginx's time-out.
    const auto left = std::chrono::steady_clock::now();
    // The connection is closed with the query still outstanding. The browser must get 401 within
    // 30 s.
    ASSERT_EQ(peer({{"cmd", "close"}, {"id", "cs"}})["ok"], true);
    Http answer = finish(pending);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, "No verifiable identity provided");
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(30));

    // Back again: the same token is queried afresh and accepted.
    ASSERT_TRUE(connectPeer(peer, dir, "cs", h2lPort, "cs"));
    ASSERT_EQ(peer.send(1, {{"identifier", CS_ID}, {"name", "cs"}})["ok"], true);
    ASSERT_EQ(peer.send(31, {{"authentication", true}, {"conferencing", true}, {"services", {"svc"}}})["ok"], true);
    ASSERT_TRUE(waitFor([&] { return get("/api/configuration").first == 200; }));
    // The same bearer must lead to a new type-32 query, which is then answered valid.
    pending = start(bearer, "/api/configuration/authenticated");
    query = peer({{"cmd", "expect"}, {"id", "cs"}, {"skip", {1, 2, 3}}});
    ASSERT_EQ(query["type"], 32);
    ASSERT_EQ(peer.send(35, {{"requestId", query["fields"]["requestId"]}, {"jwtValid", true}})["ok"], true);
    answer = finish(pending);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, PROTECTED);
}
