// For tests: a conference-server connection that records the WebSocket and
// subscription calls made on it and sends nothing.
#pragma once

#include <string>
#include <vector>

#include "clients/backend/modules/backend_modules.h"
#include "clients/backend/modules/testing/stand_in_connection.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"

namespace Client::Backend::Testing {

// Records each WebSocket and subscription call in order, and answers according to connected
// instead of refusing as the base class does.
class RecordingHollowgates : public StandInConnection
{
public:
    // One recorded call, with what naming its kind and the fields that kind uses.
    struct Call
    {
        std::string what; // "up", "data", "down", "subscribe", "unsubscribe"
        H2LProtocol::PeerId peer;
        ZqGuid guid;      // participant, or call for the subscriptions
        std::string data; // relayed text
        int requestId = 0;
    };

    // Claims a server is attached, unlike the base class.
    bool anyHollowgates() const override { return true; }
    bool isHollowgateConnected(const H2LProtocol::PeerId&) const override { return connected; }
    bool websocketOpened(const H2LProtocol::PeerId& peer, const ZqGuid&, const ZqGuid& participant, int requestId,
                         bool) override
    {
        // The participant guid is recorded, and the call guid is ignored.
        calls.push_back({"up", peer, participant, {}, requestId});
        return connected;
    }
    bool websocketDataReceived(const H2LProtocol::PeerId& peer, const ZqGuid& participant, std::string&& data,
                               bool) override
    {
        calls.push_back({"data", peer, participant, data, 0});
        // Accepts only while connected and for at most 64511 bytes; a 64512-byte text is still
        // recorded but reported as failed.
        return connected && data.size() <= 64511;
    }
    void websocketClosed(const H2LProtocol::PeerId& peer, const ZqGuid& participant, bool) override
    {
        calls.push_back({"down", peer, participant, {}, 0});
    }
    bool subscribeToPubsubs(const H2LProtocol::PeerId& peer, const ZqGuid& call) override
    {
        calls.push_back({"subscribe", peer, call, {}, 0});
        // The subscription is recorded even when it is refused.
        return connected;
    }
    bool unsubscribeFromPubsubs(const H2LProtocol::PeerId& peer, const ZqGuid& call) override
    {
        calls.push_back({"unsubscribe", peer, call, {}, 0});
        return connected;
    }

    // Counts the recorded calls of one kind, e.g. "subscribe" after two registrations of different
    // calls gives 2.
    size_t count(const std::string& what) const
    {
        size_t n = 0;
        for (const Call& call : calls)
            n += call.what == what;
        return n;
    }

    // Every call in the order made, including refused ones.
    std::vector<Call> calls;
    // Setting this to false makes opens, data, subscribes and unsubscribes report failure while
    // they are still recorded.
    bool connected = true;
};

} // namespace Client::Backend::Testing
