// TCP transport of the remote modes: channel contexts and connections.
#include "media/mf_remote/routing/mf_remote_transport.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ip_address/ip_address.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"

namespace {
constexpr uint32_t kMaxRead = 1024 * 1024;
} // namespace

// ---- error category ----

const char* mf_error_category_t::name() const noexcept
{
    return "mf_error_category_t";
}

std::string mf_error_category_t::message(int code) const
{
    switch (code) {
    case -100:
        return "TLS handshake failed";
    case -99:
        return "Keys initialization failed";
    case -98:
        return "Encryption failed";
    case -97:
        return "Decryption failed";
    case -96:
        return "Connection closed by host";
    default:
        return "Undefined";
    }
}

const boost::system::error_category& mf_error_category()
{
    static const mf_error_category_t category;
    return category;
}

bool mf_remote_peer_allowed(const sockaddr_storage* peer, bool secure)
{
    if (secure)
        return true;
    IpAddress address;
    uint16_t port = 0;
    ipPortFromSockaddrStorage(&address, &port, peer);
    IpAddress mapped;
    if (address.type == IpAddress::IP_ADDRESS_V6 && ipAddressIsV6MappedV4(&mapped, &address))
        address = mapped;
    return ipAddressIsValid(&address) && ipAddressIsLoopback(&address);
}

// ---- connection ----

ConnectionTcp::ConnectionTcp(ConnectionContextIf* context, MF_IO_Service_t* service, int fd, uint32_t buffer_size)
    : m_context(context), m_service(service), m_fd(fd), m_buffer_size(buffer_size)
{
    init_buffers();
}

ConnectionTcp::~ConnectionTcp()
{
    if (m_fd >= 0) {
        m_service->async_unregister_fd(m_fd);
        close(m_fd);
    }
}

void ConnectionTcp::init_buffers()
{
    m_rx_buf.reset(new (std::nothrow) uint8_t[m_buffer_size]);
    m_staging.reset(new (std::nothrow) uint8_t[kMaxRead]);
    m_tx_buf[0].reset(new (std::nothrow) uint8_t[m_buffer_size]);
    m_tx_buf[1].reset(new (std::nothrow) uint8_t[m_buffer_size]);
    ZQ_FATAL_ASSERT(m_tx_buf[0] && m_tx_buf[1]);
    ZQ_FATAL_ASSERT(m_rx_buf && m_staging);
}

void ConnectionTcp::start(std::function<void()> started, std::function<void(const boost::system::error_code&)> failed)
{
    m_service->async_register_fd(m_fd);
    {
        std::lock_guard<std::mutex> lock(m_error_lock);
        m_failed = std::move(failed);
    }
    started();
    reference();
    issue_read();
}

void ConnectionTcp::set_host_id(uint8_t host)
{
    m_peer_host_id.store(host, std::memory_order_release);
}

void ConnectionTcp::issue_read()
{
    // The caller holds a pending reference for this read.
    uint32_t room = m_buffer_size - m_rx_count;
    async_read_some(m_staging.get(), room < kMaxRead ? room : kMaxRead);
}

void ConnectionTcp::async_read_some(uint8_t* into, uint32_t length)
{
    m_read_requests.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(m_error_lock);
    if (m_stopped.load(std::memory_order_acquire)) {
        // Stopped meanwhile: nothing more is read; give back the reference.
        m_read_completions.fetch_add(1, std::memory_order_relaxed);
        release();
        return;
    }
    m_service->async_read_some(m_fd, into, length, [this](int error, int bytes) { on_read(error, bytes); });
}

void ConnectionTcp::on_read(int error, int bytes)
{
    m_read_completions.fetch_add(1, std::memory_order_relaxed);
    if (error != 0) {
        handler_error(boost::system::error_code(error, boost::system::generic_category()));
        release();
        return;
    }
    memcpy(m_rx_buf.get() + m_rx_count, m_staging.get(), size_t(bytes));
    m_rx_count += uint32_t(bytes);
    uint8_t peer = peer_host_id();
    int parse_error = 0;
    size_t used = mf_remote_parse_frames(m_rx_buf.get(), m_rx_count, &peer, this, &parse_error);
    m_rx_count -= uint32_t(used);
    if (m_rx_count > 0 && used > 0)
        memmove(m_rx_buf.get(), m_rx_buf.get() + used, m_rx_count);
    if (parse_error == 0) {
        reference();
        issue_read();
    } else {
        handler_error(boost::system::error_code(parse_error, boost::system::generic_category()));
    }
    release();
}

bool ConnectionTcp::frame_sender_changed(uint8_t sender)
{
    if (m_context->set_host_id(this, sender))
        return false;
    set_host_id(sender);
    return true;
}

void ConnectionTcp::frame_payload(uint8_t sender, uint8_t* payload, uint32_t length)
{
    m_rx_packets.fetch_add(1, std::memory_order_relaxed);
    m_context->packet_in(this, sender, payload, length);
}

void ConnectionTcp::stop()
{
    handler_error(boost::system::error_code(MF_ERROR_CONNECTION_CLOSED, mf_error_category()));
    // Wake every operation in flight; the descriptor itself is closed with
    // the last reference so that no job meets a reused number.
    std::lock_guard<std::mutex> lock(m_error_lock);
    if (m_fd >= 0)
        m_service->async_unregister_fd(m_fd);
}

void ConnectionTcp::handler_error(const boost::system::error_code& error)
{
    std::lock_guard<std::mutex> lock(m_error_lock);
    if (m_error)
        return;
    m_error = error;
    m_stopped.store(true, std::memory_order_release);
    // Wake any operation parked on the socket (a write to a peer that reads
    // nothing would otherwise hold the connection for ever); the descriptor
    // stays open until the last reference goes.
    if (m_fd >= 0)
        shutdown(m_fd, SHUT_RDWR);
    if (m_failed)
        m_failed(error);
}

void ConnectionTcp::send(mf_remote_iovec_t* parts, int count, bool control, bool data_channel)
{
    std::lock_guard<std::mutex> lock(m_tx_lock);
    uint64_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].length;
    const uint64_t room = (control || data_channel) ? m_buffer_size : m_buffer_size / 2;
    if (!m_stopped.load(std::memory_order_acquire) && m_tx_fill <= room && room - m_tx_fill >= total) {
        uint8_t* at = m_tx_buf[m_tx_filling].get() + m_tx_fill;
        for (int i = 0; i < count; ++i) {
            if (parts[i].length != 0)
                memcpy(at, parts[i].base, size_t(parts[i].length));
            at += parts[i].length;
        }
        m_tx_fill += uint32_t(total);
        flush_tx_buf();
        (control ? m_tx_ctrl_packets : m_tx_data_packets).fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (control) {
        uint64_t drops = m_ctrl_drops.fetch_add(1, std::memory_order_relaxed) + 1;
        if ((drops & (drops - 1)) == 0)
            mf_remote_log("host %d dropped %u mf control messages overall", peer_host_id(), uint32_t(drops));
    } else {
        m_data_drops.fetch_add(1, std::memory_order_relaxed);
    }
}

void ConnectionTcp::flush_tx_buf()
{
    if (m_write_in_flight || m_tx_fill == 0 || m_stopped.load(std::memory_order_acquire))
        return;
    if (m_tx_fill > m_tx_fill_max) {
        m_tx_fill_max = m_tx_fill;
        mf_remote_log("host %d send %d/%d", peer_host_id(), int(m_tx_fill), int(m_buffer_size));
    }
    m_write_in_flight = true;
    uint8_t* from = m_tx_buf[m_tx_filling].get();
    const uint32_t size = m_tx_fill;
    m_tx_filling ^= 1;
    m_tx_fill = 0;
    reference();
    m_write_requests.fetch_add(1, std::memory_order_relaxed);
    m_service->async_write(m_fd, from, size, [this](int error) { on_write(error); });
}

void ConnectionTcp::on_write(int error)
{
    m_write_completions.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(m_tx_lock);
        if (error != 0) {
            handler_error(boost::system::error_code(error, boost::system::generic_category()));
        } else {
            m_write_in_flight = false;
            flush_tx_buf();
        }
    }
    release();
}

uint32_t ConnectionTcp::stat_report(const char* channel_type, char* out, uint32_t room)
{
    uint32_t fill, fill_max;
    {
        std::lock_guard<std::mutex> lock(m_tx_lock);
        fill = m_tx_fill;
        fill_max = m_tx_fill_max;
    }
    uint32_t at = 0;
    auto put = [&](const char* format, auto value) {
        if (at + 1 >= room)
            return;
        uint32_t n = zq_sprintf(out + at, room - at, format, value);
        at += n < room - at ? n : room - at - 1;
    };
    put("BufferStatsChannelType %s\n", channel_type);
    put("HostId %d\n", int(peer_host_id()));
    put("TxDataPackets %L64u\n", m_tx_data_packets.load());
    put("TxDataDrops %L64u\n", m_data_drops.load());
    put("TxCtrlPackets %L64u\n", m_tx_ctrl_packets.load());
    put("TxCtrlDrops %L64u\n", m_ctrl_drops.load());
    put("RxPackets %L64u\n", m_rx_packets.load());
    put("TxBufBusy %u\n", fill);
    put("TxBufBusyMax %u\n", fill_max);
    return at;
}

std::string ConnectionTcp::stat_message()
{
    std::string text = "rx " + std::to_string(m_rx_packets.load()) + " tx " + std::to_string(m_tx_data_packets.load()) +
                       "/" + std::to_string(m_tx_ctrl_packets.load());
    const uint64_t data_drops = m_data_drops.load(), ctrl_drops = m_ctrl_drops.load();
    if (data_drops != 0 || ctrl_drops != 0)
        text += " drops " + std::to_string(data_drops) + "/" + std::to_string(ctrl_drops);
    const uint64_t rr = m_read_requests.load(), rc = m_read_completions.load();
    const uint64_t wr = m_write_requests.load(), wc = m_write_completions.load();
    if (rr - rc > 1 || wr - wc > 1)
        text += " rx_req " + std::to_string(rr) + "/" + std::to_string(rc) + " tx_req " + std::to_string(wr) + "/" +
                std::to_string(wc);
    return text.substr(0, 1024);
}
