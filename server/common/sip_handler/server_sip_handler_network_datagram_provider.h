#pragma once
// SIP over UDP through the application's sockets: datagrams the application
// received go to the stack, the stack's sends go out through the application's
// send function. The handler makes one per createDatagramInterface; a bare stack
// (the stack's own tests) can have one too and names it with setNetworkProviders.

#include <cstdint>

#include "common/include/linked_list/linked_list.h"
#include "common/ip_address/ip_address.h"
#include "protocols/sip/sip_stack/sip_network_interfaces.h"
#include "server/common/sip_handler/server_sip_handler.h"
#include "server/common/sip_logger/server_sip_traffic_tracer.h"

class LoggingInterface;
class MemoryAllocator;
class ServerSipLogger;

namespace Sip
{
class SipStack;
}

// What the provider works with; the logger and the SIP logger may be null.
struct ServerSipNetworkDatagramHost
{
    Sip::SipStack* stack = nullptr;
    MemoryAllocator* allocator = nullptr;
    LoggingInterface* logger = nullptr;
    ServerSipLogger* sip_logger = nullptr;
};

class ServerSipHandlerNetworkDatagramProvider final : public Sip::NetworkDatagramProvider,
                                                      public ServerSipHandlerNetworkDatagramInterface
{
public:
    static constexpr uint16_t kLocalPort = 5060;

    // Null when the allocator fails.
    static ServerSipHandlerNetworkDatagramProvider* Create(const ServerSipNetworkDatagramHost& host,
                                                           ServerSipDatagramSendFunction send, void* context);

    NETWORK_PROVIDER_TYPE getType() const override { return NETWORK_PROVIDER_TYPE_UDP; }
    bool sendMessage(const IpAddress* local, const IpAddress* remote, unsigned short remote_port, const char* data,
                     unsigned long length) override;
    bool getLocalAddress(IpAddress* local_out, unsigned short* port_out, const IpAddress* remote,
                         unsigned short remote_port) override;
    void Destroy() override;
    void datagramReceived(const unsigned char* data, unsigned length, const IpAddress* from, unsigned from_port,
                          const IpAddress* to, unsigned to_port) override;

    void setLocalAddresses(const IpAddress* ipv4_address, const IpAddress* ipv6_address, const IpAddress* list,
                           unsigned count);
    void setLocalAddressMode(bool on) { m_local_address_mode = on; }
    // "local-port remote-port" with addresses as text, into 128 bytes.
    static void makeCallId(char* out, size_t size, const IpAddress* local, unsigned local_port,
                           const IpAddress* remote, unsigned remote_port);

    const ServerSipNetworkDatagramHost m_host;
    ServerSipDatagramSendFunction m_send_fn;
    void* m_send_context;
    IpAddress m_local_address_v4{};
    IpAddress m_local_address_v6{};
    IpAddress m_local_addresses[20]{};
    uint32_t m_num_local_addresses = 0;
    bool m_local_address_mode = false;
    ServerSipTrafficTracer m_incoming_tracer;
    ServerSipTrafficTracer m_outgoing_tracer;
    // In the handler's list of providers; unlinked on Destroy.
    LinkedListLink<ServerSipHandlerNetworkDatagramProvider> m_link;

private:
    ServerSipHandlerNetworkDatagramProvider(const ServerSipNetworkDatagramHost& host, ServerSipDatagramSendFunction send,
                                            void* context);
    ~ServerSipHandlerNetworkDatagramProvider() override = default;
    bool routedLocalAddress(IpAddress* local_out, unsigned short* port_out, const IpAddress* remote,
                            unsigned short remote_port);
    void logWarning(const char* format, ...);
};
