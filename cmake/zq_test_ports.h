#pragma once
// Free loopback ports for tests that start servers of their own.
//
// Asking the kernel for port 0 and closing the socket hands out an ephemeral
// port, which any outgoing connection on the machine may take before the
// test's server binds it, and which another test process may be handed too.
// These ports come from outside the ephemeral range instead, in blocks that a
// test process claims with a lock file held for its life. They are handed out
// in pairs (an even port, its odd neighbour kept free) since some peers put
// RTCP or TLS one port above the one they are given.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace ZqTestPorts
{

// Whether the port can be bound on the address for both TCP and UDP right now.
inline bool bindable(uint16_t port, const char* address)
{
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        inet_pton(AF_INET, address, &at.sin_addr);
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
        close(fd);
        if (!bound)
            return false;
    }
    return true;
}

// A port the kernel picks: the fallback when no block can be claimed.
inline uint16_t kernelPort(const char* address)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, address, &at.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    socklen_t length = sizeof(at);
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    close(fd);
    return ntohs(at.sin_port);
}

constexpr int kBlockSize = 64;

// The ports the kernel never picks by itself, as [first, end).
inline void unpickedRange(int& first, int& end)
{
    int low = 32768, high = 60999;
    if (FILE* file = fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        if (fscanf(file, "%d %d", &low, &high) != 2)
            low = 32768, high = 60999;
        fclose(file);
    }
    first = (high + 1 + kBlockSize - 1) / kBlockSize * kBlockSize;
    end = 65536;
    if (end - first < 16 * kBlockSize) {
        first = 10240;
        end = low / kBlockSize * kBlockSize;
    }
}

class Pool
{
public:
    uint16_t take(const char* address)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (;;) {
            if (m_next >= m_end && !claimBlock())
                return kernelPort(address);
            const uint16_t port = uint16_t(m_next);
            m_next += 2;
            if (bindable(port, address) && bindable(uint16_t(port + 1), address))
                return port;
        }
    }

private:
    // Claims the next block no other process holds; its lock file stays open for
    // the life of this process.
    bool claimBlock()
    {
        int first = 0, end = 0;
        unpickedRange(first, end);
        const int blocks = (end - first) / kBlockSize;
        if (blocks <= 0)
            return false;
        const std::string directory = "/tmp/zq-test-ports";
        mkdir(directory.c_str(), 01777);
        const int start = int(getpid() % blocks);
        for (int i = 0; i < blocks; ++i) {
            const int block = (start + m_claimed + i) % blocks;
            const int base = first + block * kBlockSize;
            const std::string path = directory + "/" + std::to_string(base) + ".lock";
            const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
            if (fd < 0)
                continue;
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                close(fd);
                continue;
            }
            ++m_claimed;
            m_next = base;
            m_end = base + kBlockSize;
            return true;
        }
        return false;
    }

    std::mutex m_lock;
    int m_next = 0;
    int m_end = 0;
    int m_claimed = 0;
};

// A loopback port free for TCP and UDP, with the port above it free too, that no
// other test process is handed while this one runs.
inline uint16_t freePort(const char* address = "127.0.0.1")
{
    static Pool pool;
    return pool.take(address);
}

} // namespace ZqTestPorts
