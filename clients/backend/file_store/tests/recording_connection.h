// For tests: a conference-server connection that records what the back end
// asks of it and sends nothing.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clients/backend/modules/backend_modules.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"
#include "protocols/h2l/msgs/msg_authentication.h"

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
    bool anyHollowgates() const override { return true; }
    bool isHollowgateConnected(const H2LProtocol::PeerId&) const override { return true; }
    bool sendJwtValidationQueryRequest(std::unique_ptr<H2LProtocol::L2H::JwtValidationQueryRequest>,
                                       const H2LProtocol::PeerId&) override
    {
        return false;
    }
    bool hasSeenService(const std::string&) const override { return false; }
    bool forwardApiRequest(std::unique_ptr<H2LProtocol::L2H::ApiRequest>, const std::string&, std::string*) override
    {
        return false;
    }
    bool sendAuthRequest(std::unique_ptr<H2LProtocol::L2H::AuthRequest> request, std::string*) override
    {
        authRequests.push_back(std::move(request));
        return authSendSucceeds;
    }
    bool sendConferenceLookupRequest(std::unique_ptr<H2LProtocol::L2H::ConferenceLookupRequest>,
                                     std::string*) override
    {
        return false;
    }
    bool forwardJoinRequest(const char*, std::unique_ptr<H2LProtocol::L2H::JoinRequest>, std::string*) override
    {
        return false;
    }
    bool sendJwtInvalidationRequest(std::unique_ptr<H2LProtocol::L2H::JwtInvalidationRequest>,
                                    const H2LProtocol::PeerId&) override
    {
        return false;
    }
    bool websocketOpened(const H2LProtocol::PeerId&, const ZqGuid&, const ZqGuid&, int, bool) override { return false; }
    bool websocketDataReceived(const H2LProtocol::PeerId&, const ZqGuid&, std::string&&, bool) override
    {
        return false;
    }
    void websocketClosed(const H2LProtocol::PeerId&, const ZqGuid&, bool) override {}
    bool subscribeToPubsubs(const H2LProtocol::PeerId&, const ZqGuid&) override { return false; }
    bool unsubscribeFromPubsubs(const H2LProtocol::PeerId&, const ZqGuid&) override { return false; }
    bool requestFile(const H2LProtocol::PeerId& peer, const std::string& fileName) override
    {
        fileRequests.emplace_back(peer, fileName);
        return true;
    }

    std::vector<std::pair<H2LProtocol::PeerId, std::string>> fileRequests;
    std::vector<std::unique_ptr<H2LProtocol::L2H::AuthRequest>> authRequests;
    bool authSendSucceeds = true;
};

} // namespace Client::Backend::Testing
