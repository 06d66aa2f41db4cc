#pragma once
// One TCP connection of a TURN allocation: the control connection to the TURN server,
// a data connection for one peer (RFC 6062), or a connection accepted from outside. The
// component's owner opens, writes and closes the connections; they are named by ids.

#include "common/include/linked_list/linked_list.h"
#include "common/ip_address/ip_address.h"

#include <cstdint>

namespace Ice {

class Allocation;

enum TcpConnectionState : uint32_t
{
    TcpConnecting = 0,
    TcpConnected = 1,
    TcpFailed = 2,
    TcpClosed = 3,
};

class AllocationTcpState
{
public:
    bool isConnected() const { return m_state == TcpConnected; }
    bool isClosed() const { return m_state == TcpFailed || m_state == TcpClosed; }
    bool hasPeer() const { return m_peer_port != 0; }
    void connectionClosed();
    void outgoingConnectionStatus(bool ok);
    void destroy();

    Allocation* m_allocation = nullptr;
    LinkedListLink<AllocationTcpState> m_link{this};
    uint32_t m_id = 0;
    IpAddress m_server{};
    uint16_t m_server_port = 0;
    IpAddress m_peer{};
    uint16_t m_peer_port = 0;
    TcpConnectionState m_state = TcpClosed;

private:
    friend class Allocation;
    AllocationTcpState() = default;
    ~AllocationTcpState() = default;
};

} // namespace Ice
