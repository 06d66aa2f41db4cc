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
    // epoll_create's size argument is only a hint on Linux; failing to create the set ends the
    // process.
    m_epoll_fd = epoll_create(256);
    ZQ_FATAL_ASSERT(m_epoll_fd >= 0);
}

// Pending operations and queued jobs are discarded without running.
MF_IO_Service_t::~MF_IO_Service_t()
{
    // Closes only the epoll set; descriptors that were registered in it stay open.
    close(m_epoll_fd);
}

// Appends a job with m_mutex held. The cancelled argument overwrites the op's own flag, so a job
// requeued from a parked or partial state takes the caller's choice.
void MF_IO_Service_t::queue(op_t&& op, bool cancelled)
{
    // When the ring is full it is copied into a vector of double the size (64 at first), unwrapped
    // so that the oldest job sits at index 0. Example: size 64, head 60, count 64: old slots
    // 60..63 then 0..59 become slots 0..63 of a 128-slot ring.
    if (m_count == m_ring.size()) {
        // Grow, keeping the order; only a new peak of queued jobs allocates.
        std::vector<op_t> bigger(m_ring.empty() ? 64 : m_ring.size() * 2);
        for (size_t i = 0; i < m_count; ++i)
            bigger[i] = std::move(m_ring[(m_head + i) % m_ring.size()]);
        m_ring.swap(bigger);
        m_head = 0;
    }
    op.cancelled = cancelled;
    m_ring[(m_head + m_count) % m_ring.size()] = std::move(op);
    ++m_count;
}

// Moves the oldest job into out with m_mutex held by the caller. The moved-from slot stays in the
// ring until it is overwritten.
bool MF_IO_Service_t::take_job(op_t* out)
{
    if (m_count == 0)
        return false;
    *out = std::move(m_ring[m_head]);
    m_head = (m_head + 1) % m_ring.size();
    --m_count;
    return true;
}

// Registers both directions at once, edge-triggered. A descriptor may be registered only once, and
// an epoll failure ends the process.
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

// Unknown descriptors are ignored. Parked operations are requeued as cancelled, so their callbacks
// later report ECONNABORTED through the job queue.
void MF_IO_Service_t::async_unregister_fd(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_fd_map.find(fd);
    if (it == m_fd_map.end())
        return;
    // in_epoll is false when the entry was created only by an async operation; such a descriptor
    // was never added to epoll.
    if (it->second.in_epoll) {
        int rc = epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        if (rc != 0) {
            mf_remote_log("[%s] epoll_ctl:%d", "async_unregister_fd", rc);
            mf_remote_exit(1);
        }
    }
    if (it->second.has_read_op)
        queue(std::move(it->second.read_op), true);
    if (it->second.has_write_op)
        queue(std::move(it->second.write_op), true);
    m_fd_map.erase(it);
}

// The socket is made non-blocking so that job_accept can tell EAGAIN apart. An accept occupies the
// read side, so only one of accept or read may be pending per descriptor.
void MF_IO_Service_t::async_accept(int fd, accept_callback_t callback)
{
    int flags = fcntl(fd, F_GETFL, 0);
    int rc = flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ZQ_FATAL_ASSERT(rc == 0);
    std::lock_guard<std::mutex> lock(m_mutex);
    // operator[] creates the entry when it is missing; an entry made this way is not in the epoll
    // set.
    ZQ_FATAL_ASSERT(!m_fd_map[fd].has_read_op);
    m_fd_map[fd].fd = fd;
    op_t op;
    op.kind = op_t::ACCEPT;
    op.fd = fd;
    op.accept_callback = std::move(callback);
    queue(std::move(op), false);
}

// Only queues a job. recv happens later on a thread inside run() or drain().
void MF_IO_Service_t::async_read_some(int fd, uint8_t* into, size_t size, read_callback_t callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ZQ_FATAL_ASSERT(!m_fd_map[fd].has_read_op);
    m_fd_map[fd].fd = fd;
    op_t op;
    op.kind = op_t::READ;
    op.fd = fd;
    op.buffer = into;
    op.size = size;
    op.read_callback = std::move(callback);
    queue(std::move(op), false);
}

// One write may be pending per descriptor. The job keeps sending until all size bytes are out, and
// its callback runs once at the end.
void MF_IO_Service_t::async_write(int fd, uint8_t* from, size_t size, write_callback_t callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ZQ_FATAL_ASSERT(!m_fd_map[fd].has_write_op);
    m_fd_map[fd].fd = fd;
    op_t op;
    op.kind = op_t::WRITE;
    op.fd = fd;
    op.buffer = from;
    op.size = size;
    op.write_callback = std::move(callback);
    queue(std::move(op), false);
}

// Takes m_mutex itself, so callers must not hold it.
void MF_IO_Service_t::park(bool write_side, op_t&& op)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_fd_map.find(op.fd);
    if (it == m_fd_map.end()) {
        // Unregistered while the job ran: nothing would ever wake it.
        queue(std::move(op), true);
        return;
    }
    // run() sets the ready flag when an edge arrived while no op was parked. Edge-triggered epoll
    // will not report that edge again, so the flag is consumed here and the job retried instead of
    // waiting forever.
    bool& ready = write_side ? it->second.write_ready : it->second.read_ready;
    if (ready) {
        // Edge-triggered readiness came while nothing waited: try again now.
        ready = false;
        queue(std::move(op), false);
    } else if (write_side) {
        it->second.write_op = std::move(op);
        it->second.has_write_op = true;
    } else {
        it->second.read_op = std::move(op);
        it->second.has_read_op = true;
    }
}

// Jobs run without m_mutex held, so callbacks may start new async operations.
void MF_IO_Service_t::run_op(op_t& op)
{
    switch (op.kind) {
    case op_t::ACCEPT:
        job_accept(op);
        break;
    case op_t::READ:
        job_read_some(op);
        break;
    case op_t::WRITE:
        job_write_some(op);
        break;
    }
}

void MF_IO_Service_t::job_accept(op_t& op)
{
    // EAGAIN parks the accept; any other failure reports -1 to the callback.
    int socket = accept(op.fd, nullptr, nullptr);
    if (socket >= 0) {
        op.accept_callback(socket);
        return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        park(false, std::move(op));
        return;
    }
    op.accept_callback(-1);
}

void MF_IO_Service_t::job_read_some(op_t& op)
{
    if (op.cancelled) {
        op.read_callback(ECONNABORTED, 0);
        return;
    }
    // bytes > 0 reports the count, 0 means the peer closed (ECONNRESET), EAGAIN parks the job, and
    // any other error is passed on.
    ssize_t got = recv(op.fd, op.buffer, op.size, MSG_DONTWAIT);
    if (got > 0) {
        op.read_callback(0, int(got));
        return;
    }
    if (got == 0) {
        op.read_callback(ECONNRESET, 0);
        return;
    }
    // errno is saved first because park locks a mutex and may change errno.
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        park(false, std::move(op));
        return;
    }
    op.read_callback(error, 0);
}

void MF_IO_Service_t::job_write_some(op_t& op)
{
    if (op.cancelled) {
        op.write_callback(ECONNABORTED);
        return;
    }
    ssize_t sent = send(op.fd, op.buffer, op.size, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A partial send advances the buffer and requeues the job behind the others, so jobs of other
    // descriptors interleave. Example: 1000 bytes with 600 sent leaves buffer+600 and size 400
    // requeued.
    if (sent > 0 && size_t(sent) == op.size) {
        op.write_callback(0);
        return;
    }
    if (sent > 0) {
        op.buffer += sent;
        op.size -= size_t(sent);
        std::lock_guard<std::mutex> lock(m_mutex);
        queue(std::move(op), false);
        return;
    }
    if (sent == 0) {
        op.write_callback(ECONNRESET);
        return;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        park(true, std::move(op));
        return;
    }
    op.write_callback(error);
}

void MF_IO_Service_t::stop()
{
    // Release store paired with the acquire load in run(). A loop notices it after its current
    // job, or after an epoll wait of at most 10 ms.
    __atomic_store_n(&m_running, false, __ATOMIC_RELEASE);
}

// The mutex is released around each job, so jobs queued while draining, such as partial writes or
// cancelled ops, also run before this returns.
void MF_IO_Service_t::drain()
{
    op_t job;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!take_job(&job))
                return;
        }
        run_op(job);
    }
}

void MF_IO_Service_t::run()
{
    epoll_event events[kMaxEvents];
    op_t job;  // reused, so its callbacks' storage is too
    while (__atomic_load_n(&m_running, __ATOMIC_ACQUIRE)) {
        bool have = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            have = take_job(&job);
        }
        // Queued jobs take priority: epoll is polled only when the queue is empty.
        if (have) {
            run_op(job);
            continue;
        }
        // The 10 ms timeout bounds how late stop() and jobs queued by other threads are noticed
        // while this thread waits.
        int count = epoll_wait(m_epoll_fd, events, kMaxEvents, kWaitMilliseconds);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            mf_remote_log("[%s] epoll_wait:%d", "run", errno);
            return;
        }
        // Readiness is handled under the mutex and events for unknown descriptors are ignored. A
        // parked op is requeued; otherwise the readiness is remembered for park.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < count; ++i) {
            auto it = m_fd_map.find(events[i].data.fd);
            if (it == m_fd_map.end())
                continue;
            fd_desc_t& desc = it->second;
            // EPOLLPRI, EPOLLERR and EPOLLRDHUP are in both masks, so an error or hang-up wakes
            // both a parked read and a parked write, and each sees the error from its own system
            // call.
            if (events[i].events & kReadEvents) {
                if (desc.has_read_op) {
                    desc.has_read_op = false;
                    queue(std::move(desc.read_op), false);
                    desc.read_ready = false;
                } else {
                    desc.read_ready = true;
                }
            }
            if (events[i].events & kWriteEvents) {
                if (desc.has_write_op) {
                    desc.has_write_op = false;
                    queue(std::move(desc.write_op), false);
                    desc.write_ready = false;
                } else {
                    desc.write_ready = true;
                }
            }
        }
    }
}
