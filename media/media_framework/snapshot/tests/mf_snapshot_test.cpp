// Snapshots of a 1280x720 test pattern against ffmpeg's own scaling, checked
// through ffprobe and a luma PSNR; requests without a picture and pictures
// too large for the JPEG buffer are still answered.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "cmake/zq_test_file.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/media_framework/snapshot/mf_snapshot.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The handle under which the framework is initialised and then looked up; it only has to match
// between mf_init and mf_get_global_context.
constexpr mf_handle_t kFramework = 0xBEEF0055;
constexpr uint64_t kObject = 0x5A;

// One call of on_data: the object handle, the tag and its own copy of the bytes.
struct dispatched
{
    uint64_t object;
    std::string tag;
    Bytes bytes;
};
std::mutex g_mutex;
// Filled by on_data and emptied by take_data, both under g_mutex.
std::vector<dispatched>* g_data = new std::vector<dispatched>();

void on_status(mf_handle_t, mf_object_handle_t, mf_status_t, const char*) {}
void on_data(mf_handle_t, mf_object_handle_t object, const char* tag, const uint8_t* bytes, uint32_t length)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_data->push_back({object, tag, Bytes(bytes, bytes + length)});
}

mf_global_context* framework()
{
    // A function-local static runs this setup once, so whichever test runs first initialises the
    // framework and later tests reuse the same context.
    static mf_global_context* ctx = [] {
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* a = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(a, true);
        mf_load();
        mf_init(a, on_status, on_data, "snapshot test", kFramework, "set_affinity=0", nullptr);
        return mf_get_global_context(kFramework);
    }();
    return ctx;
}

bool run(const std::string& cmd)
{
    const int rc = system(cmd.c_str());
    // system returns -1 when no shell could be started, and WIFEXITED is false when the command
    // was killed by a signal; only a normal exit with status 0 counts as success.
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

Bytes read_file(const std::string& path)
{
    return zq_test_read_file<Bytes>(path);
}

struct temp_dir
{
    std::string path;
    temp_dir()
    {
        char pattern[] = "/tmp/mf_snapshot_XXXXXX";
        // mkdtemp overwrites the trailing XXXXXX in place, which is why the pattern is a writable
        // array and not a literal.
        path = mkdtemp(pattern);
    }
    ~temp_dir() { run("rm -rf " + path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// One yuv420p frame of ffmpeg's testsrc2 at the size, optionally scaled by ffmpeg.
Bytes pattern(const temp_dir& t, int w, int h, const std::string& scale = "")
{
    // The scale string is part of the file name, so the unscaled frame ("p.yuv") and a reference
    // such as "p640:360.yuv" never overwrite each other.
    const std::string out = t / ("p" + scale + ".yuv");
    const std::string vf = scale.empty() ? "format=yuv420p" : "scale=" + scale + ",format=yuv420p";
    if (!run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
             ":rate=1 -frames:v 1 -vf " + vf + " -f rawvideo " + out))
        return {};
    return read_file(out);
}

videosurface_t* surface_from(const Bytes& yuv, int w, int h)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    const uint8_t* p = yuv.data();
    // The raw frame is packed: Y as h rows of w bytes, then U and V as h/2 rows of w/2. For
    // 1280x720 that is 921600 + 2 * 230400 = 1382400 bytes. Rows are copied one by one because the
    // surface stride can be wider than w.
    for (int r = 0; r < h; r++, p += w)
        memcpy(s->y + r * s->stride_y, p, size_t(w));
    for (uint8_t* plane : {s->u, s->v})
        for (int r = 0; r < h / 2; r++, p += w / 2)
            memcpy(plane + r * s->stride_uv, p, size_t(w / 2));
    return s;
}

double luma_psnr(const Bytes& a, const Bytes& b, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; i++) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    // Identical inputs would divide by zero, so they report 99 dB. A mean squared error of 1 gives
    // 10 * log10(65025), about 48.1 dB.
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

std::vector<dispatched> take_data()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<dispatched> out;
    // Swapping leaves the shared vector empty, so each check sees only the dispatches made since
    // the last take.
    out.swap(*g_data);
    return out;
}

snapshot_data request(uint32_t w, uint32_t h, uint8_t quality)
{
    snapshot_data r{};
    r.framework = framework();
    r.handle = kObject;
    r.width = w;
    r.height = h;
    r.quality = quality;
    // Set so that the test can see the completion clear it.
    r.pending = true;
    r.completion = mf_do_snapshot;
    return r;
}

std::string probe_size(const temp_dir& t, const Bytes& jpeg)
{
    const std::string path = t / "s.jpg";
    // ffprobe prints "width,height" for the first video stream, for example "640,360"; the line
    // ending is stripped below.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
    FILE* f = popen(("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + path).c_str(),
                    "r");
    char line[64] = {};
    if (f == nullptr)
        return "";
    if (fgets(line, sizeof(line), f) == nullptr)
        line[0] = '\0';
    pclose(f);
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

TEST(Snapshot, ScaledPictureMatchesFfmpegScale)
{
    framework();
    temp_dir t;
    const Bytes source = pattern(t, 1280, 720);
    const Bytes reference = pattern(t, 1280, 720, "640:360");
    ASSERT_EQ(source.size(), size_t(1280 * 720 * 3 / 2));
    ASSERT_EQ(reference.size(), size_t(640 * 360 * 3 / 2));
    videosurface_t* picture = surface_from(source, 1280, 720);

    snapshot_data r = request(640, 360, 95);
    // Called directly with the picture, as the engine would call it.
    r.completion(&r, picture);
    EXPECT_FALSE(r.pending);
    std::vector<dispatched> data = take_data();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].tag, "Snapshot");
    EXPECT_EQ(data[0].object, kObject);
    ASSERT_GT(data[0].bytes.size(), 0u);
    EXPECT_EQ(probe_size(t, data[0].bytes), "640,360");

    // The decoded gray output holds only luma, 640 * 360 bytes. It is compared with the first 640
    // * 360 bytes of the reference frame, which are its Y plane.
    ASSERT_TRUE(run("ffmpeg -v error -y -i " + t / "s.jpg" + " -f rawvideo -pix_fmt gray " + t / "s.gray"));
    const Bytes decoded = read_file(t / "s.gray");
    ASSERT_EQ(decoded.size(), size_t(640 * 360));
    EXPECT_GE(luma_psnr(decoded, reference, 640 * 360), 30.0);

    // One dimension 0 keeps the picture's own size.
    for (auto [w, h] : {std::pair{0u, 0u}, std::pair{640u, 0u}, std::pair{0u, 360u}}) {
        snapshot_data keep = request(w, h, 80);
        keep.completion(&keep, picture);
        data = take_data();
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(probe_size(t, data[0].bytes), "1280,720") << w << "x" << h;
    }
    videosurface_destroy(picture);
}

TEST(Snapshot, EveryRequestIsAnswered)
{
    framework();
    // Discarded by the engine: no picture.
    snapshot_data r = request(640, 360, 80);
    // A null picture returns before pending is cleared, but it still dispatches one empty
    // "Snapshot".
    r.completion(&r, nullptr);
    std::vector<dispatched> data = take_data();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].tag, "Snapshot");
    EXPECT_TRUE(data[0].bytes.empty());

    // Noise at full quality does not fit the JPEG buffer: answered empty.
    videosurface_t* noise = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1280, 720, 0);
    // The fixed seed makes the noise, and so the encoder's overflow, the same on every run.
    std::mt19937 random(7);
    for (int y = 0; y < 720; y++)
        for (int x = 0; x < 1280; x++)
            noise->y[y * noise->stride_y + x] = uint8_t(random());
    for (int y = 0; y < 360; y++)
        for (int x = 0; x < 640; x++) {
            noise->u[y * noise->stride_uv + x] = uint8_t(random());
            noise->v[y * noise->stride_uv + x] = uint8_t(random());
        }
    // Zero size keeps the full frame, and quality 100 on random samples codes to more than
    // MF_SNAPSHOT_BUFFER_SIZE, so jpeg_encode returns no positive length.
    snapshot_data big = request(0, 0, 100);
    big.completion(&big, noise);
    data = take_data();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_TRUE(data[0].bytes.empty());
    videosurface_destroy(noise);
}

} // namespace
