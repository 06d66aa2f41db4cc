/*
 * Declares the abstract contracts around an ICE agent. AgentOwner receives an agent's reports,
 * ComponentOwner carries out a component's network I/O, Component is what an owner calls into, and
 * ComponentBoundAddressVisitor receives bound TURN addresses one at a time. Calls go in through
 * Component and come back out through the owner interfaces while the agent lock is held.
 */
#pragma once
// The interfaces between an ICE agent, its components and whoever owns them.

#include "protocols/ice/ice_types.h"

#include <cstdint>

namespace Ice {

// Reports of one agent; called with the agent lock held, so an owner never calls back
// into the agent from them.
class AgentOwner
{
public:
    virtual ~AgentOwner() = default;
    virtual void iceDisconnected(DISCONNECT_REASON reason) = 0;
    virtual void iceCandidateInformationGathered(bool final) = 0;
    virtual void iceLogMessage(const char* text) = 0;
    // These two reports are optional: their defaults ignore the argument, so an owner overrides
    // only the ones it needs.
    virtual void iceComplete(const NominatedCandidateInformation* information) { (void)information; }
    virtual void iceFailure(FAILURE_REASON reason) { (void)reason; }
};

// Parameters of a TURN TCP connection (made only by the TURN code).
struct OutgoingTcpConnectionCreateParameters
{
    uint32_t connection_id;
    bool to_turn_server;
    bool peer_data_connection;
    bool ms_edge_server;
    IpAddress local_address;
    uint16_t local_port;
    IpAddress remote_address;
    uint16_t remote_port;
};

// The component's I/O; called with the agent lock held.
class ComponentOwner
{
public:
    virtual bool sendData(const uint8_t* data, uint32_t length, const IpAddress* from, uint16_t fromPort,
                          const IpAddress* to, uint16_t toPort) = 0;
    // From here on the hooks are optional: the defaults do nothing, createConnection returns 0 and
    // sendTcpData returns false.
    virtual void keepaliveReceived() {}
    virtual void dataIndicationPayloadReceived(const uint8_t* data, uint16_t length, const IpAddress* peer,
                                               uint16_t peerPort)
    {
        (void)data;
        (void)length;
        (void)peer;
        (void)peerPort;
    }
    virtual uint32_t createConnection(const OutgoingTcpConnectionCreateParameters* parameters)
    {
        (void)parameters;
        return 0;
    }
    virtual void closeConnection(uint32_t connectionId) { (void)connectionId; }
    virtual bool sendTcpData(uint32_t connectionId, const uint8_t* data, uint32_t length, bool turnRequest)
    {
        (void)connectionId;
        (void)data;
        (void)length;
        (void)turnRequest;
        return false;
    }
    virtual void setActiveDestinationSuccessResponse() {}
    virtual void remoteAddressBindSuccess() {}

protected:
    // Protected and non-virtual, so an owner can never be deleted through a ComponentOwner
    // pointer; its lifetime stays with whoever made it.
    ~ComponentOwner() = default;
};

class ComponentBoundAddressVisitor
{
public:
    struct Info
    {
        IpAddress turn_address;
        uint16_t turn_port;
        IpAddress peer_address;
        uint16_t peer_port;
        uint16_t channel_number;
    };
    // The default does nothing, so a visitor overrides visit to collect the entries it is handed.
    virtual void visit(const Info* info) { (void)info; }

protected:
    // Protected for the same reason as ComponentOwner's: visitors are not deleted through this
    // type.
    ~ComponentBoundAddressVisitor() = default;
};

// One component as its owner drives it; every entry point takes the agent lock.
class Component
{
public:
    // Public and virtual, unlike the owner interfaces, so a Component can be deleted through this
    // type.
    virtual ~Component() = default;
    // Leaves the agent and frees the component; the owner is never called again.
    virtual void deregister() = 0;
    virtual void reconfigureHostCandidates(const ComponentHostConfiguration* configuration) = 0;
    virtual void dataReceived(const uint8_t* data, uint32_t length, const IpAddress* local, uint16_t localPort,
                              const IpAddress* remote, uint16_t remotePort) = 0;
    virtual void channelDataReceived(const uint8_t* data, uint32_t length, const IpAddress* local,
                                     uint16_t localPort, const IpAddress* remote, uint16_t remotePort,
                                     uint16_t channelNumber) = 0;
    virtual bool tcpIncomingConnection(const IpAddress* local, uint16_t localPort, const IpAddress* remote,
                                       uint16_t remotePort, uint32_t* connectionId) = 0;
    virtual void tcpOutgoingConnectionStatus(uint32_t id, bool connected) = 0;
    virtual void tcpConnectionClosed(uint32_t id) = 0;
    virtual void tcpDataReceived(uint32_t id, const IpAddress* local, uint16_t localPort, const uint8_t* data,
                                 uint32_t length) = 0;
    virtual void configureRemoteCandidates(const IceCandidate* list, uint32_t count, bool* significantChange) = 0;
    virtual bool confirmRemoteCandidates(const IceCandidate* list, uint32_t count) = 0;
    virtual bool bindRemoteAddress(const IpAddress* base, const IpAddress* remote, uint16_t remotePort) = 0;
    virtual uint32_t enumerateBoundAddresses(const IpAddress* base, ComponentBoundAddressVisitor* visitor) = 0;
    virtual bool getResolvedTurnserverAddress(IpAddress* out) = 0;
    virtual uint32_t getLocalCandidates(IceCandidate* out, uint32_t max) = 0;
    virtual uint32_t getRemoteCandidates(IceCandidate* out, uint32_t max) = 0;
    virtual uint64_t getLastKeepaliveReceivedTime() = 0;
    virtual bool setActiveDestination(const IpAddress* base, uint16_t basePort, const IpAddress* destination,
                                      uint16_t destinationPort) = 0;
};

} // namespace Ice
