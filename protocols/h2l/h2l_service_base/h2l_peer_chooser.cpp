/*
 * Picks the target for a message sent to the null peer. It walks the peer table in the unordered
 * map's own order and returns the first peer whose connection is still in the connection table and
 * established. When none qualifies, the table being empty included, it throws
 * PeerChooserException.
 */
#include "protocols/h2l/h2l_service_base/h2l_peer_chooser.h"

#include "protocols/h2l/msgs/h2l_exceptions.h"

namespace H2LProtocol
{
PeerId FirstPeerStrategy::choosePeer(PeerTable& peers, ConnectionTable& connections)
{
    for (const auto& [peer, connectionId] : peers)
    {
        // An entry whose connection is gone is passed over.
        auto found = connections.find(connectionId);
        if (found != connections.end() && found->second->isEstablished())
        {
            return peer;
        }
    }
    throw H2LExceptions::PeerChooserException("No established connections to choose from");
}
} // namespace H2LProtocol
