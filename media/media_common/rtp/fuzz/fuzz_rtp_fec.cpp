// FEC recovery over arbitrary packets: the first byte picks the form and the
// count, the rest is cut into an FEC packet and up to 16 media packets.
#include <cstddef>
#include <cstdint>

#include "media/media_common/rtp/rtp_fec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > 8000)
        return 0;
    const bool ucfec = (data[0] & 1) != 0;
    const int count = 1 + (data[0] >> 1) % 16;
    data++;
    size--;
    const size_t chunk = size / size_t(count + 1);
    if (chunk == 0)
        return 0;
    rtp_packet_t* fec = rtp_packet_create_copy(nullptr, data, int32_t(chunk), "fuzz fec", false);
    rtp_packet_t* packets[16] = {};
    for (int i = 0; i < count; ++i)
        packets[i] = rtp_packet_create_copy(nullptr, data + chunk * size_t(i + 1), int32_t(chunk), "fuzz", false);
    for (int s = 0; s < 4; ++s)
        fec_packet_protects_seq(fec, uint16_t(s + (data[0] << 8)), ucfec);
    rtp_packet_t* r = recover_packet(nullptr, fec, packets, count, ucfec);
    rtp_packet_destroy(r);
    bool mismatch = false;
    uint32_t delay = 0;
    test_fec_packet(nullptr, fec, packets, count, ucfec, &mismatch, &delay);
    for (int i = 0; i < count; ++i)
        rtp_packet_destroy(packets[i]);
    rtp_packet_destroy(fec);
    return 0;
}
