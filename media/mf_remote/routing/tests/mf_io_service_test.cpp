// Event service of the remote transport over real sockets.
#include "media/mf_remote/routing/mf_io_service.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Upper bound for waits on events that must happen. It is long so that only a hang fails, while
// the waits that expect nothing to happen use tens of milliseconds.
constexpr auto kDeadline = std::chrono::seconds(60);

// The parameter is the number of threads running the service loop, 1 or 3 per the instantiation at
// the end, so every test also runs with completions spread over several threads.
class IoServiceTest : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        // m_pair[0] is the end each test hands to the service; m_pair[1] stays a plain blocking
        // socket that the test reads and writes directly as the peer.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair), 0);
        for (int i = 0; i < GetParam(); ++i)
            m_threads.emplace_back([this] { m_service.run(); });
    }
    void TearDown() override
    {
        // stop comes before the joins, because each join waits for its run call to return.
        m_service.stop();
        for (auto& thread : m_threads)
            thread.join();
        // Tests that close m_pair[1] themselves set it to -1, which this check skips.
        for (int fd : m_pair)
            if (fd >= 0)
                close(fd);
    }

    MF_IO_Service_t m_service;
    std::vector<std::thread> m_threads;
    int m_pair[2] = {-1, -1};
};

// Carries both arguments of a read callback through one promise.
struct ReadResult
{
    int error;
    int bytes;
};

TEST_P(IoServiceTest, ParkedReadWakesOnLaterDataAndPeerCloseGivesReset)
{
    int fd = m_pair[0];
    m_service.async_register_fd(fd);
    uint8_t buffer[64];

    std::promise<ReadResult> first;
    m_service.async_read_some(fd, buffer, sizeof(buffer), [&](int error, int bytes) { first.set_value({error, bytes}); });
    // Nothing to read yet: the read parks until epoll reports data.
    auto future = first.get_future();
    // A ready future here would mean the read completed with no data sent.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_EQ(write(m_pair[1], "hello", 5), 5);
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    ReadResult result = future.get();
    EXPECT_EQ(result.error, 0);
    ASSERT_EQ(result.bytes, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");

    std::promise<ReadResult> second;
    m_service.async_read_some(fd, buffer, sizeof(buffer), [&](int error, int bytes) { second.set_value({error, bytes}); });
    // Closing the peer makes the parked read finish with ECONNRESET and zero bytes, so end of
    // stream comes as an error, not as a zero-byte success.
    close(m_pair[1]);
    m_pair[1] = -1;
    auto closed = second.get_future();
    ASSERT_EQ(closed.wait_for(kDeadline), std::future_status::ready);
    result = closed.get();
    EXPECT_EQ(result.error, ECONNRESET);
    EXPECT_EQ(result.bytes, 0);
    m_service.async_unregister_fd(fd);
}

// Chained reads against a writer with irregular pauses: a readiness edge lost
// between a read's EAGAIN and its parking would leave the chain stuck.
TEST_P(IoServiceTest, ChainedReadsReceiveEveryByteOfABurstyWriter)
{
    int fd = m_pair[0];
    m_service.async_register_fd(fd);
    constexpr size_t kTotal = 200000;
    std::vector<uint8_t> received;
    // An odd buffer size keeps read boundaries out of step with the writer's chunks.
    uint8_t buffer[977];
    std::promise<int> finished;

    // Each callback issues at most one further read through next, so only one read is outstanding
    // at a time.
    std::function<void()> next;
    next = [&] {
        m_service.async_read_some(fd, buffer, sizeof(buffer), [&](int error, int bytes) {
            if (error != 0) {
                finished.set_value(error);
                return;
            }
            received.insert(received.end(), buffer, buffer + bytes);
            // Each path through the callback sets finished at most once: on the first error, or
            // once the total is reached.
            if (received.size() >= kTotal)
                finished.set_value(0);
            else
                next();
        });
    };
    next();

    std::thread writer([&] {
        size_t sent = 0;
        uint32_t step = 0;
        while (sent < kTotal) {
            uint8_t chunk[1500];
            // Chunk sizes run from 1 to 1500 bytes in a scattered order. Step 0 gives 1 byte and
            // step 1 gives 1 + 7919 % 1500 = 420; the last chunk is cut to what remains.
            size_t size = std::min<size_t>(1 + (step * 7919) % sizeof(chunk), kTotal - sent);
            for (size_t i = 0; i < size; ++i)
                chunk[i] = uint8_t((sent + i) * 31);
            ASSERT_EQ(write(m_pair[1], chunk, size), ssize_t(size));
            sent += size;
            // Every sixteenth step pauses 200 microseconds, letting the reader drain the socket
            // and park between bursts.
            if (step++ % 16 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto future = finished.get_future();
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    writer.join();
    EXPECT_EQ(future.get(), 0);
    ASSERT_EQ(received.size(), kTotal);
    for (size_t i = 0; i < kTotal; ++i)
        ASSERT_EQ(received[i], uint8_t(i * 31)) << "at byte " << i;
    m_service.async_unregister_fd(fd);
}

// A write larger than the socket takes at once continues with the rest and
// reports success once, after the last byte.
TEST_P(IoServiceTest, PartialSendCompletesOnceWithEveryByte)
{
    int fd = m_pair[0];
    int small = 4096;
    // A small send buffer forces the 3 MiB write to go out in many partial sends.
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    m_service.async_register_fd(fd);
    std::vector<uint8_t> data(3 * 1024 * 1024);
    // The pattern changes across 2 KiB blocks, so a chunk sent twice or out of place would not
    // compare equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i ^ (i >> 11));

    std::atomic<int> calls{0};
    std::promise<int> done;
    m_service.async_write(fd, data.data(), data.size(), [&](int error) {
        // Only the first completion sets the promise, since a second set_value would throw; calls
        // counts all of them for the check at the end.
        if (calls.fetch_add(1) == 0)
            done.set_value(error);
    });
    std::vector<uint8_t> received;
    received.reserve(data.size());
    // The test thread is the reader here, and the write can only progress as this loop drains the
    // peer.
    while (received.size() < data.size()) {
        uint8_t chunk[8192];
        ssize_t got = read(m_pair[1], chunk, sizeof(chunk));
        ASSERT_GT(got, 0);
        received.insert(received.end(), chunk, chunk + got);
    }
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(future.get(), 0);
    EXPECT_TRUE(received == data);
    // The pause gives a stray second completion time to arrive before calls is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), 1);
    m_service.async_unregister_fd(fd);
}

TEST_P(IoServiceTest, UnregisterCancelsPendingReadAndWrite)
{
    int fd = m_pair[0];
    int small = 4096;
    // With a small send buffer and a peer that never reads, the 4 MiB write cannot finish and
    // stays parked.
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    m_service.async_register_fd(fd);
    uint8_t buffer[16];
    std::promise<ReadResult> read_done;
    m_service.async_read_some(fd, buffer, sizeof(buffer), [&](int error, int bytes) { read_done.set_value({error, bytes}); });
    std::vector<uint8_t> data(4 * 1024 * 1024, 0x5a);
    std::promise<int> write_done;
    m_service.async_write(fd, data.data(), data.size(), [&](int error) { write_done.set_value(error); });
    // Let both park: nothing to read, and the peer reads nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Unregistering ends both parked operations with ECONNABORTED; the socket itself stays open
    // until TearDown.
    m_service.async_unregister_fd(fd);

    auto read_future = read_done.get_future();
    ASSERT_EQ(read_future.wait_for(kDeadline), std::future_status::ready);
    ReadResult result = read_future.get();
    EXPECT_EQ(result.error, ECONNABORTED);
    EXPECT_EQ(result.bytes, 0);
    auto write_future = write_done.get_future();
    ASSERT_EQ(write_future.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(write_future.get(), ECONNABORTED);
}

TEST_P(IoServiceTest, WriteToClosedPeerReportsItsErrno)
{
    int fd = m_pair[0];
    m_service.async_register_fd(fd);
    // The peer is closed before the write is issued, so the send fails and its errno, EPIPE,
    // reaches the callback.
    close(m_pair[1]);
    m_pair[1] = -1;
    uint8_t byte = 1;
    std::promise<int> done;
    m_service.async_write(fd, &byte, 1, [&](int error) { done.set_value(error); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(future.get(), EPIPE);
    m_service.async_unregister_fd(fd);
}

TEST_P(IoServiceTest, AcceptHandsOverEachLoopbackConnection)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Port zero from the value-initialised address lets the kernel pick a free port, which
    // getsockname then writes back into address for the client's connect.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    m_service.async_register_fd(listener);

    // Two rounds show that a listener takes a new accept after the first one has completed.
    for (int round = 0; round < 2; ++round) {
        std::promise<int> accepted;
        m_service.async_accept(listener, [&](int socket) { accepted.set_value(socket); });
        auto future = accepted.get_future();
        // Parked until a client arrives.
        EXPECT_EQ(future.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
        int client = socket(AF_INET, SOCK_STREAM, 0);
        // A blocking connect completes against the listen backlog, independent of the accept.
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
        int server = future.get();
        ASSERT_GE(server, 0);
        // A byte round trip shows that the handed-over descriptor is the server end of this very
        // client.
        ASSERT_EQ(write(client, "x", 1), 1);
        char byte = 0;
        ASSERT_EQ(read(server, &byte, 1), 1);
        EXPECT_EQ(byte, 'x');
        close(server);
        close(client);
    }
    // The listener is unregistered before it is closed.
    m_service.async_unregister_fd(listener);
    close(listener);
}

INSTANTIATE_TEST_SUITE_P(Threads, IoServiceTest, ::testing::Values(1, 3));

} // namespace
