// A connection that is warm reads and writes without touching the heap: its
// operations reuse the connection's own storage, whichever thread starts them.
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "common/network_socket_async/tests/raw_peer.h"
#include "common/network_socket_async/tests/test_support.h"

using namespace async_network;
using namespace async_test;

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};

// Allocations of every thread while a test window is open.
class AllocationWindow
{
public:
    AllocationWindow()
    {
        g_allocations = 0;
        g_counting = true;
    }
    ~AllocationWindow() { g_counting = false; }
    uint64_t count() const { return g_allocations.load(); }
};

} // namespace

namespace {

void* counted_malloc(size_t size)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

// Every plain form, so that each block is freed by its own kind.
void* operator new(size_t size)
{
    void* block = counted_malloc(size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}
void* operator new[](size_t size)
{
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return counted_malloc(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return counted_malloc(size);
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, size_t) noexcept
{
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}

namespace {

constexpr size_t kMessage = 64;

// Reads into its own buffer like a connection of the SIP provider; re-arms the
// read from the loop when asked, and counts without allocating.
class QuietState : public AsyncSocketState
{
public:
    std::atomic<int> reads{0};
    std::atomic<size_t> bytes_read{0};
    std::atomic<int> writes{0};
    std::atomic<int> failures{0};
    bool rearm_on_loop = true;
    unsigned char buffer[4096];

    void read_cb(AsyncSocketPtr s, int code, const void*, size_t count) override
    {
        if (code != 0) {
            ++failures;
            return;
        }
        bytes_read += count;
        ++reads;
        if (rearm_on_loop)
            s->read(buffer, sizeof(buffer), 1);
    }
    void write_cb(AsyncSocketPtr, int code, size_t) override
    {
        if (code != 0)
            ++failures;
        ++writes;
    }
};

// A template: a wrapped predicate would allocate inside the window.
template <class Done>
bool wait_until(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

bool recv_exact(int fd, size_t n)
{
    char buf[kMessage * 4];
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - got), 0);
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

struct WarmConnection : ::testing::TestWithParam<bool>
{
    ServiceThread loop;
    RawListener peer;
    boost::shared_ptr<QuietState> state = boost::make_shared<QuietState>();
    AsyncSocketPtr socket;
    char outgoing[2][kMessage];
    std::string incoming = std::string(kMessage, 'i');

    void SetUp() override
    {
        memset(outgoing, 'o', sizeof(outgoing));
        state->rearm_on_loop = GetParam();
        // Without delay on either side: a held-back segment would only slow the rounds.
        const int descriptor = raw_connect(peer.port());
        ASSERT_GE(descriptor, 0);
        ASSERT_GE(peer.accept_one(), 0);
        const int one = 1;
        setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        setsockopt(peer.conn(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        socket = AsyncSocket::create_async_socket(state, loop.service, descriptor);
        ASSERT_TRUE(socket);
        socket->read(state->buffer, sizeof(state->buffer), 1);
    }
    void TearDown() override
    {
        if (!socket)
            return;
        socket->close();
        // The socket and its state hold each other until the loop lets go.
        wait_until([&] { return state->failures.load() > 0; });
    }

    // One exchange as the SIP provider makes it: two writes from this thread
    // (the second queued behind the first), the peer's answer read on the loop.
    bool round()
    {
        const int writes = state->writes.load();
        const size_t read = state->bytes_read.load();
        const int reads = state->reads.load();
        socket->write(outgoing[0], kMessage);
        socket->write(outgoing[1], kMessage);
        if (!recv_exact(peer.conn(), 2 * kMessage))
            return false;
        peer.send_all(incoming);
        if (!wait_until([&] { return state->writes.load() == writes + 2 && state->bytes_read.load() == read + kMessage; }))
            return false;
        if (!GetParam()) {
            // The reader is re-armed from this thread instead of the loop.
            if (!wait_until([&] { return state->reads.load() > reads; }))
                return false;
            socket->read(state->buffer, sizeof(state->buffer), 1);
        }
        return state->failures.load() == 0;
    }
};

} // namespace

TEST_P(WarmConnection, ReadsAndWritesDoNotAllocate)
{
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(round());
    constexpr int kRounds = 200;
    uint64_t allocations = 0;
    bool ok = true;
    {
        AllocationWindow window;
        for (int i = 0; i < kRounds && ok; ++i)
            ok = round();
        allocations = window.count();
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(allocations, 0u) << "over " << kRounds << " rounds of two writes and one read";
}

INSTANTIATE_TEST_SUITE_P(ReArmedOnLoopOrCaller, WarmConnection, ::testing::Bool());
