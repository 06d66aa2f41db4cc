#pragma once
// Methods of the dispatcher that are not part of the public interface.

#include "media/video/videosurface/videosurface.h"

videosurface_t* scale_fast(videosurface_t* surf, int w, int h, const char* params);
videosurface_t* scale_cubic(videosurface_t* surf, int w, int h);
