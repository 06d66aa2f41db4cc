#pragma once
// First-byte classification of datagrams that share one media port: RTP, RTCP,
// STUN, TURN ChannelData, DTLS and FEC. Every test reads only the leading bytes
// and the length; none validates a whole packet, and none allocates.

#include <cstdint>

class PacketAnalyser
{
public:
    struct StunChannelData
    {
        bool truncated = false;        // shorter than the length field claims
        uint32_t header_length = 0;    // always 4
        uint32_t payload_length = 0;   // 0 when truncated
        uint16_t channel = 0;
    };

    static bool isRtp(const uint8_t* data, uint32_t length);
    static bool isRtcp(const uint8_t* data, uint32_t length);
    static bool isDtls(const uint8_t* data, uint32_t length);
    static bool isStun(const uint8_t* data, uint32_t length);
    static bool isFec(const uint8_t* data, uint32_t length);
    static bool isTpkt(const uint8_t* data, uint32_t length);

    static bool isStunChannelData(const uint8_t* data, uint32_t length, StunChannelData* result);

    // Fixed header, CSRCs and extension block; 0 when they do not fit.
    static uint32_t rtpHeaderLength(const uint8_t* data, uint32_t length);
    // Value length of header-extension element `id` (one- or two-byte form), copying at
    // most buffer_size bytes of it; -1 when not found.
    static int32_t rtpHeaderExtensionPresent(const uint8_t* data, uint32_t length, uint32_t id, uint8_t* buffer,
                                             uint32_t buffer_size);
    static bool getFecMultiplexId(uint32_t* result, const uint8_t* data, uint32_t length);
    // Callers test isTpkt first: the length is not consulted.
    static uint16_t tpktHeaderLength(const uint8_t* data, uint32_t length);
};
