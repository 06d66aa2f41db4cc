// Test wrapper around a real UDP socket: delays, limits and drops datagrams.
#include <cstdlib>
#include <cstring>

#include "common/network_socket/network_socket_udp_implementation.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_timer/zq_timer.h"

// The wrapper takes over the real socket: destroying the wrapper also destroys the socket it
// wraps.
NetworkSocketUdpDebug* NetworkSocket::createUdpDebug(NetworkSocketUdp* socket)
{
    if (socket == nullptr)
        return nullptr;
    return network_socket_allocate<NetworkSocketUdpDebugImplementation>("NetworkSocketUdpDebug", socket);
}

NetworkSocketUdpDebug* createNetworkSocketUdpDebug(NetworkSocketUdp* socket)
{
    return NetworkSocket::createUdpDebug(socket);
}

// Checks run in order: a forced burst, the MTU limit, a random drop, then a token bucket. The
// random draw uses percentage_after_drop right after a drop, so losses can cluster.
bool NetworkSocketUdpDebugImplementation::shouldDropPacket(TestOptions* o, uint32_t length, uint64_t now_ms)
{
    if (o->drop_burst > 0) {
        o->drop_burst--;
        return true;
    }
    if (o->mtu && length > o->mtu)
        return true;
    const int draw = rand();
    if (draw % 100 < (o->last_dropped ? o->percentage_after_drop : o->percentage)) {
        o->last_dropped = true;
        return true;
    }
    o->last_dropped = false;
    if (o->pipe_size == 0)
        return false;
    const uint64_t elapsed = now_ms - o->last_time;
    // The bucket holds bytes: pipe_size bits per second times the elapsed milliseconds over 8000.
    // For example, 800000 bps over 10 ms adds 1000 bytes.
    int64_t bucket = o->bucket + static_cast<int64_t>(static_cast<uint64_t>(o->pipe_size) * elapsed / 8000);
    o->last_time = now_ms;
    // At most 200 ms of traffic.
    const int64_t cap = o->pipe_size / 40;
    if (bucket > cap)
        bucket = cap;
    o->bucket = static_cast<int32_t>(bucket);
    // A datagram larger than the bucket is dropped without using up any bucket space.
    if (o->bucket < static_cast<int64_t>(length))
        return true;
    o->bucket -= static_cast<int32_t>(length);
    return false;
}

NetworkSocketUdpDebugImplementation::~NetworkSocketUdpDebugImplementation()
{
    // Datagrams still delayed are dropped with the socket.
    while (UdpDebugPendingData* pending = m_pending.removeStart())
        network_socket_release(pending);
}

void NetworkSocketUdpDebugImplementation::destroy()
{
    if (m_real)
        m_real->destroy();
    m_real = nullptr;
    network_socket_release(this);
}

// A valid destination uses sendTo. Otherwise the real socket's send is used, which relies on its
// connected peer.
int NetworkSocketUdpDebugImplementation::sendReal(const uint8_t* data, uint32_t length, const IpAddress* to,
                                                 uint16_t port)
{
    if (to && ipAddressIsValid(to))
        return m_real->sendTo(data, length, to, port, 0);
    return m_real->send(data, length);
}

void NetworkSocketUdpDebugImplementation::sendPending(uint64_t now)
{
    // The iterator is advanced before the entry is unlinked, so the removal cannot break the walk.
    // Entries not yet due stay queued.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        UdpDebugPendingData* pending = *it;
        ++it;
        if (pending->due > now)
            continue;
        // Drop and bandwidth checks apply when a delayed datagram is released, not when it is
        // queued.
        if (!shouldDropPacket(&m_tx, pending->length, now))
            sendReal(pending->data, pending->length, &pending->destination, pending->port);
        pending->link.remove();
        network_socket_release(pending);
    }
}

int NetworkSocketUdpDebugImplementation::sendTo(const uint8_t* data, uint32_t length, const IpAddress* to,
                                                uint16_t port, int flags)
{
    (void)flags;
    const uint64_t now = zq_timer_now();
    // Without a delay, queued datagrams are flushed first to keep their order. A dropped datagram
    // then returns 0.
    if (m_tx.delay == 0) {
        sendPending(now);
        if (shouldDropPacket(&m_tx, length, now))
            return 0;
        return sendReal(data, length, to, port);
    }
    // A datagram too big for the pending buffer is discarded with a message. The full length is
    // still returned, as for a queued one.
    if (length > sizeof(UdpDebugPendingData::data)) {
        zq_printf("debug udp socket: data too big for buffer\n");
    } else if (UdpDebugPendingData* pending = network_socket_allocate<UdpDebugPendingData>("UdpDebugPendingData")) {
        memcpy(pending->data, data, length);
        pending->length = length;
        if (to)
            pending->destination = *to;
        else
            ipAddressMakeInvalid(&pending->destination);
        pending->port = port;
        pending->due = now + m_tx.delay;
        pending->link.addToEnd(&m_pending);
    }
    sendPending(now);
    return static_cast<int>(length);
}

int NetworkSocketUdpDebugImplementation::send(const uint8_t* data, uint32_t length)
{
    IpAddress none;
    ipAddressMakeInvalid(&none);
    // An invalid address makes sendReal fall back to the real socket's send.
    return sendTo(data, length, &none, 0, 0);
}

int NetworkSocketUdpDebugImplementation::receiveFrom(uint8_t* buffer, uint32_t size, IpAddress* from,
                                                     uint16_t* from_port)
{
    // Datagrams dropped by the receive checks are consumed, and the loop reads again until one
    // passes or the real socket returns zero or less.
    for (;;) {
        const int rc = m_real->receiveFrom(buffer, size, from, from_port);
        if (rc <= 0)
            return rc;
        if (!shouldDropPacket(&m_rx, static_cast<uint32_t>(rc), zq_timer_now()))
            return rc;
    }
}

void NetworkSocketUdpDebugImplementation::configureRxDelay(uint32_t ms)
{
    zq_printf("Todo: RX delay on UDP debug socket\n");
    m_rx.delay = ms;
}

// A percentage is compared with rand() % 100, so 0 never drops and 100 or more always drops.
void NetworkSocketUdpDebugImplementation::configureTxDropPercentage(uint8_t percentage, uint8_t after_drop)
{
    m_tx.percentage = percentage;
    m_tx.percentage_after_drop = after_drop;
}

void NetworkSocketUdpDebugImplementation::configureRxDropPercentage(uint8_t percentage, uint8_t after_drop)
{
    m_rx.percentage = percentage;
    m_rx.percentage_after_drop = after_drop;
}
