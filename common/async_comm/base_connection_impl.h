// What byte-stream and WebSocket connections share: the state, the accept,
// connect and handshake steps, and TLS peer verification.
#pragma once

#include <optional>
#include <string>
#include <sys/socket.h>

#include "common/async_comm/async_comm.h"
#include "common/network_socket_async/async_socket.h"
#include "common/network_socket_async/async_socket_state.h"

namespace async_comm {

class BaseConnectionImpl : public async_network::AsyncSocketState
{
public:
    explicit BaseConnectionImpl(bool tls) : m_tls(tls) {}
    ~BaseConnectionImpl() override = default;

    // The byte-stream socket callbacks a kind does not take stop the process.
    void timer_cb(async_network::AsyncSocketPtr socket, int code) override;
    void connect_cb(async_network::AsyncSocketPtr socket, int code, const std::string& message) override;
    bool verify_cb(bool preverified, boost::asio::ssl::verify_context& context) override;
    void handshake_cb(async_network::AsyncSocketPtr socket, int code, const std::string& message) override;
    void accept_cb(async_network::AsyncSocketPtr socket, int code) override;
    void read_cb(async_network::AsyncSocketPtr socket, int code, const void* data, size_t count) override;
    void write_cb(async_network::AsyncSocketPtr socket, int code, size_t count) override;
    void shutdown_cb(async_network::AsyncSocketPtr socket, int code) override;
    void websocket_upgrade_cb(async_network::AsyncSocketPtr socket, async_network::AsyncWebSocketPtr websocket,
                              int code) override;

    virtual void resolutionFailed() = 0;
    virtual bool verifyCallback(bool preverified, X509_STORE_CTX* context) = 0;
    virtual void connectionFailed() = 0;
    virtual void connectionEstablished() = 0;

    // The name a client-side peer certificate must match.
    void setHostname(std::string hostname) { m_hostname = std::move(hostname); }
    // The address a client-side peer certificate must match when no name is set.
    void setIpAddress(const sockaddr* address);

    CONNECTION_STATE state() const { return m_state; }

protected:
    async_network::AsyncSocketPtr m_socket;
    CONNECTION_STATE m_state = CONNECTION_STATE::STARTING;
    const bool m_tls;
    // Set on TLS connections by accept_cb (true) or connect_cb (false).
    std::optional<bool> m_server;
    std::string m_hostname;
    std::string m_ipAddress;
};

// Error messages of the framework: to async_comm_logger, else standard output.
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace async_comm
