// Channel contexts of the remote transport: listening, connecting, the
// connection list by host id, sending and the start of the transport.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "common/ip_address/ip_address.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/mf_remote/routing/mf_remote_tls.h"
#include "media/mf_remote/routing/mf_remote_transport.h"

namespace {

// Buffer size given to each connection when control and data use separate channels; the single
// multiplexed channel gets twice this.
constexpr uint32_t kSeparateBuffer = 0x600000;
constexpr uint32_t kMultiplexedBuffer = 0xC00000;
// send_impl takes fewer than this many caller parts, so a frame, with the header in front, has at
// most kMaxParts pieces.
constexpr int kMaxParts = 8;

// Shared by every context, so the log lines of one connection error and the host-death report that
// follows are not interleaved with another context's.
std::mutex g_cb_lock;  // error reports and host deaths, all contexts
mf_remote_ctx_t* g_control_context = nullptr;
mf_remote_ctx_t* g_data_context = nullptr;

// Nanoseconds on a clock that wall-clock changes do not move. For example, 2 s and 500 ns give
// 2000000500.
uint64_t monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

std::string peer_text(const sockaddr_storage* storage)
{
    IpAddress address;
    uint16_t port = 0;
    ipPortFromSockaddrStorage(&address, &port, storage);
    return ipAddressToStdString(address) + ":" + std::to_string(port);
}

// Wraps an errno value so start reports socket failures in the same form as its own refusals.
boost::system::error_code system_error(int code)
{
    return boost::system::error_code(code, boost::system::generic_category());
}

} // namespace

mf_remote_ctx_t::mf_remote_ctx_t() = default;

// Nothing ends a transport's context; only tests do, after stop_for_test.
mf_remote_ctx_t::~mf_remote_ctx_t()
{
    // Set first, so connection errors caused by the shutdown below do not report their hosts as
    // dead.
    m_closing.store(true);
    std::vector<Connection*> connections;
    {
        std::lock_guard<std::mutex> lock(m_list_mutex);
        // The list is copied and each entry referenced under the lock, then stopped outside it,
        // because handler_connection_error takes the same mutex. The extra reference keeps each
        // connection alive through stop.
        connections = m_connections;
        for (Connection* connection : connections)
            connection->reference();
    }
    for (Connection* connection : connections) {
        connection->stop();
        connection->release();
    }
    stop_for_test();
    // Cancelled operations still report and give back their references.
    m_service.drain();
    {
        std::lock_guard<std::mutex> lock(m_list_mutex);
        // Whatever is still listed after the drain holds the list's reference, which is given back
        // here.
        connections.swap(m_connections);
    }
    for (Connection* connection : connections)
        connection->release();
    if (m_listen_fd >= 0) {
        m_service.async_unregister_fd(m_listen_fd);
        close(m_listen_fd);
    }
    SSL_CTX_free(m_tls);
}

void mf_remote_ctx_t::set_tls_context(SSL_CTX* context)
{
    // The new context is referenced before the old one is freed, so setting the context already
    // held never frees it in between.
    if (context != nullptr)
        SSL_CTX_up_ref(context);
    SSL_CTX_free(m_tls);
    m_tls = context;
}

void mf_remote_ctx_t::stop_for_test()
{
    m_service.stop();
    for (auto& thread : m_threads)
        thread.join();
    m_threads.clear();
}

boost::system::error_code mf_remote_ctx_t::start(const IpAddress* address, uint16_t port, bool listen,
                                                 uint8_t host_id, bool secure, uint32_t threads,
                                                 ssize_t buffer_size, bool carries_data)
{
    // Stored before any check, because the connections created below read the buffer size and the
    // secure flag.
    m_host_id = host_id;
    m_secure = secure;
    m_buffer_size = uint32_t(buffer_size);
    m_carries_data = carries_data;

    // A secure request without a TLS context fails with EPROTONOSUPPORT, and start_rx_thread turns
    // that into a process exit.
    if (secure && m_tls == nullptr) {
        // Never fall back to plain text.
        mf_remote_log("secure channels need remote_tls_certificate, remote_tls_key and remote_tls_ca");
        return system_error(EPROTONOSUPPORT);
    }
    sockaddr_in socket_address = {};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(port);
    // A missing, invalid or unspecified address becomes INADDR_ANY, so a listener then binds all
    // interfaces.
    if (address != nullptr && ipAddressIsValid(address) && !ipAddressIsUnspecified(address))
        ipAddressToInAddr(&socket_address.sin_addr, address);
    else
        socket_address.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_storage target = {};
    memcpy(&target, &socket_address, sizeof(socket_address));
    // Only the connecting side checks its target here; a listener checks each peer as it is
    // accepted.
    if (!listen && !mf_remote_peer_allowed(&target, secure)) {
        mf_remote_log("refused to connect to %s: plain channels reach loopback peers only", peer_text(&target).c_str());
        return system_error(EACCES);
    }

    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ZQ_FATAL_ASSERT(s >= 0);
    int one = 1;
    int rc = setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ZQ_FATAL_ASSERT(rc == 0);

    if (listen) {
        // Bind and listen failures are returned with their errno after the socket is closed;
        // socket and option failures above stop the process instead.
        if (bind(s, reinterpret_cast<sockaddr*>(&socket_address), sizeof(socket_address)) != 0 ||
            ::listen(s, 16) != 0) {
            int error = errno;
            close(s);
            return system_error(error);
        }
        sockaddr_in bound = {};
        socklen_t length = sizeof(bound);
        // With port 0 the kernel picks a free port, and reading it back makes m_bound_port the
        // real one.
        getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);
        m_bound_port = ntohs(bound.sin_port);
        m_listen_fd = s;
        m_service.async_register_fd(s);
        // Only the first accept is armed here; handler_accept_fd arms each following one.
        m_service.async_accept(s, [this](int socket) { handler_accept_fd(socket); });
    } else {
        // Retried once a second with a new socket for each attempt until it succeeds, so start
        // blocks until the peer listens.
        while (connect(s, reinterpret_cast<sockaddr*>(&socket_address), sizeof(socket_address)) != 0) {
            mf_remote_log("connect %s\n", strerror(errno));
            close(s);
            sleep(1);
            s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ZQ_FATAL_ASSERT(s >= 0);
        }
        m_bound_port = port;
        ConnectionTcp* connection =
            new ConnectionTcp(this, &m_service, s, m_buffer_size, m_secure ? m_tls : nullptr, true);
        // The peer of an outgoing connection is the listening side, recorded as host 0, the host a
        // slave addresses its identification frames to.
        connection->set_host_id(0);
        // The connection joins the list only when its start succeeds; errors go to
        // handler_connection_error.
        connection->start([this, connection] { add_connection(connection); },
                          [this, connection](const boost::system::error_code& error) {
                              handler_connection_error(connection, error);
                          });
    }

    // Service threads start only after the accept or the connection has been set up.
    for (uint32_t i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { service_run_func(this); });
    return {};
}

void mf_remote_ctx_t::add_connection(Connection* connection)
{
    std::lock_guard<std::mutex> lock(m_list_mutex);
    m_connections.push_back(connection);
}

void mf_remote_ctx_t::handler_accept_fd(int socket)
{
    // Re-armed before this result is examined, so a failed accept (negative socket) or a refused
    // peer does not stop the listener.
    m_service.async_accept(m_listen_fd, [this](int next) { handler_accept_fd(next); });
    if (socket < 0)
        return;
    sockaddr_storage peer = {};
    socklen_t length = sizeof(peer);
    getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length);
    const std::string from = peer_text(&peer);
    mf_remote_log("accepted %sconnection from %s\n", m_secure ? "secure " : "", from.c_str());
    if (!mf_remote_peer_allowed(&peer, m_secure)) {
        // Nothing of this peer is read: no frame counts before it passed.
        mf_remote_log("refused connection from %s: plain channels accept loopback peers only", from.c_str());
        // A refused peer is closed before any connection object exists for it.
        close(socket);
        return;
    }
    ConnectionTcp* connection =
        new ConnectionTcp(this, &m_service, socket, m_buffer_size, m_secure ? m_tls : nullptr, false);
    connection->start([this, connection] { add_connection(connection); },
                      [this, connection](const boost::system::error_code& error) {
                          handler_connection_error(connection, error);
                      });
}

void mf_remote_ctx_t::packet_in(Connection*, uint8_t sender, uint8_t* payload, uint32_t length)
{
    // The stamp is non-zero only while mf_remote_packet_in runs for this sender, which lets
    // get_debug_string show how long a delivery has been running.
    __atomic_store_n(&m_delivery_start_ns[sender], monotonic_ns(), __ATOMIC_SEQ_CST);
    mf_remote_packet_in(sender, payload, length);
    __atomic_store_n(&m_delivery_start_ns[sender], uint64_t(0), __ATOMIC_SEQ_CST);
}

boost::system::error_code mf_remote_ctx_t::set_host_id(Connection* connection, uint8_t host)
{
    // Another connection already holding this host id is stopped, so the newest one for a host is
    // kept. The reference taken under the lock keeps the older one alive while stop runs outside
    // it. Always returns success.
    Connection* older = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_list_mutex);
        for (Connection* c : m_connections) {
            if (c != connection && c->peer_host_id() == host) {
                older = c;
                older->reference();
                break;
            }
        }
    }
    if (older != nullptr) {
        mf_remote_log("multiple slaves for host %x", unsigned(host));
        older->stop();
        older->release();
    }
    return {};
}

void mf_remote_ctx_t::handler_connection_error(Connection* connection, const boost::system::error_code& error)
{
    // An empty error code means there is nothing to report.
    if (!error)
        return;
    {
        std::lock_guard<std::mutex> lock(g_cb_lock);
        mf_remote_log("remote host %d error: %d, '%s'\n", int(connection->peer_host_id()), error.value(),
                      error.message().c_str());
        mf_remote_log("remote host %d stat : %s\n", int(connection->peer_host_id()),
                      connection->stat_message().c_str());
        // During destruction hosts are not reported dead.
        if (!m_closing.load())
            mf_remote_slave_dead(connection->peer_host_id());
    }
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_list_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (*it == connection) {
                m_connections.erase(it);
                found = true;
                break;
            }
        }
    }
    // Only the call that finds the connection releases the list's reference. A second report for
    // the same connection, or one after the destructor swapped the list out, releases nothing.
    if (found)
        connection->release();
}

void mf_remote_ctx_t::send_impl(uint8_t host, mf_remote_iovec_t* parts, int count, bool control, bool data_channel)
{
    // A count of zero is allowed: the frame is then the header alone, as in the identification
    // frames sent from start_rx_thread.
    ZQ_FATAL_ASSERT(count >= 0 && count < kMaxParts);
    uint64_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].length;
    // The parts' sum plus one is checked against the frame limit; an oversized payload is logged
    // and dropped. The printed length is capped at 0x7FFFFFFF to fit %d.
    if (total + 1 > MF_REMOTE_FRAME_MAX_SEND_LENGTH) {
        mf_remote_log("message length %d too long\n", int(total + 1 > 0x7FFFFFFF ? 0x7FFFFFFF : total + 1));
        return;
    }
    uint8_t header[MF_REMOTE_FRAME_HEADER_SIZE];
    // The header carries this host's id and the payload length without the header.
    mf_remote_frame_header(header, m_host_id, uint32_t(total));
    mf_remote_iovec_t all[kMaxParts + 1];
    all[0] = {header, MF_REMOTE_FRAME_HEADER_SIZE};
    for (int i = 0; i < count; ++i)
        all[i + 1] = parts[i];

    // The first connection for the host is used, and it stays referenced across send so a
    // concurrent error handler releasing the list's reference cannot free it mid-send. With no
    // connection the payload is dropped without a log line.
    Connection* connection = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_list_mutex);
        for (Connection* c : m_connections) {
            if (c->peer_host_id() == host) {
                connection = c;
                connection->reference();
                break;
            }
        }
    }
    if (connection == nullptr)
        return;
    connection->send(all, count + 1, control, data_channel);
    connection->release();
}

std::string mf_remote_ctx_t::get_debug_string(uint8_t host)
{
    std::string text;
    std::lock_guard<std::mutex> lock(m_list_mutex);
    for (Connection* c : m_connections) {
        if (c->peer_host_id() != host)
            continue;
        text += c->stat_message();
        uint64_t began = __atomic_load_n(&m_delivery_start_ns[host], __ATOMIC_SEQ_CST);
        // Shows how long the current delivery has run in microseconds, only from 1 µs on. For
        // example, a delivery begun 5000000 ns ago adds " pkt_in_clock: 5000".
        if (began != 0) {
            uint64_t now = monotonic_ns();
            if (now > began && now - began > 999)
                text += " pkt_in_clock: " + std::to_string((now - began) / 1000);
        }
    }
    return text;
}

uint32_t mf_remote_ctx_t::buffer_stats(const char* channel_type, char* out, uint32_t room)
{
    uint32_t at = 0;
    std::lock_guard<std::mutex> lock(m_list_mutex);
    for (Connection* c : m_connections) {
        // Stops once at most one byte of room is left; each report is written at the current end.
        if (at + 1 >= room)
            break;
        at += c->stat_report(channel_type, out + at, room - at);
    }
    return at;
}

void* mf_remote_ctx_t::service_run_func(void* argument)
{
    mf_remote_ctx_t* context = static_cast<mf_remote_ctx_t*>(argument);
    pthread_setname_np(pthread_self(), context->m_carries_data ? "mf_remote_data" : "mf_remote_ctrl");
    if (context->m_carries_data) {
        sched_param parameter = {};
        // Data threads ask for the highest round-robin real-time priority. A refusal, such as
        // lacking the privilege, only logs a warning.
        parameter.sched_priority = sched_get_priority_max(SCHED_RR);
        int rc = pthread_setschedparam(pthread_self(), SCHED_RR, &parameter);
        if (rc != 0)
            mf_remote_log("warning: SCHED_RR refused (%s); the data thread runs at normal priority", strerror(rc));
    }
    // Runs until the service stops, which only stop_for_test asks for.
    context->m_service.run();
    return nullptr;
}

// ---- process-wide transport ----

mf_remote_ctx_t* mf_remote_control_context()
{
    // The acquire pairs with the release in start_rx_thread, so a caller that sees the pointer
    // sees a started context. It is null before then.
    return __atomic_load_n(&g_control_context, __ATOMIC_ACQUIRE);
}

mf_remote_ctx_t* mf_remote_data_context()
{
    // Stays null in multiplexed set-ups, where the control context carries data too.
    return __atomic_load_n(&g_data_context, __ATOMIC_ACQUIRE);
}

void mf_remote_start_rx_thread(mf_remote_mode_t mode, const mf_remote_config_t* config,
                               const mf_remote_init_output_t*)
{
    mf_remote_set_config(mode, config);
    IpAddress address;
    uint16_t port = 0;
    // A null address is parsed as empty text, which fails the IPv4 check and stops the process.
    const char* text = config->media_address != nullptr ? config->media_address : "";
    bool parsed = ipAddressFromString(&address, &port, text, strlen(text), false) &&
                  address.type == IpAddress::IP_ADDRESS_V4;
    ZQ_FATAL_ASSERT(parsed && "ipAddressFromString(media_address)");
    // Only the master listens; every other mode connects to the master's address.
    const bool listen = mode == MF_REMOTE_MODE_MASTER;
    const uint8_t host = uint8_t(config->host_id);
    boost::system::error_code error;
    // Secure set-ups protect both channels: the data channel carries
    // control texts' attachments and media as much as the control one.
    SSL_CTX* tls = nullptr;
    if (config->secure) {
        mf_remote_tls_settings_t settings;
        std::string reason = "remote_tls_certificate, remote_tls_key and remote_tls_ca are not all set";
        // When the options lack the settings or creation fails, tls stays null; start then refuses
        // with EPROTONOSUPPORT and the process exits below.
        if (mf_remote_tls_settings_from_options(config->options, &settings))
            tls = mf_remote_tls_context_create(settings, &reason);
        if (tls == nullptr)
            mf_remote_log("secure channels unavailable: %s\n", reason.c_str());
    }
    mf_remote_ctx_t* control = new mf_remote_ctx_t();
    control->set_tls_context(tls);
    mf_remote_ctx_t* data = nullptr;
    // Multiplexed means one channel with data_threads threads. Separate means control on port with
    // two threads and data on port + 1 with data_threads; for example, port 5000 gives 5000 and
    // 5001.
    if (config->multiplexed) {
        error = control->start(&address, port, listen, host, config->secure, config->data_threads, kMultiplexedBuffer,
                               true);
    } else {
        error = control->start(&address, port, listen, host, config->secure, 2, kSeparateBuffer, false);
        if (!error) {
            data = new mf_remote_ctx_t();
            data->set_tls_context(tls);
            error = data->start(&address, uint16_t(port + 1), listen, host, config->secure, config->data_threads,
                                kSeparateBuffer, true);
        }
    }
    // Each context took its own reference in set_tls_context; this drops the one from creation.
    SSL_CTX_free(tls);
    if (error) {
        mf_remote_log("fatal: mf_remote_start failed with error '%s'\n", error.message().c_str());
        fflush(stdout);
        exit(-1);
    }
    // Published only after every start succeeded; until then mf_remote_send finds no context and
    // sends nothing.
    __atomic_store_n(&g_control_context, control, __ATOMIC_RELEASE);
    __atomic_store_n(&g_data_context, data, __ATOMIC_RELEASE);
    mf_remote_log(config->multiplexed ? "mf_remote_ip started with multiplexed data and control channels\n"
                                      : "mf_remote_ip started with separate data and control channels\n");
    // Each channel sends a header-only frame to host 0.
    if (mode == MF_REMOTE_MODE_SLAVE) {
        // Identification frames: the master learns this host id at once.
        if (data != nullptr)
            data->send_impl(0, nullptr, 0, true, false);
        control->send_impl(0, nullptr, 0, true, false);
    }
}

// Matches the stats callback type of mf_remote_get_comms_callbacks; the context pointer and the
// last argument are not used.
uint32_t mf_remote_buffer_stats(void*, char* out, uint32_t room, uint64_t)
{
    uint32_t at = 0;
    mf_remote_ctx_t* control = mf_remote_control_context();
    mf_remote_ctx_t* data = mf_remote_data_context();
    if (control != nullptr && at < room)
        at += control->buffer_stats(data != nullptr ? "Ctrl" : "Multi", out + at, room - at);
    if (data != nullptr && at < room)
        at += data->buffer_stats("Data", out + at, room - at);
    return at;
}

std::string mf_remote_ip_get_debug_string(uint8_t host)
{
    mf_remote_ctx_t* control = mf_remote_control_context();
    mf_remote_ctx_t* data = mf_remote_data_context();
    std::string c = control != nullptr ? control->get_debug_string(host) : std::string();
    std::string d = data != nullptr ? data->get_debug_string(host) : std::string();
    // With both texts the result is "Ctrl <control> Data <data>", with one only that one, and with
    // neither an empty string.
    if (!c.empty() && !d.empty())
        return "Ctrl " + c + " Data " + d;
    return c.empty() ? d : c;
}

void* mf_remote_ip_trace_thread_func(void*)
{
    for (;;) {
        sleep(10);
        // Every 10 seconds, logs hosts 0 to 254 that have a connection. The loop never ends.
        for (int host = 0; host < MF_MAX_HOSTS; ++host) {
            std::string text = mf_remote_ip_get_debug_string(uint8_t(host));
            if (!text.empty())
                mf_remote_log("%s", text.c_str());
        }
    }
    return nullptr;
}

void mf_remote_send(mf_host_id_t host, mf_handle_t, mf_remote_iovec_t* parts, int count, bool control,
                    bool data_channel)
{
    mf_remote_ctx_t* data = mf_remote_data_context();
    // A data-channel send falls back to the control context when there is no separate data
    // context. The framework handle is not used.
    mf_remote_ctx_t* context = (data_channel && data != nullptr) ? data : mf_remote_control_context();
    if (context != nullptr)
        context->send_impl(host, parts, count, control, data_channel);
}
