#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <openssl/ssl.h>

#include "apps/quenda/protocols/tcp/tcp_connection.h"

class NetworkSocketTcp;

namespace Quenda {

// Where an RTMPS trust bundle is looked for; without it the system store is used.
extern const char* const RTMPS_TRUST_BUNDLE_PATH;
// Upper bound of one name look-up.
constexpr unsigned long RTMP_DNS_TIMEOUT_MS = 10000;

class RtmpTcpConnection final : public TcpConnection
{
public:
    RtmpTcpConnection(const TcpConnectionParameters& parameters, std::weak_ptr<TcpConnectionOwner> owner,
                      uint32_t id);
    ~RtmpTcpConnection() override;

    void requestDestroy() override;
    void expectFarEndClose() override { m_close_expected = true; }
    int send(const uint8_t* data, uint32_t length) override;
    void setReceiveBufferSize(uint32_t size) override;
    uint32_t getConnectionId() const override { return m_connection_id; }
    std::string getRemoteAddressAsString() const override;
    void destroy() override;

    // The connection thread; arg is a heap-held weak reference to the connection.
    static void tcpConnectionThreadFn(void* arg);

private:
    bool resolveHostname(const std::string& host);
    NetworkSocketTcp* createSecureSocket(SSL_CTX* context, const IpAddress* local);
    std::shared_ptr<TcpConnectionOwner> lockOwner() const { return m_owner.lock(); }
    void reportError();

    const uint32_t m_connection_id;
    std::atomic<NetworkSocketTcp*> m_socket{nullptr};
    IpAddress m_remote_address;
    std::atomic<uint32_t> m_receive_buffer_size;
    std::weak_ptr<TcpConnectionOwner> m_owner;
    const TcpConnectionParameters m_parameters;
    std::atomic<bool> m_destroy_requested{false};
    std::atomic<bool> m_close_expected{false};
    mutable std::mutex m_send_mutex;  // one writer at a time on the socket
};

}  // namespace Quenda
