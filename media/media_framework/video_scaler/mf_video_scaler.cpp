// The "video_scaler" object: operations and the "configure" applier.
#include "media/media_framework/video_scaler/mf_video_scaler.h"

#include "media/media_framework/video_scaler/mf_video_scaler_message.h"

namespace {

video_scaler_t* scaler_of(mf_object_t* object)
{
    // The engine itself is the object's state, so a null state means create was refused, and the
    // entry points below check for it.
    return static_cast<video_scaler_t*>(object->state);
}

} // namespace

void mf_video_scaler_create(mf_global_context* ctx, mf_object_t* object)
{
    video_scaler_t* scaler = video_scaler_create(mf_get_media_block_allocator(ctx));
    // On failure the state stays null, which makes run, the getters and messages do nothing.
    if (scaler == nullptr) {
        mf_errorf(ctx, object->handle, "video_scaler: the scaler could not be made, create refused");
        return;
    }
    object->state = scaler;
}

void mf_video_scaler_destroy(mf_global_context*, mf_object_t* object)
{
    video_scaler_destroy(scaler_of(object));
    // The state is cleared so that no later call reaches the freed engine.
    object->state = nullptr;
}

video_output_t* mf_video_scaler_get_output(mf_global_context*, mf_object_t* object, uint16_t)
{
    video_scaler_t* scaler = scaler_of(object);
    // The index is ignored: any index gives the one output, as the tests' indices 3 and 5 show.
    return scaler != nullptr ? video_scaler_get_output(scaler) : nullptr;
}

video_input_t* mf_video_scaler_get_input(mf_global_context*, mf_object_t* object, uint16_t)
{
    video_scaler_t* scaler = scaler_of(object);
    return scaler != nullptr ? video_scaler_get_input(scaler) : nullptr;
}

// The engine wakes the consumers afterwards: the type's notify flag is set.
void mf_video_scaler_run(mf_global_context*, mf_object_t* object)
{
    video_scaler_t* scaler = scaler_of(object);
    if (scaler != nullptr)
        video_scaler_process(scaler);
}

// Every "configure" sets all three settings: what it does not mention goes
// back to stretching without a minimum frame period.
void mf_video_scaler_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                     mf_data_block_t*)
{
    video_scaler_t* scaler = scaler_of(object);
    if (scaler == nullptr)
        return;
    mf_video_scaler_message_t m;
    // An unknown message returns 0, so the parser's own error is followed by this generic answer;
    // the trailing newline is part of the text the tests match.
    if (mf_process_video_scaler_message(ctx, object->handle, &m, text, length) != MF_VIDEO_SCALER_CONFIGURE) {
        mf_errorf(ctx, object->handle, "Unrecognised video I/O message\n");
        return;
    }
    // Both dimensions must be nonzero. A missing or unparsable one keeps the previous size, but
    // the aspect and period settings below still apply.
    if (m.width != 0 && m.height != 0)
        video_scaler_set_size(scaler, int32_t(m.width), int32_t(m.height));
    else
        mf_errorf(ctx, object->handle, "Width and height not set in scaler configure");
    // 0 (absent) stretches, pad keeps the aspect with bars, and crop keeps it by cropping. Any
    // other word (3) matches no branch and leaves the behaviour as it was.
    if (m.preserve_aspect_ratio == 0)
        video_scaler_set_behaviour(scaler, false, false);
    else if (m.preserve_aspect_ratio == MF_VIDEO_SCALER_ASPECT_PAD)
        video_scaler_set_behaviour(scaler, true, false);
    else if (m.preserve_aspect_ratio == MF_VIDEO_SCALER_ASPECT_CROP)
        video_scaler_set_behaviour(scaler, true, true);
    // The flag reaches the engine as 1 or 0, whatever value followed the key.
    video_scaler_set_min_frame_period(scaler, m.min_frame_period ? 1 : 0);
}

namespace {

constexpr mf_object_call_table_t video_scaler_table()
{
    mf_object_call_table_t t{};
    t.name = "video_scaler";
    t.priority = 2;
    // Set so the engine wakes this object's consumers after each run.
    t.notify_on_run = 1;
    t.notify_min_interval = 1500;
    t.process_message = mf_video_scaler_process_message;
    t.run = mf_video_scaler_run;
    t.create = mf_video_scaler_create;
    t.destroy = mf_video_scaler_destroy;
    t.get_video_output = mf_video_scaler_get_output;
    t.get_video_input = mf_video_scaler_get_input;
    t.media_type = 1;
    return t;
}

} // namespace

// constinit makes the table a constant built at compile time, ready before any dynamic
// initialisation reads it.
constinit const mf_object_call_table_t mf_video_scaler_call_table = video_scaler_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_video_scaler_link_anchor() {}
