#pragma once
// A compositor on an asynchronous clock with a consumer that keeps every
// picture handed to it.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "media/video/video_compose/tests/compose_test_env.h"
#include "media/video/video_compose/video_compose.h"
#include "media/video/videosurface/tests/surface_test_util.h"

struct Consumer
{
    Consumer()
    {
        video_input_init(&input, this, add, nullptr, nullptr);
    }
    ~Consumer()
    {
        for (videosurface_t* s : pictures)
            videosurface_destroy(s);
    }
    static void add(void* context, videosurface_t* s)
    {
        static_cast<Consumer*>(context)->pictures.push_back(videosurface_reference(s));
    }
    video_input_t input;
    std::vector<videosurface_t*> pictures;
};

struct ComposeHarness
{
    explicit ComposeHarness(const char* name = "comp")
    {
        env.advance(900000);
        c = video_compose_create(&env.env, 2, name);
        video_connect(video_compose_get_output(c, 0), &consumer.input);
    }
    ~ComposeHarness()
    {
        video_disconnect(video_compose_get_output(c, 0));
        video_compose_destroy(c);
    }
    // One concrete output size at 30 fps with a fixed frame rate (the recorder's settings).
    void recorder_settings(int width, int height)
    {
        video_resolution_choice_t ch = {};
        ch.width = uint16_t(width);
        ch.height = uint16_t(height);
        ch.mpi = 1;
        ch.frame_period = 3000;
        video_compose_resolution_chooser_add(video_compose_get_resolution_chooser(c), &ch);
        video_compose_usage_hint hint = {};
        hint.fixed_framerate = 1;
        hint.switch_up_delay = 9000;
        video_compose_set_usage_hint(c, hint);
    }
    void pane(int index, int xd, int yd, int x, int y, int w, int h, int pad_percent)
    {
        compose_allocate_pane(c, index);
        compose_set_pane_position(c, index, int16_t(xd), int16_t(yd), int16_t(x), int16_t(y), int16_t(w),
                                  int16_t(h));
        compose_set_pane_pad_factor(c, index, pad_percent);
    }
    void feed(int index, videosurface_t* s)
    {
        video_input_t* in = video_compose_get_input(c, index);
        in->add_surface(in->context, s);
    }
    // One periodic pass at the next output time.
    bool pass(uint32_t* next = nullptr)
    {
        t += 3000;
        env.advance(3000);
        return video_compose_run(c, 0, true, next, t);
    }
    videosurface_t* last() { return consumer.pictures.empty() ? nullptr : consumer.pictures.back(); }

    AsyncEnv env;
    Consumer consumer;
    video_compose_t* c = nullptr;
    uint64_t t = 1000000;
};

// PSNR over the three planes of two yuv420p frames of the same size.
inline double psnr(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    if (se == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// PSNR as above of two yuv420p frames of w x h (even) that may differ only
// in the columns [x0, x1) (even) of the picture: the samples outside count
// as equal, with no copy of either frame to make them so.
inline double psnr_in_columns(const uint8_t* a, const uint8_t* b, int w, int h, int x0, int x1)
{
    double se = 0;
    size_t offset = 0;
    for (int p = 0; p < 3; p++) {
        const int pw = p == 0 ? w : w / 2, ph = p == 0 ? h : h / 2, c0 = p == 0 ? x0 : x0 / 2, c1 = p == 0 ? x1 : x1 / 2;
        for (int y = 0; y < ph; y++) {
            const uint8_t* ra = a + offset + size_t(y) * size_t(pw);
            const uint8_t* rb = b + offset + size_t(y) * size_t(pw);
            for (int x = c0; x < c1; x++) {
                const double d = double(ra[x]) - double(rb[x]);
                se += d * d;
            }
        }
        offset += size_t(pw) * size_t(ph);
    }
    if (se == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 * double(offset) / se);
}

// A yuv420p picture from raw bytes, stamped.
inline videosurface_t* picture(const Bytes& raw, int w, int h, uint64_t sample_time, uint32_t ssrc)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    load_planes(s, raw);
    s->metadata.timestamp = sample_time;
    s->metadata.ssrc = ssrc;
    s->metadata.par = {1, 1};
    return s;
}

// Standard output of a shell command.
inline std::string command_output(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p) != nullptr)
        out += buf;
    pclose(p);
    return out;
}

// Picture i of a run of equal-sized raw pictures.
inline Bytes frame_of(const Bytes& all, size_t size, size_t i)
{
    return Bytes(all.begin() + long(i * size), all.begin() + long((i + 1) * size));
}
