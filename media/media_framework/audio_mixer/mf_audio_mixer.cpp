// The "audio_mixer" object: context, the 20 ms mixing clock, the statistics
// and loudest-speaker reports. Its control messages are in
// mf_audio_mixer_apply.cpp.
#include "media/media_framework/audio_mixer/mf_audio_mixer.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_framework/grammar/mf_report.h"

namespace {

constexpr uint32_t kFrameSizeMs = 20;
constexpr int32_t kPollTicks = 180;       // 2 ms while a frame is late
constexpr uint64_t kLongestWaitTicks = 9000;
constexpr uint64_t kTasksTicks = 90000;   // one second
constexpr int32_t kStatisticsPeriodMs = 4500;
// Statistics texts: one entry's text and the report, split beyond kSplitLength.
constexpr uint32_t kStatisticsBufferSize = 16256;
constexpr uint32_t kSplitLength = 16127;

mf_audio_mixer_context_t* context_of(mf_object_t* object)
{
    return static_cast<mf_audio_mixer_context_t*>(object->state);
}

void set_activity(mf_object_t* object, const char* text)
{
    __atomic_store_n(&object->activity, text, __ATOMIC_RELAXED);
}

// Volume x 100 truncated toward zero; a level the mixer never gives
// (not finite, beyond 32 bits) is held at the nearest representable one.
int32_t hundredths(float volume)
{
    const double v = double(volume) * 100.0;
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return int32_t(v);
}

typedef int (*entry_writer_t)(mixer_t*, void**, char*, uint32_t);

// Walks every entry's text into reports that start with header; a report
// that would grow beyond kSplitLength goes out and a new one starts with the
// same header. end_line follows the last entry's text.
void send_entry_reports(mf_audio_mixer_context_t* c, const char* header, entry_writer_t writer, const char* end_line)
{
    char report[kStatisticsBufferSize];
    char entry[kStatisticsBufferSize];
    const uint32_t header_length = zq_text_append(report, sizeof(report), "%s", header);
    uint32_t length = header_length;
    void* cursor = nullptr;
    do {
        const int written = writer(c->mixer, &cursor, entry, sizeof(entry));
        uint32_t n = written > 0 ? uint32_t(written) : 0;
        if (n > sizeof(entry) - 1)
            n = sizeof(entry) - 1;
        if (cursor == nullptr)
            n += zq_text_append(entry + n, uint32_t(sizeof(entry)) - n, "%s", end_line);
        if (n > sizeof(entry) - 1)
            n = sizeof(entry) - 1;
        if (n == 0)
            continue;
        if (length + n > kSplitLength) {
            mf_send_report(c->framework, c->object->handle, report);
            length = header_length;
            report[length] = '\0';
        }
        length += zq_text_append(report + length, uint32_t(sizeof(report)) - length, "%s", entry);
        if (length > sizeof(report) - 1)
            length = sizeof(report) - 1;
    } while (cursor != nullptr);
    if (length > 0)
        mf_send_report(c->framework, c->object->handle, report);
}

} // namespace

void mf_audio_mixer_trace(void* framework, void* handle, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    mf_trace(framework, uint64_t(uintptr_t(handle)), "%s", text);
}

void mf_audio_mixer_create(mf_global_context* ctx, mf_object_t* object)
{
    set_activity(object, "mixer create");
    auto* c =
        static_cast<mf_audio_mixer_context_t*>(mf_malloc(ctx, sizeof(mf_audio_mixer_context_t), "mf_mixer context"));
    if (c == nullptr) {
        mf_errorf(ctx, object->handle, "audio_mixer: no memory for the object, create refused");
        return;
    }
    memset(static_cast<void*>(c), 0, sizeof(*c));
    c->frame_size_ms = kFrameSizeMs;
    c->framework = ctx;
    c->object = object;
    c->mixer = mixer_create(mf_get_media_environment(ctx), object->tag);
    if (c->mixer == nullptr) {
        mf_free(ctx, c);
        mf_errorf(ctx, object->handle, "audio_mixer: the mixer could not be created, create refused");
        return;
    }
    c->last_report_ms = mf_millisecond_clock(ctx);
    c->json_reports = false;
    mixer_set_frame_size_ms(c->mixer, kFrameSizeMs);
    mixer_set_new_loudest_callback(c->mixer, c, mf_audio_mixer_loudest_speaker_callback);
    object->state = c;
    set_activity(object, "mixer create ok");
}

void mf_audio_mixer_destroy(mf_global_context* ctx, mf_object_t* object)
{
    mf_audio_mixer_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    set_activity(object, "mixer destroy");
    mixer_destroy(c->mixer);
    mf_free(ctx, c);
    object->state = nullptr;
}

audio_output_t* mf_audio_mixer_get_output(mf_global_context*, mf_object_t* object, uint16_t index)
{
    mf_audio_mixer_context_t* c = context_of(object);
    return c != nullptr ? mixer_get_output(c->mixer, index) : nullptr;
}

audio_input_t* mf_audio_mixer_get_input(mf_global_context*, mf_object_t* object, uint16_t index)
{
    mf_audio_mixer_context_t* c = context_of(object);
    return c != nullptr ? mixer_get_input(c->mixer, index) : nullptr;
}

rtp_output* mf_audio_mixer_get_rtp_output(mf_global_context*, mf_object_t* object, uint16_t index)
{
    mf_audio_mixer_context_t* c = context_of(object);
    return c != nullptr ? mixer_get_rtp_output(c->mixer, index) : nullptr;
}

rtp_input* mf_audio_mixer_get_rtp_input(mf_global_context*, mf_object_t* object, uint16_t index)
{
    mf_audio_mixer_context_t* c = context_of(object);
    return c != nullptr ? mixer_get_rtp_input(c->mixer, index) : nullptr;
}

// Polls every 2 ms while a frame is late, waits at most a quarter period for
// inputs that have not delivered, and after a frame aims one period after
// the previous frame's time.
//
// The engine's periodic pass comes round every few milliseconds at best, so
// the polls counted in 2 ms steps may take longer than they count: the wait
// also ends once a quarter period has passed on the clock since the frame
// was due. Otherwise three polls behind a stopped input could outlast the
// period, and once behind every frame would take longer than 20 ms.
uint64_t mf_audio_mixer_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t due)
{
    mf_audio_mixer_context_t* c = context_of(object);
    if (c == nullptr)
        return kLongestWaitTicks;
    set_activity(object, "mixer periodic run");
    const int32_t frame_ticks = int32_t(c->frame_size_ms * 90);
    const int32_t quarter = frame_ticks >> 2;
    const int32_t waited = c->ticks_without_mix;
    if (waited == 0)
        c->frame_due = due;
    const int64_t late = int64_t(mf_90khz_clock(ctx) - c->frame_due);
    uint64_t next = kPollTicks;
    if (mixer_run(c->mixer, waited < quarter && late < quarter)) {
        if (waited < frame_ticks) {
            const int64_t rest = int64_t(frame_ticks) - waited;
            next = rest < kPollTicks                       ? uint64_t(kPollTicks)
                   : rest > int64_t(kLongestWaitTicks) ? kLongestWaitTicks
                                                       : uint64_t(rest);
        }
        c->ticks_without_mix = 0;
        mf_object_notify(ctx, object);
    } else {
        c->ticks_without_mix = waited + kPollTicks;
    }
    set_activity(object, "mixer periodic run ok");
    return next;
}

uint64_t mf_audio_mixer_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t)
{
    mf_audio_mixer_context_t* c = context_of(object);
    if (c == nullptr)
        return kTasksTicks;
    set_activity(object, "mixer periodic tasks");
    const uint64_t now = mf_millisecond_clock(ctx);
    const int32_t elapsed = int32_t(uint32_t(now - c->last_report_ms));
    if (elapsed > kStatisticsPeriodMs) {
        char header[128];
        zq_text_append(header, sizeof(header), "MixerReport\nReportPeriod %d\nBypassMode %d\n", elapsed,
                       int(uint8_t(mixer_get_bypass_mode(c->mixer))));
        send_entry_reports(c, header, mixer_get_input_report_string, "MixerReportEnd\n");
        c->last_report_ms = now;
    }
    send_entry_reports(c, "MixerInputStatusReport\n", mixer_get_input_status_report_string,
                       "MixerInputStatusReportEnd\n");
    set_activity(object, "mixer periodic tasks ok");
    return kTasksTicks;
}

void mf_audio_mixer_send_loudest_speaker_report(mf_audio_mixer_context_t* c, int index, int volume, uint32_t csrc,
                                                int local_index, int local_volume, uint32_t local_csrc)
{
    mf_report_t report;
    mf_report_begin(&report, "MixerLoudestSpeaker");
    if (local_index == index) {
        mf_report_appendf(&report, "Index %d\nVolume %d\nCsrc %u\n", index, volume, csrc);
    } else {
        if (local_index >= 0)
            mf_report_appendf(&report, "LocalIndex %d\nLocalVolume %d\nLocalCsrc %u\n", local_index, local_volume,
                              local_csrc);
        if (index >= 0)
            mf_report_appendf(&report, "AllIndex %d\nAllVolume %d\nAllCsrc %u\n", index, volume, csrc);
    }
    mf_report_send(c->framework, c->object->handle, &report);
}

void mf_audio_mixer_loudest_speaker_callback(void* context, int index, float volume, uint32_t csrc, int local_index,
                                             float local_volume, uint32_t local_csrc)
{
    auto* c = static_cast<mf_audio_mixer_context_t*>(context);
    const int32_t overall = hundredths(volume);
    const int32_t local = hundredths(local_volume);
    if (!c->json_reports) {
        mf_audio_mixer_send_loudest_speaker_report(c, index, overall, csrc, local_index, local, local_csrc);
        return;
    }
    nlohmann::json content;
    content["loudestIndex"] = int32_t(index);
    content["loudestVolume"] = overall;
    content["loudestCsrc"] = csrc;
    if (local_index != index) {
        content["localLoudestIndex"] = int32_t(local_index);
        content["localLoudestVolume"] = local;
        content["localLoudestCsrc"] = local_csrc;
    }
    mf_send_json_report(c->framework, c->object->handle, "AudioSelectorReport", content);
}

namespace {

constexpr mf_object_call_table_t audio_mixer_table()
{
    mf_object_call_table_t t{};
    t.name = "audio_mixer";
    t.priority = 8;
    t.notify_on_run = 1;
    t.notify_min_interval = 450;
    t.process_message = mf_audio_mixer_process_message;
    t.periodic_run = mf_audio_mixer_periodic_run;
    t.periodic_tasks = mf_audio_mixer_periodic_tasks;
    t.create = mf_audio_mixer_create;
    t.destroy = mf_audio_mixer_destroy;
    t.get_audio_output = mf_audio_mixer_get_output;
    t.get_audio_input = mf_audio_mixer_get_input;
    t.get_rtp_output = mf_audio_mixer_get_rtp_output;
    t.get_rtp_input = mf_audio_mixer_get_rtp_input;
    t.media_type = 2;
    return t;
}

} // namespace

constinit const mf_object_call_table_t mf_audio_mixer_call_table = audio_mixer_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_audio_mixer_link_anchor() {}
