/*
 * Keeps the service's connection table and peer table and moves outgoing messages through them. A
 * send puts the message on a connection's outgoing queue and posts processEvents. processEvents
 * removes every connection that lost its asynchronous connection, together with the peer entries
 * pointing at it, then has each established connection write its next message. sendPings sends one
 * health check per established connection and re-arms itself every m_pingPeriodMs while m_running
 * is set. The posted and delayed callbacks hold a shared pointer from shared_from_this, so the
 * service must be owned by a std::shared_ptr, and it stays alive until they run.
 */
#include "protocols/h2l/h2l_service_base/h2l_service_base.h"

#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logging/logging_interface.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_health_check.h"

namespace H2LProtocol
{
ServiceBase::ServiceBase(boost::shared_ptr<async_network::AsyncService> asyncService,
                         std::shared_ptr<LoggingInterface> logger, std::unique_ptr<PeerChooserStrategy> peerChooser,
                         uint32_t pingPeriodMs)
    : m_asyncService(std::move(asyncService)), m_logger(std::move(logger)), m_peerChooser(std::move(peerChooser)),
      m_pingPeriodMs(pingPeriodMs)
{
}

ServiceBase::~ServiceBase() = default;

void ServiceBase::postProcessEvents()
{
    // Without shared ownership shared_from_this throws std::bad_weak_ptr; the captured pointer
    // keeps the service alive until the posted sweep has run.
    std::shared_ptr<ServiceBase> self = shared_from_this();
    async_network::post(m_asyncService, [self]() { self->processEvents(); });
}

void ServiceBase::connectionFailed(ConnectionPtr)
{
    // Only posts a sweep; the failed connection is removed later, once processEvents finds it has
    // no asynchronous connection.
    postProcessEvents();
}

// The result is discarded, so a message the connection refuses is dropped without notice.
void ServiceBase::enqueueMessage(ConnectionPtr connection, std::unique_ptr<Messages::TLV> message)
{
    (void)sendMessageByConnection(std::move(message), connection);
}

bool ServiceBase::sendMessageByConnection(OutgoingMessage message, const ConnectionPtr& connection)
{
    // A refused message posts no sweep.
    if (!connection->pushOutgoingMessage(std::move(message)))
    {
        return false;
    }
    postProcessEvents();
    return true;
}

PeerId ServiceBase::sendMessageByPeer(OutgoingMessage message, const PeerId& peer)
{
    // Checked first, so even the null peer throws PeerNotFound while connections exist but no peer
    // has been entered yet.
    if (m_peers.empty())
    {
        throw H2LExceptions::PeerNotFound(
            "H2LClient::ServiceImpl::sendMessage: Trying to send with no connections present");
    }
    PeerId target = peer;
    if (peer.isNull())
    {
        try
        {
            // The chooser's PeerChooserException is logged and turned into PeerNotFound, so
            // callers handle a single exception type for a missing target.
            target = m_peerChooser->choosePeer(m_peers, m_connections);
        }
        catch (const H2LExceptions::PeerChooserException& e)
        {
            m_logger->messageError("H2L send message:%s", e.what());
            throw H2LExceptions::PeerNotFound(
                "H2LClient::ServiceImpl::sendMessage: Failed to choose a valid connection to send on");
        }
    }
    // A named peer missing from the table and one whose connection has already been erased both
    // end in PeerNotFound.
    auto entry = m_peers.find(target);
    // An entry whose connection has gone counts as no entry.
    auto connection = entry != m_peers.end() ? m_connections.find(entry->second) : m_connections.end();
    if (connection == m_connections.end())
    {
        throw H2LExceptions::PeerNotFound(
            "H2LClient::ServiceImpl::sendMessage: Trying to send to a connection that doesn't exist");
    }
    if (!sendMessageByConnection(std::move(message), connection->second))
    {
        throw H2LExceptions::SendFailure("H2LClient::ServiceImpl::sendMessage: Failed queueing up the message");
    }
    // Returning the target tells a caller that sent to the null peer which peer the chooser
    // picked.
    return target;
}

void ServiceBase::processEvents()
{
    // Dead connections are gathered first because erasing from m_connections inside the range-for
    // would invalidate its iterator.
    std::vector<ConnectionPtr> dead;
    for (const auto& [id, connection] : m_connections)
    {
        if (!connection->hasAsyncCon())
        {
            dead.push_back(connection);
        }
    }
    for (const ConnectionPtr& connection : dead)
    {
        // Called while the connection is still in both tables.
        connectionWithNoAsyncCon(connection);
        const ConnectionId id = connection->getConnectionId();
        // Every entry naming it goes, also one made under an earlier peer id.
        for (auto it = m_peers.begin(); it != m_peers.end();)
        {
            // erase returns the following iterator. With A→c1, B→c1 and C→c2 and c1 dead, the
            // entries for A and B go and the one for C stays.
            it = it->second == id ? m_peers.erase(it) : std::next(it);
        }
        m_connections.erase(id);
    }
    for (const auto& [id, connection] : m_connections)
    {
        // Connections not yet established keep their queued messages until a later sweep.
        if (connection->isEstablished())
        {
            connection->writeNextMessage();
        }
    }
}

void ServiceBase::sendPings()
{
    // Clearing m_running ends the chain: nothing is sent and nothing is re-armed.
    if (!m_running)
    {
        return;
    }
    std::vector<ConnectionPtr> established;
    for (const auto& [id, connection] : m_connections)
    {
        if (connection->isEstablished())
        {
            established.push_back(connection);
        }
    }
    for (const ConnectionPtr& connection : established)
    {
        auto request = std::make_unique<Messages::HealthCheckRequest>();
        // Each request carries the monotonic timer value and the wall clock in whole seconds from
        // time().
        request->setRequestTimestamp(zq_timer_now());
        request->setLocalWallClock(static_cast<int64_t>(time(nullptr)));
        (void)sendMessageByConnection(std::unique_ptr<Messages::TLV>(std::move(request)), connection);
    }
    std::shared_ptr<ServiceBase> self = shared_from_this();
    // Re-arms after m_pingPeriodMs, which is 10000 ms unless the constructor was given another
    // value.
    async_network::delay(m_asyncService, [self]() { self->sendPings(); }, m_pingPeriodMs);
}

// The returned reference points into the connection object and stays valid only while that
// connection remains in the table.
const std::string& ServiceBase::getPeerByConnectionIdImpl(const ConnectionId& id) const
{
    auto found = m_connections.find(id);
    if (found == m_connections.end())
    {
        throw H2LExceptions::PeerNotFound("H2LBase::ServiceImpl::getPeerByConnectionId: No connection for desired ID");
    }
    return found->second->getIdentifier();
}

nlohmann::json ServiceBase::getPeersDebugInfoImpl() const
{
    // Both arrays are created up front, so empty tables give {"connections":[],"peers":[]} instead
    // of missing keys.
    nlohmann::json info = nlohmann::json::object();
    info["connections"] = nlohmann::json::array();
    info["peers"] = nlohmann::json::array();
    for (const auto& [id, connection] : m_connections)
    {
        const ConnectionId connectionId = connection->getConnectionId();
        const PeerId peerId = connection->getPeerId();
        nlohmann::json entry = nlohmann::json::object();
        entry["connection"] = zq_guid_to_std_string(&connectionId);
        entry["peer"] = zq_guid_to_std_string(&peerId);
        entry["name"] = connection->getName();
        entry["rttMs"] = connection->getRoundTripMs();
        entry["clockSkewSeconds"] = connection->getClockSkewSeconds();
        info["connections"].push_back(std::move(entry));
    }
    for (const auto& [peer, connectionId] : m_peers)
    {
        nlohmann::json entry = nlohmann::json::object();
        // Each peer entry is a one-key object mapping the peer id string to its connection id
        // string.
        entry[zq_guid_to_std_string(&peer)] = zq_guid_to_std_string(&connectionId);
        info["peers"].push_back(std::move(entry));
    }
    return info;
}
} // namespace H2LProtocol
