#pragma once
// Small event service of the remote transport: a FIFO of jobs run by every
// thread that calls run(), and one edge-triggered epoll set. Each
// asynchronous operation tries its system call once without blocking; when
// it would block it parks on its descriptor until epoll reports readiness.
// Completions come back through callbacks with an error number (0 success,
// ECONNABORTED cancelled, ECONNRESET peer closed), never EAGAIN.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

class MF_IO_Service_t
{
public:
    using accept_callback_t = std::function<void(int socket)>;
    using read_callback_t = std::function<void(int error, int bytes)>;
    using write_callback_t = std::function<void(int error)>;

    MF_IO_Service_t();
    ~MF_IO_Service_t();
    MF_IO_Service_t(const MF_IO_Service_t&) = delete;
    MF_IO_Service_t& operator=(const MF_IO_Service_t&) = delete;

    void async_register_fd(int fd);
    void async_unregister_fd(int fd);
    void async_accept(int fd, accept_callback_t callback);
    void async_read_some(int fd, uint8_t* into, size_t size, read_callback_t callback);
    void async_write(int fd, uint8_t* from, size_t size, write_callback_t callback);

    // The loop of a service thread.
    void run();
    // Makes every run() return after its current step. The transport's
    // services live until the process ends; only tests stop one.
    void stop();
    // Runs the queued jobs on the calling thread until none is left (after
    // stop, so that cancelled operations still report).
    void drain();

private:
    using pending_op_t = std::function<void(bool cancelled)>;
    struct fd_desc_t
    {
        int fd = -1;
        bool read_ready = false;
        bool write_ready = false;
        bool in_epoll = false;  // registered, not just made by an operation
        pending_op_t read_op;
        pending_op_t write_op;
    };

    void job_accept(bool cancelled, int fd, accept_callback_t callback);
    void job_read_some(bool cancelled, int fd, uint8_t* into, size_t size, read_callback_t callback);
    void job_write_some(bool cancelled, int fd, uint8_t* from, size_t size, write_callback_t callback);
    // On EAGAIN: run again at once when readiness came meanwhile, else park.
    void park(int fd, bool write_side, pending_op_t op);
    void queue(std::function<void()> job);  // mutex held

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_jobs;
    std::unordered_map<int, fd_desc_t> m_fd_map;
    int m_epoll_fd = -1;
    bool m_running = true;  // atomic
};
