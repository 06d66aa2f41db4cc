/*
 * Declares what the compositor's sources share: refusal and consistency checks, teardown helpers,
 * power-of-two rounding, a tracing macro, and the geometry, receiver-feedback, layout and
 * rendering steps of a pass.
 */
#pragma once
// Helpers shared by the compositor's source files.

#include <cstring>

#include "media/video/video_compose/video_compose.h"

namespace video_compose_detail {

void refuse(const video_compose_t* c, const char* what, int index);
void check(const video_compose_t* c);
void check_pane(const compose_pane_t* p);
uint32_t renew_stream_id();
void destroy_pane(video_compose_t* c, int slot);
void remove_pane_data(video_compose_t* c, bool any_type, uint8_t type, uint32_t id);
void free_blobs(video_compose_t* c, blob_overlay_data_t** list);
bool blobs_animated(blob_overlay_data_t* list);

// Rounding to the alignment factor a (a power of two).
inline int align_up(int v, int a)
{
    // Rounds up to a multiple of a, which must be a power of two: align_up(426, 16) is 432. On
    // negative values it rounds toward positive infinity, so align_up(-107, 16) is -96.
    return (v + a - 1) & ~(a - 1);
}
inline int align_down(int v, int a)
{
    // Clears the low bits, rounding toward negative infinity: align_down(426, 16) is 416 and
    // align_down(-5, 16) is -16.
    return v & ~(a - 1);
}


} // namespace video_compose_detail

// Calls the trace function only when one is set. It passes both contexts, the format, then the
// compositor name ahead of the caller's arguments, so every format must consume the name first;
// ##__VA_ARGS__ lets the macro be used with no extra arguments.
#define COMPOSE_TRACE(c, fmt, ...)                                                                       \
    do {                                                                                                 \
        if ((c)->trace.fn != nullptr)                                                                    \
            (c)->trace.fn((c)->trace.context1, (c)->trace.context2, fmt, (c)->name, ##__VA_ARGS__);     \
    } while (0)

// Geometry, layout and rendering steps of the pass.
void compose_pane_rectangle(video_compose_t* c, compose_pane_t* p, int W, int H, int A, int* x, int* y, int* width,
                            int* height, int cap_width, int cap_height, bool display_variant);
// x, y, w and h are both read and rewritten; sw_copy and sh_copy may be null.
void pane_calc_2(video_compose_t* c, compose_pane_t* p, int W, int H, int A, aspect_ratio output_par, int* x, int* y,
                 int* w, int* h, int* sw, int* sh, int* sw_copy, int* sh_copy, float* fw, float* fh,
                 bool no_upscale);
void video_compose_decide_pane_geometry(video_compose_t* c, aspect_ratio output_par, compose_pane_t* p, int A, int W,
                                        int H, bool display_variant, bool no_upscale);
void video_compose_decide_transparent_pane_geometry(video_compose_t* c, aspect_ratio output_par, compose_pane_t* p,
                                                    int A, int W, int H);
void video_compose_fix_extent(video_compose_t* c, int W, int H);
void video_compose_set_text_sizes(video_compose_t* c, bool transparent, int H);
uint32_t video_compose_location_signature(const video_compose_pane_location_data* l);

// Receiver feedback and layout information.
void video_compose_take_backchannel(video_compose_t* c, const video_backchannel_data_t* data);
void video_compose_decide_receiver_layout(video_compose_t* c);
void video_compose_decide_geometry_switches(video_compose_t* c, int panes_with_picture);
void video_compose_decide_dock(video_compose_t* c);
void video_compose_place_content_pane(video_compose_t* c, compose_pane_t* p, int A);
void video_compose_fix_content_frame(video_compose_t* c, int A);
layout_info* video_compose_create_layout_info_and_account_for_crop(video_compose_t* c);
bool video_compose_mode_a(const video_compose_t* c);
bool video_compose_receiver_draws_borders(const video_compose_t* c);

// Rendering: returns the output picture; sets text_pending.
videosurface_t* video_compose_render(video_compose_t* c, videosurface_pixel_format_t fmt, int A, int out_w,
                                     int out_h, bool* text_pending);
