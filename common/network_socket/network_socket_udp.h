#pragma once
// The UDP branch of the NetworkSocket family: a blocking UDP socket, a test wrapper that
// delays, limits and drops datagrams, and UDP ports allocated from tracked ranges so that
// every RTP session gets an even RTP port and the odd RTCP port above it.

#include <cstdint>

#include "common/include/linked_list/linked_list.h"
#include "common/ip_address/ip_address.h"
#include "common/network_socket/network_socket.h"

constexpr uint32_t NETWORK_SOCKET_NUM_UDP_TRACKED_RANGES = 2;

class NetworkSocketUdp : public NetworkSocket
{
public:
    virtual int receiveFrom(uint8_t* buffer, uint32_t size, IpAddress* from, uint16_t* from_port) = 0;
    virtual int sendTo(const uint8_t* data, uint32_t length, const IpAddress* to, uint16_t port, int flags) = 0;
    virtual bool connect(const IpAddress* address, uint16_t port) = 0;
    virtual int configureDontFragment(bool on) = 0;
    virtual NetworkSocketUdp* getRealNetworkSocket() = 0;
    virtual int getFd() const = 0;
    virtual void setTrackedPortNumber(int port) { (void)port; }

    // Polls the sockets for input without a time-out; copies the ready ones, in the given
    // order, into `ready` and returns how many (-1 for no sockets or a failed poll).
    static int udpSocketSelect(NetworkSocketUdp** sockets, uint32_t count, NetworkSocketUdp** ready,
                               uint32_t ready_capacity);
};

class NetworkSocketUdpDebug : public NetworkSocketUdp
{
public:
    virtual void configureTxDelay(uint32_t ms) = 0;
    virtual void configureRxDelay(uint32_t ms) = 0;
    virtual void configureTxDropPercentage(uint8_t percentage, uint8_t percentage_after_drop) = 0;
    virtual void configureRxDropPercentage(uint8_t percentage, uint8_t percentage_after_drop) = 0;
    virtual void configureTxPipeSize(uint32_t bits_per_second) = 0;
    virtual void configureRxPipeSize(uint32_t bits_per_second) = 0;
    virtual void txDropBurst(uint32_t count) = 0;
    virtual void rxDropBurst(uint32_t count) = 0;
    virtual void configureTxMtu(uint16_t mtu) = 0;
    virtual void configureRxMtu(uint16_t mtu) = 0;
};

// Clears a tracked port's bit; returns whether it was set (false for 65536 and above).
bool NetworkSocketReleaseTrackedUdpPortNumber(uint32_t port);
NetworkSocketUdpDebug* createNetworkSocketUdpDebug(NetworkSocketUdp* socket);

// Port tracking (NetworkSocket::initialise clears it): whether a port's bit is set, and a
// range's current values, for inspection.
bool network_socket_udp_port_tracked(uint32_t port);
void network_socket_udp_get_range(uint32_t range_id, uint32_t* first, uint32_t* last, uint32_t* cursor);
