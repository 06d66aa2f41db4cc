#pragma once
// The ICE agent of one media stream bound to its RTP and RTCP data-layer ports: the
// ports become components 1 and 2, each sending the agent's STUN through the data layer
// and feeding it the STUN that arrives on its port. What the agent reports is kept under
// the adapter's own lock for the application to poll, and the owner is told at once.
//
// Lock order: the agent lock, then "ice_agent->m_mutex", then the owner's locks. The
// owner is called with the adapter lock held and must not call back into the adapter.

#include "common/ip_address/ip_address.h"
#include "protocols/ice/ice_agent.h"

#include <cstdint>

class LoggingInterface;
class MemoryAllocator;
class ZqMutex;
class ZqNetworkDataEgress;
class ZqNetworkDataIngress;
class ZqNetworkDataLayer;
class ZqNetworkDataPort;
template <typename CharType>
class TextBuffer;

namespace Sip {
struct MrasResponseData;
}

// TURN server details for the media relay; none in this system.
struct ServerTurnDetailsImplementation
{
    IpAddress address;
    uint16_t port;
    char username[128];
    char password[128];
};

// Trace switches, off, set by nothing in the system (server_ice_trace_enabled lives with
// the agent, which writes its own debug lines under it).
extern bool server_nat_traversal_trace;

// The address the program's entry chose at start-up; false when there is none.
bool serverMediaGetLocalAddress(IpAddress* out);

class ServerIceAgentOwner
{
public:
    virtual void iceAgentOwnerCandidateInformationGathered() = 0;
    virtual void iceAgentOwnerDestinationChosen() = 0;
    virtual void iceAgentOwnerDisconnected() = 0;
    virtual void iceAgentOwnerRemoteAddressBindSucceeded() = 0;
    virtual void iceAgentOwnerDataIndicationPayloadReceived(const uint8_t* data, uint16_t length) = 0;
    virtual void iceAgentOwnerRebindRequired() {}

protected:
    ~ServerIceAgentOwner() = default;
};

class ServerIceAgent;

class ServerIceAgentComponent final : public Ice::ComponentOwner
{
public:
    static ServerIceAgentComponent* Create(ServerIceAgent* agent, ZqNetworkDataLayer* layer, ZqNetworkDataPort* port,
                                           uint32_t componentId, const ServerTurnDetailsImplementation* turn,
                                           bool msEdge, const Sip::MrasResponseData* relay);
    void Destroy();

    // Ice::ComponentOwner.
    bool sendData(const uint8_t* data, uint32_t length, const IpAddress* from, uint16_t fromPort, const IpAddress* to,
                  uint16_t toPort) override;
    void keepaliveReceived() override {}
    void dataIndicationPayloadReceived(const uint8_t* data, uint16_t length, const IpAddress* peer,
                                       uint16_t peerPort) override;
    void remoteAddressBindSuccess() override;

    // Received datagrams (the data layer's STUN ingress, or by hand).
    static void stun_network_rx_fn(void* context, uintptr_t user_value, const uint8_t* data, uint32_t length,
                                   const IpAddress* source, uint32_t source_port, uint64_t time_us);
    void dataReceived(const uint8_t* data, uint32_t length, const IpAddress* source, uint16_t sourcePort);

    bool bindRemoteAddress(const IpAddress* local, const IpAddress* remote, uint32_t port);
    bool getBoundDestination(IpAddress* destination, uint32_t* port, uint32_t* channel, const IpAddress* local);
    bool rebindRequired(IpAddress* address, uint32_t* port);
    bool usingSubOptimalDestinationAddress(const IpAddress* address, uint32_t port);
    uint32_t findSuitableIceBandwidthLimit(const IpAddress* address, uint32_t port, uint32_t hostLimit,
                                           uint32_t reflexiveLimit, uint32_t relayLimit);
    void writeRemoteCandidateInfo(TextBuffer<char>* out, const char* prefix);

    ServerIceAgent* m_agent = nullptr;
    Ice::Component* m_ice_component = nullptr;
    uint16_t m_port_number = 0;
    ZqNetworkDataLayer* m_layer = nullptr;
    ZqNetworkDataPort* m_port = nullptr;
    ZqNetworkDataIngress* m_stun_receiver = nullptr;
    ZqNetworkDataEgress* m_egress = nullptr;
    uint32_t m_egress_handle = 0;
    IpAddress m_bound_remote{};
    uint32_t m_bound_port = 0;
    bool m_bind_requested = false;
    bool m_bind_succeeded = false;
    uint32_t m_data_indication_count = 0;
    IpAddress m_data_indication_source{};
    uint16_t m_data_indication_port = 0;
    bool m_rebind_required = false;

private:
    ServerIceAgentComponent() = default;
    ~ServerIceAgentComponent() = default;
};

class ServerIceAgent final : public Ice::AgentOwner
{
public:
    static ServerIceAgent* Create(MemoryAllocator* allocator, LoggingInterface* logger, ZqNetworkDataLayer* layer,
                                  const IpAddress* local, ZqNetworkDataPort* mediaPort, ZqNetworkDataPort* controlPort,
                                  const ServerTurnDetailsImplementation* turn, bool lyncMode, bool msEdge,
                                  bool reservationTokens, bool remoteTrust, ServerIceAgentOwner* owner,
                                  const Sip::MrasResponseData* mediaRelay, const Sip::MrasResponseData* controlRelay,
                                  const char* name);
    void Destroy();

    bool candidateInformationGathered(bool* final);
    bool nominatedCandidateInformationAvailable(Ice::NominatedCandidateInformation* out);
    uint32_t getLocalCandidates(bool media, IceCandidate* out, uint32_t max);
    uint32_t getLocalCandidates(IceCandidate* out, uint32_t max, bool media) { return getLocalCandidates(media, out, max); }
    bool configureRemoteCandidates(bool media, const IceCandidate* list, uint32_t count);
    void getLocalAgentAttributes(Ice::AgentAttributes* out);
    void setRemoteAgentAttributes(const Ice::AgentAttributes* attributes);
    void setStunControlling(bool controlling);
    void initiateDisconnect();
    bool disconnected();
    bool failed(Ice::FAILURE_REASON* reason);
    void reevaluateIceComplete();
    void writeIceAgentDebug(TextBuffer<char>* out);
    bool writeRemoteCandidateInfo(bool media, TextBuffer<char>* out, const char* prefix);
    uint64_t getLastActivityTime();
    bool supplyRemoteBindingAddress(bool media, const IpAddress* address, uint32_t port);
    bool rebindRequired(bool media, IpAddress* address, uint32_t* port);
    bool usingSubOptimalDestinationAddress(bool media, const IpAddress* address, uint32_t port);
    uint32_t findSuitableIceBandwidthLimit(bool media, const IpAddress* address, uint32_t port, uint32_t hostLimit,
                                           uint32_t reflexiveLimit, uint32_t relayLimit);
    bool getDestination(bool media, IpAddress* destination, uint32_t* port, bool* channelInUse, uint32_t* channel,
                        IpAddress* peer, uint16_t* peerPort);

    // Ice::AgentOwner.
    void iceDisconnected(Ice::DISCONNECT_REASON reason) override;
    void iceCandidateInformationGathered(bool final) override;
    void iceLogMessage(const char* text) override;
    void iceComplete(const Ice::NominatedCandidateInformation* information) override;
    void iceFailure(Ice::FAILURE_REASON reason) override;

    void lock(const char* file, uint32_t line);
    void unlock(const char* file, uint32_t line);
    ServerIceAgentComponent* component(bool media) const { return media ? m_media : m_control; }
    void trace(const char* format, ...);

    MemoryAllocator* m_allocator = nullptr;
    LoggingInterface* m_logger = nullptr;
    const ServerTurnDetailsImplementation* m_turn = nullptr;
    ServerIceAgentOwner* m_owner = nullptr;
    char m_name[32] = {};
    ZqMutex* m_mutex = nullptr;
    Ice::Agent* m_ice_agent = nullptr;
    ServerIceAgentComponent* m_media = nullptr;
    ServerIceAgentComponent* m_control = nullptr;
    bool m_gathered = false;
    bool m_final = false;
    bool m_complete = false;
    Ice::NominatedCandidateInformation m_nominated{};
    bool m_disconnected = false;
    bool m_failed = false;
    Ice::FAILURE_REASON m_failure_reason = Ice::FAILURE_REASON_UNKNOWN;
    IpAddress m_local_address{};

private:
    ServerIceAgent() = default;
    ~ServerIceAgent() override = default;
};
