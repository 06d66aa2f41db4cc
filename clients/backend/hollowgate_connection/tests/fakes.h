// Stand-ins for the H2L service and the modules around the conference-server
// connection, recording what is handed to them.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/backend/modules/backend_modules.h"
#include "protocols/h2l/h2l_con_base/h2l_all_messages.h"
#include "protocols/h2l/h2l_lanthorne/lanthorne_service.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"

namespace Client::Backend::Testing {

// Builds a peer id from GUID text, so tests can name peers by fixed strings.
inline H2LProtocol::PeerId peerId(const char* text)
{
    ZqGuid guid;
    zq_guid_from_string(&guid, text);
    return H2LProtocol::PeerId(guid);
}

// Stands in for the H2L service. connected lists the peers it treats as live, sent keeps every
// message handed to sendMessage with the peer it went to, and debug is what getPeersDebugInfo
// hands back. Tests edit these public fields directly to connect or drop peers.
class FakeService : public H2LProtocol::Lanthorne::Service
{
public:
    struct Sent
    {
        std::unique_ptr<H2LProtocol::L2H::Message> message;
        H2LProtocol::PeerId peer;
    };
    bool started() const override { return true; }
    void stop() override {}
    // Both peer-name lookups return m_empty, a member, so the returned reference stays valid after
    // the call.
    const std::string& getPeerByConnectionId(const H2LProtocol::ConnectionId&) const override { return m_empty; }
    // A linear scan of connected by PeerId equality.
    bool isPeerConnected(const H2LProtocol::PeerId& peer) const override
    {
        for (const auto& p : connected)
            if (p == peer)
                return true;
        return false;
    }
    const std::string& getPeerByPeerId(const H2LProtocol::PeerId&) const override { return m_empty; }
    H2LProtocol::PeerId sendMessage(std::unique_ptr<H2LProtocol::L2H::Message> message,
                                    const H2LProtocol::PeerId& peer) override
    {
        // With no peer connected at all, the send fails with "no connections" before the requested
        // peer is looked at.
        if (connected.empty())
            throw H2LExceptions::PeerNotFound("no connections");
        // A null peer means any peer, and the first connected one takes it. Otherwise the named
        // peer must be in connected, or PeerNotFound is thrown with "no such connection", the text
        // the connection's failure logs then carry.
        H2LProtocol::PeerId used = peer.isNull() ? connected.front() : peer;
        if (!isPeerConnected(used))
            throw H2LExceptions::PeerNotFound("no such connection");
        // The message is kept rather than delivered, so tests can downcast sent[i].message to
        // check its type and fields.
        sent.push_back(Sent{std::move(message), used});
        return used;
    }
    nlohmann::json getPeersDebugInfo() const override { return debug; }
    // anyPeers follows connected alone, like isPeerConnected.
    bool anyPeers() const override { return !connected.empty(); }

    std::vector<H2LProtocol::PeerId> connected;
    std::vector<Sent> sent;
    nlohmann::json debug = nlohmann::json::object();

private:
    std::string m_empty;
};

// The FastCGI module as the event handler sees it.
class FakeFastCgi : public FastCgiInterface
{
public:
    // One record per answer the connection gives the browser. kind names the call used, code is 0
    // for record types whose code isn't read here, and body holds the response body, the JWT or
    // the conference name, depending on kind.
    struct Answer
    {
        std::string kind;
        uint32_t requestId;
        uint16_t code;
        std::string body;
        ResponseHeaders headers;
    };
    bool startServer(AsyncServicePtr, uint16_t, const ZqGuid&) override { return true; }
    void stop() override {}
    void setDebugInfo(uint32_t, const std::string&) override {}
    bool sendServerFailure(uint32_t requestId) override
    {
        // A server failure is recorded as 500 with a fixed body under its own kind, so tests can
        // tell it from a plain 500.
        answers.push_back({"failure", requestId, 500, "Internal server error", {}});
        return true;
    }
    bool sendPlainResponse(uint32_t requestId, uint16_t code, const char* text) override
    {
        answers.push_back({"plain", requestId, code, text, {}});
        return true;
    }
    bool sendResponse(std::unique_ptr<H2LProtocol::H2L::ApiResponse> r, const ResponseHeaders& h) override
    {
        answers.push_back({"api", r->getRequestId(), r->getResponseCode(), r->getResponseBody(), h});
        return true;
    }
    bool sendResponse(std::unique_ptr<H2LProtocol::H2L::AuthResponse> r, const ResponseHeaders& h) override
    {
        // Auth and join-success answers keep the JWT as body, which is where the tests look for
        // it.
        answers.push_back({"auth", r->getRequestId(), 0, r->getJwt(), h});
        return true;
    }
    bool sendResponse(std::unique_ptr<H2LProtocol::H2L::JoinSuccessResponse> r, const ResponseHeaders& h) override
    {
        answers.push_back({"joinSuccess", r->getRequestId(), 0, r->getJwt(), h});
        return true;
    }
    bool sendResponse(std::unique_ptr<H2LProtocol::H2L::JoinFailResponse> r, const ResponseHeaders& h) override
    {
        answers.push_back({"joinFail", r->getRequestId(), r->getResponseCode(), r->getResponseBody(), h});
        return true;
    }
    bool sendResponse(std::unique_ptr<H2LProtocol::H2L::ConferenceLookupSuccess> r, const ResponseHeaders& h) override
    {
        answers.push_back({"lookupSuccess", r->getRequestId(), 0, r->getName(), h});
        return true;
    }
    bool sendResponse(std::unique_ptr<H2LProtocol::H2L::ConferenceLookupFailure> r, const ResponseHeaders& h) override
    {
        answers.push_back({"lookupFail", r->getRequestId(), r->getResponseCode(), r->getResponseBody(), h});
        return true;
    }
    // Invalidation answers keep no body; only kind and request id are checked.
    bool sendResponse(std::unique_ptr<H2LProtocol::H2L::JwtInvalidationResponse> r, const ResponseHeaders& h) override
    {
        answers.push_back({"invalidation", r->getRequestId(), 0, "", h});
        return true;
    }
    // Only records the id; a subclass can override this to re-run the request.
    void reprocessRequest(uint32_t requestId) override { reprocessed.push_back(requestId); }

    std::vector<Answer> answers;
    std::vector<uint32_t> reprocessed;
};

// Every peer's fingerprint is "ab12", verifyIdentity returns verifies, and checkJwtValidity always
// reports JWT_NOT_VALID. Each verdict is kept as the GUID text plus "=valid" or "=invalid", in
// call order.
class FakeAuthentication : public AuthenticationHandlerInterface
{
public:
    void addHollowgateCertificate(const H2LProtocol::PeerId& peer, Ssl::X509Wrapper) override
    {
        certificates.push_back(peer);
    }
    std::string getPeerFingerprint(const H2LProtocol::PeerId&) override { return "ab12"; }
    bool verifyIdentity(std::string*, Jwt::Jwt&) override { return verifies; }
    JwtVerificationStatus checkJwtValidity(const ZqGuid&, const ZqGuid&, const ZqGuid&, uint32_t,
                                           const std::string&) override
    {
        return JWT_NOT_VALID;
    }
    void updateJwtValidity(const ZqGuid& jwtId, bool valid) override
    {
        verdicts.push_back(zq_guid_to_std_string(&jwtId) + (valid ? "=valid" : "=invalid"));
    }
    bool verifies = true;
    std::vector<std::string> verdicts;
    std::vector<H2LProtocol::PeerId> certificates;
};

} // namespace Client::Backend::Testing
