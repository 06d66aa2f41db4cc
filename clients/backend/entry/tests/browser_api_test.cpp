// The browser API end to end: curl through nginx to lanthorne3, forwarded
// over H2L to a scripted conference server whose replies curl sees.
#include <gtest/gtest.h>

#include "clients/backend/entry/tests/conference_server_fixture.h"

using namespace lanthorne_test;

namespace {

// The peer reports byte fields as Latin-1 text, which arrives here as UTF-8.
std::string latin1(const std::string& utf8)
{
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
    const std::string hex = hexOf(bytes);
    if (hex.size() != 32)
        return "";
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string bearer(const std::string& token)
{
    return "-H 'Authorization: Bearer " + token + "'";
}

std::string postJson(const std::string& body)
{
    return "-X POST -H 'Content-Type: application/json' --data-binary '" + body + "'";
}

class BrowserApi : public WithConferenceServer
{
protected:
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
    ASSERT_EQ(latin1(tracing).size(), 16u);
    ASSERT_NE(hexOf(tracing), std::string(32, '0'));
    const std::string token = sign();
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
    EXPECT_EQ(record["numericId"], "");
    EXPECT_EQ(record["passcodeProvided"], false);
    const std::string participant = "5a5a5a5a-1111-2222-3333-444444444444";
    const std::string joinToken = sign({{"participantGuid", participant}, {"guest", true}});
    const json turn = json::array({{{"address", "turn1.example"}, {"tcpPort", 443}, {"udpPort", 3478},
                                    {"username", "u1"}, {"password", "p1"}},
                                   {{"address", "10.0.0.2"}, {"tcpPort", 0}, {"udpPort", 3479},
                                    {"username", "u2"}, {"password", "p\"2"}}});
    peer.send(10, {{"requestId", record["requestId"]}, {"jwt", joinToken}, {"turnServers", turn}});
    answer = finish(pending);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"jwt\":\"" + joinToken +
                               "\",\"turnServers\":[{\"address\":\"turn1.example\",\"password\":\"p1\",\"tcpPort\":443,"
                               "\"udpPort\":3478,\"username\":\"u1\"},{\"address\":\"10.0.0.2\",\"password\":"
                               "\"p\\\"2\",\"tcpPort\":0,\"udpPort\":3479,\"username\":\"u2\"}]}");
    EXPECT_EQ(answer.header("Zul_Trace"), "Join call:" + participant);

    // ...and its failure, passed through.
    pending = start(postJson(R"({"displayName":"Dee","userAgent":"UA","numericId":"42"})"), "/api/join");
    record = expectRecord(12);
    EXPECT_EQ(record["numericId"], "42");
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
    EXPECT_EQ(answer.body, "{\"name\":\"R\xc3\xa9union\",\"numericId\":\"42\",\"passcode\":\"\",\"passcodeOptional\":"
                           "false,\"uri\":\"room@example\"}");
    pending = start(postJson(R"({"uri":"nowhere"})"), "/api/lookup");
    record = expectRecord(19);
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
    peer.send(37, {{"invalidatedJwtIds", {{{"hex", replaceAll(jti, "-", "")}}}}});
    EXPECT_TRUE(waitFor([&] { return http(bearer(token), "/api/configuration/authenticated").status == 401; }));
}
