// The surface tests' helpers, built into this program too.
#include "media/video/videosurface/tests/surface_test_util.cpp"
