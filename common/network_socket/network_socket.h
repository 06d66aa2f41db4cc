#pragma once

// The blocking socket family: one abstract interface with TCP, TLS-over-TCP
// and UDP branches, made by the static functions of NetworkSocket and given
// back with destroy(). A socket is used by one thread at a time, except that
// shutdown() may come from another thread to end a blocked accept or receive.

#include <sys/select.h>

#include <atomic>
#include <cstdint>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/data_structures/zq_bit_array.h"
#include "common/ip_address/ip_address.h"
#include "common/zq_ssl/zq_ssl_checks.h"

class LoggingInterface;
class MemoryAllocator;
class ZqMutex;
class NetworkSocketTcp;
class NetworkSocketTls;
class NetworkSocketUdp;
class NetworkSocketUdpDebug;

class NetworkSocket
{
public:
    virtual uint16_t getPortNumber() const = 0;
    virtual bool getLocalAddress(IpAddress* address) const = 0;
    // Only the TCP and TLS sockets supply it; on any other socket it is a programming error.
    virtual void addToFdSet(fd_set* set, int* max_fd);
    virtual bool isInFdSet(fd_set* set) const;
    virtual void shutdown() = 0;
    // Runs the destructor and gives the memory back.
    virtual void destroy() = 0;
    virtual int send(const uint8_t* data, uint32_t length) = 0;
    virtual int receive(uint8_t* buffer, uint32_t size) = 0;
    virtual bool setNonBlocking();
    virtual bool setSendTimeout(uint32_t ms);
    virtual bool setReceiveTimeout(uint32_t ms);
    virtual int getReceiveBufferSize();
    virtual int getTransmitBufferSize();
    virtual bool setReceiveBufferSize(uint32_t size);
    virtual bool setTransmitBufferSize(uint32_t size);
    virtual int getMtu();
    virtual int ioctl(int request, char* argument);
    virtual int setIPV4dscp(int dscp);
    virtual int setIPV6tclass(int value);
    virtual ~NetworkSocket();

    // Once, before any socket is made.
    static void initialise(MemoryAllocator* allocator, LoggingInterface* logger);
    static void setErrorOutput(bool enabled);
    // Applies to TCP sockets that connect afterwards; all 0 leaves the system's settings.
    static void configureTcpKeepalive(uint32_t count, uint32_t idle, uint32_t interval);
    static void getStats(uint32_t* created, uint32_t* destroyed);
    static int lastErrorCode();
    // EAGAIN or EINTR.
    static bool lastErrorTemporary();

    // A stream socket bound to the address and port (0: any port).
    static NetworkSocketTcp* createTcp(unsigned long port, const IpAddress* address);
    // The same as a TLS socket whose client handshakes use context (null: the default one).
    static NetworkSocketTls* createTls(unsigned long port, const IpAddress* address, SSL_CTX* context);
    // Takes over a connected TCP socket and runs the client handshake at once.
    static NetworkSocketTls* createTls(NetworkSocketTcp* tcp, SSL_CTX* context);
    // A stream socket tied to a network device and bound to the family's wildcard address.
    static NetworkSocketTcp* createTcp(unsigned long port, const char* device, IpAddress::IP_ADDRESS_TYPE type);

    static bool s_error_logging_enabled;
    // UDP branch: defined by the UDP units of this folder.
    static bool s_udp_v6_only_off;

    // UDP sockets and tracked port pairs (network_socket_udp*).
    static NetworkSocketUdp* createUdp(unsigned long port, const IpAddress* address);
    static NetworkSocketUdp* createUdp(unsigned long port, const char* device, IpAddress::IP_ADDRESS_TYPE type);
    // An untracked even/odd pair on system-chosen ports.
    static bool createUdpPair(NetworkSocketUdp** rtp, NetworkSocketUdp** rtcp, const IpAddress* address);
    static void configureUdpPairTrackedRange(uint32_t first, uint32_t last, bool random_start, uint32_t range_id);
    // An even RTP port and the odd RTCP port above it from a tracked range; false when none is free.
    static bool createUdpPairTracked(NetworkSocketUdp** rtp, NetworkSocketUdp** rtcp, const IpAddress* address,
                                     uint32_t range_id);
    static NetworkSocketUdp* createUdpTracked(const IpAddress* address, uint32_t range_id);
    static void setUdpV6OnlyOff(bool off);
    static NetworkSocketUdpDebug* createUdpDebug(NetworkSocketUdp* socket);
};

class NetworkSocketTcp : public NetworkSocket
{
public:
    virtual bool connect(const IpAddress* address, uint16_t port) = 0;
    virtual bool listen(uint32_t backlog) = 0;
    virtual NetworkSocketTcp* accept(IpAddress* remote, uint16_t* remote_port) = 0;
    virtual int getFd() const = 0;
};

class NetworkSocketTls : public NetworkSocketTcp
{
public:
    virtual SSL* ssl() const = 0;
    // A name written as host:port sends only the host; used at the next handshake.
    virtual bool set_sni(const char* name) = 0;
    virtual int validateRemoteHostname(const char* name, bool xmpp) = 0;
    virtual Ssl::certificateStatus peerCertificateStatus() = 0;
    // A new reference for the caller.
    virtual X509* getPeerCertificate() = 0;
    virtual STACK_OF(X509) * getPeerCertificateChain() = 0;
    virtual void debug(bool enabled) = 0;
};

// Socket-layer state.
extern MemoryAllocator* network_socket_memory_allocator;
extern LoggingInterface* network_socket_logging_interface;
extern std::atomic<uint32_t> network_socket_num_created;
extern std::atomic<uint32_t> network_socket_num_destroyed;
extern uint32_t network_socket_tcp_keepalive_count;
extern uint32_t network_socket_tcp_keepalive_idle;
extern uint32_t network_socket_tcp_keepalive_interval;
extern ZqMutex* network_socket_configuration_mutex;
// Tracked UDP ports: one bit per port number, guarded by the port-usage mutex.
extern ZqMutex* network_socket_udp_port_usage_mutex;
extern zq_bit_array_t network_socket_udp_port_usage;

// Limits on the TLS handshake (connect and accept) and on sending the closing
// alert, so that one silent peer cannot hold a thread for ever.
extern uint32_t network_socket_tls_handshake_timeout_ms;
extern uint32_t network_socket_tls_close_timeout_ms;
