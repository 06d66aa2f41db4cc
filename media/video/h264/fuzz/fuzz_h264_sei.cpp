// SEI reader with every handler present, and the media-control SEI test,
// over arbitrary bytes.
#include <cstdint>
#include <vector>

#include "media/video/h264/h264_param_sets.h"

namespace {

void on_recovery(void*, int16_t) {}
void on_info(void*, const h264_bitstream_info*) {}
void on_sharpness(void*, int) {}
void on_metadata(void*, int, const h264_metadata_list*) {}
// Consumes up to n bytes but stops when fewer than 8 bits remain, so a length larger than the
// payload stays inside it.
void on_media_control(void*, bs_rd_t* r, int n)
{
    for (int i = 0; i < n && bs_rd_bits_left(r) >= 8; i++)
        bs_rd_read(r, 8);
}
void on_hint(void*, int, int) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    bool well_formed = false;
    // The media-control test runs on the raw bytes, and its verdict is ignored.
    if (size > 0)
        (void)is_media_control_sei(data, int(size), well_formed);
    std::vector<uint8_t> rbsp(data, data + size);
    rbsp.resize(rbsp.size() + 16, 0);
    bs_rd_t r;
    // The bit count excludes the 16 padding bytes.
    bs_rd_init(&r, rbsp.data(), int(size) * 8);
    // The context pointer is null, and every handler except the media-control one ignores its
    // arguments.
    h264_sei_callbacks cb{nullptr, on_recovery, on_info, on_sharpness, on_metadata, on_media_control, on_hint};
    h264_decode_sei(cb, &r);
    return 0;
}
