// Received feedback messages: any bytes, in chunks of one message, against an
// encoder whose buffer holds announced pictures.
#include <cstdint>
#include <cstring>

#include "media/media_common/media_environment/media_environment.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_feedback_encoder.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/h264_rpb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    video_encoder_parameters_t p{};
    p.codec_name = "h264";
    p.name = "fuzz feedback";
    auto* enc = static_cast<h264_encoder*>(h264_encoder_create(&p));
    if (enc == nullptr)
        return 0;
    // RPS feedback is enabled on both sides so that the reference-buffer handling below runs.
    enc->local_features = enc->remote_features = H264_FEEDBACK_FEATURE_RPS;
    h264_feedback_encoder_state fs{};
    uint32_t ts = 0;
    // Each pass announces one 16x16 picture and then delivers one message-sized chunk of the
    // input.
    for (size_t at = 0; at < size; at += H264_RPB_MESSAGE_SIZE) {
        enc->rtp_timestamp = ts;
        videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
        h264_picture_set_extended_timestamp(s, ts);
        h264_picture_set_history_hash(s, ts * 7);
        h264_picture_add_flags(s, H264_PICTURE_FLAG_VALID);
        h264_encoder_zq_rpb_handling(enc, &fs, s, at == 0, false, true);
        h264_encoder_zq_rpb_process_ltr_indication(enc, &fs, s);
        h264_encoder_zq_rpb_end_of_frame(enc, &fs, s);
        videosurface_safe_destroy(&s, false);
        // The last chunk may be short; it is zero-padded, but n still passes its true length.
        uint8_t m[H264_RPB_MESSAGE_SIZE] = {};
        const size_t n = size - at < sizeof m ? size - at : sizeof m;
        memcpy(m, data + at, n);
        h264_encoder_zq_rpb_receive_acknack(enc, &fs, m, int(n));
        // Timestamps step by 9000 per picture, and each history hash is seven times its timestamp.
        ts += 9000;
    }
    // The feedback state is released before the encoder is destroyed.
    h264_encoder_zq_rpb_release(enc, &fs);
    h264_encoder_destroy(enc);
    return 0;
}
