// POST /api/join: a guest, visitor or member join checked against the pushed
// configuration and handed to a conference server that offers conferencing.
#pragma once

#include <nlohmann/json.hpp>

#include "clients/backend/fastcgi/header_data.h"

namespace Client::Backend::FastCgi {

class ForwardingJoinCallHandler : public ::FastCgi::SimpleApiHandler<ClientBackendHeaderData>
{
public:
    ForwardingJoinCallHandler() : SimpleApiHandler({"join"}) {}
    void postFn(const ::FastCgi::Request& request, const ClientBackendHeaderData& data, uint32_t requestId,
                ::FastCgi::Response* response) override;

private:
    void handleGuest(uint32_t requestId, const nlohmann::json& body, const ZqGuid& tracing,
                     ::FastCgi::Response* response);
    void handleVisitor(uint32_t requestId, const nlohmann::json& body, const ZqGuid& tracing,
                       const std::string& username, ::FastCgi::Response* response);
    void handleMember(uint32_t requestId, const nlohmann::json& body, const ZqGuid& tracing,
                      const std::string& username, ::FastCgi::Response* response);
};

} // namespace Client::Backend::FastCgi
