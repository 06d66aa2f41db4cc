/*
 * Runs one ICE component on one data-layer port. Create makes an egress with no fixed destination,
 * configures a host candidate with TURN details taken either from fixed settings or from the first
 * UDP relay a media relay service names, registers with the agent's Ice::Agent and then opens a
 * STUN-only ingress that passes datagrams to dataReceived. The library sends through sendData and
 * the egress handle. Bind, data-indication and rebind state is shared with the agent and kept
 * under the agent's lock, while this file's calls into Ice::Component are made outside that lock.
 */
#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_text_encoders.h"
#include "common/zq_network_data_layer/packet_analyser.h"
#include "common/zq_network_data_layer/zq_network_data_layer.h"
#include "protocols/sip/sip_message/sip_body_data.h"
#include "server/common/ice_handler/server_ice_agent.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// With 2, the second data indication in a row from the same peer asks for a rebind.
constexpr uint32_t kDataIndicationsBeforeRebind = 2;

// Keeps the channel whose peer is the bound remote (the last one when several).
class BoundAddressVisitor : public Ice::ComponentBoundAddressVisitor
{
public:
    // Keeps the remote pointer, so the address must outlive the visitor; getBoundDestination
    // passes a local copy.
    BoundAddressVisitor(const IpAddress* remote, uint32_t port) : m_remote(remote), m_port(port) {}
    void visit(const Info* info) override
    {
        // Both port and address must match; the Info is copied so the result outlives the
        // enumeration.
        if (info->peer_port != m_port || !ipAddressesEqual(&info->peer_address, m_remote))
            return;
        m_found = true;
        m_info = *info;
    }
    const IpAddress* m_remote;
    uint32_t m_port;
    bool m_found = false;
    Info m_info{};
};

// A base64 credential of a relay service into a TURN credential field; false (field
// left empty) when it does not decode or does not fit.
bool decodeRelayCredential(uint8_t* out, uint32_t* length, const char* text)
{
    // Reads at most 127 characters and writes at most 128 bytes; for example 24 base64 characters
    // decode to at most 18 bytes.
    size_t count = 0;
    const size_t text_length = strnlen(text, 127);
    if (!parseBase64ByteArray(out, 128, &count, text, text_length, false)) {
        *length = 0;
        return false;
    }
    *length = static_cast<uint32_t>(count);
    return true;
}

} // namespace

// Returns nullptr on every failure, letting Destroy release whatever was built; m_agent is set
// before the first failure because Destroy reaches the allocator through it.
ServerIceAgentComponent* ServerIceAgentComponent::Create(ServerIceAgent* agent, ZqNetworkDataLayer* layer,
                                                         ZqNetworkDataPort* port, uint32_t componentId,
                                                         const ServerTurnDetailsImplementation* turn, bool msEdge,
                                                         const Sip::MrasResponseData* relay)
{
    void* memory = agent->m_allocator->allocateDynamic(sizeof(ServerIceAgentComponent), "ServerIceAgent");
    if (memory == nullptr)
        return nullptr;
    ServerIceAgentComponent* c = new (memory) ServerIceAgentComponent();
    c->m_agent = agent;
    c->m_layer = layer;
    c->m_port = port;
    // Cached for the host candidate and as the local port passed with every received datagram.
    c->m_port_number = port->getPortNumber();
    IpAddress nowhere;
    ipAddressMakeInvalid(&nowhere);
    // No fixed destination: sendData gives one on each send through the handle read below.
    c->m_egress = port->createEgress(&nowhere, 0);
    if (c->m_egress == nullptr) {
        c->Destroy();
        return nullptr;
    }
    c->m_egress_handle = c->m_egress->getSafeHandle();

    Ice::ComponentConfiguration configuration;
    memset(&configuration, 0, sizeof(configuration));
    configuration.component_id = static_cast<uint16_t>(componentId);
    // With no valid local address host_count stays 0, and neither fixed TURN details nor relay
    // credentials are applied.
    if (ipAddressIsValid(&agent->m_local_address)) {
        Ice::ComponentHostCandidateConfiguration& host = configuration.hosts[0];
        configuration.host_count = 1;
        host.base_address = agent->m_local_address;
        host.base_port = c->m_port_number;
        host.transport = IceCandidate::CANDIDATE_TRANSPORT_UDP;
        host.ms_edge_server = msEdge;
        ipAddressMakeInvalid(&host.turn_address);
        // Fixed TURN details are used only when no relay service data was given; username and
        // password are each copied up to 127 bytes.
        if (turn != nullptr && relay == nullptr) {
            host.turn_address = turn->address;
            host.turn_port = turn->port;
            host.turn_username_length = static_cast<uint32_t>(strnlen(turn->username, 127));
            memcpy(host.turn_username, turn->username, host.turn_username_length);
            host.turn_password_length = static_cast<uint32_t>(strnlen(turn->password, 127));
            memcpy(host.turn_password, turn->password, host.turn_password_length);
        }
    }
    // A media relay service names its relay and gives base64 credentials.
    const Sip::MrasMediaRelayData* chosen = nullptr;
    // Takes the first relay with a nonzero UDP port within both relayCount and kMaxRelays; with
    // UDP ports 0 and 3478 the second relay is chosen.
    if (relay != nullptr)
        for (uint32_t i = 0; i < relay->relayCount && i < Sip::MrasResponseData::kMaxRelays && chosen == nullptr; i++)
            if (relay->relays[i].udpPort != 0)
                chosen = &relay->relays[i];
    if (chosen != nullptr) {
        // The relay is named by host name, cut to 127 characters; turn_address was left invalid
        // above.
        snprintf(configuration.turn_server_name, sizeof(configuration.turn_server_name), "%.127s", chosen->hostName);
        if (configuration.host_count != 0) {
            Ice::ComponentHostCandidateConfiguration& host = configuration.hosts[0];
            host.turn_port = chosen->udpPort;
            // A bad credential is only logged; the field keeps length 0 and setup carries on.
            if (!decodeRelayCredential(host.turn_username, &host.turn_username_length, relay->username) &&
                agent->m_logger != nullptr)
                agent->m_logger->messageWarning("ICE: failed to parse Edge username of length %u",
                                                static_cast<uint32_t>(strnlen(relay->username, 128)));
            if (!decodeRelayCredential(host.turn_password, &host.turn_password_length, relay->password) &&
                agent->m_logger != nullptr)
                agent->m_logger->messageWarning("ICE: failed to parse Edge password of length %u",
                                                static_cast<uint32_t>(strnlen(relay->password, 128)));
        }
    }
    c->m_ice_component = agent->m_ice_agent->registerComponent(&configuration, c);
    if (c->m_ice_component == nullptr) {
        c->Destroy();
        return nullptr;
    }
    ZqNetworkDataIngressFilter filter;
    filter.stun = true;
    // Created last, so no datagram reaches the component before it is registered with the library;
    // only STUN-classified packets pass the filter.
    c->m_stun_receiver = port->createIngress(stun_network_rx_fn, c, 0, filter);
    if (c->m_stun_receiver == nullptr) {
        c->Destroy();
        return nullptr;
    }
    return c;
}

void ServerIceAgentComponent::Destroy()
{
    // No packet reaches the component once its receiver is gone.
    if (m_stun_receiver != nullptr)
        m_stun_receiver->Destroy();
    // Deregistered before the egress goes, since sendData sends through the egress handle.
    if (m_ice_component != nullptr)
        m_ice_component->deregister();
    if (m_egress != nullptr)
        m_egress->Destroy();
    // Copied out because the object's storage is released after its destructor has run.
    MemoryAllocator* allocator = m_agent->m_allocator;
    this->~ServerIceAgentComponent();
    allocator->releaseDynamic(this);
}

// The source arguments are ignored; packets leave from this component's port through the egress,
// and the data layer's result is returned.
bool ServerIceAgentComponent::sendData(const uint8_t* data, uint32_t length, const IpAddress* from, uint16_t fromPort,
                                       const IpAddress* to, uint16_t toPort)
{
    (void)from;
    (void)fromPort;
    return m_layer->sendEgressData(m_egress_handle, data, length, to, toPort);
}

// context is the component given to createIngress; the source port is narrowed to 16 bits.
void ServerIceAgentComponent::stun_network_rx_fn(void* context, uintptr_t user_value, const uint8_t* data,
                                                 uint32_t length, const IpAddress* source, uint32_t source_port,
                                                 uint64_t time_us)
{
    (void)user_value;
    (void)time_us;
    static_cast<ServerIceAgentComponent*>(context)->dataReceived(data, length, source,
                                                                 static_cast<uint16_t>(source_port));
}

// ChannelData frames pass only their payload and channel number to the library, and truncated
// frames are dropped whole; everything else goes to the library as STUN. Both carry the agent's
// local address and this port as the receiving end.
void ServerIceAgentComponent::dataReceived(const uint8_t* data, uint32_t length, const IpAddress* source,
                                           uint16_t sourcePort)
{
    const IpAddress* local = &m_agent->m_local_address;
    PacketAnalyser::StunChannelData channel_data;
    if (PacketAnalyser::isStunChannelData(data, length, &channel_data)) {
        if (channel_data.truncated)
            return;
        m_ice_component->channelDataReceived(data + channel_data.header_length, channel_data.payload_length, local,
                                             m_port_number, source, sourcePort, channel_data.channel);
        return;
    }
    m_ice_component->dataReceived(data, length, local, m_port_number, source, sourcePort);
}

// Counts consecutive data indications from one peer; the payload is not passed on to the owner.
// From peer A twice the count reaches 2 and the owner is asked once to rebind; a packet from B
// resets the count to 1.
void ServerIceAgentComponent::dataIndicationPayloadReceived(const uint8_t* data, uint16_t length,
                                                            const IpAddress* peer, uint16_t peerPort)
{
    (void)data;
    (void)length;
    m_agent->lock(__FILE__, __LINE__);
    if (m_data_indication_port == peerPort && ipAddressesEqual(&m_data_indication_source, peer)) {
        m_data_indication_count++;
        // m_rebind_required stops repeat requests until rebindRequired() clears it; the count
        // stays at 2 or more, so the next indication from the same peer asks again.
        if (m_data_indication_count >= kDataIndicationsBeforeRebind && !m_rebind_required) {
            m_agent->trace("ICE agent for \"%s\": triggering rebind to %#I:%u", m_agent->m_name, peer, peerPort);
            m_agent->m_owner->iceAgentOwnerRebindRequired();
            m_rebind_required = true;
        }
    } else {
        m_data_indication_source = *peer;
        m_data_indication_port = peerPort;
        m_data_indication_count = 1;
    }
    m_agent->unlock(__FILE__, __LINE__);
}

void ServerIceAgentComponent::remoteAddressBindSuccess()
{
    m_agent->trace("ICE agent for \"%s\": bind success", m_agent->m_name);
    m_agent->lock(__FILE__, __LINE__);
    // A success that follows no bindRemoteAddress request is ignored.
    if (m_bind_requested) {
        m_bind_succeeded = true;
        m_agent->m_owner->iceAgentOwnerRemoteAddressBindSucceeded();
    }
    m_agent->unlock(__FILE__, __LINE__);
}

bool ServerIceAgentComponent::bindRemoteAddress(const IpAddress* local, const IpAddress* remote, uint32_t port)
{
    m_agent->lock(__FILE__, __LINE__);
    // Recorded before calling the library, and unlocked for that call because
    // remoteAddressBindSuccess takes the same lock and checks m_bind_requested.
    m_bound_remote = *remote;
    m_bound_port = port;
    m_bind_requested = true;
    m_agent->unlock(__FILE__, __LINE__);
    const bool bound = m_ice_component->bindRemoteAddress(local, remote, static_cast<uint16_t>(port));
    // On failure only the request flag is withdrawn; the stored remote address and port remain.
    if (!bound) {
        m_agent->lock(__FILE__, __LINE__);
        m_bind_requested = false;
        m_agent->unlock(__FILE__, __LINE__);
    }
    return bound;
}

bool ServerIceAgentComponent::getBoundDestination(IpAddress* destination, uint32_t* port, uint32_t* channel,
                                                  const IpAddress* local)
{
    m_agent->lock(__FILE__, __LINE__);
    // Needs both a request and a reported success; the state is copied so the enumeration runs
    // unlocked.
    const bool bound = m_bind_requested && m_bind_succeeded;
    const IpAddress remote = m_bound_remote;
    const uint32_t remote_port = m_bound_port;
    m_agent->unlock(__FILE__, __LINE__);
    if (!bound)
        return false;
    BoundAddressVisitor visitor(&remote, remote_port);
    m_ice_component->enumerateBoundAddresses(local, &visitor);
    if (!visitor.m_found)
        return false;
    *destination = visitor.m_info.turn_address;
    *port = visitor.m_info.turn_port;
    *channel = visitor.m_info.channel_number;
    return true;
}

bool ServerIceAgentComponent::rebindRequired(IpAddress* address, uint32_t* port)
{
    m_agent->lock(__FILE__, __LINE__);
    // Read and cleared in one step; the last data-indication source is written out even when no
    // rebind is pending.
    const bool required = m_rebind_required;
    m_rebind_required = false;
    if (address != nullptr)
        *address = m_data_indication_source;
    if (port != nullptr)
        *port = m_data_indication_port;
    m_agent->unlock(__FILE__, __LINE__);
    return required;
}

// True only when the remote candidate at address:port is a host candidate and some
// server-reflexive or relay candidate has a higher priority; host at 100 with a reflexive one at
// 200 gives true, and no matching candidate gives false.
bool ServerIceAgentComponent::usingSubOptimalDestinationAddress(const IpAddress* address, uint32_t port)
{
    IceCandidate remote[Ice::MAX_CANDIDATES];
    const uint32_t count = m_ice_component->getRemoteCandidates(remote, Ice::MAX_CANDIDATES);
    const IceCandidate* chosen = nullptr;
    for (uint32_t i = 0; i < count && chosen == nullptr; i++)
        if (remote[i].port == port && ipAddressesEqual(&remote[i].address, address))
            chosen = &remote[i];
    if (chosen == nullptr || chosen->type != IceCandidate::CANDIDATE_TYPE_HOST)
        return false;
    uint32_t best_other = 0;
    for (uint32_t i = 0; i < count; i++)
        if (&remote[i] != chosen &&
            (remote[i].type == IceCandidate::CANDIDATE_TYPE_SRFLX || remote[i].type == IceCandidate::CANDIDATE_TYPE_RELAY) &&
            remote[i].priority > best_other)
            best_other = remote[i].priority;
    return chosen->priority < best_other;
}

// Chooses a limit by the type of the first remote candidate at address:port: relayLimit for relay,
// reflexiveLimit for server reflexive, and hostLimit for host only when another host candidate has
// a higher priority. For hosts at 100 (matched) and 150 the result is hostLimit; matched at 150 it
// is 0, as it is for peer reflexive, other types or no match.
uint32_t ServerIceAgentComponent::findSuitableIceBandwidthLimit(const IpAddress* address, uint32_t port,
                                                                uint32_t hostLimit, uint32_t reflexiveLimit,
                                                                uint32_t relayLimit)
{
    IceCandidate remote[Ice::MAX_CANDIDATES];
    const uint32_t count = m_ice_component->getRemoteCandidates(remote, Ice::MAX_CANDIDATES);
    for (uint32_t i = 0; i < count; i++) {
        if (remote[i].port != port || !ipAddressesEqual(&remote[i].address, address))
            continue;
        switch (remote[i].type) {
        case IceCandidate::CANDIDATE_TYPE_RELAY:
            return relayLimit;
        case IceCandidate::CANDIDATE_TYPE_SRFLX:
            return reflexiveLimit;
        case IceCandidate::CANDIDATE_TYPE_HOST:
            for (uint32_t j = 0; j < count; j++)
                if (j != i && remote[j].type == IceCandidate::CANDIDATE_TYPE_HOST && remote[j].priority > remote[i].priority)
                    return hostLimit;
            return 0;
        default:
            return 0;
        }
    }
    return 0;
}

// Writes one line per remote candidate: the prefix and index, address and port, the type in words
// and the priority.
void ServerIceAgentComponent::writeRemoteCandidateInfo(TextBuffer<char>* out, const char* prefix)
{
    IceCandidate remote[Ice::MAX_CANDIDATES];
    const uint32_t count = m_ice_component->getRemoteCandidates(remote, Ice::MAX_CANDIDATES);
    for (uint32_t i = 0; i < count; i++) {
        out->printf("      %s %u: ", prefix, i);
        out->printf("%I:%u", &remote[i].address, remote[i].port);
        switch (remote[i].type) {
        case IceCandidate::CANDIDATE_TYPE_HOST:
            out->printf(" (host)");
            break;
        case IceCandidate::CANDIDATE_TYPE_SRFLX:
            out->printf(" (server reflexive)");
            break;
        case IceCandidate::CANDIDATE_TYPE_PRFLX:
            out->printf(" (peer reflexive)");
            break;
        case IceCandidate::CANDIDATE_TYPE_RELAY:
            out->printf(" (relay)");
            break;
        default:
            out->printf("  (unknown type %u)", remote[i].type);
            break;
        }
        out->printf(" - priority %u", remote[i].priority);
        out->printf("\n");
    }
}
