#pragma once
// The compositor's seam to the pane text decider. The decider lays out and
// renders pane texts on the font thread; the compositor only adds and removes
// text elements, tells them their pane sizes, asks for the rendered bitmaps
// and reports. The decider installs its operations once per process; without
// them panes carry no text.

#include <cstdint>

#include "media/video/videosurface/videosurface.h"

struct media_environment;
struct zq_font_job_queue_t;
struct video_compose_text_decider;
struct video_compose_text_element;

struct video_compose_text_ops
{
    video_compose_text_decider* (*create)(media_environment* environment, const char* name);
    void (*destroy)(video_compose_text_decider* decider);
    void (*set_font_job_queue)(video_compose_text_decider* decider, zq_font_job_queue_t* queue);
    // Arguments in the decider's order: text, length, font, fallback font,
    // vertical, horizontal, group number, scale factor, background, wrap.
    video_compose_text_element* (*add)(video_compose_text_decider* decider, const uint32_t* text, uint32_t length,
                                       uint8_t font, uint8_t fallback_font, int8_t vertical, int8_t horizontal,
                                       uint32_t group, uint16_t scale_factor, uint8_t background, bool wrap);
    void (*remove)(video_compose_text_decider* decider, video_compose_text_element* element);
    uint16_t (*scale_factor)(video_compose_text_element* element);
    // The pane's window size, the scaled picture's insets in it and the text size.
    void (*set_pane_size)(video_compose_text_decider* decider, video_compose_text_element* element, int width,
                          int height, int inset_x, int inset_y, int text_size);
    void (*decide)(video_compose_text_decider* decider, int output_width, int output_height);
    // The rendered bitmap (a new reference) and its place in the pane's
    // window, or null while it is not ready.
    videosurface_t* (*get_bitmap)(video_compose_text_decider* decider, video_compose_text_element* element, int* x,
                                  int* y);
    // Appends the element's report lines; laid_out tells whether it is laid out.
    uint32_t (*report)(video_compose_text_decider* decider, video_compose_text_element* element, char* text,
                       uint32_t size, bool* laid_out);
};

// Installs the decider's operations (null removes them). Compositors created
// afterwards use them.
void video_compose_set_text_ops(const video_compose_text_ops* ops);
const video_compose_text_ops* video_compose_get_text_ops();
