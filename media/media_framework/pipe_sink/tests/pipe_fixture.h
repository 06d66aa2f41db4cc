/*
 * Two in-process frameworks, producer and consumer, are started once per process and never shut
 * down; every status they send is appended under a lock to a shared list that errors_for filters.
 * object creates an engine object on one framework, waits until it exists with its state, and
 * destroys it at scope exit; control submits a command and waits until the command queue has
 * processed one more. consumer is a video input that keeps a reference to each picture it receives
 * and answers the back-channel with a fixed wish, while pattern_picture and same_planes build and
 * compare test pictures.
 */
#pragma once
// Two frameworks of this process, a source side and a sink side, with the
// statuses they send recorded; pictures and a consumer that asks for a size.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/video/include/video_connection.h"
#include "media/video/videosurface/videosurface.h"

namespace pipe_test {

// Framework handles passed to mf_init; tests use them to find each framework's context.
constexpr mf_handle_t kProducer = 0xBEEF0021;
constexpr mf_handle_t kConsumer = 0xBEEF0022;

struct status_line
{
    mf_handle_t framework;
    mf_object_handle_t object;
    mf_status_t type;
    std::string text;
};

inline std::mutex& status_mutex()
{
    static std::mutex* m = new std::mutex();  // outlives the framework threads at exit
    return *m;
}
inline std::vector<status_line>& statuses()
{
    // Like the mutex, this list is allocated and never freed, so on_status calls made during exit
    // never touch a destroyed vector.
    static std::vector<status_line>* s = new std::vector<status_line>();
    return *s;
}
inline void on_status(mf_handle_t framework, mf_object_handle_t object, mf_status_t type, const char* text)
{
    std::lock_guard<std::mutex> lock(status_mutex());
    // The text of a JSON report is stored empty; every other text is copied.
    statuses().push_back({framework, object, type, type == MF_STATUS_JSON_REPORT ? std::string() : std::string(text)});
}
inline void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

// Matches on the object handle alone, across both frameworks.
inline std::vector<std::string> errors_for(mf_object_handle_t object)
{
    std::lock_guard<std::mutex> lock(status_mutex());
    std::vector<std::string> out;
    for (const status_line& s : statuses())
        if (s.object == object && s.type == MF_STATUS_ERROR)
            out.push_back(s.text);
    return out;
}

inline bool wait_until(const std::function<bool()>& pred, int timeout_ms = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check after the deadline, so a condition that turns true right at the end still
    // counts.
    return pred();
}

inline void start_frameworks()
{
    // The static initialiser runs once, however many objects the tests build. The environment,
    // allocator and threading are set up before mf_load, and mf_load before both mf_init calls.
    static bool started = [] {
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* a = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(a, true);
        mf_load();
        mf_init(a, on_status, on_data, "pipe producer", kProducer, "set_affinity=0", nullptr);
        mf_init(a, on_status, on_data, "pipe consumer", kConsumer, "set_affinity=0", nullptr);
        return true;
    }();
    (void)started;
}

// One object created through the engine of one framework, destroyed at the end.
struct object
{
    object(mf_handle_t framework, mf_object_handle_t h, const char* type) : handle(h)
    {
        start_frameworks();
        ctx = mf_get_global_context(framework);
        EXPECT_TRUE(mf_object_submit_create(ctx, handle, type, type));
        // Waits until the object is created and has its state, so state<T>() can be used straight
        // away. Failures only EXPECT, so o may be null afterwards.
        EXPECT_TRUE(wait_until([&] {
            mf_object_t* o = mf_find_object(ctx, handle);
            return o != nullptr && o->status_created != 0 && o->state != nullptr;
        }));
        o = mf_find_object(ctx, handle);
    }
    ~object()
    {
        mf_object_submit_destroy(ctx, handle);
        // The wait's result is ignored; the destructor waits up to 30 s for the object to
        // disappear.
        wait_until([&] { return mf_find_object(ctx, handle) == nullptr; });
    }
    void control(const std::string& text)
    {
        // The processed count is read before the submit, so the wait below ends only after the
        // command queue has processed at least one more entry.
        const uint32_t before = __atomic_load_n(&o->queues[MF_QUEUE_COMMAND].processed, __ATOMIC_ACQUIRE);
        ASSERT_TRUE(mf_object_submit_control(ctx, handle, text.c_str(), uint32_t(text.size()), nullptr, 0));
        // An ASSERT inside this void member returns from control only, not from the calling test.
        ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&o->queues[MF_QUEUE_COMMAND].processed, __ATOMIC_ACQUIRE) > before; }));
    }
    template <typename T>
    T* state() const
    {
        return static_cast<T*>(o->state);
    }

    mf_global_context* ctx = nullptr;
    mf_object_handle_t handle;
    mf_object_t* o = nullptr;
};

// A consumer that keeps what it receives and asks for a size (or none).
struct consumer
{
    consumer(bool give_size, uint16_t w, uint16_t h) : give_size(give_size), want_w(w), want_h(h)
    {
        video_input_init(&input, this, add, backchannel, nullptr);
    }
    ~consumer()
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (videosurface* s : pictures)
            videosurface_destroy(s);
    }
    static void add(void* context, videosurface* s)
    {
        auto* c = static_cast<consumer*>(context);
        std::lock_guard<std::mutex> lock(c->mutex);
        // Keeps its own reference to each picture; the destructor releases it.
        c->pictures.push_back(videosurface_reference(s));
    }
    static void backchannel(void* context, video_backchannel_data_t* d)
    {
        auto* c = static_cast<consumer*>(context);
        // With give_size false, the sink applies its 4096 default to this output and leaves size
        // out of the back-channel record.
        d->max_size_present = c->give_size;
        d->max_width = c->want_w;
        d->max_height = c->want_h;
        d->consumer_count_present = 1;
        d->num_consumers = 1;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return pictures.size();
    }
    videosurface* at(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The pointer is returned after the lock is released; it stays valid until the consumer is
        // destroyed, as the destructor is the only place pictures are released.
        return pictures[i];
    }

    video_input_t input;
    bool give_size;
    uint16_t want_w, want_h;
    std::mutex mutex;
    std::vector<videosurface*> pictures;
};

// A planar 4:2:0 picture whose every byte depends on its position and seed.
inline videosurface* pattern_picture(int w, int h, uint32_t seed)
{
    // Example: seed 0, column 1 and row 2 give a Y byte of 7 + 26 = 33.
    videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    for (int r = 0; r < h; r++)
        for (int x = 0; x < w; x++)
            s->y[r * s->stride_y + x] = uint8_t(x * 7 + r * 13 + seed);
    for (int r = 0; r < h / 2; r++)
        for (int x = 0; x < w / 2; x++) {
            s->u[r * s->stride_uv + x] = uint8_t(x * 3 + r * 5 + seed * 2);
            s->v[r * s->stride_uv + x] = uint8_t(x * 11 + r + seed * 3);
        }
    // The metadata depends on the seed, so tests can tell pictures apart after the round trip.
    s->metadata.timestamp = 90000u + seed;
    s->metadata.ssrc = 0x1234000u + seed;
    s->metadata.frame_duration = 3000;
    return s;
}

inline bool same_planes(videosurface* a, videosurface* b)
{
    if (a->width != b->width || a->height != b->height)
        return false;
    // Only the visible width of each row is compared, so pictures with different strides compare
    // equal when their pixels match.
    for (int r = 0; r < a->height; r++)
        if (memcmp(a->y + r * a->stride_y, b->y + r * b->stride_y, size_t(a->width)) != 0)
            return false;
    for (int r = 0; r < a->height / 2; r++)
        if (memcmp(a->u + r * a->stride_uv, b->u + r * b->stride_uv, size_t(a->width / 2)) != 0 ||
            memcmp(a->v + r * a->stride_uv, b->v + r * b->stride_uv, size_t(a->width / 2)) != 0)
            return false;
    return true;
}

} // namespace pipe_test
