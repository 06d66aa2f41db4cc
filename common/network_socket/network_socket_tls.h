#pragma once

#include <string>

#include "common/network_socket/network_socket_implementation.h"

class NetworkSocketTlsImplementation : public NetworkSocketTls
{
public:
    // Null when the allocator refuses; the descriptor is then left to the caller.
    static NetworkSocketTlsImplementation* Create(int fd, SSL_CTX* context);
    // Takes over a connected TCP socket of this family and runs the client
    // handshake; the TCP object is destroyed, its descriptor kept. Null when
    // the allocator refuses (the TCP socket is then untouched).
    static NetworkSocketTlsImplementation* Create(NetworkSocketTcp* tcp, SSL_CTX* context);
    static NetworkSocketTlsImplementation* CreateConnected(int fd, const IpAddress* address, uint16_t port);

    NetworkSocketTlsImplementation(int fd, SSL_CTX* context);
    ~NetworkSocketTlsImplementation() override;

    uint16_t getPortNumber() const override { return m_socket.getPortNumber(); }
    bool getLocalAddress(IpAddress* address) const override { return m_socket.getLocalAddress(address); }
    void addToFdSet(fd_set* set, int* max_fd) override;
    bool isInFdSet(fd_set* set) const override;
    void shutdown() override;
    void destroy() override;
    int send(const uint8_t* data, uint32_t length) override;
    int receive(uint8_t* buffer, uint32_t size) override;
    bool setSendTimeout(uint32_t ms) override { return m_socket.setSendTimeout(ms); }
    bool setReceiveTimeout(uint32_t ms) override { return m_socket.setReceiveTimeout(ms); }
    int getReceiveBufferSize() override { return m_socket.getReceiveBufferSize(); }
    int getTransmitBufferSize() override { return m_socket.getTransmitBufferSize(); }
    bool setReceiveBufferSize(uint32_t size) override { return m_socket.setReceiveBufferSize(size); }
    bool setTransmitBufferSize(uint32_t size) override { return m_socket.setTransmitBufferSize(size); }
    int getMtu() override { return m_socket.getMtu(); }
    int ioctl(int request, char* argument) override { return m_socket.ioctl(request, argument); }
    int setIPV4dscp(int dscp) override { return m_socket.setIPV4dscp(dscp); }
    int setIPV6tclass(int value) override { return m_socket.setIPV6tclass(value); }

    bool connect(const IpAddress* address, uint16_t port) override;
    bool listen(uint32_t backlog) override;
    NetworkSocketTcp* accept(IpAddress* remote, uint16_t* remote_port) override;
    int getFd() const override { return m_socket.fd; }

    SSL* ssl() const override { return m_ssl; }
    bool set_sni(const char* name) override;
    int validateRemoteHostname(const char* name, bool xmpp) override;
    Ssl::certificateStatus peerCertificateStatus() override;
    X509* getPeerCertificate() override;
    STACK_OF(X509) * getPeerCertificateChain() override;
    void debug(bool enabled) override { debug_enabled = enabled; }

    // Client or server handshake within the handshake time limit; whether it completed.
    bool handshake(bool server);
    // "connection to <peer> closed: <reason>" as a warning, or on standard output.
    void connectionMessage(const char* reason);

    NetworkSocketImplementation m_socket;
    IpAddress peer_address;
    uint16_t peer_port = 0;
    // TLS handshake completed.
    bool connected = false;
    // TCP connection established (connected out, accepted or taken over).
    bool tcp_connected = false;
    BIO* bio = nullptr;
    SSL* m_ssl = nullptr;
    uint16_t last_error_reason = 0;
    SSL_CTX* context = nullptr;
    std::string sni;
    bool debug_enabled = false;
    // Threads inside SSL_read or SSL_write, plus kClosing while shutdown()
    // sends the closing alert: the SSL object is driven by one of them only.
    std::atomic<int> m_busy{0};
    static constexpr int kClosing = 1 << 20;

private:
    void closeNotify();
    // Counts the caller into m_busy, waiting out a closing alert in progress.
    void enterSsl();
};
