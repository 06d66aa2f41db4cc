#pragma once
// One STUN message an ICE component sends: a check with its retransmissions, a response
// sent once, or an indication. Created by the component's factories, matched to
// responses by message id, handled under the agent lock; only the timer callback runs
// on the timer thread, and it only queues the transaction for the time-out thread.

#include "common/include/linked_list/linked_list.h"
#include "protocols/ice/stun_message_helper.h"

#include <atomic>
#include <cstdint>

class ZqTimer;

namespace Ice {

class Allocation;
class Channel;
class ComponentImplementation;
struct CandidatePair;

constexpr uint32_t TRANSACTION_INITIAL_INTERVAL_MS = 50;
constexpr uint32_t TRANSACTION_SEND_LIMIT = 8;

class Transaction
{
public:
    // One send attempt; final asks that a finished transaction be destroyed at once.
    bool sendData(bool final);
    void finaliseTransactionGeneration(const IpAddress* destination, uint16_t port);
    void setLocalAddress(const IpAddress* address, uint16_t port);
    void getId(uint8_t (*id)[16]) const { m_message.getId(id); }
    bool matchesId(const uint8_t* id) const { return m_message.matchesId(id); }
    void markAsKeepaliveRequest() { m_keepalive = true; }
    void markRecentlyDestroyed();
    void setTimeout(uint64_t expiry_ms);
    bool isTurnserverRequest() const;
    void debugMessage(const char* format, ...);
    void destroy();
    static void timeoutFn(void* argument);

    ComponentImplementation* m_component = nullptr;
    uint32_t m_number = 0;
    LinkedListLink<Transaction> m_link{this};
    LinkedListLink<Transaction> m_expired_link{this}; // under ice_list_mutex
    IpAddress m_destination{};
    uint16_t m_destination_port = 0;
    IpAddress m_local{};
    uint16_t m_local_port = 0;
    IpAddress m_tcp_peer{};
    uint16_t m_tcp_peer_port = 0;
    Stun::Message m_message;
    bool m_finished = false;
    uint8_t m_send_count = 0;
    uint64_t m_last_attempt = 0;
    uint64_t m_first_attempt = 0;
    uint64_t m_last_success = 0;
    ZqTimer* m_timer = nullptr;
    uint32_t m_interval = TRANSACTION_INITIAL_INTERVAL_MS;
    bool m_keepalive = false;
    bool m_release = false;
    // Sent once on its TCP connection: later attempts only count towards the limits.
    bool m_tcp_sent = false;
    // MS-TURN Set Active Destination: the destination the request names.
    IpAddress m_active_destination{};
    uint16_t m_active_destination_port = 0;
    // The long-term key a TURN request was signed with; its response must carry the same.
    bool m_turn_key_valid = false;
    bool m_turn_key_classic = false;
    uint8_t m_turn_key[16] = {};
    uint32_t m_turn_key_length = 0;

private:
    friend class ComponentImplementation;
    Transaction() = default;
    ~Transaction() = default;
    void afterSend(bool sent);
    bool sendInSendRequest(Channel* channel);
    bool sendOnTcp(Allocation* allocation, Channel* channel);
};

// 32 lower-case hex digits.
void transactionIdToString(char* out, uint32_t size, const uint8_t* id);

} // namespace Ice
