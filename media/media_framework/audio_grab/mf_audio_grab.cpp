// The "audio_grab" object: a capture source behind the framework. The
// object cannot work without a source, so a create that gets none is
// refused: the object destroys itself and leaves no entry with an empty
// context in the table.
#include "media/media_framework/audio_grab/mf_audio_grab.h"

#include <cstring>

namespace {

constexpr uint64_t kPollTicks = 1125;  // 12.5 ms

mf_audio_grab_context_t* context_of(mf_object_t* object)
{
    return static_cast<mf_audio_grab_context_t*>(object->state);
}

} // namespace

namespace {

// The engine's own destroy runs once this create has returned: the object
// leaves the table as if its controller had destroyed it, and later texts for
// the handle are answered as for any unknown one.
void refuse(mf_global_context* ctx, mf_object_t* object, const char* error)
{
    mf_errorf(ctx, object->handle, "%s", error);
    mf_object_submit_destroy(ctx, object->handle);
}

} // namespace

void mf_audio_grab_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* c = static_cast<mf_audio_grab_context_t*>(mf_malloc(ctx, sizeof(mf_audio_grab_context_t), "mf audio grab"));
    if (c == nullptr) {
        refuse(ctx, object, "audio_grab: no memory for the object, create refused");
        return;
    }
    memset(c, 0, sizeof(*c));
    c->framework = ctx;
    c->handle = object->handle;
    c->object = object;
    c->audio_grab = audio_grab_create(mf_get_media_environment(ctx));
    if (c->audio_grab == nullptr) {
        mf_free(ctx, c);
        refuse(ctx, object, "audio_grab: no capture source, create refused");
        return;
    }
    object->state = c;
}

void mf_audio_grab_destroy(mf_global_context* ctx, mf_object_t* object)
{
    mf_audio_grab_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    audio_grab_destroy(c->audio_grab);
    mf_free(ctx, c);
    object->state = nullptr;
}

uint64_t mf_audio_grab_periodic_run(mf_global_context*, mf_object_t* object, uint64_t)
{
    mf_audio_grab_context_t* c = context_of(object);
    if (c != nullptr)
        audio_grab_poll(c->audio_grab);
    return kPollTicks;
}

// The source has one output: every index asks for output 0.
audio_output_t* mf_audio_grab_get_output(mf_global_context*, mf_object_t* object, uint16_t)
{
    mf_audio_grab_context_t* c = context_of(object);
    return c != nullptr ? audio_grab_get_output(c->audio_grab, 0) : nullptr;
}

namespace {

constexpr mf_object_call_table_t audio_grab_table()
{
    mf_object_call_table_t t{};
    t.name = "audio_grab";
    t.priority = 5;
    t.notify_on_run = 1;
    t.notify_min_interval = 450;
    t.periodic_run = mf_audio_grab_periodic_run;
    t.create = mf_audio_grab_create;
    t.destroy = mf_audio_grab_destroy;
    t.get_audio_output = mf_audio_grab_get_output;
    t.media_type = 2;
    return t;
}

} // namespace

constinit const mf_object_call_table_t mf_audio_grab_call_table = audio_grab_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_audio_grab_link_anchor() {}
