// A warm connection's writes and reads through the event service allocate
// nothing: jobs are records in a ring, not heap closures.
#include "media/mf_remote/routing/mf_io_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

namespace {
std::atomic<uint64_t> g_news{0};
} // namespace

// Counts every C++ allocation of this test program (the address sanitizer
// keeps owning malloc underneath).
void* operator new(size_t size)
{
    g_news.fetch_add(1, std::memory_order_relaxed);
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, size_t) noexcept
{
    std::free(block);
}

namespace {

TEST(IoServiceAllocations, AWarmConnectionWritesAndReadsWithoutAllocating)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    MF_IO_Service_t service;
    service.async_register_fd(pair[0]);
    service.async_register_fd(pair[1]);
    std::thread worker([&] { service.run(); });

    // A writer and a reader chained through their own callbacks, as a
    // connection's are; the callbacks hold one pointer each.
    struct Chain
    {
        MF_IO_Service_t* service;
        int write_fd, read_fd;
        uint8_t out[256] = {};
        uint8_t in[256] = {};
        std::atomic<int> writes{0}, bytes_read{0};
        int target = 0;
        void write()
        {
            service->async_write(write_fd, out, sizeof(out), [this](int error) {
                if (error == 0 && writes.fetch_add(1) + 1 < target)
                    write();
            });
        }
        void read()
        {
            service->async_read_some(read_fd, in, sizeof(in), [this](int error, int bytes) {
                if (error == 0 && bytes_read.fetch_add(bytes) + bytes < target * int(sizeof(out)))
                    read();
            });
        }
    } chain{&service, pair[0], pair[1]};

    auto run_to = [&](int target) {
        chain.target = target;
        chain.write();
        chain.read();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((chain.writes.load() < target || chain.bytes_read.load() < target * 256) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return chain.writes.load() == target && chain.bytes_read.load() == target * 256;
    };
    ASSERT_TRUE(run_to(200));  // warm: the ring has grown to its size
    const uint64_t before = g_news.load();
    ASSERT_TRUE(run_to(2200));
    const uint64_t made = g_news.load() - before;
    EXPECT_EQ(made, 0u) << "allocations over 2000 writes and their reads";

    service.stop();
    worker.join();
    service.async_unregister_fd(pair[0]);
    service.async_unregister_fd(pair[1]);
    service.drain();
    close(pair[0]);
    close(pair[1]);
}

} // namespace
