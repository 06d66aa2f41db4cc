#pragma once
// The per-base record of a component: every transaction is sent from a base found
// through its allocation. With a TURN server configured it also obtains and keeps a
// relayed transport on that server (Allocate, Refresh, release, reservation tokens);
// without one it is Destroyed from the start and serves only as the base.

#include "common/include/linked_list/linked_list.h"
#include "protocols/ice/ice_allocation_tcp.h"
#include "protocols/ice/ice_channel.h"
#include "protocols/ice/ice_types.h"

#include <atomic>
#include <cstdint>

class ZqTimer;

namespace Stun {
class Message;
}

namespace Ice {

class ComponentImplementation;
class Transaction;

constexpr uint32_t TURN_TEXT_SIZE = 512;
constexpr uint32_t TURN_DEFAULT_LIFETIME_SECONDS = 600;
constexpr uint32_t TURN_REFRESH_RETRY_MS = 50;

struct AllocationCandidates
{
    IpAddress base_address;
    uint16_t base_port;
};

class Allocation
{
public:
    // Null (and nothing left behind) when memory or a timer is refused.
    static Allocation* Create(ComponentImplementation* component, const ComponentHostCandidateConfiguration* entry);
    void destroy();

    bool usesTurnServer() const { return m_config.turn_port != 0 && ipAddressIsValid(&m_config.turn_address); }
    bool isTcpTransport() const;
    bool isMsEdgeServer() const { return m_config.ms_edge_server; }
    // True when the transport is the TURN server this allocation talks to now.
    bool isServer(const IpAddress* address, uint16_t port) const
    {
        return port == m_server_port && ipAddressesEqual(address, &m_server_address);
    }

    // Start of the TURN work: waits for the other component, or sends the first Allocate.
    void start();
    bool sendCreateMessage(bool withCredentials);
    void refresh();
    void refreshTimer();
    // Gives the allocation up; true when the release left or nothing needed sending.
    bool sendDestroyMessage();
    void handleCreateResponse(const Stun::Message* response, const Transaction* transaction);
    void handleRefreshResponse(const Stun::Message* response, const Transaction* transaction);
    void handleSendRequestResponse(const Stun::Message* response, const Transaction* transaction);
    void handleSetActiveDestinationResponse(const Stun::Message* response, const Transaction* transaction,
                                            const IpAddress* remote, uint16_t remotePort);
    void setState(TurnAllocationState state);
    void setWaitingForReservationToken() { setState(WaitingForReservationToken); }
    bool reservationTokenPending() const { return m_state == WaitingForReservationToken; }
    bool setReservationToken(uint64_t token, const char* realm, uint32_t realmLength, const char* nonce,
                             uint32_t nonceLength);
    void setWaitingForAlternateServer() { setState(WaitingForAlternateServer); }
    bool alternateServerPending() const { return m_state == WaitingForAlternateServer; }
    bool setAlternateServer(const IpAddress* address, uint16_t port);
    // The Allocate went unanswered to its limit: no relay from this server.
    void turnserverUnreachable();
    void handleTimers();
    static void refreshTimerFn(void* argument);
    static void permissionTimerFn(void* argument);
    void getCandidates(AllocationCandidates* out) const;
    // Stores a REALM or NONCE value of a response; false (with the trace) when absent or too large.
    bool storeText(const Stun::Message* response, bool realm, const char* context);
    // Long-term credential key of the server in use; false when a credential is missing.
    bool longTermKey(uint8_t* key, uint32_t* length, bool* classic, uint32_t method) const;
    bool hasRealmAndNonce() const { return m_realm_length != 0 && m_nonce_length != 0; }
    uint32_t lifetimeToRequest() const;

    // Channels (ice_turn_channels.cpp).
    Channel* createChannel(const IpAddress* peer, uint16_t port);
    Channel* findChannel(const IpAddress* peer, uint16_t port) const;
    Channel* findChannelByNumber(uint16_t number) const;
    Channel* findChannelByTransaction(const Transaction* transaction) const;
    // The channel to the peer, made and bound when there is none; null when neither works.
    Channel* findOrBindChannel(const IpAddress* peer, uint16_t port);
    void refreshChannelPermissions();
    void handleChannelBindResponse(const Stun::Message* response, const Transaction* transaction);
    void handleCreatePermissionResponse(const Stun::Message* response, const Transaction* transaction);
    void destroyChannels();

    // TCP connections (ice_turn_tcp.cpp).
    AllocationTcpState* createTcpStateCommon(const IpAddress* server, uint16_t port);
    AllocationTcpState* createIncomingTcpState(const IpAddress* remote, uint16_t port, uint32_t* id);
    AllocationTcpState* createTcpStatePeer(const IpAddress* server, uint16_t serverPort, const IpAddress* peer,
                                           uint16_t peerPort);
    AllocationTcpState* findOrCreateTcpState(const IpAddress* server, uint16_t port);
    AllocationTcpState* findTcpState(const IpAddress* server, uint16_t port) const;
    AllocationTcpState* findTcpStateById(uint32_t id) const;
    AllocationTcpState* findTcpStateByPeerAddress(const IpAddress* peer, uint16_t port) const;
    AllocationTcpState* findTcpStateByPeerAddress(const IpAddress* peer) const;
    void closeAllTcpConnections(AllocationTcpState* except);
    void destroyTcpStates();
    void handleConnectionAttemptIndication(const Stun::Message* message, const IpAddress* source, uint16_t sourcePort);

    ComponentImplementation* m_component;
    IpAddress m_base_address;
    uint16_t m_base_port;
    ComponentHostCandidateConfiguration m_config;
    LinkedListLink<Allocation> m_link{this};
    LinkedListLink<Allocation> m_expired_link{this};
    TurnAllocationState m_state = Idle;
    IpAddress m_server_address;
    uint16_t m_server_port;
    ZqTimer* m_refresh_timer = nullptr;
    std::atomic<bool> m_refresh_expired{false};
    uint64_t m_first_allocate_time = 0;
    uint64_t m_last_allocate_response = 0;
    uint64_t m_last_allocate_error = 0;
    uint64_t m_stale_nonce_retry = 0;
    uint64_t m_last_refresh_sent = 0;
    uint64_t m_last_refresh_response = 0;
    uint64_t m_last_refresh_success = 0;
    uint64_t m_last_refresh_error = 0;
    uint64_t m_set_active_destination_sent = 0;
    uint64_t m_set_active_destination_succeeded = 0;
    uint64_t m_set_active_destination_failed = 0;
    uint16_t m_last_allocate_error_code = 0;
    ZqTimer* m_permission_timer = nullptr;
    std::atomic<bool> m_permission_expired{false};
    bool m_lifetime_known = false;
    uint32_t m_lifetime = 0;
    bool m_reservation_token_known = false;
    uint64_t m_reservation_token = 0;
    bool m_allocate_pending = false;
    uint8_t m_allocate_id[16] = {};
    bool m_refresh_pending = false;
    uint8_t m_refresh_id[16] = {};
    char m_realm[TURN_TEXT_SIZE] = {};
    uint32_t m_realm_length = 0;
    char m_nonce[TURN_TEXT_SIZE] = {};
    uint32_t m_nonce_length = 0;
    bool m_relayed_valid = false;
    IpAddress m_relayed_address{};
    uint16_t m_relayed_port = 0;
    bool m_mapped_valid = false;
    IpAddress m_mapped_address{};
    uint16_t m_mapped_port = 0;
    bool m_ms_connection_id_valid = false;
    uint8_t m_ms_connection_id[20] = {};
    uint32_t m_ms_sequence = 1;
    bool m_ms_bandwidth_valid = false;
    uint32_t m_ms_bandwidth = 0;
    LinkedList<Channel> m_channels;
    LinkedList<AllocationTcpState> m_tcp_states;
    uint16_t m_next_channel = CHANNEL_FIRST;

private:
    Allocation(ComponentImplementation* component, const ComponentHostCandidateConfiguration* entry);
    ~Allocation() = default;
    void armRefreshTimer();
    void queueTimer(std::atomic<bool>* mark);
    void handleCreateErrorInitial(const Stun::Message* response);
    void handleCreateErrorCredential(const Stun::Message* response);
    void handleCreateSuccess(const Stun::Message* response);
    bool moveToServer(const IpAddress* address, uint16_t port);
};

} // namespace Ice
