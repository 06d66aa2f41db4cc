// TURN over TCP (RFC 6062): the allocation's connections, which the component's owner
// opens, writes and closes by id; the owner's reports back into the component; the
// ConnectionAttempt / ConnectionBind exchange that brings a peer's data connection.
#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_allocation.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"
#include "protocols/ice/ice_transaction.h"

#include <cstring>
#include <new>

namespace Ice {

// --- States -----------------------------------------------------------------------------

void AllocationTcpState::connectionClosed()
{
    // Only the state changes. The record stays in the allocation's list until destroy or
    // destroyTcpStates, so findTcpStateById still finds this id.
    m_allocation->m_component->debugMessage("marking tcp state %u as closed", m_id);
    m_state = TcpClosed;
}

void AllocationTcpState::outgoingConnectionStatus(bool ok)
{
    // Only a state that is still connecting reacts. A late or repeated report for one that is
    // already connected, closed or failed changes nothing.
    if (m_state != TcpConnecting)
        return;
    if (ok) {
        m_state = TcpConnected;
        return;
    }
    m_allocation->m_component->traceMessage("outgoing connection id %u failed (%I:%u)", m_id, &m_server, m_server_port);
    // A failed state stays listed; findOrCreateTcpState will return it again for the same server
    // rather than open a new connection.
    m_state = TcpFailed;
}

void AllocationTcpState::destroy()
{
    // The record is unlinked first, so no list walk can reach it. The explicit destructor call and
    // the release pair with the placement new in createTcpStateCommon. The object must not be
    // touched after this returns.
    m_link.remove();
    this->~AllocationTcpState();
    ice_allocator->releaseDynamic(this);
}

AllocationTcpState* Allocation::createTcpStateCommon(const IpAddress* server, uint16_t port)
{
    // On allocator failure nothing is linked and callers get nullptr. On success the record is
    // already in m_tcp_states when returned, but its m_state is left for the caller to set.
    void* memory = ice_allocator->allocateDynamic(sizeof(AllocationTcpState), "Ice::AllocationTcpState");
    if (memory == nullptr)
        return nullptr;
    AllocationTcpState* state = new (memory) AllocationTcpState();
    state->m_allocation = this;
    state->m_server = *server;
    state->m_server_port = port;
    ipAddressMakeInvalid(&state->m_peer);
    // The id comes from the component, not from the allocation. The owner uses it in every later
    // call: createConnection, sendTcpData, closeConnection and the status, close and data reports.
    state->m_id = m_component->tcpAllocateUniqueId();
    state->m_link.addToEnd(&m_tcp_states);
    return state;
}

AllocationTcpState* Allocation::createIncomingTcpState(const IpAddress* remote, uint16_t port, uint32_t* id)
{
    // The owner already accepted this connection, so the state starts connected without a
    // createConnection call. A non-null id receives the number the owner must use in later
    // reports.
    AllocationTcpState* state = createTcpStateCommon(remote, port);
    if (state == nullptr)
        return nullptr;
    state->m_state = TcpConnected;
    if (id != nullptr)
        *id = state->m_id;
    return state;
}

namespace {

bool askOwnerToConnect(Allocation* allocation, AllocationTcpState* state, bool peerData)
{
    ComponentOwner* owner = allocation->m_component->m_owner;
    // With no owner, no connection can be opened and callers destroy the new record.
    if (owner == nullptr)
        return false;
    OutgoingTcpConnectionCreateParameters parameters;
    memset(&parameters, 0, sizeof(parameters));
    parameters.connection_id = state->m_id;
    // Both parts must match: the configured TURN address with a different port gives false.
    parameters.to_turn_server = ipAddressesEqual(&state->m_server, &allocation->m_config.turn_address) &&
                                state->m_server_port == allocation->m_config.turn_port;
    parameters.peer_data_connection = peerData;
    parameters.ms_edge_server = allocation->isMsEdgeServer();
    // The connection leaves from the allocation's own base endpoint. tcpDataReceived later finds
    // the allocation again by exactly this local address and port.
    parameters.local_address = allocation->m_base_address;
    parameters.local_port = allocation->m_base_port;
    parameters.remote_address = state->m_server;
    parameters.remote_port = state->m_server_port;
    // An owner return of 0 counts as a refusal.
    return owner->createConnection(&parameters) != 0;
}

} // namespace

AllocationTcpState* Allocation::createTcpStatePeer(const IpAddress* server, uint16_t serverPort, const IpAddress* peer,
                                                   uint16_t peerPort)
{
    AllocationTcpState* state = createTcpStateCommon(server, serverPort);
    if (state == nullptr)
        return nullptr;
    // If the owner refuses, the record just linked is destroyed, so the list keeps no connecting
    // state that will never get a status report.
    if (!askOwnerToConnect(this, state, true)) {
        state->destroy();
        return nullptr;
    }
    state->m_peer = *peer;
    state->m_peer_port = peerPort;
    state->m_state = TcpConnecting;
    return state;
}

AllocationTcpState* Allocation::findOrCreateTcpState(const IpAddress* server, uint16_t port)
{
    // Reuses the control connection to this server in whatever state it is in, since findTcpState
    // does not look at m_state. Only when none exists is a new one opened, marked as not a peer
    // data connection.
    AllocationTcpState* state = findTcpState(server, port);
    if (state != nullptr)
        return state;
    state = createTcpStateCommon(server, port);
    if (state == nullptr)
        return nullptr;
    if (!askOwnerToConnect(this, state, false)) {
        state->destroy();
        return nullptr;
    }
    state->m_state = TcpConnecting;
    return state;
}

// The control connection to a server: the state for its transport that carries no peer.
AllocationTcpState* Allocation::findTcpState(const IpAddress* server, uint16_t port) const
{
    for (AllocationTcpState* state : m_tcp_states)
        if (!state->hasPeer() && state->m_server_port == port && ipAddressesEqual(&state->m_server, server))
            return state;
    return nullptr;
}

AllocationTcpState* Allocation::findTcpStateById(uint32_t id) const
{
    // Searches this allocation only; ComponentImplementation::findTcpStateById walks all
    // allocations with it.
    for (AllocationTcpState* state : m_tcp_states)
        if (state->m_id == id)
            return state;
    return nullptr;
}

AllocationTcpState* Allocation::findTcpStateByPeerAddress(const IpAddress* peer, uint16_t port) const
{
    for (AllocationTcpState* state : m_tcp_states)
        if (port != 0 && state->m_peer_port == port && ipAddressesEqual(&state->m_peer, peer))
            return state;
    return nullptr;
}

AllocationTcpState* Allocation::findTcpStateByPeerAddress(const IpAddress* peer) const
{
    for (AllocationTcpState* state : m_tcp_states)
        if (state->m_peer_port != 0 && ipAddressesEqual(&state->m_peer, peer))
            return state;
    return nullptr;
}

void Allocation::closeAllTcpConnections(AllocationTcpState* except)
{
    for (AllocationTcpState* state : m_tcp_states) {
        if (state == except)
            continue;
        // Without an owner, the records are still marked closed locally. The excepted record is
        // left untouched, and all records stay in the list.
        if (m_component->m_owner != nullptr)
            m_component->m_owner->closeConnection(state->m_id);
        state->connectionClosed();
    }
}

void Allocation::destroyTcpStates()
{
    // Takes the head on each pass instead of iterating, because destroy unlinks the record it is
    // called on.
    while (AllocationTcpState* state = m_tcp_states.getStart())
        state->destroy();
}

// --- Peer connections (RFC 6062) -----------------------------------------------------------

void Allocation::handleConnectionAttemptIndication(const Stun::Message* message, const IpAddress* source,
                                                   uint16_t sourcePort)
{
    IpAddress peer;
    uint16_t peer_port = 0;
    uint32_t connection_id = 0;
    // Both XOR-PEER-ADDRESS and CONNECTION-ID are required. Without either, the indication is
    // dropped with no reply and no log.
    if (!message->findAttributeXorAddress(Stun::XorPeerAddress, &peer, &peer_port) ||
        !message->findAttributeU32(Stun::ConnectionId, &connection_id))
        return;
    m_component->debugMessage("connectionAttemptIndication for peer %#I:%u,  id %u", &peer, peer_port, connection_id);
    // A repeat for the same peer address and port is ignored, so a second data connection for that
    // peer is never opened.
    if (AllocationTcpState* existing = findTcpStateByPeerAddress(&peer, peer_port)) {
        if (ice_logger != nullptr)
            ice_logger->messageWarning("duplicate connection attempt indication 0x%X (was 0x%X) for %#I:%u. Ignoring...",
                                       connection_id, existing->m_id, &peer, peer_port);
        return;
    }
    // In lync mode the check widens to the peer address alone: an attempt from a new port of an
    // address that already has a data connection is ignored too.
    if (m_component->m_agent->lyncMode()) {
        if (AllocationTcpState* existing = findTcpStateByPeerAddress(&peer)) {
            if (ice_logger != nullptr)
                ice_logger->messageInfo("duplicate connection attempt indication 0x%X/%d (was 0x%X/%d) for external "
                                        "connection to relay from %#I",
                                        connection_id, int(peer_port), existing->m_id, int(existing->m_peer_port),
                                        &peer);
            return;
        }
    }
    // The data connection goes to the indication's source, the server endpoint, not to the peer.
    // The peer is stored so tcpDataReceived can find the channel.
    AllocationTcpState* state = createTcpStatePeer(source, sourcePort, &peer, peer_port);
    if (state == nullptr) {
        if (ice_logger != nullptr)
            ice_logger->messageError("failed to create TCP state for peer allocation %#I:%u", &peer, peer_port);
        return;
    }
    // The CONNECTION-ID from the indication is carried into the ConnectionBind request, which ties
    // the new data connection to the server's pending peer connection.
    Transaction* bind = m_component->createConnectionBindRequest(this, connection_id, source, sourcePort, &peer,
                                                                 peer_port);
    if (bind == nullptr) {
        if (ice_logger != nullptr)
            ice_logger->messageError("failed to create connection bind request for peer allocation %#I:%u", &peer,
                                     peer_port);
        return;
    }
    bind->sendData(false);
    // An existing channel for this peer is kept as it is; only a missing one is created and bound
    // here.
    if (findChannel(&peer, peer_port) != nullptr)
        return;
    Channel* channel = createChannel(&peer, peer_port);
    if (channel == nullptr) {
        if (ice_logger != nullptr)
            ice_logger->messageError("failed to create channel for connection bind request of peer %#I:%u", &peer,
                                     peer_port);
        return;
    }
    m_component->debugMessage("send STUN connection bind request 0x%X for %#I:%u", connection_id, &peer, peer_port);
    channel->bind();
}

// --- Component entry points ------------------------------------------------------------------

AllocationTcpState* ComponentImplementation::findTcpStateById(uint32_t id) const
{
    // Allocations are tried in list order, and the first state with the id wins.
    for (Allocation* allocation : m_allocations)
        if (AllocationTcpState* state = allocation->findTcpStateById(id))
            return state;
    return nullptr;
}

bool ComponentImplementation::sendTcpData(const uint8_t* data, uint32_t length, uint32_t connectionId,
                                          bool turnRequest)
{
    // With no owner, or once the agent is disconnected, this reports success without sending or
    // counting the packet.
    if (m_owner == nullptr || m_agent->m_disconnected)
        return true;
    // The counter is bumped before the owner's result is known, so a failed send is counted too.
    ice_num_packets_sent.fetch_add(1);
    return m_owner->sendTcpData(connectionId, data, length, turnRequest);
}

bool ComponentImplementation::tcpIncomingConnection(const IpAddress* local, uint16_t localPort,
                                                    const IpAddress* remote, uint16_t remotePort,
                                                    uint32_t* connectionId)
{
    // Runs under the agent lock, and every path reaches the unlock below. A connection on a local
    // endpoint with no allocation gets a new passive-TCP host allocation, started before the state
    // is added to it.
    m_agent->lock(__FILE__, __LINE__);
    Allocation* allocation = findAllocation(local, localPort);
    if (allocation == nullptr) {
        ComponentHostCandidateConfiguration entry;
        memset(&entry, 0, sizeof(entry));
        entry.base_address = *local;
        entry.base_port = localPort;
        entry.transport = IceCandidate::CANDIDATE_TRANSPORT_TCP_PASSIVE;
        // With turn_port already 0 from the memset and an invalid address, this allocation has no
        // TURN server.
        ipAddressMakeInvalid(&entry.turn_address);
        allocation = Allocation::Create(this, &entry);
        if (allocation != nullptr)
            allocation->start();
    }
    AllocationTcpState* state =
        allocation != nullptr ? allocation->createIncomingTcpState(remote, remotePort, connectionId) : nullptr;
    // Candidate pairs are refreshed only when a state was actually added. Otherwise false is
    // returned and connectionId is left unset.
    if (state != nullptr)
        refreshCandidatePairs();
    m_agent->unlock(__FILE__, __LINE__);
    return state != nullptr;
}

void ComponentImplementation::tcpOutgoingConnectionStatus(uint32_t id, bool connected)
{
    m_agent->lock(__FILE__, __LINE__);
    // A report for an id that no allocation holds is ignored.
    AllocationTcpState* state = findTcpStateById(id);
    if (state != nullptr) {
        state->outgoingConnectionStatus(connected);
        // What waited for this connection leaves at the next pass instead of its next retry.
        if (state->isConnected())
            for (Transaction* transaction : m_transactions)
                if (!transaction->m_tcp_sent && !transaction->m_finished)
                    transaction->setTimeout(zq_timer_now());
    }
    m_agent->unlock(__FILE__, __LINE__);
}

void ComponentImplementation::tcpConnectionClosed(uint32_t id)
{
    m_agent->lock(__FILE__, __LINE__);
    // An unknown id is ignored. A known record is only marked closed and stays findable by its id.
    if (AllocationTcpState* state = findTcpStateById(id))
        state->connectionClosed();
    m_agent->unlock(__FILE__, __LINE__);
}

void ComponentImplementation::tcpDataReceived(uint32_t id, const IpAddress* local, uint16_t localPort,
                                              const uint8_t* data, uint32_t length)
{
    m_agent->lock(__FILE__, __LINE__);
    // The allocation is found by the local endpoint, then the state by id within that allocation
    // only. An id belonging to another allocation is dropped like an unknown one.
    Allocation* allocation = findAllocation(local, localPort);
    if (allocation == nullptr) {
        if (ice_logger != nullptr)
            ice_logger->messageError("ICE: tcpDataReceived called for unknown allocation %I:%u", local, localPort);
        m_agent->unlock(__FILE__, __LINE__);
        return;
    }
    AllocationTcpState* state = allocation->findTcpStateById(id);
    Stun::Message message;
    // Data for an unknown id, or data that does not parse as a STUN message, is dropped without a
    // log.
    if (state != nullptr && message.parse(data, length)) {
        Channel* channel = nullptr;
        // Only a peer data connection looks up a channel; for a control connection the handler
        // gets a null channel.
        if (state->hasPeer()) {
            channel = allocation->findChannel(&state->m_peer, state->m_peer_port);
            debugMessage("tcp data received:%u %#I:%u channel:%X", id, &state->m_peer, state->m_peer_port,
                         channel != nullptr ? channel->m_number : 0u);
        }
        // The connection id is put on the message so its handler can tell which TCP connection it
        // came over.
        message.setTcpConnectionId(id);
        // The source passed on is the server endpoint of the connection, even when the data came
        // from a peer.
        handleValidatedMessage(&message, local, localPort, &state->m_server, state->m_server_port, channel);
    }
    m_agent->unlock(__FILE__, __LINE__);
}

} // namespace Ice
