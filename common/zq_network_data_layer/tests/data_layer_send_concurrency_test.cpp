// Sends by safe handle from several threads: a send held up in its socket keeps
// neither other senders nor the egress's destruction waiting, and keeps its port
// alive until it is done.
#include "common/zq_network_data_layer/tests/data_layer_test_support.h"

#include <condition_variable>
#include <future>

namespace {

// A UDP socket whose sends wait at a gate until the test opens it; everything
// else goes to a real loopback socket.
class GatedSocket : public NetworkSocketUdp
{
public:
    explicit GatedSocket(NetworkSocketUdp* real) : m_real(real) {}

    void waitUntilEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_entered; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    std::atomic<bool> m_destroyed{false};

    int sendTo(const uint8_t* data, uint32_t length, const IpAddress* to, uint16_t port, int flags) override
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_entered = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
        }
        return m_real->sendTo(data, length, to, port, flags);
    }
    void destroy() override
    {
        m_real->destroy();
        m_destroyed = true;  // the object itself belongs to the test
    }
    uint16_t getPortNumber() const override { return m_real->getPortNumber(); }
    bool getLocalAddress(IpAddress* address) const override { return m_real->getLocalAddress(address); }
    void shutdown() override { m_real->shutdown(); }
    int send(const uint8_t* data, uint32_t length) override { return m_real->send(data, length); }
    int receive(uint8_t* buffer, uint32_t size) override { return m_real->receive(buffer, size); }
    int receiveFrom(uint8_t* buffer, uint32_t size, IpAddress* from, uint16_t* from_port) override
    {
        return m_real->receiveFrom(buffer, size, from, from_port);
    }
    bool connect(const IpAddress* address, uint16_t port) override { return m_real->connect(address, port); }
    int configureDontFragment(bool on) override { return m_real->configureDontFragment(on); }
    NetworkSocketUdp* getRealNetworkSocket() override { return m_real; }
    int getFd() const override { return m_real->getFd(); }

private:
    NetworkSocketUdp* m_real;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

class DataLayerSendConcurrency : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZqNetworkDataLayerParametersImplementation parameters;
        parameters.logger = &m_logger;
        parameters.allocator = dataLayerTestAllocator();
        parameters.egress_helper_count = 4;
        m_layer = ZqNetworkDataLayer::Create(&parameters);
        ASSERT_NE(nullptr, m_layer);
        IpAddress lo = loopback();
        m_gated = new GatedSocket(NetworkSocket::createUdp(0, &lo));
        m_gated_port = m_layer->createPort(m_gated, false);
        ASSERT_NE(nullptr, m_gated_port);
        m_gated_egress = m_gated_port->createEgress(&lo, m_receiver.port());
        ASSERT_NE(nullptr, m_gated_egress);
    }
    void TearDown() override
    {
        m_gated->open();
        if (m_gated_egress != nullptr)
            m_gated_egress->Destroy();
        if (m_gated_port != nullptr)
            ZqNetworkDataPort::Destroy(m_gated_port);
        ZqNetworkDataLayer::Destroy(m_layer);
        delete m_gated;
    }
    // A send by the gated egress's handle on a thread of its own, held at the gate.
    std::future<bool> startHeldSend()
    {
        const uint32_t handle = m_gated_egress->getSafeHandle();
        std::future<bool> held = std::async(std::launch::async, [this, handle] {
            return m_layer->sendEgressData(handle, m_data.data(), static_cast<uint32_t>(m_data.size()));
        });
        m_gated->waitUntilEntered();
        return held;
    }

    CaptureLogger m_logger;
    UdpSender m_receiver;
    ZqNetworkDataLayer* m_layer = nullptr;
    GatedSocket* m_gated = nullptr;
    ZqNetworkDataPort* m_gated_port = nullptr;
    ZqNetworkDataEgress* m_gated_egress = nullptr;
    const std::vector<uint8_t> m_data = rtpPacket(96, 1);
};

TEST_F(DataLayerSendConcurrency, OtherEgressesSendWhileOneSendIsHeld)
{
    IpAddress lo = loopback();
    ZqNetworkDataPort* other_port = m_layer->createPort(NetworkSocket::createUdp(0, &lo), false);
    ASSERT_NE(nullptr, other_port);
    ZqNetworkDataEgress* other = other_port->createEgress(&lo, m_receiver.port());
    ASSERT_NE(nullptr, other);
    const uint32_t other_handle = other->getSafeHandle();

    std::future<bool> held = startHeldSend();
    std::future<bool> free_send = std::async(std::launch::async, [&] {
        return m_layer->sendEgressData(other_handle, m_data.data(), static_cast<uint32_t>(m_data.size()));
    });
    ASSERT_EQ(std::future_status::ready, free_send.wait_for(std::chrono::milliseconds(kLoadedWaitMs)));
    EXPECT_TRUE(free_send.get());
    EXPECT_EQ(std::future_status::timeout, held.wait_for(std::chrono::milliseconds(0)));

    m_gated->open();
    EXPECT_TRUE(held.get());
    uint32_t sent = 0, failed = 0;
    m_gated_port->getTransmittedPacketCount(&sent, &failed);
    EXPECT_EQ(1u, sent);
    EXPECT_EQ(0u, failed);
    other->Destroy();
    ZqNetworkDataPort::Destroy(other_port);
}

TEST_F(DataLayerSendConcurrency, HeldSendKeepsItsPortAliveThroughDestruction)
{
    const uint32_t handle = m_gated_egress->getSafeHandle();
    std::future<bool> held = startHeldSend();
    // Neither waits for the send in the socket.
    std::future<void> destroyed = std::async(std::launch::async, [this] {
        m_gated_egress->Destroy();
        ZqNetworkDataPort::Destroy(m_gated_port);
    });
    ASSERT_EQ(std::future_status::ready, destroyed.wait_for(std::chrono::milliseconds(kLoadedWaitMs)));
    m_gated_egress = nullptr;
    m_gated_port = nullptr;
    // The handle is stale at once; the port and its socket wait for the held send.
    EXPECT_FALSE(m_layer->sendEgressData(handle, m_data.data(), 12));
    EXPECT_FALSE(m_gated->m_destroyed.load());

    m_gated->open();
    held.get();  // sent or refused by the shut-down socket; either way it ends
    EXPECT_TRUE(m_gated->m_destroyed.load());
}

}  // namespace
