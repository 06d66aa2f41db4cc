#pragma once
// The transport interfaces between the stack and the application layer that
// owns sockets, TLS and the event loop. The application implements the
// providers and the connection interface; the stack implements
// NetworkConnectionImplementation (Sip::NetworkConnection) and is called
// through it.

#include <cstdint>

#include "common/ip_address/ip_address.h"
#include "protocols/sip/sip_message/sip_network_provider.h"

namespace Sip
{

class SipStack;

// Given by the transport for an accepted connection.
struct NetworkConnectionIncomingParameters
{
    IpAddress remoteAddress;
    uint16_t remotePort;
    IpAddress localAddress;
    uint16_t localPort;
    uint8_t traversal; // came through the traversal front end
    uint8_t secure;    // counts as encrypted although it is plain TCP
};

// Given to createConnection for an outgoing connection.
struct NetworkConnectionCreateParameters
{
    IpAddress remoteAddress;
    uint16_t remotePort;
    char peerName[256]; // empty when none
    uint8_t hostNameFlag;
    uint8_t addressCheck;
    uint8_t localCertificate;
};

// One transport connection as the stack sees it.
class NetworkConnectionInterface
{
public:
    virtual ~NetworkConnectionInterface() = default;
    // Queues the bytes for sending.
    virtual bool sendMessage(const char* data, unsigned long length) = 0;
    // Asks the transport to close; it later calls destroy() on the stack's side.
    virtual void requestDestroy() = 0;
};

// The stack's side of a connection: the transport calls these on its thread.
class NetworkConnectionImplementation
{
public:
    virtual void connectionClosed() = 0;
    virtual void outgoingConnectionSuccess(const IpAddress* localAddress, unsigned short localPort) = 0;
    virtual void outgoingConnectionFailed() = 0;
    virtual void dataReceived(const char* data, unsigned long length) = 0;
    virtual void dataTransmitted(unsigned long bytes) = 0;
    // The transport has closed the connection; no call for it follows.
    virtual void destroy() = 0;

protected:
    ~NetworkConnectionImplementation() = default;
};

// One per stream transport (TCP, TLS).
class NetworkConnectionProvider : public NetworkProvider
{
public:
    // Starts an outgoing connection; the outcome follows through the
    // implementation's outgoingConnectionSuccess or outgoingConnectionFailed.
    virtual NetworkConnectionInterface* createConnection(NetworkConnectionImplementation* implementation,
                                                         const NetworkConnectionCreateParameters* parameters) = 0;
    // The application's own set-up of an accepted socket; the stack never calls it.
    virtual void newIncomingConnection(SipStack* stack) = 0;
};

// UDP; received datagrams enter through SipStack::dataReceived.
class NetworkDatagramProvider : public NetworkProvider
{
public:
    virtual bool sendMessage(const IpAddress* local, const IpAddress* remote, unsigned short port, const char* data,
                             unsigned long length) = 0;
    virtual bool getLocalAddress(IpAddress* local, unsigned short* localPort, const IpAddress* remote,
                                 unsigned short port) = 0;
};

} // namespace Sip
