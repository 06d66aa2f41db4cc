// Shared by the API handler tests: a conference-server connection that keeps
// what the handlers hand it, the real configuration module, and requests
// built as the FastCGI server would build them.
#pragma once

#include <gtest/gtest.h>

#include "clients/backend/configuration/configuration_impl.h"
#include "clients/backend/fastcgi/fastcgi_impl.h"
#include "clients/backend/fastcgi/header_data.h"
#include "clients/backend/fastcgi/tests/recording_connection.h"
#include "clients/backend/modules/testing/capturing_logging.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"

namespace Client::Backend::Testing {

// An identity as the header gate leaves it.
struct Identity
{
    std::string username;
    bool guest = false;
    // Both defaults are GUID text, so makeRequest can parse the issuer and the sign-out test can
    // compare both back as strings.
    std::string jwtId = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    std::string issuer = "11111111-2222-3333-4444-555555555555";
    bool traced = false;
    std::string authorizingUri;
};

// Gives a username but keeps the default token id and issuer; guest marks a guest token that still
// carries a subject.
inline Identity signedIn(std::string username, bool guest = false)
{
    Identity identity;
    identity.username = std::move(username);
    identity.guest = guest;
    return identity;
}

// Fills the request as the FastCGI server and the header gate would: the body, a fixed client
// address and port, and header data owned by the request, which handlers read back through
// m_headerData.
inline ::FastCgi::Request makeRequest(const std::string& method, std::vector<std::string> tokens, std::string body,
                                      const Identity& identity = {})
{
    ::FastCgi::Request request(method, std::move(tokens));
    request.m_body = std::move(body);
    ipAddressFromString(&request.m_remoteAddr, std::string("192.0.2.7"));
    request.m_remotePort = 40123;
    auto data = std::make_unique<FastCgi::ClientBackendHeaderData>();
    data->m_username = identity.username;
    data->m_guest = identity.guest;
    data->m_jwtId = identity.jwtId;
    zq_guid_from_string(&data->m_issuer, identity.issuer);
    // A trace GUID is generated per request only when asked, so untraced requests keep a null
    // trace GUID.
    if (identity.traced)
        zq_guid_generate(&data->m_traceGuid);
    data->m_authorizingUri = identity.authorizingUri;
    request.m_headerData = std::move(data);
    return request;
}

class ApiTest : public ::testing::Test
{
protected:
    // The logger goes in first because FastCgi::moduleLogger is global and handlers log through
    // it. The recording connection and the configuration are made fresh for each test, and the raw
    // pointers log and cs stay valid until TearDown.
    void SetUp() override
    {
        auto logging = std::make_unique<CapturingLogging>();
        log = logging.get();
        modules.logging = std::move(logging);
        FastCgi::moduleLogger() = modules.logging->createLogger("FASTCGI");
        auto connection = std::make_unique<RecordingConnection>();
        cs = connection.get();
        modules.hollowgateConnection = std::move(connection);
        modules.configuration = createConfiguration();
    }
    // Teardown clears the global logger before the logging module is destroyed, so nothing logs
    // through a freed object, and stops the configuration before releasing it.
    void TearDown() override
    {
        FastCgi::moduleLogger().reset();
        modules.configuration->stop();
        modules.configuration.reset();
        modules.hollowgateConnection.reset();
        modules.samlManager.reset();
        modules.logging.reset();
    }
    void push(const std::string& publicPart)
    {
        // Only the public part varies; the other two parts are empty objects and the peer id is
        // default.
        ASSERT_TRUE(modules.configuration->setConfiguration(publicPart, "{}", "{}", H2LProtocol::PeerId()));
    }
    // Runs a request through the handler as the server would: the handler
    // must take it; the response is returned with whether it was complete.
    ::FastCgi::Response run(::FastCgi::ApiHandler& handler, const ::FastCgi::Request& request, bool* complete = nullptr,
                            uint32_t requestId = 77)
    {
        ::FastCgi::Response response;
        // Checks the handler contract: the handler must claim the request, and handleRequest
        // returns true exactly when it set a response code, while false means the request was
        // parked with code 0.
        EXPECT_TRUE(handler.handlesThisRequest(request));
        const bool done = handler.handleRequest(request, requestId, &response);
        EXPECT_EQ(done, response.code != 0);
        if (complete)
            *complete = done;
        return response;
    }
    bool logged(const std::string& text) const
    {
        for (const std::string& line : log->lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    CapturingLogging* log = nullptr;
    RecordingConnection* cs = nullptr;
};

// Returns the first Zul_Trace header's value, or an empty string when there is none.
inline std::string traceHeader(const ::FastCgi::Response& response)
{
    for (const auto& [name, value] : response.headers)
        if (name == "Zul_Trace")
            return value;
    return "";
}

} // namespace Client::Backend::Testing
