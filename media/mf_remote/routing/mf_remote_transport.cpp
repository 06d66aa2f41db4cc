// TCP transport of the remote modes: channel contexts and connections.
#include "media/mf_remote/routing/mf_remote_transport.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/ip_address/ip_address.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"

namespace {
// Size of the staging buffer and the cap on a single socket read; it equals
// MF_REMOTE_FRAME_MAX_PAYLOAD, 1 MiB.
constexpr uint32_t kMaxRead = 1024 * 1024;
} // namespace

// ---- error category ----

const char* mf_error_category_t::name() const noexcept
{
    return "mf_error_category_t";
}

std::string mf_error_category_t::message(int code) const
{
    // Codes -100 to -97 come from the TLS path through tls_fail, and -96 is
    // MF_ERROR_CONNECTION_CLOSED from stop; any other code reads "Undefined".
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
    // A single function-local instance is built on first use, so every error made with it shares
    // one category object.
    static const mf_error_category_t category;
    return category;
}

// A secure channel accepts any address because the handshake checks the peer; a plain channel
// takes only a valid loopback address.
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

ConnectionTcp::ConnectionTcp(ConnectionContextIf* context, MF_IO_Service_t* service, int fd, uint32_t buffer_size,
                             SSL_CTX* tls, bool tls_client)
    : m_context(context), m_service(service), m_fd(fd), m_buffer_size(buffer_size)
{
    // Buffers are set up first. A TLS context then adds an SSL object over two memory BIOs, so the
    // service keeps doing all socket I/O and OpenSSL only turns bytes from one form into the
    // other.
    init_buffers();
    if (tls == nullptr)
        return;
    m_ssl = SSL_new(tls);
    m_tls_in = BIO_new(BIO_s_mem());
    m_tls_out = BIO_new(BIO_s_mem());
    ZQ_FATAL_ASSERT(m_ssl != nullptr && m_tls_in != nullptr && m_tls_out != nullptr);
    // An empty input asks for more bytes rather than reading as end of stream.
    BIO_set_mem_eof_return(m_tls_in, -1);
    // SSL_set_bio hands both BIOs to m_ssl, and SSL_free in the destructor releases them along
    // with it.
    SSL_set_bio(m_ssl, m_tls_in, m_tls_out);
    if (tls_client)
        SSL_set_connect_state(m_ssl);
    else
        SSL_set_accept_state(m_ssl);
}

ConnectionTcp::~ConnectionTcp()
{
    // SSL_free does nothing on a plain connection, where m_ssl is null. The destructor runs only
    // from the last release, so no operation still uses the descriptor when it is closed.
    SSL_free(m_ssl);
    if (m_fd >= 0) {
        m_service->async_unregister_fd(m_fd);
        close(m_fd);
    }
}

void ConnectionTcp::init_buffers()
{
    // The receive buffer and both transmit buffers take m_buffer_size bytes and staging takes
    // kMaxRead; a failed allocation ends the process.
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
        // The failure callback is stored under the error lock, which is the same lock
        // handler_error holds while calling it.
        m_failed = std::move(failed);
    }
    started();
    if (m_ssl != nullptr && SSL_is_server(m_ssl) == 0) {
        // The client speaks first.
        std::lock_guard<std::mutex> lock(m_tx_lock);
        // An empty input drives the client's first handshake step, and flush_tx_buf inside it
        // sends the resulting bytes.
        tls_take_in(nullptr, 0);
    }
    // This reference belongs to the read issued next and is given back when that read ends.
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
    // A read never exceeds the free space of the receive buffer or the staging size. With a 64 KiB
    // buffer holding 60 KiB, at most 4 KiB is read, which keeps the plain-mode memcpy in on_read
    // inside m_rx_buf.
    async_read_some(m_staging.get(), room < kMaxRead ? room : kMaxRead);
}

void ConnectionTcp::async_read_some(uint8_t* into, uint32_t length)
{
    // Requests and completions are counted so stat_message can show reads that never finished.
    m_read_requests.fetch_add(1, std::memory_order_relaxed);
    // The stop check is made under the error lock, so it cannot interleave with handler_error
    // setting m_stopped.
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
    // A failed read reports its error and gives back the read's reference; no new read is issued.
    if (error != 0) {
        handler_error(boost::system::error_code(error, boost::system::generic_category()));
        release();
        return;
    }
    bool more = false;
    if (m_ssl != nullptr) {
        std::lock_guard<std::mutex> lock(m_tx_lock);
        // Ciphertext goes through TLS under the transmit lock, because every SSL call, including
        // those made while sending, uses that lock.
        if (!tls_take_in(m_staging.get(), uint32_t(bytes))) {
            release();
            return;
        }
        // A full receive buffer may mean TLS still holds plaintext, so more makes the loop below
        // drain it once frames have been parsed out.
        more = m_rx_count == m_buffer_size && !m_tls_peer_closed;
    } else {
        memcpy(m_rx_buf.get() + m_rx_count, m_staging.get(), size_t(bytes));
        m_rx_count += uint32_t(bytes);
    }
    for (;;) {
        // Frames are handed on outside the transmit lock: a receiver may send.
        uint8_t peer = peer_host_id();
        int parse_error = 0;
        size_t used = mf_remote_parse_frames(m_rx_buf.get(), m_rx_count, &peer, this, &parse_error);
        m_rx_count -= uint32_t(used);
        // Leftover bytes of an incomplete frame move to the front, so the next read appends after
        // them.
        if (m_rx_count > 0 && used > 0)
            memmove(m_rx_buf.get(), m_rx_buf.get() + used, m_rx_count);
        if (parse_error != 0) {
            handler_error(boost::system::error_code(parse_error, boost::system::generic_category()));
            release();
            return;
        }
        if (!more)
            break;
        // The receive buffer filled up with plaintext still held by TLS.
        std::lock_guard<std::mutex> lock(m_tx_lock);
        if (!tls_read_plain()) {
            release();
            return;
        }
        more = m_rx_count == m_buffer_size && !m_tls_peer_closed;
    }
    // The peer's close is reported only after every frame that came before it has been handed on.
    if (m_tls_peer_closed) {
        handler_error(boost::system::error_code(ECONNRESET, boost::system::generic_category()));
        release();
        return;
    }
    // The next read's reference is taken before this read's is released, so the count cannot reach
    // zero in between.
    reference();
    issue_read();
    release();
}

// ---- TLS ----

bool ConnectionTcp::tls_take_in(const uint8_t* cipher, uint32_t length)
{
    if (length != 0 && BIO_write(m_tls_in, cipher, int(length)) != int(length)) {
        tls_fail(-97, "buffering received bytes");
        return false;
    }
    // Until m_tls_ready is set, each batch of ciphertext advances the handshake; WANT_READ or
    // WANT_WRITE just means more bytes must come from the peer.
    if (!m_tls_ready) {
        ERR_clear_error();
        const int rc = SSL_do_handshake(m_ssl);
        if (rc == 1) {
            X509* certificate = SSL_get1_peer_certificate(m_ssl);
            // A finished handshake counts only if the peer showed a certificate and it verified
            // against the configured authority.
            const bool checked = certificate != nullptr && SSL_get_verify_result(m_ssl) == X509_V_OK;
            X509_free(certificate);
            if (!checked) {
                tls_fail(-100, "peer certificate not checked");
                return false;
            }
            m_tls_ready = true;
            mf_remote_log("secure connection established (%s)\n", SSL_get_version(m_ssl));
        } else {
            const int reason = SSL_get_error(m_ssl, rc);
            if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
                char text[256] = "";
                ERR_error_string_n(ERR_peek_error(), text, sizeof(text));
                mf_remote_log("secure connection refused: %s\n", text[0] != '\0' ? text : "handshake failed");
                flush_tx_buf();  // the alert, when the socket still takes it
                tls_fail(-100, "handshake");
                return false;
            }
        }
    }
    // Application data that arrived with the handshake's last bytes is decrypted now instead of
    // waiting for the next read.
    if (m_tls_ready && !tls_read_plain())
        return false;
    // This sends handshake replies and, once the handshake is done, any plaintext that send queued
    // while it ran.
    flush_tx_buf();
    return true;
}

bool ConnectionTcp::tls_read_plain()
{
    // Decrypts into the free tail of m_rx_buf until the buffer is full or TLS needs more
    // ciphertext; a full buffer with plaintext still held is the case that on_read's more loop
    // handles.
    while (m_rx_count < m_buffer_size) {
        const uint32_t room = m_buffer_size - m_rx_count;
        ERR_clear_error();
        const int n = SSL_read(m_ssl, m_rx_buf.get() + m_rx_count, int(room < INT_MAX ? room : INT_MAX));
        if (n > 0) {
            m_rx_count += uint32_t(n);
            continue;
        }
        const int reason = SSL_get_error(m_ssl, n);
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
            return true;
        if (reason == SSL_ERROR_ZERO_RETURN) {
            // What came before the peer's close is still handed on.
            m_tls_peer_closed = true;
            return true;
        }
        // Any other SSL error fails the connection with code -97.
        tls_fail(-97, "decryption");
        return false;
    }
    return true;
}

void ConnectionTcp::tls_fail(int code, const char* what)
{
    mf_remote_log("host %d secure connection: %s\n", int(peer_host_id()), what);
    // Negative codes go to the transport's category, so -97, -98 and -100 show the texts from
    // mf_error_category_t::message.
    handler_error(code < 0 ? boost::system::error_code(code, mf_error_category())
                           : boost::system::error_code(code, boost::system::generic_category()));
}

bool ConnectionTcp::frame_sender_changed(uint8_t sender)
{
    // The context returns an error code, and a non-zero one refuses the new sender, which makes
    // the parser report EPROTO.
    if (m_context->set_host_id(this, sender))
        return false;
    set_host_id(sender);
    return true;
}

void ConnectionTcp::frame_payload(uint8_t sender, uint8_t* payload, uint32_t length)
{
    m_rx_packets.fetch_add(1, std::memory_order_relaxed);
    // payload points into m_rx_buf and is valid only during this call.
    m_context->packet_in(this, sender, payload, length);
}

void ConnectionTcp::stop()
{
    // This records -96 unless an earlier error was already recorded, because handler_error keeps
    // only the first.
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
    // Only the first error is recorded and reported; later ones, including a stop after a failure,
    // are ignored.
    if (m_error)
        return;
    m_error = error;
    m_stopped.store(true, std::memory_order_release);
    // Wake any operation parked on the socket (a write to a peer that reads
    // nothing would otherwise hold the connection for ever); the descriptor
    // stays open until the last reference goes.
    if (m_fd >= 0)
        shutdown(m_fd, SHUT_RDWR);
    // m_failed runs with the error lock held, so it must not call handler_error, stop or
    // async_read_some on this connection.
    if (m_failed)
        m_failed(error);
}

void ConnectionTcp::send(mf_remote_iovec_t* parts, int count, bool control, bool data_channel)
{
    std::lock_guard<std::mutex> lock(m_tx_lock);
    uint64_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].length;
    // Control messages and data-channel traffic may fill the whole buffer, while other data gets
    // only half, which keeps room for control. With a 64 KiB buffer holding 30 KiB, a 3 KiB
    // non-control message on a non-data channel is dropped, but a control message still fits.
    const uint64_t room = (control || data_channel) ? m_buffer_size : m_buffer_size / 2;
    // The m_tx_fill <= room test stops room - m_tx_fill from wrapping once control messages have
    // filled the buffer past the half mark.
    if (!m_stopped.load(std::memory_order_acquire) && m_tx_fill <= room && room - m_tx_fill >= total) {
        uint8_t* at = m_tx_buf[m_tx_filling].get() + m_tx_fill;
        // The parts are copied back to back into the buffer being filled.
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
        // A log line is written at the 1st, 2nd, 4th, 8th and later power-of-two drops, since only
        // powers of two pass this test.
        if ((drops & (drops - 1)) == 0)
            mf_remote_log("host %d dropped %u mf control messages overall", peer_host_id(), uint32_t(drops));
    } else {
        m_data_drops.fetch_add(1, std::memory_order_relaxed);
    }
}

void ConnectionTcp::flush_tx_buf()
{
    // Only one write is out at a time, and the next flush comes from on_write; a stopped
    // connection writes nothing more.
    if (m_write_in_flight || m_stopped.load(std::memory_order_acquire))
        return;
    // The high-water mark of queued bytes is logged each time it rises.
    if (m_tx_fill > m_tx_fill_max) {
        m_tx_fill_max = m_tx_fill;
        mf_remote_log("host %d send %d/%d", peer_host_id(), int(m_tx_fill), int(m_buffer_size));
    }
    if (m_ssl != nullptr) {
        // Plaintext waits in the transmit buffer (where a full buffer drops
        // rather than blocks) until the handshake is done and no write is out.
        if (m_tls_ready && m_tx_fill != 0) {
            ERR_clear_error();
            // All queued plaintext is encrypted in one call and then exists only as ciphertext in
            // m_tls_out, so the same plaintext buffer is reused without swapping.
            if (SSL_write(m_ssl, m_tx_buf[m_tx_filling].get(), int(m_tx_fill)) != int(m_tx_fill)) {
                tls_fail(-98, "encryption");
                return;
            }
            m_tx_fill = 0;
        }
        const size_t pending = BIO_ctrl_pending(m_tls_out);
        if (pending == 0)
            return;
        // The ciphertext buffer grows to the pending size and never shrinks; it stays intact until
        // the write completes, because no flush runs while m_write_in_flight is set.
        if (pending > m_cipher_room) {
            m_cipher_out.reset(new (std::nothrow) uint8_t[pending]);
            m_cipher_room = m_cipher_out ? pending : 0;
            if (!m_cipher_out) {
                tls_fail(-98, "no room for ciphertext");
                return;
            }
        }
        const int n = BIO_read(m_tls_out, m_cipher_out.get(), int(pending));
        if (n <= 0)
            return;
        m_write_in_flight = true;
        // The write holds a reference, which on_write gives back.
        reference();
        m_write_requests.fetch_add(1, std::memory_order_relaxed);
        m_service->async_write(m_fd, m_cipher_out.get(), size_t(n), [this](int error) { on_write(error); });
        return;
    }
    if (m_tx_fill == 0)
        return;
    m_write_in_flight = true;
    uint8_t* from = m_tx_buf[m_tx_filling].get();
    const uint32_t size = m_tx_fill;
    // Plain mode swaps buffers: the filled one goes to the socket untouched while send fills the
    // other.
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
        // After an error m_write_in_flight stays set, so nothing more is written.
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
    // Buffer fill is read under the transmit lock; the counters are atomics and are read without
    // it.
    uint32_t fill, fill_max;
    {
        std::lock_guard<std::mutex> lock(m_tx_lock);
        fill = m_tx_fill;
        fill_max = m_tx_fill_max;
    }
    uint32_t at = 0;
    // put stops once only the terminating byte would fit, and it clamps a truncated write so that
    // at always stays below room.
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
    // Request counts appear only when more than one read or more than one write is outstanding.
    if (rr - rc > 1 || wr - wc > 1)
        text += " rx_req " + std::to_string(rr) + "/" + std::to_string(rc) + " tx_req " + std::to_string(wr) + "/" +
                std::to_string(wc);
    // The message is capped at 1024 characters.
    return text.substr(0, 1024);
}
