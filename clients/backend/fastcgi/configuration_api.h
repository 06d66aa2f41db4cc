// Read-only API: the pushed configuration, the operators' debug documents and
// the edge gateway's load probe.
#pragma once

#include "clients/backend/fastcgi/header_data.h"

namespace Client::Backend::FastCgi {

using Responder = ::FastCgi::ApiResponder<ClientBackendHeaderData>;

constexpr uint32_t WEBSOCKET_CAPACITY = 3000;

// Open WebSockets as a share of the capacity, in 32-bit arithmetic.
uint32_t loadFigure(uint32_t openWebsockets);

class ConfigurationApiHandler : public ::FastCgi::ApiHandlerResponder<ClientBackendHeaderData>
{
public:
    ConfigurationApiHandler();
    bool handlesThisRequest(const ::FastCgi::Request& request) const override;
};

class DebugApiHandler : public ::FastCgi::ApiHandlerResponder<ClientBackendHeaderData>
{
public:
    DebugApiHandler(const ZqGuid& gatewayId, ::FastCgi::Server* server);
    bool handlesThisRequest(const ::FastCgi::Request& request) const override;
};

class RidgeWaterCompatibilityApiHandler : public ::FastCgi::SimpleApiHandler<ClientBackendHeaderData>
{
public:
    explicit RidgeWaterCompatibilityApiHandler(const ZqGuid& gatewayId);
    void getFn(const ::FastCgi::Request&, const ClientBackendHeaderData&, uint32_t,
               ::FastCgi::Response* response) override;

private:
    ZqGuid m_gatewayId;
};

} // namespace Client::Backend::FastCgi
