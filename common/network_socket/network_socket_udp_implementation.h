/*
 * Forwards the generic socket calls of NetworkSocketUdpImplementation to the
 * NetworkSocketImplementation it holds, and keeps alongside it the UDP-only state: the tracked
 * port and the don't-fragment setting. NetworkSocketUdpDebugImplementation sits in front of any
 * NetworkSocketUdp and applies a separate set of TestOptions to each direction: drop bursts,
 * random and after-drop percentages, an MTU cap, a bit-rate bucket and a delay. A delayed transmit
 * datagram is copied into a UdpDebugPendingData entry on m_pending and goes out with a later send
 * once it is due. Calls such as connect, receive and getPortNumber go straight to the wrapped
 * socket.
 */
#pragma once
// The real UDP socket behind NetworkSocketUdp and the debug wrapper around one.

#include "common/include/linked_list/linked_list.h"
#include "common/network_socket/network_socket_implementation.h"
#include "common/network_socket/network_socket_udp.h"

class NetworkSocketUdpImplementation : public NetworkSocketUdp
{
public:
    // The descriptor lives in m_holder; getFd reads it there, and every forwarded call acts on it.
    explicit NetworkSocketUdpImplementation(int fd) : m_holder(fd) {}

    uint16_t getPortNumber() const override { return m_holder.getPortNumber(); }
    bool getLocalAddress(IpAddress* address) const override { return m_holder.getLocalAddress(address); }
    void shutdown() override { m_holder.shutdown(); }
    void destroy() override;
    int send(const uint8_t* data, uint32_t length) override { return m_holder.send(data, length); }
    int receive(uint8_t* buffer, uint32_t size) override { return m_holder.receive(buffer, size); }
    int getReceiveBufferSize() override { return m_holder.getReceiveBufferSize(); }
    int getTransmitBufferSize() override { return m_holder.getTransmitBufferSize(); }
    bool setReceiveBufferSize(uint32_t size) override { return m_holder.setReceiveBufferSize(size); }
    bool setTransmitBufferSize(uint32_t size) override { return m_holder.setTransmitBufferSize(size); }
    int getMtu() override { return m_holder.getMtu(); }
    int setIPV4dscp(int dscp) override { return m_holder.setIPV4dscp(dscp); }
    int setIPV6tclass(int value) override { return m_holder.setIPV6tclass(value); }

    int receiveFrom(uint8_t* buffer, uint32_t size, IpAddress* from, uint16_t* from_port) override;
    int sendTo(const uint8_t* data, uint32_t length, const IpAddress* to, uint16_t port, int flags) override;
    bool connect(const IpAddress* address, uint16_t port) override;
    int configureDontFragment(bool on) override;
    // The plain socket answers with itself, while the debug wrapper answers with the socket it
    // wraps.
    NetworkSocketUdp* getRealNetworkSocket() override { return this; }
    int getFd() const override { return m_holder.fd; }
    // The tracked allocator sets this only after both binds succeed. The tests show that destroy()
    // then clears that port's usage bit, while the default -1 marks a socket with nothing to give
    // back.
    void setTrackedPortNumber(int port) override { m_tracked_port = port; }

    NetworkSocketImplementation m_holder;
    int m_tracked_port = -1;
    // The tests show that an oversized send is logged with the path MTU only while this is off.
    bool m_dont_fragment = false;
    uint32_t m_num_successes = 0;
};

class NetworkSocketUdpDebugImplementation : public NetworkSocketUdpDebug
{
public:
    // Each direction has its own copy of these fault settings, in m_tx and m_rx. A zero leaves
    // that fault off, so the burst-only test passes its fourth packet. The last three fields are
    // state that shouldDropPacket carries from one call to the next.
    struct TestOptions
    {
        // In milliseconds, as configureTxDelay passes it.
        uint32_t delay = 0;
        // Once last_dropped is set, this is used instead of percentage, so 100 followed by 0 drops
        // one packet and passes the next.
        uint8_t percentage_after_drop = 0;
        uint8_t percentage = 0;
        // In bits per second: 80000 gives 10000 bytes of credit a second, capped at 2000 bytes.
        uint32_t pipe_size = 0;
        // The count of next packets that are dropped without condition. A value of 3 drops three
        // and passes the fourth.
        uint32_t drop_burst = 0;
        // A packet longer than this is dropped: with 100, 101 bytes is dropped and 100 bytes
        // passes.
        uint16_t mtu = 0;
        // Byte credit for the pipe, refilled from the time since last_time and spent by each
        // packet it passes.
        int32_t bucket = 0;
        uint64_t last_time = 0;
        bool last_dropped = false;
    };

    // A held copy of one delayed datagram, with its destination and due time. A datagram larger
    // than data cannot be held, and the tests show one of 5000 bytes reported as sent yet never
    // delivered.
    struct UdpDebugPendingData
    {
        // The link points back at its own entry, so the entry itself sits on m_pending.
        LinkedListLink<UdpDebugPendingData> link{this};
        uint8_t data[4096];
        uint32_t length = 0;
        IpAddress destination{};
        uint16_t port = 0;
        uint64_t due = 0;
    };

    explicit NetworkSocketUdpDebugImplementation(NetworkSocketUdp* real) : m_real(real) {}
    ~NetworkSocketUdpDebugImplementation() override;

    // Static, so the tests drive it directly with hand-made options and a chosen now_ms.
    static bool shouldDropPacket(TestOptions* options, uint32_t length, uint64_t now_ms);

    uint16_t getPortNumber() const override { return m_real->getPortNumber(); }
    bool getLocalAddress(IpAddress* address) const override { return m_real->getLocalAddress(address); }
    // Does nothing, so the wrapped socket stays open after this call.
    void shutdown() override {}
    void destroy() override;
    int send(const uint8_t* data, uint32_t length) override;
    int receive(uint8_t* buffer, uint32_t size) override { return m_real->receive(buffer, size); }
    int receiveFrom(uint8_t* buffer, uint32_t size, IpAddress* from, uint16_t* from_port) override;
    int sendTo(const uint8_t* data, uint32_t length, const IpAddress* to, uint16_t port, int flags) override;
    bool connect(const IpAddress* address, uint16_t port) override { return m_real->connect(address, port); }
    int configureDontFragment(bool on) override { return m_real->configureDontFragment(on); }
    NetworkSocketUdp* getRealNetworkSocket() override { return m_real; }
    int getFd() const override { return m_real->getFd(); }

    void configureTxDelay(uint32_t ms) override { m_tx.delay = ms; }
    void configureRxDelay(uint32_t ms) override;
    void configureTxDropPercentage(uint8_t percentage, uint8_t after_drop) override;
    void configureRxDropPercentage(uint8_t percentage, uint8_t after_drop) override;
    void configureTxPipeSize(uint32_t bits_per_second) override { m_tx.pipe_size = bits_per_second; }
    void configureRxPipeSize(uint32_t bits_per_second) override { m_rx.pipe_size = bits_per_second; }
    void txDropBurst(uint32_t count) override { m_tx.drop_burst = count; }
    void rxDropBurst(uint32_t count) override { m_rx.drop_burst = count; }
    void configureTxMtu(uint16_t mtu) override { m_tx.mtu = mtu; }
    void configureRxMtu(uint16_t mtu) override { m_rx.mtu = mtu; }

    NetworkSocketUdp* m_real;
    // Queued transmit datagrams. The tests show a delayed one leaving only when a later sendTo
    // runs after its due time.
    LinkedList<UdpDebugPendingData> m_pending;
    TestOptions m_tx;
    TestOptions m_rx;

private:
    int sendReal(const uint8_t* data, uint32_t length, const IpAddress* to, uint16_t port);
    void sendPending(uint64_t now);
};
