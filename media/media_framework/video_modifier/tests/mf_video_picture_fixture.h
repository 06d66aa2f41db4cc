#pragma once
// One test driver per process, ffmpeg pictures as surfaces, and a consumer
// that collects what an object's output hands it (on the object's worker).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "media/media_framework/fixtures/mf_driver_fixture.h"
#include "media/video/include/video_connection.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/videosurface.h"

namespace mf_video_picture_test {

using mf_fixture::wait_until;
using mf_testing::ZqMfTestDriver;
using Bytes = std::vector<uint8_t>;

inline const std::string& scratch()
{
    static const std::string dir = mf_fixture::make_scratch_removed_at_exit("mf_video_picture");
    return dir;
}

// The generated clips are megabytes: removed once the tests have run (the
// directory, with the driver's logs, goes when the program ends).
class ScratchMediaCleanup : public testing::Environment
{
public:
    void TearDown() override
    {
        const std::string dir = scratch();
        (void)system(("rm -f '" + dir + "'/*.yuv '" + dir + "'/*.jpg '" + dir + "'/*.bgra").c_str());
    }
};
inline testing::Environment* const g_scratch_cleanup = testing::AddGlobalTestEnvironment(new ScratchMediaCleanup);

inline ZqMfTestDriver* driver()
{
    static ZqMfTestDriver* d = ZqMfTestDriver::Create("video picture test", scratch());
    return d;
}

inline bool ffmpeg(const std::string& args)
{
    const int rc = system(("ffmpeg -nostdin -loglevel error -y " + args).c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

inline Bytes read_bytes(const std::string& path)
{
    Bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

inline mf_object_t* object_of(mf_object_handle_t handle)
{
    return mf_lookup_object(driver()->framework(), handle);
}

// The texts an applier sends after the parser's answer to an unknown message.
inline bool generic_answer(const std::string& text)
{
    return text == "Unrecognised video modifier message." || text == "Unrecognised video I/O message\n" ||
           text == "Unrecognised video file message\n" || text == "Unrecognised video bitmapifier message\n" ||
           text == "Unrecognised video canvas message.";
}

// Errors of an object other than the markers of send() and the applier's answers to them.
inline std::vector<std::string> errors(mf_object_handle_t object)
{
    std::vector<std::string> out;
    bool after_marker = false;
    for (const mf_testing::status_entry& s : driver()->statuses()) {
        if (s.object != object || s.type != MF_STATUS_ERROR)
            continue;
        const bool marker = s.text.find("zz_applied_") != std::string::npos;
        if (!marker && !(after_marker && generic_answer(s.text)))
            out.push_back(s.text);
        after_marker = marker;
    }
    return out;
}

// Sends a control text and waits until the object has applied it.
inline void send(mf_object_handle_t handle, const std::string& text, const std::string& type)
{
    mf_fixture::send_applied(driver(), handle, text, {}, type);
}

// Planar 4:2:0 bytes in and out of a surface.
inline void fill(videosurface_t* s, const Bytes& raw)
{
    const int cw = (s->width + 1) / 2, ch = (s->height + 1) / 2;
    size_t o = 0;
    for (int r = 0; r < s->height; r++, o += size_t(s->width))
        memcpy(s->y + r * s->stride_y, raw.data() + o, size_t(s->width));
    for (uint8_t* plane : {s->u, s->v})
        for (int r = 0; r < ch; r++, o += size_t(cw))
            memcpy(plane + r * s->stride_uv, raw.data() + o, size_t(cw));
}

inline Bytes planes(videosurface_t* s)
{
    videosurface_sync(s, VIDEOSURFACE_PLANE_ALL);
    Bytes out;
    const int cw = (s->width + 1) / 2, ch = (s->height + 1) / 2;
    for (int r = 0; r < s->height; r++)
        out.insert(out.end(), s->y + r * s->stride_y, s->y + r * s->stride_y + s->width);
    for (uint8_t* plane : {s->u, s->v})
        for (int r = 0; r < ch; r++)
            out.insert(out.end(), plane + r * s->stride_uv, plane + r * s->stride_uv + cw);
    return out;
}

inline videosurface_t* picture_of(const Bytes& raw, int w, int h)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    fill(s, raw);
    return s;
}

// A consumer connected straight to an object's output: keeps the planes of
// every picture it is given.
struct Sink
{
    video_input_t input;
    std::mutex lock;
    std::vector<Bytes> got;
    std::vector<std::pair<int, int>> sizes;
    std::vector<uint64_t> stamps;
    std::vector<int> numbers;  // the stamped running numbers, -1 where none reads back
    video_backchannel_data_t answer{};
    explicit Sink(bool answers = false) { video_input_init(&input, this, add, answers ? query : nullptr, nullptr); }
    static void query(void* c, video_backchannel_data_t* d) { *d = static_cast<Sink*>(c)->answer; }
    ~Sink()
    {
        if (input.connected_to != nullptr)
            video_disconnect(input.connected_to);
        video_input_destroy(&input);
    }
    static void add(void* c, videosurface* s)
    {
        auto* sink = static_cast<Sink*>(c);
        Bytes p = planes(s);
        const int number = videosurface_read_number(s);
        std::lock_guard<std::mutex> g(sink->lock);
        sink->got.push_back(std::move(p));
        sink->sizes.emplace_back(s->width, s->height);
        sink->stamps.push_back(s->metadata.timestamp);
        sink->numbers.push_back(number);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return got.size();
    }
};

// Hands one picture to an object's input and wakes the object to run.
inline void feed(mf_object_t* object, video_input_t* input, const Bytes& raw, int w, int h)
{
    videosurface_t* s = picture_of(raw, w, h);
    input->add_surface(input->context, s);
    videosurface_destroy(s);
    mf_object_post_run(object->framework, object, false);
    mf_schedule_object(object->framework, object, 0);
}

// PSNR over two equal-sized byte strings.
inline double psnr(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size() || a.empty())
        return 0.0;
    double se = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    if (se == 0.0)
        return 99.0;
    return 10.0 * log10(255.0 * 255.0 * double(a.size()) / se);
}

} // namespace mf_video_picture_test
