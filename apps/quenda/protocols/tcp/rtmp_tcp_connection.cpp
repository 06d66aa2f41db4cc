/*
 * Opens an outgoing TCP or TLS connection whose set-up and receiving run on a thread of its own.
 * Create places the connection in allocator memory, wraps it in a shared pointer whose deleter is
 * destroy, and starts the thread with a heap-held weak reference to it. The thread resolves the
 * host, builds and connects the socket, then loops receiving blocks and handing them to the owner,
 * which is held weakly and locked for each callback. The socket pointer and the destroy and
 * close-expected flags are atomics shared between the thread and callers of requestDestroy, send
 * and destroy. s_running_threads counts threads from just before their start until each one ends.
 */
#include "apps/quenda/protocols/tcp/rtmp_tcp_connection.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "common/dns_resolver/dns_resolver.h"
#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_socket/network_socket.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_ssl/tls_policy.h"
#include "common/zq_ssl/zq_ssl.h"

namespace Quenda {

const char* const RTMPS_TRUST_BUNDLE_PATH = "/tls-rtmps-bundle.crt";

namespace {

// Shared by all connections: ids start at 1 and rise by one per Create, so two Creates in a row
// get consecutive ids.
std::atomic<uint32_t> s_next_connection_id{1};
// Raised in Create before the thread starts and lowered either by RunningThread when the thread
// ends or by Create when the start fails; runningThreads reads it.
std::atomic<uint32_t> s_running_threads{0};

// Declared first in the thread function, so it is destroyed last, after every other local, on
// every return path.
struct RunningThread
{
    // The thread's OpenSSL state is freed here, before it counts as ended:
    // left to the thread's own exit, it can race the process's OpenSSL clean-up
    // at exit and be freed twice.
    ~RunningThread()
    {
        OPENSSL_thread_stop();
        --s_running_threads;
    }
};

const char* kindText(bool tls)
{
    return tls ? "TLS" : "TCP";
}

// Only existence counts; a stat failure for any reason is taken as absent.
bool fileExists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// The receive buffer, from the connection's allocator.
struct ReceiveBuffer
{
    MemoryAllocator* allocator;
    uint8_t* data = nullptr;
    uint32_t size = 0;

    explicit ReceiveBuffer(MemoryAllocator* a) : allocator(a) {}
    ~ReceiveBuffer() { release(); }
    void release()
    {
        if (data)
            allocator->releaseDynamic(data);
        data = nullptr;
        size = 0;
    }
    // The old block is released first, so its contents are not kept and a failed allocation leaves
    // data null and size 0; a size of zero allocates nothing and still succeeds.
    bool resize(uint32_t wanted)
    {
        release();
        if (wanted == 0)
            return true;
        data = static_cast<uint8_t*>(allocator->allocateDynamic(wanted, "RTMP TCP receive buffer"));
        if (!data)
            return false;
        size = wanted;
        return true;
    }
};

}  // namespace

void TcpConnectionParameters::setName(const char* text)
{
    // A null text becomes an empty name; the copy is bounded by the 20-byte name array.
    zq_string_copy(name, sizeof(name), text ? text : "");
}

std::shared_ptr<TcpConnection> TcpConnection::Create(const TcpConnectionParameters& parameters,
                                                     std::weak_ptr<TcpConnectionOwner> owner)
{
    MemoryAllocator* allocator = parameters.allocator;
    // Without an allocator there is nowhere to place the connection, so the result is empty.
    if (allocator == nullptr)
        return {};
    void* block = allocator->allocateDynamic(sizeof(RtmpTcpConnection), "RTMP TCP Connection");
    if (block == nullptr)
        return {};
    // The id is taken here, so a Create that fails later still uses one up.
    auto* connection = new (block) RtmpTcpConnection(parameters, std::move(owner), s_next_connection_id++);
    std::shared_ptr<TcpConnection> shared;
    try {
        // The object was not made by plain new, so the deleter calls destroy, which runs the
        // destructor and returns the block to the allocator.
        shared = std::shared_ptr<TcpConnection>(connection, [](TcpConnection* c) { c->destroy(); });
    } catch (const std::bad_alloc&) {
        connection->destroy();
        return {};
    }
    // The thread gets only a weak reference so it never keeps the connection alive on its own; it
    // deletes this heap copy as it starts. If this allocation fails, shared goes out of scope and
    // destroys the connection.
    auto* arg = new (std::nothrow) std::weak_ptr<TcpConnection>(shared);
    if (arg == nullptr)
        return {};
    // Counted before the start so runningThreads never misses a thread that has already begun.
    ++s_running_threads;
    if (!zq_thread_start_impl(&RtmpTcpConnection::tcpConnectionThreadFn, arg, "rtmp-tcp", __FILE__, __LINE__,
                              __func__)) {
        --s_running_threads;
        delete arg;
        return {};
    }
    return shared;
}

RtmpTcpConnection::RtmpTcpConnection(const TcpConnectionParameters& parameters,
                                     std::weak_ptr<TcpConnectionOwner> owner, uint32_t id)
    : m_connection_id(id), m_receive_buffer_size(parameters.receive_buffer_size), m_owner(std::move(owner)),
      m_parameters(parameters)
{
    ipAddressMakeUnspecified(&m_remote_address, IpAddress::IP_ADDRESS_V4);
}

RtmpTcpConnection::~RtmpTcpConnection() = default;

void RtmpTcpConnection::requestDestroy()
{
    // The flag is set before the shutdown so the thread sees it; with no socket yet, the thread
    // applies the shutdown once it creates one.
    m_destroy_requested = true;
    if (NetworkSocketTcp* socket = m_socket.load())
        socket->shutdown();
}

int RtmpTcpConnection::send(const uint8_t* data, uint32_t length)
{
    NetworkSocketTcp* socket = m_socket.load();
    if (socket == nullptr)
        return -1;
    // The mutex keeps blocks from concurrent callers from interleaving on the socket.
    std::lock_guard<std::mutex> guard(m_send_mutex);
    uint32_t sent = 0;
    // A blocking send may still write less than asked; the rest follows.
    while (sent < length) {
        int n = socket->send(data + sent, length - sent);
        if (n <= 0)
            return sent ? int(sent) : n;
        sent += uint32_t(n);
    }
    return int(sent);
}

void RtmpTcpConnection::setReceiveBufferSize(uint32_t size)
{
    // Atomic; the receive loop reads it at the start of each pass.
    m_receive_buffer_size = size;
}

std::string RtmpTcpConnection::getRemoteAddressAsString() const
{
    return ipAddressToStdString(m_remote_address);
}

void RtmpTcpConnection::destroy()
{
    // Shutting down first ends a receive still blocked on the socket; swapping the pointer to null
    // stops send from using a socket that is about to go.
    requestDestroy();
    if (NetworkSocketTcp* socket = m_socket.exchange(nullptr))
        socket->destroy();
    m_owner.reset();
    // The allocator is read before the destructor runs, since it lives in m_parameters.
    MemoryAllocator* allocator = m_parameters.allocator;
    this->~RtmpTcpConnection();
    allocator->releaseDynamic(this);
}

void RtmpTcpConnection::reportError()
{
    // A connection its owner already gave up is not an error worth reporting.
    if (m_destroy_requested)
        return;
    // If the owner is already gone, nothing is reported.
    if (auto owner = lockOwner())
        owner->TcpConnectionOwner_onConnectionError();
}

bool RtmpTcpConnection::resolveHostname(const std::string& host)
{
    LoggingInterface* log = m_parameters.logger;
    const char* name = m_parameters.name;
    IpAddress address;
    // An address literal is used as it stands without any look-up.
    if (ipAddressFromString(&address, host)) {
        m_remote_address = address;
        return true;
    }
    // Two look-ups at most, each bounded by RTMP_DNS_TIMEOUT_MS: the preferred family first, then
    // either family. With prefer_ipv6 false and a host that has only an IPv6 record, the first
    // fails and the second finds it.
    Dns::RESULT_TYPE first = m_parameters.prefer_ipv6 ? Dns::RESULT_IPV6 : Dns::RESULT_IPV4;
    if (Dns::resolveDns(&address, 1, host.c_str(), first, RTMP_DNS_TIMEOUT_MS) > 0) {
        m_remote_address = address;
        log->messageInfo(m_parameters.prefer_ipv6 ? "%s \"%s\" resolved to IPv6 address \"%s\""
                                                  : "%s \"%s\" resolved to IPv4 address \"%s\"",
                         name, host.c_str(), ipAddressToStdString(address).c_str());
        return true;
    }
    if (Dns::resolveDns(&address, 1, host.c_str(), Dns::RESULT_IPV4_AND_IPV6, RTMP_DNS_TIMEOUT_MS) > 0) {
        m_remote_address = address;
        log->messageInfo("%s \"%s\" resolved to \"%s\"", name, host.c_str(), ipAddressToStdString(address).c_str());
        return true;
    }
    log->messageError("%s failed to resolve hostname \"%s\"", name, host.c_str());
    return false;
}

NetworkSocketTcp* RtmpTcpConnection::createSecureSocket(SSL_CTX* context, const IpAddress* local)
{
    LoggingInterface* log = m_parameters.logger;
    const char* name = m_parameters.name;
    std::string version = crypto::tls::get_tls_min_version("rtmps");
    log->messageInfo("%s configuring Minimum RTMPS TLS version to be %s", name, version.c_str());
    // SSLv3 is always off; "1.1" also turns off TLS 1.0, "1.0" turns off nothing more, and any
    // other value, empty included, turns off both TLS 1.0 and 1.1.
    long options = SSL_OP_NO_SSLv3;
    if (version == "1.1")
        options |= SSL_OP_NO_TLSv1;
    else if (version != "1.0")
        options |= SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
    SSL_CTX_set_options(context, options);

    // The stream key and password travel inside this connection, so the
    // server's name and certificate are always checked: against the trust
    // bundle when one is installed, else against the system store.
    long flags = crypto::tls::get_tls_flags("rtmps") | Ssl::VERIFY_FLAG_ENFORCE;
    const bool bundle = fileExists(RTMPS_TRUST_BUNDLE_PATH);
    const std::string& host = m_parameters.remote_host;
    Ssl::VerifyParameters parameters;
    parameters.purpose = 2;
    IpAddress literal;
    // A literal is passed as ip_address and anything else as host_name, never both.
    if (ipAddressFromString(&literal, host)) {
        parameters.ip_address = literal;
    } else {
        parameters.host_name.pointer = host.c_str();
        parameters.host_name.length = uint32_t(host.size());
    }
    log->messageInfo(bundle ? "%s RTMPS trust bundle present: verifying %s, purpose=server"
                            : "%s RTMPS verifying %s against the system trust store, purpose=server",
                     name, host.c_str());
    if (flags & Ssl::VERIFY_FLAG_OCSP)
        log->messageInfo("%s RTMPS OCSP verification enabled", name);
    // On failure no socket is made; the thread reports the error and frees the context.
    if (!Ssl::set_verify(context, flags, bundle ? RTMPS_TRUST_BUNDLE_PATH : nullptr, &parameters)) {
        log->messageError("%s failed to configure ssl verification for RTMPS", name);
        return nullptr;
    }
    NetworkSocketTls* socket = NetworkSocket::createTls(m_parameters.local_port, local, context);
    // SNI is set only for host names, not for address literals.
    if (socket && !ipAddressFromString(&literal, host))
        socket->set_sni(host.c_str());
    return socket;
}

uint32_t TcpConnection::runningThreads()
{
    return s_running_threads;
}

void RtmpTcpConnection::tcpConnectionThreadFn(void* arg)
{
    RunningThread running;
    auto* weak_arg = static_cast<std::weak_ptr<TcpConnection>*>(arg);
    // The heap copy made by Create is deleted here, whatever path the thread takes afterwards.
    std::weak_ptr<TcpConnection> weak = *weak_arg;
    delete weak_arg;

    std::shared_ptr<TcpConnection> strong = weak.lock();
    // If the creator let go before the thread ran, it ends with no callback at all, not even
    // onDestroyed.
    if (!strong)
        return;
    auto* self = static_cast<RtmpTcpConnection*>(strong.get());
    // A copy, so name, logger and the other settings stay usable after the thread drops its strong
    // reference further down.
    const TcpConnectionParameters parameters = self->m_parameters;
    LoggingInterface* log = parameters.logger;
    const char* name = parameters.name;
    const uint32_t id = self->m_connection_id;
    const bool tls = parameters.use_tls;
    std::weak_ptr<TcpConnectionOwner> owner_ref = self->m_owner;

    // Called only once the receive loop has been reached; set-up failures report onConnectionError
    // instead.
    auto notifyDestroyed = [&]() {
        if (auto owner = owner_ref.lock())
            owner->TcpConnectionOwner_onDestroyed(id);
    };

    if (parameters.remote_host.empty()) {
        log->messageError("%s remote host not specified for connection %u", name, id);
        self->reportError();
        return;
    }
    if (!self->resolveHostname(parameters.remote_host)) {
        log->messageError("%s failed to resolve hostname \"%s\" for connection %u", name,
                          parameters.remote_host.c_str(), id);
        self->reportError();
        return;
    }
    // A destroy asked for while resolving ends the thread silently, with neither an error nor a
    // destroyed notice.
    if (self->m_destroy_requested)
        return;
    SSL_CTX* context = Ssl::createSSL_CTX();
    if (context == nullptr) {
        log->messageError("%s failed to create ssl context for rtmps", name);
        self->reportError();
        return;
    }
    // Frees the context on every return from here on.
    struct ContextRelease
    {
        SSL_CTX* context;
        ~ContextRelease() { SSL_CTX_free(context); }
    } context_release{context};

    const IpAddress remote = self->m_remote_address;
    if (!ipAddressIsValid(&remote)) {
        log->messageError("%s connection %u - invalid remote address (%I)", name, id, &remote);
        self->reportError();
        return;
    }
    IpAddress local;
    const bool remote_v6 = remote.type == IpAddress::IP_ADDRESS_V6;
    // The local address of the remote's family is taken; when it is invalid the other family is
    // tried with a warning, and if that is invalid too, set-up fails.
    const IpAddress& same = remote_v6 ? parameters.local_ipv6 : parameters.local_ipv4;
    const IpAddress& other = remote_v6 ? parameters.local_ipv4 : parameters.local_ipv6;
    if (ipAddressIsValid(&same)) {
        local = same;
    } else {
        local = other;
        log->messageWarning("%s connection %u - binding and connecting to different address families (%I -> %I)",
                            name, id, &local, &remote);
    }
    if (!ipAddressIsValid(&local)) {
        log->messageError("%s connection %u - invalid local address (%I)", name, id, &local);
        self->reportError();
        return;
    }

    NetworkSocketTcp* socket = tls ? self->createSecureSocket(context, &local)
                                   : NetworkSocket::createTcp(parameters.local_port, &local);
    if (socket == nullptr) {
        log->messageError("%s failed to create socket for connection %u", name, id);
        self->reportError();
        return;
    }
    // The exchange publishes the socket to requestDestroy, send and destroy.
    if (NetworkSocketTcp* previous = self->m_socket.exchange(socket))
        previous->destroy();
    // A shutdown asked for before the socket existed applies to it now.
    if (self->m_destroy_requested)
        socket->shutdown();
    // Never below 64 KiB: the default 4096 becomes 65536, while 200000 is kept.
    uint32_t transmit = parameters.transmit_buffer_size > 65536 ? parameters.transmit_buffer_size : 65536;
    socket->setTransmitBufferSize(transmit);

    // The flag is checked again just before connecting; a failure while a destroy is pending is
    // neither logged nor reported, since reportError returns early on the flag.
    if (self->m_destroy_requested || !socket->connect(&remote, parameters.remote_port)) {
        if (!self->m_destroy_requested)
            log->messageError("%s connection %u - unable to connect from local address %I to remote address %I (%s)",
                              name, id, &local, &remote, strerror(NetworkSocket::lastErrorCode()));
        self->reportError();
        return;
    }
    log->messageInfo("%s connection %u - success", name, id);
    {
        auto owner = owner_ref.lock();
        // With the owner gone, the thread ends without a destroyed notice.
        if (!owner)
            return;
        owner->TcpConnectionOwner_onConnected();
    }
    log->messageInfo("%s new outgoing %s connection from %I to %I:%u", name, kindText(tls), &local, &remote,
                     unsigned(parameters.remote_port));

    // From here the thread holds no strong reference between passes, so the creator's release can
    // destroy the connection; each pass borrows one instead.
    strong.reset();
    ReceiveBuffer buffer(parameters.allocator);
    // Memory that cannot be had ends the connection like a close, never the process.
    bool have_buffer = buffer.resize(parameters.receive_buffer_size);
    while (have_buffer) {
        int received;
        {
            // The borrowed reference keeps the connection alive through the resize and the
            // blocking receive; a shutdown from requestDestroy is what ends that receive.
            std::shared_ptr<TcpConnection> hold = weak.lock();
            if (!hold)
                break;
            uint32_t wanted = self->m_receive_buffer_size.load();
            // The buffer only grows, with a tenth extra: a request for 100000 gives 110000 bytes,
            // and a smaller request leaves the buffer as it is.
            if (wanted > buffer.size && !buffer.resize(uint32_t(uint64_t(wanted) * 11 / 10))) {
                log->messageError("%s connection %u - no memory for a receive buffer of %u bytes", name, id, wanted);
                break;
            }
            received = buffer.size ? socket->receive(buffer.data, buffer.size) : 0;
        }
        if (received > 0) {
            // The owner's callback runs outside the borrowed reference; the buffer is the thread's
            // own, so it stays valid either way.
            if (auto owner = owner_ref.lock())
                owner->TcpConnectionOwner_onDataReceived(buffer.data, uint32_t(received));
            continue;
        }
        // A receive error with a code logs that code; a close while the connection is still held
        // and no close was expected logs an error line; anything else logs information. None of
        // these calls reportError.
        int code = NetworkSocket::lastErrorCode();
        if (received < 0 && code != 0) {
            log->messageError("%s receive failed on %s connection %u real socket %p (error %u)", name, kindText(tls),
                              id, static_cast<void*>(socket), unsigned(code));
        } else if (auto live = weak.lock(); live && !self->m_close_expected) {
            log->messageError("%s connection : far end closed connection %u", name, id);
        } else {
            log->messageInfo("%s connection : connection %u now closed", name, id);
        }
        break;
    }
    // Reached whenever the loop ends, including when no receive buffer could be had.
    notifyDestroyed();
}

}  // namespace Quenda
