// Incoming media-control buffers of the encoder: any bytes, several messages
// back to back, then a back-channel poll and the per-frame acknowledgement.
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/media_common/misc/zq_media_control.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_media_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static h264_encoder* enc = [] {
        video_encoder_parameters_t p{};
        p.codec_name = "h264";
        p.name = "fuzz";
        return static_cast<h264_encoder*>(h264_encoder_create(&p));
    }();
    // An exact-size copy so that reads past the end show.
    std::vector<uint8_t> copy(data, data + size);
    h264_encoder_zq_media_control(enc, copy.data(), uint32_t(copy.size()));
    uint8_t buffer[64];
    h264_encoder_get_client_backchannel_data(enc, buffer, sizeof(buffer));
    h264_encoder_send_hello_ack(enc, false);
    if (enc->mc_out != nullptr)
        zq_media_control_container_flush(enc->mc_out);
    return 0;
}
