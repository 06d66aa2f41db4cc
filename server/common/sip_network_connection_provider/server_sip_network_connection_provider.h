#pragma once
// SIP over TCP and TLS for the SIP stack. One provider owns fixed pools of
// connections and transmit buffers; each added component (plain or encrypted)
// is a Sip::NetworkConnectionProvider with its own pending-connection thread,
// which performs every call into the stack.

#include <atomic>
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "common/ip_address/ip_address.h"
#include "protocols/sip/sip_stack/sip_network_interfaces.h"

class LoggingInterface;
class MemoryAllocator;
class ServerSipLogger;

namespace async_network
{
class AsyncService;
class AsyncSocketState;
} // namespace async_network

// DSCP for outgoing connections; 0 keeps the socket's default.
struct ServerDscpSetting
{
    uint32_t ipv4_dscp = 0;
    uint32_t ipv6_traffic_class = 0;
};

// Asked once per accepted connection before the stack sees any of its bytes
// (TLS: after the handshake). False refuses the connection.
using ServerSipPeerCheckFunction = bool (*)(void* user, const IpAddress* remote_address, uint16_t remote_port,
                                            bool tls, bool client_certificate_verified);

struct ServerSipNetworkConnectionProviderParameters
{
    MemoryAllocator* allocator = nullptr;
    LoggingInterface* logger = nullptr;
    ServerSipLogger* sip_logger = nullptr; // optional time-limited trace switch
    char certificate_file[128] = {};
    char private_key_file[128] = {};
    char chain_file[128] = {};
    char full_chain_file[128] = {};
    uint32_t num_connections = 0;
    uint32_t tx_buffer_num = 0;
    uint32_t tx_buffer_size = 0;
    // Optional: null admits every peer.
    ServerSipPeerCheckFunction peer_check = nullptr;
    void* peer_check_user = nullptr;
};

// What addComponent hands out.
class ServerSipNetworkConnectionComponent : public Sip::NetworkConnectionProvider
{
public:
    // The state object a listening service attaches to a socket it has just
    // accepted from the peer (null when unknown); empty when the pool is exhausted.
    // A pool made full by this one closes the stack's longest-silent connection that
    // never sent a request and is past its grace period, so that the next newcomer finds
    // room; while an entry is free nothing is closed. (The stack's own
    // newIncomingConnection(stack) hook has no result, hence the separate name.)
    virtual boost::shared_ptr<async_network::AsyncSocketState>
    newIncomingConnectionState(Sip::SipStack* stack, const IpAddress* peer = nullptr, uint16_t peerPort = 0) = 0;
};

class ServerSipNetworkConnectionProvider
{
public:
    // Null when memory or mutexes are missing. Lives for the process.
    static ServerSipNetworkConnectionProvider* Create(const ServerSipNetworkConnectionProviderParameters* parameters);

    virtual ServerSipNetworkConnectionComponent* addComponent(bool encrypted,
                                                              boost::shared_ptr<async_network::AsyncService> service) = 0;
    virtual void configureDscp(const ServerDscpSetting* setting) = 0;
    virtual void writeNetworkBuffersInfo() = 0;

    // Tests only: runs on a pending thread before each pass over its accepts (may block).
    static void (*s_pending_pass_hook_for_tests)();

protected:
    virtual ~ServerSipNetworkConnectionProvider() = default;
};

// Counters for inspection only.
extern std::atomic<uint32_t> server_sip_network_num_connections_allocated;
extern std::atomic<uint32_t> server_sip_network_num_connections_released;
extern std::atomic<uint32_t> server_sip_network_num_async_created;
extern std::atomic<uint32_t> server_sip_network_num_async_destroyed;
extern std::atomic<uint32_t> server_sip_network_num_async_tx_buffer_created;
extern std::atomic<uint32_t> server_sip_network_num_async_tx_buffer_allocated;
extern std::atomic<uint32_t> server_sip_network_num_async_tx_buffer_released;
extern std::atomic<uint32_t> server_sip_network_num_async_tx_buffer_high_water_mark;
