// Forwarding of received payloads: any bytes as one payload (STAP-A walks
// included), with and without mode-1 forwarding and SEI passing.
#include <cstdint>
#include <vector>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_output.h"
#include "media/video/h264/h264_passthrough.h"

namespace {

rtp_output_errorcode_t drop(void*, rtp_packet_t*)
{
    return RTP_OUTPUT_OK;
}

struct Target
{
    rtp_tx_t* tx;
    h264_encoder* enc;
    h264_encoder_frame frame{};
};

Target* make()
{
    auto* t = new Target();
    t->tx = rtp_tx_create(nullptr, "fuzz passthrough");
    rtp_tx_set_output_callback(t->tx, nullptr, drop);
    rtp_packet_builder_set_max_size(rtp_tx_get_packet_builder(t->tx), 1212);
    video_encoder_parameters_t p{};
    p.codec_name = "h264";
    p.name = "fuzz";
    p.packet_builder = rtp_tx_get_packet_builder(t->tx);
    p.packetization_mode = 1;
    p.allow_passthrough = 1;
    t->enc = static_cast<h264_encoder*>(h264_encoder_create(&p));
    h264_encoder_frame_permissions(t->enc, &t->frame);
    t->enc->frame = &t->frame;
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Target* t = make();
    if (size < 1)
        return 0;
    t->enc->param.allow_passthrough_packetization_mode1 = data[0] & 1;
    t->enc->param.allow_passthrough_sei = (data[0] >> 1) & 1;
    // An exact-size copy so that reads past the end show.
    std::vector<uint8_t> copy(data + 1, data + size);
    h264_encoder_forward_payload(t->enc, copy.data(), int(copy.size()), 0, (data[0] & 4) != 0);
    // The frame's end empties the packetiser for the next input.
    const uint8_t end[3] = {0x41, 0x9a, 0x01};
    h264_encoder_forward_payload(t->enc, end, sizeof(end), 0, true);
    return 0;
}
