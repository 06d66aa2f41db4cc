/*
 * Gives the provider tests one shared way to run a provider on a real asynchronous service and
 * watch it from outside. Each fixture calls initialiseRuntimeOnce first, so the runtime's tracked
 * mutexes, with deadlock detection, are active before any provider exists. makeProvider and
 * createParameters build what the provider needs. RecordingStackConnection and PlainPeer stand on
 * either side of a connection and record or drive its traffic. waitFor polls until the
 * asynchronous side catches up. freeConnections, freeBuffers and queued read the provider's
 * internal lists under the provider's own mutexes, so each count is one consistent snapshot.
 */
#pragma once
// A provider on a real asynchronous service, a recording stand-in for the stack's
// side of a connection, plain loopback peers and the "sip" TLS policy as the test sets it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/tests/capture_logger.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_socket_async/tests/test_support.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "server/common/sip_network_connection_provider/server_sip_network_connection_internal.h"

namespace sip_provider_test
{

using namespace std::chrono_literals;

// Maps the allocator interface onto malloc and free. Static blocks also come from malloc and are
// never released here, and the alignment is reported as 16.
class HeapAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char*) override { return malloc(size); }
    uint32_t getAlignment() override { return 16; }
};

// Tracked mutexes with lock-order detection that aborts, as the program runs them.
inline void initialiseRuntimeOnce()
{
    // A plain flag: each fixture calls this from its SetUp on the test thread, and every call
    // after the first returns at once.
    static bool done = false;
    if (done)
        return;
    done = true;
    // Static, because the runtime keeps using this allocator for the rest of the process.
    static HeapAllocator runtime;
    zq_native_environment_initialise();
    zq_environment_initialise_multithreading(&runtime, true);
    zq_environment_initialise_mutex_debug(true, false);
    zq_mutex_debug_deadlock_detection_set(true);
    zq_mutex_debug_deadlock_detection_configure_behaviour(true);
    zq_timer_init();
}

// Polls every 5 ms until done is true or the limit passes (20 s by default). One last check after
// the deadline still counts a condition that turned true during the final sleep.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// The stack's side of one connection: every call recorded in order. The
// connection needs it until destroy(), so the test keeps it alive.
class RecordingStackConnection : public Sip::NetworkConnectionImplementation
{
public:
    void connectionClosed() override { add("closed"); }
    // Records "success" and keeps the local address and port the connection reports.
    void outgoingConnectionSuccess(const IpAddress* local, unsigned short port) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back("success");
        m_local = *local;
        m_local_port = port;
    }
    void outgoingConnectionFailed() override { add("failed"); }
    void dataReceived(const char* data, unsigned long length) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_data.append(data, length);
    }
    // Atomic and unlocked, so tests can poll it directly, for example until it reaches 7.
    void dataTransmitted(unsigned long bytes) override { m_transmitted += bytes; }
    void destroy() override { add("destroy"); }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }
    // Works on the locked copy from events(), so the lock is never held while comparing.
    bool has(const std::string& event)
    {
        for (const std::string& e : events())
            if (e == event)
                return true;
        return false;
    }
    size_t count(const std::string& event)
    {
        size_t n = 0;
        for (const std::string& e : events())
            n += e == event;
        return n;
    }
    std::string data()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_data;
    }
    IpAddress local()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_local;
    }
    std::atomic<unsigned long> m_transmitted{0};

private:
    void add(const char* event)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(event);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::string m_data;
    IpAddress m_local{};
    uint16_t m_local_port = 0;
};

// A blocking loopback peer: accepts one connection and reads or writes on demand.
class PlainPeer
{
public:
    PlainPeer()
    {
        // Binds loopback port 0 with a backlog of 8, then reads back the port the kernel chose.
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in in = async_test::v4("127.0.0.1", 0);
        bind(m_listen, async_test::sa(&in), sizeof(in));
        listen(m_listen, 8);
        socklen_t len = sizeof(in);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&in), &len);
        m_port = ntohs(in.sin_port);
    }
    ~PlainPeer()
    {
        if (m_fd >= 0)
            close(m_fd);
        close(m_listen);
    }
    uint16_t port() const { return m_port; }
    // The receive timeout on the listening socket bounds the accept wait at 20 s. The accepted
    // socket gets the same timeout, so read cannot block forever.
    bool accept()
    {
        timeval tv{20, 0};
        setsockopt(m_listen, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        m_fd = ::accept(m_listen, nullptr, nullptr);
        if (m_fd >= 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return m_fd >= 0;
    }
    int fd() const { return m_fd; }
    // Reads until n bytes arrived or the peer closed.
    std::string read(size_t n)
    {
        std::string out;
        char buffer[4096];
        while (out.size() < n) {
            // Asks for no more than is still missing, so read(n) never takes bytes past n. It
            // stops early on close or timeout and then returns fewer than n bytes.
            ssize_t got = ::recv(m_fd, buffer, std::min(sizeof(buffer), n - out.size()), 0);
            if (got <= 0)
                break;
            out.append(buffer, size_t(got));
        }
        return out;
    }
    void write(const std::string& bytes) { ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void closeNow()
    {
        close(m_fd);
        // Reset to -1 so the destructor does not close the same descriptor again.
        m_fd = -1;
    }

private:
    int m_listen = -1;
    int m_fd = -1;
    uint16_t m_port = 0;
};

inline Sip::NetworkConnectionCreateParameters createParameters(uint16_t port, const char* address = "127.0.0.1")
{
    // Zero-initialised, so the peer name is empty and addressCheck is false unless the caller sets
    // them.
    Sip::NetworkConnectionCreateParameters parameters{};
    ipAddressFromString(&parameters.remoteAddress, address, strlen(address));
    parameters.remotePort = port;
    return parameters;
}

inline ServerSipNetworkConnectionProviderImplementation* makeProvider(LoggingInterface* logger, uint32_t connections,
                                                                      uint32_t buffers, uint32_t buffer_size = 1200)
{
    // One static allocator is shared by every provider this makes, and it outlives them all.
    static HeapAllocator allocator;
    ServerSipNetworkConnectionProviderParameters parameters;
    parameters.allocator = &allocator;
    parameters.logger = logger;
    parameters.num_connections = connections;
    parameters.tx_buffer_num = buffers;
    parameters.tx_buffer_size = buffer_size;
    return static_cast<ServerSipNetworkConnectionProviderImplementation*>(
        ServerSipNetworkConnectionProvider::Create(&parameters));
}

inline uint32_t freeConnections(ServerSipNetworkConnectionProviderImplementation* provider)
{
    // Taken under the provider's m_call_up_mutex, so the length is not read mid-update. Tests
    // compare it with num_connections to see that every connection came back.
    zq_mutex_lock(provider->m_call_up_mutex, __FILE__, __LINE__);
    const uint32_t n = provider->m_free_connections.getLength();
    zq_mutex_unlock(provider->m_call_up_mutex, __FILE__, __LINE__);
    return n;
}

inline uint32_t freeBuffers(ServerSipNetworkConnectionProviderImplementation* provider)
{
    // Taken under the transmit buffer list's own mutex; it counts the buffers not queued on any
    // connection.
    zq_mutex_lock(provider->m_tx_buffer_free_list_mutex, __FILE__, __LINE__);
    const uint32_t n = provider->m_tx_buffer_free_list.getLength();
    zq_mutex_unlock(provider->m_tx_buffer_free_list_mutex, __FILE__, __LINE__);
    return n;
}

// Filled buffer sizes of a connection's queue, oldest first.
inline std::vector<uint32_t> queued(ServerSipNetworkConnectionProviderImplementation* provider,
                                    ServerSipConnection* connection)
{
    std::vector<uint32_t> sizes;
    // The buffer list mutex is held while walking the connection's queue, so buffers are not moved
    // between lists while their fill sizes are read.
    zq_mutex_lock(provider->m_tx_buffer_free_list_mutex, __FILE__, __LINE__);
    for (ServerSipNetworkConnectionTxBuffer* buffer : connection->m_tx_buffers)
        sizes.push_back(buffer->m_filled);
    zq_mutex_unlock(provider->m_tx_buffer_free_list_mutex, __FILE__, __LINE__);
    return sizes;
}

} // namespace sip_provider_test
