/*
 * Wraps a decoder object behind plain functions taking a void* handle. Create builds it and
 * configures it for "h264" with passthrough allowed. Rx wraps each received datagram in an RTP
 * packet and hands it to the decoder, process runs the decoder, and output gives its output 0 for
 * connecting to a compositor. The handle must come from create and is ended by destroy.
 */
#include "media/video/video_encoder/tests/passthrough_peer_decoder.h"

#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_framework/video_codec_find/mf_video_codec_find.h"
#include "media/video/video_decoder/video_decoder.h"

namespace {

// ffmpeg's sender cannot be asked for key pictures: requests are let be.
void ignore_key_frame_request(void*, uint8_t, uint32_t, uint32_t, bool, uint32_t) {}

} // namespace

void* passthrough_peer_decoder_create()
{
    video_decoder_t* d = video_decoder_create(nullptr, ignore_key_frame_request, nullptr, nullptr, nullptr, nullptr, nullptr, "pt dec",
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
    if (d == nullptr)
        return nullptr;
    // The found record is dereferenced into a local so allow_passthrough can be set on it alone.
    video_codec_info_t info = *mf_find_video_codec("h264");
    info.allow_passthrough = 1;
    // On a failed configure the half-built decoder is destroyed and the caller gets nullptr, as on
    // a failed create.
    if (!video_decoder_configure(d, 96, 255, &info, false)) {
        video_decoder_destroy(d);
        return nullptr;
    }
    return d;
}

void passthrough_peer_decoder_destroy(void* decoder)
{
    video_decoder_destroy(static_cast<video_decoder_t*>(decoder));
}

void passthrough_peer_decoder_rx(void* decoder, const uint8_t* datagram, size_t length)
{
    video_decoder_packet_rx(static_cast<video_decoder_t*>(decoder),
                            rtp_packet_create_copy(nullptr, datagram, int32_t(length), "pt", false));
}

void passthrough_peer_decoder_process(void* decoder)
{
    video_decoder_process(static_cast<video_decoder_t*>(decoder));
}

video_output_t* passthrough_peer_decoder_output(void* decoder)
{
    return video_decoder_get_output(static_cast<video_decoder_t*>(decoder), 0);
}
