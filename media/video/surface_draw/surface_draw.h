#pragma once
// Drawing on video surfaces: clipped fills and alpha planes, clipped copies
// and blends, sub-pixel placement, colour codes and plaques, diagnostic
// lines, frame-number stamps, checksums and random pictures.

#include <cstdint>

#include "media/video/colourspace/surface_alpha.h"
#include "media/video/surface_draw/surface_geometry.h"
#include "media/video/videosurface/videosurface.h"

// ---- fills and alpha planes ----
// Fills rect (clipped to s and clip) with a colour word: opaque alpha byte
// writes, a lower one blends (YUV420 without alpha only). Null s does nothing.
void videosurface_clipped_set(videosurface_t* s, videosurface_rectangle_t rect, uint32_t colour,
                              videosurface_rectangle_t* clip);
void videosurface_set(videosurface_t* s, videosurface_rectangle_t rect, uint32_t colour);
void videosurface_set(videosurface_t* s, int x, int y, int w, int h, uint32_t colour);
// Whole surface: black (must not be null), a colour (null does nothing), or a
// colour with alpha on a surface with alpha planes (premultiplied result).
void videosurface_clear(videosurface_t* s);
void videosurface_clear(videosurface_t* s, uint32_t colour);
void videosurface_clear(videosurface_t* s, uint32_t colour, uint32_t alpha);
// Sets the alpha planes under rect (YUV420 with alpha), rescaling the colour
// of a premultiplied surface to the new alpha.
void videosurface_clipped_set_alpha(videosurface_t* s, videosurface_rectangle_t rect, uint8_t alpha,
                                    videosurface_rectangle_t* clip);
void videosurface_clear_alpha(videosurface_t* s, uint8_t alpha);

// ---- copies, blends and sub-pixel placement ----
void videosurface_clipped_copy(videosurface_t* dst, videosurface_coordinates_t dst_coords, videosurface_t* src,
                               videosurface_rectangle_t src_rect, videosurface_rectangle_t* dst_clip);
void videosurface_clipped_copy(videosurface_t* dst, int dst_x, int dst_y, videosurface_t* src, int src_x, int src_y,
                               int w, int h);
void videosurface_clipped_copy_constant_alpha(videosurface_t* dst, videosurface_coordinates_t dst_coords,
                                              videosurface_t* src, videosurface_rectangle_t src_rect, uint8_t alpha,
                                              videosurface_rectangle_t* dst_clip);
void video_surface_clipped_two_surface_dynamic_alpha_mask(videosurface_t* dst, videosurface_rectangle_t dst_rect,
                                                          videosurface_t* src, videosurface_rectangle_t src_rect,
                                                          uint8_t* mask_y, uint8_t* mask_uv,
                                                          videosurface_rectangle_t mask_rect, short mask_stride_y,
                                                          short mask_stride_uv, videosurface_coordinates_t offset);
// A surface holding src_rect shifted by the fraction of pos (YUV420 only; other
// formats and whole even positions give a new reference to src). Updates pos
// and src_rect; the caller places the result at (pos.x >> 8, pos.y >> 8).
videosurface_t* videosurface_offset(videosurface_t* src, videosurface_q8_coordinates_t* pos,
                                    videosurface_rectangle_t* src_rect);
void videosurface_offset_plane(uint8_t* dst, int dst_w, int dst_h, int dst_stride, const uint8_t* src, int src_w,
                               int src_h, int src_stride, uint8_t frac_x, uint8_t frac_y, bool odd_x, bool odd_y);
// A new surface of src's format, size and alpha holding a copy of its pixels,
// metadata and pane data. Null gives null. A hook, when set, is tried first.
videosurface_t* videosurface_copy(videosurface_t* src);
void videosurface_copy_set_external(videosurface_t* (*hook)(videosurface_t*));
void videosurface_2d_copy_unsafe(uint8_t* dst, int dst_step, uint8_t* src, int src_step, int width, int height);
void videosurface_2d_copy_interleave_unsafe(uint8_t* dst, int dst_step, uint8_t* a, uint8_t* b, int src_step,
                                            int width, int height);

// ---- colour codes and plaques ----
// Colour word of a code: built-in 1 to 11, registered from 256. Other codes are fatal.
uint32_t videosurface_get_colour(videosurface_pixel_format_t fmt, int code);
// Code of an ARGB colour, registered on first use.
int videoutil_colour_argb(uint32_t argb);
// Panel behind overlay text (YUV420 with alpha, not premultiplied); stores
// where the text goes.
videosurface_t* videosurface_create_plaque(int text_w, int text_h, int style, uint32_t p1, uint32_t p2, uint32_t p3,
                                           uint32_t p4, uint32_t p5, int* text_x, int* text_y);

// ---- diagnostic drawing (YUV420; other formats ignored) ----
void videosurface_draw_line(videosurface_t* s, int x, int y, int dx, int dy, int colour);
void videosurface_draw_box(videosurface_t* s, int x, int y, int w, int h, int colour);
void videosurface_draw_cross(videosurface_t* s, int x, int y, int size, int colour);
// Only a rectangle strictly inside the surface is drawn.
void videosurface_draw_filled_rectangle(videosurface_t* s, int x, int y, int w, int h, int colour);

// ---- frame-number stamps, checksums, random pictures ----
void videosurface_write_number(videosurface_t* s, int number);
// The stamped number (0 to 65535), or -1 when the two copies disagree.
int videosurface_read_number(videosurface_t* s);
uint32_t videosurface_checksum_full(videosurface_t* s, bool include_chroma);
void videosurface_checksum(videosurface_t* s, uint32_t flags);
videosurface_t* videosurface_random(int w, int h);
