// Echo round trips and connection rate of the asynchronous stream socket on loopback,
// next to a plain Boost.Asio client doing the same against the same echo server.
// Goal: the layer stays within 10 % of plain Boost.Asio. BM_EchoSideBySide
// alternates the two clients in blocks timed on this thread's CPU clock, so a
// busy machine slows both alike; its ratio counter is ours over plain.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "common/network_socket_async/async_service.h"
#include "common/network_socket_async/async_socket.h"
#include "bench/bench_thread_clocks.h"

namespace {

using boost::asio::ip::tcp;

// A plain Boost.Asio echo server on its own thread.
class EchoServer
{
public:
    // Binds the acceptor to loopback port 0 so the system picks a free port; port() reads that
    // port back from the bound endpoint, and every client below connects to it.
    EchoServer() : m_acceptor(m_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
    {
        // The first accept is queued before the thread starts, so run() finds pending work and
        // does not return at once.
        accept();
        m_thread = std::thread([this]() { m_io.run(); });
    }
    // An accept is always pending, so run() only returns because of stop(); the join must follow
    // so the thread has ended before m_io and the acceptor are destroyed after this body.
    ~EchoServer()
    {
        m_io.stop();
        m_thread.join();
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    // Each session keeps itself alive: the read and write handlers capture a shared_ptr to it, so
    // it lives while an operation is outstanding and is freed once an error breaks the read/write
    // chain.
    struct Session : std::enable_shared_from_this<Session>
    {
        explicit Session(tcp::socket s) : socket(std::move(s)) {}
        void read()
        {
            auto self = shared_from_this();
            // Reads whatever has arrived, up to the 64 KiB buffer, and echoes exactly those n
            // bytes, so a 16384-byte message arriving in pieces is echoed piece by piece.
            socket.async_read_some(boost::asio::buffer(buffer), [self](boost::system::error_code ec, size_t n) {
                if (!ec)
                    self->write(n);
            });
        }
        void write(size_t n)
        {
            auto self = shared_from_this();
            // async_write completes only after all n bytes are sent, so the next read cannot
            // overwrite bytes still being echoed.
            boost::asio::async_write(socket, boost::asio::buffer(buffer, n),
                                     [self](boost::system::error_code ec, size_t) {
                                         if (!ec)
                                             self->read();
                                     });
        }
        tcp::socket socket;
        char buffer[65536];
    };
    void accept()
    {
        // Re-arms after every completion, failed or not, so the server keeps accepting for its
        // whole life.
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (!ec) {
                // Disables Nagle's algorithm so small echoes are sent at once instead of being
                // held back.
                s.set_option(tcp::no_delay(true));
                std::make_shared<Session>(std::move(s))->read();
            }
            accept();
        });
    }
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
};

// A function-local static: the server starts on first use, is shared by every benchmark, and its
// initialisation is thread-safe by the language.
EchoServer& server()
{
    static EchoServer s;
    return s;
}

sockaddr_in server_address()
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(server().port());
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return in;
}

// Counts completions; the benchmark drives the loop on its own thread.
class CountingState : public async_network::AsyncSocketState
{
public:
    int connected = 0;
    int reads = 0;
    size_t bytes = 0;
    // connected stays 0 until this fires, then becomes 1 on code 0 and -1 on any other code;
    // drive_until waits for it to leave 0.
    void connect_cb(async_network::AsyncSocketPtr, int code, const std::string&) override { connected = code == 0 ? 1 : -1; }
    void read_cb(async_network::AsyncSocketPtr, int code, const void*, size_t count) override
    {
        ++reads;
        // failed is sticky: once a read reports a nonzero code it stays true for the life of this
        // state.
        failed |= code != 0;
        bytes += count;
    }
    bool failed = false;
};

// Runs the service one handler at a time on the calling thread until the predicate holds; it spins
// without blocking and never returns if the awaited completion never comes.
void drive_until(const boost::shared_ptr<async_network::AsyncService>& service, const std::function<bool()>& done)
{
    while (!done())
        async_network::poll_one(service);
}

void BM_AsyncSocketEcho(benchmark::State& st)
{
    const size_t size = size_t(st.range(0));
    auto service = async_network::create_async_service(false);
    auto state = boost::make_shared<CountingState>();
    auto socket = async_network::AsyncSocket::create_async_socket(state, service);
    sockaddr_in a = server_address();
    socket->connect(reinterpret_cast<const sockaddr*>(&a), nullptr);
    drive_until(service, [&]() { return state->connected != 0; });
    // A -1 from connect_cb skips the benchmark rather than timing echoes on a dead socket.
    if (state->connected != 1) {
        st.SkipWithError("connect failed");
        return;
    }
    std::vector<char> out(size, 'x'), in(size);
    for (auto _ : st) {
        // One round trip ends when reads moves past its value from before the write, so a single
        // read callback ends each iteration.
        int before = state->reads;
        socket->write(out.data(), size);
        socket->read(in.data(), size, size);
        drive_until(service, [&]() { return state->reads != before; });
        if (state->failed) {
            st.SkipWithError("echo failed");
            break;
        }
    }
    // Counts the payload once per round trip, not the echoed copy as well.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(size));
    socket->close();
    async_network::shutdown(service);
}

void BM_PlainAsioEcho(benchmark::State& st)
{
    const size_t size = size_t(st.range(0));
    boost::asio::io_context io;
    // Keeping work on the context means it never stops from running out of work, so later poll_one
    // calls need no restart().
    auto guard = boost::asio::make_work_guard(io); // as the layer's service keeps one
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), server().port()));
    std::vector<char> out(size, 'x'), in(size);
    for (auto _ : st) {
        bool done = false;
        // The write's completion is ignored: the read cannot finish until the server has echoed
        // every byte, which implies the write is done.
        boost::asio::async_write(socket, boost::asio::buffer(out), [](boost::system::error_code, size_t) {});
        // async_read fills all of in, so an echo arriving in several server writes still completes
        // once.
        boost::asio::async_read(socket, boost::asio::buffer(in),
                                [&](boost::system::error_code, size_t) { done = true; });
        // poll_one runs at most one ready handler and never blocks, so this busy-waits just as
        // drive_until does.
        while (!done)
            io.poll_one();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(size));
}

// One client of each kind, connected to the echo server.
struct OursClient
{
    // Members initialise in declaration order, so service and state exist before socket is created
    // from them.
    boost::shared_ptr<async_network::AsyncService> service = async_network::create_async_service(false);
    boost::shared_ptr<CountingState> state = boost::make_shared<CountingState>();
    async_network::AsyncSocketPtr socket = async_network::AsyncSocket::create_async_socket(state, service);

    bool connect()
    {
        sockaddr_in a = server_address();
        socket->connect(reinterpret_cast<const sockaddr*>(&a), nullptr);
        drive_until(service, [&]() { return state->connected != 0; });
        return state->connected == 1;
    }
    // Returns false once any read since construction has failed, because failed never resets.
    bool echo(std::vector<char>& out, std::vector<char>& in)
    {
        int before = state->reads;
        socket->write(out.data(), out.size());
        socket->read(in.data(), in.size(), in.size());
        drive_until(service, [&]() { return state->reads != before; });
        return !state->failed;
    }
    // Closes the socket before shutting down the service it runs on.
    ~OursClient()
    {
        socket->close();
        async_network::shutdown(service);
    }
};

struct PlainClient
{
    boost::asio::io_context io;
    // Held as a member so the work lasts as long as the client.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
    tcp::socket socket{io};

    // A blocking connect, unlike ours, which is driven through the service; a failure here throws
    // instead of being checked.
    void connect() { socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), server().port())); }
    void echo(std::vector<char>& out, std::vector<char>& in)
    {
        bool done = false;
        boost::asio::async_write(socket, boost::asio::buffer(out), [](boost::system::error_code, size_t) {});
        boost::asio::async_read(socket, boost::asio::buffer(in),
                                [&](boost::system::error_code, size_t) { done = true; });
        while (!done)
            io.poll_one();
    }
};

// Each iteration times kBlock of our echoes and then kBlock plain echoes, summing each block's CPU
// time separately.
void BM_EchoSideBySide(benchmark::State& st)
{
    constexpr int kBlock = 32;
    const size_t size = size_t(st.range(0));
    OursClient ours;
    PlainClient plain;
    if (!ours.connect()) {
        st.SkipWithError("connect failed");
        return;
    }
    plain.connect();
    std::vector<char> out(size, 'x'), in(size);
    uint64_t ours_ns = 0, plain_ns = 0;
    for (auto _ : st) {
        uint64_t t0 = bench_clocks::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < kBlock; ++i) {
            if (!ours.echo(out, in)) {
                st.SkipWithError("echo failed");
                return;
            }
        }
        uint64_t t1 = bench_clocks::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < kBlock; ++i)
            plain.echo(out, in);
        uint64_t t2 = bench_clocks::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        ours_ns += t1 - t0;
        plain_ns += t2 - t1;
    }
    // Example: 1000 iterations give 1000 × 32 = 32000 round trips, so each counter is average CPU
    // nanoseconds per round trip.
    const double trips = double(st.iterations()) * kBlock;
    st.counters["ours_ns"] = double(ours_ns) / trips;
    st.counters["plain_ns"] = double(plain_ns) / trips;
    // A zero plain total would divide by zero, so ratio falls back to 0; above 1 means ours costs
    // more.
    st.counters["ratio"] = plain_ns ? double(ours_ns) / double(plain_ns) : 0.0;
}

// Each iteration builds a fresh state and socket on one shared service, connects, closes and
// drains, so setup and teardown are both timed.
void BM_AsyncSocketConnect(benchmark::State& st)
{
    auto service = async_network::create_async_service(false);
    sockaddr_in a = server_address();
    for (auto _ : st) {
        auto state = boost::make_shared<CountingState>();
        auto socket = async_network::AsyncSocket::create_async_socket(state, service);
        socket->connect(reinterpret_cast<const sockaddr*>(&a), nullptr);
        // Waits only for the callback, so a failed connect (-1) ends the wait too and is timed
        // like a success.
        drive_until(service, [&]() { return state->connected != 0; });
        socket->close();
        // Runs the handlers left ready by the close before the next connect starts.
        async_network::poll(service);
    }
    async_network::shutdown(service);
}

void BM_PlainAsioConnect(benchmark::State& st)
{
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), server().port());
    for (auto _ : st) {
        tcp::socket socket(io);
        bool done = false;
        socket.async_connect(endpoint, [&](boost::system::error_code) { done = true; });
        while (!done)
            io.poll_one();
        boost::system::error_code ignored;
        // Errors are discarded; the socket object is destroyed at the end of the iteration either
        // way.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        io.poll();
    }
}

} // namespace

// Each echo benchmark runs once per payload size in bytes.
BENCHMARK(BM_AsyncSocketEcho)->Arg(64)->Arg(1400)->Arg(16384);
BENCHMARK(BM_PlainAsioEcho)->Arg(64)->Arg(1400)->Arg(16384);
BENCHMARK(BM_EchoSideBySide)->Arg(64)->Arg(1400)->Arg(16384);
BENCHMARK(BM_AsyncSocketConnect);
BENCHMARK(BM_PlainAsioConnect);
