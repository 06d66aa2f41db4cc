#pragma once
// Surface hooks of the accelerated-primitives library: padding must never be
// asked for, since the library is never present.

struct videosurface;
typedef videosurface videosurface_t;

void ipp_videosurface_pad(videosurface_t* s);
