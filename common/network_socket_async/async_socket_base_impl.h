// What sockets and WebSockets share: the write queue, counters, traversal flag,
// address overrides and one-shot time-outs.
#pragma once

#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/system/error_code.hpp>

#include "common/network_socket_async/async_socket.h"
#include "common/network_socket_async/handler_slots.h"
#include "common/network_socket_async/loop_gate.h"
#include "common/network_socket_async/write_queue.h"

namespace async_network {

using Executor = boost::asio::any_io_executor;

// Checked on every caller-supplied buffer.
void valid_pointer(const void* addr);
// Empty for success, the category's text otherwise.
std::string error_message(const boost::system::error_code& ec);

class AsyncSocketBaseImpl : public virtual AsyncSocketBase, public boost::enable_shared_from_this<AsyncSocketBaseImpl>
{
public:
    ~AsyncSocketBaseImpl() override = default;

    void timeout(uint32_t ms) override;
    void write(const void* buffer, size_t length) override;
    uint64_t bytes_written() const override { return m_bytes_written; }
    uint64_t bytes_read() const override { return m_bytes_read; }
    bool traversal() const override { return m_traversal; }
    void traversal(bool value) override { m_traversal = value; }
    bool set_local_address(const sockaddr_storage* storage) override;
    bool set_foreign_address(const sockaddr_storage* storage) override;

    virtual Executor get_io_context_object() = 0;
    virtual void write_callback(const boost::system::error_code& ec, size_t count) = 0;
    virtual void timer_callback(const boost::system::error_code& ec) = 0;
    virtual void schedule_write(boost::asio::const_buffer buffer) = 0;

protected:
    // The connection's operation storage, owned with the connection.
    boost::shared_ptr<HandlerSlots> slots() { return boost::shared_ptr<HandlerSlots>(shared_from_this(), &m_slots); }
    // Runs step at once on the loop thread, and on a thread outside the loop
    // while no thread runs it (claimed meanwhile, so the step still has the
    // socket to itself; the operation it starts completes on the loop thread).
    // Otherwise the step is queued, in the connection's own storage.
    template <class Step>
    void dispatch_step(Step step)
    {
        Executor executor = get_io_context_object();
        if (const auto* io = executor.target<boost::asio::io_context::executor_type>()) {
            if (io->running_in_this_thread()) {
                step();
                return;
            }
            LoopClaim claim(io->context());
            if (claim) {
                step();
                return;
            }
            boost::asio::post(*io, slotted(slots(), std::move(step)));
        } else {
            boost::asio::dispatch(executor, std::move(step));
        }
    }

    void do_write(const void* buffer, size_t length);
    void handle_write(const boost::system::error_code& ec, size_t count);
    void handle_timeout(const boost::shared_ptr<boost::asio::deadline_timer>& timer,
                        const boost::system::error_code& ec);
    // The override when present, else the kernel's address of descriptor.
    bool report_address(const boost::shared_ptr<sockaddr_storage>& override_address, int descriptor, bool local,
                        sockaddr_storage* storage);

    std::vector<boost::shared_ptr<void>> m_lower_layers;
    bool m_client = false;
    uint64_t m_bytes_written = 0;
    uint64_t m_bytes_read = 0;
    bool m_closed = false;
    bool m_traversal = false;
    boost::shared_ptr<sockaddr_storage> m_foreign_override;
    boost::shared_ptr<sockaddr_storage> m_local_override;
    WriteQueue m_write_queue;
    bool m_write_in_flight = false;
    boost::system::error_code m_write_error;
    HandlerSlots m_slots;
};

} // namespace async_network
