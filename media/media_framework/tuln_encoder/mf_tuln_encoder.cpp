// The "tuln_encoder" object: context, operations, the library's callbacks
// and the periodic reports. Its control messages are in mf_tuln_encoder_apply.cpp.
#include "media/media_framework/tuln_encoder/mf_tuln_encoder.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "media/media_framework/grammar/mf_report.h"

namespace {

// The periodic calls below return these as the interval to their next call, in ticks of a 90 kHz
// clock: 600 / 90000 s is about 6.67 ms, and 90000 ticks is one second.
constexpr uint64_t kPeriodicRunTicks = 600;     // 6.67 ms
constexpr uint64_t kPeriodicTasksTicks = 90000;  // 1 s

// Returns null before create has stored the context, after destroy has cleared it, or when create
// refused for lack of memory; every entry point below checks for that.
mf_tuln_encoder_context_t* context_of(mf_object_t* object)
{
    return static_cast<mf_tuln_encoder_context_t*>(object->state);
}

void set_activity(mf_object_t* object, const char* text)
{
    __atomic_store_n(&object->activity, text, __ATOMIC_RELAXED);
}

// Turns a write count into an advance for the report tail: a negative or zero count becomes 0, so
// a failed write leaves the report where it was (-1 gives 0, 40 gives 40).
uint32_t written(int32_t n)
{
    return n > 0 ? uint32_t(n) : 0u;
}

// Builds the text session report: the header, then "ReportPeriod" as the milliseconds since the
// last report (last 1000, now 3005 gives "ReportPeriod 2005"), then the library's own text in
// whatever room is left. A separate "TulnFecStatsReport" follows only when the library says FEC
// statistics are ready.
void send_reports(mf_tuln_encoder_context_t* c, uint64_t now)
{
    mf_report_t report;
    mf_report_begin(&report, "TulnEncoderReport");
    mf_report_appendf(&report, "ReportPeriod %d\n", int32_t(now - c->last_report_ms));
    const TulnEncoderReport record = tuln_encoder_get_report(c->encoder, now);
    mf_report_advance(&report, written(record.to_string(mf_report_tail(&report), mf_report_room(&report))));
    mf_report_send(c->framework, c->handle, &report);
    if (tuln_encoder_fec_stats_ready(c->encoder)) {
        mf_report_begin(&report, "TulnFecStatsReport");
        mf_report_advance(&report, written(tuln_encoder_fec_stats_report(c->encoder, mf_report_tail(&report),
                                                                         mf_report_room(&report))));
        mf_report_send(c->framework, c->handle, &report);
    }
}

// The JSON counterpart of send_reports: the period, the library's report fields and, when ready,
// the FEC statistics under "tulnFECStats" all go into one "SessionEgressReport" object rather than
// separate events.
void send_json_reports(mf_tuln_encoder_context_t* c, uint64_t now)
{
    nlohmann::json value = nlohmann::json::object();
    value["reportPeriod"] = uint64_t(now - c->last_report_ms);
    tuln_encoder_get_report(c->encoder, now).to_json(value);
    if (tuln_encoder_fec_stats_ready(c->encoder)) {
        nlohmann::json stats;
        tuln_encoder_fec_stats_report(c->encoder, stats);
        value["tulnFECStats"] = stats;
    }
    mf_send_json_report(c->framework, c->handle, "SessionEgressReport", value);
}

// Sent on every periodic call, but only once JSON reports are on and only when the library fills
// in a stream report; the event name follows whether the library reports a video or an audio
// session.
void send_egress_stream_report(mf_tuln_encoder_context_t* c, uint64_t now)
{
    if (!c->json_reports)
        return;
    nlohmann::json value;
    if (tuln_encoder_get_stream_json_report(c->encoder, value, now))
        mf_send_json_report(c->framework, c->handle,
                            tuln_encoder_is_video_session(c->encoder) ? "VideoStreamEgressReport"
                                                                      : "AudioStreamEgressReport",
                            value);
}

} // namespace

// Allocates and zeroes the context, so JSON reports are off, the pacing rate and periodic count
// start at 0 and auto-tune is off. On allocation failure it logs and returns without setting
// object->state, so every later entry point returns early. last_report_ms starts at create, so the
// first report's period covers the time since create.
void mf_tuln_encoder_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* c = static_cast<mf_tuln_encoder_context_t*>(
        mf_malloc(ctx, sizeof(mf_tuln_encoder_context_t), "mf tuln encoder"));
    if (c == nullptr) {
        mf_errorf(ctx, object->handle, "tuln_encoder: no memory for the object, create refused");
        return;
    }
    memset(static_cast<void*>(c), 0, sizeof(*c));
    // The null library gives no instance; every call on none is harmless.
    c->encoder = tuln_encoder_create(mf_get_media_environment(ctx), object->tag);
    c->handle = object->handle;
    c->framework = ctx;
    c->object = object;
    c->last_report_ms = mf_millisecond_clock(ctx);
    object->state = c;
    tuln_encoder_reset_incremental_counts(c->encoder, mf_millisecond_clock(ctx));
    tuln_encoder_set_output_callback(c->encoder, c, mf_tuln_encoder_output_callback);
}

// Clearing object->state makes any call that still arrives after destroy return early.
void mf_tuln_encoder_destroy(mf_global_context* ctx, mf_object_t* object)
{
    mf_tuln_encoder_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    tuln_encoder_destroy(c->encoder);
    mf_free(ctx, c);
    object->state = nullptr;
}

// Without a context, or when the library has no input at this index, the framework gets null.
rtp_input* mf_tuln_encoder_get_rtp_input(mf_global_context*, mf_object_t* object, uint16_t index)
{
    mf_tuln_encoder_context_t* c = context_of(object);
    return c != nullptr ? tuln_encoder_get_rtp_input(c->encoder, index) : nullptr;
}

// The activity text is set before and after the library call, so a call that never returns is left
// showing "tuln_encoder_packet_rx" without "ok". The packet counts as taken whenever a context
// exists.
bool mf_tuln_encoder_process_rtp(mf_global_context*, mf_object_t* object, rtp_packet* packet)
{
    mf_tuln_encoder_context_t* c = context_of(object);
    if (c == nullptr)
        return false;
    set_activity(object, "tuln_encoder_packet_rx");
    tuln_encoder_packet_rx(c->encoder, packet);
    set_activity(object, "tuln_encoder_packet_rx ok");
    return true;
}

void mf_tuln_encoder_run(mf_global_context*, mf_object_t* object)
{
    mf_tuln_encoder_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    set_activity(object, "tuln_encoder_process");
    tuln_encoder_process(c->encoder);
    set_activity(object, "tuln_encoder_process ok");
}

// Runs the library's processing on a fixed 600-tick interval, whatever the due time passed in.
uint64_t mf_tuln_encoder_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t)
{
    mf_tuln_encoder_run(ctx, object);
    return kPeriodicRunTicks;
}

// Called each second; the session report goes out only on even counts (2nd, 4th, ...), so each
// report covers about two calls, about 2000 ms. After a report the library's incremental counts
// are reset and last_report_ms moves to now, so the next period starts there. The stream report is
// sent on every call.
uint64_t mf_tuln_encoder_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t)
{
    mf_tuln_encoder_context_t* c = context_of(object);
    if (c == nullptr)
        return kPeriodicTasksTicks;
    c->periodic_count++;
    const uint64_t now = mf_millisecond_clock(ctx);
    if (c->periodic_count % 2 == 0) {
        if (c->json_reports)
            send_json_reports(c, now);
        else
            send_reports(c, now);
        tuln_encoder_reset_incremental_counts(c->encoder, now);
        c->last_report_ms = now;
    }
    send_egress_stream_report(c, now);
    return kPeriodicTasksTicks;
}

// The library passes protected packets here; a null packet is dropped, any other is dispatched as
// RTP from this object's handle.
void mf_tuln_encoder_output_callback(void* context, rtp_packet* packet)
{
    auto* c = static_cast<mf_tuln_encoder_context_t*>(context);
    if (packet != nullptr)
        mf_dispatch_rtp(c->framework, c->handle, packet);
}

// Registered only by the "json_report_enable" message; forwards the library's own JSON events
// under their own names from this object's handle.
void mf_tuln_encoder_json_report_callback(void* context, const std::string& event, const nlohmann::json& value)
{
    auto* c = static_cast<mf_tuln_encoder_context_t*>(context);
    mf_send_json_report(c->framework, c->handle, event.c_str(), value);
}

namespace {

// Built in a constexpr function so that the table is a constant expression for the constinit
// definition below; fields not set stay zero from value initialisation.
constexpr mf_object_call_table_t tuln_encoder_table()
{
    mf_object_call_table_t t{};
    t.name = "tuln_encoder";
    t.priority = 7;
    t.notify_on_run = 1;
    t.notify_min_interval = 450;
    t.process_message = mf_tuln_encoder_process_message;
    t.process_rtp = mf_tuln_encoder_process_rtp;
    t.run = mf_tuln_encoder_run;
    t.periodic_run = mf_tuln_encoder_periodic_run;
    t.periodic_tasks = mf_tuln_encoder_periodic_tasks;
    t.create = mf_tuln_encoder_create;
    t.destroy = mf_tuln_encoder_destroy;
    t.get_rtp_input = mf_tuln_encoder_get_rtp_input;
    t.media_type = 4;
    return t;
}

} // namespace

// constinit makes this initialisation happen at compile time, so the table is in place before any
// dynamic initialisation could read it.
constinit const mf_object_call_table_t mf_tuln_encoder_call_table = tuln_encoder_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_tuln_encoder_link_anchor() {}
