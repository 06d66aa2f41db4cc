/*
 * Support for the surface tests: a temporary directory that is removed with its contents, ffmpeg
 * run through the shell, whole-file byte I/O, and copying raw frames into and out of surface
 * planes row by row, skipping stride padding. A global test environment prepares surfaces and the
 * work queue once, before any test runs.
 */
#include "media/video/videosurface/tests/surface_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include <ftw.h>

#include "cmake/zq_test_file.h"

TempDir::TempDir()
{
    char tmpl[] = "/tmp/vs_test_XXXXXX";
    // mkdtemp replaces the six Xs in place, so tmpl holds the real directory name afterwards.
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp");
    dir = tmpl;
}

TempDir::~TempDir()
{
    // Walks depth-first so that files go before their directory, and FTW_PHYS removes links
    // themselves instead of following them.
    nftw(
        dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
}

bool run_ffmpeg(const std::string& args)
{
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
    const int rc = system(cmd.c_str());
    // system gives -1 when no shell could be started, and an ffmpeg killed by a signal did not
    // exit normally, so both count as failure.
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

Bytes read_file(const std::string& path)
{
    return zq_test_read_file<Bytes>(path);
}

void write_file(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes ffmpeg_pattern(const TempDir& t, int w, int h, const char* pix_fmt)
{
    const std::string out = t.path(std::string("pattern_") + pix_fmt + ".raw");
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    // Produces one frame of ffmpeg's testsrc2 pattern; an empty result means ffmpeg failed.
    if (!run_ffmpeg("-f lavfi -i testsrc2=size=" + size + ":rate=1 -frames:v 1 -f rawvideo -pix_fmt " + pix_fmt + " " +
                    out))
        return {};
    return read_file(out);
}

namespace {

// Calls fn on each visible row in raw-frame order. All Y rows come first, then the U and V rows
// for yuv420p, or interleaved chroma rows of 2*cw bytes for the semi-planar formats, or nothing
// more for greyscale. A 5x3 yuv420p surface gives 15 + 6 + 6 = 27 bytes.
template <typename Fn>
void walk(videosurface_t* s, Fn fn)
{
    const int w = s->width, h = s->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int r = 0; r < h; r++)
        fn(s->y + r * s->stride_y, w);
    if (s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420) {
        for (int r = 0; r < ch; r++)
            fn(s->u + r * s->stride_uv, cw);
        for (int r = 0; r < ch; r++)
            fn(s->v + r * s->stride_uv, cw);
    } else if (s->fmt != VIDEOSURFACE_PIXEL_FORMAT_GREYSCALE) {
        for (int r = 0; r < ch; r++)
            fn(s->uv + r * s->stride_uv, 2 * cw);
    }
}

} // namespace

void load_planes(videosurface_t* s, const Bytes& raw)
{
    size_t o = 0;
    walk(s, [&](uint8_t* row, int n) {
        memcpy(row, raw.data() + o, size_t(n));
        o += size_t(n);
    });
    // Raw data holding more bytes than the rows take throws.
    if (o != raw.size())
        throw std::runtime_error("raw frame size does not match the surface");
}

Bytes store_planes(videosurface_t* s)
{
    Bytes out;
    walk(s, [&](uint8_t* row, int n) { out.insert(out.end(), row, row + n); });
    return out;
}

#include <gtest/gtest.h>

#include "media/media_common/work_queue/work_queue.h"

namespace {

// Surfaces and the work queue that surface waits help run.
class SurfaceEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
        videosurface_destroy(s);
        work_queue_init(nullptr);
    }
};

// Registering during static initialization makes Google Test run SetUp once, before the first
// test.
const testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new SurfaceEnvironment);

} // namespace
