#pragma once
// Pixel formats of video surfaces and the views a picture can be of its
// original. Shared by every video component, so kept apart from the surface
// record itself.

#include <cstdint>

enum videosurface_pixel_format_t : uint32_t
{
    VIDEOSURFACE_PIXEL_FORMAT_NONE = 0,
    VIDEOSURFACE_PIXEL_FORMAT_YUV420 = 1,
    VIDEOSURFACE_PIXEL_FORMAT_RGB32 = 2,
    VIDEOSURFACE_PIXEL_FORMAT_YUV422 = 3,
    VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 = 4,
    VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12_GPU = 5,
    VIDEOSURFACE_PIXEL_FORMAT_RGB24 = 6,
    VIDEOSURFACE_PIXEL_FORMAT_GREYSCALE = 7,
    VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21 = 8,
    VIDEOSURFACE_PIXEL_FORMAT_JPEG = 9,
    VIDEOSURFACE_PIXEL_FORMAT_RAW = 10,
    VIDEOSURFACE_PIXEL_FORMAT_WRAPPED_PIXELBUFFER = 11,
    VIDEOSURFACE_PIXEL_FORMAT_RTP = 12,
    VIDEOSURFACE_PIXEL_FORMAT_UYVY = 13,
    VIDEOSURFACE_PIXEL_FORMAT_RGB565 = 14,
    VIDEOSURFACE_PIXEL_FORMAT_OPENGL_TEXTURE = 15,
    VIDEOSURFACE_PIXEL_FORMAT_ANDROID_BUFFER_NV12 = 16,
    VIDEOSURFACE_PIXEL_FORMAT_ANDROID_BUFFER_BGRA32 = 17,
    VIDEOSURFACE_PIXEL_FORMAT_NUM = 18,
};

// Which view of its original a picture is: 0 for every surface as made, 1 the
// scene-analysis view recorded by the decoder.
typedef uint32_t videosurface_view_type_t;
#define VIDEOSURFACE_VIEW_TYPE_DEFAULT 0u
#define VIDEOSURFACE_VIEW_TYPE_ANALYSIS 1u

const char* videosurface_pixel_format_name(videosurface_pixel_format_t fmt);
