// Header parsing and one-byte extension walks over arbitrary datagrams.
#include <cstddef>
#include <cstdint>

#include "media/media_common/rtp/rtp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4000)
        return 0;
    // The low bit of the first byte picks the flag argument, so both settings get exercised.
    rtp_packet_t* p = rtp_packet_create_copy(nullptr, data, int32_t(size), "fuzz", size > 0 && (data[0] & 1));
    // Fifteen is the most CSRCs the 4-bit RTP count field can announce.
    uint32_t csrc[15];
    rtp_packet_get_csrc(p, csrc);
    uint8_t out[16];
    // Walks every possible one-byte extension ID, 0 through 15.
    for (int id = 0; id < 16; ++id)
        rtp_packet_get_rfc5285(p, id, out, sizeof(out));
    rtp_packet_is_high_latency_tolerant(p);
    const uint8_t from[] = {1, 2}, to[] = {3, 4};
    rtp_packet_rewrite_rfc5285_id(p, from, to, 2);
    const uint8_t value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The value length runs from 1 to 16 depending on size; for example, size 20 gives 5 bytes.
    rtp_packet_rewrite_rfc5285(p, 3, value, 1 + int(size % 16));
    rtp_packet_clear_rfc5285(p, 4);
    rtp_packet_t* grown = rtp_packet_append_rfc5285(p, 5, value, 1 + int(size % 16));
    // When appending returns a packet, that packet is the one copied and destroyed below.
    if (grown != nullptr)
        p = grown;
    rtp_packet_t* copy = rtp_packet_create_copy(nullptr, p, "fuzz copy");
    rtp_packet_destroy(copy);
    rtp_packet_destroy(p);
    return 0;
}
