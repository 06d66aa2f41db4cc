// Completion of still-picture requests (see mf_snapshot.h).
#include "media/media_framework/snapshot/mf_snapshot.h"

#include "media/media_framework/engine/media_framework.h"
#include "media/video/jpeg/jpeg_coding.h"
#include "media/video/scale/scale.h"

void mf_do_snapshot(snapshot_data* request, videosurface_t* picture)
{
    if (picture == nullptr) {
        mf_dispatch_snapshot(request->framework, request->handle, nullptr, 0);
        return;
    }
    request->pending = false;
    videosurface_t* source = nullptr;
    if (request->width != 0 && request->height != 0)
        source = videosurface_scale(picture, int(request->width), int(request->height),
                                    request->preserve_aspect_ratio, request->crop);
    else
        source = videosurface_reference(picture);
    // On the worker's 8 MB stack: a snapshot costs no allocation.
    uint8_t jpeg[MF_SNAPSHOT_BUFFER_SIZE];
    const int length = source != nullptr ? jpeg_encode(source, jpeg, sizeof(jpeg), request->quality) : 0;
    // A failed coding still answers the requester, with no bytes.
    mf_dispatch_snapshot(request->framework, request->handle, length > 0 ? jpeg : nullptr, length > 0 ? length : 0);
    if (source != nullptr)
        videosurface_destroy(source);
}
