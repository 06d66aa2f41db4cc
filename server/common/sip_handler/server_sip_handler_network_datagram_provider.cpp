/*
 * Carries SIP over UDP between the stack and the application's own sockets. Received datagrams are
 * traced if enabled and then passed to the stack's dataReceived. The stack's sends go straight to
 * the application's send function and are traced afterwards. Create builds the object in a block
 * from the host allocator, and Destroy unlinks it, destroys it and returns the block to that
 * allocator. getLocalAddress either probes the route with a temporary UDP socket, when the local
 * address mode is on, or picks the address stored by setLocalAddresses.
 */
#include "server/common/sip_handler/server_sip_handler_internal.h"

#include <cstdarg>
#include <new>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_socket/network_socket.h"
#include "common/network_socket/network_socket_udp.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_timer/zq_timer.h"
#include "server/common/sip_logger/server_sip_logger.h"

ServerSipHandlerNetworkDatagramProvider::ServerSipHandlerNetworkDatagramProvider(
    const ServerSipNetworkDatagramHost& host, ServerSipDatagramSendFunction send, void* context)
    : m_host(host),
      m_send_fn(send),
      m_send_context(context),
      m_incoming_tracer(SERVER_SIP_TRAFFIC_RECEIVED, false),
      m_outgoing_tracer(SERVER_SIP_TRAFFIC_SENT, false),
      m_link(this)
{
    // Every address starts invalid, so before setLocalAddresses supplies a valid IPv6 address,
    // getLocalAddress falls back to the IPv4 value even for IPv6 peers.
    ipAddressMakeInvalid(&m_local_address_v4);
    ipAddressMakeInvalid(&m_local_address_v6);
    for (IpAddress& address : m_local_addresses)
        ipAddressMakeInvalid(&address);
}

ServerSipHandlerNetworkDatagramProvider* ServerSipHandlerNetworkDatagramProvider::Create(
    const ServerSipNetworkDatagramHost& host, ServerSipDatagramSendFunction send, void* context)
{
    // The object is constructed in place in this block, so it must be released through Destroy and
    // never with delete.
    void* block = host.allocator->allocateDynamic(sizeof(ServerSipHandlerNetworkDatagramProvider),
                                                  "ServerSipHandlerNetworkDatagramProvider");
    if (block == nullptr)
        return nullptr;
    return new (block) ServerSipHandlerNetworkDatagramProvider(host, send, context);
}

void ServerSipHandlerNetworkDatagramProvider::Destroy()
{
    // The allocator is read before the destructor runs, because m_host no longer exists
    // afterwards. Unlinking first keeps the handler's list from pointing at a destroyed object.
    MemoryAllocator* allocator = m_host.allocator;
    m_link.remove();
    this->~ServerSipHandlerNetworkDatagramProvider();
    allocator->releaseDynamic(this);
}

void ServerSipHandlerNetworkDatagramProvider::logWarning(const char* format, ...)
{
    // Warnings are dropped silently when the host has no logger.
    if (m_host.logger == nullptr)
        return;
    va_list args;
    va_start(args, format);
    m_host.logger->vMessageLog(LOG_LEVEL_WARNING, false, format, args);
    va_end(args);
}

void ServerSipHandlerNetworkDatagramProvider::setLocalAddresses(const IpAddress* ipv4_address,
                                                                const IpAddress* ipv6_address, const IpAddress* list,
                                                                unsigned count)
{
    // Both single-address pointers are dereferenced, so neither may be null. The list is read only
    // for the kept count, so it may be null when count is 0.
    m_local_address_v4 = *ipv4_address;
    m_local_address_v6 = *ipv6_address;
    // The count is clamped to the array's 20 slots; for example, a count of 25 keeps list[0]
    // through list[19].
    m_num_local_addresses = count < 20 ? count : 20;
    for (uint32_t i = 0; i < m_num_local_addresses; ++i)
        m_local_addresses[i] = list[i];
}

void ServerSipHandlerNetworkDatagramProvider::makeCallId(char* out, size_t size, const IpAddress* local,
                                                         unsigned local_port, const IpAddress* remote,
                                                         unsigned remote_port)
{
    // %I prints the address text ("-" when there is none) by its length.
    const uint32_t used = zq_sprintf(out, uint32_t(size), "%I-%u", local, local_port);
    // If the local half already fills the buffer, the remote half is skipped rather than written
    // past the end. For example, with size 10 and used 9, only the local part remains.
    if (used + 1 >= size)
        return;
    zq_sprintf(out + used, uint32_t(size - used), " %I-%u", remote, remote_port);
}

bool ServerSipHandlerNetworkDatagramProvider::routedLocalAddress(IpAddress* local_out, unsigned short* port_out,
                                                                 const IpAddress* remote, unsigned short remote_port)
{
    // The start time is used only to report in the warnings how long a failed probe took.
    const uint64_t start = zq_timer_now();
    IpAddress any{};
    ipAddressMakeUnspecified(&any, remote->type);
    // Binding to the unspecified address of the peer's family and then connecting lets the
    // operating system pick the route. The socket's local address then shows which interface would
    // be used.
    NetworkSocketUdp* socket = NetworkSocket::createUdp(0, &any);
    if (socket == nullptr) {
        logWarning("unable to create UDP socket for unspecified local address of type %u",
                              unsigned(remote->type));
        return false;
    }
    bool found = false;
    IpAddress routed{};
    if (!socket->connect(remote, remote_port)) {
        logWarning("failed to connect UDP socket to %#I:%u (%L64u ms)", remote, unsigned(remote_port),
                              zq_timer_now() - start);
    } else if (!socket->getLocalAddress(&routed)) {
        logWarning("failed to get local address for UDP connection to %#I:%u (%L64u ms)", remote,
                              unsigned(remote_port), zq_timer_now() - start);
    } else {
        // The routed address is written out even when it is not a configured address. In that case
        // getLocalAddress overwrites it with the stored fallback.
        if (local_out != nullptr)
            *local_out = routed;
        if (port_out != nullptr)
            *port_out = kLocalPort;
        for (uint32_t i = 0; i < m_num_local_addresses && !found; ++i)
            found = ipAddressesEqual(&routed, &m_local_addresses[i]);
    }
    // The probe socket is destroyed on every path once it has been created.
    socket->destroy();
    return found;
}

bool ServerSipHandlerNetworkDatagramProvider::getLocalAddress(IpAddress* local_out, unsigned short* port_out,
                                                              const IpAddress* remote, unsigned short remote_port)
{
    ZQ_FATAL_ASSERT(remote != NULL);
    // A successful route probe wins only when the routed address is in the configured list;
    // otherwise the stored address is used.
    if (m_local_address_mode && routedLocalAddress(local_out, port_out, remote, remote_port))
        return true;
    if (local_out != nullptr)
        *local_out = remote->type == IpAddress::IP_ADDRESS_V6 && ipAddressIsValid(&m_local_address_v6)
                         ? m_local_address_v6
                         : m_local_address_v4;
    if (port_out != nullptr)
        *port_out = kLocalPort;
    // This method always reports success, even when the route probe failed.
    return true;
}

bool ServerSipHandlerNetworkDatagramProvider::sendMessage(const IpAddress* local, const IpAddress* remote,
                                                          unsigned short remote_port, const char* data,
                                                          unsigned long length)
{
    // The result is true no matter what happens inside the send function.
    m_send_fn(m_send_context, local, remote, remote_port, data, length);
    LoggingInterface* logger = m_host.logger;
    ServerSipLogger* sip_logger = m_host.sip_logger;
    // Tracing needs a logger, plus either the global trace flag or an enabled SIP logger.
    if (logger != nullptr && (server_sip_traffic_trace_enabled.load() ||
                              (sip_logger != nullptr && sip_logger->sipLogger_isEnabled(nullptr)))) {
        char id[128];
        // The id is ordered local then remote, like the incoming one, so both directions of a flow
        // get the same id. Only the '>' or '<' mark tells them apart.
        makeCallId(id, sizeof(id), local, kLocalPort, remote, remote_port);
        logger->messageInfo("SIP trace #%s%c: outgoing SIP UDP data to %#I:%u from %#I:%u, size %u:", id, '>', remote,
                            unsigned(remote_port), local, unsigned(kLocalPort), unsigned(length));
        m_outgoing_tracer.writeMultiLine(reinterpret_cast<const uint8_t*>(data), uint32_t(length), logger, id);
    }
    return true;
}

void ServerSipHandlerNetworkDatagramProvider::datagramReceived(const unsigned char* data, unsigned length,
                                                               const IpAddress* from, unsigned from_port,
                                                               const IpAddress* to, unsigned to_port)
{
    LoggingInterface* logger = m_host.logger;
    ServerSipLogger* sip_logger = m_host.sip_logger;
    if (logger != nullptr && (server_sip_traffic_trace_enabled.load() ||
                              (sip_logger != nullptr && sip_logger->sipLogger_isEnabled(nullptr)))) {
        char id[128];
        // The id uses to/from in the same order as sendMessage's local/remote pair, so replies
        // match requests in the trace.
        makeCallId(id, sizeof(id), to, to_port, from, from_port);
        logger->messageInfo("SIP trace #%s%c: incoming SIP UDP data from %#I:%u to %#I:%u, size %u:", id, '<', from,
                            from_port, to, to_port, length);
        m_incoming_tracer.writeMultiLine(data, length, logger, id);
    }
    // Ports are narrowed to 16 bits for the stack, and tracing happens before the stack sees the
    // data.
    m_host.stack->dataReceived(this, from, uint16_t(from_port), to, uint16_t(to_port),
                                         reinterpret_cast<const char*>(data), length);
}
