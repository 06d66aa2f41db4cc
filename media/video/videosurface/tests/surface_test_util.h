#pragma once
// Helpers of the surface tests: ffmpeg on temporary files, planes in and out
// of surfaces as raw video.

#include <cstdint>
#include <string>
#include <vector>

#include "media/video/videosurface/videosurface.h"

using Bytes = std::vector<uint8_t>;

struct TempDir
{
    TempDir();
    ~TempDir();
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

// Runs ffmpeg with the given arguments (quiet, overwrite); true on exit status 0.
bool run_ffmpeg(const std::string& args);
Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& data);

// A test picture from ffmpeg's pattern source in pix_fmt yuv420p, nv12, nv21 or gray.
Bytes ffmpeg_pattern(const TempDir& t, int w, int h, const char* pix_fmt);

// Raw frame bytes (yuv420p, nv12 or nv21 by the surface's format) to and from planes.
void load_planes(videosurface_t* s, const Bytes& raw);
Bytes store_planes(videosurface_t* s);

// A byte of plane memory at (x, y), padding included (x, y may be negative).
inline uint8_t& at(uint8_t* plane, int stride, int x, int y)
{
    return plane[y * stride + x];
}
