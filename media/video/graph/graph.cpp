// The registry lock guards the list and every data set; feeders, the drawing
// thread and overlay callers all take it. Data sets are never removed.
#include "media/video/graph/graph.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/include/zq_lock/zq_lock.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/layout/layout.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videoutils/picofont.h"

// Fails fatally with the expression text, this module's tag, the line and the function when the
// condition is false.
#define GR_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, "media/video/graph/graph", __LINE__, __PRETTY_FUNCTION__))

namespace {

struct graph_point
{
    int64_t time;  // microseconds; arrays: the index
    float value;
};

// One named series: for time series the points form a ring of GRAPH_MAX_POINTS slots, for arrays
// the first count slots hold the values in order.
struct _graph_data_t
{
    _graph_data_t* next;
    // For time series the total number of points ever appended, which keeps growing past
    // GRAPH_MAX_POINTS (the slot is count % GRAPH_MAX_POINTS); for arrays the number of values.
    int32_t count;
    // Low 32 bits of the clock at the last aggregated emission.
    int32_t last_emit;
    // Running max, min or sum since the last emission; aggregated counts its samples, and 0 means
    // the next sample starts a new period.
    float aggregate;
    uint32_t aggregated;
    uint32_t flags;
    // Seconds of history for time series; the value count for arrays.
    int32_t window;
    // Value range kept from drawing to drawing and relaxed in draw_set, so the scale does not jump
    // with every frame.
    float shown_max, shown_min;
    // X range of an array, used only to place the GRAPH_FLAG_X_ZERO line.
    float x_min, x_max;
    char name[128];
    graph_point points[GRAPH_MAX_POINTS];
};

struct graph_registry
{
    _graph_data_t* first;
    zq_lock_t lock;
    display* dpy;
};

graph_registry* g_registry = nullptr;
std::atomic<int> g_setup{0};  // 0 none, 1 claimed, 2 done
// Read without the lock; turning it off stops recording and drawing but keeps the data sets and
// the thread.
std::atomic<bool> g_enabled{false};
char g_selection[256];

void draw_loop(void*);

// Under the lock: the data set of a key, created when absent; null when the
// selection does not name it.
_graph_data_t* find(const char* name, void* object)
{
    // Substring match: the selection "cpu_load_sender" admits "cpu", "load", "sender" and
    // "cpu_load" but not "bitrate".
    if (strstr(g_selection, name) == nullptr)
        return nullptr;
    char key[256];
    // Per-object series get their own set keyed "name:pointer", and graph_point_count needs that
    // full key.
    if (object != nullptr)
        snprintf(key, sizeof(key), "%s:%p", name, object);
    else
        snprintf(key, sizeof(key), "%s", name);
    _graph_data_t** link = &g_registry->first;
    // A new set is linked at the tail, so the list, and with it the grid, keeps creation order.
    for (; *link != nullptr; link = &(*link)->next)
        if (strcmp((*link)->name, key) == 0)
            return *link;
    auto* d = static_cast<_graph_data_t*>(zq_calloc(sizeof(_graph_data_t), "graph data"));
    GR_ASSERT(d != nullptr);
    // The key cut to the name field.
    const size_t n = strnlen(key, sizeof(d->name) - 1);
    memcpy(d->name, key, n);
    d->name[n] = 0;
    // Sentinels that the first drawing's fmin/fmax replace with the data range.
    d->shown_max = -999999.0f;
    d->shown_min = 999999.0f;
    *link = d;
    return d;
}

void append(_graph_data_t* d, int64_t time, float value, uint32_t flags, uint32_t window)
{
    // Ring write: the 513th point overwrites slot 0.
    graph_point& p = d->points[d->count % GRAPH_MAX_POINTS];
    p.time = time;
    p.value = value;
    d->count++;
    d->flags = flags;
    d->window = int32_t(window);
}

// A point stamped after the drawer read the clock (a feeder that ran between
// the clock read and the lock) is left for the next drawing: its position
// would lie right of its cell.
bool in_window(const _graph_data_t* d, const graph_point& p, int64_t now)
{
    return p.time <= now && now - p.time <= int64_t(d->window) * 1000000;
}

bool visible(const _graph_data_t* d, int64_t now)
{
    // Arrays are always drawn; a time series only while one of its stored points is inside its
    // window.
    if (d->flags & GRAPH_FLAG_ARRAY)
        return true;
    const int n = d->count < GRAPH_MAX_POINTS ? d->count : GRAPH_MAX_POINTS;
    for (int i = 0; i < n; i++)
        if (in_window(d, d->points[i], now))
            return true;
    return false;
}

// Writes luma only, clipped to the surface, so graphs show as grey levels.
void put(videosurface_t* s, int x, int y, uint8_t v)
{
    if (x >= 0 && x < s->width && y >= 0 && y < s->height)
        s->y[y * s->stride_y + x] = v;
}

void draw_label(videosurface_t* s, const char* text, int x, int y)
{
    picofont_write_string(s, text, x, y, 0);
}

// One data set in its cell (x0, y0, w, h); under the lock.
void draw_set(videosurface_t* s, _graph_data_t* d, int x0, int y0, int w, int h, int64_t now)
{
    const bool array = (d->flags & GRAPH_FLAG_ARRAY) != 0;
    const int n = array ? d->count : (d->count < GRAPH_MAX_POINTS ? d->count : GRAPH_MAX_POINTS);
    float mn = 0, mx = 0;
    bool any = false;
    for (int i = 0; i < n; i++) {
        const graph_point& p = d->points[i];
        if (!array && !in_window(d, p, now))
            continue;
        mn = any ? std::fmin(mn, p.value) : p.value;
        mx = any ? std::fmax(mx, p.value) : p.value;
        any = true;
    }
    // A flat or empty set gets a 0.2-wide range so the scale never divides by zero; a single point
    // of 3 gives 2.9..3.1.
    if (mn == mx) {
        mn -= 0.1f;
        mx += 0.1f;
    }
    // The drawn range widens at once to include the data; the kept range then moves each end 1%
    // toward the other, so an old outlier fades. From the sentinels and 2.9..3.1: shown_min = 0.99
    // * 2.9 + 0.01 * 3.1 = 2.902, shown_max = 0.01 * 2.902 + 0.99 * 3.1 ≈ 3.098.
    float low = std::fmin(mn, d->shown_min), high = std::fmax(mx, d->shown_max);
    d->shown_min = 0.99f * low + 0.01f * high;
    d->shown_max = 0.01f * d->shown_min + 0.99f * high;
    bool low_label = true, high_label = true;
    // With GRAPH_FLAG_ZERO the range is stretched to include zero, and the end moved to zero gets
    // no value label.
    if (d->flags & GRAPH_FLAG_ZERO) {
        if (low > 0) {
            low = 0;
            low_label = false;
        }
        if (high < 0) {
            high = 0;
            high_label = false;
        }
    }
    // A 1/16 margin keeps extremes off the border: for 2.9..3.1, m = 0.0125, bottom 2.8875, top
    // 3.1125, and 3.0 maps to y = h / 2.
    const float m = (high - low) / 16.0f;
    const float bottom = low - m, top = high + m;
    auto y_of = [&](float v) { return int((1.0f - (v - bottom) / (top - bottom)) * float(h)); };

    // Halves the luma of the whole cell, edges included, darkening what lies behind the graph (200
    // becomes 100).
    for (int r = 0; r <= h; r++)
        for (int x = 0; x <= w; x++) {
            uint8_t* p = &s->y[(y0 + r) * s->stride_y + x0 + x];
            *p = uint8_t(*p / 2);
        }
    for (int x = 0; x <= w; x++) {
        put(s, x0 + x, y0, 128);
        put(s, x0 + x, y0 + h, 128);
    }
    for (int r = 0; r <= h; r++) {
        put(s, x0, y0 + r, 128);
        put(s, x0 + w, y0 + r, 128);
    }
    const int zero_y = y_of(0.0f);
    if ((d->flags & GRAPH_FLAG_ZERO) && zero_y >= 0 && zero_y <= h)
        for (int x = 0; x <= w; x++)
            put(s, x0 + x, y0 + zero_y, 255);
    // For arrays whose x range is not empty: x_min -1 and x_max 1 on a width of 256 put the line
    // at column 128.
    if ((d->flags & GRAPH_FLAG_X_ZERO) && array && d->x_max > d->x_min) {
        const int zx = int(-d->x_min / (d->x_max - d->x_min) * float(w));
        if (zx >= 0 && zx <= w)
            for (int r = 0; r <= h; r++)
                put(s, x0 + zx, y0 + r, 255);
    }
    for (int i = 0; i < n; i++) {
        const graph_point& p = d->points[i];
        int xx;
        if (array) {
            xx = int(float(i) / float(d->count) * float(w));
        } else {
            if (!in_window(d, p, now))
                continue;
            // Age 0 lands on the right edge, an age equal to the window on the left; in_window
            // keeps xx within 0..w, which the assertions below require.
            xx = int((1.0f - float(now - p.time) / (float(d->window) * 1e6f)) * float(w));
        }
        const int yy = y_of(p.value);
        GR_ASSERT(xx >= 0);
        GR_ASSERT(xx <= w);
        GR_ASSERT(yy >= 0);
        GR_ASSERT(yy <= h);
        if (d->flags & GRAPH_FLAG_BARS) {
            // Bars run from the point to the zero line, clamped into the cell when zero lies
            // outside the range.
            const int z = zero_y < 0 ? 0 : (zero_y > h ? h : zero_y);
            for (int r = yy < z ? yy : z; r <= (yy < z ? z : yy); r++)
                put(s, x0 + xx, y0 + r, 255);
        } else {
            put(s, x0 + xx, y0 + yy, 255);
        }
    }
    int tw, th;
    picofont_get_extent(d->name, &tw, &th);
    draw_label(s, d->name, x0 + w - 4 - tw, y0 + 4);
    char text[32];
    // Low (which 0) and high (which 1) are printed at the left edge, centred on their height, with
    // a tick on the border.
    for (int which = 0; which < 2; which++) {
        if (!(which == 0 ? low_label : high_label))
            continue;
        const float v = which == 0 ? low : high;
        snprintf(text, sizeof(text), "%.6g", double(v));
        picofont_get_extent(text, &tw, &th);
        const int ly = y_of(v);
        draw_label(s, text, x0 + 4, y0 + ly - th / 2);
        put(s, x0, y0 + ly, 255);
    }
}

// Under the lock.
int count_visible(int64_t now)
{
    int n = 0;
    for (_graph_data_t* d = g_registry->first; d != nullptr; d = d->next)
        n += visible(d, now);
    return n;
}

void draw_all(videosurface_t* target, int visible_count, int64_t now)
{
    // The grid is at least 2x2 and grows until it holds every visible set: 1 to 4 sets give 2x2, 5
    // give 3x3.
    int n = 2;
    while (n * n < visible_count)
        n++;
    int k = 0;
    for (_graph_data_t* d = g_registry->first; d != nullptr; d = d->next) {
        if (!visible(d, now))
            continue;
        const int col = k % n, row = k / n;
        // Each cell starts 10% into its slot and spans 80% of it; for a width of 640 and n 2, x0 =
        // 32 and w = 256.
        const int x0 = int((float(col) + 0.1f) / float(n) * float(target->width));
        const int y0 = int((float(row) + 0.1f) / float(n) * float(target->height));
        const int w = int(0.8f / float(n) * float(target->width));
        const int h = int(0.8f / float(n) * float(target->height));
        draw_set(target, d, x0, y0, w, h, now);
        k++;
    }
}

void draw_loop(void*)
{
    for (;;) {
        // Every 30 ms, while enabled and at least one set exists, the graphs are drawn on a blank
        // 1280x720 picture for the display.
        if (g_enabled.load() && g_registry->first != nullptr) {
            zq_lock(&g_registry->lock);
            if (g_registry->dpy == nullptr)
                g_registry->dpy = display_create("graph_display", 1280, 720);
            zq_unlock(&g_registry->lock);
            videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1280, 720, 0);
            videosurface_clear(s);
            videosurface_t* drawn = overlay_graphs(s, false);
            display_draw(g_registry->dpy, drawn);
            videosurface_destroy(drawn);
            videosurface_destroy(s);
        }
        zq_sleep(30);
    }
}

} // namespace

// No display is created and drawing to it does nothing.
display* display_create(const char*, int, int)
{
    return nullptr;
}

void display_draw(display*, videosurface_t*) {}

void graph_configure(bool enabled, const char* selection)
{
    snprintf(g_selection, sizeof(g_selection), "%s", selection != nullptr ? selection : "");
    g_enabled.store(enabled);
    // Only enabling starts the module; disabling leaves the thread and data in place.
    if (enabled)
        graph_init();
}

void check_graph_config()
{
    char value[256];
    // The key's presence alone enables graphs; its value becomes the selection.
    const bool found = zq_configfile_get_string_parameter("graph", value, sizeof(value));
    graph_configure(found, found ? value : "");
}

void graph_init()
{
    if (g_setup.load() == 2)
        return;
    int expected = 0;
    // The one caller that moves the state from 0 to 1 builds the registry and starts the thread;
    // g_registry is set before the state becomes 2, so a reader that sees 2 also sees it.
    if (g_setup.compare_exchange_strong(expected, 1)) {
        auto* r = static_cast<graph_registry*>(zq_calloc(sizeof(graph_registry), "graph stuff"));
        GR_ASSERT(r != nullptr);
        zq_lock_init(&r->lock, "graph");
        g_registry = r;
        const bool thread_started = zq_thread_start_impl(draw_loop, nullptr, nullptr, "graph_init", __LINE__, __func__);
        GR_ASSERT(thread_started);
        g_setup.store(2);
        return;
    }
    // Other callers poll every 1 ms until setup is done.
    while (g_setup.load() != 2)
        zq_sleep(1);
}

void real_graph_data(const char* name, void* object, float value, uint32_t flags, uint32_t window_seconds)
{
    if (!g_enabled.load())
        return;
    graph_init();
    zq_lock(&g_registry->lock);
    _graph_data_t* d = find(name, object);
    if (d != nullptr) {
        const int64_t now = int64_t(zq_microsecond_clock());
        // These flags are checked on the set's stored flags, so the first sample of a new set is
        // always appended and fixes its mode.
        const uint32_t agg = GRAPH_FLAG_MAX | GRAPH_FLAG_MIN | GRAPH_FLAG_DIVIDE | GRAPH_FLAG_SUM;
        if ((d->flags & agg) == 0) {
            append(d, now, value, flags, window_seconds);
        } else if (d->aggregated == 0) {
            d->aggregated = 1;
            d->aggregate = value;
        } else {
            d->aggregated++;
            if (d->flags & GRAPH_FLAG_MAX)
                d->aggregate = std::fmax(d->aggregate, value);
            else if (d->flags & GRAPH_FLAG_MIN)
                d->aggregate = std::fmin(d->aggregate, value);
            else
                d->aggregate += value;
            // One point per window / GRAPH_MAX_POINTS: a 512 s window gives 1,000,000 us, so
            // samples every 1 ms for 3 s emit about 3 points. The 32-bit difference stays right
            // when the clock's low bits wrap.
            if (int64_t(uint32_t(now) - uint32_t(d->last_emit)) >= int64_t(window_seconds) * 1000000 / GRAPH_MAX_POINTS) {
                if (d->flags & GRAPH_FLAG_DIVIDE)
                    d->aggregate /= float(d->aggregated);
                d->last_emit = int32_t(uint32_t(now));
                d->aggregated = 0;
                append(d, now, d->aggregate, flags, window_seconds);
            }
        }
    }
    zq_unlock(&g_registry->lock);
}

void real_graph_dataset(const char* name, void* object, float* values, float x_min, float x_max, int num,
                        uint32_t flags)
{
    // Checked before the enabled flag, so an oversize array is fatal even with graphs off.
    if (num > GRAPH_MAX_POINTS)
        zq_fatal_assert_fail("num<=GRAPH_MAX_POINTS", "media/video/graph/graph", __LINE__, __PRETTY_FUNCTION__);
    if (!g_enabled.load())
        return;
    graph_init();
    zq_lock(&g_registry->lock);
    _graph_data_t* d = find(name, object);
    if (d != nullptr) {
        d->count = num;
        d->x_min = x_min;
        d->x_max = x_max;
        for (int i = 0; i < num; i++) {
            d->points[i].time = i;
            d->points[i].value = values[i];
        }
        d->window = num;
        d->flags = flags | GRAPH_FLAG_ARRAY;
    }
    zq_unlock(&g_registry->lock);
}

videosurface_t* overlay_graphs(videosurface_t* surface, bool copy)
{
    if (surface == nullptr)
        return nullptr;
    if (!g_enabled.load() || g_setup.load() != 2)
        return videosurface_reference(surface);
    const int64_t now = int64_t(zq_microsecond_clock());
    zq_lock(&g_registry->lock);
    // This count only decides whether to draw, so nothing is converted or copied when no set is
    // visible.
    const int n = count_visible(now);
    zq_unlock(&g_registry->lock);
    if (n == 0)
        return videosurface_reference(surface);
    videosurface_t* target;
    // Drawing writes the luma plane of a YUV420 picture, so other formats are converted; with copy
    // the caller's picture stays untouched.
    if (surface->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
        target = videosurface_convert(surface, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    else if (copy)
        target = videosurface_copy(surface);
    else
        target = videosurface_reference(surface);
    if (target == nullptr)
        return nullptr;
    if (surface->layout != nullptr && target->layout == nullptr)
        target->layout = layout_info_reference(surface->layout);
    videosurface_sync(target, VIDEOSURFACE_PLANE_ALL);
    zq_lock(&g_registry->lock);
    // Counted again under the lock held for drawing, since sets may have appeared while it was
    // released and the grid must fit the sets actually drawn.
    draw_all(target, count_visible(now), now);
    zq_unlock(&g_registry->lock);
    return target;
}

int graph_point_count(const char* key)
{
    if (g_setup.load() != 2)
        return -1;
    int count = -1;
    zq_lock(&g_registry->lock);
    // For a time series the count is every point ever appended, not capped at GRAPH_MAX_POINTS.
    for (_graph_data_t* d = g_registry->first; d != nullptr; d = d->next)
        if (strcmp(d->name, key) == 0)
            count = d->count;
    zq_unlock(&g_registry->lock);
    return count;
}
