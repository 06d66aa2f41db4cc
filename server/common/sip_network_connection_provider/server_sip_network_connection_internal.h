/*
 * Declares the internal types of a pooled SIP connection layer over asynchronous TCP and TLS
 * sockets. The provider owns two free lists: a fixed table of ServerSipConnection entries and a
 * set of fixed-size transmit buffers. Each sub-provider, one per component added, takes entries
 * from the provider's free list for outgoing and incoming connections and keeps them on its own
 * m_connections. Each connection in use owns a ServerSipConnectionAsync whose socket callbacks
 * fill per-kind outcome slots. Each sub-provider's pending thread drains its m_pending_connections
 * and calls performDeferredProcessing on each entry, following the lock order written out in
 * ServerSipNetworkConnectionProvider::Create.
 */
#pragma once
// The provider, its sub-providers and the pooled connection share this header.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "common/include/linked_list/linked_list.h"
#include "common/ip_address/ip_address.h"
#include "common/network_socket_async/async_socket.h"
#include "protocols/sip/sip_stack/rate_limited_log.h"
#include "server/common/sip_logger/server_sip_traffic_tracer.h"
#include "server/common/sip_network_connection_provider/server_sip_network_connection_provider.h"

class ZqMutex;
typedef struct ZqNativeSemaphoreImplementation ZqNativeSemaphore;

class ServerSipNetworkConnectionProviderImplementation;
class ServerSipNetworkConnectionSubProvider;
class ServerSipConnection;

// One pooled transmit block: m_bytes holds m_size bytes allocated once when the provider is
// created and never freed. The same m_link places it either on the provider's
// m_tx_buffer_free_list or on a connection's m_tx_buffers. takeTxBuffer zeroes m_acknowledged and
// m_filled each time it hands the block out.
struct ServerSipNetworkConnectionTxBuffer
{
    ServerSipNetworkConnectionTxBuffer() : m_link(this) {}
    LinkedListLink<ServerSipNetworkConnectionTxBuffer> m_link;
    uint8_t* m_bytes = nullptr;
    uint32_t m_size = 0;
    uint32_t m_acknowledged = 0;
    uint32_t m_filled = 0;
};

// Stored in ServerSipConnection::m_state as a plain uint32_t and printed as a number by
// writeNetworkBuffersInfo, so these values are what that log shows. Entries on the free list are
// Idle; createConnection sets Connecting and newIncomingConnectionState sets Accepting.
enum ServerSipConnectionState : uint32_t
{
    ServerSipConnectionState_Idle = 0,
    ServerSipConnectionState_Active = 1,
    ServerSipConnectionState_Accepting = 2,
    ServerSipConnectionState_IncomingHandshake = 3,
    ServerSipConnectionState_OutgoingHandshake = 4,
    ServerSipConnectionState_Connecting = 5,
    ServerSipConnectionState_ShuttingDown = 6,
};

// Records every socket outcome on the service thread and queues its connection.
class ServerSipConnectionAsync : public async_network::AsyncSocketState
{
public:
    static boost::shared_ptr<ServerSipConnectionAsync> Create(ServerSipConnection* connection, LoggingInterface* logger);
    ServerSipConnectionAsync(ServerSipConnection* connection, LoggingInterface* logger);
    ~ServerSipConnectionAsync() override;

    void timer_cb(async_network::AsyncSocketPtr socket, int code) override;
    void connect_cb(async_network::AsyncSocketPtr socket, int code, const std::string& message) override;
    bool verify_cb(bool preverified, boost::asio::ssl::verify_context& context) override;
    void handshake_cb(async_network::AsyncSocketPtr socket, int code, const std::string& message) override;
    void accept_cb(async_network::AsyncSocketPtr socket, int code) override;
    void read_cb(async_network::AsyncSocketPtr socket, int code, const void* data, size_t count) override;
    void write_cb(async_network::AsyncSocketPtr socket, int code, size_t count) override;
    void shutdown_cb(async_network::AsyncSocketPtr socket, int code) override;

    // Detaches from the connection and closes the socket.
    void Release();
    async_network::AsyncSocketPtr socket();
    void setSocket(const async_network::AsyncSocketPtr& socket);

    // One slot per callback kind, read by the matching ServerSipConnection handle method during
    // deferred processing. TextOutcome adds a fixed 32-byte message, ReadOutcome the received
    // bytes and WriteOutcome the count written.
    struct Outcome
    {
        uint8_t pending = 0;
        int code = 0;
    };
    struct TextOutcome : Outcome
    {
        char text[32] = {};
    };
    struct ReadOutcome : Outcome
    {
        const void* data = nullptr;
        size_t length = 0;
    };
    struct WriteOutcome : Outcome
    {
        size_t bytes = 0;
    };

    ServerSipConnection* m_connection;
    LoggingInterface* m_logger;
    // Guards the outcome slots. In the lock order set out in Create it comes after the provider's
    // tx-buffer mutex and before the sub-provider's pending-list mutex, so the pending list may be
    // locked while this is held.
    ZqMutex* m_cb_mutex = nullptr;
    async_network::AsyncSocketPtr m_socket;
    Outcome m_accept;
    TextOutcome m_connect;
    ReadOutcome m_read;
    WriteOutcome m_write;
    Outcome m_shutdown;
    TextOutcome m_handshake;
    // A peer certificate was offered in the handshake and every one of its checks passed.
    uint32_t m_verify_calls = 0;
    bool m_verify_failed = false;

private:
    void recorded(); // with m_cb_mutex held
};

// One entry of the provider's fixed table, built once per index by Create in static memory and
// reused for one connection after another; resetForUse prepares it each time it is taken. The
// header and trailer canaries bracket every field and are put back to their RELEASED values
// whenever setup fails and the entry returns to the free list.
class ServerSipConnection final : public Sip::NetworkConnectionInterface
{
public:
    static constexpr uint32_t SIP_CONNECTION_CANARY_HEADER_VALID = 0xA7349821;
    static constexpr uint32_t SIP_CONNECTION_CANARY_HEADER_RELEASED = 0x715CD319;
    static constexpr uint32_t SIP_CONNECTION_CANARY_TRAILER_VALID = 0x215FE123;
    static constexpr uint32_t SIP_CONNECTION_CANARY_TRAILER_RELEASED = 0x54981543;
    // Size of the inline m_receive_buffer, so an entry needs no separate receive allocation.
    static constexpr uint32_t kReceiveBufferSize = 1000;

    ServerSipConnection(ServerSipNetworkConnectionProviderImplementation* provider, uint32_t index);
    ~ServerSipConnection() override = default;

    bool sendMessage(const char* data, unsigned long length) override;
    void requestDestroy() override;

    void resetForUse();
    void performDeferredProcessing();
    void Release();
    void ensurePending();
    bool tracing() const;
    bool encrypted() const;

    uint32_t m_canary_header = SIP_CONNECTION_CANARY_HEADER_RELEASED;
    ServerSipNetworkConnectionProviderImplementation* const m_provider;
    // Short label used for the connection in trace lines ("connection %s") and in
    // writeNetworkBuffersInfo.
    char m_name[10] = {};
    // Null while the entry is free; set when a sub-provider takes it and cleared again if setup
    // fails.
    ServerSipNetworkConnectionSubProvider* m_sub_provider = nullptr;
    Sip::SipStack* m_sip_stack = nullptr;
    // m_link holds the entry on either the provider's free list or its sub-provider's
    // m_connections. m_pending_link is separate, so the entry can sit on the pending list at the
    // same time.
    LinkedListLink<ServerSipConnection> m_link;
    LinkedListLink<ServerSipConnection> m_pending_link;
    Sip::NetworkConnectionImplementation* m_stack_connection = nullptr;
    boost::shared_ptr<ServerSipConnectionAsync> m_async;
    // Flags kept as bytes; writeNetworkBuffersInfo prints each as 0 or 1, in this order.
    uint8_t m_request_destroy_received = 0;
    uint8_t m_closed_reported = 0;
    uint8_t m_write_failed = 0;
    uint32_t m_state = ServerSipConnectionState_Idle;
    // For an outgoing connection the remote address and port come from the create parameters;
    // writeNetworkBuffersInfo shows them only when the address is valid.
    IpAddress m_remote_address{};
    uint16_t m_remote_port = 0;
    IpAddress m_local_address{};
    uint16_t m_local_port = 0;
    uint8_t m_receive_buffer[kReceiveBufferSize];
    // Transmit blocks taken from the provider's free list; their count is read under the
    // provider's m_tx_buffer_free_list_mutex.
    LinkedList<ServerSipNetworkConnectionTxBuffer> m_tx_buffers;
    ServerSipTrafficTracer m_incoming_tracer;
    ServerSipTrafficTracer m_outgoing_tracer;
    bool m_unexpected_write_ack_logged = false;
    uint32_t m_canary_trailer = SIP_CONNECTION_CANARY_TRAILER_RELEASED;

private:
    void checkCanaries() const;
    // Each handler takes one outcome slot and reports through its out-parameters whether the
    // connection must be torn down and whether another read should be started.
    void handleAccept(const ServerSipConnectionAsync::Outcome& record, bool& teardown, bool& start_reading);
    void handleConnect(const ServerSipConnectionAsync::TextOutcome& record, bool& teardown, bool& start_reading);
    void handleHandshake(const ServerSipConnectionAsync::TextOutcome& record, bool verified, bool& teardown,
                         bool& start_reading);
    void handleShutdown(const ServerSipConnectionAsync::Outcome& record, bool& teardown);
    void handleRead(const ServerSipConnectionAsync::ReadOutcome& record, bool& teardown, bool& start_reading);
    void handleWrite(const ServerSipConnectionAsync::WriteOutcome& record);
    void readFailed(int code);
    // Reads both socket addresses, checks the peer and hands the connection to
    // the stack; false tears it down.
    bool admitIncoming(bool secure, bool verified);
    bool readAddresses(const async_network::AsyncSocketPtr& socket, IpAddress* remote, uint16_t* remote_port,
                       IpAddress* local, uint16_t* local_port) const;
    void releaseTxBuffers();
};

// Created by addComponent, one per component. m_encrypted decides TLS or plain TCP for every
// socket it makes, and each sub-provider has its own async service and pending thread.
class ServerSipNetworkConnectionSubProvider final : public ServerSipNetworkConnectionComponent
{
public:
    ServerSipNetworkConnectionSubProvider(ServerSipNetworkConnectionProviderImplementation* provider, bool encrypted,
                                          boost::shared_ptr<async_network::AsyncService> service);
    ~ServerSipNetworkConnectionSubProvider() override;

    NETWORK_PROVIDER_TYPE getType() const override;
    Sip::NetworkConnectionInterface* createConnection(Sip::NetworkConnectionImplementation* implementation,
                                                      const Sip::NetworkConnectionCreateParameters* parameters) override;
    void newIncomingConnection(Sip::SipStack*) override {}
    boost::shared_ptr<async_network::AsyncSocketState>
    newIncomingConnectionState(Sip::SipStack* stack, const IpAddress* peer = nullptr, uint16_t peerPort = 0) override;

    // Entry point of the sub-provider's pending thread; argument is the sub-provider itself.
    static void pendingThreadMain(void* argument);

    ServerSipNetworkConnectionProviderImplementation* const m_provider;
    LinkedListLink<ServerSipNetworkConnectionSubProvider> m_link;
    const bool m_encrypted;
    boost::shared_ptr<async_network::AsyncService> m_service;
    // Entries in use by this sub-provider, changed and read under the provider's m_call_up_mutex.
    // The destructor requires this list and m_pending_connections to be empty.
    LinkedList<ServerSipConnection> m_connections;
    LinkedList<ServerSipConnection> m_pending_connections;
    // Guards only m_pending_connections and comes last in the lock order. The semaphore starts at
    // zero and is posted to wake the pending thread.
    ZqMutex* m_pending_connection_list_mutex = nullptr;
    ZqNativeSemaphore* m_pending_connection_semaphore = nullptr;
    // The stack whose full table needed room while none of its connections could be
    // closed yet: their accepts still waited for the pending thread (a burst on a busy
    // machine), or they were all within their grace period. The pending thread makes
    // the room once one may go, looking again every kRoomRetryMs while it is owed.
    std::atomic<Sip::SipStack*> m_room_owed{nullptr};
    static constexpr uint32_t kRoomRetryMs = 250;
    // Notes the debt and wakes the pending thread, which then looks again on its own.
    void oweRoom(Sip::SipStack* stack);

private:
    // Outgoing TLS settings; false refuses the connection.
    bool buildTlsSettings(const Sip::NetworkConnectionCreateParameters* parameters, async_network::SSLContext* settings,
                          const char* name);
};

// Constructed by Create in a static block that is never given back; holds the shared pools and the
// list of sub-providers.
class ServerSipNetworkConnectionProviderImplementation final : public ServerSipNetworkConnectionProvider
{
public:
    explicit ServerSipNetworkConnectionProviderImplementation(const ServerSipNetworkConnectionProviderParameters& p)
        : m_parameters(p)
    {
    }
    ~ServerSipNetworkConnectionProviderImplementation() override;

    ServerSipNetworkConnectionComponent* addComponent(bool encrypted,
                                                      boost::shared_ptr<async_network::AsyncService> service) override;
    void configureDscp(const ServerDscpSetting* setting) override;
    void writeNetworkBuffersInfo() override;

    // No entry is free (m_call_up_mutex held).
    bool tableFull() const;
    // Takes the head of the free list (m_call_up_mutex held); null when empty.
    ServerSipConnection* takeFreeConnection();
    // Under m_tx_buffer_free_list_mutex.
    ServerSipNetworkConnectionTxBuffer* takeTxBuffer();
    void returnTxBuffer(ServerSipNetworkConnectionTxBuffer* buffer);
    // "(trace)" messages: only while asynchronous tracing is on.
    void trace(const char* format, ...) const;
    void traceWarning(const char* format, ...) const;
    bool trafficTracing() const;

    ServerSipNetworkConnectionProviderParameters m_parameters;
    // Written under m_mutex by configureDscp; createConnection copies it for each outgoing socket.
    ServerDscpSetting m_dscp;
    ZqMutex* m_mutex = nullptr;
    // Guards the free list of entries and each sub-provider's m_connections.
    ZqMutex* m_call_up_mutex = nullptr;
    LinkedList<ServerSipNetworkConnectionSubProvider> m_sub_providers;
    LinkedList<ServerSipConnection> m_free_connections;
    LinkedList<ServerSipNetworkConnectionTxBuffer> m_tx_buffer_free_list;
    ZqMutex* m_tx_buffer_free_list_mutex = nullptr;
    // Connection-level refusals: one line a second each, with a count of those held back.
    Sip::RateLimitedLog m_limit_log;
    Sip::RateLimitedLog m_handshake_log;
};

// Pass the call site's file and line to the mutex calls on each lock and unlock.
#define ZQ_LOCK(m) zq_mutex_lock((m), __FILE__, __LINE__)
#define ZQ_UNLOCK(m) zq_mutex_unlock((m), __FILE__, __LINE__)
