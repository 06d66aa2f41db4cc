// For tests and fuzzers: a conference-server connection that keeps what the
// API handlers hand it and reports the sends as the test says.
#pragma once

#include <set>

#include "clients/backend/modules/backend_modules.h"
#include "clients/backend/modules/testing/stand_in_connection.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"
#include "protocols/h2l/msgs/msg_api_request.h"
#include "protocols/h2l/msgs/msg_authentication.h"
#include "protocols/h2l/msgs/msg_conference_lookup.h"
#include "protocols/h2l/msgs/msg_join_request.h"
#include "protocols/h2l/msgs/msg_jwt_invalidation_request.h"

namespace Client::Backend::Testing {

// Every send stores the message it was handed, replacing any earlier one of its kind, and returns
// accept. The error-text pointer is never written.
class RecordingConnection : public StandInConnection
{
public:
    // Both connection checks follow the connected flag, whatever peer is asked about.
    bool anyHollowgates() const override { return connected; }
    bool isHollowgateConnected(const H2LProtocol::PeerId&) const override { return connected; }
    // A service counts as seen only if a test put its exact name in services.
    bool hasSeenService(const std::string& service) const override { return services.count(service) != 0; }
    bool forwardApiRequest(std::unique_ptr<H2LProtocol::L2H::ApiRequest> request, const std::string& service,
                           std::string*) override
    {
        // The service name is kept beside the request so tests can check where it was routed.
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
        // The kind string is copied into joinKind, so the caller's pointer need not outlive the
        // call.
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

    // Public fields that tests set and read directly. Each message slot holds only the latest send
    // of its kind, and stays empty if none was made.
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
