/*
 * Runs one process-wide framework for the control tests, started on first use after its test
 * object types are registered, whose handlers count and log what reaches them. The status and data
 * callbacks append to shared records. Tests read these as copies and clear them between cases.
 * Each object's counters live in a test_object kept per handle. Messages enter as text through
 * mf_control and take effect on worker threads, so helpers poll with wait_until. A hold message
 * parks one object's worker until release_hold, which lets tests choose who reaches a connection
 * first.
 */
#include "media/media_framework/control/tests/mf_control_test_support.h"

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/control/mf_pipe_manager.h"
#include "media/media_framework/fixtures/mf_engine_fixture.h"

namespace mf_control_test {

// Counts workers currently parked inside a hold message; hold() waits for it to rise.
std::atomic<int> g_holding{0};

namespace {

// The workers keep calling back until the process is gone: the records are
// never destroyed, so no callback meets them torn down at exit.
struct records
{
    std::mutex mutex;
    std::vector<status_line> statuses;
    std::vector<data_item> data;
    std::mutex objects_mutex;
    std::map<mf_object_handle_t, std::unique_ptr<test_object>> objects;
};
records& rec()
{
    static records* r = new records;
    return *r;
}
// While set, any object handling the text hold spins in t_message; release_hold clears it for all
// of them at once.
std::atomic<bool> g_hold{false};

void status_callback(mf_handle_t, mf_object_handle_t object, mf_status_t type, const char* text)
{
    // JSON reports are stored as mf_json_report_text renders them, and a null text is stored as an
    // empty string, so tests compare plain strings.
    std::string kept = type == MF_STATUS_JSON_REPORT ? mf_json_report_text(text) : (text != nullptr ? text : "");
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().statuses.push_back({object, type, std::move(kept)});
}

void data_callback(mf_handle_t, mf_object_handle_t object, const char* tag, const uint8_t* bytes, uint32_t length)
{
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().data.push_back({object, tag != nullptr ? tag : "", std::vector<uint8_t>(bytes, bytes + length)});
}

test_object* state_of(mf_object_t* o)
{
    return static_cast<test_object*>(o->state);
}

void note(test_object* t, const std::string& event)
{
    std::lock_guard<std::mutex> lock(t->mutex);
    t->events.push_back(event);
}

void out_change(void* context, bool connected, bool after)
{
    // Only the call with after set is noted, so each change adds one event; a full connect yields
    // three in connected events, for audio, video and RTP.
    if (after)
        note(static_cast<test_object*>(context), connected ? "out connected" : "out disconnected");
}

void in_change(void* context, bool connected, bool after)
{
    if (after)
        note(static_cast<test_object*>(context), connected ? "in connected" : "in disconnected");
}

void add_surface(void* context, videosurface*)
{
    test_object* t = static_cast<test_object*>(context);
    std::lock_guard<std::mutex> lock(t->mutex);
    t->surfaces++;
}

void rtp_packet_in(void* user, const rtp_packet*)
{
    test_object* t = static_cast<test_object*>(user);
    std::lock_guard<std::mutex> lock(t->mutex);
    t->rtp_packets++;
}

// Gets or creates the test_object for this handle and wires each end's connection callback to note
// events on it. Only then does it set o->state, which the other handlers read through state_of. An
// existing test_object is reused as it stands, counters included.
void t_create(mf_global_context*, mf_object_t* o)
{
    test_object* t = object_state(o->handle);
    audio_output_init(&t->audio_out);
    t->audio_out.connection_notify = out_change;
    t->audio_out.connection_user_data = t;
    audio_input_init(&t->audio_in);
    t->audio_in.connection_notify = in_change;
    t->audio_in.connection_user_data = t;
    video_output_init(&t->video_out, t, out_change);
    video_input_init(&t->video_in, t, add_surface, nullptr, in_change);
    rtp_output_init(&t->rtp_out);
    t->rtp_out.connection_notify = out_change;
    t->rtp_out.connection_user_data = t;
    rtp_input_init(&t->rtp_in);
    t->rtp_in.user_data = t;
    t->rtp_in.packet = rtp_packet_in;
    t->rtp_in.connection_notify = in_change;
    t->rtp_in.connection_user_data = t;
    o->state = t;
}

void t_destroy(mf_global_context*, mf_object_t* o)
{
    test_object* t = state_of(o);
    // Nothing to tear down if create never set state. The test_object stays in the map, so tests
    // can read its counts after destroy.
    if (t == nullptr)
        return;
    audio_output_destroy(&t->audio_out);
    audio_input_destroy(&t->audio_in);
    video_output_destroy(&t->video_out);
    video_input_destroy(&t->video_in);
    rtp_output_destroy(&t->rtp_out);
    rtp_input_destroy(&t->rtp_in);
}

void t_message(mf_global_context*, mf_object_t* o, char* text, uint32_t length, mf_data_block_t* block)
{
    test_object* t = state_of(o);
    std::string s(text, length);
    // A message with a data block is recorded as its text plus the block length, for example
    // hold+12.
    if (block != nullptr)
        s += "+" + std::to_string(block->length);
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        t->messages.push_back(s);
    }
    // The worker polls here every millisecond until release_hold clears g_hold. g_holding counts
    // it meanwhile so hold() knows it is parked.
    if (s == "hold") {
        g_holding++;
        while (g_hold.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_holding--;
    }
}

bool t_data(mf_global_context*, mf_object_t* o, mf_data_block_t*)
{
    test_object* t = state_of(o);
    std::lock_guard<std::mutex> lock(t->mutex);
    t->data++;
    t->events.push_back("data");
    return false;
}

bool t_rtp(mf_global_context*, mf_object_t* o, rtp_packet*)
{
    test_object* t = state_of(o);
    std::lock_guard<std::mutex> lock(t->mutex);
    t->rtp_packets++;
    return false;
}

void t_run(mf_global_context*, mf_object_t* o)
{
    test_object* t = state_of(o);
    std::lock_guard<std::mutex> lock(t->mutex);
    t->runs++;
}

audio_output_t* p_audio(mf_global_context*, mf_object_t* o, uint16_t i)
{
    // Each end exists only at index 0. Any other index returns null, which is why a connect with
    // producer_index 5 or consumer_index 7 finds no end.
    return i == 0 ? &state_of(o)->audio_out : nullptr;
}
video_output_t* p_video(mf_global_context*, mf_object_t* o, uint16_t i)
{
    return i == 0 ? &state_of(o)->video_out : nullptr;
}
rtp_output* p_rtp(mf_global_context*, mf_object_t* o, uint16_t i)
{
    return i == 0 ? &state_of(o)->rtp_out : nullptr;
}
audio_input_t* c_audio(mf_global_context*, mf_object_t* o, uint16_t i)
{
    return i == 0 ? &state_of(o)->audio_in : nullptr;
}
video_input_t* c_video(mf_global_context*, mf_object_t* o, uint16_t i)
{
    return i == 0 ? &state_of(o)->video_in : nullptr;
}
rtp_input* c_rtp(mf_global_context*, mf_object_t* o, uint16_t i)
{
    return i == 0 ? &state_of(o)->rtp_in : nullptr;
}

mf_object_call_table_t base_table(const char* name)
{
    // Value-initialised, so every hook not set here, the end getters included, stays null; each
    // type adds only the getters for the ends it has.
    mf_object_call_table_t t{};
    t.name = name;
    t.priority = 1;
    t.process_message = t_message;
    t.process_data = t_data;
    t.process_rtp = t_rtp;
    t.run = t_run;
    t.create = t_create;
    t.destroy = t_destroy;
    return t;
}

void register_types()
{
    // Each table is built once as a function-local static and outlives this call. A type without a
    // getter for a kind has no end of that kind to join.
    static mf_object_call_table_t producer = [] {
        mf_object_call_table_t t = base_table("test_producer");
        t.get_audio_output = p_audio;
        t.get_video_output = p_video;
        t.get_rtp_output = p_rtp;
        return t;
    }();
    static mf_object_call_table_t consumer = [] {
        mf_object_call_table_t t = base_table("test_consumer");
        t.get_audio_input = c_audio;
        t.get_video_input = c_video;
        t.get_rtp_input = c_rtp;
        return t;
    }();
    static mf_object_call_table_t video_producer = [] {
        mf_object_call_table_t t = base_table("test_video_producer");
        t.get_video_output = p_video;
        return t;
    }();
    static mf_object_call_table_t audio_consumer = [] {
        mf_object_call_table_t t = base_table("test_audio_consumer");
        t.get_audio_input = c_audio;
        return t;
    }();
    static mf_object_call_table_t video_consumer = [] {
        mf_object_call_table_t t = base_table("test_video_consumer");
        t.get_video_input = c_video;
        return t;
    }();
    static mf_object_call_table_t rtp_consumer = [] {
        mf_object_call_table_t t = base_table("test_rtp_consumer");
        t.get_rtp_input = c_rtp;
        return t;
    }();
    // The framework is loaded before any type is registered; ASSERT_TRUE returns from this void
    // function at the first failed registration.
    mf_load();
    ASSERT_TRUE(mf_register_object(&producer));
    ASSERT_TRUE(mf_register_object(&video_consumer));
    ASSERT_TRUE(mf_register_object(&rtp_consumer));
    ASSERT_TRUE(mf_register_object(&consumer));
    ASSERT_TRUE(mf_register_object(&video_producer));
    ASSERT_TRUE(mf_register_object(&audio_consumer));
}

} // namespace

test_object* object_state(mf_object_handle_t handle)
{
    std::lock_guard<std::mutex> lock(rec().objects_mutex);
    // operator[] inserts an empty slot for a new handle. unique_ptr keeps each test_object at a
    // fixed address, so pointers held by callbacks and tests stay valid as the map grows. No entry
    // is ever erased.
    std::unique_ptr<test_object>& t = rec().objects[handle];
    if (!t)
        t = std::make_unique<test_object>();
    return t.get();
}

mf_global_context* instance()
{
    // The first caller runs the start-up once: environment, allocator, multithreading, type
    // registration, pipe manager, then mf_init with both callbacks. Every later caller gets the
    // same context.
    static mf_global_context* ctx = [] {
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* allocator = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(allocator, true);
        register_types();
        mf_pipe_manager_init();
        mf_init(allocator, status_callback, data_callback, "control test", kFramework, "set_affinity=0", nullptr);
        return mf_get_global_context(kFramework);
    }();
    return ctx;
}

std::vector<status_line> statuses()
{
    std::lock_guard<std::mutex> lock(rec().mutex);
    // A copy taken under the lock, so callers can scan it while workers keep appending.
    return rec().statuses;
}

std::vector<data_item> data_items()
{
    std::lock_guard<std::mutex> lock(rec().mutex);
    return rec().data;
}

void clear_records()
{
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().statuses.clear();
    rec().data.clear();
}

size_t count_status(mf_status_t type, const std::string& text)
{
    size_t n = 0;
    for (const status_line& s : statuses())
        n += s.type == type && s.text == text ? 1 : 0;
    return n;
}

bool has_status(mf_status_t type, const std::string& text)
{
    return count_status(type, text) > 0;
}

bool has_status_prefix(mf_status_t type, const std::string& prefix)
{
    // An empty prefix matches every status of the type, which tests use to assert there was no
    // error at all. A text shorter than the prefix never matches.
    for (const status_line& s : statuses())
        if (s.type == type && s.text.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The predicate is checked first, so a condition already true succeeds at once; otherwise it
    // is retried every 2 ms until the deadline passes.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void send(mf_object_handle_t object, const std::string& text)
{
    mf_control(kFramework, object, text.data(), uint32_t(text.size()), nullptr);
}

void send_with_payload(mf_object_handle_t object, const std::string& text, const std::vector<uint8_t>& payload)
{
    mf_control(kFramework, object, text.data(), uint32_t(text.size()), payload.data(), uint32_t(payload.size()),
               nullptr);
}

void hold(mf_object_handle_t handle)
{
    // The flag is set before the message goes out so the worker spins as soon as it reaches hold;
    // the wait confirms it is parked before the test continues.
    g_hold.store(true);
    send(handle, "hold");
    ASSERT_TRUE(wait_until([] { return g_holding.load() > 0; }));
}

void release_hold()
{
    g_hold.store(false);
}

void create(mf_object_handle_t handle, const char* type)
{
    instance();
    send(0, std::string("create ") + type + "\nhandle " + std::to_string(handle));
    // Creation counts as done only once status_created is set, read under the object's lock, not
    // merely once the handle can be found.
    ASSERT_TRUE(wait_until([&] {
        mf_object_t* o = mf_find_object(instance(), handle);
        if (o == nullptr)
            return false;
        zq_lock(&o->lock);
        const bool created = o->status_created;
        zq_unlock(&o->lock);
        return created;
    }));
}

void destroy(mf_object_handle_t handle)
{
    send(0, "destroy\nhandle " + std::to_string(handle));
    ASSERT_TRUE(wait_until([&] { return mf_find_object(instance(), handle) == nullptr; }));
}

bool drained(mf_object_handle_t handle, int timeout_ms)
{
    return wait_until(
        [&] {
            mf_object_t* o = mf_find_object(instance(), handle);
            // An object that no longer exists counts as drained.
            return o == nullptr || mf_fixture::object_idle(o);
        },
        timeout_ms);
}

std::string connect_text(bool connect, mf_object_handle_t producer, mf_object_handle_t consumer,
                         uint16_t producer_index, uint16_t consumer_index, bool speculative)
{
    // For example, (false, 211, 212, 5, 0, true) gives "disconnect\nproducer_handle
    // 211\nproducer_index 5\nconsumer_handle 212\nconsumer_index 0\nspeculative".
    std::string t = connect ? "connect" : "disconnect";
    t += "\nproducer_handle " + std::to_string(producer) + "\nproducer_index " + std::to_string(producer_index) +
         "\nconsumer_handle " + std::to_string(consumer) + "\nconsumer_index " + std::to_string(consumer_index);
    if (speculative)
        t += "\nspeculative";
    return t;
}

} // namespace mf_control_test
