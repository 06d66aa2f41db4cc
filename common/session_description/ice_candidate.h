#pragma once

// One ICE candidate as carried in SDP. The ICE agents fill and read the same
// record. The component is not stored: it is given by the array holding it.

#include "common/ip_address/ip_address.h"

#include <cstdint>

struct IceCandidate
{
    enum CANDIDATE_TYPE : uint32_t
    {
        CANDIDATE_TYPE_HOST = 0,
        CANDIDATE_TYPE_SRFLX = 1,
        CANDIDATE_TYPE_PRFLX = 2,
        CANDIDATE_TYPE_RELAY = 3,
    };

    // Values of `transport`.
    enum CANDIDATE_TRANSPORT : uint32_t
    {
        CANDIDATE_TRANSPORT_UDP = 0,
        CANDIDATE_TRANSPORT_TCP = 1,
        CANDIDATE_TRANSPORT_TCP_PASSIVE = 2,
        CANDIDATE_TRANSPORT_TCP_ACTIVE = 3,
    };

    char foundation[33];
    uint32_t priority;
    CANDIDATE_TYPE type;
    uint32_t transport;
    // A ".local" name is kept as the invalid address.
    IpAddress address;
    uint16_t port;
    IpAddress relatedAddress;
    uint16_t relatedPort;  // 0 = absent
    uint32_t generation;
    bool hasGeneration;
};
