// Pictures carrying arbitrary motion-hint records (as a received stream's
// parser leaves them), ready bands and coding regions through the encoder, with the
// Intra8x8 pre-filter and the skip-block switch on or off: whatever the
// records say, encoding never crashes and stays inside its buffers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/video/colourspace/colourspace.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface.h"
#include "media/video/videoutils/roi.h"

namespace {

// Output callback that drops every encoded unit handed to it.
void discard(void*, video_encoder_output_t*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first 12 bytes are settings; the rest feed the pixels and the hint records.
    if (size < 12)
        return 0;
    // Sizes are multiples of 16: width 32, 48, 64 or 80 and height 32, 48 or 64.
    const int width = 32 + 16 * (data[0] % 4); // 32..80
    const int height = 32 + 16 * (data[1] % 3);
    const uint32_t qp = data[2] % 52; // 0 selects rate control
    const int frames = 1 + data[3] % 3;
    static const char* const kTunes[] = {"i8_pre_filter=1", "i8_pre_filter=1;i4_thr_mult=0;i8_thr_mult=0",
                                         "i8_pre_filter=0", "i8_pre_filter=1;partition_search=0"};
    const char* tune = kTunes[data[4] % 4];
    const char* codec = (data[5] & 1) ? "h264hp" : "h264";
    // The skip-block switch is set without an encoder argument, so it is cleared again before
    // returning.
    h264_encoder_set_skip_block_enabled((data[5] & 2) != 0);
    // band_first is 0..4 and band_end is 0..5, so the end may come before the start.
    const uint32_t band_first = data[6] % 5, band_end = data[7] % 6;
    region_of_interest_t region{};
    region.valid = data[8] & 1;
    region.include = (data[8] >> 1) & 1;
    // Regions can start up to 8 pixels outside the picture and reach past its far edge; right and
    // bottom both derive from data[11].
    region.left = int16_t(data[9] % 96 - 8);
    region.top = int16_t(data[10] % 80 - 8);
    region.right = int16_t(region.left + data[11] % 96);
    region.bottom = int16_t(region.top + (data[11] >> 1) % 80);
    const uint8_t* records = data + 12;
    const size_t available = size - 12;

    video_encoder_parameters_t p{};
    p.codec_name = codec;
    p.name = "fuzz";
    p.output_callback = discard;
    video_encoder_context_t context = software_h264_encoder_fns.create(&p);
    video_encoder_ratecontrol_parameters_t rc{};
    rc.fixed_qp = qp;
    rc.target_bitrate = 300000;
    software_h264_encoder_fns.ratecontrol(context, &rc);
    video_encoder_control_parameters_t control{};
    control.tune = tune;
    software_h264_encoder_fns.control(context, &control);

    // For 4:2:0 planes at 32x32, 1024 luma bytes plus 256 for each chroma plane give 1536 bytes.
    std::vector<uint8_t> planes(size_t(width * height * 3 / 2));
    for (int f = 0; f < frames; f++) {
        // Pixels cycle through the records with a per-frame offset and are XORed with i >> 3; with
        // no records the picture is all zero.
        for (size_t i = 0; i < planes.size(); i++)
            planes[i] = available > 0 ? uint8_t(records[(i * 13 + size_t(f) * 7) % available] ^ (i >> 3)) : 0;
        videosurface_t* surf = videosurface_create_from_raw(
            width, height, planes.data(), planes.data() + width * height, planes.data() + width * height * 5 / 4,
            width, width / 2, width / 2, nullptr, nullptr, false);
        if (surf == nullptr)
            break;
        surf->metadata.timestamp = 90000 + 3000 * uint64_t(f);
        h264_picture_set_band(surf, band_first, band_end);
        // The region is added only when bit 2 of data[8] is set; a failed append frees the surface
        // and ends the run.
        if ((data[8] & 4) && !videosurface_region_array_append(&surf->metadata.regions, &region)) {
            videosurface_destroy(surf);
            break;
        }
        surf->mh = mhint_create(width, height, true); // the surface releases it
        // Eight input bytes overwrite each macroblock's hint, so the encoder sees whatever field
        // values those bytes form.
        if (surf->mh != nullptr && available > 0)
            for (int i = 0; i < surf->mh->num_mbs; i++) {
                uint8_t r[8];
                for (size_t k = 0; k < 8; k++)
                    r[k] = records[(size_t(i) * 8 + k + size_t(f)) % available];
                memcpy(&surf->mh->macroblocks[i], r, sizeof r);
            }
        video_encoder_input_t input{surf, 0, 0};
        software_h264_encoder_fns.encode(context, &input);
        videosurface_destroy(surf);
    }
    software_h264_encoder_fns.destroy(context);
    h264_encoder_set_skip_block_enabled(false);
    return 0;
}
