#pragma once
// Small event service of the remote transport: a FIFO of jobs run by every
// thread that calls run(), and one edge-triggered epoll set. Each
// asynchronous operation tries its system call once without blocking; when
// it would block it parks on its descriptor until epoll reports readiness.
// Completions come back through callbacks with an error number (0 success,
// ECONNABORTED cancelled, ECONNRESET peer closed), never EAGAIN.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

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
    // One asynchronous operation, queued or parked on its descriptor. Jobs are
    // records rather than closures, and the queue a ring that only grows, so
    // that a warm connection's reads and writes allocate nothing.
    struct op_t
    {
        enum kind_t : uint8_t { ACCEPT, READ, WRITE } kind = READ;
        bool cancelled = false;
        int fd = -1;
        uint8_t* buffer = nullptr;
        size_t size = 0;
        accept_callback_t accept_callback;
        read_callback_t read_callback;
        write_callback_t write_callback;
    };
    struct fd_desc_t
    {
        int fd = -1;
        bool read_ready = false;
        bool write_ready = false;
        bool in_epoll = false;  // registered, not just made by an operation
        bool has_read_op = false;
        bool has_write_op = false;
        op_t read_op;
        op_t write_op;
    };

    void run_op(op_t& op);
    void job_accept(op_t& op);
    void job_read_some(op_t& op);
    void job_write_some(op_t& op);
    // On EAGAIN: run again at once when readiness came meanwhile, else park.
    void park(bool write_side, op_t&& op);
    void queue(op_t&& op, bool cancelled);  // mutex held
    bool take_job(op_t* out);                // mutex held

    std::mutex m_mutex;
    std::vector<op_t> m_ring;  // queued jobs: m_count of them from m_head
    size_t m_head = 0;
    size_t m_count = 0;
    std::unordered_map<int, fd_desc_t> m_fd_map;
    int m_epoll_fd = -1;
    bool m_running = true;  // atomic
};
