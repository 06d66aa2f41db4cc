// lanthorne3 between python3-websockets browsers (directly and through nginx)
// and the scripted conference server: token login, the relay both ways,
// replacement of a participant's older WebSocket, publish-subscribe items and
// the WebSocket counts of the load and debug documents.
#include <gtest/gtest.h>

#include <sstream>

#include "clients/backend/entry/tests/gateway_setup.h"
#include "clients/backend/entry/tests/peer_support.h"
#include "clients/backend/websocket/tests/browsers.h"
#include "clients/backend/websocket/tests/gateway_records.h"
#include "common/text_utils/zq_guid.h"

using namespace lanthorne_test;
using websocket_test::Browsers;
using namespace websocket_test::gateway_records;

namespace {

// Returns a newly generated GUID. Every call and participant in these tests comes from here, so
// records and log lines can be matched to one test's values.
ZqGuid newGuid()
{
    ZqGuid guid;
    zq_guid_generate(&guid);
    return guid;
}

// Text form of the GUID. Token claims, gateway log lines and the debug document all use this form,
// so the tests compare against it.
std::string text(const ZqGuid& guid)
{
    return zq_guid_to_std_string(&guid);
}

// Spells each byte as two lowercase digits, high nibble first, so 0x3A gives "3a". The string is
// wrapped as {"hex": ...}, the form the tests use for GUID fields in records they send through the
// peer.
json hex(const ZqGuid& guid)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : guid.bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return json{{"hex", out}};
}

// The scripted server hands bytes back as Latin-1 text.
std::string wire(const ZqGuid& guid)
{
    // Each byte is taken as a code point and UTF-8 encoded. Bytes below 0x80 stay single, and
    // others become two bytes, so 0xE9 turns into 0xC3 0xA9. The result compares directly with
    // GUID fields in records the peer reports.
    std::string out;
    for (uint8_t byte : guid.bytes) {
        if (byte < 0x80) {
            out += char(byte);
        } else {
            out += char(0xC0 | (byte >> 6));
            out += char(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

// Browser login message: the requestId, the LOGIN path and the token under data.jwt. The refusal
// test varies each of these parts.
std::string login(int requestId, const std::string& token)
{
    return json{{"requestId", requestId}, {"path", LOGIN}, {"data", {{"jwt", token}}}}.dump();
}

class BrowserGateway : public ::testing::Test
{
protected:
    // The PKI and the cs certificate come first, then three free ports written into backend.json.
    // The gateway must log "All services started" before nginx is put in front of its FastCGI and
    // WebSocket ports.
    void SetUp() override
    {
        ASSERT_TRUE(makePki(dir));
        ASSERT_TRUE(makeServerCertificate(dir, "cs"));
        const uint16_t fastCgi = freePort();
        wsPort = freePort();
        h2lPort = freePort();
        writeFile(dir.file("backend.json"),
                  "{\"useSyslog\":false,\"fastCgiPort\":" + std::to_string(fastCgi) +
                      ",\"websocketPort\":" + std::to_string(wsPort) + ",\"hollowgatePort\":" + std::to_string(h2lPort) +
                      "}");
        writeFile(dir.file("qrvconfig.json"), qrvconfigWithPki(dir));
        gateway = std::make_unique<GatewayProcess>(dir, std::vector<std::string>{gatewayBinary()});
        ASSERT_TRUE(gateway->waitForOutput("All services started")) << gateway->output();

        httpPort = freePort();
        nginx = startNginxFront(nginxDir, httpPort, fastCgi, wsPort);

        // The scripted server connects as cs with CS_ID, which is the issuer in every token that
        // claims() builds.
        connectServer("cs", CS_ID);
        ASSERT_EQ(peer.send(27, {{"public", "{}"}, {"protected", "{}"}, {"private", "{}"}})["ok"], true);
        // A 200 from the load document through nginx shows that both the HTTP path and the gateway
        // are ready before any test starts.
        ASSERT_TRUE(waitFor([&] { return get("/api/bridge/load").first == 200; }));
    }
    void TearDown() override
    {
        // nginx stops before the gateway. A process left null by a SetUp that failed early is
        // skipped.
        for (auto* process : {nginx.get(), gateway.get()}) {
            if (process) {
                process->signal(SIGTERM);
                process->waitForExit();
            }
        }
    }

    void connectServer(const std::string& id, const std::string& identifier)
    {
        // Opens an H2L connection named id, then sends the record with the identifier and name and
        // the record carrying the certificate file. The gateway's "from hollowgate" line is
        // awaited, so later steps find the server registered.
        ASSERT_TRUE(connectPeer(peer, dir, id, h2lPort, "cs"));
        ASSERT_EQ(peer({{"cmd", "send"}, {"id", id}, {"type", 1}, {"fields", {{"identifier", identifier}, {"name", id}}}})["ok"],
                  true);
        ASSERT_EQ(peer({{"cmd", "send"}, {"id", id}, {"type", 6},
                        {"fields", {{"certificate", {{"pem_file", dir.file("cs.crt")}}}}}})["ok"],
                  true);
        ASSERT_TRUE(gateway->waitForOutput("from hollowgate " + identifier)) << gateway->output();
    }

    std::pair<int, std::string> get(const std::string& path, const std::string& extra = "") const
    {
        // GET through nginx on httpPort. The extra text is passed along as is, for example the
        // bearer header in the debug-document test.
        return httpGet(httpPort, path, extra);
    }

    // Straight to the gateway's WebSocket port, while proxied() goes through nginx's /websocket
    // path.
    std::string direct() const { return "ws://127.0.0.1:" + std::to_string(wsPort) + "/"; }
    std::string proxied() const { return "ws://127.0.0.1:" + std::to_string(httpPort) + "/websocket"; }

    std::string fingerprint() const
    {
        // openssl prints NAME=AB:CD:..., so only the hex digits after '=' are kept, lowercased,
        // and "AB:0F" becomes "ab0f". claims() puts this value in the fingerprint claim.
        std::string out = shell("openssl x509 -noout -fingerprint -sha1 -in '" + dir.file("cs.crt") + "'");
        std::string hexText;
        for (char c : out.substr(out.find('=') + 1))
            if (isxdigit(static_cast<unsigned char>(c)))
                hexText += char(tolower(c));
        return hexText;
    }

    // The claims of a participant's token; the caller changes what it tests.
    json claims(const ZqGuid& call, const ZqGuid& participant) const
    {
        // exp lies ten minutes past now, and both GUIDs are in text form.
        return {{"sub", "alice"},
                {"iss", CS_ID},
                {"fingerprint", fingerprint()},
                {"exp", time(nullptr) + 600},
                {"callGuid", text(call)},
                {"participantGuid", text(participant)}};
    }

    // RS256 tokens made by PyJWT, signed with the server's key unless another is named.
    std::vector<std::string> tokens(const std::vector<json>& all, const std::string& key = "cs.key") const
    {
        // All claim sets go through one python run via claims.json, and one token is printed per
        // line in input order. A failed run yields fewer lines, so callers check the count.
        writeFile(dir.file("claims.json"), json(all).dump());
        const std::string out =
            shell("/usr/bin/python3 -c 'import jwt,json,sys; key=open(sys.argv[2]).read(); "
                  "[print(jwt.encode(c, key, algorithm=\"RS256\")) for c in json.load(open(sys.argv[1]))]' '" +
                  dir.file("claims.json") + "' '" + dir.file(key) + "'");
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::string token(const json& claimSet, const std::string& key = "cs.key") const
    {
        const std::vector<std::string> one = tokens({claimSet}, key);
        // Empty when python printed nothing, which makes the login fail instead of crashing here.
        return one.empty() ? std::string() : one[0];
    }

    json expect(const std::string& id = "cs")
    {
        // Next record that arrives on connection id, with records of types 1, 2 and 3 passed over.
        return peer({{"cmd", "expect"}, {"id", id}, {"skip", {1, 2, 3}}});
    }
    int count(int type, double wait, const std::string& id = "cs")
    {
        // Asks the peer how many records of this type arrived on id, passing wait along. The tests
        // use it to show that nothing more came.
        return peer({{"cmd", "count"}, {"id", id}, {"type", type}, {"wait", wait}})["count"].get<int>();
    }
    json load() const { return json::parse(get("/api/bridge/load").second); }

    // Logs a participant in and consumes the WebSocket-up (and the subscription of a new call).
    void loginBrowser(const std::string& id, const ZqGuid& call, const ZqGuid& participant, bool newCall,
                      const std::string& url = "")
    {
        // Opens directly unless a url is given and logs in with requestId 3. Only the first
        // WebSocket of a call brings a PUBSUB_SUBSCRIBE, so newCall must say whether the call has
        // no logged-in participant yet.
        ASSERT_TRUE(browsers.open(id, url.empty() ? direct() : url));
        ASSERT_TRUE(browsers.send(id, login(3, token(claims(call, participant)))));
        const json up = expect();
        ASSERT_EQ(up["type"], WEBSOCKET_UP) << up;
        ASSERT_EQ(up["fields"]["participantGuid"], wire(participant));
        if (newCall) {
            const json subscribe = expect();
            ASSERT_EQ(subscribe["type"], PUBSUB_SUBSCRIBE) << subscribe;
            ASSERT_EQ(subscribe["fields"]["callGuid"], wire(call));
        }
    }

    // Holds the PKI, the config files and claims.json, while nginxDir is nginx's own.
    ScratchDir dir;
    ScratchDir nginxDir;
    uint16_t wsPort = 0;
    uint16_t h2lPort = 0;
    uint16_t httpPort = 0;
    std::unique_ptr<GatewayProcess> gateway;
    std::unique_ptr<GatewayProcess> nginx;
    PythonPeer peer;
    Browsers browsers;
};

} // namespace

TEST_F(BrowserGateway, RefusedLoginsGetTheirStatusThenAClose)
{
    // A second server pushes the same certificate and leaves: its tokens still
    // verify, but it cannot be told about the WebSocket.
    connectServer("gone", OTHER_CS_ID);
    ASSERT_EQ(peer({{"cmd", "close"}, {"id", "gone"}})["ok"], true);
    // Waiting until a single hollowgate connection is left makes sure the gateway has seen gone's
    // close before any login names it as issuer.
    ASSERT_TRUE(waitFor([&] {
        return json::parse(get("/api/bridge/hollowgates").second)["connections"].size() == 1;
    }));

    const ZqGuid call = newGuid(), participant = newGuid();
    // Three claim sets each break one thing: callGuid is not a GUID, participantGuid is a number,
    // and the issuer is the server that left.
    json notGuid = claims(call, participant);
    notGuid["callGuid"] = "not-a-guid";
    json badParticipant = claims(call, participant);
    badParticipant["participantGuid"] = 12;
    json absentIssuer = claims(call, participant);
    absentIssuer["iss"] = OTHER_CS_ID;
    // The four tokens are signed in one python run, and the first one stays valid.
    const std::vector<std::string> signedTokens = tokens({claims(call, participant), notGuid, badParticipant, absentIssuer});
    ASSERT_EQ(signedTokens.size(), 4u);
    const std::string good = signedTokens[0];
    // Signed with gw.key instead of cs.key, so the signature does not match the server's
    // certificate.
    const std::string wrongKey = token(claims(call, participant), "gw.key");

    // One message per fresh browser, with the exact text expected before the close. A requestId
    // that reads as a number is echoed: 11.9 becomes 11 and true becomes 1. A string or missing
    // requestId gets no answer. A wrong path or claim gives 401, and a malformed path, data or
    // token gives 400.
    const struct
    {
        std::string message;
        std::string answer; // empty: nothing is sent before the close
    } cases[] = {
        {json{{"requestId", 7}, {"path", "/api/call/other"}, {"data", {{"jwt", good}}}}.dump(),
         "{ \"requestId\": 7, \"status\": 401 }"},
        {json{{"requestId", -12}, {"data", {{"jwt", good}}}}.dump(), "{ \"requestId\": -12, \"status\": 401 }"},
        {"not json", ""},
        {"[1,2]", ""},
        {json{{"requestId", "7"}, {"path", LOGIN}, {"data", {{"jwt", good}}}}.dump(), ""},
        {json{{"path", "/api/call/other"}, {"data", {{"jwt", good}}}}.dump(), ""},
        {json{{"path", LOGIN}, {"data", {{"jwt", wrongKey}}}}.dump(), ""},
        {json{{"requestId", 8}, {"path", 5}}.dump(), "{ \"requestId\": 8, \"status\": 400 }"},
        {json{{"requestId", 9}, {"path", LOGIN}, {"data", json::object()}}.dump(), "{ \"requestId\": 9, \"status\": 400 }"},
        {json{{"requestId", 10}, {"path", LOGIN}, {"data", {{"jwt", "abc.def"}}}}.dump(),
         "{ \"requestId\": 10, \"status\": 400 }"},
        {json{{"requestId", 11.9}, {"path", LOGIN}, {"data", {{"jwt", wrongKey}}}}.dump(),
         "{ \"requestId\": 11, \"status\": 401 }"},
        {json{{"requestId", true}, {"path", LOGIN}, {"data", {{"jwt", signedTokens[1]}}}}.dump(),
         "{ \"requestId\": 1, \"status\": 401 }"},
        {login(13, signedTokens[2]), "{ \"requestId\": 13, \"status\": 401 }"},
        {login(14, signedTokens[3]), "{ \"requestId\": 14, \"status\": 401 }"},
    };
    // Counts finished cases and names the browsers b0, b1 and so on.
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "b" + std::to_string(n);
        // Every other browser comes through nginx.
        ASSERT_TRUE(browsers.open(id, n % 2 ? proxied() : direct())) << c.message;
        ASSERT_TRUE(browsers.send(id, c.message));
        // recv gives an empty string when nothing came before the close, and every refused browser
        // is closed with 1000.
        EXPECT_EQ(browsers.recv(id), c.answer) << c.message;
        EXPECT_EQ(browsers.closedWith(id), 1000) << c.message;
        ++n;
        // Waits until there is one "Rejected websocket connection" line per finished case, so each
        // rejection is tied to its own case before the next browser opens.
        EXPECT_TRUE(waitFor([&] {
            const std::string out = gateway->output();
            size_t seen = 0;
            for (size_t at = out.find("Rejected websocket connection"); at != std::string::npos;
                 at = out.find("Rejected websocket connection", at + 1))
                ++seen;
            return seen == size_t(n);
        })) << c.message;
    }
    // Checks the answer literal itself: `{ "requestId": 7, "status": 401 }` is exactly 33
    // characters.
    EXPECT_EQ(cases[0].answer.size(), 33u);
    // This line comes from the case whose issuer is the server that left.
    EXPECT_NE(gateway->output().find("Rejecting websocket requests as hollowgate " + std::string(OTHER_CS_ID) +
                                     " is not connected"),
              std::string::npos);
    // Nothing reached the conference server, and nothing is left pending.
    EXPECT_EQ(count(WEBSOCKET_UP, 0.5), 0);
    // Zero wait, since the count just before already waited half a second.
    EXPECT_EQ(count(PUBSUB_SUBSCRIBE, 0), 0);
    // No call and no total was ever recorded for the refused browsers.
    EXPECT_EQ(load()["calls"], 0);
    EXPECT_EQ(load()["total"], 0);
}

TEST_F(BrowserGateway, TextsFlowUnchangedBothWaysUntilEitherSideEndsTheRelay)
{
    const ZqGuid call = newGuid(), participant = newGuid();
    // Through nginx, so the whole relay below is checked over the proxy.
    ASSERT_TRUE(browsers.open("a", proxied()));
    ASSERT_TRUE(browsers.send("a", login(42, token(claims(call, participant)))));
    const json up = expect();
    ASSERT_EQ(up["type"], WEBSOCKET_UP) << up;
    EXPECT_EQ(up["fields"]["participantGuid"], wire(participant));
    EXPECT_EQ(up["fields"]["callGuid"], wire(call));
    // The up record carries the login's requestId.
    EXPECT_EQ(up["fields"]["requestId"], 42);
    EXPECT_EQ(expect()["type"], PUBSUB_SUBSCRIBE);
    EXPECT_EQ(browsers.pending("a", 0.5), 0); // a good login is not answered by the gateway
    EXPECT_NE(gateway->output().find("Got authenticated JWT for alice hollowgate " + std::string(CS_ID) + " call " +
                                     text(call) + " participant " + text(participant) + " tracing 0"),
              std::string::npos);

    // Browser to server, unchanged, up to the largest data record.
    for (const std::string& message : {std::string("{\"method\":\"hello\"}"), std::string(64511, 'x')}) {
        // 64511 bytes is the largest message relayed, and each message arrives as one
        // WEBSOCKET_DATA with the text unchanged.
        ASSERT_TRUE(browsers.send("a", message));
        const json data = expect();
        ASSERT_EQ(data["type"], WEBSOCKET_DATA);
        EXPECT_EQ(data["fields"]["participantGuid"], wire(participant));
        EXPECT_EQ(data["fields"]["data"].get<std::string>(), message);
    }
    // Server to browser.
    ASSERT_EQ(peer.send(WEBSOCKET_DATA, {{"participantGuid", hex(participant)}, {"data", "{\"reply\":1}"}})["ok"], true);
    // The browser gets only the data field, with no envelope around it.
    EXPECT_EQ(browsers.recv("a"), "{\"reply\":1}");
    // Data for a participant with no WebSocket comes back as unroutable.
    const ZqGuid nobody = newGuid();
    ASSERT_EQ(peer.send(WEBSOCKET_DATA, {{"participantGuid", hex(nobody)}, {"data", "lost"}})["ok"], true);
    const json unroutable = expect();
    ASSERT_EQ(unroutable["type"], WEBSOCKET_UNROUTABLE);
    EXPECT_EQ(unroutable["fields"]["participantGuid"], wire(nobody));
    // Still one call, because the unroutable record did not touch it.
    EXPECT_EQ(load()["calls"], 1);

    // One byte too many closes the browser, which is then reported down.
    ASSERT_TRUE(browsers.sendSize("a", 64512));
    EXPECT_EQ(browsers.closedWith("a"), 1000);
    json down = expect();
    ASSERT_EQ(down["type"], WEBSOCKET_DOWN);
    EXPECT_EQ(down["fields"]["participantGuid"], wire(participant));
    // a was the call's only WebSocket, so its down also drops the subscription.
    EXPECT_EQ(expect()["type"], PUBSUB_UNSUBSCRIBE);

    // The server's unroutable closes the browser with 1000.
    const ZqGuid second = newGuid();
    // The call was unsubscribed, so this login subscribes it again, hence newCall.
    loginBrowser("b", call, second, true);
    ASSERT_EQ(peer.send(WEBSOCKET_UNROUTABLE, {{"participantGuid", hex(second)}})["ok"], true);
    EXPECT_EQ(browsers.closedWith("b"), 1000);
    down = expect();
    ASSERT_EQ(down["type"], WEBSOCKET_DOWN);
    EXPECT_EQ(down["fields"]["participantGuid"], wire(second));
    EXPECT_EQ(expect()["type"], PUBSUB_UNSUBSCRIBE);

    // A browser's own close.
    const ZqGuid third = newGuid();
    // Through nginx, so a browser-side close over the proxy is also reported down.
    loginBrowser("c", call, third, true, proxied());
    ASSERT_TRUE(browsers.close("c"));
    down = expect();
    ASSERT_EQ(down["type"], WEBSOCKET_DOWN);
    EXPECT_EQ(down["fields"]["participantGuid"], wire(third));
    EXPECT_EQ(expect()["type"], PUBSUB_UNSUBSCRIBE);
    // calls drops to zero once the call's last WebSocket is gone.
    EXPECT_TRUE(waitFor([&] { return load()["calls"] == 0; }));
}

TEST_F(BrowserGateway, ANewerLoginReplacesTheOlderWebSocketAndADisconnectClosesTheRest)
{
    const ZqGuid call = newGuid(), participant = newGuid(), other = newGuid();
    // The second login reuses the participant through nginx, and the call is already subscribed,
    // so newCall is false.
    loginBrowser("old", call, participant, true);
    loginBrowser("new", call, participant, false, proxied());
    // 4000 is the close code the replaced WebSocket gets.
    EXPECT_EQ(browsers.closedWith("old"), 4000);
    EXPECT_NE(gateway->output().find(
                  "Closing a websocket connection that got overriden by a newer one (participant=" + text(participant) + ")"),
              std::string::npos);
    // No down for the replaced WebSocket, and the call stays subscribed.
    EXPECT_EQ(count(WEBSOCKET_DOWN, 1.0), 0);
    EXPECT_EQ(count(PUBSUB_UNSUBSCRIBE, 0), 0);
    // calls and peak stay at 1, while total counts both logins.
    json figures = load();
    EXPECT_EQ(figures["calls"], 1);
    EXPECT_EQ(figures["peak"], 1);
    EXPECT_EQ(figures["total"], 2);
    // The entry is the newer WebSocket's.
    ASSERT_EQ(peer.send(WEBSOCKET_DATA, {{"participantGuid", hex(participant)}, {"data", "to new"}})["ok"], true);
    EXPECT_EQ(browsers.recv("new"), "to new");

    // Joins the existing call, so no subscription follows.
    loginBrowser("other", call, other, false);
    // Closing the scripted server's H2L connection closes every WebSocket it held with 1000 and
    // drops the gateway's WebSocket and pubsub state for it.
    ASSERT_EQ(peer({{"cmd", "close"}, {"id", "cs"}})["ok"], true);
    EXPECT_EQ(browsers.closedWith("new"), 1000);
    EXPECT_EQ(browsers.closedWith("other"), 1000);
    EXPECT_TRUE(gateway->waitForOutput("Destroyed websocket connections for hollowgate " + std::string(CS_ID)));
    EXPECT_TRUE(gateway->waitForOutput("Destroyed local pubsub information for hollowgate " + std::string(CS_ID)));
    EXPECT_TRUE(waitFor([&] { return load()["calls"] == 0; }));
}

TEST_F(BrowserGateway, CallItemsReachActivatedBrowsersWithTheCacheReplayedOnActivation)
{
    const ZqGuid call = newGuid(), first = newGuid(), second = newGuid();
    loginBrowser("a", call, first, true);
    loginBrowser("b", call, second, false, proxied());
    EXPECT_EQ(count(PUBSUB_SUBSCRIBE, 0.5), 0); // one subscription per call

    // Helpers that build records for this call: node gives callGuid and path, and item, removed
    // and activate send one record each.
    auto node = [&](const char* path) { return json{{"callGuid", hex(call)}, {"path", path}}; };
    auto item = [&](const char* path, const char* id, const std::string& info) {
        json fields = node(path);
        fields["itemId"] = id;
        fields["itemInfo"] = info;
        return peer.send(PUBSUB_ITEM, fields)["ok"] == true;
    };
    auto removed = [&](const char* path, const char* id) {
        json fields = node(path);
        fields["itemId"] = id;
        return peer.send(PUBSUB_ITEM_REMOVED, fields)["ok"] == true;
    };
    auto activate = [&](const ZqGuid& participant, bool on) {
        return peer.send(ACTIVATION, {{"participantGuid", hex(participant)}, {"activated", on}})["ok"] == true;
    };
    // roster caches its items and chat does not. Both configure records go out before any item.
    json roster = node("roster");
    roster["cacheMessages"] = true;
    json chat = node("chat");
    chat["cacheMessages"] = false;
    ASSERT_EQ(peer.send(PUBSUB_CONFIGURE, roster)["ok"], true);
    ASSERT_EQ(peer.send(PUBSUB_CONFIGURE, chat)["ok"], true);

    // Before activation nothing is delivered.
    ASSERT_TRUE(item("roster", "p1", "{\"name\":\"old\"}"));
    ASSERT_TRUE(item("roster", "p1", "{\"name\":\"Ann\"}"));
    ASSERT_TRUE(item("chat", "m1", "hi"));
    EXPECT_EQ(browsers.pending("a", 0.5), 0);

    // Activation replays the caching node's latest item only.
    const std::string replay = R"({"data":"{\"name\":\"Ann\"}","http-method":"PUT","path":"roster/p1"})";
    ASSERT_TRUE(activate(first, true));
    EXPECT_EQ(browsers.recv("a"), replay);
    EXPECT_EQ(browsers.pending("a", 0.5), 0);
    // A second activation without a deactivation replays nothing.
    ASSERT_TRUE(activate(first, true));
    EXPECT_EQ(browsers.pending("a", 0.5), 0);
    ASSERT_TRUE(activate(second, true));
    // b's first activation replays the same cached item.
    EXPECT_EQ(browsers.recv("b"), replay);

    // Live changes reach every activated browser.
    ASSERT_TRUE(item("chat", "m2", "yo"));
    // A removal goes out as DELETE with empty data and clears the cached roster item, as the later
    // replay of p2 alone shows.
    ASSERT_TRUE(removed("roster", "p1"));
    for (const char* id : {"a", "b"}) {
        EXPECT_EQ(browsers.recv(id), R"({"data":"yo","http-method":"PUT","path":"chat/m2"})");
        EXPECT_EQ(browsers.recv(id), R"({"data":"","http-method":"DELETE","path":"roster/p1"})");
    }
    // Switched off, then on again: the cache is empty now and chat never replays.
    ASSERT_TRUE(item("roster", "p2", "two"));
    EXPECT_EQ(browsers.recv("a"), R"({"data":"two","http-method":"PUT","path":"roster/p2"})");
    EXPECT_EQ(browsers.recv("b"), R"({"data":"two","http-method":"PUT","path":"roster/p2"})");
    // While a is off, m3 reaches only b. a's reactivation replays the roster cache, which now
    // holds only p2.
    ASSERT_TRUE(activate(first, false));
    ASSERT_TRUE(item("chat", "m3", "unseen"));
    EXPECT_EQ(browsers.recv("b"), R"({"data":"unseen","http-method":"PUT","path":"chat/m3"})");
    ASSERT_TRUE(activate(first, true));
    EXPECT_EQ(browsers.recv("a"), R"({"data":"two","http-method":"PUT","path":"roster/p2"})");
    EXPECT_EQ(browsers.pending("a", 0.5), 0);

    // The last close unsubscribes once.
    ASSERT_TRUE(browsers.close("a"));
    EXPECT_EQ(expect()["type"], WEBSOCKET_DOWN);
    // b still holds the call, so a's close brings no unsubscribe.
    EXPECT_EQ(count(PUBSUB_UNSUBSCRIBE, 0.5), 0);
    ASSERT_TRUE(browsers.close("b"));
    EXPECT_EQ(expect()["type"], WEBSOCKET_DOWN);
    const json unsubscribe = expect();
    ASSERT_EQ(unsubscribe["type"], PUBSUB_UNSUBSCRIBE);
    EXPECT_EQ(unsubscribe["fields"]["callGuid"], wire(call));
    EXPECT_EQ(count(PUBSUB_UNSUBSCRIBE, 0.5), 0);
}

TEST_F(BrowserGateway, LoadAndDebugDocumentsFollowTheLoggedInWebSockets)
{
    const ZqGuid call = newGuid();
    // Thirty participants of one call, whose tokens are signed in a single python run.
    std::vector<ZqGuid> participants(30);
    std::vector<json> claimSets;
    for (ZqGuid& participant : participants) {
        participant = newGuid();
        claimSets.push_back(claims(call, participant));
    }
    const std::vector<std::string> signedTokens = tokens(claimSets);
    ASSERT_EQ(signedTokens.size(), 30u);
    for (size_t i = 0; i < participants.size(); ++i) {
        const std::string id = "p" + std::to_string(i);
        // Alternates direct and proxied, with requestIds 1 to 30.
        ASSERT_TRUE(browsers.open(id, i % 2 ? proxied() : direct()));
        ASSERT_TRUE(browsers.send(id, login(int(i) + 1, signedTokens[i])));
    }
    // A browser that has not logged in is pending and not counted.
    ASSERT_TRUE(browsers.open("quiet", direct()));
    ASSERT_TRUE(waitFor([&] { return load()["calls"] == 30; }));
    // Compares the whole load document: 30 calls, peak and total 30, and the quiet browser
    // pending.
    EXPECT_EQ(load(), json::parse(R"({"calls":30,"capacity":3000,"load":1,"peak":30,"pending":1,"total":30})"));

    // Closing p0 to p9 leaves 20 calls, while peak and total keep 30.
    for (size_t i = 0; i < 10; ++i)
        ASSERT_TRUE(browsers.close("p" + std::to_string(i)));
    ASSERT_TRUE(waitFor([&] { return load()["calls"] == 20; }));
    EXPECT_EQ(load(), json::parse(R"({"calls":20,"capacity":3000,"load":0,"peak":30,"pending":1,"total":30})"));

    // The debug document needs a verified identity whose token the server vouches for.
    json identity = claims(call, participants[10]);
    // A fresh jti is added to the claims of participant 10, who is still connected.
    identity["jti"] = text(newGuid());
    const std::string bearer = "-H 'Authorization: Bearer " + token(identity) + "'";
    std::string body;
    // The request waits for the server's JWT answer, so it runs on its own thread while this
    // thread plays the server.
    std::thread request([&] { body = get("/api/bridge/websockets", bearer).second; });
    json query;
    // Skips records until the JWT_QUERY. A failed expect ends the loop, and the check below then
    // fails.
    for (query = expect(); query["ok"] == true && query["type"] != JWT_QUERY; query = expect()) {
    }
    ASSERT_EQ(query["type"], JWT_QUERY) << query;
    // The answer must carry the query's requestId.
    ASSERT_EQ(peer.send(JWT_ANSWER, {{"requestId", query["fields"]["requestId"]}, {"jwtValid", true}})["ok"], true);
    request.join();
    const json debug = json::parse(body);
    // connected lists the 20 logged-in browsers, and connecting lists the quiet one.
    EXPECT_EQ(debug["connected"].size(), 20u);
    EXPECT_EQ(debug["connecting"].size(), 1u);
    EXPECT_EQ(debug["peak"], 30);
    EXPECT_EQ(debug["total"], 30);
    std::set<std::string> seen;
    for (const json& entry : debug["connected"]) {
        EXPECT_EQ(entry["data"]["call"], text(call));
        EXPECT_EQ(entry["data"]["hollowgate"], CS_ID);
        seen.insert(entry["data"]["participant"].get<std::string>());
    }
    // Each of p10 to p29 appears exactly once.
    for (size_t i = 10; i < 30; ++i)
        EXPECT_EQ(seen.count(text(participants[i])), 1u);
}

TEST_F(BrowserGateway, ATracedLoginLogsItsTrafficUnderTheParticipant)
{
    const ZqGuid call = newGuid(), participant = newGuid();
    json traced = claims(call, participant);
    traced["trace"] = true;
    ASSERT_TRUE(browsers.open("a", direct()));
    ASSERT_TRUE(browsers.send("a", login(5, token(traced))));
    const json up = expect();
    ASSERT_EQ(up["type"], WEBSOCKET_UP) << up;
    // A traced login sends a tracingGuid equal to the participant.
    EXPECT_EQ(up["fields"]["tracingGuid"], wire(participant));
    EXPECT_EQ(expect()["type"], PUBSUB_SUBSCRIBE);
    ASSERT_TRUE(browsers.send("a", "ping"));
    EXPECT_EQ(expect()["fields"]["data"], "ping");
    ASSERT_EQ(peer.send(WEBSOCKET_DATA, {{"participantGuid", hex(participant)}, {"data", "pong!"}})["ok"], true);
    EXPECT_EQ(browsers.recv("a"), "pong!");
    const std::string tag = "[" + text(participant) + "] ";
    // The login line ends with tracing 1 instead of 0. Traffic lines are tagged [participant] with
    // byte counts: 4 for "ping" and 5 for "pong!".
    EXPECT_TRUE(gateway->waitForOutput("participant " + text(participant) + " tracing 1"));
    EXPECT_TRUE(gateway->waitForOutput(tag + "Websocket data from browser: 4 bytes"));
    EXPECT_TRUE(gateway->waitForOutput(tag + "Websocket data to browser: 5 bytes"));
}
