// Lip-sync link records from the audio side, then a delivered picture that
// takes its render time from the kept target.
#include <cstdint>

#include "media/video/video_decoder/video_decoder.h"
#include "media/video/videosurface/videosurface.h"

namespace {

void no_request(void*, uint8_t, uint32_t, uint32_t, bool, uint32_t) {}

video_decoder_t* decoder()
{
    // Created once and kept static, so whatever one input leaves in the decoder is still there for
    // the next.
    static video_decoder_t* d = video_decoder_create(nullptr, no_request, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     "fuzz", nullptr, nullptr, nullptr, nullptr, nullptr);
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    video_decoder_t* d = decoder();
    // The first byte's low bit picks the flag; an empty input passes false without reading any
    // data.
    video_decoder_lipsync_link(d, data, int(size), size > 0 && (data[0] & 1), 0);
    // A 40-byte input is linked a second time with the flag cleared.
    if (size == 40)
        video_decoder_lipsync_link(d, data, 40, false, 0);
    videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
    // The metadata value and the RTP timestamp get the same number, size times 3000: a 10-byte
    // input gives 30000.
    s->metadata.producer_u64[0] = size * 3000;
    video_decoder_output_t r{};
    r.picture = s;
    r.rtp_timestamp = uint32_t(size * 3000);
    video_decoder_callback(d, &r);
    videosurface_destroy(s);
    return 0;
}
