// The PACSI reader of layered streams and the look-ahead hook over arbitrary
// bytes: a sequence of PACSI payloads (2-byte length each) into one state,
// then the whole input as one RTP payload through the hook.
#include <cstdint>
#include <cstring>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/video/h264/h264_uc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    h264_decode_uc_stuff s;
    h264_decode_uc_init_stuff(&s);
    size_t at = 0;
    uint32_t ssrc = 1;
    while (at + 2 <= size) {
        const size_t length = size_t((data[at] << 8) | data[at + 1]);
        at += 2;
        const size_t n = length < size - at ? length : size - at;
        h264_decode_uc_pacsi_nalu(data + at, int(n), &s, ssrc++ & 3, at);
        h264_decode_uc_ssrc_to_layer(&s, ssrc & 3);
        at += n;
    }
    rtp_packet* pkt = rtp_packet_create(nullptr, 96, 0, 1, 0, 5, data, int32_t(size), nullptr, 0);
    rtp_rx_look_ahead_data look{};
    h264_decode_uc_packet_peek(pkt, &look);
    rtp_packet_destroy(pkt);
    return 0;
}
