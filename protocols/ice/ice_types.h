/*
 * Plain records and enums with no pointers: every text or byte field is a fixed array, so a record
 * can be zeroed with memset and copied by value, as tcpIncomingConnection does with
 * ComponentHostCandidateConfiguration. Each array has a count or length field beside it
 * (host_count, count, turn_username_length), and only that prefix holds data. The MAX_ constants
 * bound those arrays, so a count must stay within the matching constant. The enums give every
 * value explicitly, so the numbers stay the same even if the order of the enumerators changes.
 */
#pragma once
// Records exchanged between the ICE agent, its components, the adapter and the session
// description: candidates, credentials, configurations and the completion record.

#include "common/ip_address/ip_address.h"
#include "common/session_description/ice_candidate.h"

#include <cstdint>

// The candidate record is the session description's own (ice_candidate.h): the agent fills and
// reads the same record the SDP parser and writer use.

namespace Ice {

// Sizes NominatedCandidateInformation::entries: its count may hold at most this many entries, one
// per component.
constexpr uint32_t MAX_COMPONENTS_PER_AGENT = 2;
constexpr uint32_t MAX_CANDIDATES = 32;
// Bounds the hosts arrays of both configuration records. host_count and count say how many of the
// leading entries are filled.
constexpr uint32_t MAX_HOST_CANDIDATES = 32;

enum FAILURE_REASON : uint32_t
{
    FAILURE_REASON_RELAY_CANDIDATE_CREATE_TIMEOUT = 0,
    FAILURE_REASON_TURNSERVER_UNREACHABLE = 1,
    FAILURE_REASON_UNKNOWN_USERNAME = 2,
    FAILURE_REASON_HMAC_VERIFICATION_FAILED = 3,
    FAILURE_REASON_AUTHENTICATION_FAILURE = 4,
    FAILURE_REASON_DNS_FAILURE = 5,
    FAILURE_REASON_CANDIDATES_EXHAUSTED = 6,
    FAILURE_REASON_UNKNOWN = 7,
};

enum DISCONNECT_REASON : uint32_t
{
    DISCONNECT_REASON_ALLOCATIONS_RELEASED = 0,
    DISCONNECT_REASON_TIMEOUT = 1,
};

// The value reported for each base through AllocationState.
enum TurnAllocationState : uint32_t
{
    Idle = 0,
    WaitingForReservationToken = 1,
    WaitingForAlternateServer = 2,
    InitialTurnAllocationPending = 3,
    CredentialTurnAllocationPending = 4,
    RefreshTurnAllocationPending = 5,
    DestroyAllocationPending = 6,
    DestroyAllocationSent = 7,
    Destroyed = 8,
};

enum CandidatePairState : uint32_t
{
    Frozen = 0,
    Waiting = 1,
    InProgress = 2,
    Succeeded = 3,
    Failed = 4,
};

struct AgentAttributes
{
    char username_fragment[256];
    char password[256];
};

struct AgentConfiguration
{
    bool initial_role_controlling;
    char software[128];
    bool lync_compatibility_mode;
    bool reservation_token_mode;
    bool turn_over_tcp;
    bool alternate_server_mode;
    bool remote_trust;
    uint32_t candidate_setup_timeout_ms;
    uint32_t ice_complete_signal_delay_ms;
    uint32_t keepalive_check_limit;
    char stream_name[64];
};

// tcpIncomingConnection zeroes one of these and sets only the base, port, transport and an invalid
// TURN address, so every other flag reads false and turn_port reads 0.
struct ComponentHostCandidateConfiguration
{
    IpAddress base_address;
    uint16_t base_port;
    bool vpn;
    bool second_local_preference;
    uint32_t transport; // IceCandidate::CANDIDATE_TRANSPORT
    IpAddress turn_address;
    uint16_t turn_port; // 0: no TURN for this base
    // Raw bytes, not terminated strings: the _length field that follows gives how many bytes are
    // used, up to 128.
    uint8_t turn_username[128];
    uint32_t turn_username_length;
    uint8_t turn_password[128];
    uint32_t turn_password_length;
    bool ms_edge_server;
};

struct ComponentConfiguration
{
    char turn_server_name[128];
    uint16_t component_id;
    uint32_t host_count;
    ComponentHostCandidateConfiguration hosts[MAX_HOST_CANDIDATES];
};

struct ComponentHostConfiguration
{
    uint32_t count;
    ComponentHostCandidateConfiguration hosts[MAX_HOST_CANDIDATES];
};

// A candidate together with the local base it was gathered on, plus the two flags that feed its
// priority.
struct ExtendedIceCandidate
{
    IceCandidate candidate;
    bool vpn;
    bool second_local_preference;
    IpAddress base_address;
    uint16_t base_port;
};

// Inputs to calculateCandidatePriority below. For example, component_id 1 puts 255 in the low
// byte.
struct CandidatePriorityParameters
{
    uint32_t type;
    bool vpn;
    bool second_local_preference;
    uint32_t component_id;
};

struct AllocationState
{
    IpAddress base_address;
    uint16_t base_port;
    TurnAllocationState state;
};

// The pairs channel_in_use/channel_number and tcp_connection_present/tcp_connection_id each come
// as a flag beside its value.
struct NominatedCandidateEntry
{
    uint32_t component_id;
    IpAddress base_address;
    uint16_t base_port;
    uint32_t local_type;
    IpAddress destination_address;
    uint16_t destination_port;
    uint32_t destination_type;
    bool channel_in_use;
    uint16_t channel_number;
    IpAddress peer_address;
    uint16_t peer_port;
    bool tcp_connection_present;
    uint32_t tcp_connection_id;
    uint32_t round_trip_ms;
    uint32_t ms_bandwidth;
    IceCandidate local;
    IceCandidate remote;
};

struct NominatedCandidateInformation
{
    bool controlling;
    uint16_t count;
    NominatedCandidateEntry entries[MAX_COMPONENTS_PER_AGENT];
};

struct DebugConfiguration
{
    bool lifetime_override;
    uint32_t turn_lifetime_seconds;
    uint64_t reserved;
};

struct DebugStats
{
    uint32_t packets_sent;
    uint32_t packets_received;
    uint32_t transactions_created;
    uint32_t transactions_destroyed;
    uint32_t allocations_created;
    uint32_t allocations_destroyed;
};

// Priority of a candidate: type preference << 24 | local preference << 8 | 256 - component.
uint32_t calculateCandidatePriority(const CandidatePriorityParameters* parameters);

} // namespace Ice
