// The remote transport on loopback beside a plain blocking TCP writev loop
// of the same frames (9-byte header and payload, 1 KiB and 64 KiB payloads),
// each drained by a reader thread. The transport never blocks its caller and
// drops what does not fit, so the sender keeps at most one transmit buffer
// (6 MiB) unread, which never drops a frame; frames per second count frames
// that arrived. Allocations are counted over the
// whole process (sender, the transport's service thread, the reader).
#include "bench/bench_allocation_counter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "common/ip_address/ip_address.h"
#include "media/mf_remote/routing/mf_remote_frame.h"
#include "media/mf_remote/routing/mf_remote_transport.h"

namespace {

constexpr uint8_t kPeerHost = 3;
constexpr uint32_t kBufferSize = 0x600000;
constexpr uint64_t kWindow = kBufferSize;

// Reads everything that arrives and counts the bytes.
struct drain
{
    explicit drain(int fd) : fd(fd)
    {
        thread = std::thread([this] {
            std::vector<uint8_t> buffer(1 << 20);
            for (;;) {
                const ssize_t n = recv(this->fd, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    return;
                std::lock_guard<std::mutex> lock(mutex);
                bytes.fetch_add(uint64_t(n), std::memory_order_release);
                progress.notify_one();
            }
        });
    }
    // Sleeps until at least `count` bytes have been read: a spinning sender
    // would take a core from the transport's thread it measures.
    void wait_for_bytes(uint64_t count)
    {
        if (bytes.load(std::memory_order_acquire) >= count)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        progress.wait(lock, [&] { return bytes.load(std::memory_order_acquire) >= count; });
    }
    ~drain()
    {
        shutdown(fd, SHUT_RDWR);
        thread.join();
        close(fd);
    }
    int fd;
    std::atomic<uint64_t> bytes{0};
    std::mutex mutex;
    std::condition_variable progress;
    std::thread thread;
};

int connect_to(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void wait_drained(drain& d, uint64_t expected)
{
    for (int i = 0; i < 20000 && d.bytes.load(std::memory_order_acquire) < expected; i++)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
}

void BM_RemoteTransport(benchmark::State& state)
{
    const size_t payload_size = size_t(state.range(0));
    const uint64_t frame = 9 + payload_size;
    IpAddress loopback;
    ipAddressFromString(&loopback, "127.0.0.1");
    auto context = std::make_unique<mf_remote_ctx_t>();
    if (context->start(&loopback, 0, true, 0, false, 1, kBufferSize, true)) {
        state.SkipWithError("transport did not start");
        return;
    }
    const int fd = connect_to(context->bound_port());
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    // The identification frame names the peer's host.
    uint8_t hello[9];
    mf_remote_frame_header(hello, kPeerHost, 0);
    send(fd, hello, sizeof(hello), MSG_NOSIGNAL);
    for (int i = 0; i < 20000 && context->get_debug_string(kPeerHost).empty(); i++)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::vector<uint8_t> payload(payload_size, 0x5a);
    {
        drain d(fd);
        mf_remote_iovec_t part = {payload.data(), payload.size()};
        uint64_t sent = 0;
        ZqBench::AllocationCounter allocations(state, "allocs_per_frame");
        for (auto _ : state) {
            if ((sent + 1) * frame > kWindow)
                d.wait_for_bytes((sent + 1) * frame - kWindow);
            context->send_impl(kPeerHost, &part, 1, false, true);
            sent++;
        }
        wait_drained(d, sent * frame);
        const uint64_t arrived = d.bytes.load() / frame;
        state.counters["frames_per_s"] = benchmark::Counter(double(arrived), benchmark::Counter::kIsRate);
        state.counters["lost"] = double(sent - arrived);
        state.SetBytesProcessed(int64_t(arrived * frame));
    }
    context.reset();
}

void BM_BlockingWritevLoop(benchmark::State& state)
{
    const size_t payload_size = size_t(state.range(0));
    const uint64_t frame = 9 + payload_size;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener, 1);
    socklen_t n = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    const int writer = connect_to(ntohs(a.sin_port));
    const int reader = accept(listener, nullptr, nullptr);
    close(listener);
    if (writer < 0 || reader < 0) {
        state.SkipWithError("no connection");
        return;
    }
    uint8_t header[9];
    mf_remote_frame_header(header, 0, uint32_t(payload_size));
    std::vector<uint8_t> payload(payload_size, 0x5a);
    {
        drain d(reader);
        uint64_t sent = 0;
        ZqBench::AllocationCounter allocations(state, "allocs_per_frame");
        for (auto _ : state) {
            iovec parts[2] = {{header, sizeof(header)}, {payload.data(), payload.size()}};
            size_t left = frame;
            while (left > 0) {
                const ssize_t w = writev(writer, parts, 2);
                if (w <= 0)
                    break;
                left -= size_t(w);
                // A short write: go on from where it stopped.
                size_t skip = size_t(w);
                for (iovec& p : parts) {
                    const size_t take = skip < p.iov_len ? skip : p.iov_len;
                    p.iov_base = static_cast<uint8_t*>(p.iov_base) + take;
                    p.iov_len -= take;
                    skip -= take;
                }
            }
            sent++;
        }
        wait_drained(d, sent * frame);
        const uint64_t arrived = d.bytes.load() / frame;
        state.counters["frames_per_s"] = benchmark::Counter(double(arrived), benchmark::Counter::kIsRate);
        state.counters["lost"] = double(sent - arrived);
        state.SetBytesProcessed(int64_t(arrived * frame));
    }
    close(writer);
}

} // namespace

BENCHMARK(BM_RemoteTransport)->Arg(1024)->Arg(65536)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BlockingWritevLoop)->Arg(1024)->Arg(65536)->UseRealTime()->MinTime(2.0);
