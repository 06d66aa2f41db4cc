/*
 * Tests the socket against a raw peer, with each socket driven by a service loop thread. A
 * recording state turns each callback into an event string of name, code and count (for example
 * "write:0:5"), and tests wait on those events with timeouts. Covered: byte counters and
 * addresses, read sizes, write ordering and stopping after a failure, cancellation by close, error
 * codes, a stored option applied at connect, timers, and the mapped address override. Also
 * covered: that callbacks never run inside the starting call and always run on the loop thread in
 * call order.
 */
#include <poll.h>
#include <sys/un.h>
#include <algorithm>
#include <atomic>
#include <cerrno>

#include <gtest/gtest.h>

#include "common/network_socket_async/tests/raw_peer.h"
#include "common/network_socket_async/tests/test_support.h"

using namespace async_network;
using namespace async_test;

namespace {

// Members are initialised in declaration order, so loop.service exists before socket is created
// from it, and state is shared with the socket as its callback target.
struct PlainSocket : ::testing::Test
{
    ServiceThread loop;
    RawListener peer;
    boost::shared_ptr<RecordingState> state = boost::make_shared<RecordingState>();
    AsyncSocketPtr socket = AsyncSocket::create_async_socket(state, loop.service);

    // Connects, accepts on the peer side, then waits for the successful connect report before any
    // test step uses the socket.
    void connect_to_peer()
    {
        sockaddr_in a = peer.address();
        socket->connect(sa(&a), nullptr);
        ASSERT_GE(peer.accept_one(), 0);
        ASSERT_TRUE(state->events.wait_event("connect:0:"));
    }
};

// The descriptor of our socket, found by its local port.
int find_descriptor(uint16_t port)
{
    // Scans descriptors 3 to 4095 and matches an IPv4 local port. Requiring getpeername to succeed
    // skips descriptors that are not connected. Returns -1 when nothing matches.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in in{};
        socklen_t len = sizeof(in);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) == 0 && in.sin_family == AF_INET &&
            ntohs(in.sin_port) == port) {
            sockaddr_in peer{};
            len = sizeof(peer);
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
                return fd;
        }
    }
    return -1;
}

} // namespace

TEST_F(PlainSocket, ConnectWriteReadAndCounters)
{
    ASSERT_TRUE(socket);
    connect_to_peer();
    static const char hello[] = "hello";
    socket->write(hello, 5);
    EXPECT_EQ(peer.recv_exact(5), "hello");
    // The peer receives the bytes before the write report is checked, so the report is only
    // awaited, not raced.
    ASSERT_TRUE(state->events.wait_event("write:0:5"));
    socket->read(3);
    peer.send_all("abc");
    ASSERT_TRUE(state->events.wait_event("read:0:3"));
    EXPECT_EQ(state->events.data(), "abc");
    EXPECT_EQ(socket->bytes_written(), 5u);
    EXPECT_EQ(socket->bytes_read(), 3u);
    EXPECT_FALSE(socket->traversal());

    sockaddr_storage local, foreign;
    ASSERT_TRUE(socket->foreign_address(&foreign));
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&foreign)->sin_port), peer.port());
    ASSERT_TRUE(socket->local_address(&local));
    EXPECT_EQ(local.ss_family, AF_INET);
}

TEST_F(PlainSocket, ReadSizes)
{
    connect_to_peer();
    // A read of zero bytes still reports, with count 0.
    socket->read(0);
    ASSERT_TRUE(state->events.wait_event("read:0:0"));
    peer.send_all(std::string(3000, 'x'));
    // The sleep lets all 3000 bytes arrive, so the report shows the 1500 cap rather than a short
    // read of whatever had come in.
    std::this_thread::sleep_for(50ms);
    socket->read(4000); // the 1500-byte buffer fills first
    ASSERT_TRUE(state->events.wait_event("read:0:1500"));
}

TEST_F(PlainSocket, PeerClosingMidReadDeliversWhatArrived)
{
    connect_to_peer();
    char buffer[20];
    // Asks for exactly 20 bytes into the caller's buffer. Only 10 arrive before the peer closes,
    // so the report carries the partial count and the bytes are already in buffer.
    socket->read(buffer, sizeof(buffer), 20);
    peer.send_all("0123456789");
    peer.close_conn();
    ASSERT_TRUE(state->events.wait_event("read:2:10")); // end of stream, asio's own category
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(socket->bytes_read(), 10u);
}

TEST_F(PlainSocket, WritesGoOutInOrderAndStopAfterAFailure)
{
    connect_to_peer();
    static const std::string first(100000, 'a');
    static const std::string second(10, 'b');
    // At 100000 bytes the first write cannot go out in one step, so this checks that the second
    // write waits behind it instead of interleaving.
    socket->write(first.data(), first.size());
    socket->write(second.data(), second.size());
    EXPECT_EQ(peer.recv_exact(first.size() + second.size()), first + second);
    // Both reports ("write:0:100000" also begins with "write:0:10").
    ASSERT_TRUE(state->events.wait_for([&]() { return state->events.count("write:0:") == 2; }));
    auto events = state->events.events();
    auto a = std::find(events.begin(), events.end(), "write:0:100000");
    auto b = std::find(events.begin(), events.end(), "write:0:10");
    EXPECT_LT(a, b);
    EXPECT_EQ(socket->bytes_written(), 100010u);

    // The sleep lets the reset reach our side, so the next write fails. Which of the two accepted
    // codes it gets depends on when the failure is seen.
    peer.reset_conn();
    std::this_thread::sleep_for(50ms);
    static const char more[] = "more";
    socket->write(more, 4);
    ASSERT_TRUE(state->events.wait_for([&]() { return state->events.count("write:") == 3; }));
    auto last = state->events.events();
    std::string failure;
    // Keeps the last write report whose code is not 0, which is the failed write.
    for (auto& e : last)
        if (e.rfind("write:", 0) == 0 && e.rfind("write:0:", 0) != 0)
            failure = e;
    EXPECT_TRUE(failure.rfind("write:104:", 0) == 0 || failure.rfind("write:32:", 0) == 0) << failure;
    // After the failure a further write produces no report, so the count stays at 3.
    socket->write(more, 4);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(state->events.count("write:"), 3);
}

// close with a read and a write pending: both report ECANCELED (125), the
// peer sees the connection end, and nothing else follows. With the loop held
// while write, read and close are called, the write has taken one step when
// the close runs and is between two of its steps; closed later, it waits for
// room in the full socket buffers. Either way it is cancelled.
TEST_F(PlainSocket, CloseCancelsPendingReadAndWrite)
{
    // Static, so the 64 MiB string is built once for all three rounds.
    static const std::string big(64 * 1024 * 1024, 'z'); // more than the kernel buffers take
    enum class CloseWhen { LoopHeld, AtOnce, BuffersFull };
    for (CloseWhen when : {CloseWhen::LoopHeld, CloseWhen::AtOnce, CloseWhen::BuffersFull}) {
        SCOPED_TRACE(when == CloseWhen::LoopHeld ? "loop held" : when == CloseWhen::AtOnce ? "at once" : "buffers full");
        // Each round uses a fresh listener and socket but the fixture's single loop thread.
        RawListener raw;
        auto recording = boost::make_shared<RecordingState>();
        AsyncSocketPtr s = AsyncSocket::create_async_socket(recording, loop.service);
        sockaddr_in a = raw.address();
        s->connect(sa(&a), nullptr);
        ASSERT_GE(raw.accept_one(), 0);
        ASSERT_TRUE(recording->events.wait_event("connect:0:"));

        Events held;
        if (when == CloseWhen::LoopHeld) {
            // Blocks the loop thread, for at most 60s, until "release" is added, so write, read
            // and close are all called before the loop can act on any of them.
            post(loop.service, [&held]() { held.wait_event("release", 60000ms); });
        }
        s->write(big.data(), big.size());
        s->read(10);
        if (when == CloseWhen::BuffersFull)
            ASSERT_TRUE(raw.wait_queue_full());
        s->close();
        // Added in every round. Only the held round waits on it, and in the others it is unused.
        held.add("release");
        ASSERT_TRUE(recording->events.wait_event("read:125:0"));
        ASSERT_TRUE(recording->events.wait_event("write:125:"));
        EXPECT_TRUE(raw_closed(raw.conn()));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(recording->events.events().size(), 3u); // connect, read, write
    }
}

TEST_F(PlainSocket, OperationFailuresAreReportedAsCodes)
{
    // A handshake on a plain unconnected socket fails. Since wait_event matches the start of an
    // event, the inequality shows that the report carries text after the code.
    socket->handshake();
    ASSERT_TRUE(state->events.wait_event("handshake:95:"));
    EXPECT_NE(state->events.events().back(), "handshake:95:");

    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // A Unix-domain address given to this socket fails at connect with its own code.
    socket->connect(sa(&un), nullptr);
    ASSERT_TRUE(state->events.wait_event("connect:14:"));

    auto other_state = boost::make_shared<RecordingState>();
    auto other = AsyncSocket::create_async_socket(other_state, loop.service);
    // free_port gives a port with nothing listening, so a second socket's connect is refused.
    sockaddr_in refused = v4("127.0.0.1", free_port());
    other->connect(sa(&refused), nullptr);
    ASSERT_TRUE(other_state->events.wait_event("connect:111:"));

    int v = 184;
    errno = 0;
    // This level and option pair is not accepted. The call returns -1 and sets errno to ENOSYS.
    EXPECT_EQ(other->setsockopt(1, 9, &v, 4), -1);
    EXPECT_EQ(errno, ENOSYS);
}

TEST_F(PlainSocket, StoredTypeOfServiceIsAppliedAtConnect)
{
    int v = 184;
    // Set before any descriptor exists, so it returns 0 and is held. After connect the kernel
    // reports it as IP_TOS on the real descriptor.
    EXPECT_EQ(socket->setsockopt(0, 1, &v, 4), 0);
    connect_to_peer();
    sockaddr_storage local;
    ASSERT_TRUE(socket->local_address(&local));
    int fd = find_descriptor(ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port));
    ASSERT_GE(fd, 0);
    int tos = 0;
    socklen_t len = sizeof(tos);
    ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
    EXPECT_EQ(tos, 184);
}

TEST_F(PlainSocket, TimeoutsFireOncePerCallEvenAfterClose)
{
    // A zero timeout still reports through the timer callback with code 0.
    socket->timeout(0);
    ASSERT_TRUE(state->events.wait_event("timer:0"));
    connect_to_peer();
    auto start = std::chrono::steady_clock::now();
    // close does not cancel a pending timeout. The second report comes no sooner than 290ms, which
    // leaves 10ms of slack for clock granularity.
    socket->timeout(300);
    socket->close();
    ASSERT_TRUE(state->events.wait_for([&]() { return state->events.count("timer:0") == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
}

TEST_F(PlainSocket, MappedOverrideIsReportedAsIpv4)
{
    // An IPv4-mapped IPv6 override is reported back as plain AF_INET with the same port and
    // embedded address.
    sockaddr_in6 mapped = v6("::ffff:192.0.2.7", 5061);
    sockaddr_storage in{};
    memcpy(&in, &mapped, sizeof(mapped));
    ASSERT_TRUE(socket->set_foreign_address(&in));
    sockaddr_storage out;
    ASSERT_TRUE(socket->foreign_address(&out));
    const sockaddr_in* v4out = reinterpret_cast<const sockaddr_in*>(&out);
    EXPECT_EQ(v4out->sin_family, AF_INET);
    EXPECT_EQ(ntohs(v4out->sin_port), 5061);
    char text[32];
    inet_ntop(AF_INET, &v4out->sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, "192.0.2.7");
    // No override and not connected: the kernel has no peer to report.
    sockaddr_storage local;
    EXPECT_FALSE(socket->local_address(&local));
}

namespace {

// Notes whether a callback ran while the starting call was still on the stack.
class InsideCheckState : public AsyncSocketState
{
public:
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
    std::atomic<int> inline_calls{0};
    // inside is set and cleared by the test on the loop thread, so any callback counted while it
    // is true ran before the starting calls returned.
    void note()
    {
        ++calls;
        if (inside)
            ++inline_calls;
    }
    void handshake_cb(AsyncSocketPtr, int, const std::string&) override { note(); }
    void connect_cb(AsyncSocketPtr, int, const std::string&) override { note(); }
    void read_cb(AsyncSocketPtr, int, const void*, size_t) override { note(); }
    void timer_cb(AsyncSocketPtr, int) override { note(); }
    void shutdown_cb(AsyncSocketPtr, int) override { note(); }
};

} // namespace

// All five calls start inside a handler on the loop thread and each yields one callback: a failed
// handshake, a failed Unix connect, a zero read, a zero timeout and a shutdown. inline_calls must
// stay 0.
TEST(PlainSocketLoop, NoCallbackRunsInsideTheStartingCall)
{
    ServiceThread loop;
    auto state = boost::make_shared<InsideCheckState>();
    auto socket = AsyncSocket::create_async_socket(state, loop.service);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::atomic<bool> done{false};
    // Started on the loop thread, where dispatched steps run at once.
    post(loop.service, [&]() {
        state->inside = true;
        socket->handshake();
        socket->connect(sa(&un), nullptr);
        socket->read(0);
        socket->timeout(0);
        socket->shutdown();
        state->inside = false;
        done = true;
    });
    auto end = std::chrono::steady_clock::now() + 20s;
    // Waits up to 20s for all five callbacks, then checks that none ran inline.
    while (state->calls < 5 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(done);
    EXPECT_EQ(state->calls.load(), 5);
    EXPECT_EQ(state->inline_calls.load(), 0);
}

TEST(PlainSocketLoop, ShutdownReportsOnce)
{
    ServiceThread loop;
    RawListener peer;
    auto state = boost::make_shared<RecordingState>();
    auto socket = AsyncSocket::create_async_socket(state, loop.service);
    sockaddr_in a = peer.address();
    socket->connect(sa(&a), nullptr);
    peer.accept_one();
    ASSERT_TRUE(state->events.wait_event("connect:0:"));
    // The second shutdown adds no report. The count check after the 50ms sleep shows only one
    // arrives.
    socket->shutdown();
    socket->shutdown();
    ASSERT_TRUE(state->events.wait_event("shutdown:0"));
    EXPECT_TRUE(raw_closed(peer.conn()));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(state->events.count("shutdown:"), 1);
}

TEST(PlainSocketLoop, SocketOverAnExistingDescriptor)
{
    ServiceThread loop;
    RawListener peer;
    int fd = raw_connect(peer.port());
    ASSERT_GE(fd, 0);
    peer.accept_one();
    auto state = boost::make_shared<RecordingState>();
    // Wraps a descriptor connected outside the socket, and reads work on it as on a created one.
    auto socket = AsyncSocket::create_async_socket(state, loop.service, fd);
    ASSERT_TRUE(socket);
    socket->read(4);
    peer.send_all("ping");
    ASSERT_TRUE(state->events.wait_event("read:0:4"));
    EXPECT_EQ(state->events.data(), "ping");

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // A pipe is not accepted, so creation returns null.
    EXPECT_FALSE(AsyncSocket::create_async_socket(state, loop.service, pipefd[0]));
    EXPECT_EQ(fcntl(pipefd[0], F_GETFD), 0); // left open
    close(pipefd[0]);
    close(pipefd[1]);
}

namespace {

// Notes each write and read report with the thread it ran on.
class ThreadNotingState : public AsyncSocketState
{
public:
    Events events;
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    // threads is guarded by the mutex because callbacks add to it on the loop thread while the
    // test thread reads it afterwards.
    void note(const std::string& event)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.push_back(std::this_thread::get_id());
        }
        events.add(event);
    }
    void write_cb(AsyncSocketPtr, int code, size_t count) override
    {
        note("write:" + std::to_string(code) + ":" + std::to_string(count));
    }
    void read_cb(AsyncSocketPtr, int code, const void* data, size_t count) override
    {
        // Data is appended before the event is added, so a test woken by the event already sees
        // the bytes.
        events.append_data(data, count);
        note("read:" + std::to_string(code) + ":" + std::to_string(count));
    }
};

} // namespace

// Writes and a read called while no thread runs the loop start on the caller's
// thread (the peer gets bytes before the loop ever runs), yet every report
// comes on the loop thread, in the order of the calls; a write called while
// the loop runs on its own thread is queued behind them.
TEST(PlainSocketLoop, StepsCalledOutsideTheLoopReportOnTheLoopInOrder)
{
    RawListener peer;
    auto service = create_async_service(false);
    auto state = boost::make_shared<ThreadNotingState>();
    auto socket = AsyncSocket::create_async_socket(state, service);
    sockaddr_in a = peer.address();
    socket->connect(sa(&a), nullptr);
    ASSERT_GE(peer.accept_one(), 0);
    // No loop thread exists yet. Polling on this thread until one handler runs lets the connect
    // step go through.
    while (poll_one(service) == 0)
        std::this_thread::yield();

    static const std::string first(300000, 'a');
    static const std::string second(10, 'b');
    static const std::string third(7, 'c');
    char in[4];
    socket->write(first.data(), first.size());
    socket->write(second.data(), second.size());
    socket->read(in, sizeof(in), sizeof(in));
    // No thread runs the loop yet: the bytes can only come from the calls.
    pollfd ready{peer.conn(), POLLIN, 0};
    // poll waits up to 10s for bytes at the peer, while no thread is running the loop.
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    char head[1000];
    // A non-blocking recv of at most 1000 bytes. Its count, early, is subtracted later when the
    // rest is collected.
    const ssize_t early = ::recv(peer.conn(), head, sizeof(head), MSG_DONTWAIT);
    ASSERT_GT(early, 0);
    // Bytes have gone out, but nothing has reported yet, because reports wait for the loop.
    EXPECT_TRUE(state->events.events().empty());

    std::thread loop([service]() { run(service); });
    const std::thread::id loop_id = loop.get_id();
    // pong completes the pending 4-byte read once the loop thread is running.
    peer.send_all("pong");
    ASSERT_TRUE(state->events.wait_event("read:0:4"));
    // Called while the loop runs on its own thread, this write must follow the first two in both
    // bytes and reports.
    socket->write(third.data(), third.size());
    const std::string sent = first + second + third;
    EXPECT_EQ(std::string(head, size_t(early)) + peer.recv_exact(sent.size() - size_t(early)), sent);
    ASSERT_TRUE(state->events.wait_for([&]() { return state->events.count("write:0:") == 3; }));
    stop(service);
    loop.join();

    auto events = state->events.events();
    std::vector<std::string> writes;
    for (const std::string& e : events)
        if (e.rfind("write:", 0) == 0)
            writes.push_back(e);
    EXPECT_EQ(writes, (std::vector<std::string>{"write:0:300000", "write:0:10", "write:0:7"}));
    EXPECT_EQ(state->events.data(), "pong");
    // Every write and read report ran on the loop thread, including those for calls made before it
    // started.
    for (std::thread::id id : state->threads)
        EXPECT_EQ(id, loop_id);
    // 300000 + 10 + 7 bytes across the three writes.
    EXPECT_EQ(socket->bytes_written(), 300017u);
    socket->close();
    shutdown(service);
}
