// The browser API end to end: curl through nginx to lanthorne3, forwarded
// over H2L to a scripted conference server whose replies curl sees.
#include <gtest/gtest.h>

#include "clients/backend/entry/tests/conference_server_fixture.h"

using namespace lanthorne_test;

namespace {

// The peer reports byte fields as Latin-1 text, which arrives here as UTF-8.
std::string latin1(const std::string& utf8)
{
    // Folds each two-byte UTF-8 sequence back to one byte. The low five bits of a lead byte of
    // 0xc0 or above, shifted left by six, are joined with the low six bits of the next byte. For
    // example, "\xc3\xa9" gives 3<<6 | 0x29 = 0xe9. Bytes below 0xc0, and a lead byte at the very
    // end, are copied unchanged.
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = utf8[i];
        if (c >= 0xc0 && i + 1 < utf8.size())
            out += char(((c & 0x1f) << 6) | (utf8[++i] & 0x3f));
        else
            out += char(c);
    }
    return out;
}

// Writes two lower-case hex digits per byte after the Latin-1 fold, so byte 0x7f becomes "7f".
std::string hexOf(const std::string& field)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : latin1(field)) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A GUID field as the peer reports it (16 bytes) in text form.
std::string guidText(const std::string& bytes)
{
    // Sixteen bytes give 32 hex digits, split 8-4-4-4-12 with dashes. Any other length gives the
    // empty string, which no expected GUID equals.
    const std::string hex = hexOf(bytes);
    if (hex.size() != 32)
        return "";
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// The token goes inside single quotes on the shell command line, so tokens passed here hold no
// quote.
std::string bearer(const std::string& token)
{
    return "-H 'Authorization: Bearer " + token + "'";
}

// The body goes inside single quotes for the shell, so the bodies used here hold no single quote.
std::string postJson(const std::string& body)
{
    return "-X POST -H 'Content-Type: application/json' --data-binary '" + body + "'";
}

class BrowserApi : public WithConferenceServer
{
protected:
    // If the base setup failed fatally, the push is skipped. Otherwise every switch these tests
    // need is turned on, and single tests turn switches off with later pushes.
    void SetUp() override
    {
        WithConferenceServer::SetUp();
        if (HasFatalFailure())
            return;
        pushPublic({{"allowUnauthenticatedGuests", true},
                    {"resolveVestryUris", true},
                    {"resolveVestryCallIds", true},
                    {"allowPasscodes", true},
                    {"allowSecrets", true},
                    {"userPortalEnabled", true}});
    }

    // Signs alice in through the conference server and returns her token,
    // which the gateway then holds as valid.
    std::string signIn()
    {
        // The login arrives as a type 4 record. A type 5 reply carrying a signed token with the
        // same requestId completes it, and curl then gets 200.
        const Pending pending = start(postJson(R"({"username":"alice","password":"pw"})"), "/api/auth");
        const json login = expectRecord(4);
        const std::string token = sign();
        peer.send(5, {{"requestId", login["requestId"]}, {"jwt", token}});
        const Http answer = finish(pending);
        EXPECT_EQ(answer.status, 200);
        return token;
    }
};

} // namespace

// For each kind of forwarded call, the peer's reply must reach curl unchanged in status, content
// type and body.
TEST_F(BrowserApi, EverySortOfReplyReachesTheBrowserAsSent)
{
    // Sign-in, traced: the conference server sees the login as nginx passed it.
    Pending pending = start(postJson(R"({"username":"alice","password":"pw","trace":true})"), "/api/auth");
    json record = expectRecord(4);
    EXPECT_EQ(record["username"], "alice");
    EXPECT_EQ(record["password"], "pw");
    EXPECT_EQ(record["loginType"], 1);
    EXPECT_EQ(hexOf(record["remoteAddress"]), "7f000001");
    const std::string tracing = record["tracingGuid"];
    // trace:true makes the gateway send a 16-byte tracing GUID, which must not be all zero.
    ASSERT_EQ(latin1(tracing).size(), 16u);
    ASSERT_NE(hexOf(tracing), std::string(32, '0'));
    const std::string token = sign();
    // The GUID goes back in hex form, and the Zul_Trace header shows it as dashed text after the
    // user name.
    peer.send(5, {{"requestId", record["requestId"]}, {"tracingGuid", {{"hex", hexOf(tracing)}}}, {"jwt", token}});
    Http answer = finish(pending);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"jwt\":\"" + token + "\"}");
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer.header("Zul_Trace"), "Auth:alice, Tracing:" + guidText(tracing));

    // A registered service's API, as its own reply.
    pending = start(bearer(token), "/api/svc/items?x=1");
    record = expectRecord(7);
    EXPECT_EQ(record["method"], 1);
    // The /api prefix is stripped and the query string split off before forwarding, so
    // "/api/svc/items?x=1" becomes "/svc/items" and "x=1".
    EXPECT_EQ(record["uri"], "/svc/items");
    EXPECT_EQ(record["queryString"], "x=1");
    EXPECT_EQ(record["username"], "alice");
    peer.send(8, {{"requestId", record["requestId"]},
                  {"responseCode", 202},
                  {"contentType", "text/x-items"},
                  {"body", "one\ntwo"}});
    answer = finish(pending);
    EXPECT_EQ(answer.status, 202);
    EXPECT_EQ(answer.header("Content-Type"), "text/x-items");
    EXPECT_EQ(answer.body, "one\ntwo");

    // A guest join: its success with the participant token and TURN servers...
    pending = start(postJson(R"({"displayName":"Dee","userAgent":"UA","uri":"room"})"), "/api/join");
    record = expectRecord(12);
    EXPECT_EQ(record["displayName"], "Dee");
    EXPECT_EQ(record["userAgentString"], "UA");
    EXPECT_EQ(record["uri"], "room");
    // When a uri is given, numericId is sent empty and passcodeProvided false.
    EXPECT_EQ(record["numericId"], "");
    EXPECT_EQ(record["passcodeProvided"], false);
    const std::string participant = "5a5a5a5a-1111-2222-3333-444444444444";
    const std::string joinToken = sign({{"participantGuid", participant}, {"guest", true}});
    const json turn = json::array({{{"address", "turn1.example"}, {"tcpPort", 443}, {"udpPort", 3478},
                                    {"username", "u1"}, {"password", "p1"}},
                                   {{"address", "10.0.0.2"}, {"tcpPort", 0}, {"udpPort", 3479},
                                    {"username", "u2"}, {"password", "p\"2"}}});
    // The TURN list comes back re-serialised with sorted keys, and the quote inside the second
    // password is escaped.
    peer.send(10, {{"requestId", record["requestId"]}, {"jwt", joinToken}, {"turnServers", turn}});
    answer = finish(pending);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"jwt\":\"" + joinToken +
                               "\",\"turnServers\":[{\"address\":\"turn1.example\",\"password\":\"p1\",\"tcpPort\":443,"
                               "\"udpPort\":3478,\"username\":\"u1\"},{\"address\":\"10.0.0.2\",\"password\":"
                               "\"p\\\"2\",\"tcpPort\":0,\"udpPort\":3479,\"username\":\"u2\"}]}");
    // Zul_Trace names the participant GUID that the gateway read from the join token.
    EXPECT_EQ(answer.header("Zul_Trace"), "Join call:" + participant);

    // ...and its failure, passed through.
    pending = start(postJson(R"({"displayName":"Dee","userAgent":"UA","numericId":"42"})"), "/api/join");
    record = expectRecord(12);
    EXPECT_EQ(record["numericId"], "42");
    // A type 9 reply passes its status, content type and body through unchanged.
    peer.send(9, {{"requestId", record["requestId"]},
                  {"responseCode", 409},
                  {"contentType", "application/problem+json"},
                  {"body", R"({"reason":"full"})"}});
    answer = finish(pending);
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.header("Content-Type"), "application/problem+json");
    EXPECT_EQ(answer.body, R"({"reason":"full"})");

    // A lookup, found and not found; passcode and secret both go.
    pending = start(postJson(R"({"uri":7,"numericId":"42","passcode":"1","secret":"s"})") + " " + bearer(token),
                    "/api/lookup");
    record = expectRecord(19);
    EXPECT_EQ(record["numericId"], "42");
    EXPECT_EQ(record["uri"], "");
    EXPECT_EQ(record["passcode"], "1");
    EXPECT_EQ(record["passcodeProvided"], true);
    EXPECT_EQ(record["secret"], "s");
    EXPECT_EQ(record["username"], "alice");
    peer.send(20, {{"requestId", record["requestId"]},
                   {"name", "R\xc3\xa9union"},
                   {"uri", "room@example"},
                   {"numericId", "42"},
                   {"passcodeOptional", false}});
    answer = finish(pending);
    EXPECT_EQ(answer.status, 200);
    // The reply is rebuilt with sorted keys and an empty passcode added, and the UTF-8 name is
    // kept as sent.
    EXPECT_EQ(answer.body, "{\"name\":\"R\xc3\xa9union\",\"numericId\":\"42\",\"passcode\":\"\",\"passcodeOptional\":"
                           "false,\"uri\":\"room@example\"}");
    pending = start(postJson(R"({"uri":"nowhere"})"), "/api/lookup");
    record = expectRecord(19);
    // A lookup without a token carries either no user name or an empty one.
    EXPECT_FALSE(record.contains("username") && record["username"] != "");
    peer.send(21, {{"requestId", record["requestId"]}, {"responseCode", 404}, {"contentType", "text/plain"}, {"body", ""}});
    answer = finish(pending);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.header("Content-Type"), "text/plain");
    EXPECT_EQ(answer.body, "");

    // Sign-out: refused once, then done; the notification makes the token useless.
    const std::string jti = json::parse(shell("/usr/bin/python3 -c 'import jwt,sys; import json; "
                                              "print(json.dumps(jwt.decode(sys.argv[1], "
                                              "options={\"verify_signature\": False})))' '" +
                                              token + "'"))["jti"];
    // jwtInvalidated false gives 503; true gives 200. Even after the 200 the token still works, as
    // the next check shows, until a type 37 record lists its id.
    for (bool done : {false, true}) {
        pending = start("-X DELETE " + bearer(token), "/api/session");
        record = expectRecord(33);
        EXPECT_EQ(guidText(record["jwtId"]), jti);
        peer.send(36, {{"requestId", record["requestId"]}, {"jwtInvalidated", done}});
        answer = finish(pending);
        EXPECT_EQ(answer.status, done ? 200 : 503);
        EXPECT_EQ(answer.body, done ? "Sign out successful" : "Could not sign out");
    }
    EXPECT_EQ(http(bearer(token), "/api/configuration/authenticated").status, 200);
    // The id is sent as hex, with the dashes removed.
    peer.send(37, {{"invalidatedJwtIds", {{{"hex", replaceAll(jti, "-", "")}}}}});
    EXPECT_TRUE(waitFor([&] { return http(bearer(token), "/api/configuration/authenticated").status == 401; }));
}

TEST_F(BrowserApi, JoinsAnsweredAtOnceOrForwardedWithTheirFields)
{
    // A 200-character name is accepted and a 201-character one refused.
    const std::string n200(200, 'n'), n201(201, 'n');
    // The gateway answers all of these itself, always in plain text. The signIn inside the list
    // runs while the list is built, before any of these requests is sent.
    struct Case
    {
        std::string arguments;
        int status;
        std::string body;
    } cases[] = {
        {postJson("{}"), 400, "Join missing displayName and/or userAgent"},
        {postJson(R"({"displayName":")" + n201 + R"(","userAgent":"UA","uri":"r"})"), 400,
         "User agent or display name too long"},
        {postJson(R"({"displayName":"D","userAgent":")" + n201 + R"(","uri":"r"})"), 400,
         "User agent or display name too long"},
        {postJson(R"({"displayName":"D","userAgent":"UA","numericId":"12a4"})"), 400, "Join parameter invalid"},
        {postJson(R"({"displayName":"D","userAgent":"UA","numericId":1234})"), 400, "Join parameter invalid"},
        {postJson(R"({"displayName":"D","userAgent":"UA","uri":"r","numericId":"1"})"), 400,
         "Join requires exactly one of uri and numericId"},
        {postJson(R"({"displayName":"D","userAgent":"UA"})"), 400, "Join requires exactly one of uri and numericId"},
        {postJson(R"({"displayName":"D","userAgent":"UA","uri":"r","secret":"s","passcode":"p"})"), 400,
         "Join requires at most one of secret and passcode"},
        {postJson("{\"displayName\":"), 400, "Could not parse request"},
        {"-X POST", 400, "No request data"},
        {"-X PUT --data-binary '{}'", 405, "Method not allowed"},
        {postJson(R"({"userAgent":"UA","guid":"not-a-guid"})") + " " + bearer(signIn()), 400,
         "Join parameter invalid"},
        {postJson(R"({"userAgent":"UA","uri":"r"})") + " " + bearer(sign({{"sub", n201}, {"guest", true}})), 401,
         "Bad verifiable identity provided"},
    };
    for (const Case& c : cases) {
        const Http answer = http(c.arguments, "/api/join");
        EXPECT_EQ(answer.status, c.status) << c.arguments;
        EXPECT_EQ(answer.body, c.body) << c.arguments;
        EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8") << c.arguments;
    }

    // A 200-byte name and text after a NUL: forwarded, the NUL ends the JSON.
    writeFile(dir.file("nul.json"), R"({"displayName":")" + n200 + R"(","userAgent":"UA","numericId":"1234","passcode":""})" +
                                        std::string(1, '\0') + "tail");
    // Curl sends the file byte for byte. The JSON ends at the NUL, so "tail" is ignored, and the
    // 200-character name and the empty passcode are still forwarded.
    Pending pending = start("-X POST --data-binary @" + dir.file("nul.json"), "/api/join");
    json record = expectRecord(12);
    EXPECT_EQ(record["displayName"], n200);
    EXPECT_EQ(record["numericId"], "1234");
    // An empty passcode still counts as provided.
    EXPECT_EQ(record["passcodeProvided"], true);
    EXPECT_EQ(record["passcode"], "");
    peer.send(9, {{"requestId", record["requestId"]}, {"responseCode", 403}, {"body", "no"}});
    EXPECT_EQ(finish(pending).status, 403);

    // Signed-in users: a visitor join by uri, a member join by GUID.
    const std::string token = signIn();
    // A signed-in join by uri goes as a type 13 record; a numeric guid next to the uri does not
    // make it invalid.
    pending = start(postJson(R"({"userAgent":"UA","uri":"room","guid":5})") + " " + bearer(token), "/api/join");
    record = expectRecord(13);
    EXPECT_EQ(record["username"], "alice");
    EXPECT_EQ(record["uri"], "room");
    peer.send(9, {{"requestId", record["requestId"]}, {"responseCode", 404}, {"body", "v"}});
    EXPECT_EQ(finish(pending).body, "v");
    pending = start(postJson(R"({"userAgent":"UA","guid":"0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a61"})") + " " +
                        bearer(token),
                    "/api/join");
    // A join by GUID goes as a type 14 record, with the GUID as 16 bytes.
    record = expectRecord(14);
    EXPECT_EQ(record["username"], "alice");
    EXPECT_EQ(guidText(record["guid"]), "0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a61");
    EXPECT_EQ(record["userAgentString"], "UA");
    peer.send(9, {{"requestId", record["requestId"]}, {"responseCode", 404}, {"body", "m"}});
    EXPECT_EQ(finish(pending).body, "m");

    // Flags off: guests refused, and with neither meeting flag no meeting can be named.
    pushPublic({{"allowUnauthenticatedGuests", false}});
    // Guests turned off: a join without a token is refused before its fields are checked.
    Http answer = http(postJson(R"({"displayName":"D","userAgent":"UA","uri":"r"})"), "/api/join");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "Feature not enabled");
    // Each push replaces the whole public part, so the uri and call-id switches are now off, and
    // the uri no longer counts as naming a meeting.
    answer = http(postJson(R"({"userAgent":"UA","uri":"r"})") + " " + bearer(token), "/api/join");
    EXPECT_EQ(answer.body, "Join requires exactly one of uri and numericId");
}

TEST_F(BrowserApi, AJoinSuccessWithAnUnusableTokenAnswers500)
{
    // Three tokens the gateway cannot use in a successful join reply: no token at all, one without
    // participantGuid, and one whose fingerprint fails. Each ends in 500.
    const json tokens[] = {
        "not-a-token",
        sign(),                                                                       // no participant
        sign({{"participantGuid", "5a5a5a5a-1111-2222-3333-444444444444"}, {"fingerprint", "00"}}), // unverifiable
    };
    for (const json& token : tokens) {
        const Pending pending = start(postJson(R"({"displayName":"D","userAgent":"UA","uri":"r"})"), "/api/join");
        const json record = expectRecord(12);
        peer.send(10, {{"requestId", record["requestId"]}, {"jwt", token}});
        const Http answer = finish(pending);
        EXPECT_EQ(answer.status, 500) << token;
        EXPECT_EQ(answer.body, "Internal server error");
    }
}

TEST_F(BrowserApi, RedirectsReachTheNamedServerAndEndAfterFive)
{
    const std::string cs2 = "0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a62";
    ASSERT_TRUE(makeServerCertificate(dir, "cs2"));
    // A second connection, cs2, introduces itself by identifier and conferencing flag. The join
    // starts only once the bridge list shows cs2.
    ASSERT_TRUE(connectPeer(peer, dir, "cs2", h2lPort, "cs2"));
    ASSERT_EQ(peer({{"cmd", "send"}, {"id", "cs2"}, {"type", 1}, {"fields", {{"identifier", cs2}, {"name", "cs2"}}}})["ok"],
              true);
    ASSERT_EQ(peer({{"cmd", "send"}, {"id", "cs2"}, {"type", 31}, {"fields", {{"conferencing", true}}}})["ok"], true);
    ASSERT_TRUE(waitFor([&] { return get("/api/bridge/hollowgates").second.find(cs2) != std::string::npos; }));

    const Pending pending = start(postJson(R"({"displayName":"D","userAgent":"UA","uri":"room"})"), "/api/join");
    json record = expectRecord(12);
    const json requestId = record["requestId"];
    // Sends a type 11 redirect from the named connection, choosing the target for this join's
    // requestId.
    auto redirect = [&](const std::string& from, const std::string& to) {
        peer({{"cmd", "send"}, {"id", from}, {"type", 11},
              {"fields", {{"requestId", requestId}, {"chosenHollowgate", to}}}});
    };
    // The server now holding the join: a new copy of it in its inbox.
    auto holder = [&](const std::vector<std::string>& candidates) -> std::string {
        // Polls the candidates for up to 200 rounds with 0.1 s waits, skipping types 1 to 3, until
        // one receives a type 12 copy with this requestId.
        for (int round = 0; round < 200; ++round) {
            for (const std::string& id : candidates) {
                const json got = peer({{"cmd", "expect"}, {"id", id}, {"skip", {1, 2, 3}}, {"timeout", 0.1}});
                if (got["ok"] == true && got["type"] == 12 && got["fields"]["requestId"] == requestId)
                    return id;
            }
        }
        return "";
    };
    // By name to the second server, the whole join copied.
    redirect("cs", cs2);
    record = expectRecord(12, "cs2");
    EXPECT_EQ(record["requestId"], requestId);
    EXPECT_EQ(record["displayName"], "D");
    EXPECT_EQ(record["userAgentString"], "UA");
    EXPECT_EQ(record["uri"], "room");
    // An empty name lets the H2L service choose an established connection.
    redirect("cs2", "");
    // With an empty target the gateway chooses, so both connections are checked.
    std::string at = holder({"cs", "cs2"});
    ASSERT_FALSE(at.empty());
    // Three more by name: five in all.
    for (int i = 0; i < 3; ++i) {
        const std::string next = at == "cs" ? "cs2" : "cs";
        // The target is named by identifier: CS_ID for cs, the cs2 identifier for cs2.
        redirect(at, next == "cs" ? CS_ID : cs2);
        ASSERT_EQ(holder({next}), next) << i;
        at = next;
    }
    // The sixth is refused.
    redirect(at, at == "cs" ? cs2 : CS_ID);
    const Http answer = finish(pending);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "Cannot forward guest join request");
}

TEST_F(BrowserApi, ForwardingLimitsAndTheAuthorizationStep)
{
    const std::string token = signIn();
    const std::string guestToken = sign({{"guest", true}});
    // A 63488-byte body, which the gateway answers with 413.
    writeFile(dir.file("big.bin"), std::string(63488, 'b'));
    struct Case
    {
        std::string arguments;
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {"", "/api/svc/items", 401, "No verifiable identity provided"},
        {bearer(guestToken), "/api/svc/items", 401, "No verifiable identity provided"},
        {bearer(token) + " -X POST -H 'Content-Type: " + std::string(65, 't') + "' --data-binary x", "/api/svc", 413,
         "Payload Too Large"},
        {bearer(token) + " -X POST --data-binary @" + dir.file("big.bin"), "/api/svc", 413, "Payload Too Large"},
        {bearer(token), "/api/svc/" + std::string(196, 'p'), 414, "URI Too Long"},
        {bearer(token) + " -H 'Authorizing-URI: /api/" + std::string(200, 'a') + "'", "/api/svc", 431,
         "Authorizing-uri too long"},
        // A registered name equal to one of our own APIs does not take it.
        {"", "/api/bridge/nothing", 404, ""},
    };
    // The peer registers svc, bridge and check. Registering bridge must not take over /api/bridge,
    // which stays the gateway's own API.
    ASSERT_EQ(peer.send(31, {{"authentication", true}, {"conferencing", true}, {"services", {"svc", "bridge", "check"}}})["ok"],
              true);
    for (const Case& c : cases) {
        const Http answer = http(c.arguments, c.path);
        EXPECT_EQ(answer.status, c.status) << c.path;
        if (!c.body.empty())
            EXPECT_EQ(answer.body, c.body) << c.path;
    }
    // The gateway's own bridge API still answers a signed-in user.
    EXPECT_EQ(http(bearer(token), "/api/bridge/info").status, 200);

    // A 600-byte query is left out; the request still goes.
    Pending pending = start(bearer(token), "/api/svc/items?" + std::string(600, 'q'));
    json record = expectRecord(7);
    EXPECT_EQ(record["uri"], "/svc/items");
    EXPECT_EQ(record["queryString"], "");
    peer.send(8, {{"requestId", record["requestId"]}, {"responseCode", 204}});
    EXPECT_EQ(finish(pending).status, 204);

    // With an authorizer: its 200 lets the request go, anything else is the answer.
    const std::string authorized = bearer(token) + " -H 'Authorizing-URI: /api/check/svc' -X PUT "
                                                    "-H 'Content-Type: text/plain' --data-binary payload";
    pending = start(authorized, "/api/svc/items");
    record = expectRecord(7);
    EXPECT_EQ(record["uri"], "/check/svc");
    EXPECT_EQ(record["method"], 1);
    EXPECT_EQ(record["body"], "");
    EXPECT_EQ(record["username"], "alice");
    peer.send(8, {{"requestId", record["requestId"]}, {"responseCode", 200}, {"body", "ok"}});
    record = expectRecord(7);
    EXPECT_EQ(record["uri"], "/svc/items");
    EXPECT_EQ(record["method"], 8);
    EXPECT_EQ(record["body"], "payload");
    EXPECT_EQ(record["contentType"], "text/plain");
    EXPECT_EQ(record["authorizationUri"], "/check/svc");
    peer.send(8, {{"requestId", record["requestId"]}, {"responseCode", 201}, {"body", "made"}});
    Http answer = finish(pending);
    EXPECT_EQ(answer.status, 201);
    EXPECT_EQ(answer.body, "made");

    // Any authorizer answer other than 200 reaches curl unchanged and ends the request.
    pending = start(authorized, "/api/svc/items");
    record = expectRecord(7);
    peer.send(8, {{"requestId", record["requestId"]}, {"responseCode", 403}, {"contentType", "text/x-no"},
                  {"body", "forbidden here"}});
    answer = finish(pending);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.header("Content-Type"), "text/x-no");
    EXPECT_EQ(answer.body, "forbidden here");

    // Authorized, but no server offers the target service any more.
    pending = start(authorized, "/api/svc/items");
    record = expectRecord(7);
    ASSERT_EQ(peer.send(31, {{"authentication", true}, {"conferencing", true}, {"services", {"check"}}})["ok"], true);
    ASSERT_TRUE(waitFor([&] {
        return get("/api/bridge/hollowgates").second.find("\"svc\"") == std::string::npos;
    }));
    peer.send(8, {{"requestId", record["requestId"]}, {"responseCode", 200}});
    answer = finish(pending);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "Internal service error");

    // The user portal off: 404 for signed-in users, 401 still first without a token.
    pushPublic({{"userPortalEnabled", false}});
    answer = http(bearer(token), "/api/svc/items");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "Feature not enabled");
    EXPECT_EQ(http("", "/api/svc/items").status, 401);
}

TEST_F(BrowserApi, SignInAnswersAndTracing)
{
    // An empty jwt in the reply means the sign-in failed: 401 with an empty body.
    Pending pending = start(postJson(R"({"username":"alice","password":"wrong"})"), "/api/auth");
    json record = expectRecord(4);
    peer.send(5, {{"requestId", record["requestId"]}, {"jwt", ""}});
    Http answer = finish(pending);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, "");

    struct Case
    {
        std::string arguments;
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {postJson("{}"), "/api/auth", 400, "Request missing username/password"},
        {postJson(R"({"username":"a","password":")" + std::string(201, 'p') + R"("})"), "/api/auth", 400,
         "Username/password too long"},
        {"", "/api/auth", 405, "Method not allowed"},
        {postJson("{}"), "/api/auth/other", 404, ""},
        {postJson("{}"), "/api/auth/sso/tokenRequest", 403, "Feature not enabled"},
        {postJson("{}"), "/api/auth/sso/idpResponse", 403, "Feature not enabled"},
        {"-X DELETE", "/api/session", 401, "No verifiable identity provided"},
        {"-X DELETE " + bearer(sign({{"guest", true}})), "/api/session", 401, "No verifiable identity provided"},
    };
    // These refusals come from the gateway itself, so no peer answer is needed.
    for (const Case& c : cases) {
        answer = http(c.arguments, c.path);
        EXPECT_EQ(answer.status, c.status) << c.path;
        if (!c.body.empty())
            EXPECT_EQ(answer.body, c.body) << c.path;
    }
    // A traced refusal still carries its tracing header.
    answer = http(postJson(R"({"trace":true})"), "/api/auth");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.header("Zul_Trace").rfind("Tracing:", 0), 0u) << answer.headers;

    // With both switches off, sign-in is treated as a disabled feature.
    pushPublic({{"userPortalEnabled", false}, {"allowGuestJoinSignIn", false}});
    answer = http(postJson(R"({"username":"a","password":"p"})"), "/api/auth");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "Feature not enabled");
}
