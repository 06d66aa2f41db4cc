// The "video_channel" object: context, operations and the switch's callbacks.
#include "media/media_framework/video_channel/mf_video_channel.h"

#include <new>

#include <nlohmann/json.hpp>

#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_framework/grammar/mf_report.h"

namespace {

// Ticks of a 90 kHz clock: 2700 / 90000 is 30 ms and 225000 / 90000 is 2.5 s.
constexpr uint64_t kPeriodicRunTicks = 2700;       // 30 ms
constexpr uint64_t kPeriodicTasksTicks = 225000;  // 2.5 s

// Null for a null object and for one whose create failed or that has been destroyed, because state
// is set only on full success.
mf_video_channel_context* context_of(mf_object_t* object)
{
    return object != nullptr ? static_cast<mf_video_channel_context*>(object->state) : nullptr;
}

video_channel* channel_of(mf_object_t* object)
{
    mf_video_channel_context* c = context_of(object);
    return c != nullptr ? c->channel : nullptr;
}

void set_activity(mf_object_t* object, const char* text)
{
    // A relaxed atomic store, so readers on other threads see a recent text without a lock. Only
    // string literals are stored, so the text outlives any reader.
    __atomic_store_n(&object->activity, text, __ATOMIC_RELAXED);
}

// Called by the switch on whichever thread works it: the producer's when an
// input turns active, the channel's worker when a waiting output starts.
void on_state_report(mf_video_channel_context* c, uint64_t session_object_id, uint8_t session_vid, bool is_input)
{
    if (c == nullptr)
        return;
    // Inputs and outputs send different reports, keyed by the session's object id and vid.
    if (is_input)
        c->send_new_stream_report(session_object_id, session_vid);
    else
        c->send_output_stream_report(session_object_id, session_vid);
}

void on_after_dispatch(mf_video_channel_context* c)
{
    // Wakes the objects downstream once the switch has dispatched a batch, which is why
    // notify_on_run is 0 in the table.
    if (c != nullptr)
        c->notify_downstream_objects();
}

// Hands on at most one batch; packets left over make the engine run the
// object again once this run ends.
void forward(mf_global_context* ctx, mf_object_t* object, video_channel* channel)
{
    if (!channel->process())
        mf_object_schedule_deferred_rerun(ctx, object);
}

} // namespace

mf_video_channel_context::mf_video_channel_context(mf_global_context* ctx, mf_object_t* o)
    : framework(ctx), object_handle(o->handle), object(o), channel(nullptr), m_environment(nullptr)
{
    m_environment = mf_get_media_environment(ctx);
    ensure_media_environment(&m_environment);
    // The switch lives in a block from the environment's allocator and is built in place. If
    // allocation fails, channel stays null and create refuses the object.
    void* block = media_block_alloc(m_environment->block_allocator, uint32_t(sizeof(video_channel)), nullptr);
    if (block != nullptr)
        channel = new (block) video_channel(m_environment, this, on_state_report, on_after_dispatch, o->tag);
}

mf_video_channel_context::~mf_video_channel_context()
{
    if (channel == nullptr)
        return;
    // It was built in place, so the destructor is called explicitly and the block goes back to the
    // same allocator.
    channel->~video_channel();
    media_block_free(m_environment->block_allocator, channel);
    channel = nullptr;
}

void mf_video_channel_context::notify_downstream_objects()
{
    mf_object_notify(framework, object);
}

void mf_video_channel_create(mf_global_context* ctx, mf_object_t* object)
{
    set_activity(object, "video channel create");
    // The context and the switch are made in two steps. Each failure sends its own error text and
    // leaves object->state null.
    void* memory = mf_malloc(ctx, sizeof(mf_video_channel_context), "mf video channel");
    if (memory == nullptr) {
        mf_errorf(ctx, object->handle, "video_channel: no memory for the object, create refused");
        return;
    }
    auto* c = new (memory) mf_video_channel_context(ctx, object);
    if (c->channel == nullptr) {
        // Undone in reverse order: the destructor returns early because channel is null, and then
        // the memory is freed.
        c->~mf_video_channel_context();
        mf_free(ctx, memory);
        mf_errorf(ctx, object->handle, "video_channel: no memory for the switch, create refused");
        return;
    }
    // State is set only after both steps succeed, so after a refused create every callback finds
    // null and does nothing.
    object->state = c;
    set_activity(object, "video channel created");
}

// The switch expects every input and output disconnected by now.
void mf_video_channel_destroy(mf_global_context* ctx, mf_object_t* object)
{
    mf_video_channel_context* c = context_of(object);
    if (c == nullptr)
        return;
    c->~mf_video_channel_context();
    mf_free(ctx, c);
    // Cleared after the free, so later callbacks see null rather than freed memory.
    object->state = nullptr;
}

void mf_video_channel_run(mf_global_context* ctx, mf_object_t* object)
{
    video_channel* channel = channel_of(object);
    if (channel == nullptr)
        return;
    set_activity(object, "video channel run");
    forward(ctx, object, channel);
    set_activity(object, "video channel run ok");
}

uint64_t mf_video_channel_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t)
{
    video_channel* channel = channel_of(object);
    // The next run is always 2700 ticks away, with or without a switch, and the due time is
    // unused.
    if (channel == nullptr)
        return kPeriodicRunTicks;
    set_activity(object, "video_channel periodic run");
    forward(ctx, object, channel);
    set_activity(object, "video channel periodic run ok");
    return kPeriodicRunTicks;
}

uint64_t mf_video_channel_periodic_tasks(mf_global_context*, mf_object_t* object, uint64_t)
{
    mf_video_channel_context* c = context_of(object);
    if (c == nullptr || c->channel == nullptr)
        return kPeriodicTasksTicks;
    set_activity(object, "video channel periodic report");
    // Every 2.5 s the switch's report is turned into a JSON body and sent as "VideoChannelReport".
    const video_channel_report report = c->channel->get_periodic_report();
    nlohmann::json body = nlohmann::json::object();
    mf_video_channel_context::fill_report_body(report, body);
    mf_send_json_report(c->framework, c->object_handle, "VideoChannelReport", body);
    return kPeriodicTasksTicks;
}

rtp_input* mf_video_channel_get_input(mf_global_context*, mf_object_t* object, uint16_t index)
{
    video_channel* channel = channel_of(object);
    // Null without a switch, so callers get no port from a refused object.
    return channel != nullptr ? channel->get_rtp_input(index) : nullptr;
}

rtp_output* mf_video_channel_get_output(mf_global_context*, mf_object_t* object, uint16_t index)
{
    video_channel* channel = channel_of(object);
    return channel != nullptr ? channel->get_rtp_output(index) : nullptr;
}

namespace {

constexpr mf_object_call_table_t video_channel_table()
{
    // Fields left unset stay zero from value initialisation.
    mf_object_call_table_t t{};
    t.name = "video_channel";
    t.priority = 8;
    t.notify_on_run = 0;  // the switch wakes its consumers after each batch
    t.notify_min_interval = 0;
    t.process_message = mf_video_channel_process_message;
    t.run = mf_video_channel_run;
    t.periodic_run = mf_video_channel_periodic_run;
    t.periodic_tasks = mf_video_channel_periodic_tasks;
    t.create = mf_video_channel_create;
    t.destroy = mf_video_channel_destroy;
    t.get_rtp_output = mf_video_channel_get_output;
    t.get_rtp_input = mf_video_channel_get_input;
    t.media_type = 1;
    return t;
}

} // namespace

// Building the table with constexpr and declaring it constinit makes it a constant set before any
// dynamic initialisation, so other static initialisers can read it.
constinit const mf_object_call_table_t mf_video_channel_call_table = video_channel_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_video_channel_link_anchor() {}
