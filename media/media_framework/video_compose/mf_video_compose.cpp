// The "video_compose" object: context, slots, the frame clock with the
// preferred input's early pass, the bit-rate steering and the reports. Its
// control messages are in mf_video_compose_apply.cpp.
#include "media/media_framework/video_compose/mf_video_compose.h"

#include <cmath>
#include <cstring>

#include "media/media_common/misc/media_decisions.h"
#include "media/media_framework/engine/mf_blob.h"
#include "media/media_framework/grammar/mf_report.h"

namespace {

// Interval returned by the periodic tasks slot; 450000 ticks being the 5 s of the comment means
// 90000 ticks per second.
constexpr uint64_t kPeriodicTasksTicks = 450000;  // 5 s
// kNoLimit is the limit reported when no limit applies. The two floors clamp a limit that the
// automatic branch passes through; the higher floor is used until a nonzero pixel rate has been
// seen.
constexpr uint32_t kNoLimit = 20000000;
constexpr uint32_t kLowestLimit = 128000;
constexpr uint32_t kLowestLimitBeforePictures = 1000000;
// Caps on one report's length. A pane block goes into a new report when appending it would pass
// the cap; the location report checks after appending instead.
constexpr uint32_t kComposeReportPaneLimit = 16367;
constexpr uint32_t kLocationReportLimit = 15884;
constexpr uint32_t kTextReportLimit = 16368;

// The object's state is this context only after a successful create, and null before it and after
// destroy, so each slot checks the result.
mf_video_compose_context* context_of(mf_object_t* object)
{
    return static_cast<mf_video_compose_context*>(object->state);
}

// Publishes a label for the current step with a relaxed atomic pointer store, so a reader on
// another thread sees either the old or the new label pointer whole.
void set_activity(mf_object_t* object, const char* text)
{
    __atomic_store_n(&object->activity, text, __ATOMIC_RELAXED);
}

// Reads the throttle level through uint8_t, so a signed level of -1 reaches the compositor as 255.
uint32_t throttle_of(mf_object_t* object)
{
    return uint32_t(uint8_t(object->throttle_level));
}

// Starts a ComposeReport with the compositor's main text, then adds the object's skipped-message
// text when an object is given. Every report in a split sequence starts with this same header.
void begin_compose_report(mf_video_compose_context* c, mf_object_t* object, mf_report_t* report)
{
    mf_report_begin(report, "ComposeReport");
    mf_report_advance(report, video_compose_get_main_report_string(c->compose, mf_report_tail(report),
                                                                   mf_report_room(report)));
    if (object != nullptr)
        mf_report_advance(report,
                          mf_object_get_message_skip_report(object, mf_report_tail(report), mf_report_room(report)));
}

// Gathers each pane's text into ComposePaneTextReport messages with "PaneIndex n" heads. A report
// is begun only at the first pane with text, so nothing is sent when no pane has any.
void send_pane_text_reports(mf_video_compose_context* c)
{
    mf_report_t report;
    bool begun = false;
    char lines[MF_REPORT_TEXT_SIZE];
    for (int32_t slot = 0; slot < VIDEO_COMPOSE_MAX_PANES; slot++) {
        int32_t index = 0;
        const int32_t n = video_compose_get_pane_text_report_string(c->compose, slot, lines, sizeof(lines), &index);
        if (n <= 0)
            continue;
        char head[32];
        const int head_length = snprintf(head, sizeof(head), "PaneIndex %d\n", index);
        // Before appending, the current report is sent and a new one begun if head plus text would
        // pass kTextReportLimit. A block that is itself larger than the limit still goes alone
        // into a fresh report.
        if (begun && report.length + uint32_t(head_length) + uint32_t(n) > kTextReportLimit) {
            mf_report_send(c->framework, c->handle, &report);
            begun = false;
        }
        if (!begun) {
            mf_report_begin(&report, "ComposePaneTextReport");
            begun = true;
        }
        mf_report_appendf(&report, "%s%.*s", head, n, lines);
    }
    if (begun)
        mf_report_send(c->framework, c->handle, &report);
}

} // namespace

// Blob lookup handed to the compositor at create. The context argument is unused; the surface is
// found by blob handle alone.
videosurface_t* mf_video_compose_get_blob_surface(void*, uint64_t handle)
{
    return mf_blob_get_videosurface(handle);
}

// Example with manual limit off, automatic factor 80 and desired bandwidth 1000000: 1000000*80 >>
// 7 = 625000, which is below kNoLimit, so the limit is 625000 with on true. With neither limit
// set, on is false and the limit is kNoLimit.
void mf_video_compose_bandwidth_limit(const mf_video_compose_context* c, bool usage_valid, bool* on, uint32_t* limit)
{
    uint32_t l = kNoLimit;
    bool flag = false;
    // A manual limit turns limiting on and starts from its bit rate; otherwise on follows the
    // automatic setting alone.
    if (c->manual_limit) {
        l = c->manual_limit_bit_rate;
        flag = true;
    } else {
        flag = c->automatic_limit;
    }
    // The automatic value can only lower the starting limit, and only while usage is valid. With
    // invalid usage a manual limit stands unchanged and no floor applies.
    if (c->automatic_limit && usage_valid) {
        const uint32_t automatic = uint32_t(c->desired_bandwidth * c->automatic_limit_factor) >> 7;
        if (automatic < l)
            l = automatic;
        // The floor applies to whatever limit results here, manual included: a 50000 manual limit
        // becomes 128000 once pixels have been seen, and 1000000 before that.
        if (l < kLowestLimit)
            l = c->pixel_rate_seen ? kLowestLimit : kLowestLimitBeforePictures;
    }
    *on = flag;
    *limit = l;
}

// Sends the current desired bandwidth and pixel rate; the consumer line is left out when there are
// no consumers.
void mf_video_compose_send_usage_report(mf_video_compose_context* c)
{
    mf_report_t report;
    mf_report_begin(&report, "ComposeUsageReport");
    mf_report_appendf(&report, "DesiredBandwidth %u\nPixelsPerSecond %u\n", c->desired_bandwidth,
                      uint32_t(c->pixels_per_second));
    if (c->number_of_consumers != 0)
        mf_report_appendf(&report, "NumberOfConsumers %u\n", c->number_of_consumers);
    mf_report_send(c->framework, c->handle, &report);
}

// Refreshes the usage numbers from the compositor, then hands the compositor the bandwidth limit
// they produce. This file calls it after each compositor run.
void mf_video_compose_update_usage(mf_video_compose_context* c)
{
    video_compose_usage_info info{};
    video_compose_get_usage_info(c->compose, &info);
    // Invalid usage zeroes both numbers but leaves pixel_rate_seen as it was.
    if (!info.valid) {
        c->pixels_per_second = 0;
        c->desired_bandwidth = 0;
    } else if (info.rate != c->pixels_per_second || std::isnan(info.rate)) {
        c->pixels_per_second = info.rate;
        c->desired_bandwidth = uint32_t(media_decisions_pixels_per_second_to_desired_bandwidth(info.rate));
        if (info.rate != 0)
            c->pixel_rate_seen = true;
    }
    // The consumer count is always stored, but a usage report goes out only on a change and only
    // while usage reports are on.
    const bool consumers_changed = info.consumer_count != c->number_of_consumers;
    c->number_of_consumers = info.consumer_count;
    if (consumers_changed && c->usage_reports)
        mf_video_compose_send_usage_report(c);
    bool on = false;
    uint32_t limit = 0;
    mf_video_compose_bandwidth_limit(c, info.valid != 0, &on, &limit);
    video_compose_set_optimized_bandwidth(c->compose, on, limit);
}

// Sends ComposeReport messages, always at least one even when no pane has text, with each pane
// block headed "Index n". When a block would pass kComposeReportPaneLimit, the current report is
// sent and a new one starts with the main header again.
void mf_video_compose_send_report(mf_video_compose_context* c, mf_object_t* object)
{
    mf_report_t report;
    begin_compose_report(c, object, &report);
    char lines[MF_REPORT_TEXT_SIZE];
    for (int32_t slot = 0; slot < VIDEO_COMPOSE_MAX_PANES; slot++) {
        int32_t index = 0;
        const int32_t n = video_compose_get_pane_report_string(c->compose, slot, lines, sizeof(lines), &index);
        if (n <= 0)
            continue;
        char head[32];
        const int head_length = snprintf(head, sizeof(head), "Index %d\n", index);
        if (report.length + uint32_t(head_length) + uint32_t(n) > kComposeReportPaneLimit) {
            mf_report_send(c->framework, c->handle, &report);
            begin_compose_report(c, object, &report);
        }
        mf_report_appendf(&report, "%s%.*s", head, n, lines);
    }
    mf_report_send(c->framework, c->handle, &report);
}

// Sends pane geometry in ComposePaneLocationReport messages. Each message starts with the compose
// surface size taken from its first pane's data; panes without data are skipped, and nothing is
// sent if no pane has any.
void mf_video_compose_send_pane_location_reports(mf_video_compose_context* c)
{
    mf_report_t report;
    bool begun = false;
    for (int32_t slot = 0; slot < VIDEO_COMPOSE_MAX_PANES; slot++) {
        video_compose_pane_location_data* d = nullptr;
        if (video_compose_get_pane_location_data(c->compose, slot, &d) <= 0 || d == nullptr)
            continue;
        if (!begun) {
            mf_report_begin(&report, "ComposePaneLocationReport");
            mf_report_appendf(&report, "ComposeSurfaceWidth %d\nComposeSurfaceHeight %d\n", int(d->compose_width),
                              int(d->compose_height));
            begun = true;
        }
        mf_report_appendf(&report,
                          "Index %d\nPaneWindowX %d\nPaneWindowY %d\nPaneWindowWidth %d\nPaneWindowHeight %d\n"
                          "PaneSurfaceX %d\nPaneSurfaceY %d\nPaneSurfaceWidth %d\nPaneSurfaceHeight %d\n"
                          "PaneSourceWidth %d\nPaneSourceHeight %d\n",
                          int(d->index), d->window_x, d->window_y, d->window_width, d->window_height, d->surface_x,
                          d->surface_y, d->surface_width, d->surface_height, int(d->source_width),
                          int(d->source_height));
        // The size check follows the append, so a report can end one pane block past
        // kLocationReportLimit; the next pane then begins a new report.
        if (report.length > kLocationReportLimit) {
            mf_report_send(c->framework, c->handle, &report);
            begun = false;
        }
    }
    if (begun)
        mf_report_send(c->framework, c->handle, &report);
}

// ---- slots ----

void mf_video_compose_create(mf_global_context* ctx, mf_object_t* object)
{
    // On either failure below, the object's state stays null, so every other slot does nothing for
    // this object.
    auto* c = static_cast<mf_video_compose_context*>(mf_malloc(ctx, sizeof(mf_video_compose_context), "mf_video_compose"));
    if (c == nullptr) {
        mf_errorf(ctx, object->handle, "video_compose: no memory for the object, create refused");
        return;
    }
    // Zeroing leaves both limits off, tracking off, preferred_input 0, score 0 and
    // early_run_allowed false. The early pass therefore stays off until tracking is enabled and
    // the first periodic run has opened a period.
    memset(c, 0, sizeof(*c));
    c->compose = video_compose_create(mf_get_media_environment(ctx), 2, object->tag);
    // The context is freed before reporting, so a failed create keeps no allocation.
    if (c->compose == nullptr) {
        mf_free(ctx, c);
        mf_errorf(ctx, object->handle, "video_compose: the compositor could not be created, create refused");
        return;
    }
    video_compose_set_font_job_queue(c->compose, mf_get_font_job_queue(ctx));
    compose_set_get_blob_videosurface_function(c->compose, nullptr, mf_video_compose_get_blob_surface);
    c->framework = ctx;
    c->handle = object->handle;
    // The state is set last, so the slots only see a context whose compositor exists.
    object->state = c;
}

void mf_video_compose_destroy(mf_global_context* ctx, mf_object_t* object)
{
    // A destroy after a failed create, or a second destroy, finds null and returns.
    mf_video_compose_context* c = context_of(object);
    if (c == nullptr)
        return;
    video_compose_destroy(c->compose);
    mf_free(ctx, c);
    object->state = nullptr;
}

video_output_t* mf_video_compose_get_output(mf_global_context*, mf_object_t* object, uint16_t)
{
    mf_video_compose_context* c = context_of(object);
    return c != nullptr ? video_compose_get_output(c->compose, 0) : nullptr;
}

video_input_t* mf_video_compose_get_input(mf_global_context*, mf_object_t* object, uint16_t index)
{
    mf_video_compose_context* c = context_of(object);
    // The compositor is asked only after a pane with that index is found; otherwise the framework
    // gets null.
    if (c == nullptr || compose_find_pane(c->compose, int(index)) == nullptr)
        return nullptr;
    return video_compose_get_input(c->compose, int(index));
}

void mf_video_compose_run(mf_global_context* ctx, mf_object_t* object)
{
    mf_video_compose_context* c = context_of(object);
    if (c == nullptr)
        return;
    set_activity(object, "compose run");
    // Usage is refreshed first, so the compositor holds the latest bandwidth limit when it runs.
    mf_video_compose_update_usage(c);
    if (video_compose_run(c->compose, throttle_of(object), false, nullptr, 0))
        mf_object_notify(ctx, object);
    // Early pass: when the preferred input has new data and its score is above 15, one extra timed
    // run is made, aimed at next_periodic_time. The next periodic run then reuses that pass's
    // interval instead of running again.
    if (c->preferred_input_tracking) {
        // Aggressive waiting needs both the message flag and a score above 30, which from a score
        // of 0 takes 31 periods with updates.
        const bool aggressive = c->aggressive_delay && c->preferred_input_score > 30;
        if (video_compose_preferred_input_has_updated(c->compose, c->preferred_input, aggressive)) {
            c->preferred_input_updated = true;
            // early_run_allowed is cleared here and set again only by the periodic run, so at most
            // one early pass happens per period.
            if (!c->early_run_done && c->preferred_input_score > 15 && c->early_run_allowed) {
                uint32_t interval = 3000;
                if (video_compose_run(c->compose, throttle_of(object), true, &interval, c->next_periodic_time))
                    mf_object_notify(ctx, object);
                mf_video_compose_update_usage(c);
                c->early_run_done = true;
                c->early_run_allowed = false;
                c->early_run_interval = interval;
            }
        }
    }
    set_activity(object, "compose run done");
}

// Periodic slot: returns the interval until the next call, or 3000 without a context.
uint64_t mf_video_compose_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t due)
{
    mf_video_compose_context* c = context_of(object);
    if (c == nullptr)
        return 3000;
    set_activity(object, "compose periodic run 1");
    // Each period with an update adds 1 to the score, up to 40; each period without one takes away
    // 15, down to -20. From 16, a single missed period gives 1, so the early pass stops until 15
    // more periods with updates.
    if (c->preferred_input_tracking) {
        if (c->preferred_input_updated)
            c->preferred_input_score = c->preferred_input_score + 1 < 40 ? c->preferred_input_score + 1 : 40;
        else
            c->preferred_input_score = c->preferred_input_score - 15 > -20 ? c->preferred_input_score - 15 : -20;
        c->preferred_input_updated = false;
    }
    uint32_t interval = 0;
    // After an early pass in this period the compositor is not run again; the interval stored by
    // that pass is used.
    if (c->early_run_done) {
        interval = c->early_run_interval;
    } else {
        set_activity(object, "compose periodic run 2");
        if (video_compose_run(c->compose, throttle_of(object), true, &interval, due))
            mf_object_notify(ctx, object);
        mf_video_compose_update_usage(c);
    }
    // Due time of the next periodic run, which the next early pass aims at; both early-pass flags
    // reset here to open the new period.
    c->next_periodic_time = due + interval;
    c->early_run_done = false;
    c->early_run_allowed = true;
    set_activity(object, "compose periodic run send location report");
    // Location and text reports go out on every periodic run; the main and usage reports go out on
    // the slower periodic tasks clock.
    mf_video_compose_send_pane_location_reports(c);
    set_activity(object, "compose periodic run send text report");
    send_pane_text_reports(c);
    set_activity(object, "compose periodic run done");
    return interval;
}

// Every kPeriodicTasksTicks this sends the full compose report, plus a usage report while usage
// reports are on.
uint64_t mf_video_compose_periodic_tasks(mf_global_context*, mf_object_t* object, uint64_t)
{
    mf_video_compose_context* c = context_of(object);
    if (c == nullptr)
        return kPeriodicTasksTicks;
    set_activity(object, "compose periodic tasks");
    mf_video_compose_send_report(c, object);
    if (c->usage_reports)
        mf_video_compose_send_usage_report(c);
    set_activity(object, "compose periodic tasks done");
    return kPeriodicTasksTicks;
}

namespace {

// Builds the call table at compile time; slots not set here stay zero from value-initialisation.
constexpr mf_object_call_table_t video_compose_table()
{
    mf_object_call_table_t t{};
    t.name = "video_compose";
    t.priority = 2;
    t.notify_on_run = 0;
    t.notify_min_interval = 1500;
    t.process_message = mf_video_compose_process_message;
    t.run = mf_video_compose_run;
    t.periodic_run = mf_video_compose_periodic_run;
    t.periodic_tasks = mf_video_compose_periodic_tasks;
    t.create = mf_video_compose_create;
    t.destroy = mf_video_compose_destroy;
    t.get_video_output = mf_video_compose_get_output;
    t.get_video_input = mf_video_compose_get_input;
    t.media_type = 1;
    return t;
}

} // namespace

// constinit requires constant initialisation, so the table is filled before any dynamic
// initialiser in another file can read it.
constinit const mf_object_call_table_t mf_video_compose_call_table = video_compose_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_video_compose_link_anchor() {}
