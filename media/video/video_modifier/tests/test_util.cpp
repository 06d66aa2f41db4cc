// The surface tests' helpers and environment, built into this program too.
#include "media/video/videosurface/tests/surface_test_util.cpp"
