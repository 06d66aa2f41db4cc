/*
 * Implements the steps shared by connection kinds: the framework's error logging, state names and
 * the socket callbacks. An accepted or connected socket goes straight to connectionEstablished, or
 * with TLS first records whether this side is server or client and starts a handshake. The
 * handshake result then picks connectionEstablished or connectionFailed. During the handshake
 * verify_cb adds its own identity and purpose checks to the library's verdict and hands the result
 * to the subclass's verifyCallback.
 */
#include "common/async_comm/base_connection_impl.h"

#include <cstdarg>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/rfc2818_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include "common/ip_address/ip_address.h"
#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"

namespace async_comm {

std::shared_ptr<LoggingInterface> async_comm_logger;

void logError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The logger is copied into a local so it stays alive for the call; args is consumed once on
    // either path, so one va_start suffices.
    if (std::shared_ptr<LoggingInterface> logger = async_comm_logger) {
        logger->vMessageLog(LOG_LEVEL_ERROR, format, args);
    } else {
        char text[LoggingInterface::kMessageSize];
        zq_vsprintf(text, sizeof(text), format, args);
        zq_printf("%s\n", text);
    }
    va_end(args);
}

const char* getStateText(CONNECTION_STATE state)
{
    switch (state) {
    case CONNECTION_STATE::STARTING:
        return "STARTING";
    case CONNECTION_STATE::RUNNING:
        return "RUNNING";
    case CONNECTION_STATE::SHUTDOWN:
        return "SHUTDOWN";
    case CONNECTION_STATE::CLOSED:
        return "CLOSED";
    }
    // Reached only for a value outside the four enumerators.
    return "BAD STATE";
}

BaseConnection::~BaseConnection() = default;

std::string BaseConnection::getDebug() const
{
    return "Everything fine here! Nothing to look at!";
}

// A kind that does not take a socket callback must never receive it.
void BaseConnectionImpl::timer_cb(async_network::AsyncSocketPtr, int)
{
    ZQ_FATAL_ASSERT(!"timer_cb");
}

void BaseConnectionImpl::read_cb(async_network::AsyncSocketPtr, int, const void*, size_t)
{
    ZQ_FATAL_ASSERT(!"read_cb");
}

void BaseConnectionImpl::write_cb(async_network::AsyncSocketPtr, int, size_t)
{
    ZQ_FATAL_ASSERT(!"write_cb");
}

void BaseConnectionImpl::shutdown_cb(async_network::AsyncSocketPtr, int)
{
    ZQ_FATAL_ASSERT(!"shutdown_cb");
}

void BaseConnectionImpl::websocket_upgrade_cb(async_network::AsyncSocketPtr, async_network::AsyncWebSocketPtr, int)
{
    ZQ_FATAL_ASSERT(!"websocket_upgrade_cb");
}

void BaseConnectionImpl::accept_cb(async_network::AsyncSocketPtr socket, int code)
{
    // A failed accept is dropped without notifying anyone.
    if (code != 0)
        return;
    m_socket = socket;
    if (m_tls) {
        // m_server must be set before the handshake so verify_cb knows which side it is checking
        // for.
        m_server = true;
        m_socket->handshake();
    } else {
        connectionEstablished();
    }
}

void BaseConnectionImpl::connect_cb(async_network::AsyncSocketPtr socket, int code, const std::string&)
{
    if (code != 0) {
        // Unlike a failed accept, a failed connect is reported.
        connectionFailed();
        return;
    }
    m_socket = socket;
    if (m_tls) {
        m_server = false;
        m_socket->handshake();
    } else {
        connectionEstablished();
    }
}

void BaseConnectionImpl::handshake_cb(async_network::AsyncSocketPtr, int code, const std::string&)
{
    if (code != 0)
        connectionFailed();
    else
        connectionEstablished();
}

void BaseConnectionImpl::setIpAddress(const sockaddr* address)
{
    IpAddress ip;
    // The port is discarded; the address text is what verify_cb matches when no host name is set.
    ipPortFromSockaddrStorage(&ip, nullptr, reinterpret_cast<const sockaddr_storage*>(address));
    char text[46];
    size_t length = ipAddressToString(text, 45, &ip);
    m_ipAddress.assign(text, length);
}

bool BaseConnectionImpl::verify_cb(bool preverified, boost::asio::ssl::verify_context& context)
{
    X509_STORE_CTX* store = context.native_handle();
    const int depth = X509_STORE_CTX_get_error_depth(store);
    bool verdict = false;
    // A certificate the library already rejected stays rejected, but verifyCallback still sees it.
    if (preverified) {
        if (!m_server) {
            logError("The connection doesn't seem to be server or client but it must be one of the two. Maybe lower "
                     "layer is not calling accept_cb or connect_cb?");
            ZQ_FATAL_ASSERT(m_server);
        }
        bool identity = true;
        // A client checks that the peer is the one it meant to reach.
        if (!*m_server && depth == 0) {
            if (!m_hostname.empty()) {
                if (!boost::asio::ssl::rfc2818_verification(m_hostname)(true, context)) {
                    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
                    identity = false;
                }
            } else if (m_ipAddress.empty()) {
                logError("We cannot verify hostname or IP as they were empty. One of the two must be set.");
                ZQ_FATAL_ASSERT(!m_ipAddress.empty());
            } else if (!boost::asio::ssl::rfc2818_verification(m_ipAddress)(true, context)) {
                X509_STORE_CTX_set_error(store, X509_V_ERR_IP_ADDRESS_MISMATCH);
                identity = false;
            }
        }
        if (identity) {
            X509* certificate = X509_STORE_CTX_get_current_cert(store);
            // A server expects its peer to hold a client certificate and a client expects a server
            // one; above depth 0 the certificate is checked as a CA.
            const int purpose = *m_server ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER;
            // Each failing check records an error on the store; a client whose leaf certificate
            // lacks the name gets a hostname mismatch, verdict false and no purpose check.
            if (certificate != nullptr && X509_check_purpose(certificate, purpose, depth > 0 ? 1 : 0) > 0)
                verdict = true;
            else
                X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
        }
    }
    return verifyCallback(verdict, store);
}

} // namespace async_comm
