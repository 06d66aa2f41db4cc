/*
 * Tests ForwardingJoinCallHandler, which checks a POST /api/join body against the pushed
 * configuration flags. It then hands a guest, visitor or member join to the conference-server
 * connection and leaves the request parked. Each test pushes the flags it needs; cs records the
 * forwarded join and its kind, and setting cs->accept to false makes forwarding fail. Anonymous
 * callers make guest joins, while callers with a username make visitor joins, or member joins when
 * "guid" is a string.
 */
#include "clients/backend/fastcgi/join_api.h"

#include "clients/backend/fastcgi/tests/api_fixture.h"

using namespace Client::Backend;
using namespace Client::Backend::Testing;
using H2LProtocol::L2H::GuestJoinRequest;
using H2LProtocol::L2H::MemberJoinRequest;
using H2LProtocol::L2H::VisitorJoinRequest;

namespace {

// Turns on every flag the handler consults, so each optional field of a guest join is read.
const char* const ALL_ON = R"({"allowUnauthenticatedGuests":true,"resolveVestryUris":true,"allowSecrets":true,
    "resolveVestryCallIds":true,"allowPasscodes":true})";

class JoinApi : public ApiTest
{
protected:
    ::FastCgi::Response post(const std::string& body, const Identity& identity = {}, bool* complete = nullptr)
    {
        return run(handler, makeRequest("POST", {"join"}, body, identity), complete);
    }
    Client::Backend::FastCgi::ForwardingJoinCallHandler handler;
};

// A name of n bytes: 200 is accepted, while 201 is over the limit for display names, user agents,
// URIs and usernames.
std::string name(size_t n)
{
    return std::string(n, 'n');
}

} // namespace

TEST_F(JoinApi, GuestAnswersFollowTheChecksInOrder)
{
    // Cases follow the handler's order of checks: body present, parses, feature on, required
    // strings present, lengths, meeting named once, field types, then secret and passcode
    // exclusivity. Empty strings for both uri and numericId count as neither, so that case names
    // no meeting.
    struct Case
    {
        std::string flags;
        std::string body;
        int status;
        const char* text;
    } cases[] = {
        {ALL_ON, "", 400, "No request data"},
        {ALL_ON, "{nope", 400, "Could not parse request"},
        {ALL_ON, "{} // comment", 400, "Could not parse request"},
        {"{}", R"({"displayName":"a","userAgent":"b","uri":"x"})", 404, "Feature not enabled"},
        {ALL_ON, "{}", 400, "Join missing displayName and/or userAgent"},
        {ALL_ON, R"({"displayName":5,"userAgent":"b","uri":"x"})", 400, "Join missing displayName and/or userAgent"},
        {ALL_ON, R"({"displayName":")" + name(201) + R"(","userAgent":"b","uri":"x"})", 400,
         "User agent or display name too long"},
        {ALL_ON, R"({"displayName":"a","userAgent":")" + name(201) + R"(","uri":"x"})", 400,
         "User agent or display name too long"},
        // The uri flag off: "uri" is never read, so no meeting is named.
        {R"({"allowUnauthenticatedGuests":true,"resolveVestryCallIds":true})",
         R"({"displayName":"a","userAgent":"b","uri":"x"})", 400, "Join requires exactly one of uri and numericId"},
        {ALL_ON, R"({"displayName":"a","userAgent":"b"})", 400, "Join requires exactly one of uri and numericId"},
        {ALL_ON, R"({"displayName":"a","userAgent":"b","uri":"x","numericId":"12"})", 400,
         "Join requires exactly one of uri and numericId"},
        {ALL_ON, R"({"displayName":"a","userAgent":"b","uri":"","numericId":""})", 400,
         "Join requires exactly one of uri and numericId"},
        {ALL_ON, R"({"displayName":"a","userAgent":"b","numericId":"12a4"})", 400, "Join parameter invalid"},
        {ALL_ON, R"({"displayName":"a","userAgent":"b","numericId":1234})", 400, "Join parameter invalid"},
        {ALL_ON, R"({"displayName":"a","userAgent":"b","uri":null})", 400, "Join parameter invalid"},
        {ALL_ON, R"({"displayName":"a","userAgent":"b","uri":"x","secret":7})", 400, "Join parameter invalid"},
        {ALL_ON, R"({"displayName":"a","userAgent":"b","uri":")" + name(201) + R"("})", 400,
         "Join parameter invalid"},
        {ALL_ON, R"({"displayName":"a","userAgent":"b","uri":"x","secret":"s","passcode":"1"})", 400,
         "Join requires at most one of secret and passcode"},
    };
    for (const Case& c : cases) {
        push(c.flags);
        const ::FastCgi::Response response = post(c.body);
        EXPECT_EQ(response.code, c.status) << c.body;
        EXPECT_EQ(response.body, c.text) << c.body;
        EXPECT_EQ(response.contentType, "text/plain; charset=utf-8");
        // No refused body ever reaches the connection.
        EXPECT_FALSE(cs->join) << c.body;
    }
}

TEST_F(JoinApi, NoConfigurationOrNoServerTakingIt)
{
    ::FastCgi::Response response = post(R"({"displayName":"a","userAgent":"b","uri":"x"})");
    // With no configuration pushed yet, the answer is 503 before any field of the body is checked.
    EXPECT_EQ(response.code, 503);
    EXPECT_EQ(response.body, "Configuration not yet received");

    push(ALL_ON);
    // With forwarding refused, each join kind reports its own 503 text.
    cs->accept = false;
    struct Case
    {
        Identity identity;
        std::string body;
        const char* text;
    } cases[] = {
        {{}, R"({"displayName":"a","userAgent":"b","uri":"x"})", "Cannot forward guest join request"},
        {signedIn("bob"), R"({"userAgent":"b","uri":"x"})", "Cannot forward visitor join request"},
        {signedIn("bob"), R"({"userAgent":"b","guid":"0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a60"})",
         "Cannot forward member join request"},
    };
    for (const Case& c : cases) {
        response = post(c.body, c.identity);
        EXPECT_EQ(response.code, 503);
        EXPECT_EQ(response.body, c.text);
    }
}

TEST_F(JoinApi, GuestJoinForwardedWithItsFields)
{
    push(ALL_ON);
    bool complete = true;
    // 200 bytes pass; the NUL ends the JSON text.
    std::string body = R"({"displayName":")" + name(200) + R"(","userAgent":"UA","numericId":"1234","passcode":""})";
    // The bytes after the NUL are never parsed, so this body still succeeds.
    body += std::string(1, '\0') + "garbage";
    const ::FastCgi::Response response = post(body, {}, &complete);
    // Forwarded: the handler returns false and leaves code 0 until the conference server replies.
    EXPECT_FALSE(complete);
    EXPECT_EQ(response.code, 0);
    ASSERT_TRUE(cs->join);
    EXPECT_EQ(cs->joinKind, "GUEST_JOIN");
    const auto* guest = dynamic_cast<GuestJoinRequest*>(cs->join.get());
    ASSERT_TRUE(guest);
    EXPECT_EQ(guest->getRequestId(), 77u);
    EXPECT_EQ(guest->getDisplayName(), name(200));
    EXPECT_EQ(guest->getUserAgentString(), "UA");
    EXPECT_EQ(guest->getNumericId(), "1234");
    // Only numericId was given, so the uri stays empty.
    EXPECT_EQ(guest->getUri(), "");
    // An empty passcode is provided, and does not clash with a secret.
    EXPECT_TRUE(guest->getPasscodeProvided());
    EXPECT_EQ(guest->getPasscode(), "");
    EXPECT_TRUE(zq_guid_null(&guest->getTracingGuid()));

    // A number as passcode counts as absent; secret with an empty passcode passes.
    cs->join.reset();
    // A numeric passcode is not a string and counts as absent, which leaves the secret as the only
    // one of the pair.
    post(R"({"displayName":"a","userAgent":"b","uri":"room","passcode":1234,"secret":"s"})");
    ASSERT_TRUE(cs->join);
    guest = dynamic_cast<GuestJoinRequest*>(cs->join.get());
    EXPECT_FALSE(guest->getPasscodeProvided());
    EXPECT_EQ(guest->getSecret(), "s");
    EXPECT_EQ(guest->getUri(), "room");

    // Flags off: the secret and passcode are not read at all.
    push(R"({"allowUnauthenticatedGuests":true,"resolveVestryUris":true})");
    cs->join.reset();
    post(R"({"displayName":"a","userAgent":"b","uri":"room","passcode":"1","secret":"s","numericId":"5"})");
    ASSERT_TRUE(cs->join);
    guest = dynamic_cast<GuestJoinRequest*>(cs->join.get());
    EXPECT_FALSE(guest->getPasscodeProvided());
    EXPECT_EQ(guest->getSecret(), "");
    EXPECT_EQ(guest->getNumericId(), "");
}

TEST_F(JoinApi, GuestTraceIsABooleanAndItsHeaderComesWithTheReply)
{
    push(ALL_ON);
    ::FastCgi::Response response = post(R"({"displayName":"a","userAgent":"b","uri":"x","trace":"true"})");
    // The string "true" is not the boolean true, so there is no trace GUID and no traced log line.
    ASSERT_TRUE(cs->join);
    EXPECT_TRUE(zq_guid_null(&cs->join->getTracingGuid()));
    EXPECT_FALSE(logged("New guest join call request"));

    cs->join.reset();
    response = post(R"({"displayName":"a","userAgent":"b","uri":"x","trace":true})");
    ASSERT_TRUE(cs->join);
    const ZqGuid tracing = cs->join->getTracingGuid();
    ASSERT_FALSE(zq_guid_null(&tracing));
    EXPECT_TRUE(logged("[" + zq_guid_to_std_string(&tracing) + "] New guest join call request from 192.0.2.7:40123"));
    // The trace shows in the log, but the parked response carries no Zul_Trace header; the header
    // comes with the conference server's reply.
    EXPECT_EQ(traceHeader(response), "");
}

TEST_F(JoinApi, SignedInUsersMakeVisitorOrMemberJoins)
{
    push(ALL_ON);
    Identity bob = signedIn("bob");
    bob.traced = true;
    // "guid" not a string: a visitor join.
    ::FastCgi::Response response = post(R"({"guid":5,"userAgent":"UA","uri":"room"})", bob);
    // A "guid" that is not a string counts as absent, so bob makes a visitor join.
    EXPECT_EQ(cs->joinKind, "VISITOR_JOIN");
    const auto* visitor = dynamic_cast<VisitorJoinRequest*>(cs->join.get());
    ASSERT_TRUE(visitor);
    EXPECT_EQ(visitor->getUsername(), "bob");
    EXPECT_EQ(visitor->getUri(), "room");
    EXPECT_FALSE(zq_guid_null(&visitor->getTracingGuid()));
    // bob.traced gave the request a trace GUID; the join carries it, and the parked response
    // already echoes it.
    EXPECT_EQ(traceHeader(response), "Tracing:" + zq_guid_to_std_string(&visitor->getTracingGuid()));
    EXPECT_TRUE(logged("New join call request from 192.0.2.7:40123, session: aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"));

    cs->join.reset();
    // A guid string makes a member join; it is stored parsed, so it reads back in lower case.
    post(R"({"guid":"0C4B8A5E-6F3D-4E21-9A7B-2D5C8E1F3A60","userAgent":"UA","uri":"ignored"})", signedIn("bob"));
    EXPECT_EQ(cs->joinKind, "MEMBER_JOIN");
    const auto* member = dynamic_cast<MemberJoinRequest*>(cs->join.get());
    ASSERT_TRUE(member);
    EXPECT_EQ(zq_guid_to_std_string(&member->getGuid()), "0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a60");
    EXPECT_EQ(member->getUsername(), "bob");
    EXPECT_EQ(member->getUserAgentString(), "UA");

    // A guest-token holder with a verified subject still joins under it.
    cs->join.reset();
    // A guest token that carries a username still joins as a visitor under that name.
    post(R"({"userAgent":"UA","numericId":"42"})", signedIn("carol", true));
    EXPECT_EQ(cs->joinKind, "VISITOR_JOIN");

    struct Case
    {
        std::string user;
        std::string body;
        int status;
        const char* text;
    } refused[] = {
        {"bob", R"({"uri":"x"})", 400, "Member join missing userAgent"},
        {"bob", R"({"guid":"0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a60"})", 400, "Member join missing userAgent"},
        {"bob", R"({"userAgent":")" + name(201) + R"(","uri":"x"})", 400, "User agent too long"},
        {"bob", R"({"userAgent":")" + name(201) + R"(","guid":"0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a60"})", 400,
         "User agent too long"},
        {"bob", R"({"userAgent":"UA","guid":"not-a-guid"})", 400, "Join parameter invalid"},
        {"bob", R"({"userAgent":"UA"})", 400, "Join requires exactly one of uri and numericId"},
        {name(201), R"({"userAgent":"UA","uri":"x"})", 401, "Bad verifiable identity provided"},
        {name(201), R"({"userAgent":"UA","guid":"0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a60"})", 401,
         "Bad verifiable identity provided"},
    };
    // Visitor and member refusals: a missing or overlong user agent, a bad guid, no meeting named,
    // and a username over 200 bytes, which answers 401.
    for (const Case& c : refused) {
        cs->join.reset();
        response = post(c.body, signedIn(c.user));
        EXPECT_EQ(response.code, c.status) << c.body;
        EXPECT_EQ(response.body, c.text) << c.body;
        EXPECT_FALSE(cs->join);
    }
}

TEST_F(JoinApi, OnlyPostOnTheExactPath)
{
    push(ALL_ON);
    ::FastCgi::Response response = run(handler, makeRequest("PUT", {"join"}, "{}"));
    EXPECT_EQ(response.code, 405);
    EXPECT_EQ(response.body, "Method not allowed");
    EXPECT_FALSE(handler.handlesThisRequest(makeRequest("POST", {"join", "x"}, "{}")));
}
