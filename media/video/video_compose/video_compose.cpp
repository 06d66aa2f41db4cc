// The compositor record: creation and destruction, the pane table, every
// setter and the process-wide switches. Every misuse that arrives through a
// control message (a missing pane, a duplicate index, a bad style, ...) is
// refused with a log line and leaves the state unchanged.
#include "media/video/video_compose/video_compose.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/text_utils/zq_random.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/compose_queue/compose_queue.h"
#include "media/video/video_compose/video_compose_internal.h"

namespace {

// Process-wide switches shared by every compositor. They are touched only through __atomic
// builtins with relaxed order, since they guard no other data.
bool g_hud = false;
bool g_auto_cropping = false;
// Text ops table for the whole process. It is stored with release and read with acquire, so a
// reader sees the table as it was written before the store.
const video_compose_text_ops* g_text_ops = nullptr;

// A random 32-bit id; a draw of 0 becomes 1, so the id is never 0.
uint32_t new_stream_id()
{
    const uint32_t id = ZqRandom::generateU32();
    return id != 0 ? id : 1;
}

} // namespace

namespace video_compose_detail {

// Logs a refused request with the compositor name and the pane index. A null compositor logs an
// empty name. The caller then returns without changing any state.
void refuse(const video_compose_t* c, const char* what, int index)
{
    zq_media_logf(4, 2, "%s video_compose refused %s (pane %d)", c != nullptr ? c->name : "", what, index);
}

// Asserts the marker. After video_compose_destroy the marker holds the dead value instead.
void check(const video_compose_t* c)
{
    zq_media_assertf(c != nullptr && c->marker == VIDEO_COMPOSE_MARKER, "video_compose marker %x",
                     c != nullptr ? c->marker : 0u);
}

void check_pane(const compose_pane_t* p)
{
    zq_media_assertf(p->marker == COMPOSE_PANE_MARKER, "compose pane marker %x", p->marker);
}

// Hands the same non-zero random draw to the other parts of the compositor.
uint32_t renew_stream_id()
{
    return new_stream_id();
}

// A copy of the container without the messages of one id (and one type, or
// any type when any_type); the container itself when the copy cannot be made.
void remove_pane_data(video_compose_t* c, bool any_type, uint8_t type, uint32_t id)
{
    struct key
    {
        bool any_type;
        uint8_t type;
        uint32_t id;
    } k = {any_type, type, id};
    // The callback is true for messages to keep, meaning those that fail to match the id, or that
    // match it with another type when any_type is false. Example: with id 6 and any_type, messages
    // of type 35 and of type 9 for id 6 both go.
    zq_media_control_container* kept = zq_media_control_container_filter(
        c->pane_data, &k, [](void* context, const zq_media_control_header* h) {
            const key* k = static_cast<const key*>(context);
            return !(h->uid == k->id && (k->any_type || h->type == k->type));
        });
    // When the copy cannot be made, the old container stays in place with the matching messages
    // still in it.
    if (kept != nullptr) {
        zq_media_control_container_destroy(c->pane_data);
        c->pane_data = kept;
    }
}

} // namespace video_compose_detail

using namespace video_compose_detail;

// ---- process-wide switches (the framework engine's debug commands) ----

void video_compose_enable_hud(bool on)
{
    // A relaxed store: each compositor sees the change on its next read, with no ordering against
    // other data.
    __atomic_store_n(&g_hud, on, __ATOMIC_RELAXED);
    printf("%s video compose hud\n", on ? "enabling" : "disabling");
}

void video_compose_enable_auto_cropping(bool on)
{
    __atomic_store_n(&g_auto_cropping, on, __ATOMIC_RELAXED);
    printf("%s video compose auto-cropping\n", on ? "enabling" : "disabling");
}

bool video_compose_hud_enabled()
{
    return __atomic_load_n(&g_hud, __ATOMIC_RELAXED);
}

bool video_compose_auto_cropping_enabled()
{
    return __atomic_load_n(&g_auto_cropping, __ATOMIC_RELAXED);
}

void video_compose_set_text_ops(const video_compose_text_ops* ops)
{
    // This release pairs with the acquire in video_compose_get_text_ops.
    __atomic_store_n(&g_text_ops, ops, __ATOMIC_RELEASE);
}

const video_compose_text_ops* video_compose_get_text_ops()
{
    return __atomic_load_n(&g_text_ops, __ATOMIC_ACQUIRE);
}

// ---- creation and destruction ----

video_compose_t* video_compose_create(media_environment* environment, uint32_t allowed_formats, const char* name)
{
    // The environment must supply a block allocator; the record and every pane come from it.
    zq_media_assertf(environment != nullptr && environment->block_allocator != nullptr,
                     "environment->block_allocator!=0");
    auto* c = static_cast<video_compose_t*>(
        media_block_alloc(environment->block_allocator, sizeof(video_compose_t), nullptr));
    if (c == nullptr)
        return nullptr;
    // Zeroing first makes every field not set below zero, false or null. It also terminates the
    // name, since strncpy copies at most size - 1 bytes.
    memset(static_cast<void*>(c), 0, sizeof(*c));
    if (name != nullptr)
        strncpy(c->name, name, sizeof(c->name) - 1);
    zq_lock_init(&c->lock, "video_compose");
    c->environment = environment;
    c->clock = environment->clock;
    c->allocator = environment->block_allocator;
    c->chooser = video_compose_resolution_chooser_create(c->allocator, c->name);
    zq_media_assertf(c->chooser != nullptr, "chooser!=0");
    // The ops table is read once here. The compositor keeps using that table for its text decider
    // even if the process-wide one is replaced later.
    c->text_ops = video_compose_get_text_ops();
    if (c->text_ops != nullptr && c->text_ops->create != nullptr)
        c->text_decider = c->text_ops->create(environment, c->name);
    video_output_init(&c->output, c, nullptr);
    c->allowed_formats = allowed_formats;
    c->marker = VIDEO_COMPOSE_MARKER;
    c->last_report_ms = media_clock_millisecond(c->clock);
    // Durations are in 90 kHz ticks: 2700 is 30 ms, 9000 is 100 ms, and 3000 is a 30 fps frame
    // period.
    c->resume_delay = 2700;
    c->usage_hint.switch_up_delay = 9000;
    c->dock_colour = 2;
    c->period = 3000;
    c->border_colour = 2;
    c->highlight_border_colour = 3;
    c->threshold_60fps = 1200000;
    c->min_period = 3000;
    c->background_colour = 1;
    c->receiver.protocol_level = 4;
    c->sample_time = ZqRandom::generateU32();
    c->highlight_border_thickness = 6;
    c->highlight_border_scaled = 6;
    c->border_style = VIDEO_COMPOSE_BORDER_CENTRED;
    c->border_thickness = 2;
    c->highlight_border_style = 0;
    // -1 marks that no pane is chosen; destroy_pane and compose_set_pane_position reset main_pane
    // to it.
    c->preferred_pane = -1;
    c->preferred_input = -1;
    c->main_pane = -1;
    c->zero_delay_pane = -1;
    c->camera_metadata = new (std::nothrow) CameraMetadataCombiner(false, false, 0);
    zq_media_assertf(c->camera_metadata != nullptr, "camera metadata combiner");
    // Drawn from new_stream_id, so it is never 0.
    c->stream_id = new_stream_id();
    c->compose_queue = compose_queue_create();
    zq_media_assertf(c->compose_queue != nullptr, "compose_queue!=0");
    return c;
}

void video_compose_destroy(video_compose_t* c)
{
    check(c);
    // A pending snapshot is completed with no picture before anything is torn down. The callback
    // gets the compositor's own snapshot record.
    if (c->snapshot.pending && c->snapshot_done != nullptr)
        c->snapshot_done(&c->snapshot, nullptr);
    // pane_data goes first and is nulled, so destroy_pane below skips filtering each pane's
    // messages out of it.
    if (c->pane_data != nullptr) {
        zq_media_control_container_destroy(c->pane_data);
        c->pane_data = nullptr;
    }
    for (int slot = 0; slot < VIDEO_COMPOSE_MAX_PANES; slot++)
        if (c->panes[slot] != nullptr)
            destroy_pane(c, slot);
    // The dead marker is set only after the panes are gone. From then on, any check() on this
    // compositor fails.
    c->marker = VIDEO_COMPOSE_MARKER_DEAD;
    free_blobs(c, &c->blobs);
    video_output_destroy(&c->output);
    videosurface_safe_destroy(&c->last_output, false);
    video_compose_resolution_chooser_destroy(c->chooser);
    if (c->text_decider != nullptr)
        c->text_ops->destroy(c->text_decider);
    compose_queue_destroy(c->compose_queue);
    delete c->camera_metadata;
    zq_lock_destroy(&c->lock);
    media_block_free(c->allocator, c);
}

// The index is ignored, since the compositor has a single output.
video_output_t* video_compose_get_output(video_compose_t* c, int)
{
    check(c);
    return &c->output;
}

video_input_t* video_compose_get_input(video_compose_t* c, int pane_index)
{
    check(c);
    // A missing pane is logged and gives null, so callers must check the result.
    compose_pane_t* p = compose_find_pane(c, pane_index);
    if (p == nullptr) {
        refuse(c, "input of a missing pane", pane_index);
        return nullptr;
    }
    return &p->input;
}

// Add-surface callback of every pane input, run on the producer's thread. For the preferred pane
// it raises preferred_updated, which video_compose_preferred_input_has_updated reads and clears.
// The surface reaches the pane's fifo only while the compositor's output has a consumer; otherwise
// it is dropped.
void compose_add_surface(void* context, videosurface_t* surface)
{
    auto* p = static_cast<compose_pane_t*>(context);
    check_pane(p);
    video_compose_t* c = p->comp;
    if (p->index == __atomic_load_n(&c->preferred_pane, __ATOMIC_RELAXED))
        __atomic_store_n(&c->preferred_updated, true, __ATOMIC_RELAXED);
    if (c->output.connected_to != nullptr)
        surface_retiming_fifo_add_surface(p->fifo, surface);
}

void compose_get_backchannel_data(void* context, video_backchannel_data_t* data)
{
    auto* p = static_cast<compose_pane_t*>(context);
    // A null destination returns before the pane is even checked.
    if (data == nullptr)
        return;
    check_pane(p);
    // Copied under the compositor lock, so the struct is read whole against writers that hold the
    // same lock.
    zq_lock(&p->comp->lock);
    *data = p->backchannel;
    zq_unlock(&p->comp->lock);
}

video_compose_resolution_chooser_t* video_compose_get_resolution_chooser(video_compose_t* c)
{
    check(c);
    return c->chooser;
}

void video_compose_set_font_job_queue(video_compose_t* c, zq_font_job_queue_t* queue)
{
    check(c);
    if (c->text_decider != nullptr && c->text_ops->set_font_job_queue != nullptr)
        c->text_ops->set_font_job_queue(c->text_decider, queue);
}

void compose_set_get_blob_videosurface_function(video_compose_t* c, void* context, video_compose_get_blob_fn fn)
{
    check(c);
    c->blob_context = context;
    c->get_blob_surface = fn;
}

// ---- the pane table ----

compose_pane_t* compose_find_pane(video_compose_t* c, int index)
{
    check(c);
    // Probes from the index modulo the table size through every slot, wrapping round; a negative
    // index wraps through unsigned arithmetic. It does not stop at an empty slot, because
    // destroying a pane leaves holes, so a miss scans the whole table.
    for (int k = 0; k < VIDEO_COMPOSE_MAX_PANES; k++) {
        compose_pane_t* p = c->panes[(unsigned(index) + unsigned(k)) % VIDEO_COMPOSE_MAX_PANES];
        if (p != nullptr && p->index == index) {
            check_pane(p);
            return p;
        }
    }
    return nullptr;
}

bool compose_allocate_pane(video_compose_t* c, int index)
{
    check(c);
    // A duplicate index is refused before anything is allocated.
    if (compose_find_pane(c, index) != nullptr) {
        refuse(c, "allocating an index that exists", index);
        return false;
    }
    int slot = -1;
    // Takes the first free slot in the same order compose_find_pane probes. Example: with 64
    // slots, index 6 finds slot 6 taken by index 70 and lands in 7.
    for (int k = 0; k < VIDEO_COMPOSE_MAX_PANES && slot < 0; k++) {
        const int s = int((unsigned(index) + unsigned(k)) % VIDEO_COMPOSE_MAX_PANES);
        if (c->panes[s] == nullptr)
            slot = s;
    }
    // A full table refuses without a log line.
    if (slot < 0)
        return false;
    auto* p = static_cast<compose_pane_t*>(media_block_alloc(c->allocator, sizeof(compose_pane_t), nullptr));
    zq_media_assertf(p != nullptr, "pane!=0");
    memset(static_cast<void*>(p), 0, sizeof(*p));
    char fifo_name[96];
    snprintf(fifo_name, sizeof(fifo_name), "%s_input_%d", c->name, index);
    // The buffer holds 96 bytes, but the name is cut to 63 characters.
    fifo_name[63] = '\0';   // at most 63 characters
    p->fifo = surface_retiming_fifo_create(c->environment, fifo_name);
    zq_media_assertf(p->fifo != nullptr, "fifo!=0");
    surface_retiming_fifo_set_trace(p->fifo, &c->trace);
    // The pane itself is the input's context; compose_add_surface and compose_get_backchannel_data
    // cast it back.
    video_input_init(&p->input, p, compose_add_surface, compose_get_backchannel_data, nullptr);
    p->comp = c;
    p->index = index;
    // Defaults: half padding, fully opaque, and significant until told otherwise.
    p->pad_factor = 0.5f;
    p->marker = COMPOSE_PANE_MARKER;
    p->location.index = uint32_t(index);
    p->significant = true;
    p->alpha = 255;
    p->last_picture_time = media_clock_90khz(c->clock);
    c->panes[slot] = p;
    c->pane_count++;
    return true;
}

void compose_flush_pane(video_compose_t* c, int index)
{
    // A missing pane is ignored without a log line.
    compose_pane_t* p = compose_find_pane(c, index);
    if (p == nullptr)
        return;
    // Empties the fifo and drops the text bitmap and the current picture. The text entry itself
    // stays.
    surface_retiming_fifo_flush(p->fifo);
    videosurface_safe_destroy(&p->text_bitmap, false);
    videosurface_safe_destroy(&p->surf, false);
}

namespace video_compose_detail {

// Frees the pane at a slot the caller has already found. It does not look at the input's
// connection; compose_destroy_pane does that, video_compose_destroy does not.
void destroy_pane(video_compose_t* c, int slot)
{
    compose_pane_t* p = c->panes[slot];
    c->panes[slot] = nullptr;
    // Destroying the main pane leaves the compositor with no main pane.
    if (c->main_pane == p->index)
        c->main_pane = -1;
    if (p->text != nullptr && c->text_decider != nullptr)
        c->text_ops->remove(c->text_decider, p->text);
    p->text = nullptr;
    videosurface_safe_destroy(&p->text_bitmap, false);
    video_input_destroy(&p->input);
    p->marker = COMPOSE_PANE_MARKER_DEAD;
    videosurface_safe_destroy(&p->surf, false);
    surface_retiming_fifo_destroy(p->fifo);
    // Messages of the pane's uid go with it, of any type. This happens only when a uid was set and
    // the container exists.
    if (p->uid_set && c->pane_data != nullptr)
        remove_pane_data(c, true, 0, p->uid);
    free_blobs(c, &p->input_blobs);
    free_blobs(c, &p->pane_blobs);
    media_block_free(c->allocator, p);
    c->pane_count--;
}

} // namespace video_compose_detail

void compose_destroy_pane(video_compose_t* c, int index)
{
    compose_pane_t* p = compose_find_pane(c, index);
    if (p == nullptr) {
        refuse(c, "destroying a missing pane", index);
        return;
    }
    // A connected input is refused, so the producer must disconnect first.
    if (p->input.connected_to != nullptr) {
        refuse(c, "destroying a pane whose input is connected", index);
        return;
    }
    // compose_find_pane returns the pane rather than its slot, so the slot is found again by
    // pointer.
    for (int slot = 0; slot < VIDEO_COMPOSE_MAX_PANES; slot++)
        if (c->panes[slot] == p)
            destroy_pane(c, slot);
}

// ---- pane setters ----

#define WITH_PANE(what)                      \
    compose_pane_t* p = compose_find_pane(c, index); \
    if (p == nullptr) {                      \
        refuse(c, what " of a missing pane", index); \
        return false;                        \
    }

bool compose_set_pane_position(video_compose_t* c, int index, int16_t x_denominator, int16_t y_denominator, int16_t x,
                               int16_t y, int16_t width, int16_t height)
{
    WITH_PANE("position");
    p->x_denominator = x_denominator;
    p->y_denominator = y_denominator;
    p->x = x;
    p->y = y;
    p->width = width;
    p->height = height;
    // A pane is large when it covers more than half the grid, compared as integers without
    // division. A 1x1 cell of a 2x2 grid gives 4 < 2, false. A 2x1 cell gives 4 < 4, also false. A
    // full 1x1 pane gives 1 < 2, true.
    p->large = int32_t(x_denominator) * y_denominator < 2 * int32_t(width) * height;
    // Moving the main pane clears main_pane. compose_set_pane_set_significance must be called
    // again to restore it.
    if (c->main_pane == index)
        c->main_pane = -1;
    return true;
}

bool compose_set_pane_pad_factor(video_compose_t* c, int index, int32_t percent)
{
    WITH_PANE("pad factor");
    if (percent < 0 || percent > 100) {
        refuse(c, "a pad factor outside 0 to 100 percent", index);
        return false;
    }
    // 0..100 percent becomes 0.0..1.0, so 100 gives 1.0.
    p->pad_factor = float(percent) * 0.01f;
    return true;
}

bool compose_set_pane_set_significance(video_compose_t* c, int index, bool significant, bool content)
{
    WITH_PANE("significance");
    p->significant = significant;
    p->content = content;
    // This only ever sets main_pane. When the condition fails, main_pane keeps its old value, even
    // if that value names this pane.
    if (significant && p->large && !content)
        c->main_pane = index;
    return true;
}

bool compose_set_pane_stream_flags(video_compose_t* c, int index, bool set_centre, bool centre, bool set_left,
                                   bool left, bool set_right, bool right)
{
    WITH_PANE("stream flags");
    // Each set_ flag decides whether its value is applied, so one call can change any subset of
    // the three.
    if (set_centre)
        p->centre_stream = centre;
    if (set_left)
        p->left_stream = left;
    if (set_right)
        p->right_stream = right;
    return true;
}

bool compose_set_pane_transparent(video_compose_t* c, int index, bool transparent)
{
    WITH_PANE("transparency");
    // Only turning transparency on is refused for a connected input; turning it off always goes
    // through.
    if (transparent && p->input.connected_to != nullptr) {
        refuse(c, "making a connected pane transparent", index);
        return false;
    }
    p->transparent = transparent;
    // A transparent pane has no picture of its own: what it showed goes.
    if (transparent) {
        surface_retiming_fifo_flush(p->fifo);
        videosurface_safe_destroy(&p->surf, false);
    }
    return true;
}

bool compose_set_focus_flag(video_compose_t* c, int index, bool on)
{
    WITH_PANE("focus flag");
    p->focus = on;
    return true;
}

bool compose_set_loudest_speaker_flag(video_compose_t* c, int index, bool on)
{
    WITH_PANE("loudest speaker flag");
    p->loudest_speaker = on;
    return true;
}

bool video_compose_set_min_delay(video_compose_t* c, int index, int32_t ms)
{
    WITH_PANE("minimum delay");
    if (ms < 0) {
        refuse(c, "a negative minimum delay", index);
        return false;
    }
    // Milliseconds become 90 kHz ticks, so 40 ms gives 3600.
    surface_retiming_fifo_set_min_delay(p->fifo, uint32_t(ms) * 90);
    return true;
}

bool video_compose_set_max_delay(video_compose_t* c, int index, int32_t ms)
{
    WITH_PANE("maximum delay");
    if (ms < 0) {
        refuse(c, "a negative maximum delay", index);
        return false;
    }
    surface_retiming_fifo_set_max_delay(p->fifo, uint32_t(ms) * 90);
    return true;
}

bool compose_add_pane_text(video_compose_t* c, int index, const uint32_t* text, uint32_t length, int8_t vertical,
                           int8_t horizontal, uint32_t group, uint16_t scale_factor, uint8_t font,
                           uint8_t fallback_font, uint8_t background, bool wrap)
{
    WITH_PANE("text");
    if (c->text_decider == nullptr) {
        refuse(c, "text without a text decider", index);
        return false;
    }
    // The old text and its bitmap are dropped before the new text is added, so a pane holds at
    // most one text entry.
    if (p->text != nullptr)
        c->text_ops->remove(c->text_decider, p->text);
    p->text = nullptr;
    videosurface_safe_destroy(&p->text_bitmap, false);
    p->text = c->text_ops->add(c->text_decider, text, length, font, fallback_font, vertical, horizontal, group,
                               scale_factor, background, wrap);
    // Raises the same text_changed flag that video_compose_set_pane_text_report raises.
    p->text_changed = true;
    return true;
}

bool compose_remove_pane_text(video_compose_t* c, int index)
{
    WITH_PANE("text removal");
    if (p->text != nullptr && c->text_decider != nullptr)
        c->text_ops->remove(c->text_decider, p->text);
    p->text = nullptr;
    videosurface_safe_destroy(&p->text_bitmap, false);
    return true;
}

bool video_compose_set_pane_border(video_compose_t* c, int index, bool on)
{
    WITH_PANE("border");
    p->border = on;
    return true;
}

bool video_compose_set_pane_highlight_border(video_compose_t* c, int index, bool on)
{
    WITH_PANE("highlight border");
    p->highlight_border = on;
    return true;
}

bool video_compose_set_pane_border_exclude(video_compose_t* c, int index, const uint8_t& mask)
{
    WITH_PANE("border exclusion");
    p->border_exclude = mask;
    return true;
}

bool video_compose_set_pane_background_colour(video_compose_t* c, int index, uint32_t colour)
{
    WITH_PANE("background colour");
    p->background_colour = colour;
    return true;
}

bool video_compose_set_pane_location_report(video_compose_t* c, int index, bool on)
{
    WITH_PANE("location report");
    p->location_report = on;
    // Raises location_changed so the next location read returns data even if nothing moved. The
    // settings test relies on this.
    p->location_changed = true;
    return true;
}

bool video_compose_set_pane_text_report(video_compose_t* c, int index, bool on)
{
    WITH_PANE("text report");
    p->text_report = on;
    p->text_changed = true;
    return true;
}

bool video_compose_set_pane_blanking_timeout_ms(video_compose_t* c, int index, int32_t ms)
{
    WITH_PANE("blanking timeout");
    if (ms < 0) {
        refuse(c, "a negative blanking timeout", index);
        return false;
    }
    // Milliseconds become 90 kHz ticks.
    p->blanking_timeout = uint32_t(ms) * 90;
    return true;
}

bool compose_set_spacing_crop_x(video_compose_t* c, int index, uint32_t value)
{
    WITH_PANE("spacing crop");
    // Only the low 16 bits count, and values that would be negative as int16 are refused. Example:
    // 0x10005 stores 5, while 0x8000 is refused.
    if ((value & 0xffff) > 0x7fff) {
        refuse(c, "a negative spacing crop", index);
        return false;
    }
    p->spacing_crop_x = int16_t(value & 0xffff);
    return true;
}

bool compose_set_spacing_crop_y(video_compose_t* c, int index, uint32_t value)
{
    WITH_PANE("spacing crop");
    if ((value & 0xffff) > 0x7fff) {
        refuse(c, "a negative spacing crop", index);
        return false;
    }
    p->spacing_crop_y = int16_t(value & 0xffff);
    return true;
}

bool compose_set_pane_uid(video_compose_t* c, int index, bool set, uint32_t uid)
{
    WITH_PANE("uid");
    // The uid is stored even when set is false. destroy_pane removes pane data only when uid_set
    // is true.
    p->uid_set = set;
    p->uid = uid;
    return true;
}

bool compose_set_layer(video_compose_t* c, int index, int16_t layer)
{
    WITH_PANE("layer");
    p->layer = layer;
    return true;
}

bool compose_set_alpha(video_compose_t* c, int index, uint8_t alpha)
{
    WITH_PANE("alpha");
    p->alpha = alpha;
    return true;
}

// ---- global setters ----

void video_compose_set_size(video_compose_t*, int, int)
{
    // Prints the message and changes nothing.
    printf("video_compose: ERROR video_compose_set_size should no longer be called!\n");
}

void video_compose_throttle_enable(video_compose_t* c, bool on)
{
    // The flag is stored inverted.
    if (c != nullptr)
        c->throttle_disabled = !on;
}

void video_compose_bit_rate_hint(video_compose_t* c, uint32_t bit_rate)
{
    if (c == nullptr)
        return;
    c->bit_rate_hint = bit_rate;
    c->bit_rate_hint_set = true;
}

void video_compose_stable_bit_rate_hint(video_compose_t* c, uint32_t bit_rate)
{
    if (c == nullptr)
        return;
    c->stable_bit_rate_hint = bit_rate;
    c->stable_bit_rate_hint_set = true;
}

void video_compose_set_optimized_bandwidth(video_compose_t* c, bool on, uint32_t bit_rate)
{
    if (c == nullptr)
        return;
    // Traces only when a value changes and a trace function is installed.
    if ((on != c->optimized_bandwidth || bit_rate != c->optimized_bit_rate) && c->trace.fn != nullptr)
        c->trace.fn(c->trace.context1, c->trace.context2, "%s set optimized bw %d : %d", c->name, int(on),
                    int(bit_rate));
    c->optimized_bandwidth = on;
    c->optimized_bit_rate = bit_rate;
}

void video_compose_set_usage_hint(video_compose_t* c, const video_compose_usage_hint& hint)
{
    if (c == nullptr)
        return;
    c->usage_hint = hint;
    // The chooser learns only whether client_encoder is non-zero.
    video_compose_resolution_chooser_usage_hint(c->chooser, hint.client_encoder != 0);
}

void video_compose_get_usage_hint(video_compose_t* c, video_compose_usage_hint* hint)
{
    if (c != nullptr && hint != nullptr)
        *hint = c->usage_hint;
}

void video_compose_display_size_hint(video_compose_t* c, int width, int height, int region_x, int region_y,
                                     int region_width, int region_height)
{
    if (c == nullptr)
        return;
    // The size is kept only when both dimensions are non-zero. Otherwise the old size stays but
    // display_hint_set turns false. display_hint_changed is raised on every call.
    const bool both = width != 0 && height != 0;
    if (both) {
        c->display_hint[0] = uint16_t(width);
        c->display_hint[1] = uint16_t(height);
    }
    c->display_hint_set = both;
    c->display_hint_changed = true;
    // The region follows the same rule: a zero width or height clears display_region_set and keeps
    // the old region values.
    if (region_width != 0 && region_height != 0) {
        c->display_region_x = int16_t(region_x);
        c->display_region_y = int16_t(region_y);
        c->display_region_w = uint16_t(region_width);
        c->display_region_h = uint16_t(region_height);
        c->display_region_set = true;
    } else {
        c->display_region_set = false;
    }
}

void video_compose_set_remote_flags(video_compose_t* c, uint32_t flags)
{
    if (c != nullptr)
        c->remote_flags = flags;
}

void video_compose_set_border_colour(video_compose_t* c, uint32_t colour)
{
    if (c != nullptr)
        c->border_colour = colour;
}

void video_compose_set_highlight_border_colour(video_compose_t* c, uint32_t colour)
{
    if (c != nullptr)
        c->highlight_border_colour = colour;
}

void video_compose_set_background_colour(video_compose_t* c, uint32_t colour)
{
    if (c != nullptr)
        c->background_colour = colour;
}

void video_compose_set_dock_colour(video_compose_t* c, uint32_t colour)
{
    if (c != nullptr)
        c->dock_colour = colour;
}

void video_compose_set_border_thickness(video_compose_t* c, uint8_t thickness)
{
    if (c == nullptr)
        return;
    // Clamped to 1..8, so 0 becomes 1 and 200 becomes 8.
    c->border_thickness = thickness == 0 ? 1 : thickness > 8 ? 8 : thickness;
}

void video_compose_set_border_ignore_alignment(video_compose_t* c, bool on)
{
    if (c != nullptr)
        c->border_ignore_alignment = on;
}

bool video_compose_set_border_style(video_compose_t* c, int32_t style)
{
    if (c == nullptr)
        return false;
    // The accepted range runs from VIDEO_COMPOSE_BORDER_INTERNAL to VIDEO_COMPOSE_BORDER_CENTRED,
    // 0 to 2 by the log text. A refusal leaves the old style.
    if (style < VIDEO_COMPOSE_BORDER_INTERNAL || style > VIDEO_COMPOSE_BORDER_CENTRED) {
        refuse(c, "a border style outside 0 to 2", style);
        return false;
    }
    c->border_style = style;
    return true;
}

void video_compose_set_highlight_border_style(video_compose_t* c, uint32_t style, uint16_t thickness)
{
    if (c == nullptr)
        return;
    c->highlight_border_style = style;
    c->highlight_border_thickness = thickness;
}

void video_compose_set_dock(video_compose_t* c, bool set_enable, bool enable, bool set_denominator,
                            uint32_t denominator, bool set_size, uint32_t size)
{
    if (c == nullptr)
        return;
    // Each set_ flag decides whether its value is applied.
    if (set_enable)
        c->dock = enable;
    if (set_denominator)
        c->dock_denominator = denominator;
    if (set_size)
        c->dock_size = size;
}

void video_compose_set_max_fps(video_compose_t* c, int32_t fps)
{
    // Non-positive rates are ignored. Otherwise 90000 / fps gives the shortest frame period in 90
    // kHz ticks: 25 gives 3600 and 60 gives 1500. Division truncates, so 7 gives 12857.
    if (c == nullptr || fps <= 0)
        return;
    c->min_period = 90000 / fps;
}

void video_compose_set_60fps_threshold(video_compose_t* c, int32_t threshold)
{
    if (c != nullptr)
        c->threshold_60fps = uint32_t(threshold);
}

void compose_set_resume_delay(video_compose_t* c, uint32_t ms)
{
    // Milliseconds become 90 kHz ticks, so 100 gives 9000.
    if (c != nullptr)
        c->resume_delay = ms * 90;
}

void compose_set_suspended(video_compose_t* c, bool suspended)
{
    if (c == nullptr)
        return;
    const uint64_t now = media_clock_90khz(c->clock);
    // Suspending sets the flag and a deadline of 180000 ticks, two seconds. Resuming does not
    // clear the flag here; it only moves suspend_until to now plus resume_delay.
    if (suspended) {
        c->suspended = true;
        c->suspend_until = now + 180000;
    } else {
        c->suspend_until = now + c->resume_delay;
    }
}

void compose_set_force_software_renderer(video_compose_t* c, bool on)
{
    if (c != nullptr)
        c->force_software_renderer = on;
}

void video_compose_enable_superscale(video_compose_t* c, bool on)
{
    if (c != nullptr)
        c->superscale = on;
}

void video_compose_set_sample_time(video_compose_t* c, uint32_t sample_time)
{
    if (c == nullptr)
        return;
    c->sample_time = sample_time;
    c->sample_time_set = true;
}

void video_compose_set_trace(video_compose_t* c, const zq_trace_stuff& trace)
{
    if (c == nullptr)
        return;
    // The chooser and every pane fifo get a pointer to c->trace, so later calls reach them without
    // registering again. compose_allocate_pane gives new panes the same pointer.
    c->trace = trace;
    video_compose_resolution_chooser_set_trace(c->chooser, &c->trace);
    for (compose_pane_t* p : c->panes)
        if (p != nullptr)
            surface_retiming_fifo_set_trace(p->fifo, &c->trace);
}

bool video_compose_set_pane_data(video_compose_t* c, uint32_t type, uint32_t id, const uint8_t* bytes,
                                 int32_t length)
{
    if (c == nullptr)
        return false;
    // Refuses a negative or over-long length, a type above 0xff (it is stored in a byte), and null
    // bytes with a non-zero length. Null bytes with length 0 are accepted.
    if (length < 0 || length > ZQ_MEDIA_CONTROL_MAX_MESSAGE_PAYLOAD_LENGTH || type > 0xff ||
        (bytes == nullptr && length > 0)) {
        refuse(c, "pane data of a bad type or length", int(id));
        return false;
    }
    // The container is created on first use with a size of 2048; if that fails, the call returns
    // false without a log line.
    if (c->pane_data == nullptr) {
        c->pane_data = zq_media_control_container_create(c->environment, c->name, 2048);
        if (c->pane_data == nullptr)
            return false;
    } else {
        // An existing message with the same type and id is removed, so the append replaces it.
        remove_pane_data(c, false, uint8_t(type), id);
    }
    return zq_media_control_container_append(c->pane_data, uint8_t(type), uint16_t(length), id, bytes);
}

bool video_compose_preferred_input_has_updated(video_compose_t* c, int32_t preferred_input, bool aggressive)
{
    // With zero_delay set, this returns false without reading or clearing preferred_updated.
    if (c == nullptr || c->zero_delay)
        return false;
    // Reads and clears, in one step, the flag compose_add_surface sets on producer threads. A
    // picture that arrives in between therefore raises it again rather than being lost.
    const bool updated = __atomic_exchange_n(&c->preferred_updated, false, __ATOMIC_RELAXED);
    // preferred_seen stays true once any update has been seen.
    c->preferred_seen = c->preferred_seen || updated;
    c->preferred_input = preferred_input;
    c->preferred_aggressive = aggressive;
    return updated;
}

// ---- debug helpers ----

const char* pixel_format_name(uint32_t fmt)
{
    // Names indexed by pixel format value, in order; the last entry names the count.
    static const char* const names[] = {"NONE",
                                        "YUV420",
                                        "RGB32",
                                        "YUV422",
                                        "YUV_NV12",
                                        "YUV_NV12_GPU",
                                        "RGB24",
                                        "GREYSCALE",
                                        "YUV_NV21",
                                        "JPEG",
                                        "RAW",
                                        "WRAPPED_PIXELBUFFER",
                                        "RTP",
                                        "UYVY",
                                        "RGB565",
                                        "OPENGL_TEXTURE",
                                        "ANDROID_BUFFER_NV12",
                                        "ANDROID_BUFFER_BGRA32",
                                        "NUM"};
    // Values past the table give "UNKNOWN".
    return fmt < sizeof(names) / sizeof(names[0]) ? names[fmt] : "UNKNOWN";
}

void compose_queue_dump(compose_queue_t* q)
{
    printf("----------------------- compose_queue_dump -----------------------\n");
    printf("cq %p %dx%d fmt %s marker 0x%08x\n", static_cast<void*>(q), q->width, q->height,
           pixel_format_name(q->fmt), q->marker);
    printf("extent %dx%d at %d,%d\n", q->extent.w, q->extent.h, q->extent.x, q->extent.y);
    printf("passthrough %p offset %d,%d\n", static_cast<void*>(q->passthrough_parent), q->passthrough_x,
           q->passthrough_y);
    printf("buf %p size %d used %d start %d\n", static_cast<void*>(q->buf), q->buf_size, q->buf_used, q->start);
    for (int i = 0; i < q->num_src; i++)
        printf("src %d %p %4dx%4d fmt %s\n", i, static_cast<void*>(q->src[i]), q->src[i] ? q->src[i]->width : 0,
               q->src[i] ? q->src[i]->height : 0, pixel_format_name(q->src[i] ? q->src[i]->fmt : 0));
    int off = q->start;
    // Walks the ops from q->start up to buf_used.
    while (off < q->buf_used) {
        const uint8_t op = q->buf[off];
        // The op byte holds the kind in its low 7 bits and the disabled flag in its top bit.
        const int kind = op & 0x7f;
        const int disabled = op >> 7;
        // Fields start at the next multiple of 8 after the op byte: off 0 gives 8, off 13 gives
        // 16, and off 16 gives 24.
        const int fields = (off + 8) & ~7;
        if (kind == 1) {
            compose_queue_op_solid_colour_t s;
            // The fields are copied out of the byte buffer into a local struct before printing.
            memcpy(&s, q->buf + fields, sizeof(s));
            printf("solid off %3d dis %d %4dx%4d at %4d,%4d col 0x%08x\n", off, disabled, s.w, s.h, s.x, s.y,
                   s.colour);
            off = fields + int(sizeof(s));
        } else if (kind == 2) {
            compose_queue_op_surface_copy_t s;
            memcpy(&s, q->buf + fields, sizeof(s));
            printf("copy off %3d d %d src %2d alpha 0x%02x %4dx%4d %4d,%4d->%4d,%4d\n", off, disabled, s.src_index,
                   s.alpha, s.w, s.h, s.src_x, s.src_y, s.dst_x, s.dst_y);
            off = fields + int(sizeof(s));
        } else {
            printf("unknown compose_queue op %d", kind);
            // The field size of an unknown kind is not known here, so only the op byte and its
            // padding are skipped.
            off = fields;
        }
    }
    printf("------------------------------------------------------------------\n");
}
