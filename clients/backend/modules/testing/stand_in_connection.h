// For tests: a conference-server connection that takes nothing and reports
// every send as failed; the stand-ins derive from it and override what they
// record or answer otherwise.
#pragma once

#include <memory>
#include <string>

#include "clients/backend/modules/backend_modules.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"

namespace Client::Backend::Testing {

// Overrides every method with a body that does nothing, reports failure or reports absence, so a
// derived test class overrides only what it records or answers differently.
class StandInConnection : public HollowgateConnectionInterface
{
public:
    // Reports success without starting anything, so setup code that checks the result goes on.
    bool startServer(AsyncServicePtr, uint16_t, const ZqGuid&, const HollowgateConnection::SslConfig&) override
    {
        return true;
    }
    void stop() override {}
    void resetState() override {}
    // Both debug forms return the text of an empty JSON object.
    std::string getDebug() override { return "{}"; }
    std::string getDebug(const std::string&) override { return "{}"; }
    // With these two, the connection looks as if no conference server is attached.
    bool anyHollowgates() const override { return false; }
    bool isHollowgateConnected(const H2LProtocol::PeerId&) const override { return false; }
    // Each send reports failure; the message passed in by unique_ptr is owned by the parameter and
    // destroyed on return, and any error string pointer is left untouched.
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
    bool sendAuthRequest(std::unique_ptr<H2LProtocol::L2H::AuthRequest>, std::string*) override { return false; }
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
    // Opening a WebSocket is refused, and closing it does nothing.
    bool websocketOpened(const H2LProtocol::PeerId&, const ZqGuid&, const ZqGuid&, int, bool) override { return false; }
    bool websocketDataReceived(const H2LProtocol::PeerId&, const ZqGuid&, std::string&&, bool) override
    {
        return false;
    }
    void websocketClosed(const H2LProtocol::PeerId&, const ZqGuid&, bool) override {}
    // Subscribing and unsubscribing report failure; PubsubImpl ignores these results and keeps its
    // own entries either way.
    bool subscribeToPubsubs(const H2LProtocol::PeerId&, const ZqGuid&) override { return false; }
    bool unsubscribeFromPubsubs(const H2LProtocol::PeerId&, const ZqGuid&) override { return false; }
    bool requestFile(const H2LProtocol::PeerId&, const std::string&) override { return false; }
};

} // namespace Client::Backend::Testing
