#pragma once
// Scaling of video surfaces. Results are new references owned by the caller
// (possibly the source itself or a cached version of it); the methods record
// their results as versions of the source so that a picture is scaled once
// per size whatever the number of consumers.

#include <cstdint>

#include "media/video/videosurface/videosurface.h"

// Override bits (see the method table in scale.cpp); 0 in normal operation.
extern int32_t scale_override;

#define SCALE_OVERRIDE_NO_IDENTITY 0x001
#define SCALE_OVERRIDE_NO_CACHE 0x002
#define SCALE_OVERRIDE_NO_HALVE_FIRST 0x080

typedef videosurface_t* (*videosurface_scale_hook_t)(videosurface_t* surf, int width, int height);

// surf scaled to width x height; null for a null source. params is a packed
// parameter string read by the fast scaler ("scale_fast_xo", "scale_fast_yo").
videosurface_t* videosurface_scale(videosurface_t* surf, int width, int height, const char* params);
// Aspect-preserving form: with keep_aspect, fit with black bars (fill false)
// or cover and crop (fill true).
videosurface_t* videosurface_scale(videosurface_t* surf, int width, int height, bool keep_aspect, bool fill);
// About width x height at the source's aspect ratio; fit keeps inside the box.
videosurface_t* videosurface_scale_approx_preserve_aspect_ratio(videosurface_t* surf, int width, int height, bool fit);
void videosurface_scale_set_external(videosurface_scale_hook_t fn);

// The methods, each null when it cannot serve the request.
videosurface_t* scale_half(videosurface_t* surf, int w, int h);
videosurface_t* scale_two_thirds(videosurface_t* surf, int w, int h);
videosurface_t* scale_bilinear(videosurface_t* surf, int w, int h);
videosurface_t* scale_point_sample(videosurface_t* surf, int w, int h);
// The accelerated-library scaler: declines every request here.
videosurface_t* ipp_scale(videosurface_t* surf, int w, int h);
