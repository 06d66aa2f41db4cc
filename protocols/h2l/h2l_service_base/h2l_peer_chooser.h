// Picks the peer that takes a message sent to no particular peer.
#pragma once

#include <memory>
#include <unordered_map>

#include "protocols/h2l/h2l_con_base/h2l_connection_base.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"

namespace H2LProtocol
{
using ConnectionTable = std::unordered_map<ConnectionId, std::shared_ptr<ConnectionBase>, ConnectionIdHash>;
using PeerTable = std::unordered_map<PeerId, ConnectionId, PeerIdHash>;

class PeerChooserStrategy
{
public:
    virtual ~PeerChooserStrategy() = default;
    // A key of peers, or PeerChooserException saying why none qualifies.
    virtual PeerId choosePeer(PeerTable& peers, ConnectionTable& connections) = 0;
};

// The first peer, in the peer table's own order, whose connection is established.
class FirstPeerStrategy : public PeerChooserStrategy
{
public:
    PeerId choosePeer(PeerTable& peers, ConnectionTable& connections) override;
};
} // namespace H2LProtocol
