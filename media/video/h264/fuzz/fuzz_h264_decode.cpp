// The decoder over arbitrary Annex B bytes: whatever the stream, decoding
// ends without a fault and every picture handed out is whole.
#include <cstdint>
#include <cstring>

#include "media/video/h264/h264_decoder.h"
#include "media/video/videosurface/videosurface.h"

namespace {

void output(void* context, video_decoder_output_t* out)
{
    auto* sum = static_cast<uint32_t*>(context);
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
    p.reference_mode = (data[0] & 1) ? 1 : 0;
    p.codec_name = "h264";
    p.decoder_name = "fuzz";
    void* d = h264_decoder_fns.create(&p);
    video_decoder_input_t in{data + 1, int(size - 1), nullptr};
    h264_decoder_fns.decode(d, &in);
    h264_decoder_fns.destroy(d);
    return 0;
}
