// Pane extraction over arbitrary layouts: whatever the panes say, the result
// is null or a view inside the picture, and every reference comes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/media_common/misc/zq_media_control.h"
#include "media/video/layout/layout.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Turns the fuzz input into numbers. Once the input runs out, every further byte reads as zero, so
// any input, even an empty one, drives one full run.
struct Reader
{
    const uint8_t* p;
    size_t n;
    // Joins the next bytes most significant first: take(2) over 0x01 0x02 gives 0x0102, and over a
    // lone 0x01 gives 0x0100.
    uint32_t take(int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++) {
            v = (v << 8) | (n > 0 ? *p : 0);
            if (n > 0) {
                p++;
                n--;
            }
        }
        return v;
    }
};

// Aborts when a returned view leaves the parent's buffer, or when its luma pointer does not sit
// crop_x + crop_y * stride_y past the parent's. The picture itself may come back as the result.
void check_view(videosurface_t* s, videosurface_t* v)
{
    if (v == nullptr)
        return;
    if (v->crop_x < 0 || v->crop_y < 0 || v->width <= 0 || v->height <= 0 ||
        v->crop_x + v->width > s->buffer_width || v->crop_y + v->height > s->buffer_height)
        abort();
    if (v != s && v->y != s->y + v->crop_x + v->crop_y * s->stride_y)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r{data, size};
    // Even sizes from 2 to 512, so panes placed at up to 599 can overrun the picture.
    const int w = 2 + int(r.take(1)) * 2;
    const int h = 2 + int(r.take(1)) * 2;
    const int panes = int(r.take(1) % 9);
    // Pane uids are drawn from the same range, 0 to 3, so the wanted uid matches no pane, one pane
    // or several.
    const uint32_t want_uid = r.take(1) % 4;
    const uint32_t want_stream = r.take(1) % 16;
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    // Capacity is at least 1, even when no pane is added.
    layout_info_t* li = layout_info_create(panes > 0 ? panes : 1);
    for (int i = 0; i < panes; i++) {
        layout_pane_t& p = li->panes[li->num_panes++];
        p.uid = r.take(1) % 4;
        p.x = uint16_t(r.take(2) % 600);
        p.y = uint16_t(r.take(2) % 600);
        p.w = uint16_t(r.take(2) % 600);
        p.h = uint16_t(r.take(2) % 600);
        p.flags = r.take(4);
        p.orig_w = uint16_t(r.take(2));
        p.orig_h = uint16_t(r.take(2));
    }
    layout_info_set_hash(li, true);
    s->layout = li;
    if (r.take(1) & 1) {
        s->pane_data = zq_media_control_container_create(nullptr, "fuzz", 128);
        const uint32_t payload = 0;
        // Records for the wanted uid and the next one, so the pane data holds both a match and a
        // near miss.
        zq_media_control_container_append(s->pane_data, 3, 4, want_uid, &payload);
        zq_media_control_container_append(s->pane_data, 3, 4, want_uid + 1, &payload);
    }
    uint32_t word = 0;
    videosurface_t* v = videosurface_extract_pane(s, want_uid, want_stream, &word);
    check_view(s, v);
    if (v != nullptr) {
        // Extraction again from the view itself, whose layout is the same record.
        videosurface_t* again = videosurface_extract_pane(v, want_uid, want_stream, nullptr);
        if (again != nullptr) {
            if (again->crop_x < v->crop_x || again->crop_x + again->width > v->crop_x + v->width)
                abort();
            videosurface_destroy(again);
        }
        videosurface_destroy(v);
    }
    // A count back at one shows that each view released the reference it took.
    if (s->strong_reference_count != 1)
        abort();
    videosurface_destroy(s);
    return 0;
}
