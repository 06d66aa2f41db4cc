#pragma once
// Debug view of motion hints: boxes per partition mode and motion lines.

#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface.h"

// A new surface in surf's format showing surf with mh drawn on it; null for
// null arguments, a size other than mh's, or a format that cannot be drawn.
videosurface_t* mhint_overlay(videosurface_t* surf, mhint_t* mh);
