// The decoder over a sequence of arbitrary RTP payloads: each record is a
// 2-byte length, a flags byte (secondary layer, new SSRC, sequence and
// arrival jumps) and the payload. Decoding ends without a fault.
#include <cstdint>
#include <cstring>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/h264/h264_decoder.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Adds each output's error value and luma bytes sampled every seventh row along a diagonal, so
// every picture handed out is read.
void output(void* context, video_decoder_output_t* out)
{
    auto* sum = static_cast<uint32_t*>(context);
    *sum += out->error;
    if (!out->picture)
        return;
    const videosurface* s = out->picture;
    for (int y = 0; y < s->height; y += 7)
        *sum += s->y[y * s->stride_y + (y % s->width)];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    uint32_t sum = 0;
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = output;
    p.callback_context = &sum;
    // The first byte sets options bit by bit: bit 0 reference mode, bit 1 dropping a trailing
    // byte, bit 3 passthrough, bit 2 the layered codec.
    p.reference_mode = (data[0] & 1) ? 1 : 0;
    p.drop_trailing_byte = (data[0] & 2) ? 1 : 0;
    p.passthrough_allowed = (data[0] & 8) ? 1 : 0;
    p.codec_name = (data[0] & 4) ? "h264uc" : "h264";  // layered streams read PACSI units
    p.decoder_name = "fuzz";
    void* d = h264_decoder_fns.create(&p);
    size_t at = 1;
    uint16_t sequence = 100;
    uint32_t ssrc = 0x1234, timestamp = 9000;
    uint64_t arrival = 1000000;
    // Each record needs its 3-byte header; a length beyond what is left is cut, so a length of 256
    // with 40 bytes left gives a 40-byte payload.
    while (at + 3 <= size) {
        const size_t length = size_t((data[at] << 8) | data[at + 1]);
        const uint8_t flags = data[at + 2];
        at += 3;
        const size_t n = length < size - at ? length : size - at;
        if (flags & 1)
            ssrc++;
        // Flag bit 1 skips 130 sequence numbers and bit 2 skips 3 on top of the usual step of one;
        // the uint16_t cast wraps as RTP sequence numbers do.
        sequence = uint16_t(sequence + 1 + ((flags & 2) ? 130 : 0) + ((flags & 4) ? 3 : 0));
        // Arrival moves on 300 us per packet, or 400 ms with flag bit 3; bit 4 moves the RTP
        // timestamp on by 3000.
        arrival += (flags & 8) ? 400000 : 300;
        timestamp += (flags & 16) ? 3000 : 0;
        rtp_packet* pkt = rtp_packet_create(nullptr, 96, 0, sequence, timestamp, ssrc, data + at, int32_t(n), nullptr, 0);
        pkt->x_timestamp = timestamp;
        pkt->handover_time = arrival;
        if (flags & 32)
            pkt->flags |= RTP_PACKET_UPPER_LAYER;
        video_decoder_input_t in{nullptr, 0, pkt};
        h264_decoder_fns.decode(d, &in);
        rtp_packet_destroy(pkt);
        at += n;
    }
    h264_decoder_fns.destroy(d);
    return 0;
}
