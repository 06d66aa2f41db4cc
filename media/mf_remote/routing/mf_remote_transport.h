#pragma once
// TCP transport of the remote modes: one or two channel contexts, each with
// its own event service and threads, and one connection per peer with
// double-buffered transmission that drops rather than blocks.
//
// Plain channels talk to loopback peers only; any other peer needs a
// secure channel (TLS with certificates checked on both ends, see
// mf_remote_tls.h): its frames are read only from a finished handshake.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/system/error_code.hpp>
#include <openssl/types.h>

#include "media/mf_remote/routing/mf_io_service.h"
#include "media/mf_remote/routing/mf_remote.h"
#include "media/mf_remote/routing/mf_remote_frame.h"

struct IpAddress;

// Errors of the transport itself; only -96 is produced.
class mf_error_category_t : public boost::system::error_category
{
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
};
const boost::system::error_category& mf_error_category();
#define MF_ERROR_CONNECTION_CLOSED (-96)

class Connection;

// What a connection needs of its channel context.
class ConnectionContextIf
{
public:
    virtual void packet_in(Connection* connection, uint8_t sender, uint8_t* payload, uint32_t length) = 0;
    virtual boost::system::error_code set_host_id(Connection* connection, uint8_t host) = 0;
    virtual ~ConnectionContextIf() = default;
};

class Connection
{
public:
    virtual ~Connection() = default;
    virtual void start(std::function<void()> started,
                       std::function<void(const boost::system::error_code&)> failed) = 0;
    virtual void set_host_id(uint8_t host) = 0;
    virtual void stop() = 0;
    virtual void send(mf_remote_iovec_t* parts, int count, bool control, bool data_channel) = 0;
    virtual void async_read_some(uint8_t* into, uint32_t length) = 0;
    virtual void handler_error(const boost::system::error_code& error) = 0;
    virtual uint32_t stat_report(const char* channel_type, char* out, uint32_t room) = 0;
    virtual std::string stat_message() = 0;

    uint8_t peer_host_id() const { return m_peer_host_id.load(std::memory_order_acquire); }
    // Pending references: the context list holds one, every operation in
    // flight and every sender one more; the last release destroys.
    void reference() { m_pending.fetch_add(1, std::memory_order_relaxed); }
    void release()
    {
        if (m_pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

protected:
    std::atomic<uint8_t> m_peer_host_id{255};
    std::atomic<uint32_t> m_pending{1};
};

class ConnectionTcp final : public Connection, private mf_remote_frame_handler_t
{
public:
    // With a TLS context the connection speaks TLS as client or server.
    ConnectionTcp(ConnectionContextIf* context, MF_IO_Service_t* service, int fd, uint32_t buffer_size,
                  SSL_CTX* tls = nullptr, bool tls_client = false);

    void start(std::function<void()> started, std::function<void(const boost::system::error_code&)> failed) override;
    void set_host_id(uint8_t host) override;
    void stop() override;
    void send(mf_remote_iovec_t* parts, int count, bool control, bool data_channel) override;
    void async_read_some(uint8_t* into, uint32_t length) override;
    void handler_error(const boost::system::error_code& error) override;
    uint32_t stat_report(const char* channel_type, char* out, uint32_t room) override;
    std::string stat_message() override;
    bool is_secure() const { return m_ssl != nullptr; }

private:
    ~ConnectionTcp() override;
    void init_buffers();
    void flush_tx_buf();  // transmit lock held
    void issue_read();
    void on_read(int error, int bytes);
    void on_write(int error);
    // TLS: plaintext of the read into m_rx_buf; false when the connection failed.
    bool tls_take_in(const uint8_t* cipher, uint32_t length);  // transmit lock held
    bool tls_read_plain();                                      // transmit lock held
    void tls_fail(int code, const char* what);                  // transmit lock held
    bool frame_sender_changed(uint8_t sender) override;
    void frame_payload(uint8_t sender, uint8_t* payload, uint32_t length) override;

    ConnectionContextIf* m_context;
    MF_IO_Service_t* m_service;
    int m_fd;
    uint32_t m_buffer_size;

    std::unique_ptr<uint8_t[]> m_rx_buf;
    uint32_t m_rx_count = 0;
    std::unique_ptr<uint8_t[]> m_staging;

    std::mutex m_error_lock;
    std::function<void(const boost::system::error_code&)> m_failed;
    boost::system::error_code m_error;
    std::atomic<bool> m_stopped{false};

    std::atomic<uint64_t> m_rx_packets{0}, m_tx_data_packets{0}, m_tx_ctrl_packets{0}, m_data_drops{0},
        m_ctrl_drops{0}, m_read_requests{0}, m_read_completions{0}, m_write_requests{0}, m_write_completions{0};

    std::mutex m_tx_lock;
    std::unique_ptr<uint8_t[]> m_tx_buf[2];
    int m_tx_filling = 0;
    uint32_t m_tx_fill = 0;
    uint32_t m_tx_fill_max = 0;
    bool m_write_in_flight = false;

    // TLS state; every SSL call is made under the transmit lock.
    SSL* m_ssl = nullptr;
    BIO* m_tls_in = nullptr;   // ciphertext read from the socket
    BIO* m_tls_out = nullptr;  // ciphertext to write to the socket
    bool m_tls_ready = false;  // handshake finished and the peer's certificate checked
    bool m_tls_peer_closed = false;
    std::unique_ptr<uint8_t[]> m_cipher_out;
    size_t m_cipher_room = 0;
};

class mf_remote_ctx_t final : public ConnectionContextIf
{
public:
    mf_remote_ctx_t();
    ~mf_remote_ctx_t() override;

    boost::system::error_code start(const IpAddress* address, uint16_t port, bool listen, uint8_t host_id, bool secure,
                                    uint32_t threads, ssize_t buffer_size, bool carries_data);
    void send_impl(uint8_t host, mf_remote_iovec_t* parts, int count, bool control, bool data_channel);
    void packet_in(Connection* connection, uint8_t sender, uint8_t* payload, uint32_t length) override;
    boost::system::error_code set_host_id(Connection* connection, uint8_t host) override;
    void handler_accept_fd(int socket);
    void handler_connection_error(Connection* connection, const boost::system::error_code& error);
    std::string get_debug_string(uint8_t host);
    uint32_t buffer_stats(const char* channel_type, char* out, uint32_t room);
    static void* service_run_func(void* context);

    // The port actually bound (a listening context asked for port 0 learns it here).
    uint16_t bound_port() const { return m_bound_port; }
    // The TLS context of a secure context; set before start (a reference is taken).
    void set_tls_context(SSL_CTX* context);
    // Ends the service threads; the transport's contexts live until the
    // process ends, only tests stop one.
    void stop_for_test();

private:
    void add_connection(Connection* connection);

    MF_IO_Service_t m_service;
    int m_listen_fd = -1;
    uint16_t m_bound_port = 0;
    uint8_t m_host_id = 0;
    bool m_secure = false;
    SSL_CTX* m_tls = nullptr;
    uint32_t m_buffer_size = 0;
    bool m_carries_data = false;
    std::mutex m_list_mutex;
    std::vector<Connection*> m_connections;
    uint64_t m_delivery_start_ns[256] = {};
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_closing{false};  // test teardown reports no deaths
};

// Starts the transport of the remote modes (the configuration is stored as
// the process-wide one); a failed start ends the process.
void mf_remote_start_rx_thread(mf_remote_mode_t mode, const mf_remote_config_t* config,
                               const mf_remote_init_output_t* output);
uint32_t mf_remote_buffer_stats(void* context, char* out, uint32_t room, uint64_t interval_us);
std::string mf_remote_ip_get_debug_string(uint8_t host);
void* mf_remote_ip_trace_thread_func(void* argument);
// The contexts of the started transport (null when not started).
mf_remote_ctx_t* mf_remote_control_context();
mf_remote_ctx_t* mf_remote_data_context();
// A plain channel accepts and reaches loopback peers only.
bool mf_remote_peer_allowed(const sockaddr_storage* peer, bool secure);
