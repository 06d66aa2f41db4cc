/*
 * Drives the conference lookup and API forwarding handlers through the shared ApiTest fixture,
 * which builds FastCGI requests, runs them through a handler and exposes the recording connection
 * as cs. Each test sends a request and then checks one of two things: the status and text of the
 * immediate answer, or the message the handler passed to cs. The accept flag on cs decides whether
 * that send is reported as succeeding. Configuration is pushed as JSON before the requests that
 * need it. ForwardingApi pushes one with userPortalEnabled set in SetUp, so its tests start with
 * forwarding switched on.
 */
#include "clients/backend/fastcgi/lookup_forwarding_api.h"

#include "clients/backend/fastcgi/tests/api_fixture.h"

using namespace Client::Backend;
using namespace Client::Backend::Testing;

namespace {

class LookupApi : public ApiTest
{
protected:
    ::FastCgi::Response post(const std::string& body, const Identity& identity = {})
    {
        // Every body goes as a POST to the lookup path. The identity defaults to an empty one,
        // which the forwarding tests show counts as no verifiable identity.
        return run(handler, makeRequest("POST", {"lookup"}, body, identity));
    }
    Client::Backend::FastCgi::ConferenceLookupApiHandler handler;
};

class ForwardingApi : public ApiTest
{
protected:
    // Marks svc as a seen service and switches the user portal on, so a signed-in request to svc
    // passes every check unless a test undoes one of them.
    void SetUp() override
    {
        ApiTest::SetUp();
        cs->services = {"svc"};
        push(R"({"userPortalEnabled":true})");
    }
    ::FastCgi::Request request(const std::string& method, std::vector<std::string> tokens, const Identity& identity,
                               std::string body = "", std::string contentType = "", std::string query = "")
    {
        ::FastCgi::Request r = makeRequest(method, std::move(tokens), std::move(body), identity);
        // Content type and query string are set after makeRequest, which takes neither. Refusals
        // uses them to test their length limits.
        r.m_contentType = std::move(contentType);
        r.m_queryString = std::move(query);
        return r;
    }
    Client::Backend::FastCgi::ForwardingApiHandler handler;
};

} // namespace

TEST_F(LookupApi, Answers)
{
    // Before any configuration is pushed, even a well-formed lookup gets 503.
    EXPECT_EQ(post(R"({"uri":"x"})").code, 503);
    // An empty configuration is enough for lookups. Forwarding also needs userPortalEnabled, as
    // Refusals shows with the same push.
    push("{}");
    // Each case is refused with 400 and nothing reaches the connection. A non-string uri counts as
    // missing, a numeric id holding a non-digit such as "1x" is invalid, and a 201-character uri
    // or secret is over the limit.
    struct Case
    {
        std::string body;
        int status;
        const char* text;
    } cases[] = {
        {"", 400, "No request data"},
        {"[1,", 400, "Could not parse request"},
        {R"({"uri":"x","numericId":"1"})", 400, "You cannot supply both numeric id and uri"},
        {R"({"uri":5})", 400, "No numeric id or uri provided"},
        {"{}", 400, "No numeric id or uri provided"},
        {R"({"numericId":"1x"})", 400, "Invalid Conference Lookup request"},
        {R"({"uri":")" + std::string(201, 'u') + R"("})", 400, "Invalid Conference Lookup request"},
        {R"({"uri":"x","secret":")" + std::string(201, 's') + R"("})", 400, "Invalid Conference Lookup request"},
    };
    for (const Case& c : cases) {
        const ::FastCgi::Response response = post(c.body);
        EXPECT_EQ(response.code, c.status) << c.body;
        EXPECT_EQ(response.body, c.text) << c.body;
        EXPECT_FALSE(cs->lookup);
    }
    // With the connection reporting the send as failed, a well-formed lookup turns into 503 with
    // its own text.
    cs->accept = false;
    const ::FastCgi::Response response = post(R"({"uri":"x"})");
    EXPECT_EQ(response.code, 503);
    EXPECT_EQ(response.body, "Can't forward Conference Lookup request");
    // An unknown method gets 405 even with a parseable body.
    EXPECT_EQ(run(handler, makeRequest("FOO", {"lookup"}, "{}")).code, 405);
}

TEST_F(LookupApi, ForwardedWithWhatWasGiven)
{
    push("{}");
    // A number as uri counts as absent: a lookup by numeric id, passcode and secret both kept.
    ::FastCgi::Response response = post(R"({"uri":5,"numericId":"42","passcode":"","secret":"s"})");
    // An accepted lookup leaves the immediate response without a status code.
    EXPECT_EQ(response.code, 0);
    ASSERT_TRUE(cs->lookup);
    EXPECT_EQ(cs->lookup->getRequestId(), 77u);
    EXPECT_EQ(cs->lookup->getNumericId(), "42");
    EXPECT_EQ(cs->lookup->getUri(), "");
    // An empty passcode string still counts as provided.
    EXPECT_TRUE(cs->lookup->getPasscodeProvided());
    EXPECT_EQ(cs->lookup->getSecret(), "s");
    EXPECT_EQ(cs->lookup->getUsername(), "");
    // With no trace in the body and no traced token, the tracing guid stays null.
    EXPECT_TRUE(zq_guid_null(&cs->lookup->getTracingGuid()));

    cs->lookup.reset();
    // Signing in puts the username on the message. "trace":true in the body makes a guid, echoed
    // in the response's trace header, and the log names the client's address and port.
    response = post(R"({"uri":"room","trace":true})", signedIn("bob"));
    ASSERT_TRUE(cs->lookup);
    EXPECT_EQ(cs->lookup->getUsername(), "bob");
    const ZqGuid tracing = cs->lookup->getTracingGuid();
    ASSERT_FALSE(zq_guid_null(&tracing));
    EXPECT_EQ(traceHeader(response), "Tracing:" + zq_guid_to_std_string(&tracing));
    EXPECT_TRUE(logged("] New conference lookup request from 192.0.2.7:40123"));

    // A token's tracing wins over the body's.
    Identity traced = signedIn("bob");
    traced.traced = true;
    cs->lookup.reset();
    response = post(R"({"uri":"room","trace":true})", traced);
    ASSERT_TRUE(cs->lookup);
    EXPECT_EQ(traceHeader(response), "Tracing:" + zq_guid_to_std_string(&cs->lookup->getTracingGuid()));
    // With a traced token, the log names the session instead of the client address.
    EXPECT_TRUE(logged("New conference lookup request from session aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"));
}

TEST_F(ForwardingApi, TakesOnlyRegisteredServicesThatAreNotOurOwnApis)
{
    // Being seen is not enough: names of the backend's own APIs are refused even when listed as
    // services, matching is case-sensitive, and a request with no path tokens is never taken.
    cs->services = {"svc", "auth", "join", "session", "lookup", "bridge", "v1", "configuration"};
    EXPECT_TRUE(handler.handlesThisRequest(request("GET", {"svc"}, {})));
    EXPECT_TRUE(handler.handlesThisRequest(request("GET", {"svc", "a", "b"}, {})));
    for (const char* fixed : {"auth", "join", "session", "lookup", "bridge", "v1", "configuration"})
        EXPECT_FALSE(handler.handlesThisRequest(request("POST", {fixed}, {}))) << fixed;
    EXPECT_FALSE(handler.handlesThisRequest(request("GET", {"other"}, {})));
    EXPECT_FALSE(handler.handlesThisRequest(request("GET", {}, {})));
    EXPECT_FALSE(handler.handlesThisRequest(request("GET", {"Svc"}, {})));
}

TEST_F(ForwardingApi, ForwardsTheRequestAsAnApiRequest)
{
    Identity bob = signedIn("bob");
    // authorizingUri on the identity is carried through as the message's authorization uri.
    bob.authorizingUri = "/svc/check";
    bool complete = true;
    // run gets a completion flag and request id 9. The handler sets the flag false after
    // forwarding, and the id ends up on the message.
    const ::FastCgi::Response response =
        run(handler, request("GET", {"svc", "items"}, bob, "", "", "x=1"), &complete, 9);
    EXPECT_FALSE(complete);
    ASSERT_TRUE(cs->api);
    EXPECT_EQ(cs->apiService, "svc");
    EXPECT_EQ(cs->api->getRequestId(), 9u);
    EXPECT_EQ(cs->api->getRequestMethod(), ZqHttpMethod::HTTP_METHOD_GET);
    // The request uri is rebuilt from the path tokens as /svc/items. The query string travels in
    // its own field.
    EXPECT_EQ(cs->api->getRequestUri(), "/svc/items");
    EXPECT_EQ(cs->api->getRequestQueryString(), "x=1");
    EXPECT_EQ(cs->api->getUsername(), "bob");
    EXPECT_EQ(cs->api->getAuthorizationUri(), "/svc/check");

    // Each of these six methods maps to its protocol value and carries the body and content type.
    // TRACE and unknown methods are refused, as shown in Refusals.
    struct Method
    {
        const char* text;
        ZqHttpMethod::HttpMethod value;
    } methods[] = {{"HEAD", ZqHttpMethod::HTTP_METHOD_HEAD},       {"POST", ZqHttpMethod::HTTP_METHOD_POST},
                   {"PUT", ZqHttpMethod::HTTP_METHOD_PUT},         {"DELETE", ZqHttpMethod::HTTP_METHOD_DELETE},
                   {"OPTIONS", ZqHttpMethod::HTTP_METHOD_OPTIONS}, {"PATCH", ZqHttpMethod::HTTP_METHOD_PATCH}};
    for (const Method& m : methods) {
        cs->api.reset();
        run(handler, request(m.text, {"svc"}, signedIn("bob"), "{\"a\":1}", "application/json"));
        ASSERT_TRUE(cs->api) << m.text;
        EXPECT_EQ(cs->api->getRequestMethod(), m.value);
        EXPECT_EQ(cs->api->getRequestBody(), "{\"a\":1}");
        EXPECT_EQ(cs->api->getRequestContentType(), "application/json");
        // An identity without authorizingUri leaves the authorization uri empty.
        EXPECT_EQ(cs->api->getAuthorizationUri(), "");
    }

    // An over-long query is left out; the request still goes.
    cs->api.reset();
    Identity traced = signedIn("bob");
    traced.traced = true;
    run(handler, request("GET", {"svc"}, traced, "", "", std::string(600, 'q')));
    ASSERT_TRUE(cs->api);
    EXPECT_EQ(cs->api->getRequestQueryString(), "");
    EXPECT_TRUE(logged("Ignoring Query string, which is too long (600)"));
    // The traced token alone gives the forwarded message a tracing guid.
    EXPECT_FALSE(zq_guid_null(&cs->api->getTracingGuid()));
}

TEST_F(ForwardingApi, Refusals)
{
    Identity longAuthorizer = signedIn("bob");
    longAuthorizer.authorizingUri = "/" + std::string(200, 'a');
    struct Case
    {
        ::FastCgi::Request request;
        int status;
        const char* text;
    };
    // Each case fails exactly one check and must be refused before anything is handed to the
    // connection.
    std::vector<Case> cases;
    cases.push_back({request("GET", {"svc"}, {}), 401, "No verifiable identity provided"});
    // A verified guest token has a subject but no verifiable identity.
    cases.push_back({request("GET", {"svc"}, signedIn("guest", true)), 401, "No verifiable identity provided"});
    // A 201-byte username is refused as a bad identity rather than a missing one.
    cases.push_back({request("GET", {"svc"}, signedIn(std::string(201, 'b'))), 401, "Bad verifiable identity provided"});
    // The rebuilt uri "/svc/" plus 196 bytes is 201 bytes, one past the limit the passing request
    // below meets.
    cases.push_back({request("GET", {"svc", std::string(196, 'p')}, signedIn("bob")), 414, "URI Too Long"});
    cases.push_back({request("FOO", {"svc"}, signedIn("bob")), 405, "Method not allowed"});
    cases.push_back({request("TRACE", {"svc"}, signedIn("bob")), 405, "Method not allowed"});
    // A 65-byte content type is refused even with an empty body. The body length is checked
    // separately in the next case.
    cases.push_back({request("POST", {"svc"}, signedIn("bob"), "", std::string(65, 't')), 413, "Payload Too Large"});
    cases.push_back({request("POST", {"svc"}, signedIn("bob"), std::string(63488, 'b')), 413, "Payload Too Large"});
    // "/" plus 200 bytes makes a 201-byte authorizing uri, refused with 431.
    cases.push_back({request("GET", {"svc"}, longAuthorizer), 431, "Authorizing-uri too long"});
    for (const Case& c : cases) {
        const ::FastCgi::Response response = run(handler, c.request);
        EXPECT_EQ(response.code, c.status) << c.text;
        EXPECT_EQ(response.body, c.text);
        EXPECT_FALSE(cs->api) << c.text;
    }
    // The limits themselves pass: a 200-byte path, a 64-byte type, a 63487-byte body.
    run(handler, request("POST", {"svc", std::string(195, 'p')}, signedIn("bob"), std::string(63487, 'b'),
                         std::string(64, 't')));
    EXPECT_TRUE(cs->api);

    // Once every check passes, a send that the connection reports as failed becomes 503.
    cs->accept = false;
    ::FastCgi::Response response = run(handler, request("GET", {"svc"}, signedIn("bob")));
    EXPECT_EQ(response.code, 503);
    EXPECT_EQ(response.body, "Can't forward API request");

    // Replacing the configuration with one lacking userPortalEnabled turns forwarding off, giving
    // 404.
    push("{}");
    response = run(handler, request("GET", {"svc"}, signedIn("bob")));
    EXPECT_EQ(response.code, 404);
    EXPECT_EQ(response.body, "Feature not enabled");
    // Without identity the 401 comes first.
    EXPECT_EQ(run(handler, request("GET", {"svc"}, {})).code, 401);
}
