// Each display record has its own lock; the report visits them one after the
// other. Rates are recomputed at most every 2.5 seconds per display.
#include "media/media_common/display_debug/zq_display_debug.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/include/zq_lock/zq_lock.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/zq_media_util/zq_media_debug.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

// The expression is stringified so the fatal message names the failed check; the death test
// matches on the text d->used.
#define DD_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, "media/media_common/display_debug", __LINE__, __PRETTY_FUNCTION__))

namespace {

// Stage slots in report order.
enum
{
    STAGE_MAIN_SOURCE,
    STAGE_MAIN_UPLOAD,
    STAGE_SELF_SOURCE,
    STAGE_SELF_UPLOAD,
    STAGE_RENDER,
    STAGE_PRESENT,
    // STAGES sizes both kStageNames and each record's stages array; the slot order differs from
    // the event numbers, and stage_of maps between them.
    STAGES
};
const char* const kStageNames[STAGES] = {"main source", "main upload", "self source", "self upload", "render",
                                         "present"};

struct stage_stats
{
    // count and total_us gather events since the last rate refresh, fps and average_us hold the
    // result of that refresh, and last_ms, width and height describe the latest event.
    uint32_t count;
    uint64_t total_us;
    uint64_t last_ms;
    uint32_t width, height;
    float fps;
    float average_us;
};

struct display_record
{
    zq_lock_t lock;
    bool used;
    char description[1024];
    char csc[8192];
    stage_stats stages[STAGES];
    uint32_t textures, textures_max;
    uint64_t texture_mem, texture_mem_max;
    bool running;
    // The throttle is kept as a float so the 1/32 steps of get_throttle can accumulate; readers
    // round it to the nearest integer.
    float throttle;
    // errors holds bits already shown by a report and new_errors holds those reported since;
    // refresh_report prints both and then merges the second into the first.
    uint32_t errors, new_errors;
    uint64_t last_rate_ms;
};

display_record g_displays[MAX_DISPLAYS];
// Registrations minus deregistrations, changed even when a registration fails or the id is -1; the
// report header prints it rather than a count of used records.
std::atomic<int> g_count{0};
// Set once the locks exist, so periodic_tasks skips reporting until some other entry point has run
// init.
std::atomic<bool> g_initialised{false};
std::once_flag g_once;

void init()
{
    // call_once runs the lock setup exactly once, even if the first calls race.
    std::call_once(g_once, [] {
        for (display_record& d : g_displays)
            zq_lock_init(&d.lock, "display debug");
        g_initialised.store(true);
    });
}

int stage_of(int kind)
{
    switch (kind) {
    case ZQ_DISPLAY_EVENT_MAIN_SOURCE: return STAGE_MAIN_SOURCE;
    case ZQ_DISPLAY_EVENT_MAIN_UPLOAD: return STAGE_MAIN_UPLOAD;
    case ZQ_DISPLAY_EVENT_RENDER: return STAGE_RENDER;
    case ZQ_DISPLAY_EVENT_PRESENT: return STAGE_PRESENT;
    case ZQ_DISPLAY_EVENT_SELF_SOURCE: return STAGE_SELF_SOURCE;
    case ZQ_DISPLAY_EVENT_SELF_UPLOAD: return STAGE_SELF_UPLOAD;
    default: return -1;
    }
}

display_record* record(int display)
{
    // Out-of-range and unregistered ids end the process with a fatal assertion instead of
    // returning an error; the death test matches these message texts.
    if (!(display >= 0 && display < MAX_DISPLAYS))
        zq_fatal_assert_fail("display_id>=0 && display_id<MAX_DISPLAYS", "media/media_common/display_debug", __LINE__,
                             __PRETTY_FUNCTION__);
    display_record* d = &g_displays[display];
    DD_ASSERT(d->used);
    return d;
}

// Under the record's lock.
void refresh_rates(display_record* d, uint64_t now)
{
    // Each window lasts at least 2.5 s: 25 events in 2500 ms give fps = 25 * 1000 / 2500 = 10. The
    // counters then restart, so fps and the averages stay fixed until the next window closes.
    const uint64_t elapsed = now - d->last_rate_ms;
    if (elapsed < 2500)
        return;
    for (stage_stats& s : d->stages) {
        s.fps = float(s.count) * 1000.0f / float(elapsed);
        // A stage with no events in the window gets an average of 0 and so adds nothing to the
        // throttle sum.
        s.average_us = s.count ? float(s.total_us) / float(s.count) : 0.0f;
        s.count = 0;
        s.total_us = 0;
    }
    d->last_rate_ms = now;
}

void refresh_report()
{
    // One static buffer is shared by all callers, and text_lock serialises them.
    static char text[8192];
    static std::mutex text_lock;
    std::lock_guard<std::mutex> guard(text_lock);
    text[0] = 0;
    uint32_t len = zq_text_append(text, sizeof(text), "DPY: %d display(s)\n", g_count.load());
    for (int i = 0; i < MAX_DISPLAYS && len < sizeof(text); i++) {
        display_record* d = &g_displays[i];
        if (!d->used)
            continue;
        // Refreshes the rates through the normal update path; that call takes the record's lock
        // itself, so it must run before the lock below is taken.
        zq_display_debug_update_display_stats(i, ZQ_DISPLAY_EVENT_NONE, 0, 0, 0);
        const uint64_t now = zq_millisecond_clock();
        zq_lock(&d->lock);
        char* p = text + len;
        // Each record is written at the current end with the remaining room, and len advances only
        // after the whole record is written.
        const uint32_t room = uint32_t(sizeof(text)) - len;
        uint32_t n = zq_text_append(p, room, "DPY %d: %s\n", i, d->description);
        n += zq_text_append(p + n, room - n, "DPY %d: %u tex (max %u) tex mem %.2fMB (max %.2fMB)\n", i, d->textures,
                            d->textures_max, double(d->texture_mem) / 1048576.0,
                            double(d->texture_mem_max) / 1048576.0);
        for (int s = 0; s < STAGES; s++) {
            const stage_stats& st = d->stages[s];
            n += zq_text_append(p + n, room - n, "DPY %d: %s \t%6.2ffps \t%6.2fms \t%4dx%4d \t%5.0fms ago\n", i,
                                kStageNames[s], double(st.fps), double(st.average_us) / 1000.0, int(st.width),
                                int(st.height), double(now - st.last_ms));
        }
        // The throttle is rounded to the nearest integer, so 97.1875 prints as 97.
        n += zq_text_append(p + n, room - n, "DPY %d: throttle %d err %08x %08x running %d\n", i,
                            int(d->throttle + 0.5f), d->errors, d->new_errors, d->running ? 1 : 0);
        n += zq_text_append(p + n, room - n, "DPY %d: CSC %s\n", i, d->csc);
        // Merging after printing shows each new bit once in the second column and from the next
        // report on in the first: for 0x5 that is err 00000000 00000005, then 00000005 00000000.
        d->errors |= d->new_errors;
        d->new_errors = 0;
        zq_unlock(&d->lock);
        len += n;
    }
    zq_media_debug(ZQ_MEDIA_DEBUG_SLOT_DISPLAY, text);
}

} // namespace

int zq_display_debug_register_display(const char* name)
{
    init();
    // The count rises before a free record is sought, so a failed registration still raises it;
    // callers undo this by deregistering the -1.
    g_count++;
    for (int i = 0; i < MAX_DISPLAYS; i++) {
        display_record* d = &g_displays[i];
        zq_lock(&d->lock);
        if (d->used) {
            zq_unlock(&d->lock);
            continue;
        }
        // Everything except the lock is reset, so no figures carry over from an earlier display in
        // this record.
        memset(d->stages, 0, sizeof(d->stages));
        d->textures = d->textures_max = 0;
        d->texture_mem = d->texture_mem_max = 0;
        d->errors = d->new_errors = 0;
        d->used = true;
        d->throttle = 100.0f;
        // The first rate window starts now, so rates appear no sooner than 2.5 s after
        // registration.
        d->last_rate_ms = zq_millisecond_clock();
        snprintf(d->description, sizeof(d->description), "%s", name != nullptr ? name : "");
        d->running = false;
        d->csc[0] = 0;
        zq_unlock(&d->lock);
        // Runs after the unlock, since refresh_report takes each record's lock.
        refresh_report();
        return i;
    }
    return -1;
}

void zq_display_debug_deregister_display(int* display)
{
    init();
    g_count--;
    const int i = *display;
    if (i >= 0 && i < MAX_DISPLAYS) {
        display_record* d = &g_displays[i];
        zq_lock(&d->lock);
        if (d->used) {
            // All textures must be freed first; a record with textures or texture memory left ends
            // the process.
            DD_ASSERT(0 == d->textures);
            DD_ASSERT(0 == d->texture_mem);
            d->used = false;
        }
        zq_unlock(&d->lock);
    }
    *display = -1;
    refresh_report();
}

void zq_display_debug_update_display_stats(int display, int kind, uint64_t a, uint32_t b, uint64_t duration_us)
{
    init();
    // -1, the value a failed registration or a deregistered id holds, is ignored; other invalid
    // ids assert in record().
    if (display == -1)
        return;
    display_record* d = record(display);
    const uint64_t now = zq_millisecond_clock();
    zq_lock(&d->lock);
    const int stage = stage_of(kind);
    if (stage >= 0) {
        stage_stats& s = d->stages[stage];
        s.count++;
        s.total_us += duration_us;
        s.last_ms = now;
        s.width = uint32_t(a);
        s.height = b;
        // Presents longer than 10 ms are also printed to stdout; for example, 15000 us prints
        // present took 15.0ms.
        if (kind == ZQ_DISPLAY_EVENT_PRESENT && duration_us > 10000)
            printf("present took %.1fms\n", double(duration_us) / 1000.0);
    } else if (kind == ZQ_DISPLAY_EVENT_TEXTURE_ALLOCATED) {
        d->textures++;
        if (d->textures > d->textures_max)
            d->textures_max = d->textures;
        // a carries the texture size in bytes; the maxima only grow while the display stays
        // registered.
        d->texture_mem += a;
        if (d->texture_mem > d->texture_mem_max)
            d->texture_mem_max = d->texture_mem;
    } else if (kind == ZQ_DISPLAY_EVENT_TEXTURE_FREED) {
        d->textures--;
        d->texture_mem -= a;
    } else if (kind == ZQ_DISPLAY_EVENT_RUNNING) {
        d->running = true;
    } else if (kind == ZQ_DISPLAY_EVENT_STOPPED) {
        d->running = false;
    }
    // Every event, including the ZQ_DISPLAY_EVENT_NONE that the report sends, may close a rate
    // window.
    refresh_rates(d, now);
    zq_unlock(&d->lock);
}

void zq_display_debug_report_errors(int display, uint32_t bits)
{
    init();
    if (display == -1)
        return;
    display_record* d = record(display);
    zq_lock(&d->lock);
    d->new_errors |= bits;
    zq_unlock(&d->lock);
}

int zq_display_debug_get_throttle(int display)
{
    init();
    if (display == -1)
        return 100;
    display_record* d = record(display);
    zq_lock(&d->lock);
    float sum = 0;
    for (const stage_stats& s : d->stages)
        sum += s.average_us;
    // The target is 1250000 divided by the summed stage averages in us, clamped to 10..120; with
    // less than 1000 us in total the target stays 120. Example: 221500 us gives 5, which is raised
    // to 10.
    int target = 120;
    if (sum >= 1000.0f) {
        target = int(1250000.0f / sum);
        target = target < 10 ? 10 : (target > 120 ? 120 : target);
    }
    // Each call moves the throttle 1/32 of the way to the target, so it changes only when
    // get_throttle is called: 100 heading for 10 gives (3100 + 10) / 32 = 97.1875. The cap at 100
    // means a target above 100 just holds it there.
    float t = (31.0f * d->throttle + float(target)) / 32.0f;
    t = t < 10.0f ? 10.0f : (t > 100.0f ? 100.0f : t);
    d->throttle = t;
    zq_unlock(&d->lock);
    const int r = int(t + 0.5f);
    return r < 10 ? 10 : (r > 100 ? 100 : r);
}

void zq_display_debug_update_description(int display, const char* text)
{
    init();
    // Unlike the stats and error calls, these setters ignore invalid or unregistered ids instead
    // of asserting.
    if (display < 0 || display >= MAX_DISPLAYS || !g_displays[display].used)
        return;
    display_record* d = &g_displays[display];
    zq_lock(&d->lock);
    // Longer text is cut to fit the 1024-byte buffer.
    snprintf(d->description, sizeof(d->description), "%s", text);
    zq_unlock(&d->lock);
}

void zq_display_debug_update_csc_debug(int display, const char* text)
{
    init();
    if (display < 0 || display >= MAX_DISPLAYS || !g_displays[display].used)
        return;
    display_record* d = &g_displays[display];
    zq_lock(&d->lock);
    // Longer text is cut to fit the 8192-byte buffer.
    snprintf(d->csc, sizeof(d->csc), "%s", text);
    zq_unlock(&d->lock);
}

void zq_display_debug_periodic_tasks()
{
    // Until some other call has run init the locks do not exist, so nothing is reported.
    if (g_initialised.load())
        refresh_report();
}
