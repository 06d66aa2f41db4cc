#pragma once
// Shared fixture pieces for the data-plane tests: the runtime, a capturing logger, a
// recording ingress callback and loopback UDP helpers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/logging_interface.h"
#include "common/logging/tests/capture_logger.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/network_socket/network_socket_udp.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"
#include "common/zq_network_data_layer/zq_network_data_layer.h"
#include "common/zq_network_data_layer/zq_network_data_rx_poll.h"

extern char** environ;

inline MemoryAllocator* dataLayerTestAllocator()
{
    static MemoryAllocatorProviderBasic* allocator = nullptr;
    if (zq_environment_memory_allocator == nullptr) {
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(nullptr, true);
    }
    if (allocator == nullptr) {
        allocator = MemoryAllocatorProviderBasic::Create(16);
        NetworkSocket::initialise(allocator, nullptr);
        // As at the program's start-up: the clock's one-time set-up allocates.
        zq_timer_init();
    }
    return allocator;
}

// Every wait for something that should happen polls up to this long: a loaded machine
// may take far longer than an idle one, and a pass returns as soon as the condition holds.
constexpr int kLoadedWaitMs = 20000;

template <typename Condition>
bool waitUntil(Condition condition, int ms = kLoadedWaitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(1000);
    }
    return true;
}

// CPU time one thread of this process has used, in microseconds; -1 when it cannot be read.
inline int64_t threadCpuUs(pthread_t thread)
{
    clockid_t clock;
    struct timespec now;
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &now) != 0)
        return -1;
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// CPU time a thread uses while the caller sleeps for ms.
inline int64_t threadCpuUsOver(pthread_t thread, int ms)
{
    const int64_t before = threadCpuUs(thread);
    usleep(static_cast<useconds_t>(ms) * 1000);
    const int64_t after = threadCpuUs(thread);
    return before < 0 || after < 0 ? -1 : after - before;
}

// Ingress callback that notes the receive thread which ran it, to measure that thread alone.
struct ReceiveThreadProbe
{
    std::atomic<bool> seen{false};
    pthread_t thread{};

    static void callback(void* context, uintptr_t, const uint8_t*, uint32_t, const IpAddress*, uint32_t, uint64_t)
    {
        ReceiveThreadProbe* self = static_cast<ReceiveThreadProbe*>(context);
        if (!self->seen.load()) {
            self->thread = pthread_self();
            self->seen.store(true);
        }
    }
};

// Runs one test of this binary in a fresh process with `environment` added to its own,
// and returns what it printed (standard output and error). A child that has not ended
// within timeout_ms is killed and *timed_out set. Everything is prepared before fork:
// between fork and exec the child only sets up descriptors.
inline std::string runTestInFreshProcess(const std::string& test_filter, const std::vector<std::string>& environment,
                                         int timeout_ms, int* status, bool* timed_out)
{
    *status = -1;
    *timed_out = false;
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; e++) {
        bool replaced = false;
        for (const std::string& added : environment)
            replaced = replaced || strncmp(*e, added.c_str(), added.find('=') + 1) == 0;
        if (!replaced)
            entries.emplace_back(*e);
    }
    entries.insert(entries.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string arg0 = "data_layer_child";
    std::string arg1 = "--gtest_filter=" + test_filter;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    close(fds[1]);
    std::string output;
    if (child < 0) {
        close(fds[0]);
        return "fork failed";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            *timed_out = true;
            kill(child, SIGKILL);
            break;
        }
        pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n <= 0)
            break;
        output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    waitpid(child, status, 0);
    return output;
}

inline IpAddress loopback()
{
    IpAddress address;
    ipAddressFromString(&address, "127.0.0.1", 9);
    return address;
}

// One delivery seen by an ingress.
struct Delivery
{
    uintptr_t user_value;
    std::vector<uint8_t> bytes;
    uint32_t source_port;
    uint64_t time_us;
};

// Records deliveries; safe to read from the test thread while a receive thread writes.
class Recorder
{
public:
    static void callback(void* context, uintptr_t user_value, const uint8_t* data, uint32_t length,
                         const IpAddress*, uint32_t source_port, uint64_t time_us)
    {
        Recorder* self = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> guard(self->m_mutex);
        self->m_deliveries.push_back(Delivery{user_value, std::vector<uint8_t>(data, data + length), source_port,
                                              time_us});
    }
    std::vector<Delivery> deliveries()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_deliveries;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_deliveries.size();
    }
    size_t countFor(uintptr_t user_value)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        size_t n = 0;
        for (auto& d : m_deliveries)
            n += d.user_value == user_value;
        return n;
    }
    bool waitFor(size_t n, int ms = kLoadedWaitMs)
    {
        return waitUntil([&] { return count() >= n; }, ms);
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_deliveries.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<Delivery> m_deliveries;
};

// A plain sender socket on loopback.
class UdpSender
{
public:
    UdpSender()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    ~UdpSender() { close(m_fd); }
    void send(uint16_t port, const std::vector<uint8_t>& data)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        (void)sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    uint16_t port() const
    {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

inline std::vector<uint8_t> rtpPacket(uint8_t payload_type, uint32_t ssrc, uint16_t sequence = 1, size_t payload = 20)
{
    std::vector<uint8_t> b(12 + payload, 0xAB);
    b[0] = 0x80;
    b[1] = payload_type;
    b[2] = static_cast<uint8_t>(sequence >> 8);
    b[3] = static_cast<uint8_t>(sequence);
    b[4] = b[5] = b[6] = b[7] = 0;
    b[8] = static_cast<uint8_t>(ssrc >> 24);
    b[9] = static_cast<uint8_t>(ssrc >> 16);
    b[10] = static_cast<uint8_t>(ssrc >> 8);
    b[11] = static_cast<uint8_t>(ssrc);
    return b;
}

inline std::vector<uint8_t> rtcpPacket()
{
    return {0x80, 200, 0x00, 0x06, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// A TURN Data indication carrying `payload` in its DATA attribute.
inline std::vector<uint8_t> dataIndication(const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> b = {0x00, 0x17, 0, 0, 0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 12; i++)
        b.push_back(static_cast<uint8_t>(i));
    // XOR-PEER-ADDRESS
    const uint8_t peer[] = {0x00, 0x12, 0x00, 0x08, 0x00, 0x01, 0x21, 0x13, 0x5E, 0x12, 0xA4, 0x43};
    b.insert(b.end(), peer, peer + sizeof(peer));
    b.push_back(0x00);
    b.push_back(0x13);
    b.push_back(static_cast<uint8_t>(payload.size() >> 8));
    b.push_back(static_cast<uint8_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    while (b.size() % 4)
        b.push_back(0);
    const size_t body = b.size() - 20;
    b[2] = static_cast<uint8_t>(body >> 8);
    b[3] = static_cast<uint8_t>(body);
    return b;
}

inline std::vector<uint8_t> channelData(uint16_t channel, const std::vector<uint8_t>& payload, int length_delta = 0)
{
    const size_t length = payload.size() + length_delta;
    std::vector<uint8_t> b = {static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel),
                              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
