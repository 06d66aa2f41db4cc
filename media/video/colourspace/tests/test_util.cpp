// The surface tests' helpers (ffmpeg on temporary files, planes in and out of
// surfaces, the surface environment), built into this test program too.
#include "media/video/videosurface/tests/surface_test_util.cpp"
