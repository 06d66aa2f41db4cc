// For tests and fuzzers: a conference-server connection that keeps what the
// API handlers hand it and reports the sends as the test says.
#pragma once

#include <set>

#include "clients/backend/modules/backend_modules.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"
#include "protocols/h2l/msgs/msg_api_request.h"
#include "protocols/h2l/msgs/msg_authentication.h"
#include "protocols/h2l/msgs/msg_conference_lookup.h"
#include "protocols/h2l/msgs/msg_join_request.h"
#include "protocols/h2l/msgs/msg_jwt_invalidation_request.h"

namespace Client::Backend::Testing {

class RecordingConnection : public HollowgateConnectionInterface
{
public:
    bool startServer(AsyncServicePtr, uint16_t, const ZqGuid&, const HollowgateConnection::SslConfig&) override
    {
        return true;
    }
    void stop() override {}
    void resetState() override {}
    std::string getDebug() override { return "{}"; }
    std::string getDebug(const std::string&) override { return "{}"; }
    bool anyHollowgates() const override { return connected; }
    bool isHollowgateConnected(const H2LProtocol::PeerId&) const override { return connected; }
    bool sendJwtValidationQueryRequest(std::unique_ptr<H2LProtocol::L2H::JwtValidationQueryRequest>,
                                       const H2LProtocol::PeerId&) override
    {
        return false;
    }
    bool hasSeenService(const std::string& service) const override { return services.count(service) != 0; }
    bool forwardApiRequest(std::unique_ptr<H2LProtocol::L2H::ApiRequest> request, const std::string& service,
                           std::string*) override
    {
        apiService = service;
        api = std::move(request);
        return accept;
    }
    bool sendAuthRequest(std::unique_ptr<H2LProtocol::L2H::AuthRequest> request, std::string*) override
    {
        auth = std::move(request);
        return accept;
    }
    bool sendConferenceLookupRequest(std::unique_ptr<H2LProtocol::L2H::ConferenceLookupRequest> request,
                                     std::string*) override
    {
        lookup = std::move(request);
        return accept;
    }
    bool forwardJoinRequest(const char* kind, std::unique_ptr<H2LProtocol::L2H::JoinRequest> request,
                            std::string*) override
    {
        joinKind = kind;
        join = std::move(request);
        return accept;
    }
    bool sendJwtInvalidationRequest(std::unique_ptr<H2LProtocol::L2H::JwtInvalidationRequest> request,
                                    const H2LProtocol::PeerId& peer) override
    {
        invalidation = std::move(request);
        invalidationPeer = peer;
        return accept;
    }
    bool websocketOpened(const H2LProtocol::PeerId&, const ZqGuid&, const ZqGuid&, int, bool) override { return false; }
    bool websocketDataReceived(const H2LProtocol::PeerId&, const ZqGuid&, std::string&&, bool) override
    {
        return false;
    }
    void websocketClosed(const H2LProtocol::PeerId&, const ZqGuid&, bool) override {}
    bool subscribeToPubsubs(const H2LProtocol::PeerId&, const ZqGuid&) override { return false; }
    bool unsubscribeFromPubsubs(const H2LProtocol::PeerId&, const ZqGuid&) override { return false; }
    bool requestFile(const H2LProtocol::PeerId&, const std::string&) override { return false; }

    bool connected = true;
    bool accept = true; // what the sends report
    std::set<std::string> services;
    std::unique_ptr<H2LProtocol::L2H::ApiRequest> api;
    std::string apiService;
    std::unique_ptr<H2LProtocol::L2H::AuthRequest> auth;
    std::unique_ptr<H2LProtocol::L2H::ConferenceLookupRequest> lookup;
    std::unique_ptr<H2LProtocol::L2H::JoinRequest> join;
    std::string joinKind;
    std::unique_ptr<H2LProtocol::L2H::JwtInvalidationRequest> invalidation;
    H2LProtocol::PeerId invalidationPeer;
};

} // namespace Client::Backend::Testing
