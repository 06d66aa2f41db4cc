/*
 * Gives call-manager tests a FakeCmgr that implements both the services a call uses and the RTCP
 * wrapper's owner, over a process-wide allocator, timer and ICE setup that runs once. Calls queue
 * themselves for notification, and pump() drains that queue under the application lock after any
 * pending RTCP wrapper changes. Calls with a teardown pending are recorded and destroyed; the
 * others handle their notifications. CountingAllocator lets a test check that blocks are given
 * back. UdpPeer and rtpPacket supply the far end's socket and packets.
 */
#pragma once

// The call manager's side as calls, RTP sessions and consumers see it, made of
// the real data layer, RTCP session wrapper and timer service; the tests play
// the notification and RTCP threads themselves with pump().

#include "apps/quenda/cmgr/call.h"
#include "apps/quenda/cmgr/cmgr_parameters.h"
#include "apps/quenda/cmgr/media_framework_binding.h"
#include "apps/quenda/cmgr/vimb_packets.h"
#include "common/logging/tests/capture_logger.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/network_socket/network_socket.h"
#include "common/text_utils/zq_random.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_network_data_layer/zq_network_data_layer.h"
#include "common/zq_timer/zq_timer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quenda::Cmgr::Testing {

// Counts live blocks by name, so a test can see every object given back.
class CountingAllocator : public MemoryAllocator
{
public:
    // Asks for 16 extra bytes and returns the address 16 bytes in, which keeps the 16-byte
    // alignment that getAlignment reports. The map is keyed by the real start. For example, size
    // 100 takes 116 bytes and returns block+16. A null name is counted under the empty string.
    void* allocateDynamic(uint32_t size, const char* name) override
    {
        void* block = ::operator new(size + 16, std::nothrow);
        if (block == nullptr)
            return nullptr;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_names[block] = name ? name : "";
        m_live[m_names[block]]++;
        return static_cast<char*>(block) + 16;
    }
    // The pointer must come from allocateDynamic, because stepping back 16 bytes has to land on a
    // key in m_names; null is ignored.
    void releaseDynamic(void* block) override
    {
        if (block == nullptr)
            return;
        void* real = static_cast<char*>(block) - 16;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // When a name's last block is released, its count returns to zero, and that is the
            // value live() reports.
            m_live[m_names[real]]--;
            m_names.erase(real);
        }
        ::operator delete(real);
    }
    // Static blocks go through the same counting, so they stay live until released like any other
    // block.
    void* allocateStatic(uint32_t size, const char* name) override { return allocateDynamic(size, name); }
    uint32_t getAlignment() override { return 16; }
    // A name that was never allocated reads as 0, because operator[] inserts it.
    int live(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_live[name];
    }

private:
    std::mutex m_mutex;
    std::map<void*, std::string> m_names;
    std::map<std::string, int> m_live;
};

// The lambda runs once, on the first call, under C++'s guarded static initialisation. The native
// environment is set up only if no environment allocator exists yet. The basic allocator it
// returns serves timers, the data layer and the RTCP wrapper, while calls use FakeCmgr's counting
// allocator.
inline MemoryAllocator* runtimeAllocator()
{
    static MemoryAllocator* allocator = [] {
        if (zq_environment_memory_allocator == nullptr)
        {
            zq_native_environment_initialise();
            zq_environment_initialise_multithreading(nullptr, true);
        }
        zq_environment_initialise_mutex_debug(true, false);
        MemoryAllocator* basic = MemoryAllocatorProviderBasic::Create(16);
        NetworkSocket::initialise(basic, nullptr);
        zq_timer_init();
        ZqRandom::initialise();
        srtp_init();
        // Times of 0 mean "never" to ICE: leave the clock's zero first.
        while (zq_timer_now() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // This is static so ICE's logger lives as long as the process.
        static CaptureLogger iceLogger;
        rtpSessionIceInitialise(basic, &iceLogger);
        return basic;
    }();
    return allocator;
}

// Builds a fresh zero-initialised address on each call.
inline IpAddress loopbackAddress()
{
    IpAddress address{};
    ipAddressFromString(&address, "127.0.0.1", 9);
    return address;
}

// The default deadline in milliseconds for waitFor and pumpUntil.
constexpr int kLoadedWaitMs = 20000;

// Checks the condition before each sleep, so a condition that already holds returns true at once.
// Otherwise it polls every 2 ms and returns false once the steady clock passes the deadline.
template <typename Condition>
bool waitFor(Condition condition, int ms = kLoadedWaitMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class FakeCmgr : public CallManagerServices, public RtcpSessionWrapperInterfaceOwner
{
public:
    // Calling runtimeAllocator first makes sure global setup is done before the timers, data layer
    // and wrapper are created. The no-op deleter keeps Parameters from freeing the timer system,
    // which the destructor destroys itself. The wrapper takes this object as owner, so its change
    // signals reach m_rtcp_pending.
    explicit FakeCmgr(int32_t mode = MODE_DUMMY)
    {
        runtimeAllocator();
        m_logger = std::make_shared<CaptureLogger>();
        m_parameters.logger = m_logger;
        m_parameters.allocator = &m_allocator;
        m_parameters.mode = mode;
        m_parameters.sipPort = 5060;
        m_parameters.sipsPort = 5061;
        ZqRandom::generateBytes(reinterpret_cast<uint8_t*>(&m_parameters.instanceId), sizeof(m_parameters.instanceId));
        m_timers = ZqTimerSystem::Create(runtimeAllocator());
        m_parameters.timerSystem = std::shared_ptr<ZqTimerSystem>(m_timers, [](ZqTimerSystem*) {});
        m_mutex = zq_mutex_create("impl->m_mutex", __FILE__, __LINE__);
        m_call_up_mutex = zq_mutex_create("impl->m_call_up_mutex", __FILE__, __LINE__);
        ZqNetworkDataLayerParametersImplementation layer;
        layer.logger = m_logger.get();
        layer.allocator = runtimeAllocator();
        layer.egress_helper_count = 64;
        m_layer = ZqNetworkDataLayer::Create(&layer);
        m_wrapper = rtcp_session_wrapper_create(runtimeAllocator(), m_logger.get(), this);
    }
    ~FakeCmgr()
    {
        // Ports close on their own threads; the layer goes once they are all gone.
        lockApp();
        // Each call is unlinked from m_calls and then destroyed.
        while (Call* call = m_calls.getStart())
        {
            m_calls.removeStart();
            call->Destroy();
        }
        // This loop ends only when Release takes the framework off m_frameworks.
        while (MediaFramework* framework = m_frameworks.getStart())
            framework->Release();
        unlockApp();
        if (m_wrapper != nullptr)
            m_wrapper->Destroy();
        // Waits on the global port counters for up to the default deadline; the layer is destroyed
        // whether or not the wait succeeded.
        waitFor([] { return network_data_layer_num_ports_destroyed.load() >= network_data_layer_num_ports_created.load(); });
        ZqNetworkDataLayer::Destroy(m_layer);
        m_timers->Destroy();
        zq_mutex_destroy(m_mutex, __FILE__, __LINE__);
        zq_mutex_destroy(m_call_up_mutex, __FILE__, __LINE__);
    }

    // CallManagerServices
    MemoryAllocator* getMemoryAllocator() override { return &m_allocator; }
    ZqNetworkDataLayer* getNetworkDataLayer() override { return m_layer; }
    const Parameters* cmgr_getParameters() override { return &m_parameters; }
    bool callTraceEnabled() override { return m_parameters.callTrace; }
    bool mediaTraceEnabled() override { return m_parameters.mediaTrace; }
    ZqMutex* getApplicationMutex() override { return m_mutex; }
    ZqMutex* getCallUpMutex() override { return m_call_up_mutex; }
    // Setting m_refuse_rtcp makes session creation return null, so a test can exercise the failure
    // path.
    RtcpSessionWrappedInterface* createRtcpSession(RtcpSessionWrappedInterfaceOwner* owner) override
    {
        return m_refuse_rtcp ? nullptr : m_wrapper->createSession(owner);
    }
    // A link already on a list is not added again, but m_notification_adds counts every request.
    // Two requests before a pump leave one entry and a count of 2.
    void addCallToNotificationList(LinkedListLink<Call>* link) override
    {
        std::lock_guard<std::mutex> guard(m_list_mutex);
        if (link->getList() == nullptr)
            link->addToEnd(&m_notifications);
        m_notification_adds++;
    }
    void removeCallFromNotificationList(LinkedListLink<Call>* link) override
    {
        std::lock_guard<std::mutex> guard(m_list_mutex);
        link->remove();
    }
    LinkedList<Call>* cmgr_getCalls() override { return &m_calls; }
    void cmgr_callCreated() override { m_created++; }
    void cmgr_callDestroyed() override { m_destroyed++; }
    LinkedList<MediaFramework>* cmgr_getMediaFrameworks() override { return &m_frameworks; }
    // The call count reported is the length of m_calls.
    void fillQuendaInfo(Rtcp::QuendaInfo& info, bool configured) override
    {
        Rtcp::quenda_info_fill(&info, &m_parameters.instanceId, m_parameters.mode, configured, m_calls.getLength());
    }

    // RtcpSessionWrapperInterfaceOwner
    void rtcpSessionWrapperChangesPending() override { m_rtcp_pending = true; }

    void lockApp() { zq_mutex_lock(m_mutex, __FILE__, __LINE__); }
    void unlockApp() { zq_mutex_unlock(m_mutex, __FILE__, __LINE__); }

    // One pass of the RTCP-wrapper and notification threads, under the application lock.
    void pump()
    {
        lockApp();
        // exchange clears the flag in the same step it reads it, so a change signalled during
        // processChanges sets it again for the next pump.
        if (m_rtcp_pending.exchange(false))
            m_wrapper->processChanges();
        for (;;)
        {
            Call* call;
            {
                // The list mutex is held only while one call is removed, so handling runs without
                // it. A call that re-queues itself is picked up later in this same pass.
                std::lock_guard<std::mutex> guard(m_list_mutex);
                call = m_notifications.removeStart();
            }
            if (call == nullptr)
                break;
            if (call->remoteTeardownPending() || call->localTeardownPending())
            {
                // The reason recorded is the disconnect reason for a remote teardown and the end
                // reason otherwise.
                m_teardowns.push_back({call->getCallNumber(), call->remoteTeardownPending(),
                                       call->remoteTeardownPending() ? (uint32_t)call->getDisconnectReason()
                                                                     : (uint32_t)call->getEndReason()});
                call->Destroy();
            }
            else
                call->handlePendingNotifications();
        }
        unlockApp();
    }

    template <typename Condition>
    bool pumpUntil(Condition condition, int ms = kLoadedWaitMs)
    {
        // Every check is preceded by a pump, so the condition sees state at least one pass newer;
        // passes repeat about every 2 ms.
        return waitFor(
            [&] {
                pump();
                return condition();
            },
            ms);
    }

    // One destroyed call as pump saw it: its number, whether the teardown was remote, and the
    // reason as an integer.
    struct Teardown
    {
        uint32_t call;
        bool remote;
        uint32_t reason;
    };

    CountingAllocator m_allocator;
    std::shared_ptr<CaptureLogger> m_logger;
    Parameters m_parameters;
    ZqTimerSystem* m_timers = nullptr;
    ZqMutex* m_mutex = nullptr;
    ZqMutex* m_call_up_mutex = nullptr;
    ZqNetworkDataLayer* m_layer = nullptr;
    RtcpSessionWrapperInterface* m_wrapper = nullptr;
    // Set from the wrapper's side and cleared by pump, hence atomic.
    std::atomic<bool> m_rtcp_pending{false};
    bool m_refuse_rtcp = false;
    std::mutex m_list_mutex;
    // Guarded by m_list_mutex rather than the application lock.
    LinkedList<Call> m_notifications;
    LinkedList<Call> m_calls;
    LinkedList<MediaFramework> m_frameworks;
    std::atomic<uint32_t> m_created{0};
    std::atomic<uint32_t> m_destroyed{0};
    std::atomic<uint32_t> m_notification_adds{0};
    // Appended by pump while the application lock is held.
    std::vector<Teardown> m_teardowns;
};

// A loopback UDP socket for the far end's side of a test.
class UdpPeer
{
public:
    // Binding to loopback with port 0 lets the kernel choose a free port, which getsockname then
    // reads back.
    UdpPeer()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~UdpPeer() { close(m_fd); }
    uint16_t port() const { return m_port; }
    void sendTo(uint16_t port, const std::vector<uint8_t>& data)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        // Each call sends exactly one datagram to the loopback address and the given port.
        sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // One datagram, or empty after ms.
    std::vector<uint8_t> receive(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        // A timeout and a poll error both give an empty result. An ms of 0 does not wait, and a
        // negative ms waits until data arrives.
        if (::poll(&p, 1, ms) <= 0)
            return {};
        // A datagram longer than 4096 bytes is cut to the buffer, and the rest is lost.
        std::vector<uint8_t> buffer(4096);
        ssize_t n = recv(m_fd, buffer.data(), buffer.size(), 0);
        // A recv error or a zero-length datagram also yields empty, the same as a timeout.
        buffer.resize(n > 0 ? size_t(n) : 0);
        return buffer;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A plain RTP packet (version 2, no extension).
inline std::vector<uint8_t> rtpPacket(uint8_t payloadType, uint16_t sequence, uint32_t ssrc, size_t payload = 20)
{
    // The 12 header bytes are overwritten below, and every payload byte stays 0xAB.
    std::vector<uint8_t> packet(12 + payload, 0xAB);
    // 0x80 gives version 2 with padding, extension and CSRC count all zero.
    packet[0] = 0x80;
    // The marker bit is cleared and the type is masked to 7 bits, so 200 becomes 72.
    packet[1] = payloadType & 0x7F;
    // Big-endian: sequence 0x1234 gives bytes 0x12 and 0x34.
    packet[2] = uint8_t(sequence >> 8);
    packet[3] = uint8_t(sequence);
    // The timestamp is always zero.
    for (int i = 0; i < 4; ++i)
        packet[4 + i] = 0;
    // The SSRC is written most significant byte first.
    packet[8] = uint8_t(ssrc >> 24);
    packet[9] = uint8_t(ssrc >> 16);
    packet[10] = uint8_t(ssrc >> 8);
    packet[11] = uint8_t(ssrc);
    return packet;
}

}  // namespace Quenda::Cmgr::Testing
