// The "audio_file" object: context, operations, the reader's callback and
// the end-of-file report. Its control messages are in mf_audio_file_apply.cpp.
#include "media/media_framework/audio_file/mf_audio_file.h"

#include <cstring>

#include "media/media_framework/grammar/mf_report.h"

namespace {

constexpr uint64_t kPeriodTicks = 1800;  // 20 ms

mf_audio_file_context_t* context_of(mf_object_t* object)
{
    return static_cast<mf_audio_file_context_t*>(object->state);
}

// The input's entries pass to the current writer's under the lock.
float input_ms(void* user)
{
    // Serves as both the space-left and the fullness entry, so each reports the current writer's
    // space left, or 0 when that writer's input lacks the entry; the lock keeps
    // mf_audio_file_replace_writer from destroying the writer mid-call.
    auto* c = static_cast<mf_audio_file_context_t*>(user);
    zq_lock(&c->writer_lock);
    audio_input_t* in = wav_writer_get_input(c->writer);
    const float ms = in->get_space_left_ms != nullptr ? in->get_space_left_ms(in->user_data) : 0.0f;
    zq_unlock(&c->writer_lock);
    return ms;
}

bool input_add_frame(void* user, audioframe_t* frame)
{
    auto* c = static_cast<mf_audio_file_context_t*>(user);
    zq_lock(&c->writer_lock);
    // mf_audio_file_replace_writer waits for this add to finish before swapping, so the frame
    // always reaches a live writer.
    const bool taken = wav_writer_input_add_frame(c->writer, frame);
    zq_unlock(&c->writer_lock);
    return taken;
}

void input_notify(void*, audio_connection_notification) {}

} // namespace

void mf_audio_file_replace_writer(mf_audio_file_context_t* c, wav_writer_t* writer)
{
    zq_lock(&c->writer_lock);
    // The writer is swapped under the lock and destroyed after it: once unlocked, no input entry
    // can reach the old writer, and producers never wait while it closes.
    wav_writer_t* old = c->writer;
    c->writer = writer;
    zq_unlock(&c->writer_lock);
    wav_writer_destroy(old);
}

void mf_audio_file_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* c = static_cast<mf_audio_file_context_t*>(mf_malloc(ctx, sizeof(mf_audio_file_context_t), "mf_audio_file"));
    if (c == nullptr) {
        mf_errorf(ctx, object->handle, "audio_file: no memory for the object, create refused");
        return;
    }
    // Zeroing leaves reader null, played_ms 0 and finished false.
    memset(c, 0, sizeof(*c));
    c->object = object;
    c->framework = ctx;
    // This writer has no file, so frames arriving before an output message are dropped.
    c->writer = wav_writer_create(nullptr);
    zq_lock_init(&c->writer_lock, "mf audio file writer");
    audio_input_init(&c->input);
    c->input.user_data = c;
    c->input.get_space_left_ms = input_ms;
    c->input.get_fullness_ms = input_ms;
    c->input.add_frame = input_add_frame;
    c->input.notify = input_notify;
    // Set last, so no entry sees a half-built context; after an allocation failure it is not set
    // here, and the entries return early on a null state.
    object->state = c;
}

void mf_audio_file_destroy(mf_global_context* ctx, mf_object_t* object)
{
    mf_audio_file_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    // The engine has disconnected the producers.
    audio_input_destroy(&c->input);
    zq_lock_destroy(&c->writer_lock);
    wav_writer_destroy(c->writer);
    // Takes the reader's lock: its callback is not running once this returns.
    wav_reader_destroy(c->reader);
    // Freed only after the reader is gone, because the reader's callback uses this context.
    mf_free(ctx, c);
    // Later entries then return early.
    object->state = nullptr;
}

void mf_audio_file_data_added_callback(void* user, uint32_t played_ms, bool end)
{
    auto* c = static_cast<mf_audio_file_context_t*>(user);
    mf_object_notify(c->framework, c->object);
    // These release stores pair with periodic_run's acquires. finished is a flag, not a count, so
    // several ends before one run give a single report.
    __atomic_store_n(&c->played_ms, played_ms, __ATOMIC_RELEASE);
    if (end)
        __atomic_store_n(&c->finished, true, __ATOMIC_RELEASE);
}

uint64_t mf_audio_file_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t)
{
    mf_audio_file_context_t* c = context_of(object);
    // The exchange reads and clears finished in one step, so each end is reported at most once,
    // with the latest played_ms: an end at 3000 ms gives "Duration 3000".
    if (c == nullptr || !__atomic_exchange_n(&c->finished, false, __ATOMIC_ACQ_REL))
        return kPeriodTicks;
    mf_report_t report;
    mf_report_begin(&report, "AudioFileFinishedReport");
    mf_report_appendf(&report, "Duration %u\n", __atomic_load_n(&c->played_ms, __ATOMIC_ACQUIRE));
    mf_report_send(ctx, object->handle, &report);
    return kPeriodTicks;
}

// The reader's two outputs carry the same audio; there is no third.
audio_output_t* mf_audio_file_get_output(mf_global_context*, mf_object_t* object, uint16_t index)
{
    mf_audio_file_context_t* c = context_of(object);
    // Returns null before any input and after an input whose file could not be opened, since then
    // no reader exists.
    if (c == nullptr || c->reader == nullptr || index >= WAV_READER_MAX_OUTPUTS)
        return nullptr;
    return wav_reader_get_output(c->reader, index);
}

audio_input_t* mf_audio_file_get_input(mf_global_context*, mf_object_t* object, uint16_t)
{
    mf_audio_file_context_t* c = context_of(object);
    // The index is ignored; every index gets the one input that outlives writer replacements.
    return c != nullptr ? &c->input : nullptr;
}

namespace {

constexpr mf_object_call_table_t audio_file_table()
{
    // Value-initialised, so any entry not set below stays zero.
    mf_object_call_table_t t{};
    t.name = "audio_file";
    t.priority = 8;
    t.notify_on_run = 1;
    t.notify_min_interval = 900;
    t.process_message = mf_audio_file_process_message;
    t.periodic_run = mf_audio_file_periodic_run;
    t.create = mf_audio_file_create;
    t.destroy = mf_audio_file_destroy;
    t.get_audio_output = mf_audio_file_get_output;
    t.get_audio_input = mf_audio_file_get_input;
    t.media_type = 2;
    return t;
}

} // namespace

// constinit makes the constexpr-built table constant-initialised, so it is ready before any
// dynamic initialisation.
constinit const mf_object_call_table_t mf_audio_file_call_table = audio_file_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_audio_file_link_anchor() {}
