// Pictures of arbitrary content, size, QP, slice budget, tuning, temporal
// layers and restricted slices through the encoder's codec table: whatever the input, encoding never crashes and
// every coded unit stays inside its buffers.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media/video/colourspace/colourspace.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Encoded output is dropped; only the encoding itself is exercised.
void discard(void*, video_encoder_output_t*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    // For example data[0] = 40 gives 40 % 33 = 7, so a width of 46.
    const int width = 32 + 2 * (data[0] % 33);  // 32..96, even
    const int height = 32 + 2 * (data[1] % 33);
    const uint32_t qp = data[2] % 56;           // 0 selects rate control
    const int frames = 1 + data[3] % 6;  // enough for a layer pattern to come round
    static const char* const kTunes[] = {"cabac=0", "cabac=1", "cabac=1;chroma_qp_index_offset=-5",
                                         "max_slice_size_bytes=64", "p_frames=0", "dbf=0;cabac=1"};
    const char* tune = kTunes[data[4] % 6];
    // Bit 0 picks "h264hp"; otherwise bit 1 picks "h264_rud".
    const char* codec = (data[5] & 1) ? "h264hp" : ((data[5] & 2) ? "h264_rud" : "h264");
    const uint8_t* pixels = data + 8;
    const size_t available = size - 8;

    video_encoder_parameters_t p{};
    p.codec_name = codec;
    p.name = "fuzz";
    p.output_callback = discard;
    // data[6] packs three fields: bit 0 discardable frames, bit 1 restricted slices, bits 2-3 the
    // temporal layer count.
    p.allow_discardable = data[6] & 1;
    p.rud_restricted_slices = (data[6] >> 1) & 1; // one row per slice (read by "h264_rud" only)
    video_encoder_context_t context = software_h264_encoder_fns.create(&p);
    video_encoder_ratecontrol_parameters_t rc{};
    rc.fixed_qp = qp;
    // Targets run from 100000 to 100000 + 10000 * 255 = 2,650,000.
    rc.target_bitrate = 100000 + 10000 * uint32_t(data[7]);
    software_h264_encoder_fns.ratecontrol(context, &rc);
    video_encoder_control_parameters_t control{};
    control.tune = tune;
    software_h264_encoder_fns.control(context, &control);
    // Layers are set in a second control call after the tune, and only when bits 2-3 are not both
    // zero.
    if ((data[6] >> 2) & 3) {
        video_encoder_control_parameters_t layers{};
        layers.temporal_layers_present = 1;
        layers.temporal_layers = 1 + ((data[6] >> 2) & 3); // 2..4
        software_h264_encoder_fns.control(context, &layers);
    }

    // One 4:2:0 frame: Y of width * height, then U and V of a quarter of that each; 32x32 takes
    // 1536 bytes.
    std::vector<uint8_t> planes(size_t(width * height * 3 / 2));
    for (int f = 0; f < frames; f++) {
        // Each frame reads the input cyclically from an offset 7 further on and adds 3 per frame,
        // so frames differ; with no pixel bytes the index fills the planes.
        for (size_t i = 0; i < planes.size(); i++)
            planes[i] = available > 0 ? uint8_t(pixels[(i + size_t(f) * 7) % available] + f * 3) : uint8_t(i);
        // Planes start at 0, width * height and width * height * 5 / 4, with strides width, width
        // / 2 and width / 2.
        videosurface_t* surf = videosurface_create_from_raw(
            width, height, planes.data(), planes.data() + width * height, planes.data() + width * height * 5 / 4,
            width, width / 2, width / 2, nullptr, nullptr, false);
        if (surf == nullptr)
            break;
        // Timestamps step by 3000 per frame from 90000.
        surf->metadata.timestamp = 90000 + 3000 * uint64_t(f);
        video_encoder_input_t input{surf, 0, 0};
        software_h264_encoder_fns.encode(context, &input);
        videosurface_destroy(surf);
    }
    software_h264_encoder_fns.destroy(context);
    return 0;
}
