// Blocking TLS-over-TCP sockets.

#include "common/network_socket/network_socket_tls.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <openssl/err.h>

#include "common/logging/logging_interface.h"
#include "common/network_socket/network_socket_tcp.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_ssl/zq_ssl.h"

namespace {

// The library's reason code of a failed certificate verification.
constexpr uint16_t kReasonCertificateVerifyFailed = 134;

// The socket BIO writes with write(), which raises SIGPIPE on a connection the
// peer has closed; TLS calls block it on their thread and drop one that came.
class SigpipeGuard
{
public:
    // The constructor records whether SIGPIPE was already pending before blocking it. The
    // destructor then discards only a SIGPIPE raised while the guard was alive and leaves an
    // earlier one in place. pthread_sigmask changes this thread's mask only, so other threads keep
    // their own handling.
    SigpipeGuard()
    {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_alreadyPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_set, &m_previous);
    }
    ~SigpipeGuard()
    {
        // errno is saved and restored so that the cleanup calls cannot overwrite the errno left by
        // SSL_read or SSL_write, which callers such as receive still read.
        int saved = errno;
        if (!m_alreadyPending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero = {0, 0};
                // A zero timeout makes sigtimedwait take the pending SIGPIPE without waiting.
                // Unblocking below then has nothing to deliver; by default a delivered SIGPIPE
                // would end the process.
                sigtimedwait(&m_set, nullptr, &zero);
            }
        }
        // This restores the mask exactly as it was, rather than unblocking SIGPIPE. A thread that
        // had SIGPIPE blocked before the guard keeps it blocked.
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
        errno = saved;
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t m_set;
    sigset_t m_previous;
    bool m_alreadyPending = false;
};

// Milliseconds on the monotonic clock, so wall-clock changes cannot stretch or cut a time limit.
// For example, 5 s plus 250000000 ns gives 5250.
uint64_t network_socket_tls_monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

// Installed only when debug_enabled is set. It logs handshake start and finish, failed exits and
// alerts to syslog.
void network_socket_tls_info_callback(const SSL* ssl, int where, int ret)
{
    if (where & SSL_CB_HANDSHAKE_START)
        syslog(LOG_INFO, "SSL_CB_HANDSHAKE_START");
    if (where & SSL_CB_HANDSHAKE_DONE)
        syslog(LOG_INFO, "SSL_CB_HANDSHAKE_DONE");
    // On an exit, ret 0 is logged as a failure and a negative ret as an error. A positive ret is a
    // normal step and is not logged.
    if ((where & SSL_CB_EXIT) && ret <= 0) {
        const char* state = SSL_state_string_long(ssl);
        // The connect-exit value combines the exit bit with the connect-side bit, so the whole
        // mask is compared to require both.
        if ((where & SSL_CB_CONNECT_EXIT) == SSL_CB_CONNECT_EXIT) {
            if (ret == 0)
                syslog(LOG_INFO, "SSL_CB_CONNECT_EXIT :Failure code = %d , Failure = %s", where, state);
            else
                syslog(LOG_ERR, "SSL_CB_CONNECT_EXIT: Error code = %d , Error = %s", where, state);
        } else if ((where & SSL_CB_ACCEPT_EXIT) == SSL_CB_ACCEPT_EXIT) {
            if (ret == 0)
                syslog(LOG_INFO, "SSL_CB_ACCEPT_EXIT: Failure code = %d , Failure = %s", where, state);
            else
                syslog(LOG_ERR, "SSL_CB_ACCEPT_EXIT: Error code = %d , Error = %s", where, state);
        } else if (ret == 0) {
            syslog(LOG_ERR, "SSL_CB_EXIT: Failure code = %d , Failure = %s", where, state);
        } else {
            syslog(LOG_ERR, "SSL_CB_EXIT: Error code = %d , Error = %s", where, state);
        }
    }
    // For alerts, ret carries the alert type and description. They are logged in both the long and
    // the short text forms.
    if (where & SSL_CB_ALERT) {
        syslog(LOG_INFO, "SSL_CB_ALERT, Alert error code = %d", ret);
        syslog(LOG_INFO, "TLS alert %s : %s", SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
        if (where & SSL_CB_READ)
            syslog(LOG_INFO, "SSL_CB_READ_ALERT");
        else if (where & SSL_CB_WRITE)
            syslog(LOG_INFO, "SSL_CB_WRITE_ALERT");
        syslog(LOG_INFO, "Alert = %s:%s", SSL_alert_type_string(ret), SSL_alert_desc_string(ret));
    }
}

// Waits for the descriptor within what is left of a time limit; false (with
// the reason) when the limit passed or poll failed.
bool network_socket_tls_wait_within(int fd, bool forWrite, uint64_t deadline, const char** reason)
{
    // The loop only repeats after EINTR. Each pass recomputes what is left, so interruptions never
    // extend the total wait. For example, deadline 10000 and now 9700 give a poll of 300 ms.
    for (;;) {
        uint64_t now = network_socket_tls_monotonic_ms();
        if (now >= deadline) {
            *reason = "timeout";
            return false;
        }
        pollfd entry = {fd, short(forWrite ? POLLOUT : POLLIN), 0};
        int rc = poll(&entry, 1, int(deadline - now));
        if (rc > 0)
            return true;
        if (rc == 0) {
            *reason = "timeout";
            return false;
        }
        if (errno != EINTR) {
            *reason = "poll error";
            return false;
        }
    }
}

}  // namespace

// ---- creation ----

NetworkSocketTls* NetworkSocket::createTls(unsigned long port, const IpAddress* address, SSL_CTX* context)
{
    // On allocation failure the descriptor is closed here, because Create leaves it to its caller.
    int fd = network_socket_open_bound_stream(port, address, true);
    if (fd < 0)
        return nullptr;
    NetworkSocketTlsImplementation* socket = NetworkSocketTlsImplementation::Create(fd, context);
    if (socket == nullptr)
        close(fd);
    return socket;
}

NetworkSocketTls* NetworkSocket::createTls(NetworkSocketTcp* tcp, SSL_CTX* context)
{
    return NetworkSocketTlsImplementation::Create(tcp, context);
}

NetworkSocketTlsImplementation* NetworkSocketTlsImplementation::Create(int fd, SSL_CTX* context)
{
    return network_socket_allocate<NetworkSocketTlsImplementation>("NetworkSocketTls", fd, context);
}

NetworkSocketTlsImplementation* NetworkSocketTlsImplementation::Create(NetworkSocketTcp* tcp, SSL_CTX* context)
{
    // Only the family's own TCP implementation can be taken over, because its descriptor and peer
    // fields are read directly. Any other type gives null.
    auto* source = dynamic_cast<NetworkSocketTcpImplementation*>(tcp);
    if (source == nullptr)
        return nullptr;
    // Create fails before the TCP object is changed, so on null the caller still owns a working
    // TCP socket.
    NetworkSocketTlsImplementation* socket = Create(source->m_socket.fd, context);
    if (socket == nullptr)
        return nullptr;
    socket->peer_address = source->peer_address;
    socket->peer_port = source->peer_port;
    socket->tcp_connected = source->connected;
    // The descriptor now belongs to the TLS socket.
    source->m_socket.fd = -1;
    // The descriptor is detached before destroy(), so the released TCP object no longer refers to
    // the connection the TLS socket now uses.
    source->destroy();
    // The handshake result is not checked. The socket is returned even when the handshake failed,
    // with connected false. A later connect to the same peer then retries the handshake on this
    // TCP connection.
    socket->handshake(false);
    return socket;
}

// Used for accepted connections. No context is held, so the server handshake uses the default
// context.
NetworkSocketTlsImplementation* NetworkSocketTlsImplementation::CreateConnected(int fd, const IpAddress* address,
                                                                               uint16_t port)
{
    NetworkSocketTlsImplementation* socket = Create(fd, nullptr);
    if (socket != nullptr) {
        socket->peer_address = *address;
        socket->peer_port = port;
        socket->tcp_connected = true;
    }
    return socket;
}

// The context is kept only if taking a reference succeeds; otherwise it stays null and the default
// context is used by createSsl.
NetworkSocketTlsImplementation::NetworkSocketTlsImplementation(int fd, SSL_CTX* ssl_context) : m_socket(fd)
{
    ipAddressMakeInvalid(&peer_address);
    // Held so that the caller may drop its own reference.
    if (ssl_context != nullptr && SSL_CTX_up_ref(ssl_context) == 1)
        context = ssl_context;
}

NetworkSocketTlsImplementation::~NetworkSocketTlsImplementation()
{
    if (m_ssl != nullptr)
        SSL_free(m_ssl);  // frees the BIO too
    m_ssl = nullptr;
    bio = nullptr;
    // Drops the reference taken in the constructor.
    if (context != nullptr)
        SSL_CTX_free(context);
}

void NetworkSocketTlsImplementation::destroy()
{
    network_socket_release(this);
}

// ---- handshake ----

void NetworkSocketTlsImplementation::connectionMessage(const char* reason)
{
    // zq_sprintf is given the buffer size, so a long reason is cut to fit the 300 bytes.
    char text[300];
    zq_sprintf(text, sizeof(text), "connection to %#I:%u closed: %s", &peer_address, uint32_t(peer_port), reason);
    if (network_socket_logging_interface != nullptr)
        network_socket_logging_interface->messageWarning("%s", text);
    else
        printf("%s\n", text);
}

// Any previous SSL is freed first, so each call starts a fresh session. The descriptor is switched
// to non-blocking only for the handshake, so every step can be bounded by one deadline. The
// original flags are restored afterwards.
bool NetworkSocketTlsImplementation::handshake(bool server)
{
    if (m_ssl != nullptr) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
        bio = nullptr;
    }
    connected = false;
    if (!tcp_connected)
        return false;

    const int fd = m_socket.fd;
    int flags = fcntl(fd, F_GETFL, 0);
    bool madeNonBlocking = false;
    if (flags < 0) {
        connectionMessage("failed to set blocking mode");
        return false;
    }
    // The mode is switched only when the socket is blocking, and madeNonBlocking remembers this so
    // the restore touches only what was changed.
    if (!(flags & O_NONBLOCK)) {
        if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            connectionMessage("failed to set blocking mode");
            return false;
        }
        madeNonBlocking = true;
    }

    // Clears this thread's error queue, so the reason peeked after the loop belongs to this
    // handshake.
    ERR_clear_error();
    const char* failure = nullptr;
    bio = BIO_new_socket(fd, BIO_NOCLOSE);
    // An accepted connection uses the default context.
    m_ssl = Ssl::createSsl(server ? nullptr : context);
    if (bio == nullptr || m_ssl == nullptr) {
        failure = "TLS handshake error";
        if (bio != nullptr)
            BIO_free(bio);
        bio = nullptr;
    } else {
        if (debug_enabled)
            SSL_set_info_callback(m_ssl, network_socket_tls_info_callback);
        SSL_set_mode(m_ssl, SSL_MODE_AUTO_RETRY);
        // SNI is sent only on the client side and only when set_sni stored a non-empty name.
        if (!server && !sni.empty())
            SSL_set_tlsext_host_name(m_ssl, sni.c_str());
        // The same BIO serves reading and writing. From here the SSL owns it, which is why later
        // cleanup only nulls bio.
        SSL_set_bio(m_ssl, bio, bio);

        // One deadline covers the whole handshake, so many read and write waits share a single
        // limit. For example, a 10000 ms limit at time 1000 ends at 11000.
        const uint64_t deadline = network_socket_tls_monotonic_ms() + network_socket_tls_handshake_timeout_ms;
        SigpipeGuard guard;
        for (;;) {
            int rc = server ? SSL_accept(m_ssl) : SSL_connect(m_ssl);
            if (rc == 1) {
                connected = true;
                break;
            }
            int error = SSL_get_error(m_ssl, rc);
            // The handshake waits in the direction OpenSSL asked for. On a timeout or a poll
            // error, wait_within has already set failure.
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (!network_socket_tls_wait_within(fd, error == SSL_ERROR_WANT_WRITE, deadline, &failure))
                    break;
                continue;
            }
            failure = "TLS handshake error";
            break;
        }
    }

    // Kept for peerCertificateStatus once the SSL is gone.
    last_error_reason = connected ? 0 : uint16_t(ERR_GET_REASON(ERR_peek_error()) & 0xfff);
    if (failure != nullptr)
        connectionMessage(failure);

    // If the blocking mode cannot be restored, the socket would stay non-blocking, so the
    // handshake counts as failed.
    if (madeNonBlocking && fcntl(fd, F_SETFL, flags) != 0) {
        connectionMessage("failed to restore blocking mode");
        connected = false;
    }
    // After a failure m_ssl is null. send and receive then return -1, and the peer checks fall
    // back to last_error_reason.
    if (!connected && m_ssl != nullptr) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
        bio = nullptr;
    }
    ERR_clear_error();
    return connected;
}

// ---- operations ----

bool NetworkSocketTlsImplementation::connect(const IpAddress* address, uint16_t port)
{
    if (address == nullptr)
        return false;
    if (network_socket_refuse_other_peer(tcp_connected, &peer_address, peer_port, address, port))
        return false;
    peer_address = *address;
    peer_port = port;
    // A retry after a failed handshake reuses the TCP connection to the same peer.
    if (!tcp_connected) {
        // A plain TCP connect happens only the first time. A retry reuses the existing connection.
        if (!network_socket_connect(m_socket.fd, address, port))
            return false;
        tcp_connected = true;
    }
    return handshake(false);
}

// Only the listening descriptor is prepared; each accepted connection gets its own server
// handshake.
bool NetworkSocketTlsImplementation::listen(uint32_t backlog)
{
    return ::listen(m_socket.fd, int(backlog)) == 0;
}

NetworkSocketTcp* NetworkSocketTlsImplementation::accept(IpAddress* remote, uint16_t* remote_port)
{
    IpAddress peer;
    uint16_t port = 0;
    int fd = network_socket_accept(m_socket.fd, &peer, &port);
    if (fd < 0)
        return nullptr;
    // remote and remote_port are filled as soon as the TCP accept succeeds. They are filled even
    // when null is returned after a failed handshake.
    if (remote != nullptr)
        *remote = peer;
    if (remote_port != nullptr)
        *remote_port = port;
    NetworkSocketTlsImplementation* socket = CreateConnected(fd, &peer, port);
    if (socket == nullptr) {
        close(fd);
        return nullptr;
    }
    // A socket whose handshake failed is released here, so accept returns only sockets with a
    // finished handshake.
    if (!socket->handshake(true)) {
        socket->destroy();
        return nullptr;
    }
    return socket;
}

int NetworkSocketTlsImplementation::send(const uint8_t* data, uint32_t data_size)
{
    if (!connected || m_ssl == nullptr) {
        printf("Socket not yet connected for send\n");
        return -1;
    }
    if (data_size == 0)
        return 0;
    // Counting in through enterSsl keeps shutdown from sending the closing alert while SSL_write
    // drives the same SSL object.
    enterSsl();
    int send_rc;
    {
        SigpipeGuard guard;
        // Without partial-write mode, SSL_write reports success only once the whole buffer is
        // written. Any other positive count is therefore treated as fatal.
        send_rc = SSL_write(m_ssl, data, int(data_size));
    }
    --m_busy;
    if (send_rc > 0) {
        ZQ_FATAL_ASSERT((uint32_t)send_rc == data_size);
        return int(data_size);
    }
    // Zero or negative results are passed through without querying SSL_get_error.
    return send_rc;
}

int NetworkSocketTlsImplementation::receive(uint8_t* buffer, uint32_t size)
{
    if (m_ssl == nullptr)
        return -1;
    if (size == 0)
        return 0;
    enterSsl();
    int result = -1;
    SigpipeGuard guard;
    for (;;) {
        // errno is reset on each pass, so an EAGAIN seen afterwards comes from this SSL_read and
        // not from earlier calls.
        ERR_clear_error();
        errno = 0;
        int rc = SSL_read(m_ssl, buffer, int(size));
        if (rc > 0) {
            result = rc;
            break;
        }
        int error = SSL_get_error(m_ssl, rc);
        if (error == SSL_ERROR_WANT_READ) {
            // A receive time-out ends the call; anything else is TLS housekeeping.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            continue;
        }
        // result stays -1 here. The caller gets -1 for a closed peer, a receive time-out and an
        // error alike.
        if (error == SSL_ERROR_ZERO_RETURN)
            break;
        if (error == SSL_ERROR_SYSCALL) {
            // Only a failure with a real errno is logged. errno is put back after the message, so
            // the caller still sees the system error.
            if (rc != 0 && errno != 0) {
                int saved = errno;
                connectionMessage("syscall error");
                errno = saved;
            }
            break;
        }
        // A peer that closes without the closing alert is an end of file too.
        if (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            break;
        // Any other TLS error is logged and also ends the call with -1.
        connectionMessage("unknown error");
        break;
    }
    --m_busy;
    ERR_clear_error();
    return result;
}

// SSL_shutdown returning 0 (alert sent) or 1 (both alerts seen) ends the loop. Only a write that
// would block is retried, until the close deadline.
void NetworkSocketTlsImplementation::closeNotify()
{
    const int fd = m_socket.fd;
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return;
    // If switching to non-blocking fails, the alert is still attempted in blocking mode and no
    // flags are restored.
    bool madeNonBlocking = !(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    // The alert is sent within a time limit; the peer's answer is not awaited.
    const uint64_t deadline = network_socket_tls_monotonic_ms() + network_socket_tls_close_timeout_ms;
    SigpipeGuard guard;
    for (;;) {
        ERR_clear_error();
        int rc = SSL_shutdown(m_ssl);
        if (rc >= 0)
            break;
        int error = SSL_get_error(m_ssl, rc);
        const char* reason = nullptr;
        if (error != SSL_ERROR_WANT_WRITE || !network_socket_tls_wait_within(fd, true, deadline, &reason))
            break;
    }
    ERR_clear_error();
    if (madeNonBlocking)
        fcntl(fd, F_SETFL, flags);
}

// The thread increments first and then waits while the count shows kClosing. Once any thread has
// counted in, shutdown's exchange from 0 fails. For example, two readers give 2, and a closing
// alert gives 1048576 plus any late arrivals.
void NetworkSocketTlsImplementation::enterSsl()
{
    m_busy.fetch_add(1);
    while (m_busy.load() >= kClosing)
        usleep(1000);
}

void NetworkSocketTlsImplementation::shutdown()
{
    // With a receive or send in another thread the descriptor's shutdown
    // alone ends it; the SSL object is that thread's. Claiming the object
    // and checking that it is idle are one step, so no receive or send can
    // start on it while the alert goes out.
    int idle = 0;
    // The exchange succeeds only when no thread is inside SSL_read or SSL_write. Otherwise the
    // alert is skipped and only the descriptor is shut down.
    if (m_ssl != nullptr && connected && m_busy.compare_exchange_strong(idle, kClosing)) {
        closeNotify();
        // kClosing is subtracted rather than storing 0, because threads waiting in enterSsl have
        // already added their counts.
        m_busy.fetch_sub(kClosing);
    }
    m_socket.shutdown();
}

void NetworkSocketTlsImplementation::addToFdSet(fd_set* set, int* max_fd)
{
    network_socket_add_to_fd_set(m_socket.fd, set, max_fd);
}

bool NetworkSocketTlsImplementation::isInFdSet(fd_set* set) const
{
    return FD_ISSET(m_socket.fd, set);
}

// ---- peer checks ----

bool NetworkSocketTlsImplementation::set_sni(const char* name)
{
    // Everything from the first colon on is dropped, so "example.org:5223" stores "example.org".
    // The name applies only to later client handshakes.
    if (name == nullptr)
        return false;
    const char* colon = strchr(name, ':');
    sni.assign(name, colon != nullptr ? size_t(colon - name) : strlen(name));
    return true;
}

int NetworkSocketTlsImplementation::validateRemoteHostname(const char* name, bool xmpp)
{
    if (m_ssl == nullptr)
        return Ssl::NAME_CHECK_NOTHING_TO_COMPARE;
    return Ssl::validate_remote_hostname(name, m_ssl, xmpp);
}

Ssl::certificateStatus NetworkSocketTlsImplementation::peerCertificateStatus()
{
    // With a live session the certificate is checked. Without one, the status comes from the
    // stored reason of the last failed handshake.
    if (m_ssl != nullptr)
        return Ssl::validate_peer_certificate(m_ssl);
    return last_error_reason == kReasonCertificateVerifyFailed ? Ssl::CERTIFICATE_STATUS_HANDSHAKE_FAILED
                                                               : Ssl::CERTIFICATE_STATUS_NO_PEER_CERTIFICATE;
}

X509* NetworkSocketTlsImplementation::getPeerCertificate()
{
    // SSL_get1_peer_certificate returns a new reference that the caller must free. The chain below
    // is owned by the SSL object and lives only as long as m_ssl.
    return m_ssl != nullptr ? SSL_get1_peer_certificate(m_ssl) : nullptr;
}

STACK_OF(X509) * NetworkSocketTlsImplementation::getPeerCertificateChain()
{
    return m_ssl != nullptr ? SSL_get_peer_cert_chain(m_ssl) : nullptr;
}
