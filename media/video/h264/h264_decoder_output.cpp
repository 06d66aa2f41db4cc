// What an output picture carries besides its pixels: the stream's flags, the
// far end's usage info and hints, camera metadata and the unchanged band.

#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/video_analysis/video_analysis.h"
#include "media/video/videosurface/videosurface.h"

// Sets what an output picture carries besides its pixels: picture flags, original size and usage
// values, coded bits, sharpness, the usage hint, camera metadata and the unchanged band. The two
// SEI callbacks below store the usage hint and the camera metadata on the decoder. This function
// moves them onto the picture it dresses and clears them, so each one reaches a single picture.
// The flags, usage values and sharpness stay on the decoder and go onto every dressed picture.
void h264_decoder_dress_output(h264_decoder_t* d, videosurface* out, bool shown, bool recovering)
{
    uint32_t flags = 0;
    if (d->high_latency_tolerant)
        flags |= H264_PICTURE_FLAG_HIGH_LATENCY_TOLERANT;
    if (d->recovery_point_seen)
        flags |= H264_PICTURE_FLAG_RECOVERY_POINT;
    if (recovering)
        flags |= H264_PICTURE_FLAG_RECOVERING;
    // Of the open picture's flags, only the acknowledged-LTR bit carries over to the output.
    flags |= h264_picture_flags(d->picture) & H264_PICTURE_FLAG_ACKNOWLEDGED_LTR;
    h264_picture_add_flags(out, flags);

    // A zero width means no original size is known; when it is set, width and height are written
    // together and reinterpreted as unsigned.
    if (d->usage_s16[0] != 0) {
        out->metadata.original_width = uint16_t(d->usage_s16[0]);
        out->metadata.original_height = uint16_t(d->usage_s16[1]);
    }
    for (int i = 0; i < 2; i++)
        if (d->usage_u32[i] != 0)
            h264_picture_set_usage_u32(out, i, d->usage_u32[i]);

    videosurface_set_encoded_bits(out, d->coded_bits);
    h264_picture_set_sharpness(out, d->sharpness);
    h264_picture_set_usage_hint(out, d->usage_hint_present, d->usage_hint_value);
    d->usage_hint_present = 0;
    d->usage_hint_value = 0;
    // The status is ORed with the bits the picture already holds, and the result is kept to 8
    // bits.
    h264_picture_set_camera_metadata_status(out, uint8_t(h264_picture_camera_metadata_status(out) |
                                                         d->camera_metadata_status));
    d->camera_metadata_status = 0;
    // Packets are appended after any metadata already on the picture.
    for (size_t i = 0; i < d->camera_metadata.count; i++)
        videosurface_camera_metadata_append(&out->metadata.camera_metadata, &d->camera_metadata.packets[i]);
    d->camera_metadata.count = 0;

    // A repeat shows nothing new: the whole picture is unchanged.
    if (shown)
        h264_picture_set_band(out, uint32_t(d->band_first), uint32_t(d->band_end));
    else
        h264_picture_set_band(out, 0, uint32_t(d->height_in_mbs));
}

// Only the first value is stored, truncated to 8 bits. A second call before the next output
// overwrites it.
void h264_decoder_sei_usage_hint(void* context, int first_inverted, int second)
{
    (void)second;
    h264_decoder_t* d = static_cast<h264_decoder_t*>(context);
    d->usage_hint_present = 1;
    d->usage_hint_value = uint8_t(first_inverted);
}

// Status bits accumulate across calls until the next output, but each call replaces the packet
// list; packets beyond H264_SEI_MAX_METADATA_PACKETS are dropped.
void h264_decoder_sei_camera_metadata(void* context, int status, const h264_metadata_list* list)
{
    h264_decoder_t* d = static_cast<h264_decoder_t*>(context);
    d->camera_metadata_status |= uint32_t(status);
    d->camera_metadata.count = 0;
    for (size_t i = 0; i < list->count && i < H264_SEI_MAX_METADATA_PACKETS; i++)
        d->camera_metadata.packets[d->camera_metadata.count++] = list->packets[i];
}
