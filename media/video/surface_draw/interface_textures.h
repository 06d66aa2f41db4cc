#pragma once
// Small 32-bit textures for interface decorations drawn by a graphics
// renderer: a pane border, a scroll bar and a self-view container. Pure
// functions writing into the caller's buffer (rows step bytes apart).

#include <cstdint>

// Channels: bits 0-7 fill, 8-15 highlight ring over the fill, 24-31 shadow.
void create_pane_border_texture_raw(uint32_t* dst, int w, int h, int step, float c, float s_out, float s_in,
                                    float s_off, float f_r, float g_out, float g_in, float g_k, float g_off);
// Two bands of 2 x radius rows (at row 0 and row h / 2) coloured by argb.
void create_scrollbar_texture_raw(uint32_t* dst, int w, int h, int step, int radius, float solid_r, float glow_out,
                                  float glow_in, float glow_k, float glow_off, uint32_t argb);
// Bytes: 0 inner picture area, 1 outer frame, 2 shading.
void create_self_video_container_texture_raw(uint32_t* dst, int w, int h, int step, float r, float unused, float R,
                                             float border, bool open_left, bool open_right, bool open_top,
                                             bool open_bottom, bool inset, bool extend, int device_pixel_ratio,
                                             bool flat);
