#pragma once
// The built-in conversion routines that the dispatcher calls: each fills a
// destination it did not create from a source whose rows are written (the
// three copy routines wait for luma and chroma themselves).

#include "media/video/videosurface/videosurface.h"

void convert_yuv420_to_rgb32(videosurface_t* src, videosurface_t* dst);
void convert_nv_to_rgb32(videosurface_t* src, videosurface_t* dst);
void convert_yuv422_to_rgb32(videosurface_t* src, videosurface_t* dst);
void convert_yuv420_to_rgb24(videosurface_t* src, videosurface_t* dst);
void convert_yuv420_to_rgb565(videosurface_t* src, videosurface_t* dst);
void convert_rgb32_to_yuv420(videosurface_t* src, videosurface_t* dst);
void convert_rgb32_to_nv(videosurface_t* src, videosurface_t* dst);
void convert_rgb565_to_yuv420(videosurface_t* src, videosurface_t* dst);
void convert_nvxy_to_nvyx(videosurface_t* src, videosurface_t* dst);
void convert_nv_to_yuv420(videosurface_t* src, videosurface_t* dst);
void convert_yuv420_to_nv(videosurface_t* src, videosurface_t* dst);
void convert_yuv422_to_yuv420(videosurface_t* src, videosurface_t* dst);
void convert_uyvy_to_yuv420(videosurface_t* src, videosurface_t* dst);
void convert_yuv422_to_nv(videosurface_t* src, videosurface_t* dst);
void convert_yuv420_to_yuv422(videosurface_t* src, videosurface_t* dst);
void convert_rgb24_to_rgb32(videosurface_t* src, videosurface_t* dst);
void convert_rgb565_to_rgb32(videosurface_t* src, videosurface_t* dst);
