#pragma once
// A local and a remote candidate checked together (RFC 5245), with its priority, state,
// nomination flags and the check in flight. Kept on the component's lists.

#include "common/include/linked_list/linked_list.h"
#include "protocols/ice/ice_types.h"

#include <cstdint>

namespace Ice {

class ComponentImplementation;
class Transaction;

struct CandidatePair
{
    static CandidatePair* Create(ComponentImplementation* component, const ExtendedIceCandidate* local,
                                 const IceCandidate* remote, const char* file, uint32_t line);
    void destroy();
    void generatePairPriority();
    bool equals(const CandidatePair* other, bool types) const;
    bool equals(const IceCandidate* local, const IceCandidate* remote, bool types) const;
    void prunedOther(const CandidatePair* other);
    void setStateWrapped(CandidatePairState state, uint32_t line);
    void setChannelNumber(uint16_t channel)
    {
        m_channel_number = channel;
        m_channel_in_use = channel != 0;
    }
    void setTcpConnectionId(uint32_t id) { m_tcp_connection_id = id; }
    // True with a check in flight already; else creates and sends one.
    bool sendIceConnectivityCheckMessage();
    // Leaves the check list or the triggered queue.
    void leaveCheckQueues() { m_check_link.remove(); }
    bool onValidList() const { return m_valid_link.getList() != nullptr; }

    ComponentImplementation* m_component;
    ExtendedIceCandidate m_local;
    IceCandidate m_remote;
    LinkedListLink<CandidatePair> m_all_link{this};
    LinkedListLink<CandidatePair> m_check_link{this}; // check list or triggered queue
    LinkedListLink<CandidatePair> m_valid_link{this};
    uint64_t m_priority = 0;
    bool m_nominated = false;
    bool m_nomination_answered = false;
    bool m_nomination_sent = false;
    CandidatePairState m_state = Frozen;
    Transaction* m_transaction = nullptr;
    bool m_channel_in_use = false;
    uint16_t m_channel_number = 0;
    uint64_t m_last_keepalive_sent = 0;
    uint64_t m_keepalive_failure = 0;
    uint64_t m_first_succeeded = 0;
    uint64_t m_check_creation = 0;
    uint64_t m_check_attempted = 0;
    uint64_t m_check_sent = 0;
    uint64_t m_lastCheckSuccessResponseTimestamp = 0;
    uint64_t m_check_error_response = 0;
    int32_t m_last_error_code = -1;
    uint64_t m_round_trip = 0;
    bool m_google = false;
    IpAddress m_base_address;
    uint16_t m_base_port;
    char m_created_file[128];
    uint32_t m_created_line;
    bool m_pruned = false;
    IceCandidate m_pruned_local{};
    IceCandidate m_pruned_remote{};
    uint64_t m_pruned_priority = 0;
    uint32_t m_tcp_connection_id = 0;

private:
    CandidatePair(ComponentImplementation* component, const ExtendedIceCandidate* local, const IceCandidate* remote,
                  const char* file, uint32_t line);
    ~CandidatePair() = default;
};

// The RFC 5245 pair priority from the two candidate priorities.
uint64_t pairPriority(uint32_t controlling, uint32_t controlled);

} // namespace Ice
