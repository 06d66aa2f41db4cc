// Event service of the remote transport: job queue plus edge-triggered epoll.
#include "media/mf_remote/routing/mf_io_service.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/mf_remote/routing/mf_remote.h"

namespace {
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLRDHUP;    // 0x200B
constexpr uint32_t kWriteEvents = EPOLLPRI | EPOLLOUT | EPOLLERR | EPOLLRDHUP;  // 0x200E
constexpr int kMaxEvents = 128;
constexpr int kWaitMilliseconds = 10;
} // namespace

MF_IO_Service_t::MF_IO_Service_t()
{
    m_epoll_fd = epoll_create(256);
    ZQ_FATAL_ASSERT(m_epoll_fd >= 0);
}

// Pending operations and queued jobs are discarded without running.
MF_IO_Service_t::~MF_IO_Service_t()
{
    close(m_epoll_fd);
}

void MF_IO_Service_t::queue(std::function<void()> job)
{
    m_jobs.push_back(std::move(job));
}

void MF_IO_Service_t::async_register_fd(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ZQ_FATAL_ASSERT(m_fd_map.find(fd) == m_fd_map.end());
    m_fd_map[fd].fd = fd;
    m_fd_map[fd].in_epoll = true;
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.fd = fd;
    int rc = epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, fd, &event);
    if (rc != 0) {
        mf_remote_log("[%s] epoll_ctl:%d", "async_register_fd", rc);
        mf_remote_exit(1);
    }
}

void MF_IO_Service_t::async_unregister_fd(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_fd_map.find(fd);
    if (it == m_fd_map.end())
        return;
    if (it->second.in_epoll) {
        int rc = epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        if (rc != 0) {
            mf_remote_log("[%s] epoll_ctl:%d", "async_unregister_fd", rc);
            mf_remote_exit(1);
        }
    }
    if (it->second.read_op)
        queue([op = std::move(it->second.read_op)] { op(true); });
    if (it->second.write_op)
        queue([op = std::move(it->second.write_op)] { op(true); });
    m_fd_map.erase(it);
}

void MF_IO_Service_t::async_accept(int fd, accept_callback_t callback)
{
    int flags = fcntl(fd, F_GETFL, 0);
    int rc = flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ZQ_FATAL_ASSERT(rc == 0);
    std::lock_guard<std::mutex> lock(m_mutex);
    ZQ_FATAL_ASSERT(m_fd_map[fd].read_op == nullptr);
    m_fd_map[fd].fd = fd;
    queue([this, fd, callback = std::move(callback)] { job_accept(false, fd, callback); });
}

void MF_IO_Service_t::async_read_some(int fd, uint8_t* into, size_t size, read_callback_t callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ZQ_FATAL_ASSERT(m_fd_map[fd].read_op == nullptr);
    m_fd_map[fd].fd = fd;
    queue([this, fd, into, size, callback = std::move(callback)] { job_read_some(false, fd, into, size, callback); });
}

void MF_IO_Service_t::async_write(int fd, uint8_t* from, size_t size, write_callback_t callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ZQ_FATAL_ASSERT(m_fd_map[fd].write_op == nullptr);
    m_fd_map[fd].fd = fd;
    queue([this, fd, from, size, callback = std::move(callback)] { job_write_some(false, fd, from, size, callback); });
}

void MF_IO_Service_t::park(int fd, bool write_side, pending_op_t op)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_fd_map.find(fd);
    if (it == m_fd_map.end()) {
        // Unregistered while the job ran: nothing would ever wake it.
        queue([op = std::move(op)] { op(true); });
        return;
    }
    bool& ready = write_side ? it->second.write_ready : it->second.read_ready;
    if (ready) {
        // Edge-triggered readiness came while nothing waited: try again now.
        ready = false;
        queue([op = std::move(op)] { op(false); });
    } else {
        (write_side ? it->second.write_op : it->second.read_op) = std::move(op);
    }
}

void MF_IO_Service_t::job_accept(bool, int fd, accept_callback_t callback)
{
    int socket = accept(fd, nullptr, nullptr);
    if (socket >= 0) {
        callback(socket);
        return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        park(fd, false, [this, fd, callback = std::move(callback)](bool cancelled) {
            job_accept(cancelled, fd, callback);
        });
        return;
    }
    callback(-1);
}

void MF_IO_Service_t::job_read_some(bool cancelled, int fd, uint8_t* into, size_t size, read_callback_t callback)
{
    if (cancelled) {
        callback(ECONNABORTED, 0);
        return;
    }
    ssize_t got = recv(fd, into, size, MSG_DONTWAIT);
    if (got > 0) {
        callback(0, int(got));
        return;
    }
    if (got == 0) {
        callback(ECONNRESET, 0);
        return;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        park(fd, false, [this, fd, into, size, callback = std::move(callback)](bool again_cancelled) {
            job_read_some(again_cancelled, fd, into, size, callback);
        });
        return;
    }
    callback(error, 0);
}

void MF_IO_Service_t::job_write_some(bool cancelled, int fd, uint8_t* from, size_t size, write_callback_t callback)
{
    if (cancelled) {
        callback(ECONNABORTED);
        return;
    }
    ssize_t sent = send(fd, from, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0 && size_t(sent) == size) {
        callback(0);
        return;
    }
    if (sent > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        queue([this, fd, from = from + sent, size = size - size_t(sent), callback = std::move(callback)] {
            job_write_some(false, fd, from, size, callback);
        });
        return;
    }
    if (sent == 0) {
        callback(ECONNRESET);
        return;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        park(fd, true, [this, fd, from, size, callback = std::move(callback)](bool again_cancelled) {
            job_write_some(again_cancelled, fd, from, size, callback);
        });
        return;
    }
    callback(error);
}

void MF_IO_Service_t::stop()
{
    __atomic_store_n(&m_running, false, __ATOMIC_RELEASE);
}

void MF_IO_Service_t::drain()
{
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

void MF_IO_Service_t::run()
{
    epoll_event events[kMaxEvents];
    while (__atomic_load_n(&m_running, __ATOMIC_ACQUIRE)) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_jobs.empty()) {
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
        }
        if (job) {
            job();
            continue;
        }
        int count = epoll_wait(m_epoll_fd, events, kMaxEvents, kWaitMilliseconds);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            mf_remote_log("[%s] epoll_wait:%d", "run", errno);
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < count; ++i) {
            auto it = m_fd_map.find(events[i].data.fd);
            if (it == m_fd_map.end())
                continue;
            fd_desc_t& desc = it->second;
            if (events[i].events & kReadEvents) {
                if (desc.read_op) {
                    queue([op = std::move(desc.read_op)] { op(false); });
                    desc.read_op = nullptr;
                    desc.read_ready = false;
                } else {
                    desc.read_ready = true;
                }
            }
            if (events[i].events & kWriteEvents) {
                if (desc.write_op) {
                    queue([op = std::move(desc.write_op)] { op(false); });
                    desc.write_op = nullptr;
                    desc.write_ready = false;
                } else {
                    desc.write_ready = true;
                }
            }
        }
    }
}
