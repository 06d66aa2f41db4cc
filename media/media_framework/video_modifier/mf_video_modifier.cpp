// The "video_modifier" object: context, operations and the "transform" applier.
#include "media/media_framework/video_modifier/mf_video_modifier.h"

#include <cstring>

#include "media/media_framework/video_modifier/mf_video_modifier_message.h"

namespace {

mf_video_modifier_context_t* context_of(mf_object_t* object)
{
    return static_cast<mf_video_modifier_context_t*>(object->state);
}

// The engine's transform of a "type" word; false for a type it has no transform for.
bool engine_type(uint32_t word, video_modifier_type_t* type)
{
    // Only the five listed words map to an engine type; any other word returns false, and
    // apply_set reports it.
    switch (word) {
    case MF_VIDEO_MODIFIER_TYPE_NONE:
        *type = VIDEO_MODIFIER_TYPE_NULL;
        return true;
    case MF_VIDEO_MODIFIER_TYPE_INVERT:
        *type = VIDEO_MODIFIER_TYPE_INVERT;
        return true;
    case MF_VIDEO_MODIFIER_TYPE_NEGATIVE:
        *type = VIDEO_MODIFIER_TYPE_NEGATIVE;
        return true;
    case MF_VIDEO_MODIFIER_TYPE_MONO:
        *type = VIDEO_MODIFIER_TYPE_MONO;
        return true;
    case MF_VIDEO_MODIFIER_TYPE_EDGE:
        *type = VIDEO_MODIFIER_TYPE_EDGE;
        return true;
    default:
        return false;
    }
}

// "create" and "configure": both settings are checked before the engine is touched.
void apply_set(mf_global_context* ctx, uint64_t handle, video_modifier_t* modifier,
               const mf_video_modifier_message_t& m)
{
    // create and configure share these checks; only the engine call and the error texts differ.
    const bool create = m.operation == MF_VIDEO_MODIFIER_OP_CREATE;
    video_modifier_type_t type;
    if (!engine_type(m.type, &type)) {
        mf_errorf(ctx, handle, create ? "Unrecognised video modifier transform type on create"
                                      : "Unrecognised video modifier transform type on configure");
        return;
    }
    // Only the yes and no values pass; any other value is refused before the engine is called.
    if (m.force_software != MF_VIDEO_MODIFIER_FORCE_YES && m.force_software != MF_VIDEO_MODIFIER_FORCE_NO) {
        mf_errorf(ctx, handle, create ? "Unrecognised video modifier transform force_software on create"
                                      : "Unrecognised video modifier transform force_software on configure");
        return;
    }
    const bool force = m.force_software == MF_VIDEO_MODIFIER_FORCE_YES;
    // A negative index becomes one far above the engine's slots: refused there.
    const uint32_t slot = uint32_t(m.index);
    if (create) {
        // When the engine refuses a create, for example for a slot out of its range, this error
        // follows.
        if (!video_modifier_transform_create(modifier, slot, type, force))
            mf_errorf(ctx, handle, "video modifier transform create failed");
    } else if (!video_modifier_transform_configure(modifier, slot, type, force)) {
        // A failed configure gets this message, whatever the engine's reason.
        mf_errorf(ctx, handle, "Unrecognised video modifier transform type on modify");
    }
}

} // namespace

void mf_video_modifier_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* c = static_cast<mf_video_modifier_context_t*>(
        mf_malloc(ctx, sizeof(mf_video_modifier_context_t), "mf_video_modifier"));
    if (c == nullptr) {
        mf_errorf(ctx, object->handle, "video_modifier: no memory for the object, create refused");
        return;
    }
    memset(static_cast<void*>(c), 0, sizeof(*c));
    // The modifier is made with the media environment and the object's tag. If it cannot be made,
    // the context is freed before the error and the state stays null, so the other entry points
    // return early.
    c->modifier = video_modifier_create(mf_get_media_environment(ctx), object->tag);
    if (c->modifier == nullptr) {
        mf_free(ctx, c);
        mf_errorf(ctx, object->handle, "video_modifier: the modifier could not be made, create refused");
        return;
    }
    c->framework = ctx;
    c->handle = object->handle;
    object->state = c;
}

void mf_video_modifier_destroy(mf_global_context* ctx, mf_object_t* object)
{
    mf_video_modifier_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    // The modifier is destroyed before the context that holds its pointer is freed.
    video_modifier_destroy(c->modifier);
    mf_free(ctx, c);
    object->state = nullptr;
}

video_output_t* mf_video_modifier_get_output(mf_global_context*, mf_object_t* object, uint16_t index)
{
    mf_video_modifier_context_t* c = context_of(object);
    // Both getters return the modifier's own connection records, or null when the state is null.
    return c != nullptr ? video_modifier_get_output(c->modifier, index) : nullptr;
}

video_input_t* mf_video_modifier_get_input(mf_global_context*, mf_object_t* object, uint16_t)
{
    mf_video_modifier_context_t* c = context_of(object);
    // The one input serves every index.
    return c != nullptr ? video_modifier_get_input(c->modifier) : nullptr;
}

void mf_video_modifier_run(mf_global_context* ctx, mf_object_t* object)
{
    mf_video_modifier_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    // The activity strings mark where the object is, before and after the work.
    object->activity = "modifier run";
    // Processing comes first, so consumers are woken only after this run's work.
    video_modifier_process(c->modifier);
    // The type's notify flag is clear: the consumers are woken here.
    mf_object_notify(ctx, object);
    object->activity = "modifier run done";
}

void mf_video_modifier_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                       mf_data_block_t*)
{
    mf_video_modifier_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    object->activity = "modifier message";
    mf_video_modifier_message_t m;
    // Anything other than a "transform" message, including an unknown one, is refused here, on top
    // of any error the parser has already sent.
    if (mf_process_video_modifier_message(ctx, object->handle, &m, text, length) != MF_VIDEO_MODIFIER_TRANSFORM) {
        mf_errorf(ctx, object->handle, "Unrecognised video modifier message.");
    } else if (m.operation == MF_VIDEO_MODIFIER_OP_DESTROY) {
        // Destroy needs only the index; a negative index becomes a very large slot, as in
        // apply_set.
        if (!video_modifier_transform_destroy(c->modifier, uint32_t(m.index)))
            mf_errorf(ctx, object->handle, "video modifier transform destroy failed");
    } else if (m.operation == MF_VIDEO_MODIFIER_OP_CREATE || m.operation == MF_VIDEO_MODIFIER_OP_CONFIGURE) {
        apply_set(ctx, object->handle, c->modifier, m);
    } else {
        // Any other operation value ends up here.
        mf_errorf(ctx, object->handle, "Unrecognised video modifier transform message.");
    }
    object->activity = "modifier message done";
}

namespace {

constexpr mf_object_call_table_t video_modifier_table()
{
    // Unlike the memstreamer table, periodic_run and periodic_tasks stay null from t{}.
    mf_object_call_table_t t{};
    t.name = "video_modifier";
    t.priority = 2;
    t.notify_on_run = 0;
    t.notify_min_interval = 1500;
    t.process_message = mf_video_modifier_process_message;
    t.run = mf_video_modifier_run;
    t.create = mf_video_modifier_create;
    t.destroy = mf_video_modifier_destroy;
    t.get_video_output = mf_video_modifier_get_output;
    t.get_video_input = mf_video_modifier_get_input;
    t.media_type = 1;
    return t;
}

} // namespace

// constinit requires the table to be built at compile time, so it is ready before any dynamic
// initialiser reads it.
constinit const mf_object_call_table_t mf_video_modifier_call_table = video_modifier_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_video_modifier_link_anchor() {}
