// The surface tests' helpers (ffmpeg, raw planes), built into this program too.
#include "media/video/videosurface/tests/surface_test_util.cpp"
