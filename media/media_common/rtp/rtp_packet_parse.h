#pragma once
// The part of the header parse every valid packet takes, inline for the
// per-packet copies that parse their header as they are made.

#include <cstdint>

#include "media/media_common/rtp/rtp_packet.h"

namespace rtp_packet_parse {

inline uint16_t be16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

inline uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void mark_invalid(rtp_packet_t* pkt)
{
    pkt->flags = RTP_PACKET_PROCESSED | RTP_PACKET_INVALID;
}

// CSRCs, fixed fields and extension of the version-2 header at d, its
// padding already dealt with; flags carries the prefix's kind bits.
inline void fields(rtp_packet_t* pkt, const uint8_t* d, uint32_t flags)
{
    const int32_t n = d[0] & 0x0F;
    if (12 + 4 * n > pkt->length) {
        mark_invalid(pkt);
        return;
    }
    pkt->csrc_count = uint8_t(n);
    pkt->header_length = uint8_t(12 + 4 * n);
    pkt->payload_type = d[1] & 0x7F;
    pkt->sequence_number = be16(d + 2);
    pkt->timestamp = be32(d + 4);
    pkt->ssrc = be32(d + 8);
    if ((d[0] & 0x10) != 0) {
        const int32_t offset = 12 + 4 * n;
        if (offset + 3 >= pkt->length) {
            mark_invalid(pkt);
            return;
        }
        const int32_t w = be16(d + offset + 2);
        if (offset + 4 + 4 * w > pkt->length) {
            mark_invalid(pkt);
            return;
        }
        pkt->extension_offset = uint8_t(offset);
        pkt->extension_words = uint8_t(w);
        pkt->header_length = uint8_t(offset + 4 + 4 * w);
    } else {
        pkt->extension_words = 0;
    }
    flags |= RTP_PACKET_PROCESSED | RTP_PACKET_VALID;
    if ((d[1] & 0x80) != 0)
        flags |= RTP_PACKET_MARKER;
    pkt->flags = flags;
}

} // namespace rtp_packet_parse

// As rtp_packet_process_header(pkt, false) for an unprocessed packet: the
// usual version-2 header without padding is parsed here, any other goes
// the whole way.
inline void rtp_packet_process_new_header(rtp_packet_t* pkt)
{
    if (pkt->length >= 12 && (pkt->data[0] & 0xE0) == 0x80) [[likely]]
        rtp_packet_parse::fields(pkt, pkt->data, 0);
    else
        rtp_packet_process_header(pkt, false);
}
