/*
 * Pairs each pooled SIP connection with a ServerSipConnectionAsync whose socket callbacks only
 * record an outcome under m_cb_mutex and put the connection on its sub-provider's pending list.
 * performDeferredProcessing, run with the provider's m_mutex held, takes each recorded outcome in
 * a fixed order (accept, connect, handshake, shutdown, read, write). It moves the connection
 * through its states, hands data and events to the stack's NetworkConnectionImplementation and
 * starts the next read. Outgoing messages are copied into tx buffers taken from the provider,
 * written straight from that memory, and given back as write acks arrive. Release closes both
 * halves and returns the connection to the provider's free list with released canaries.
 */
#include "server/common/sip_network_connection_provider/server_sip_network_connection_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include <boost/make_shared.hpp>

#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_timer/zq_timer.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/sip/sip_stack/sip_stack.h"

using async_network::AsyncSocketPtr;

// ---------------------------------------------------------------- state object

boost::shared_ptr<ServerSipConnectionAsync> ServerSipConnectionAsync::Create(ServerSipConnection* connection,
                                                                           LoggingInterface* logger)
{
    // A state whose mutex could not be created is dropped here, and its destructor then skips the
    // destroyed counter, so the created and destroyed counts stay paired.
    auto state = boost::make_shared<ServerSipConnectionAsync>(connection, logger);
    if (state->m_cb_mutex == nullptr)
        return {};
    ++server_sip_network_num_async_created;
    return state;
}

ServerSipConnectionAsync::ServerSipConnectionAsync(ServerSipConnection* connection, LoggingInterface* logger)
    : m_connection(connection), m_logger(logger)
{
    m_cb_mutex = zq_mutex_create("connection->m_cb_mutex", __FILE__, __LINE__);
}

ServerSipConnectionAsync::~ServerSipConnectionAsync()
{
    // Matches Create, which counted only states that got a mutex.
    if (m_cb_mutex == nullptr)
        return;
    zq_mutex_destroy(m_cb_mutex, __FILE__, __LINE__);
    ++server_sip_network_num_async_destroyed;
    m_socket.reset();
}

// Every callback calls this with m_cb_mutex held. m_connection is null after Release, so a
// callback that arrives late no longer queues a connection that went back to the pool.
void ServerSipConnectionAsync::recorded()
{
    if (m_connection != nullptr)
        m_connection->ensurePending();
}

// Records nothing and queues nothing; it only takes and drops the callback mutex.
void ServerSipConnectionAsync::timer_cb(AsyncSocketPtr, int)
{
    ZQ_LOCK(m_cb_mutex);
    ZQ_UNLOCK(m_cb_mutex);
}

void ServerSipConnectionAsync::accept_cb(AsyncSocketPtr socket, int code)
{
    ZQ_LOCK(m_cb_mutex);
    // Kept so that later socket() calls, and the handshake or read started by
    // performDeferredProcessing, reach the accepted socket.
    m_socket = socket;
    m_accept.code = code;
    m_accept.pending = 1;
    recorded();
    ZQ_UNLOCK(m_cb_mutex);
}

void ServerSipConnectionAsync::connect_cb(AsyncSocketPtr, int code, const std::string& message)
{
    ZQ_LOCK(m_cb_mutex);
    m_connect.code = code;
    // The message goes through "%s", so its text is never read as a format, and it is cut to the
    // size of m_connect.text.
    zq_sprintf(m_connect.text, sizeof(m_connect.text), "%s", message.c_str());
    m_connect.pending = 1;
    recorded();
    ZQ_UNLOCK(m_cb_mutex);
}

// Counts the calls and latches any failure. performDeferredProcessing treats the peer as verified
// only when at least one call came and none failed. preverified is returned unchanged.
bool ServerSipConnectionAsync::verify_cb(bool preverified, boost::asio::ssl::verify_context&)
{
    ZQ_LOCK(m_cb_mutex);
    ++m_verify_calls;
    if (!preverified)
        m_verify_failed = true;
    ZQ_UNLOCK(m_cb_mutex);
    return preverified;
}

void ServerSipConnectionAsync::handshake_cb(AsyncSocketPtr, int code, const std::string& message)
{
    ZQ_LOCK(m_cb_mutex);
    m_handshake.code = code;
    zq_sprintf(m_handshake.text, sizeof(m_handshake.text), "%s", message.c_str());
    m_handshake.pending = 1;
    recorded();
    ZQ_UNLOCK(m_cb_mutex);
}

void ServerSipConnectionAsync::read_cb(AsyncSocketPtr, int code, const void* data, size_t count)
{
    ZQ_LOCK(m_cb_mutex);
    // Only one read is outstanding at a time. performDeferredProcessing must take the previous
    // record before the socket reports again, or this assert stops the process.
    ZQ_FATAL_ASSERT(!m_read.pending);
    m_read.code = code;
    // Only code and length are used later; handleRead reads the bytes from m_receive_buffer, which
    // the socket filled.
    m_read.data = data;
    m_read.length = count;
    m_read.pending = 1;
    recorded();
    ZQ_UNLOCK(m_cb_mutex);
}

void ServerSipConnectionAsync::write_cb(AsyncSocketPtr, int code, size_t count)
{
    ZQ_LOCK(m_cb_mutex);
    m_write.code = code;
    // Acks add up until they are taken. For example, acks of 100 and 50 bytes become one record of
    // 150, and performDeferredProcessing then resets the whole record.
    m_write.bytes += count;
    m_write.pending = 1;
    recorded();
    ZQ_UNLOCK(m_cb_mutex);
}

void ServerSipConnectionAsync::shutdown_cb(AsyncSocketPtr, int code)
{
    ZQ_LOCK(m_cb_mutex);
    m_shutdown.code = code;
    m_shutdown.pending = 1;
    recorded();
    ZQ_UNLOCK(m_cb_mutex);
}

// Clears m_connection first so later callbacks stop queueing. The socket is swapped out under the
// lock and closed after unlocking, so close() never runs while m_cb_mutex is held.
void ServerSipConnectionAsync::Release()
{
    ZQ_LOCK(m_cb_mutex);
    m_connection = nullptr;
    AsyncSocketPtr socket;
    socket.swap(m_socket);
    ZQ_UNLOCK(m_cb_mutex);
    if (socket)
        socket->close();
}

AsyncSocketPtr ServerSipConnectionAsync::socket()
{
    ZQ_LOCK(m_cb_mutex);
    // The copy holds its own reference, so the caller can use the socket even if Release swaps
    // m_socket away at the same time.
    AsyncSocketPtr socket = m_socket;
    ZQ_UNLOCK(m_cb_mutex);
    return socket;
}

void ServerSipConnectionAsync::setSocket(const AsyncSocketPtr& socket)
{
    ZQ_LOCK(m_cb_mutex);
    m_socket = socket;
    ZQ_UNLOCK(m_cb_mutex);
}

// ---------------------------------------------------------------- connection

ServerSipConnection::ServerSipConnection(ServerSipNetworkConnectionProviderImplementation* provider, uint32_t index)
    : m_provider(provider),
      m_link(this),
      m_pending_link(this),
      m_incoming_tracer(SERVER_SIP_TRAFFIC_RECEIVED, true),
      m_outgoing_tracer(SERVER_SIP_TRAFFIC_SENT, false)
{
    // The name is the decimal pool index, so index 7 gives "7", and it appears in every trace and
    // log line.
    zq_sprintf(m_name, sizeof(m_name), "%u", index);
    ipAddressMakeInvalid(&m_remote_address);
    ipAddressMakeInvalid(&m_local_address);
    // A new connection starts out on the provider's free list.
    m_link.addToEnd(&provider->m_free_connections);
}

// Puts back the valid canaries that Release replaced with released ones, and clears per-use flags
// and addresses. It leaves m_async, tx buffers and list links untouched.
void ServerSipConnection::resetForUse()
{
    m_canary_header = SIP_CONNECTION_CANARY_HEADER_VALID;
    m_canary_trailer = SIP_CONNECTION_CANARY_TRAILER_VALID;
    m_request_destroy_received = 0;
    m_closed_reported = 0;
    m_write_failed = 0;
    m_state = ServerSipConnectionState_Idle;
    m_sub_provider = nullptr;
    m_sip_stack = nullptr;
    m_stack_connection = nullptr;
    m_unexpected_write_ack_logged = false;
    ipAddressMakeInvalid(&m_remote_address);
    ipAddressMakeInvalid(&m_local_address);
    m_remote_port = 0;
    m_local_port = 0;
}

bool ServerSipConnection::encrypted() const
{
    // False whenever no sub-provider is assigned.
    return m_sub_provider != nullptr && m_sub_provider->m_encrypted;
}

bool ServerSipConnection::tracing() const
{
    return m_provider->trafficTracing();
}

void ServerSipConnection::checkCanaries() const
{
    ZQ_FATAL_ASSERT(m_canary_header == SIP_CONNECTION_CANARY_HEADER_VALID);
    ZQ_FATAL_ASSERT(m_canary_trailer == SIP_CONNECTION_CANARY_TRAILER_VALID);
}

// Puts the connection on the list only if it is not already on one, so several callbacks before
// the next processing pass queue it once and post the semaphore once.
void ServerSipConnection::ensurePending()
{
    ZQ_FATAL_ASSERT(m_sub_provider != NULL);
    ServerSipNetworkConnectionSubProvider* sub_provider = m_sub_provider;
    ZQ_LOCK(sub_provider->m_pending_connection_list_mutex);
    if (m_pending_link.getList() == nullptr) {
        m_pending_link.addToEnd(&sub_provider->m_pending_connections);
        zq_native_semaphore_post(sub_provider->m_pending_connection_semaphore);
    }
    ZQ_UNLOCK(sub_provider->m_pending_connection_list_mutex);
}

// Sets the flag under m_call_up_mutex and queues the connection, so the destroy is acted on in
// performDeferredProcessing rather than on the caller's thread.
void ServerSipConnection::requestDestroy()
{
    m_provider->trace("connection %s: requestDestroy()", m_name);
    ZQ_LOCK(m_provider->m_call_up_mutex);
    m_request_destroy_received = 1;
    ensurePending();
    ZQ_UNLOCK(m_provider->m_call_up_mutex);
}

bool ServerSipConnection::sendMessage(const char* data, unsigned long length)
{
    // Asserting "not released" before "valid" makes use after Release fail on its own assert,
    // apart from a corrupted canary.
    ZQ_FATAL_ASSERT(m_canary_header != SIP_CONNECTION_CANARY_HEADER_RELEASED);
    ZQ_FATAL_ASSERT(m_canary_header == SIP_CONNECTION_CANARY_HEADER_VALID);
    ZQ_FATAL_ASSERT(m_canary_trailer != SIP_CONNECTION_CANARY_TRAILER_RELEASED);
    ZQ_FATAL_ASSERT(m_canary_trailer == SIP_CONNECTION_CANARY_TRAILER_VALID);
    ServerSipNetworkConnectionProviderImplementation* provider = m_provider;
    provider->trace("$RED$connection %s: sendMessage %p + %u", m_name, static_cast<const void*>(data),
                    unsigned(length));
    ZQ_LOCK(provider->m_call_up_mutex);
    // m_async is null once Release has run, so sending on a released connection returns false
    // without touching buffers.
    if (!m_async) {
        ZQ_UNLOCK(provider->m_call_up_mutex);
        return false;
    }
    // The message is traced before buffering, so it is logged even if no buffer can be found for
    // it.
    if (tracing()) {
        provider->m_parameters.logger->messageInfo(
            "SIP trace #%s%c: outgoing SIP %s data to %#I:%u from %#I:%u, size %u%s:", m_name, '>',
            encrypted() ? "TLS" : "TCP", &m_remote_address, unsigned(m_remote_port), &m_local_address,
            unsigned(m_local_port), unsigned(length), "");
        m_outgoing_tracer.writeMultiLine(reinterpret_cast<const uint8_t*>(data), uint32_t(length),
                                         provider->m_parameters.logger, m_name);
    }

    bool result = true;
    ZQ_LOCK(provider->m_tx_buffer_free_list_mutex);
    ServerSipNetworkConnectionTxBuffer* newest = m_tx_buffers.getEnd();
    // Appends behind data still waiting for its ack when the newest buffer has room. With a size
    // of 1200 and 1000 filled, a 150-byte message goes to bytes 1000 to 1149 and is written from
    // there; a 250-byte message takes new buffers. A zero-length message with no queued buffer
    // matches neither branch and returns true.
    if (newest != nullptr && newest->m_size - newest->m_filled >= length) {
        // Coalesced behind what is already queued.
        uint8_t* target = newest->m_bytes + newest->m_filled;
        if (length != 0) {
            memcpy(target, data, length);
            AsyncSocketPtr socket = m_async->socket();
            if (socket)
                socket->write(target, length);
        }
        newest->m_filled += uint32_t(length);
    } else if (length > 0) {
        ServerSipNetworkConnectionTxBuffer* first_new = nullptr;
        unsigned long placed = 0;
        // Splits the message into buffer-sized chunks: 3000 bytes with 1200-byte buffers become
        // 1200, 1200 and 600.
        while (placed < length) {
            ServerSipNetworkConnectionTxBuffer* buffer = provider->takeTxBuffer();
            if (buffer == nullptr)
                break;
            const uint32_t chunk = uint32_t(std::min<unsigned long>(buffer->m_size, length - placed));
            memcpy(buffer->m_bytes, data + placed, chunk);
            buffer->m_filled = chunk;
            buffer->m_link.addToEnd(&m_tx_buffers);
            if (first_new == nullptr)
                first_new = buffer;
            placed += chunk;
        }
        // Gives back the buffers from the end down to first_new. This relies on returnTxBuffer
        // taking each buffer off m_tx_buffers, so getEnd moves back one each pass while older
        // queued buffers stay.
        if (placed < length) {
            provider->traceWarning("connection %s: unable to allocate buffer for transmit data of size %u", m_name,
                                   unsigned(length));
            // Nothing of the message goes out: every buffer of this call returns.
            while (first_new != nullptr) {
                ServerSipNetworkConnectionTxBuffer* last = m_tx_buffers.getEnd();
                const bool done = last == first_new;
                provider->returnTxBuffer(last);
                if (done)
                    break;
            }
            // Returning false tells the stack the message was not queued at all.
            result = false;
        } else {
            AsyncSocketPtr socket = m_async->socket();
            if (socket) {
                // Writes only the buffers added by this call, in order from first_new; earlier
                // buffers were written when they were filled.
                for (LinkedListLink<ServerSipNetworkConnectionTxBuffer>* link = &first_new->m_link; link != nullptr;
                     link = link->getNext())
                    socket->write(link->getOwner()->m_bytes, link->getOwner()->m_filled);
            }
        }
    }
    // The locks are released in the reverse order they were taken.
    ZQ_UNLOCK(provider->m_tx_buffer_free_list_mutex);
    ZQ_UNLOCK(provider->m_call_up_mutex);
    return result;
}

// Fails when there is no socket or either address can't be read; in both cases the outputs are
// left as they were.
bool ServerSipConnection::readAddresses(const AsyncSocketPtr& socket, IpAddress* remote, uint16_t* remote_port,
                                        IpAddress* local, uint16_t* local_port) const
{
    if (!socket)
        return false;
    sockaddr_storage foreign{};
    sockaddr_storage own{};
    if (!socket->local_address(&own) || !socket->foreign_address(&foreign))
        return false;
    ipPortFromSockaddrStorage(remote, remote_port, &foreign);
    ipPortFromSockaddrStorage(local, local_port, &own);
    return true;
}

// Runs after a plain accept or a finished incoming handshake. secure only picks the trace wording.
// A false return makes the caller tear the connection down; true leaves it Active, with addresses
// recorded and a stack connection requested.
bool ServerSipConnection::admitIncoming(bool secure, bool verified)
{
    ServerSipNetworkConnectionProviderImplementation* provider = m_provider;
    LoggingInterface* logger = provider->m_parameters.logger;
    AsyncSocketPtr socket = m_async ? m_async->socket() : AsyncSocketPtr();
    IpAddress remote{};
    IpAddress local{};
    uint16_t remote_port = 0;
    uint16_t local_port = 0;
    if (!readAddresses(socket, &remote, &remote_port, &local, &local_port)) {
        // Without its addresses the connection can never be handed on: it goes back to the pool.
        if (logger != nullptr)
            logger->messageWarning("connection %s: accept failure, socket addresses unreadable", m_name);
        return false;
    }
    const ServerSipNetworkConnectionProviderParameters& p = provider->m_parameters;
    // The provider's optional peer_check sees the remote address, the port, whether the connection
    // is encrypted and whether the peer verified, and can refuse the connection.
    if (p.peer_check != nullptr && !p.peer_check(p.peer_check_user, &remote, remote_port, encrypted(), verified)) {
        if (logger != nullptr)
            logger->messageWarning("connection %s: refused %sconnection from %#I:%u", m_name,
                                   encrypted() ? "secure " : "", &remote, unsigned(remote_port));
        return false;
    }
    // The socket is known to be non-null here, because readAddresses returned true.
    const bool traversal = socket->traversal();
    provider->trace(secure ? "connection %s: is incoming secure connection from %#I:%u to %#I:%u"
                           : "connection %s: is incoming connection from %#I:%u to %#I:%u",
                    m_name, &remote, unsigned(remote_port), &local, unsigned(local_port));
    if (tracing()) {
        if (secure)
            logger->messageInfo("SIP trace #%s%c: is incoming secure connection from %#I:%u to %#I:%u", m_name, '<',
                                &remote, unsigned(remote_port), &local, unsigned(local_port));
        else
            logger->messageInfo("SIP trace #%s%c: is incoming %sconnection from %#I:%u to %#I:%u", m_name, '<',
                                traversal ? "traversal " : "", &remote, unsigned(remote_port), &local,
                                unsigned(local_port));
    }
    Sip::NetworkConnectionIncomingParameters incoming{};
    incoming.remoteAddress = remote;
    incoming.remotePort = remote_port;
    incoming.localAddress = local;
    incoming.localPort = local_port;
    incoming.traversal = traversal ? 1 : 0;
    incoming.secure = 0;
    // With no SIP stack, m_stack_connection stays null. Received data is then dropped, and a later
    // finish releases the connection directly instead of reporting a close.
    m_stack_connection = m_sip_stack != nullptr ? m_sip_stack->newIncomingConnection(m_sub_provider, this, &incoming)
                                                : nullptr;
    m_state = ServerSipConnectionState_Active;
    m_remote_address = remote;
    m_remote_port = remote_port;
    m_local_address = local;
    m_local_port = local_port;
    return true;
}

// Only acts in the Accepting state. An encrypted connection moves on to a handshake, and reading
// starts only when that completes. A plain one is admitted at once and starts reading.
void ServerSipConnection::handleAccept(const ServerSipConnectionAsync::Outcome& record, bool& teardown,
                                       bool& start_reading)
{
    ServerSipNetworkConnectionProviderImplementation* provider = m_provider;
    if (m_state != ServerSipConnectionState_Accepting) {
        provider->traceWarning("connection %s: unexpected accept_cb() in state %u (error %d)", m_name, m_state,
                               record.code);
        teardown = true;
        return;
    }
    if (record.code != 0) {
        provider->traceWarning("connection %s: accept failure, error %d", m_name, record.code);
        if (tracing())
            provider->m_parameters.logger->messageInfo("SIP trace #%s%c: accept failure, code %d", m_name, '<',
                                                       record.code);
        teardown = true;
        return;
    }
    if (encrypted()) {
        provider->trace("connection %s: accepted - need to start handshake", m_name);
        m_state = ServerSipConnectionState_IncomingHandshake;
        AsyncSocketPtr socket = m_async->socket();
        if (socket)
            socket->handshake();
        return;
    }
    provider->trace("connection %s: accepted", m_name);
    if (!admitIncoming(false, false)) {
        teardown = true;
        return;
    }
    start_reading = true;
}

// A connect failure is reported to the stack, but neither teardown nor start_reading is set. The
// connection stays Connecting until the stack asks for a destroy.
void ServerSipConnection::handleConnect(const ServerSipConnectionAsync::TextOutcome& record, bool& teardown,
                                        bool& start_reading)
{
    ServerSipNetworkConnectionProviderImplementation* provider = m_provider;
    LoggingInterface* logger = provider->m_parameters.logger;
    if (m_state != ServerSipConnectionState_Connecting) {
        provider->traceWarning("connection %s: unexpected connect_cb() in state %u (error %d)", m_name, m_state,
                               record.code);
        teardown = true;
        return;
    }
    if (record.code != 0) {
        // Holds " (text)" and cuts off long messages at 40 bytes.
        char suffix[40] = "";
        if (record.text[0] != '\0')
            zq_sprintf(suffix, sizeof(suffix), " (%s)", record.text);
        provider->trace("connection %s: connected, error %d%s", m_name, record.code, suffix);
        if (tracing())
            logger->messageInfo("SIP trace #%s%c: outgoing connection to %#I:%u failed, code %d%s", m_name, '>',
                                &m_remote_address, unsigned(m_remote_port), record.code, suffix);
        if (m_stack_connection != nullptr)
            m_stack_connection->outgoingConnectionFailed();
        return;
    }
    AsyncSocketPtr socket = m_async->socket();
    if (encrypted()) {
        provider->trace("connection %s: connected successfully - need to start handshake", m_name);
        m_state = ServerSipConnectionState_OutgoingHandshake;
        if (socket)
            socket->handshake();
        return;
    }
    provider->trace("connection %s: connected successfully", m_name);
    IpAddress local{};
    uint16_t local_port = 0;
    sockaddr_storage own{};
    // If the local address can't be read, the success is still reported, with an invalid address
    // and port 0.
    if (socket && socket->local_address(&own)) {
        ipPortFromSockaddrStorage(&local, &local_port, &own);
    } else {
        if (logger != nullptr)
            logger->messageWarning("connection %s: unable to read local address and port for successful outgoing "
                                   "connection",
                                   m_name);
        ipAddressMakeInvalid(&local);
    }
    if (tracing())
        logger->messageInfo("SIP trace #%s%c: outgoing connection successful, %#I:%u to %#I:%u", m_name, '>', &local,
                            unsigned(local_port), &m_remote_address, unsigned(m_remote_port));
    m_state = ServerSipConnectionState_Active;
    m_local_address = local;
    m_local_port = local_port;
    if (m_stack_connection != nullptr)
        m_stack_connection->outgoingConnectionSuccess(&local, local_port);
    start_reading = true;
}

// Any error tears the connection down whatever its state. The message is built in pieces in one
// 200-byte buffer, with used marking the end of what has been written so far.
void ServerSipConnection::handleHandshake(const ServerSipConnectionAsync::TextOutcome& record, bool verified,
                                          bool& teardown, bool& start_reading)
{
    ServerSipNetworkConnectionProviderImplementation* provider = m_provider;
    LoggingInterface* logger = provider->m_parameters.logger;
    if (record.code != 0) {
        char text[200];
        uint32_t used = zq_sprintf(text, sizeof(text), "handshake error %d", record.code);
        if (record.text[0] != '\0')
            used += zq_sprintf(text + used, sizeof(text) - used, " (%s)", record.text);
        if (m_state == ServerSipConnectionState_IncomingHandshake)
            used += zq_sprintf(text + used, sizeof(text) - used, " on incoming connection %s", m_name);
        else if (m_state == ServerSipConnectionState_OutgoingHandshake)
            used += zq_sprintf(text + used, sizeof(text) - used, " on outgoing connection %s", m_name);
        else
            used += zq_sprintf(text + used, sizeof(text) - used, " on connection %s (state %u)", m_name, m_state);
        IpAddress remote{};
        IpAddress local{};
        uint16_t remote_port = 0;
        uint16_t local_port = 0;
        if (readAddresses(m_async->socket(), &remote, &remote_port, &local, &local_port)) {
            const char* format = m_state == ServerSipConnectionState_IncomingHandshake   ? " from %#I:%u to %#I:%u"
                                 : m_state == ServerSipConnectionState_OutgoingHandshake ? " to %#I:%u from %#I:%u"
                                                                                         : " between %#I:%u and %#I:%u";
            zq_sprintf(text + used, sizeof(text) - used, format, &remote, unsigned(remote_port), &local,
                       unsigned(local_port));
        }
        uint32_t held = 0;
        // Failure logs are rate-limited by m_handshake_log; held reports how many were held back
        // since the last one logged.
        if (logger != nullptr && provider->m_handshake_log.admit(zq_timer_now(), &held))
            logger->messageInfo("SIP: TLS handshake failed: %s (%u more not logged)", text, held);
        teardown = true;
        return;
    }
    if (m_state == ServerSipConnectionState_IncomingHandshake) {
        provider->trace("connection %s: handshake complete (incoming), error %d", m_name, record.code);
        // The verified flag, from verify_cb's calls, goes to the peer check.
        if (!admitIncoming(true, verified)) {
            teardown = true;
            return;
        }
        start_reading = true;
        return;
    }
    if (m_state == ServerSipConnectionState_OutgoingHandshake) {
        provider->trace("connection %s: handshake complete (outgoing), error %d", m_name, record.code);
        IpAddress local{};
        uint16_t local_port = 0;
        sockaddr_storage own{};
        AsyncSocketPtr socket = m_async->socket();
        if (socket && socket->local_address(&own)) {
            ipPortFromSockaddrStorage(&local, &local_port, &own);
        } else {
            if (logger != nullptr)
                logger->messageWarning("connection %s: unable to read local address and port for successful "
                                       "outgoing encrypted connection",
                                       m_name);
            ipAddressMakeInvalid(&local);
        }
        if (tracing())
            logger->messageInfo("SIP trace #%s%c: outgoing secure connection successful, %#I:%u to %#I:%u", m_name,
                                '>', &local, unsigned(local_port), &m_remote_address, unsigned(m_remote_port));
        if (m_stack_connection != nullptr)
            m_stack_connection->outgoingConnectionSuccess(&local, local_port);
        m_state = ServerSipConnectionState_Active;
        m_local_address = local;
        m_local_port = local_port;
        start_reading = true;
        return;
    }
    provider->traceWarning("connection %s: unexpected handshake_cb() in state %u (error %d)", m_name, m_state,
                           record.code);
    teardown = true;
}

// Always tears the connection down; the state and code only choose which line is logged.
void ServerSipConnection::handleShutdown(const ServerSipConnectionAsync::Outcome& record, bool& teardown)
{
    if (m_state != ServerSipConnectionState_ShuttingDown)
        m_provider->traceWarning("connection %s: shutdown completion in unexpected state %u", m_name, m_state);
    else if (record.code != 0)
        m_provider->traceWarning("connection %s: shutdown with error %d", m_name, record.code);
    else
        m_provider->trace("connection %s: shutdown completion, can now release safely", m_name);
    teardown = true;
}

void ServerSipConnection::handleRead(const ServerSipConnectionAsync::ReadOutcome& record, bool& teardown,
                                     bool& start_reading)
{
    ServerSipNetworkConnectionProviderImplementation* provider = m_provider;
    LoggingInterface* logger = provider->m_parameters.logger;
    // The length is capped at kReceiveBufferSize because the bytes are read from m_receive_buffer.
    const size_t length = std::min<size_t>(record.length, kReceiveBufferSize);
    // Bytes that came in with the peer's close (or an error) are still handed on, before the end.
    if (record.code != 0 && (length == 0 || m_state != ServerSipConnectionState_Active)) {
        readFailed(record.code);
        teardown = true;
        return;
    }
    // A successful read outside Active is only logged, and reading is not restarted.
    if (m_state != ServerSipConnectionState_Active) {
        provider->traceWarning("connection %s: data read in unexpected state %u", m_name, m_state);
        return;
    }
    if (length != 0) {
        if (tracing()) {
            logger->messageInfo("SIP trace #%s%c: incoming SIP %s data from %#I:%u to %#I:%u, size %u:", m_name, '<',
                                encrypted() ? "TLS" : "TCP", &m_remote_address, unsigned(m_remote_port),
                                &m_local_address, unsigned(m_local_port), unsigned(length));
            m_incoming_tracer.writeMultiLine(m_receive_buffer, uint32_t(length), logger, m_name);
        }
        if (m_stack_connection != nullptr)
            m_stack_connection->dataReceived(reinterpret_cast<const char*>(m_receive_buffer), length);
    }
    if (record.code != 0) {
        readFailed(record.code);
        teardown = true;
        return;
    }
    // A successful read, even of zero bytes, starts the next read.
    start_reading = true;
}

// Only logs; the callers set teardown themselves.
void ServerSipConnection::readFailed(int code)
{
    m_provider->traceWarning("connection %s: read error %d", m_name, code);
    if (tracing())
        m_provider->m_parameters.logger->messageInfo("SIP trace #%s%c: read failure, code %d", m_name, '<', code);
}

void ServerSipConnection::handleWrite(const ServerSipConnectionAsync::WriteOutcome& record)
{
    ServerSipNetworkConnectionProviderImplementation* provider = m_provider;
    if (record.code != 0) {
        provider->traceWarning("connection %s: write error %d", m_name, record.code);
        if (tracing())
            provider->m_parameters.logger->messageInfo("SIP trace #%s%c: write failure, code %d", m_name, '<',
                                                       record.code);
        // This flag does not end the connection here. performDeferredProcessing acts on it once
        // reading has stopped.
        m_write_failed = 1;
        return;
    }
    if (m_state != ServerSipConnectionState_Active) {
        // Logged once per use of the connection; resetForUse clears the flag.
        if (!m_unexpected_write_ack_logged && provider->m_parameters.logger != nullptr) {
            m_unexpected_write_ack_logged = true;
            provider->m_parameters.logger->messageWarning("connection %s: data write ack %u in unexpected state %u",
                                                          m_name, unsigned(record.bytes), m_state);
        }
        return;
    }
    provider->trace("$GREEN$connection %s: write_num %d", m_name, int(record.bytes));
    if (record.bytes == 0)
        return;
    size_t left = record.bytes;
    ZQ_LOCK(provider->m_tx_buffer_free_list_mutex);
    // Acks use up buffers from the front. With 1200 and 600 bytes queued, an ack of 1500 returns
    // the first buffer and marks 300 of the second, then stops with the second still queued.
    while (left > 0) {
        ServerSipNetworkConnectionTxBuffer* buffer = m_tx_buffers.getStart();
        if (buffer == nullptr) {
            provider->traceWarning("connection %s: data write ack %u with no queued data", m_name, unsigned(left));
            break;
        }
        const uint32_t take = uint32_t(std::min<size_t>(left, buffer->m_filled - buffer->m_acknowledged));
        buffer->m_acknowledged += take;
        left -= take;
        if (buffer->m_acknowledged < buffer->m_filled)
            break;
        provider->returnTxBuffer(buffer);
    }
    ZQ_UNLOCK(provider->m_tx_buffer_free_list_mutex);
    // The stack is told about every acknowledged byte, including any that matched no queued
    // buffer.
    if (m_stack_connection != nullptr)
        m_stack_connection->dataTransmitted(record.bytes);
}

// The caller must hold the provider's m_mutex, as asserted. Each outcome is copied out under
// m_cb_mutex and handled without it, so callbacks can record new outcomes meanwhile, and
// recorded() queues the connection again for another pass.
void ServerSipConnection::performDeferredProcessing()
{
    ServerSipNetworkConnectionProviderImplementation* provider = m_provider;
    ZQ_FATAL_ASSERT(zq_mutex_get_status(m_provider->m_mutex) != ZqMutexStatus_DefinitelyNotLocked);
    checkCanaries();

    bool teardown = false;
    bool start_reading = false;
    if (m_async) {
        ServerSipConnectionAsync* state = m_async.get();
        ServerSipConnectionAsync::Outcome accept;
        ServerSipConnectionAsync::TextOutcome connect;
        ServerSipConnectionAsync::TextOutcome handshake;
        ServerSipConnectionAsync::Outcome shutdown;
        ServerSipConnectionAsync::ReadOutcome read;
        ServerSipConnectionAsync::WriteOutcome write;
        bool verified = false;
        // Copies one record, clears its pending flag in the shared state and refreshes verified,
        // all under m_cb_mutex. It returns whether the copy was pending.
        auto take = [&](auto& from, auto& to) {
            ZQ_LOCK(state->m_cb_mutex);
            to = from;
            from.pending = 0;
            verified = state->m_verify_calls != 0 && !state->m_verify_failed;
            ZQ_UNLOCK(state->m_cb_mutex);
            return to.pending != 0;
        };
        if (take(state->m_accept, accept))
            handleAccept(accept, teardown, start_reading);
        if (take(state->m_connect, connect))
            handleConnect(connect, teardown, start_reading);
        if (take(state->m_handshake, handshake))
            handleHandshake(handshake, verified, teardown, start_reading);
        if (take(state->m_shutdown, shutdown))
            handleShutdown(shutdown, teardown);
        if (take(state->m_read, read))
            handleRead(read, teardown, start_reading);
        // The write record is reset as a whole rather than just unflagged, because its byte count
        // adds up across callbacks and must start again from zero.
        ZQ_LOCK(state->m_cb_mutex);
        write = state->m_write;
        state->m_write = ServerSipConnectionAsync::WriteOutcome();
        ZQ_UNLOCK(state->m_cb_mutex);
        if (write.pending)
            handleWrite(write);
    }

    // A failed write ends the connection only once nothing more can be read:
    // requests the peer sent before it went (our answer to the first one meeting
    // its closed socket) are still in our receive buffer, and each is handed to
    // the stack. The read side ends by itself, with the peer's close or an error.
    const bool reading = m_state == ServerSipConnectionState_Active && !m_closed_reported;
    if (!teardown && m_write_failed && !reading) {
        ZQ_LOCK(provider->m_tx_buffer_free_list_mutex);
        const uint32_t queued = m_tx_buffers.getLength();
        ZQ_UNLOCK(provider->m_tx_buffer_free_list_mutex);
        provider->trace("connection %s: write error occurred, releasing as soon as possible (num tx pending=%u, "
                        "state=%u)",
                        m_name, queued, m_state);
    }
    // The connection finishes on a teardown from a handler, or on a failed write once reading has
    // stopped.
    bool finish = teardown || (m_write_failed && !reading);
    // A destroy request waits until every queued tx buffer has been acknowledged. Then an async
    // connection starts a socket shutdown and returns; the shutdown completion's teardown leads to
    // Release. Without async state it finishes at once.
    if (!finish && m_request_destroy_received && m_state != ServerSipConnectionState_ShuttingDown) {
        ZQ_LOCK(provider->m_tx_buffer_free_list_mutex);
        const uint32_t queued = m_tx_buffers.getLength();
        ZQ_UNLOCK(provider->m_tx_buffer_free_list_mutex);
        provider->trace("connection %s: destroy pending... (num tx pending = %u, state = %u)", m_name, queued,
                        m_state);
        if (queued == 0) {
            if (!m_async) {
                finish = true;
            } else {
                provider->trace("connection %s: starting shutdown...", m_name);
                if (tracing())
                    provider->m_parameters.logger->messageInfo("SIP trace #%s%c: shutting down...", m_name, '>');
                AsyncSocketPtr socket = m_async->socket();
                if (socket)
                    socket->shutdown();
                m_state = ServerSipConnectionState_ShuttingDown;
                checkCanaries();
                return;
            }
        }
    }
    if (finish) {
        checkCanaries();
        // Release runs only after the stack asked for a destroy, or when no stack connection
        // exists. Otherwise the close is reported once, and the stack's later requestDestroy
        // queues the connection again for Release. Release's assert depends on this choice.
        if (m_request_destroy_received || m_stack_connection == nullptr) {
            Release();
        } else if (!m_closed_reported) {
            m_closed_reported = 1;
            m_stack_connection->connectionClosed();
        }
        return;
    }
    checkCanaries();
    // Starts the next read into the whole receive buffer, for states where a handler asked for it.
    if (start_reading) {
        ZQ_FATAL_ASSERT(m_state == ServerSipConnectionState_Active);
        AsyncSocketPtr socket = m_async ? m_async->socket() : AsyncSocketPtr();
        if (socket)
            socket->read(m_receive_buffer, kReceiveBufferSize, 1);
    }
}

void ServerSipConnection::releaseTxBuffers()
{
    ZQ_LOCK(m_provider->m_tx_buffer_free_list_mutex);
    // Relies on returnTxBuffer taking each buffer off m_tx_buffers, so getStart moves forward each
    // pass.
    while (ServerSipNetworkConnectionTxBuffer* buffer = m_tx_buffers.getStart())
        m_provider->returnTxBuffer(buffer);
    ZQ_UNLOCK(m_provider->m_tx_buffer_free_list_mutex);
}

void ServerSipConnection::Release()
{
    ServerSipNetworkConnectionProviderImplementation* provider = m_provider;
    provider->trace("connection %s: Release()", m_name);
    // The pointer is cleared before destroy(), so anything reached from destroy() sees no stack
    // connection.
    if (m_stack_connection != nullptr) {
        ZQ_FATAL_ASSERT(m_request_destroy_received);
        Sip::NetworkConnectionImplementation* stack_connection = m_stack_connection;
        m_stack_connection = nullptr;
        stack_connection->destroy();
    }
    ZQ_LOCK(provider->m_tx_buffer_free_list_mutex);
    const uint32_t queued = m_tx_buffers.getLength();
    ZQ_UNLOCK(provider->m_tx_buffer_free_list_mutex);
    // Buffers left over after a write failure are expected, so only other cases are logged.
    if (queued != 0 && !m_write_failed && provider->m_parameters.logger != nullptr)
        provider->m_parameters.logger->messageWarning("connection %s: releasing with tx buffer list non-empty (%u)",
                                                      m_name, queued);
    releaseTxBuffers();

    // The stack's sendMessage reads m_async under m_call_up_mutex.
    ZQ_LOCK(provider->m_call_up_mutex);
    boost::shared_ptr<ServerSipConnectionAsync> state;
    state.swap(m_async);
    ZQ_UNLOCK(provider->m_call_up_mutex);
    // Closes the socket and detaches the state, so late callbacks no longer queue this connection.
    if (state)
        state->Release();
    state.reset();

    ServerSipNetworkConnectionSubProvider* sub_provider = m_sub_provider;
    // Taken off the pending list so the sub-provider will not process a connection that is back in
    // the pool.
    if (sub_provider != nullptr) {
        ZQ_LOCK(sub_provider->m_pending_connection_list_mutex);
        m_pending_link.remove();
        ZQ_UNLOCK(sub_provider->m_pending_connection_list_mutex);
    }

    ZQ_LOCK(provider->m_call_up_mutex);
    // m_stack_connection is already null from the first step of Release.
    m_request_destroy_received = 0;
    m_closed_reported = 0;
    m_write_failed = 0;
    m_state = ServerSipConnectionState_Idle;
    m_sub_provider = nullptr;
    m_sip_stack = nullptr;
    ipAddressMakeInvalid(&m_remote_address);
    ipAddressMakeInvalid(&m_local_address);
    m_remote_port = 0;
    m_local_port = 0;
    // Released canaries make sendMessage on a stale pointer stop on its released asserts;
    // resetForUse sets valid values again.
    m_canary_header = SIP_CONNECTION_CANARY_HEADER_RELEASED;
    m_canary_trailer = SIP_CONNECTION_CANARY_TRAILER_RELEASED;
    m_link.addToEnd(&provider->m_free_connections);
    ZQ_UNLOCK(provider->m_call_up_mutex);
    ++server_sip_network_num_connections_released;
    provider->trace("connection %s: released", m_name);
}
