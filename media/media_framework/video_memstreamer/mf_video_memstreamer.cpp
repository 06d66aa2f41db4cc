// The "video_memstreamer" stub object: it accepts connections and keeps the
// latest picture, and says at every create that it streams nothing.
#include "media/media_framework/video_memstreamer/mf_video_memstreamer.h"

#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Returned unchanged by the two periodic calls, whatever their due time.
constexpr uint64_t kPeriodicRunTicks = 1500;
constexpr uint64_t kPeriodicTasksTicks = 135000;

mf_video_memstreamer_context_t* context_of(mf_object_t* object)
{
    return static_cast<mf_video_memstreamer_context_t*>(object->state);
}

// Has the shape of the video_input_init callback and passes back the context given as its second
// argument.
void add_surface(void* context, videosurface* picture)
{
    mf_video_memstreamer_surface_callback(static_cast<mf_video_memstreamer_context_t*>(context), picture);
}

} // namespace

// Takes its own reference before locking, swaps it in under the lock, and drops the old picture
// after unlocking, so destroy never runs while the lock is held. The first picture finds no old
// one. It always returns 1.
uint32_t mf_video_memstreamer_surface_callback(mf_video_memstreamer_context_t* c, videosurface* picture)
{
    videosurface* taken = videosurface_reference(picture);
    zq_lock(&c->lock);
    videosurface* old = c->kept;
    c->kept = taken;
    zq_unlock(&c->lock);
    if (old != nullptr)
        videosurface_destroy(old);
    return 1;
}

void mf_video_trywrite(mf_video_memstreamer_context_t*) {}

void mf_video_memstreamer_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* c = static_cast<mf_video_memstreamer_context_t*>(
        mf_malloc(ctx, sizeof(mf_video_memstreamer_context_t), "mf_malloc unspecified"));
    // On failure the state stays null, and every other entry point then returns early or returns
    // null.
    if (c == nullptr) {
        mf_errorf(ctx, object->handle, "video_memstreamer: no memory for the object, create refused");
        return;
    }
    // Zeroing leaves outputs and kept null, which destroy and get_output rely on.
    memset(static_cast<void*>(c), 0, sizeof(*c));
    zq_lock_init(&c->lock, "mf video memstreamer");
    video_input_init(&c->input, c, add_surface, nullptr, nullptr);
    object->state = c;
    // Sent on every successful create, so each new object of this type reports it once.
    mf_errorf(ctx, object->handle, "memstreamer: this is stubbed out object (enable when compiling)");
}

void mf_video_memstreamer_destroy(mf_global_context* ctx, mf_object_t* object)
{
    mf_video_memstreamer_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    // The engine has disconnected every output and the input first.
    while (c->outputs != nullptr) {
        mf_video_memstreamer_output_t* o = c->outputs;
        c->outputs = o->next;
        video_output_destroy(&o->output);
        mf_free(ctx, o);
    }
    if (c->kept != nullptr)
        videosurface_destroy(c->kept);
    // Aborts if the input is still connected, since the context that holds it is about to be
    // freed.
    ZQ_FATAL_ASSERT(c->input.connected_to == nullptr);
    c->input.marker = 0xdeadbeef;
    zq_lock_destroy(&c->lock);
    mf_free(ctx, c);
    object->state = nullptr;
}

video_output_t* mf_video_memstreamer_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index)
{
    mf_video_memstreamer_context_t* c = context_of(object);
    if (c == nullptr)
        return nullptr;
    // A repeated index returns the record made earlier, so each index has one output; a new record
    // goes at the head of the list.
    for (mf_video_memstreamer_output_t* o = c->outputs; o != nullptr; o = o->next)
        if (o->index == index)
            return &o->output;
    auto* o = static_cast<mf_video_memstreamer_output_t*>(
        mf_malloc(ctx, sizeof(mf_video_memstreamer_output_t), "memstreamer output connection"));
    if (o == nullptr) {
        mf_errorf(ctx, object->handle, "video_memstreamer: no memory for output %u", unsigned(index));
        return nullptr;
    }
    memset(static_cast<void*>(o), 0, sizeof(*o));
    o->index = index;
    video_output_init(&o->output, c, nullptr);
    o->next = c->outputs;
    c->outputs = o;
    return &o->output;
}

// The one input serves every index.
video_input_t* mf_video_memstreamer_get_input(mf_global_context*, mf_object_t* object, uint16_t)
{
    mf_video_memstreamer_context_t* c = context_of(object);
    return c != nullptr ? &c->input : nullptr;
}

// Messages are taken without parsing and without errors.
void mf_video_memstreamer_process_message(mf_global_context*, mf_object_t*, char*, uint32_t, mf_data_block_t*) {}

void mf_video_memstreamer_run(mf_global_context*, mf_object_t*) {}

uint64_t mf_video_memstreamer_periodic_run(mf_global_context*, mf_object_t*, uint64_t)
{
    return kPeriodicRunTicks;
}

uint64_t mf_video_memstreamer_periodic_tasks(mf_global_context*, mf_object_t*, uint64_t)
{
    return kPeriodicTasksTicks;
}

namespace {

constexpr mf_object_call_table_t video_memstreamer_table()
{
    // Fields not set here stay zero from t{}.
    mf_object_call_table_t t{};
    t.name = "video_memstreamer";
    t.priority = 2;
    t.notify_on_run = 0;
    t.notify_min_interval = 3000;
    t.process_message = mf_video_memstreamer_process_message;
    t.run = mf_video_memstreamer_run;
    t.periodic_run = mf_video_memstreamer_periodic_run;
    t.periodic_tasks = mf_video_memstreamer_periodic_tasks;
    t.create = mf_video_memstreamer_create;
    t.destroy = mf_video_memstreamer_destroy;
    t.get_video_output = mf_video_memstreamer_get_output;
    t.get_video_input = mf_video_memstreamer_get_input;
    t.media_type = 1;
    return t;
}

} // namespace

// constinit requires the table to be built at compile time, so it is ready before any dynamic
// initialiser reads it.
constinit const mf_object_call_table_t mf_video_memstreamer_call_table = video_memstreamer_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_video_memstreamer_link_anchor() {}
