// The "audio_token_reader" object: runs let the reader consume what its
// input received; every five seconds a "TokenReaderReport" goes out.
#include "media/media_framework/audio_token_reader/mf_audio_token_reader.h"

#include <cstring>

#include "media/media_framework/grammar/mf_report.h"

namespace {

// The delay that every periodic_tasks call returns, including a call that finds no context, so
// reports stay five seconds apart.
constexpr uint64_t kReportTicks = 450000;  // 5 s

// object->state is set by create only after both allocations succeed, and destroy clears it, so
// every entry point below checks the result for null.
mf_audio_token_reader_context_t* context_of(mf_object_t* object)
{
    return static_cast<mf_audio_token_reader_context_t*>(object->state);
}

} // namespace

void mf_audio_token_reader_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* c = static_cast<mf_audio_token_reader_context_t*>(
        mf_malloc(ctx, sizeof(mf_audio_token_reader_context_t), "mf token reader"));
    if (c == nullptr) {
        mf_errorf(ctx, object->handle, "audio_token_reader: no memory for the object, create refused");
        return;
    }
    // Zeroing leaves last_report_ms at 0, so the first ReportPeriod is the whole clock reading,
    // e.g. 6200 if the clock reads 6200 ms.
    memset(c, 0, sizeof(*c));
    c->framework = ctx;
    c->handle = object->handle;
    c->object = object;
    c->token_reader = audio_token_reader_create(mf_get_media_environment(ctx), object->tag);
    if (c->token_reader == nullptr) {
        // A reader that cannot be made frees the context and leaves object->state unset, so run,
        // get_input and periodic_tasks then do nothing for this object.
        mf_free(ctx, c);
        mf_errorf(ctx, object->handle, "audio_token_reader: the token reader could not be created, create refused");
        return;
    }
    object->state = c;
}

void mf_audio_token_reader_destroy(mf_global_context* ctx, mf_object_t* object)
{
    mf_audio_token_reader_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    // The reader goes before the context that holds it, and state is cleared so a second destroy
    // returns at once.
    audio_token_reader_destroy(c->token_reader);
    mf_free(ctx, c);
    object->state = nullptr;
}

void mf_audio_token_reader_run(mf_global_context*, mf_object_t* object)
{
    mf_audio_token_reader_context_t* c = context_of(object);
    if (c != nullptr)
        audio_token_reader_process(c->token_reader);
}

// The index is ignored: every index yields the reader's one input.
audio_input_t* mf_audio_token_reader_get_input(mf_global_context*, mf_object_t* object, uint16_t)
{
    mf_audio_token_reader_context_t* c = context_of(object);
    return c != nullptr ? audio_token_reader_get_input(c->token_reader) : nullptr;
}

uint64_t mf_audio_token_reader_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t)
{
    mf_audio_token_reader_context_t* c = context_of(object);
    if (c == nullptr)
        return kReportTicks;
    const uint64_t now = mf_millisecond_clock(ctx);
    mf_report_t report;
    mf_report_begin(&report, "TokenReaderReport");
    // The gap is cut to 32 bits before printing; a clock going from 10000 to 15004 ms prints
    // ReportPeriod 5004.
    mf_report_appendf(&report, "ReportPeriod %d\n", int(uint32_t(now - c->last_report_ms)));
    // The room is read before the reader writes at the report's tail, and the reader's return
    // value is what advances the report.
    const uint32_t room = mf_report_room(&report);
    mf_report_advance(&report, audio_token_reader_get_report(c->token_reader, mf_report_tail(&report), room, 0));
    mf_report_send(ctx, c->handle, &report);
    c->report_count++;
    c->last_report_ms = now;
    return kReportTicks;
}

namespace {

constexpr mf_object_call_table_t audio_token_reader_table()
{
    mf_object_call_table_t t{};
    t.name = "audio_token_reader";
    t.priority = 1;
    t.notify_on_run = 1;
    t.notify_min_interval = 450;
    t.run = mf_audio_token_reader_run;
    t.periodic_tasks = mf_audio_token_reader_periodic_tasks;
    t.create = mf_audio_token_reader_create;
    t.destroy = mf_audio_token_reader_destroy;
    t.get_audio_input = mf_audio_token_reader_get_input;
    t.media_type = 2;
    return t;
}

} // namespace

constinit const mf_object_call_table_t mf_audio_token_reader_call_table = audio_token_reader_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_audio_token_reader_link_anchor() {}
