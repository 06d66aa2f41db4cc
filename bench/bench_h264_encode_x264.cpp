// libx264 for the encoding benchmark, in its own file: x264.h and
// openh264's headers both declare the NAL unit type names.
#include "bench/bench_h264_encode_x264.h"

#include <x264.h>

// Holds the encoder and the input and output pictures that every encode reuses, plus the size that
// fixes where each chroma plane starts.
struct bench_x264
{
    x264_t* x;
    x264_picture_t in, out;
    int w, h;
};

bench_x264* bench_x264_open(int w, int h, uint32_t rate)
{
    x264_param_t p;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0)
        return nullptr;
    p.i_threads = 1;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 30;
    p.i_fps_den = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    // x264 takes kbit/s while rate is in bit/s, so 2,000,000 becomes 2000. A rate below 1000
    // truncates to 0. The VBV buffer is set to the same kbit figure as the maximum rate.
    p.rc.i_bitrate = int(rate / 1000);
    p.rc.i_vbv_max_bitrate = int(rate / 1000);
    p.rc.i_vbv_buffer_size = int(rate / 1000);
    p.b_annexb = 1;
    p.b_repeat_headers = 1;
    p.i_log_level = X264_LOG_ERROR;
    if (x264_param_apply_profile(&p, "baseline") < 0)
        return nullptr;
    x264_t* x = x264_encoder_open(&p);
    if (x == nullptr)
        return nullptr;
    // Both pictures start zeroed, and x264_picture_init then fills in the defaults for the input
    // picture.
    auto* b = new bench_x264{x, {}, {}, w, h};
    x264_picture_init(&b->in);
    b->in.img.i_csp = X264_CSP_I420;
    b->in.img.i_plane = 3;
    return b;
}

void bench_x264_close(bench_x264* b)
{
    if (b == nullptr)
        return;
    x264_encoder_close(b->x);
    delete b;
}

std::vector<uint8_t> bench_x264_encode(bench_x264* b, const uint8_t* picture, int index)
{
    std::vector<uint8_t> bytes;
    auto* y = const_cast<uint8_t*>(picture);
    b->in.img.plane[0] = y;
    // The picture is planar I420, so for 1920x1080 U starts after 2,073,600 luma bytes and V
    // starts 518,400 bytes after U. The halves truncate when w or h is odd.
    b->in.img.plane[1] = y + b->w * b->h;
    b->in.img.plane[2] = y + b->w * b->h + (b->w / 2) * (b->h / 2);
    b->in.img.i_stride[0] = b->w;
    b->in.img.i_stride[1] = b->in.img.i_stride[2] = b->w / 2;
    b->in.i_pts = index;
    x264_nal_t* nals = nullptr;
    int count = 0;
    // A negative or zero size leaves the returned vector empty.
    const int size = x264_encoder_encode(b->x, &nals, &count, &b->in, &b->out);
    // The units of one call lie back to back in the first one's buffer.
    if (size > 0 && count > 0)
        bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    return bytes;
}
