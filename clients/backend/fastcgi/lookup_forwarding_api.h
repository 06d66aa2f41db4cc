// POST /api/lookup, and every API whose first path token names a service a
// conference server registered: both go to a conference server as H2L
// requests and stay parked until its reply.
#pragma once

#include "clients/backend/fastcgi/header_data.h"

namespace Client::Backend::FastCgi {

class ConferenceLookupApiHandler : public ::FastCgi::SimpleApiHandler<ClientBackendHeaderData>
{
public:
    ConferenceLookupApiHandler() : SimpleApiHandler({"lookup"}) {}
    void postFn(const ::FastCgi::Request& request, const ClientBackendHeaderData& data, uint32_t requestId,
                ::FastCgi::Response* response) override;
};

class ForwardingApiHandler : public ::FastCgi::ApiHandler
{
public:
    bool handlesThisRequest(const ::FastCgi::Request& request) const override;
    bool handleRequest(const ::FastCgi::Request& request, uint32_t requestId, ::FastCgi::Response* response) override;
};

// First path tokens of the gateway's own APIs, which no registered service may take.
bool isFixedApiName(const std::string& token);

} // namespace Client::Backend::FastCgi
