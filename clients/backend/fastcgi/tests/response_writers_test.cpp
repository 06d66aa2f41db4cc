/*
 * Checks how FastCgiImpl turns each kind of conference-server reply into the FastCGI response it
 * writes for a parked request. SetUp hands the module a RecordingServer with ids 1 to 49 parked.
 * That server's sendResponse succeeds only for a parked id and unparks it, so each id can be
 * answered once. Tests build a reply with an id set, pass it with extra headers to
 * module.sendResponse, and read back the written status, content type, body and headers.
 */
#include "clients/backend/fastcgi/fastcgi_impl.h"

#include <map>

#include <gtest/gtest.h>

#include "clients/backend/configuration/configuration_impl.h"
#include "protocols/h2l/h2l_con_base/h2l_all_messages.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"

using namespace Client::Backend;

namespace {

// Records what would be written to each parked request.
class RecordingServer : public ::FastCgi::Server
{
public:
    // Only sendResponse and reprocess record anything. The other server calls are no-ops.
    bool start(boost::shared_ptr<async_network::AsyncService>, uint16_t, const IpAddress*) override { return true; }
    void addApiHandler(std::unique_ptr<::FastCgi::ApiHandler>) override {}
    std::string getConnectionDebug() override { return "{}"; }
    bool reprocess(uint32_t id) override
    {
        reprocessed.push_back(id);
        return true;
    }
    bool sendResponse(uint32_t id, const ::FastCgi::Response& response) override
    {
        if (parked.count(id) == 0)
            return false;
        parked.erase(id);
        written[id] = response;
        return true;
    }
    void setDebugInfo(uint32_t, const std::string&) override {}
    std::set<uint32_t> parked;
    std::map<uint32_t, ::FastCgi::Response> written;
    std::vector<uint32_t> reprocessed;
};

class Writers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server = std::make_shared<RecordingServer>();
        for (uint32_t id = 1; id < 50; ++id)
            server->parked.insert(id);
        module.useServerForTesting(server);
    }
    // LookupCarriesNonEmptyIvrNumbers sets the shared modules.configuration, and resetting it
    // keeps later tests from seeing that configuration.
    void TearDown() override { modules.configuration.reset(); }

    // Makes a default reply of the given kind carrying only the request id.
    template <class Record>
    std::unique_ptr<Record> reply(uint32_t id)
    {
        auto record = std::make_unique<Record>();
        record->setRequestId(id);
        return record;
    }

    std::shared_ptr<RecordingServer> server;
    Client::Backend::FastCgi::FastCgiImpl module;
};

} // namespace

TEST_F(Writers, CopiedRepliesPassThroughWithTracingMerged)
{
    auto api = reply<H2LProtocol::H2L::ApiResponse>(1);
    api->setResponseCode(418);
    api->setResponseContentType("");
    api->setResponseBody("");
    ZqGuid trace;
    zq_guid_generate(&trace);
    api->setTracingGuid(trace);
    // The incoming Zul_Trace value gets ", Tracing:<guid>" appended in place. Other headers pass
    // through in their order.
    ASSERT_TRUE(module.sendResponse(std::move(api), {{"Zul_Trace", "Auth:bob"}, {"X", "y"}}));
    const ::FastCgi::Response& written = server->written[1];
    EXPECT_EQ(written.code, 418);
    EXPECT_EQ(written.contentType, "");
    EXPECT_EQ(written.body, "");
    EXPECT_EQ(written.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Zul_Trace", "Auth:bob, Tracing:" + zq_guid_to_std_string(&trace)}, {"X", "y"}}));

    auto fail = reply<H2LProtocol::H2L::JoinFailResponse>(2);
    fail->setResponseCode(404);
    fail->setResponseBody("{\"reason\":\"x\"}");
    fail->setTracingGuid(trace);
    ASSERT_TRUE(module.sendResponse(std::move(fail), {}));
    EXPECT_EQ(server->written[2].code, 404);
    // A join failure is written as JSON. With no headers passed in, only the tracing header is
    // present.
    EXPECT_EQ(server->written[2].contentType, "application/json; charset=utf-8");
    EXPECT_EQ(server->written[2].headers.size(), 1u);

    // Answered once: a second reply for the same id finds nothing.
    EXPECT_FALSE(module.sendResponse(reply<H2LProtocol::H2L::ConferenceLookupFailure>(2), {}));
}

TEST_F(Writers, BuiltAnswers)
{
    auto signOut = reply<H2LProtocol::H2L::JwtInvalidationResponse>(3);
    signOut->setAnswer(true);
    ASSERT_TRUE(module.sendResponse(std::move(signOut), {}));
    EXPECT_EQ(server->written[3].code, 200);
    EXPECT_EQ(server->written[3].body, "Sign out successful");
    // A sign-out reply whose answer was never set true becomes 503 in plain text.
    ASSERT_TRUE(module.sendResponse(reply<H2LProtocol::H2L::JwtInvalidationResponse>(4), {}));
    EXPECT_EQ(server->written[4].code, 503);
    EXPECT_EQ(server->written[4].body, "Could not sign out");
    EXPECT_EQ(server->written[4].contentType, "text/plain; charset=utf-8");

    auto join = reply<H2LProtocol::H2L::JoinSuccessResponse>(5);
    join->setJwt("a.b.c");
    ASSERT_TRUE(module.sendResponse(std::move(join), {}));
    // With no turn servers, the JSON still carries an empty array. Keys come out in alphabetical
    // order.
    EXPECT_EQ(server->written[5].body, R"({"jwt":"a.b.c","turnServers":[]})");
    auto joinTurn = reply<H2LProtocol::H2L::JoinSuccessResponse>(6);
    joinTurn->setJwt("t");
    // As the expected body shows, the arguments are address, TCP port 443, UDP port 3478, username
    // and password.
    joinTurn->addTurnServer(H2LProtocol::H2L::JoinSuccessResponse::TurnServer("turn.example", 443, 3478, "u", "p"));
    ASSERT_TRUE(module.sendResponse(std::move(joinTurn), {}));
    EXPECT_EQ(server->written[6].body,
              R"({"jwt":"t","turnServers":[{"address":"turn.example","password":"p","tcpPort":443,"udpPort":3478,"username":"u"}]})");

    auto login = reply<H2LProtocol::H2L::AuthResponse>(7);
    login->setJwt("x.y.z");
    ASSERT_TRUE(module.sendResponse(std::move(login), {}));
    EXPECT_EQ(server->written[7].code, 200);
    EXPECT_EQ(server->written[7].body, R"({"jwt":"x.y.z"})");
    // An auth reply with no jwt set becomes 401 with an empty body.
    ASSERT_TRUE(module.sendResponse(reply<H2LProtocol::H2L::AuthResponse>(8), {}));
    EXPECT_EQ(server->written[8].code, 401);
    EXPECT_EQ(server->written[8].body, "");
}

TEST_F(Writers, LookupCarriesNonEmptyIvrNumbers)
{
    // The lookup writer reads ivrNumbers from the configuration's protected part, the second
    // argument to setConfiguration below.
    modules.configuration = createConfiguration();
    struct Case
    {
        const char* protectedPart;
        const char* body;
    } cases[] = {
        {"{}", R"({"name":"Room","numericId":"42","passcode":"","passcodeOptional":true,"uri":"room"})"},
        {R"({"ivrNumbers":[]})", R"({"name":"Room","numericId":"42","passcode":"","passcodeOptional":true,"uri":"room"})"},
        {R"({"ivrNumbers":["+1"]})",
         R"({"ivrNumbers":["+1"],"name":"Room","numericId":"42","passcode":"","passcodeOptional":true,"uri":"room"})"},
    };
    uint32_t id = 10;
    // A missing and an empty ivrNumbers both leave the key out; only a non-empty list is written.
    // The unset passcode is written as an empty string.
    for (const Case& c : cases) {
        ASSERT_TRUE(modules.configuration->setConfiguration("{}", c.protectedPart, "{}", H2LProtocol::PeerId()));
        auto lookup = reply<H2LProtocol::H2L::ConferenceLookupSuccess>(++id);
        lookup->setName("Room");
        lookup->setNumericId("42");
        lookup->setUri("room");
        lookup->setPasscodeOptional(true);
        ASSERT_TRUE(module.sendResponse(std::move(lookup), {}));
        EXPECT_EQ(server->written[id].body, c.body) << c.protectedPart;
        EXPECT_EQ(server->written[id].code, 200);
    }
}

TEST_F(Writers, TextTheJsonWriterRefusesAnswers500)
{
    auto login = reply<H2LProtocol::H2L::AuthResponse>(20);
    // The byte 0xff never appears in UTF-8, so the JSON writer refuses the jwt and the module
    // answers 500 instead.
    login->setJwt("bad\xff");
    ASSERT_TRUE(module.sendResponse(std::move(login), {}));
    EXPECT_EQ(server->written[20].code, 500);
    EXPECT_EQ(server->written[20].body, "Internal server error");
    // reprocessRequest hands the id straight to the server's reprocess.
    module.reprocessRequest(21);
    EXPECT_EQ(server->reprocessed, (std::vector<uint32_t>{21}));
}
