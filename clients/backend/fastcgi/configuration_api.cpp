/*
 * Serves the read-only API as responder objects grouped under handlers. The configuration handler
 * takes paths beginning with configuration, the debug handler those beginning with bridge, and a
 * separate handler answers v1/load. Each responder reads shared state from the process-wide
 * modules object: configuration, hollowgate connection, WebSocket module and SAML manager. A
 * missing module becomes not-ready, "{}" or a zero count. loadFigure turns the open WebSocket
 * count into a percentage of WEBSOCKET_CAPACITY, both for the bridge load document and for the v1
 * probe.
 */
#include "clients/backend/fastcgi/configuration_api.h"

#include <nlohmann/json.hpp>

#include "clients/backend/fastcgi/fastcgi_impl.h"

namespace Client::Backend::FastCgi {

namespace {

const char* const NOT_RECEIVED = "Configuration not yet received";

// Ready only when a configuration exists and has been set and the hollowgate connection reports at
// least one hollowgate. Each pointer is tested before use, so a missing module reads as not ready.
bool configurationReady()
{
    return modules.configuration && modules.configuration->isSet() && modules.hollowgateConnection &&
           modules.hollowgateConnection->anyHollowgates();
}

class UnauthenticatedConfigurationResponder : public Responder
{
public:
    UnauthenticatedConfigurationResponder() : Responder({"configuration"}) {}
    void getFn(const ::FastCgi::Request&, const ClientBackendHeaderData& data, uint32_t,
               ::FastCgi::Response* response) override
    {
        addTracingToResponse(response, data.m_traceGuid);
        // With single sign-on enabled but not configured successfully, the public document is held
        // back with the same 503 as for missing configuration.
        const bool ssoNotReady = modules.samlManager && modules.samlManager->isSSOEnabled() &&
                                 !modules.samlManager->isSSOConfiguredSuccessfully();
        if (!configurationReady() || ssoNotReady)
            return setPlainResponse(response, 503, NOT_RECEIVED);
        response->setJsonResponse(200, modules.configuration->getPublicConfiguration().c_str());
    }
};

class AuthenticatedConfigurationResponder : public Responder
{
public:
    AuthenticatedConfigurationResponder() : Responder({"configuration", "authenticated"}) {}
    void getFn(const ::FastCgi::Request&, const ClientBackendHeaderData& data, uint32_t,
               ::FastCgi::Response* response) override
    {
        addTracingToResponse(response, data.m_traceGuid);
        // Identity is checked before readiness, so an anonymous caller gets 401 even while the
        // configuration is still missing.
        if (!data.hasIdentity())
            return setPlainResponse(response, 401, NO_IDENTITY_TEXT);
        if (!configurationReady())
            return setPlainResponse(response, 503, NOT_RECEIVED);
        response->setJsonResponse(200, modules.configuration->getProtectedConfiguration().c_str());
    }
};

class InfoResponder : public Responder
{
public:
    explicit InfoResponder(const ZqGuid& id) : Responder({"bridge", "info"}), m_id(id) {}
    void getFn(const ::FastCgi::Request&, const ClientBackendHeaderData& data, uint32_t,
               ::FastCgi::Response* response) override
    {
        addTracingToResponse(response, data.m_traceGuid);
        // The gateway id fixed at construction, returned as plain text with no identity check.
        response->setResponse(200, zq_guid_to_std_string(&m_id), ::FastCgi::CONTENT_TYPE_PLAIN_TEXT);
    }

private:
    ZqGuid m_id;
};

class HollowgatesResponder : public Responder
{
public:
    HollowgatesResponder() : Responder({"bridge", "hollowgates"}) {}
    void getFn(const ::FastCgi::Request&, const ClientBackendHeaderData& data, uint32_t,
               ::FastCgi::Response* response) override
    {
        addTracingToResponse(response, data.m_traceGuid);
        response->setJsonResponse(200, modules.hollowgateConnection ? modules.hollowgateConnection->getDebug()
                                                                      : std::string("{}"));
    }
};

class ConnectionsResponder : public Responder
{
public:
    explicit ConnectionsResponder(::FastCgi::Server* server) : Responder({"bridge", "connections"}), m_server(server)
    {
    }
    void getFn(const ::FastCgi::Request&, const ClientBackendHeaderData& data, uint32_t,
               ::FastCgi::Response* response) override
    {
        // This responder and the WebSocket one return 401 before adding the trace header, so an
        // unauthenticated reply carries no Tracing entry.
        if (!data.hasIdentity())
            return setPlainResponse(response, 401, NO_IDENTITY_TEXT);
        addTracingToResponse(response, data.m_traceGuid);
        // m_server is the raw pointer given at registration; the handler holding this responder is
        // registered on that same server.
        response->setJsonResponse(200, m_server->getConnectionDebug());
    }

private:
    ::FastCgi::Server* m_server;
};

class WebsocketsResponder : public Responder
{
public:
    WebsocketsResponder() : Responder({"bridge", "websockets"}) {}
    void getFn(const ::FastCgi::Request&, const ClientBackendHeaderData& data, uint32_t,
               ::FastCgi::Response* response) override
    {
        if (!data.hasIdentity())
            return setPlainResponse(response, 401, NO_IDENTITY_TEXT);
        addTracingToResponse(response, data.m_traceGuid);
        response->setJsonResponse(200, modules.websocket ? modules.websocket->getDebug() : std::string("{}"));
    }
};

class LoadResponder : public Responder
{
public:
    LoadResponder() : Responder({"bridge", "load"}) {}
    void getFn(const ::FastCgi::Request&, const ClientBackendHeaderData& data, uint32_t,
               ::FastCgi::Response* response) override
    {
        addTracingToResponse(response, data.m_traceGuid);
        // Counts fall back to 0 without a WebSocket module. For example, 150 calls gives a load of
        // 150*100/3000 = 5.
        const uint32_t calls = modules.websocket ? modules.websocket->getWebsocketCount() : 0;
        nlohmann::json load = {{"calls", calls},
                               {"capacity", WEBSOCKET_CAPACITY},
                               {"load", loadFigure(calls)},
                               {"peak", modules.websocket ? modules.websocket->getWebsocketPeak() : 0},
                               {"pending", modules.websocket ? modules.websocket->getWebsocketPending() : 0},
                               {"total", modules.websocket ? modules.websocket->getWebsocketTotal() : 0}};
        response->setJsonResponse(200, load.dump());
    }
};

} // namespace

uint32_t loadFigure(uint32_t openWebsockets)
{
    // Multiplies before dividing so the integer division keeps two digits of precision. For
    // example, 1234 open sockets gives 123400/3000 = 41, truncated. The product is computed in
    // uint32_t.
    return uint32_t(openWebsockets * 100u) / WEBSOCKET_CAPACITY;
}

ConfigurationApiHandler::ConfigurationApiHandler()
{
    m_responders.push_back(std::make_unique<UnauthenticatedConfigurationResponder>());
    m_responders.push_back(std::make_unique<AuthenticatedConfigurationResponder>());
}

bool ConfigurationApiHandler::handlesThisRequest(const ::FastCgi::Request& request) const
{
    // Any path whose first token is configuration is routed here; choosing the exact path is left
    // to the two registered responders.
    return request.uriPrefixMatches({"configuration"});
}

DebugApiHandler::DebugApiHandler(const ZqGuid& gatewayId, ::FastCgi::Server* server)
{
    // InfoResponder keeps its own copy of the gateway id; ConnectionsResponder keeps only the
    // server pointer.
    m_responders.push_back(std::make_unique<InfoResponder>(gatewayId));
    m_responders.push_back(std::make_unique<HollowgatesResponder>());
    m_responders.push_back(std::make_unique<ConnectionsResponder>(server));
    m_responders.push_back(std::make_unique<WebsocketsResponder>());
    m_responders.push_back(std::make_unique<LoadResponder>());
}

bool DebugApiHandler::handlesThisRequest(const ::FastCgi::Request& request) const
{
    return request.uriPrefixMatches({"bridge"});
}

RidgeWaterCompatibilityApiHandler::RidgeWaterCompatibilityApiHandler(const ZqGuid& gatewayId)
    : SimpleApiHandler({"v1", "load"}), m_gatewayId(gatewayId)
{
}

void RidgeWaterCompatibilityApiHandler::getFn(const ::FastCgi::Request&, const ClientBackendHeaderData&, uint32_t,
                                              ::FastCgi::Response* response)
{
    // Same count and loadFigure as the bridge load document, but with no identity check and no
    // tracing header.
    const uint32_t calls = modules.websocket ? modules.websocket->getWebsocketCount() : 0;
    // The identifier first, then the load, whatever the library's key order.
    const std::string body = "{\"identifier\":" + nlohmann::json(zq_guid_to_std_string(&m_gatewayId)).dump() +
                              ",\"load\":" + std::to_string(loadFigure(calls)) + "}";
    // The body is built by hand: dumping the id as a JSON value quotes and escapes it, and the
    // load is a bare integer.
    response->setJsonResponse(200, body.c_str());
}

} // namespace Client::Backend::FastCgi
