// The "video_file" control messages: "input" opens the file, "trace" sets
// the trace record, "configure" the playing settings it names.
#include "media/media_framework/video_file/mf_video_file.h"
#include "media/media_framework/video_file/mf_video_file_message.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace {

// Any open file is closed even when the new path is absent or fails to open, so "input" with no
// path stops playing and leaves the object idle.
void apply_input(mf_global_context* ctx, mf_object_t* object, mf_video_file_context_t* c,
                 const mf_video_file_message_t& m)
{
    // The override counts hundredths of a frame per second, so 1250 becomes 12.5; a rate of 0.0
    // passed to the open keeps the file's own rate, which is 25 for the test clip.
    float rate = 0.0f;
    if (m.input.framerate_override_present) {
        // A rate of zero or below would stop the pacing: the file name's rate is used.
        if (m.input.framerate_override <= 0)
            mf_errorf(ctx, object->handle, "Bad framerate_override %d for video_file input, the file's rate is kept",
                      int(m.input.framerate_override));
        else
            rate = float(m.input.framerate_override) / 100.0f;
    }
    if (c->file != nullptr) {
        videofile_close(c->file);
        c->file = nullptr;
    }
    if (m.input.path == nullptr)
        return;
    // A file that does not open leaves the object idle; the file layer says why.
    c->file = videofile_open(mf_get_media_environment(ctx), m.input.path, 0, rate);
    if (c->file == nullptr)
        return;
    const int32_t frames = videofile_num_frames(c->file);
    const uint32_t available = frames > 0 ? uint32_t(frames) : 0;
    // A limit of 0 takes every frame; otherwise the smaller value wins. A limit of 100000 with a
    // 50-frame file gives 50, and a file reporting 0 or fewer frames gives 0, so nothing plays.
    // The clamp carries over: a later, longer file keeps the smaller limit unless "configure" sets
    // it again.
    c->limit_frames = c->limit_frames == 0 || available < c->limit_frames ? available : c->limit_frames;
}

void apply_configure(mf_video_file_context_t* c, const mf_video_file_message_t& m)
{
    // Prefetch needs an open file and a nonzero count, so a prefetch sent before "input" is
    // dropped.
    if (m.configure.prefetch_frames_present && c->file != nullptr && m.configure.prefetch_frames != 0)
        videofile_prefetch_frames(c->file, int32_t(m.configure.prefetch_frames));
    // The limit is taken as given here; only apply_input clamps it to the file's length.
    if (m.configure.limit_frames_present)
        c->limit_frames = m.configure.limit_frames;
    // Only "on" turns a flag on. "off" and any other word, such as "loop sometimes", turn it off.
    if (m.configure.reflection_present)
        c->reflection = m.configure.reflection == MF_VIDEO_FILE_ON;
    if (m.configure.write_frame_numbers_present)
        c->write_frame_numbers = m.configure.write_frame_numbers == MF_VIDEO_FILE_ON;
    if (m.configure.loop_present)
        c->loop = m.configure.loop == MF_VIDEO_FILE_ON;
    if (m.configure.burst_output_present)
        c->burst_output = m.configure.burst_output == MF_VIDEO_FILE_ON;
}

// Has the shape of the zq_trace_stuff callback. It formats into 256 bytes, which vsnprintf cuts
// short when the text is longer, then passes the text through "%s" so that percent signs in it are
// not read again as format.
void trace_to_framework(void* framework, void* handle, const char* format, ...)
{
    // The record holds the handle's bits in its second word.
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Turns back into a handle the value that the "trace" message stored as a pointer in context2.
    mf_trace(framework, mf_object_handle_t(reinterpret_cast<uintptr_t>(handle)), "%s", text);
}

} // namespace

void mf_video_file_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                   mf_data_block_t*)
{
    mf_video_file_context_t* c = static_cast<mf_video_file_context_t*>(object->state);
    // State is null when create failed, and messages are then dropped.
    if (c == nullptr)
        return;
    mf_video_file_message_t m;
    switch (mf_process_video_file_message(ctx, object->handle, &m, text, length)) {
    case MF_VIDEO_FILE_INPUT:
        apply_input(ctx, object, c, m);
        break;
    case MF_VIDEO_FILE_TRACE:
        if (m.trace.enabled == MF_VIDEO_FILE_YES) {
            c->trace.context1 = ctx;
            c->trace.context2 = reinterpret_cast<void*>(uintptr_t(object->handle));
            c->trace.fn = trace_to_framework;
        } else {
            // Zeroing the record clears fn, which stops tracing; "trace" with no "enabled" key, or
            // with "enabled no", lands here.
            c->trace = zq_trace_stuff{};
        }
        break;
    case MF_VIDEO_FILE_CONFIGURE:
        apply_configure(c, m);
        break;
    // An unknown message gets this error after the parser's own error.
    default:
        mf_errorf(ctx, object->handle, "Unrecognised video file message\n");
        break;
    }
}
