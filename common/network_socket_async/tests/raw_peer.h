// A blocking loopback peer for the socket tests: one accepted connection.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/network_socket_async/tests/test_support.h"

namespace async_test {

class RawListener
{
public:
    RawListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in in = v4("127.0.0.1", 0);
        bind(m_fd, sa(&in), sizeof(in));
        listen(m_fd, 16);
        socklen_t len = sizeof(in);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&in), &len);
        m_port = ntohs(in.sin_port);
    }
    ~RawListener()
    {
        if (m_conn >= 0)
            close(m_conn);
        close(m_fd);
    }
    uint16_t port() const { return m_port; }
    sockaddr_in address() const { return v4("127.0.0.1", m_port); }
    int accept_one()
    {
        m_conn = ::accept(m_fd, nullptr, nullptr);
        return m_conn;
    }
    int conn() const { return m_conn; }
    void send_all(const std::string& s) { ::send(m_conn, s.data(), s.size(), MSG_NOSIGNAL); }
    std::string recv_exact(size_t n)
    {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            ssize_t r = ::recv(m_conn, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (r <= 0)
                break;
            out.append(buf, size_t(r));
        }
        return out;
    }
    // Waits until bytes arrive and then stop growing: the sender's write
    // waits for room. False when nothing arrived within the time-out.
    bool wait_queue_full(std::chrono::milliseconds timeout = 20000ms)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        int last = -1;
        int stable = 0;
        while (std::chrono::steady_clock::now() < end) {
            int queued = 0;
            ioctl(m_conn, FIONREAD, &queued);
            stable = queued > 0 && queued == last ? stable + 1 : 0;
            if (stable == 3)
                return true;
            last = queued;
            std::this_thread::sleep_for(20ms);
        }
        return last > 0;
    }
    void close_conn()
    {
        close(m_conn);
        m_conn = -1;
    }
    // Closes with a reset instead of a FIN.
    void reset_conn()
    {
        linger l{1, 0};
        setsockopt(m_conn, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close_conn();
    }

private:
    int m_fd = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
};

// A blocking client connection to 127.0.0.1:port.
inline int raw_connect(uint16_t port, const std::string& first = "")
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in = v4("127.0.0.1", port);
    if (::connect(fd, sa(&in), sizeof(in)) != 0) {
        close(fd);
        return -1;
    }
    if (!first.empty())
        ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    return fd;
}

// Receives until n bytes, end of stream or the time-out (ms).
inline std::string raw_recv(int fd, size_t n, int timeout_ms = 10000)
{
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (r <= 0)
            break;
        out.append(buf, size_t(r));
    }
    return out;
}

// True when the peer closed the connection (end of stream or reset) within the time-out.
inline bool raw_closed(int fd, int timeout_ms = 10000)
{
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Whatever is still queued is read past in large steps.
    char buf[65536];
    for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
        if (r == 0)
            return true;
        if (r < 0)
            return errno == ECONNRESET;
    }
}

} // namespace async_test
