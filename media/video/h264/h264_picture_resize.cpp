/*
 * Builds scaled copies of reference pictures and keeps a held reference picture at the size its
 * caller expects, either replacing it with a resized copy or releasing it.
 */
#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/h264_predict.h"
#include "media/video/scale/scale.h"

// Returns null if scaling fails; otherwise the copy's history hash is derived from the source
// picture's hash rather than copied from it.
videosurface_t* h264_reference_picture_resize(videosurface_t* picture, int width, int height)
{
    videosurface_t* resized = videosurface_scale(picture, width, height, static_cast<const char*>(nullptr));
    if (!resized)
        return nullptr;
    // Motion compensation reads the padded border, so the copy must be complete and padded.
    videosurface_sync(resized, 7);
    videosurface_pad(resized);
    h264_picture_set_history_hash(resized,
                                  videosurface_history_hash(0xC0FFEE, h264_picture_history_hash(picture), "unknown"));
    return resized;
}

void h264_enforce_picture_size(videosurface_t** holder, int width, int height, bool resize, const char*)
{
    if (!holder || !*holder)
        return;
    videosurface_t* picture = *holder;
    if (picture->width == width && picture->height == height)
        return;
    if (!resize) {
        videosurface_safe_destroy(holder, false);
        return;
    }
    // The copy is made before the original is destroyed because scaling reads the original; a
    // failed scale leaves *holder null.
    videosurface_t* resized = h264_reference_picture_resize(picture, width, height);
    videosurface_safe_destroy(holder, false);
    *holder = resized;
}
