/*
 * Holds the whole state of one ICE component together with the entry points that feed it. Network
 * and TCP callbacks arrive through the Component overrides, and parsed STUN goes to the dispatch
 * methods, which drive candidate pairs, checks and TURN transactions. Timer work crosses threads
 * through the pending lists, which are guarded by ice_list_mutex, and through two atomic flags;
 * handleTimeout drains all of them later. A candidate pair can sit on m_all_pairs, m_check_list,
 * m_triggered_queue and m_valid_list at once, because each list reaches it through its own link
 * member of CandidatePair.
 */
#pragma once
// One ICE component of an agent (RTP 1 or RTCP 2): its bases, local and remote
// candidates, candidate pairs with their checks, transactions and timer work. Entry
// points of Ice::Component take the agent lock; the agent calls the rest with it held.

#include "common/include/linked_list/linked_list.h"
#include "protocols/ice/ice_allocation.h"
#include "protocols/ice/ice_candidate_pair.h"
#include "protocols/ice/ice_dns_helper.h"
#include "protocols/ice/ice_interfaces.h"
#include "protocols/ice/ice_transaction.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

class ZqTimer;

namespace Ice {

class Agent;

constexpr uint32_t CHECK_PACING_MS = 20;
constexpr uint32_t CHECK_IN_PROGRESS_LIMIT_MS = 30000;
// Sets the capacity of m_recent_ids. handleResponse uses these remembered ids to drop a late
// answer to a destroyed transaction quietly instead of logging it as an unknown id.
constexpr uint32_t RECENT_TRANSACTION_IDS = 10;

// Selects which TURN message createTurnRequest and generateTurnMessage build for an allocation.
enum TurnRequest : uint32_t
{
    TurnInitialAllocate = 0,
    TurnCredentialAllocate = 1,
    TurnRefresh = 2,
    TurnRelease = 3,
};

class ComponentImplementation : public Component
{
public:
    // This is the only way to build a component, because the constructor and destructor are
    // private. owner may be null, and every callback to it in the dispatch code checks m_owner
    // first.
    static ComponentImplementation* Create(Agent* agent, const ComponentConfiguration* configuration,
                                           ComponentOwner* owner);

    // Ice::Component.
    void deregister() override;
    void reconfigureHostCandidates(const ComponentHostConfiguration* configuration) override;
    void dataReceived(const uint8_t* data, uint32_t length, const IpAddress* local, uint16_t localPort,
                      const IpAddress* remote, uint16_t remotePort) override;
    void channelDataReceived(const uint8_t* data, uint32_t length, const IpAddress* local, uint16_t localPort,
                             const IpAddress* remote, uint16_t remotePort, uint16_t channelNumber) override;
    bool tcpIncomingConnection(const IpAddress* local, uint16_t localPort, const IpAddress* remote,
                               uint16_t remotePort, uint32_t* connectionId) override;
    void tcpOutgoingConnectionStatus(uint32_t id, bool connected) override;
    void tcpConnectionClosed(uint32_t id) override;
    void tcpDataReceived(uint32_t id, const IpAddress* local, uint16_t localPort, const uint8_t* data,
                         uint32_t length) override;
    void configureRemoteCandidates(const IceCandidate* list, uint32_t count, bool* significantChange) override;
    bool confirmRemoteCandidates(const IceCandidate* list, uint32_t count) override;
    bool bindRemoteAddress(const IpAddress* base, const IpAddress* remote, uint16_t remotePort) override;
    uint32_t enumerateBoundAddresses(const IpAddress* base, ComponentBoundAddressVisitor* visitor) override;
    bool getResolvedTurnserverAddress(IpAddress* out) override;
    uint32_t getLocalCandidates(IceCandidate* out, uint32_t max) override;
    uint32_t getRemoteCandidates(IceCandidate* out, uint32_t max) override;
    uint64_t getLastKeepaliveReceivedTime() override;
    bool setActiveDestination(const IpAddress* base, uint16_t basePort, const IpAddress* destination,
                              uint16_t destinationPort) override;

    // Gathering and bases (agent lock held).
    void activate();
    void createAllocations();
    // Hands the resolved TURN addresses (or none) to the host entries, then creates the allocations.
    void createAllocationsAfterTurnserverResolution(bool resolved);
    void handleDnsCompletion();
    // Looks up an allocation by a local address and port. Dispatch passes either the address a
    // packet arrived on or a transaction's m_local, and treats a null result as a packet or
    // transaction with no allocation behind it.
    Allocation* findAllocation(const IpAddress* address, uint16_t port) const;
    int32_t allocationIndex(const Allocation* allocation) const;
    uint32_t getExtendedLocalIceCandidates(ExtendedIceCandidate* out, uint32_t max);
    uint32_t computeFoundation(const Allocation* allocation, uint32_t type) const;
    void fillCandidate(ExtendedIceCandidate* out, const Allocation* allocation, uint32_t type,
                       const IpAddress* address, uint16_t port, const IpAddress* related, uint16_t relatedPort);
    uint32_t retrieveAllocationState(AllocationState* out, uint32_t max) const;
    bool anyAllocationsFailedToGetRelayCandidates() const;
    bool disconnected() const;
    void disconnect();
    bool turnserverUnreachable();
    // Every allocation drops its channels (the remote side is gone).
    void destroyAllocationChannels();

    // Sending (transactions).
    bool sendData(const uint8_t* data, uint32_t length, const IpAddress* from, uint16_t fromPort,
                  const IpAddress* to, uint16_t toPort);
    bool sendTcpData(const uint8_t* data, uint32_t length, uint32_t connectionId, bool turnRequest);
    // Post-increments from 1, so the first call returns 1 and the next returns 2; ids rise until
    // the 32-bit counter wraps.
    uint32_t tcpAllocateUniqueId() { return m_next_tcp_connection_id++; }
    AllocationTcpState* findTcpStateById(uint32_t id) const;
    Transaction* createConnectionBindRequest(Allocation* allocation, uint32_t connectionId, const IpAddress* server,
                                             uint16_t serverPort, const IpAddress* peer, uint16_t peerPort);

    // Transactions.
    Transaction* createTransaction();
    Transaction* createConnectivityCheck(CandidatePair* pair);
    bool respondToConnectivityCheck(const Stun::Message* request, const IpAddress* local, uint16_t localPort,
                                    const IpAddress* remote, uint16_t remotePort, CandidatePair* pair,
                                    Channel* channel = nullptr);
    bool roleConflictRefuses(const Stun::Message* request);
    bool respondWithError(const Stun::Message* request, uint16_t code, const IpAddress* local, uint16_t localPort,
                          const IpAddress* remote, uint16_t remotePort);
    // Through a channel (number not 0) the indication travels in a ChannelData frame.
    Transaction* createBindingIndicationKeepalive(const IpAddress* destination, uint16_t port, uint16_t channel = 0);
    bool generateConnectivityCheck(Transaction* transaction, CandidatePair* pair, bool newId);
    // TURN requests to the allocation's server, from its base; returned unsent.
    Transaction* createTurnRequest(Allocation* allocation, TurnRequest kind);
    bool generateTurnMessage(Transaction* transaction, Allocation* allocation, TurnRequest kind, bool msTurn);
    bool generateMessageIntegrity(Transaction* transaction, const Allocation* allocation);
    Transaction* createChannelBind(Channel* channel);
    Transaction* createSetActiveDestination(Allocation* allocation, const IpAddress* target, uint16_t targetPort);
    bool setActiveDestinationForChannel(const IpAddress* base, uint16_t basePort, uint16_t channelNumber);
    Transaction* createSendRequest(Channel* channel, const uint8_t* data, uint32_t length);
    bool generateSendRequest(Stun::Message* m, Transaction* keyHolder, Allocation* allocation, const IpAddress* peer,
                             uint16_t peerPort, const uint8_t* data, uint32_t length, bool tcpFraming);
    void handleTurnResponse(const Stun::Message* message, Transaction* transaction, const IpAddress* remote,
                            uint16_t remotePort);
    bool generateConnectivityCheckResponse(Transaction* transaction, const Stun::Message* request,
                                           const IpAddress* remote, uint16_t port, CandidatePair* pair,
                                           Channel* channel = nullptr);
    Transaction* getTransactionByMessage(const Stun::Message* message) const;
    // Checks id against the ids kept in m_recent_ids. A match only suppresses the
    // unknown-transaction log in handleResponse; the message is dropped either way.
    bool isRecentlyDestroyedTransactionId(const uint8_t id[16]) const;
    void recordDestroyedTransactionId(const uint8_t id[16]);

    // Pairs and checks.
    CandidatePair* createCandidatePair(const ExtendedIceCandidate* local, const IceCandidate* remote,
                                       const char* file, uint32_t line);
    // The pointer-to-member chooses which of the pair's links threads it into list, so this one
    // routine orders any of the four pair lists by priority.
    void insertByPriority(CandidatePair* pair, LinkedList<CandidatePair>* list,
                          LinkedListLink<CandidatePair> CandidatePair::*link);
    void addPairToCandidateCheckList(CandidatePair* pair);
    void ensureCandidateOnValidList(CandidatePair* pair);
    void refreshCandidatePairs();
    void refreshNominatedPair();
    void performChecks();
    bool performTriggeredCheck();
    void setCheckTimer();
    // Static so that it can serve as a plain function-pointer timer callback that takes one
    // untyped argument.
    static void checkTimerFn(void* argument);
    void checkForCandidateExhaustion();
    CandidatePair* findCandidatePair(const IceCandidate* local, const IceCandidate* remote) const;
    CandidatePair* findCandidatePair(const Transaction* transaction) const;
    // channel is non-null only when the request came through a TURN channel, or through a data
    // indication whose peer has a channel. In that case remote is the channel's peer, not the TURN
    // server.
    void handleStunBindingRequest(const Stun::Message* message, const IpAddress* local, uint16_t localPort,
                                  const IpAddress* remote, uint16_t remotePort,
                                  Channel* channel = nullptr);
    bool handleStunBindingResponse(const Stun::Message* message, Transaction* transaction, const IpAddress* local,
                                   uint16_t localPort, const IpAddress* source, uint16_t sourcePort);
    void nominatePair(CandidatePair* pair, const Stun::Message* response, const char* file, uint32_t line);
    void logValidCandidates(const char* prefix);
    void destroyPair(CandidatePair* pair);

    // Dispatch and timer work.
    void handleValidatedMessage(const Stun::Message* message, const IpAddress* local, uint16_t localPort,
                                const IpAddress* remote, uint16_t remotePort,
                                Channel* channel = nullptr);
    void handleResponse(const Stun::Message* message, const IpAddress* local, uint16_t localPort,
                        const IpAddress* remote, uint16_t remotePort);
    void handleIndication(const Stun::Message* message, const IpAddress* local, uint16_t localPort,
                          const IpAddress* remote, uint16_t remotePort);
    void handleDataIndication(const Stun::Message* message, const IpAddress* local, uint16_t localPort,
                              const IpAddress* source, uint16_t sourcePort);
    void handleBindingIndication();
    void handleConnectionBindResponse(const Stun::Message* message);
    // stats is an Agent::HandleTimeoutStats in disguise. The body casts it back and bumps one
    // counter per refreshed allocation, check pass and drained transaction.
    void handleTimeout(void* stats);
    // Queue this component with a fired timer for the time-out thread (ice_list_mutex held).
    void queueLocked();

    void traceMessage(const char* format, ...);
    void debugMessage(const char* format, ...);
    const char* getTracingName() const;

    uint32_t m_component_id = 0;
    Agent* m_agent;
    // Both links are built around this, so the component can be on the agent's list and on the
    // pending list at the same time.
    LinkedListLink<ComponentImplementation> m_agent_link{this};
    LinkedListLink<ComponentImplementation> m_pending_link{this}; // under ice_list_mutex
    ComponentOwner* m_owner;
    ComponentConfiguration m_configuration;
    LinkedList<Allocation> m_allocations;
    // Entries here and in m_pending_transactions are added under ice_list_mutex. handleTimeout
    // pops them one at a time and releases the list lock before handling each one.
    LinkedList<Allocation> m_pending_allocations; // under ice_list_mutex
    uint64_t m_candidate_setup_refresh_time = 0;
    uint32_t m_next_tcp_connection_id = 1;
    bool m_reserves_relay_pair = false;
    bool m_asks_alternate_server = false;
    uint32_t m_next_transaction_number = 1;
    LinkedList<Transaction> m_transactions;
    LinkedList<Transaction> m_pending_transactions; // under ice_list_mutex
    uint8_t m_recent_ids[RECENT_TRANSACTION_IDS][16] = {};
    uint32_t m_recent_id_count = 0;
    ComponentImplementationDnsResolutionHelper m_dns{this};
    // handleTimeout consumes this with exchange(false). However many times it is set before the
    // time-out thread looks, handleDnsCompletion runs only once.
    std::atomic<bool> m_dns_finished{false};
    IpAddress m_turn_ipv4{};
    IpAddress m_turn_ipv6{};
    bool m_remote_configured = false;
    LinkedList<CandidatePair> m_all_pairs;
    LinkedList<CandidatePair> m_check_list;
    LinkedList<CandidatePair> m_triggered_queue;
    LinkedList<CandidatePair> m_valid_list;
    CandidatePair* m_selected_pair = nullptr;
    ZqTimer* m_check_timer = nullptr;
    // Atomic like m_dns_finished, and consumed the same way by handleTimeout before each
    // performChecks pass.
    std::atomic<bool> m_check_timer_fired{false};
    bool m_candidates_exhausted = false;
    uint32_t m_remote_count = 0;
    // Only the first m_remote_count entries hold remote candidates; the fixed array caps them at
    // MAX_CANDIDATES.
    IceCandidate m_remote[MAX_CANDIDATES];
    // handleBindingIndication stamps this with zq_timer_now(); it starts at 0 from construction.
    uint64_t m_last_keepalive_received = 0;
    uint64_t m_last_keepalive_response_received = 0;
    uint32_t m_slow_sends = 0;
    uint32_t m_slow_send_divisor = 1;
    uint64_t m_slow_send_max = 0;

private:
    ComponentImplementation(Agent* agent, const ComponentConfiguration* configuration, ComponentOwner* owner);
    ~ComponentImplementation() override = default;
    void destroy();
    void vmessage(bool debug, const char* format, va_list arguments);
    bool peerReflexiveLocal(CandidatePair* checked, const IpAddress* mapped, uint16_t mappedPort,
                            const Stun::Message* response, const IpAddress* source, uint16_t sourcePort,
                            const Transaction* transaction);
};

// Offset of transmission n (1-based) of a check from its first: 0, 50, 200, 550 ... ms.
uint64_t checkTransmissionOffset(uint32_t n);

} // namespace Ice
