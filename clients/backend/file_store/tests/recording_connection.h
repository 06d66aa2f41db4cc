// For tests: a conference-server connection that records what the back end
// asks of it and sends nothing.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clients/backend/modules/backend_modules.h"
#include "clients/backend/modules/testing/stand_in_connection.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"
#include "protocols/h2l/msgs/msg_authentication.h"

namespace Client::Backend::Testing {

// Overrides only what the tested code reaches. Both connectivity checks report a live hollowgate,
// and the two send methods store their arguments for assertions instead of sending.
class RecordingConnection : public StandInConnection
{
public:
    bool anyHollowgates() const override { return true; }
    bool isHollowgateConnected(const H2LProtocol::PeerId&) const override { return true; }
    bool sendAuthRequest(std::unique_ptr<H2LProtocol::L2H::AuthRequest> request, std::string*) override
    {
        // Keeps ownership of each request so a test can inspect it; the result is whatever
        // authSendSucceeds holds, which lets a test make sending fail.
        authRequests.push_back(std::move(request));
        return authSendSucceeds;
    }
    bool requestFile(const H2LProtocol::PeerId& peer, const std::string& fileName) override
    {
        // Every file request is recorded as a peer and name pair and reported as sent.
        fileRequests.emplace_back(peer, fileName);
        return true;
    }

    std::vector<std::pair<H2LProtocol::PeerId, std::string>> fileRequests;
    std::vector<std::unique_ptr<H2LProtocol::L2H::AuthRequest>> authRequests;
    bool authSendSucceeds = true;
};

} // namespace Client::Backend::Testing
