// Reports of the compositor: the main report, per-pane reports, pane text
// and location reports, usage information and snapshots.
#include <cstdio>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/video_compose/video_compose_internal.h"

using namespace video_compose_detail;

// Formats the compositor's counters into text reports and hands out per-pane reports, pane
// location data, usage figures and snapshot requests. Each zq_text_append result is added to an
// offset n, so every line is written after the previous one. The main report resets its counters
// after writing, so each report covers the time since the last one. Text and location reports
// clear their changed flags once read, so each change is handed out once.
uint32_t video_compose_get_main_report_string(video_compose_t* c, char* text, uint32_t size)
{
    check(c);
    const uint64_t now_ms = media_clock_millisecond(c->clock);
    uint32_t n = zq_text_append(text, size, "ReportPeriod %d\n", int(uint32_t(now_ms - c->last_report_ms)));
    n += zq_text_append(text + n, size - n, "ComposeWidth %d\n", int(c->report_width));
    n += zq_text_append(text + n, size - n, "ComposeHeight %d\n", int(c->report_height));
    n += zq_text_append(text + n, size - n, "ComposePar %d %d %s\n", int(c->report_par_x), int(c->report_par_y),
                        c->par_guessed ? "*" : "");
    if (c->resolution_changes != 0)
        n += zq_text_append(text + n, size - n, "ComposeResolutionChanges %d\n", int(c->resolution_changes));
    n += zq_text_append(text + n, size - n, "ComposeFramePeriod %d\n", int(c->frame_period));
    n += zq_text_append(text + n, size - n, "ComposeFramesOutput %d\n", int(c->frames_output));
    n += zq_text_append(text + n, size - n, "ComposeAvgLatency %d\n",
                        int(c->latency_sum / (c->latency_count != 0 ? c->latency_count : 1) / 90));
    n += zq_text_append(text + n, size - n, "ComposeMaxLatency %d\n", int32_t(c->max_latency) / 90);
    n += zq_text_append(text + n, size - n, "ComposeThrottle %d\n", int(c->throttle));
    n += zq_text_append(text + n, size - n, "ComposeLateness %d\n", int(c->lateness / 90));
    n += zq_text_append(text + n, size - n, "ComposeZeroDelay %d\n", int(c->zero_delay));
    if (c->optimized_bandwidth)
        n += zq_text_append(text + n, size - n, "ComposeOptimizedBandwidth %u\n", c->optimized_bit_rate);
    c->last_report_ms = now_ms;
    c->max_latency = c->latency_sum = c->latency_count = 0;
    c->frames_output = 0;
    c->resolution_changes = 0;
    return n;
}

// Returns -1 for an out-of-range slot and 0 for an empty slot or unconnected input. Otherwise it
// returns the length written, with the fifo's report first.
int32_t video_compose_get_pane_report_string(video_compose_t* c, int32_t slot, char* text, uint32_t size,
                                             int32_t* pane_index)
{
    check(c);
    if (slot < 0 || slot >= VIDEO_COMPOSE_MAX_PANES)
        return -1;
    compose_pane_t* p = c->panes[slot];
    if (p == nullptr || p->input.connected_to == nullptr)
        return 0;
    if (pane_index != nullptr)
        *pane_index = p->index;
    uint32_t n = surface_retiming_fifo_get_report_string(p->fifo, text, size);
    if (p->blanked)
        n += zq_text_append(text + n, size - n, "Blanked\n");
    return int32_t(n);
}

int32_t video_compose_get_pane_text_report_string(video_compose_t* c, int32_t slot, char* text, uint32_t size,
                                                  int32_t* pane_index)
{
    check(c);
    if (slot < 0 || slot >= VIDEO_COMPOSE_MAX_PANES)
        return -1;
    compose_pane_t* p = c->panes[slot];
    if (p == nullptr)
        return 0;
    if (pane_index != nullptr)
        *pane_index = p->index;
    // text_changed is cleared only when the report says the text was laid out, so unfinished text
    // is reported again on the next call.
    if (!(p->text_report && p->text_changed) || p->text == nullptr || c->text_decider == nullptr ||
        c->text_ops->report == nullptr)
        return 0;
    bool laid_out = false;
    uint32_t n = c->text_ops->report(c->text_decider, p->text, text, size, &laid_out);
    if (laid_out) {
        n += zq_text_append(text + n, size - n, "PaneWidth %d\n", int(p->width));
        n += zq_text_append(text + n, size - n, "PaneHeight %d\n", int(p->height));
        p->text_changed = false;
    }
    return int32_t(n);
}

int32_t video_compose_get_pane_location_data(video_compose_t* c, int32_t slot,
                                             video_compose_pane_location_data** out)
{
    check(c);
    if (slot < 0 || slot >= VIDEO_COMPOSE_MAX_PANES || out == nullptr)
        return -1;
    compose_pane_t* p = c->panes[slot];
    // On 1, out points into the pane's own location data, not a copy, and clearing
    // location_changed means the same change is not returned twice.
    if (p == nullptr || !p->location_report || !p->location_changed)
        return 0;
    *out = &p->location;
    p->passes_since_report = 0;
    p->location_changed = false;
    return 1;
}

void video_compose_get_usage_info(video_compose_t* c, video_compose_usage_info* ui)
{
    // ui must be non-null; a null compositor leaves it all zero.
    zq_media_assertf(ui != nullptr, "ui!=0");
    *ui = {};
    if (c == nullptr)
        return;
    ui->valid = c->usage_info_valid;
    ui->pass_on = c->downstream_count_present;
    // frame_period is in 1/90000 s; 3000 gives 30 frames per second, the rate assumed when the
    // period is zero.
    const float per_second = c->frame_period != 0 ? 90000.0f / float(c->frame_period) : 30.0f;
    ui->rate = float(c->usage_pixels) * per_second;
    ui->consumer_count = c->consumer_count;
}

void video_compose_snaphot(video_compose_t* c, const snapshot_data* request)
{
    check(c);
    if (request == nullptr)
        return;
    // A request still pending is completed with a null result before the new one replaces it.
    if (c->snapshot.pending && c->snapshot_done != nullptr)
        c->snapshot_done(&c->snapshot, nullptr);
    c->snapshot = *request;
    c->snapshot_done = request->completion;
}

void video_compose_client_backchannel_message_rx(video_compose_t* c, const uint8_t* bytes, int length)
{
    // The message is only printed; nothing else is done with it.
    printf("comp %p backchannel message %p %d\n", static_cast<void*>(c), static_cast<const void*>(bytes), length);
}
