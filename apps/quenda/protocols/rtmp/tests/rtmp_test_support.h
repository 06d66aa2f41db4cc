/*
 * Test support for the RTMP client, with four parts. RtmpClientTestAccess reads and writes the
 * client's internal fields and calls its internal steps directly. testEnvironment and the two wait
 * helpers prepare the process and make sure no connection thread outlives a test. Owner records
 * every report the client makes and wakes waiters through a mutex and condition variable shared by
 * all callbacks. CaptureConnection, built through makeCapture, is installed with setConnection.
 * The client's writes can then be read back with take, while bytes are pushed the other way with
 * receive.
 */
#pragma once

// Shared pieces of the RTMP client tests: the process set-up, an owner that
// records what the client reports, and a connection stand-in that keeps
// every byte the client writes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "apps/quenda/protocols/rtmp/rtmp_client.h"
#include "common/network_socket/tests/socket_test_support.h"
#include "common/text_utils/zq_random.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_ssl/zq_ssl.h"

namespace Quenda::Cmgr {

// Reaches the client's inner state for the tests.
class RtmpClientTestAccess
{
public:
    explicit RtmpClientTestAccess(RtmpClient* client) : c(client) {}
    void setConnection(std::shared_ptr<TcpConnection> connection)
    {
        // The connection pointer is swapped while holding the client's m_connection_mutex; the
        // other setters here write fields with no lock.
        std::lock_guard<std::mutex> g(c->m_connection_mutex);
        c->m_connection = std::move(connection);
    }
    // Puts the client straight into the published state on the given message stream, without any
    // command exchange.
    void setPublished(uint32_t message_stream_id)
    {
        c->m_publishing = true;
        c->m_state = RtmpClient::State_Published;
        c->m_message_stream_id = message_stream_id;
    }
    void setChunkSize(uint32_t size) { c->m_writer.setChunkSize(size); }
    // Connecting to address without opening a connection of its own.
    bool setConnecting(const std::string& address)
    {
        c->m_state = RtmpClient::State_Connecting;
        return c->parseStreamUrl(address);
    }
    uint32_t state() const { return c->m_state; }
    void handleCommandForTest(const RtmpAmf& command) { c->handleCommand(command); }
    // Narrows the vector size to uint32_t before calling the client's send.
    uint32_t send(const std::vector<uint8_t>& data, uint8_t type, uint32_t cs_id, uint32_t msid, uint64_t time)
    {
        return c->send(data.data(), uint32_t(data.size()), type, cs_id, msid, time);
    }
    void receive(const std::vector<uint8_t>& data) { c->onDataReceived(data.data(), data.size()); }
    void setParseState(uint32_t state) { c->m_parse_state = state; }
    uint32_t parseState() const { return c->m_parse_state; }
    uint32_t checkConnection() { return c->checkConnection(); }
    size_t audioQueued() const { return c->m_audio_queue.size(); }
    size_t videoQueued() const { return c->m_video_queue.size(); }
    uint32_t bufferLevel() const { return c->m_buffer_level; }
    uint32_t sendWindow() const { return c->m_send_window; }
    uint32_t receiveChunkSize() const { return c->m_receive_chunk_size; }
    uint64_t receiveWindow() const { return c->m_receive_window; }
    void setReceiveWindow(uint64_t w) { c->m_receive_window = w; }
    int64_t windowBytes() const { return c->m_window_bytes; }
    uint64_t otherFramesSent() { return c->m_queue_stats.m_other_frames_sent; }
    std::string& authQuery() { return c->m_auth_query; }
    StreamUrl& url() { return c->m_url; }
    uint32_t authPhase() const { return c->m_auth_phase; }
    RtmpAuthMode authMode() const { return c->m_auth_mode; }
    void calculateAndSendBufferLevel(uint64_t now) { c->calculateAndSendBufferLevel(now); }
    // Fills the queues with empty buffers stamped with one absolute time, and marks the video
    // ones. This lets calculateAndSendBufferLevel see a chosen backlog without real media.
    void pushQueued(size_t audio, size_t video, uint64_t time)
    {
        for (size_t i = 0; i < audio; ++i) {
            RtmpClient::RtmpBuff b;
            b.absolute_time = time;
            c->m_audio_queue.push_back(std::move(b));
        }
        for (size_t i = 0; i < video; ++i) {
            RtmpClient::RtmpBuff b;
            b.absolute_time = time;
            b.video = true;
            c->m_video_queue.push_back(std::move(b));
        }
    }
    // Removes from the front of each queue. The counts must not exceed what is queued, because
    // pop_front on an empty deque is undefined.
    void popQueued(size_t audio, size_t video)
    {
        for (size_t i = 0; i < audio; ++i)
            c->m_audio_queue.pop_front();
        for (size_t i = 0; i < video; ++i)
            c->m_video_queue.pop_front();
    }

private:
    RtmpClient* c;
};

}  // namespace Quenda::Cmgr

namespace rtmp_test {

using Bytes = std::vector<uint8_t>;

// Whether something accepts TCP connections on the loopback port within 20 s.
inline bool waitForPort(uint16_t port)
{
    // Retries every 50 ms with a new socket each round, which is closed whether or not connect
    // succeeded.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The one-time set-up runs on the first call only, and later calls get the same allocator.
inline MemoryAllocator* testEnvironment(LoggingInterface* logger)
{
    static MemoryAllocator* allocator = nullptr;
    if (allocator == nullptr) {
        socketTestEnvironment(logger);
        zq_environment_initialise_mutex_debug(true, false);
        ZqRandom::initialise();
        Ssl::initialise(false, nullptr, false);
        allocator = MemoryAllocatorProviderBasic::Create(16);
    }
    // Runs on every call, including the first, so the logger passed this time also reaches
    // socketTestEnvironment.
    socketTestEnvironment(logger);
    return allocator;
}

// Waits until no connection thread is left, so nothing outlives a test.
inline bool waitForConnectionThreads()
{
    // Polls every 5 ms and returns false if threads are still running after 30 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Quenda::TcpConnection::runningThreads() != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Records what the client tells its owner.
class Owner final : public Quenda::Cmgr::RtmpClient::Owner
{
public:
    void rtmpClientOwner_connected() override { bump(connected); }
    void rtmpClientOwner_teardown() override { bump(teardowns); }
    void rtmpClientOwner_buffer_update(Quenda::Cmgr::BufferLevel level, uint32_t rate) override
    {
        // The buffer-update vectors are only touched under m; readers must take m as well.
        std::lock_guard<std::mutex> g(m);
        levels.push_back(level);
        rates.push_back(rate);
        cv.notify_all();
    }
    // Increments under m, even though the counter is atomic, so the change and the notify cannot
    // fall between waitFor's predicate check and its sleep.
    void bump(std::atomic<int>& counter)
    {
        std::lock_guard<std::mutex> g(m);
        ++counter;
        cv.notify_all();
    }
    template <typename F>
    bool waitFor(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(30000))
    {
        std::unique_lock<std::mutex> g(m);
        // The condition is evaluated with m held. On timeout the result is the condition's last
        // value, so callers can tell a timeout from success.
        return cv.wait_for(g, limit, condition);
    }

    std::atomic<int> connected{0}, teardowns{0};
    std::vector<uint32_t> levels, rates;
    std::mutex m;
    std::condition_variable cv;
};

// Keeps every byte written to it.
class CaptureConnection final : public Quenda::TcpConnection
{
public:
    // Does nothing. Only destroy, which is called by makeCapture's deleter, frees the object.
    void requestDestroy() override {}
    void expectFarEndClose() override { close_expected = true; }
    int send(const uint8_t* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> g(m);
        bytes.insert(bytes.end(), data, data + length);
        writes.push_back(Bytes(data, data + length));
        return int(length);
    }
    void setReceiveBufferSize(uint32_t size) override { receive_size = size; }
    uint32_t getConnectionId() const override { return 0; }
    std::string getRemoteAddressAsString() const override { return ""; }
    void destroy() override { delete this; }
    Bytes take()
    {
        std::lock_guard<std::mutex> g(m);
        Bytes out;
        out.swap(bytes);
        writes.clear();
        return out;
    }
    // The first n bytes; the rest stays.
    Bytes take(size_t n)
    {
        // n is clamped to what is held, and writes is left alone. For example, with 10 bytes held,
        // take(4) returns 4 and leaves 6, while take(20) returns all 10.
        std::lock_guard<std::mutex> g(m);
        n = std::min(n, bytes.size());
        Bytes out(bytes.begin(), bytes.begin() + long(n));
        bytes.erase(bytes.begin(), bytes.begin() + long(n));
        return out;
    }

    std::mutex m;
    Bytes bytes;
    std::vector<Bytes> writes;
    uint32_t receive_size = 0;
    std::atomic<bool> close_expected{false};
};

inline std::shared_ptr<CaptureConnection> makeCapture()
{
    // The custom deleter routes the shared pointer's release through destroy, which deletes the
    // object.
    return std::shared_ptr<CaptureConnection>(new CaptureConnection(), [](CaptureConnection* c) { c->destroy(); });
}

}  // namespace rtmp_test
