#pragma once
// A framework of this process running sync pipe objects, with the statuses
// it sends recorded, and small helpers for pipes and pictures.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/media_framework/fixtures/mf_engine_fixture.h"
#include "media/media_framework/sync_pipe/mf_sync_pipe.h"
#include "media/video/videosurface/videosurface.h"

namespace sync_pipe_test {

using mf_fixture::wait_until;

constexpr mf_handle_t kFramework = 0xBEEF0005;

inline mf_global_context* framework()
{
    return mf_fixture::engine_framework("sync pipe test", kFramework);
}

inline std::vector<std::string> errors_for(mf_object_handle_t object)
{
    return mf_fixture::texts_for(object, MF_STATUS_ERROR);
}

inline std::vector<std::string> reports_for(mf_object_handle_t object)
{
    return mf_fixture::texts_for(object, MF_STATUS_REPORT);
}

// The value of one "Key value" line of a report text; -1 when absent.
inline long long report_value(const std::string& report, const std::string& key)
{
    const std::string needle = "\n" + key + " ";
    const size_t at = report.find(needle);
    if (at == std::string::npos)
        return -1;
    return std::stoll(report.substr(at + needle.size()), nullptr, key == "SurfaceSsrc" ? 16 : 10);
}

// One sync pipe object, created through the engine and destroyed at the end.
struct object
{
    explicit object(mf_object_handle_t h) : handle(h)
    {
        ctx = framework();
        EXPECT_TRUE(mf_object_submit_create(ctx, handle, "sync_pipe", "sp"));
        EXPECT_TRUE(wait_until([&] {
            mf_object_t* o = mf_find_object(ctx, handle);
            return o != nullptr && o->status_created != 0 && o->state != nullptr;
        }));
        o = mf_find_object(ctx, handle);
        state = static_cast<mf_sync_pipe_context_t*>(o->state);
    }
    ~object()
    {
        if (!destroyed)
            destroy();
    }
    void destroy()
    {
        destroyed = true;
        mf_object_submit_destroy(ctx, handle);
        wait_until([&] { return mf_find_object(ctx, handle) == nullptr; });
    }
    // Posts a control text and waits until the object has processed it.
    void control(const std::string& text)
    {
        const uint32_t before = __atomic_load_n(&o->queues[MF_QUEUE_COMMAND].processed, __ATOMIC_ACQUIRE);
        ASSERT_TRUE(mf_object_submit_control(ctx, handle, text.c_str(), uint32_t(text.size()), nullptr, 0));
        ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&o->queues[MF_QUEUE_COMMAND].processed, __ATOMIC_ACQUIRE) > before; }));
    }
    int add(videosurface* s) { return sync_pipe_add_surface(state, s); }
    int32_t refs() const { return __atomic_load_n(&state->reference_count, __ATOMIC_ACQUIRE); }

    mf_global_context* ctx = nullptr;
    mf_object_handle_t handle;
    mf_object_t* o = nullptr;
    mf_sync_pipe_context_t* state = nullptr;
    bool destroyed = false;
};

struct pipe_pair
{
    pipe_pair()
    {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read_fd = fds[0];
        write_fd = fds[1];
    }
    ~pipe_pair()
    {
        if (read_fd >= 0)
            close(read_fd);
        if (write_fd >= 0 && !handed_over)
            close(write_fd);
    }
    // Everything readable within the wait, appended to out.
    size_t drain(std::vector<uint8_t>& out, int wait_ms = 50)
    {
        size_t total = 0;
        uint8_t buf[65536];
        for (;;) {
            pollfd p{read_fd, POLLIN, 0};
            if (poll(&p, 1, wait_ms) <= 0)
                return total;
            const ssize_t n = read(read_fd, buf, sizeof(buf));
            if (n <= 0)
                return total;
            out.insert(out.end(), buf, buf + n);
            total += size_t(n);
        }
    }
    // True once the write end is closed everywhere (end of file after the data).
    bool at_eof(int wait_ms = 30000)
    {
        std::vector<uint8_t> sink;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{read_fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                uint8_t buf[65536];
                const ssize_t n = read(read_fd, buf, sizeof(buf));
                if (n == 0)
                    return true;
            }
        }
        return false;
    }
    int read_fd = -1;
    int write_fd = -1;
    bool handed_over = false;
};

inline bool descriptor_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// A YUV 4:2:0 picture filled with one luma and one chroma value.
inline videosurface* picture(int w, int h, uint8_t luma, uint8_t chroma, uint64_t time, uint32_t ssrc)
{
    videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    if (s == nullptr)
        return nullptr;
    for (int r = 0; r < h; r++)
        memset(s->y + r * s->stride_y, luma, size_t(w));
    for (int r = 0; r < (h + 1) / 2; r++) {
        memset(s->u + r * s->stride_uv, chroma, size_t((w + 1) / 2));
        memset(s->v + r * s->stride_uv, uint8_t(chroma + 1), size_t((w + 1) / 2));
    }
    s->metadata.timestamp = time;
    s->metadata.ssrc = ssrc;
    return s;
}

} // namespace sync_pipe_test
