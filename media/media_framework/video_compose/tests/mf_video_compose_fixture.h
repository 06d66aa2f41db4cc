#pragma once
// A framework of this process running video compose objects, with every
// status and data item it sends recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/video_compose/mf_video_compose.h"
#include "media/media_framework/engine/media_framework.h"

namespace mf_video_compose_test {

struct status_line
{
    mf_object_handle_t object;
    mf_status_t type;
    std::string text;
};

struct data_item
{
    mf_object_handle_t object;
    std::string tag;
    std::vector<uint8_t> bytes;
};

inline std::mutex& record_mutex()
{
    static std::mutex* m = new std::mutex();  // outlives the framework's threads at exit
    return *m;
}
inline std::vector<status_line>& statuses()
{
    static std::vector<status_line>* s = new std::vector<status_line>();
    return *s;
}
inline std::vector<data_item>& data_items()
{
    static std::vector<data_item>* d = new std::vector<data_item>();
    return *d;
}

inline void on_status(mf_handle_t, mf_object_handle_t object, mf_status_t type, const char* text)
{
    std::lock_guard<std::mutex> lock(record_mutex());
    statuses().push_back({object, type, text != nullptr ? text : ""});
}
inline void on_data(mf_handle_t, mf_object_handle_t object, const char* tag, const uint8_t* bytes, uint32_t length)
{
    std::lock_guard<std::mutex> lock(record_mutex());
    data_items().push_back({object, tag, std::vector<uint8_t>(bytes, bytes + length)});
}

inline bool wait_until(const std::function<bool()>& pred, int timeout_ms = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

constexpr mf_handle_t kFramework = 0xBEEF0157;

inline mf_global_context* framework()
{
    static mf_global_context* ctx = [] {
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* a = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(a, true);
        mf_load();
        mf_init(a, on_status, on_data, "video compose test", kFramework, "set_affinity=0", nullptr);
        return mf_get_global_context(kFramework);
    }();
    return ctx;
}

inline std::vector<status_line> statuses_for(mf_object_handle_t object, mf_status_t type)
{
    std::lock_guard<std::mutex> lock(record_mutex());
    std::vector<status_line> out;
    for (const status_line& s : statuses())
        if (s.object == object && s.type == type)
            out.push_back(s);
    return out;
}
inline std::vector<std::string> texts_for(mf_object_handle_t object, mf_status_t type)
{
    std::vector<std::string> out;
    for (const status_line& s : statuses_for(object, type))
        out.push_back(s.text);
    return out;
}
inline std::vector<std::string> errors_for(mf_object_handle_t object)
{
    return texts_for(object, MF_STATUS_ERROR);
}
inline std::vector<std::string> reports_named(mf_object_handle_t object, const std::string& name)
{
    std::vector<std::string> out;
    for (const std::string& t : texts_for(object, MF_STATUS_REPORT))
        if (t.compare(0, name.size() + 1, name + "\n") == 0)
            out.push_back(t);
    return out;
}
inline std::vector<data_item> data_for(mf_object_handle_t object, const std::string& tag)
{
    std::lock_guard<std::mutex> lock(record_mutex());
    std::vector<data_item> out;
    for (const data_item& d : data_items())
        if (d.object == object && d.tag == tag)
            out.push_back(d);
    return out;
}

// The value of one "Key value" line of a report text; -1 when absent.
inline long long report_value(const std::string& report, const std::string& key)
{
    const std::string needle = "\n" + key + " ";
    const size_t at = report.find(needle);
    if (at == std::string::npos)
        return -1;
    return std::stoll(report.substr(at + needle.size()));
}

// One video compose object, created through the engine and destroyed at the end.
struct object
{
    explicit object(mf_object_handle_t h) : handle(h)
    {
        ctx = framework();
        EXPECT_TRUE(mf_object_submit_create(ctx, handle, "video_compose", "vc"));
        EXPECT_TRUE(wait_until([&] {
            mf_object_t* o = mf_find_object(ctx, handle);
            return o != nullptr && o->status_created != 0 && o->state != nullptr;
        }));
        o = mf_find_object(ctx, handle);
    }
    ~object()
    {
        mf_object_submit_destroy(ctx, handle);
        wait_until([&] { return mf_find_object(ctx, handle) == nullptr; });
    }
    mf_video_compose_context* context() const { return static_cast<mf_video_compose_context*>(o->state); }

    // Sends one text and waits until the object has applied it.
    void send(const std::string& text, const std::vector<uint8_t>& payload = {})
    {
        ASSERT_TRUE(mf_object_submit_control(ctx, handle, text.data(), uint32_t(text.size()),
                                             payload.empty() ? nullptr : payload.data(), uint32_t(payload.size())));
        ASSERT_TRUE(drained());
    }

    // Every queue empty and no operation running.
    bool drained()
    {
        return wait_until([&] {
            for (mf_message_queue_t& q : o->queues) {
                zq_lock(&q.lock);
                const bool empty = q.messages.getLength() == 0;
                zq_unlock(&q.lock);
                if (!empty)
                    return false;
            }
            zq_lock(&o->lock);
            const bool idle = !o->status_running;
            zq_unlock(&o->lock);
            return idle;
        });
    }

    mf_global_context* ctx;
    mf_object_handle_t handle;
    mf_object_t* o = nullptr;
};

} // namespace mf_video_compose_test
