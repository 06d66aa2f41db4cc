// Media-control messages the codec finds in a received stream, handed to the
// decoder (application data and pane server names), then a picture with a
// layout delivered so that the pane names are looked up.
#include <cstdint>
#include <vector>

#include "media/video/layout/layout.h"
#include "media/video/video_decoder/video_decoder.h"
#include "media/video/videosurface/videosurface.h"

namespace {

void no_request(void*, uint8_t, uint32_t, uint32_t, bool, uint32_t) {}
void application_data(void*, const uint8_t*, int) {}

video_decoder_t* decoder()
{
    static video_decoder_t* d = [] {
        video_decoder_t* v = video_decoder_create(nullptr, no_request, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  "fuzz", nullptr, nullptr, nullptr, nullptr, nullptr);
        video_decoder_set_application_data_callback(v, nullptr, application_data);
        v->overlay_server_name = true;
        return v;
    }();
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    video_decoder_t* d = decoder();
    const int type = data[0] & 1 ? ZQ_MEDIA_CONTROL_PANE_SERVER_NAME : data[0] >> 1;
    decoder_change_codec_callback(d, type, data + 1, int(size - 1));
    videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 64, 0);
    s->layout = layout_info_create(2);
    s->layout->num_panes = 2;
    for (int i = 0; i < 2; ++i) {
        s->layout->panes[i].uid = uint32_t(i + 1);
        s->layout->panes[i].x = int16_t(32 * i);
        s->layout->panes[i].w = 32;
        s->layout->panes[i].h = 64;
    }
    video_decoder_output_t r{};
    r.picture = s;
    video_decoder_callback(d, &r);
    videosurface_destroy(s);
    return 0;
}
