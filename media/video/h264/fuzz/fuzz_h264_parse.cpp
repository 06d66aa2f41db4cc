// The parse-only parser over a sequence of arbitrary RTP payloads: each
// record is a 2-byte length, a flags byte (new SSRC, arrival jump, timestamp
// step, secondary layer, picture boundary) and the payload. Packets go one
// by one or gathered into RTP-format pictures; the whole input is also read
// as an Annex B stream. Parsing ends without a fault.
#include <cstdint>
#include <cstring>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/h264/h264_parser.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface.h"

namespace {

void output(void* context, h264_parser_output_t* out)
{
    *static_cast<uint32_t*>(context) += out->error + out->frame;
}

uint32_t take_hints(videosurface* picture)
{
    uint32_t sum = 0;
    if (picture->mh)
        for (int i = 0; i < picture->mh->num_mbs; i++)
            sum += picture->mh->macroblocks[i].mode;
    videosurface_destroy(picture);
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    uint32_t sum = 0;
    const bool pictures = data[0] & 1;
    h264_parser_t* parser = h264_parser_create(nullptr, (data[0] & 2) ? output : nullptr, &sum);
    bool keyframe = false;
    videosurface* picture = nullptr;
    size_t at = 1;
    uint16_t sequence = 100;
    uint32_t ssrc = 0x1234, timestamp = 9000;
    uint64_t arrival = 1000000;
    while (at + 3 <= size) {
        const size_t length = size_t((data[at] << 8) | data[at + 1]);
        const uint8_t flags = data[at + 2];
        at += 3;
        const size_t n = length < size - at ? length : size - at;
        if (flags & 1)
            ssrc++;
        sequence = uint16_t(sequence + 1);
        arrival += (flags & 8) ? 400000 : 300;
        timestamp += (flags & 16) ? 3000 : 0;
        rtp_packet* pkt = rtp_packet_create(nullptr, 96, 0, sequence, timestamp, ssrc, data + at, int32_t(n), nullptr, 0);
        pkt->x_timestamp = timestamp;
        pkt->handover_time = arrival;
        if (flags & 32)
            pkt->flags |= RTP_PACKET_UPPER_LAYER;
        if (!pictures) {
            h264_parse(parser, pkt);
            rtp_packet_destroy(pkt);
        } else {
            if (!picture)
                picture = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RTP, 64, 64, 0);
            auto* block = static_cast<videosurface_rtp_block*>(picture->mem);
            if (block->num_packets < MAX_RTP_SURFACE_PACKETS)
                block->packets[block->num_packets++] = pkt;
            else
                rtp_packet_destroy(pkt);
            if (flags & 64) {
                h264_parse(parser, picture, &keyframe);
                sum += take_hints(picture);
                picture = nullptr;
            }
        }
        at += n;
    }
    if (picture) {
        h264_parse(parser, picture, &keyframe);
        sum += take_hints(picture);
    }
    h264_parser_destroy(parser);

    // The same bytes as one Annex B stream.
    parser = h264_parser_create(nullptr, output, &sum);
    h264_parse_annexb(parser, data + 1, int(size - 1));
    h264_parser_destroy(parser);
    volatile uint32_t keep = sum;
    (void)keep;
    return 0;
}
