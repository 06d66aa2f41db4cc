/*
 * Implements what plain, TLS and WebSocket connections share: one-shot time-outs, a serialised
 * write queue, and address reporting with optional overrides. Writes enter through dispatch_step,
 * keep at most one write in flight, and chain the queued buffers from handle_write, which also
 * counts bytes and calls write_callback. The derived class supplies the executor, schedule_write
 * and the two callbacks, so this code never touches the stream itself. An address override, once
 * set, takes precedence over getsockname and getpeername.
 */
#include "common/network_socket_async/async_socket_base_impl.h"
#include "common/network_socket_async/async_stream_types.h"

#include <cstring>
#include <netinet/in.h>
#include <new>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "common/network_socket_async/async_service_impl.h"
#include "common/zq_environment/zq_environment_assert.h"

namespace async_network {

// Milliseconds allowed for the TLS close exchange of close and shutdown. It is read each time such
// a timer is armed, so 3000 gives three seconds from that call.
uint32_t g_tls_close_exchange_ms = 3000;

void valid_pointer(const void* addr)
{
    ZQ_FATAL_ASSERT(addr != NULL);
}

std::string error_message(const boost::system::error_code& ec)
{
    return ec ? ec.message() : std::string();
}

// Each call allocates its own timer, and the handler holds both the timer and the connection, so
// they live until the wait ends. If allocation fails, ENOMEM is posted, so timer_callback still
// comes exactly once and never inside this call.
void AsyncSocketBaseImpl::timeout(uint32_t ms)
{
    boost::shared_ptr<AsyncSocketBaseImpl> self = shared_from_this();
    boost::shared_ptr<boost::asio::deadline_timer> timer(new (std::nothrow)
                                                             boost::asio::deadline_timer(get_io_context_object()));
    if (!timer) {
        boost::asio::post(get_io_context_object(), [self]() {
            self->handle_timeout(nullptr, boost::system::error_code(ENOMEM, boost::system::system_category()));
        });
        return;
    }
    timer->expires_at(deadline_after_ms(ms));
    timer->async_wait([self, timer](const boost::system::error_code& ec) { self->handle_timeout(timer, ec); });
}

void AsyncSocketBaseImpl::handle_timeout(const boost::shared_ptr<boost::asio::deadline_timer>& timer,
                                         const boost::system::error_code& ec)
{
    if (ec) {
        timer_callback(ec);
        return;
    }
    // A clock stepped back makes the wait end early: no callback then.
    if (timer && utc_now() < timer->expires_at())
        return;
    timer_callback(ec);
}

void AsyncSocketBaseImpl::write(const void* buffer, size_t length)
{
    valid_pointer(buffer);
    boost::shared_ptr<AsyncSocketBaseImpl> self = shared_from_this();
    dispatch_step([self, buffer, length]() { self->do_write(buffer, length); });
}

// Keeping one write in flight stops the bytes of successive calls from interleaving on the stream;
// the rest wait in arrival order.
void AsyncSocketBaseImpl::do_write(const void* buffer, size_t length)
{
    if (m_write_error)
        return;
    if (m_write_in_flight) {
        m_write_queue.push(buffer, length);
        return;
    }
    m_write_in_flight = true;
    schedule_write(boost::asio::const_buffer(buffer, length));
}

// The next queued buffer is started before write_callback runs, so a write issued from write_cb
// lands behind those already queued. On error m_write_in_flight stays true, but the error check in
// do_write stops new writes first.
void AsyncSocketBaseImpl::handle_write(const boost::system::error_code& ec, size_t count)
{
    if (ec) {
        // Every queued and later write is dropped from now on.
        m_write_error = ec;
        write_callback(ec, count);
        return;
    }
    m_bytes_written += count;
    if (m_write_queue.empty()) {
        m_write_in_flight = false;
    } else {
        const WriteQueue::Entry next = m_write_queue.pop();
        schedule_write(boost::asio::const_buffer(next.first, next.second));
    }
    write_callback(ec, count);
}

namespace {

bool store_override(boost::shared_ptr<sockaddr_storage>& slot, const sockaddr_storage* storage)
{
    slot.reset(new (std::nothrow) sockaddr_storage());
    if (!slot)
        return false;
    if (storage->ss_family == AF_INET6) {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(storage);
        const uint8_t* b = in6->sin6_addr.s6_addr;
        static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(b, kMapped, 12) == 0) {
            sockaddr_in in;
            memset(&in, 0, sizeof(in));
            in.sin_family = AF_INET;
            in.sin_port = in6->sin6_port;
            memcpy(&in.sin_addr, b + 12, 4);
            memcpy(slot.get(), &in, sizeof(in));
            return true;
        }
    }
    memcpy(slot.get(), storage, sizeof(sockaddr_storage));
    return true;
}

} // namespace

bool AsyncSocketBaseImpl::set_local_address(const sockaddr_storage* storage)
{
    return store_override(m_local_override, storage);
}

bool AsyncSocketBaseImpl::set_foreign_address(const sockaddr_storage* storage)
{
    return store_override(m_foreign_override, storage);
}

// A sockaddr_in6 is large enough for both IPv4 and IPv6 results. Only the length the kernel
// returns is copied (16 bytes for IPv4), and the rest of storage is left as it was.
bool AsyncSocketBaseImpl::report_address(const boost::shared_ptr<sockaddr_storage>& override_address, int descriptor,
                                         bool local, sockaddr_storage* storage)
{
    if (override_address) {
        memcpy(storage, override_address.get(), sizeof(sockaddr_storage));
        return true;
    }
    if (descriptor < 0)
        return false;
    sockaddr_in6 address;
    socklen_t length = sizeof(address);
    int rc = local ? getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length)
                   : getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0)
        return false;
    memcpy(storage, &address, length < sizeof(address) ? length : sizeof(address));
    return true;
}

} // namespace async_network
