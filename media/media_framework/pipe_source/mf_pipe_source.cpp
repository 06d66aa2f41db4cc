/*
 * Implements the pipe_source object: it queues pictures from its video input and sends each one,
 * record first and then the Y, U and V planes, to a snapshot of its destination list. Back-channel
 * records from the local pipe or the remote transport are posted to the object as data, stored per
 * destination, and merged into one combined record that the producer reads. All sources in the
 * process share g_state: a try-lock that lets only one source send at a time, the checksumming
 * flag, and a linked list of per-source counters that get_stats sums and zeroes.
 * mf_pipe_source_global_init must run before any create, because create takes the stats lock it
 * initialises.
 */
#include "media/media_framework/pipe_source/mf_pipe_source.h"

#include <time.h>

#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_framework/pipe_source/mf_pipe_picture_record.h"
#include "media/mf_remote/routing/mf_remote.h"

// Present when the program has the remote transport; a program of one
// process has only the in-process pipe.
extern void mf_remote_set_backchannel_receiver(mf_remote_backchannel_rx_t receiver) __attribute__((weak));
#include "media/video/colourspace/colourspace.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/surface_fifo_basic.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// This state is shared by every pipe source in the process. As a static it starts zeroed, so
// initialised is false until global init.
struct process_state
{
    bool initialised;
    uint8_t send_busy;  // atomic; the try-lock that lets one pipe source send at a time
    uint8_t checksumming;  // atomic
    zq_lock_t stats_lock;
    mf_pipe_source_stats_t* stats;
    // last_read_us is the time of the previous stats read, so each report covers the interval
    // between two reads.
    uint64_t last_read_us;
    // good_periods counts consecutive stats reads that ended without a report.
    uint32_t good_periods;
};

process_state g_state;

// Returns monotonic time in microseconds. For example, 2 s plus 500000 ns gives 2000500.
uint64_t now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

uint64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// The marker is tied to the context's own address. destroy overwrites it, so context_of asserts on
// a freed context or on a pointer that was never set up by create.
uint64_t marker_of(const mf_pipe_source_context_t* c)
{
    return uint64_t(reinterpret_cast<uintptr_t>(c)) ^ 0xdeadbeefu;
}

// Returns null when create failed or destroy has already run, because object->state is null then.
// Every entry point returns early on null.
mf_pipe_source_context_t* context_of(mf_object_t* object)
{
    if (object == nullptr || object->state == nullptr)
        return nullptr;
    auto* c = static_cast<mf_pipe_source_context_t*>(object->state);
    ZQ_FATAL_ASSERT(c->marker == marker_of(c));
    return c;
}

// The lock is needed because mf_pipe_source_get_stats reads and zeroes these same counters under
// it.
void stats_add(mf_pipe_source_context_t* c, uint32_t dropped, uint32_t sent, uint64_t bytes)
{
    zq_lock(&g_state.stats_lock);
    c->stats.dropped += dropped;
    c->stats.sent += sent;
    c->stats.bytes += bytes;
    zq_unlock(&g_state.stats_lock);
}

// Every presence flag starts set and the bit rate starts at the default limit. A rebuild can then
// only clear flags and raise maxima. With no destinations, the record reports size 0x0, a bit rate
// of 64000 and 0 consumers, with all flags present.
void combined_reset(video_backchannel_data_t* d)
{
    memset(static_cast<void*>(d), 0, sizeof(*d));
    d->max_size_present = 1;
    d->max_bit_rate_present = 1;
    d->consumer_count_present = 1;
    d->max_bit_rate = MF_PIPE_DEFAULT_LIMIT;
}

// Called with the context lock held.
void combined_rebuild(mf_pipe_source_context_t* c)
{
    // Width and height maxima are taken independently. For example, sinks at 1280x720 and 640x1080
    // combine to 1280x1080. A flag stays set only if every sink sets it. A newly added sink's
    // zeroed feedback clears all three flags at the next rebuild, until its first record arrives.
    video_backchannel_data_t* d = &c->combined;
    combined_reset(d);
    if (c->dest_count == 0)
        return;
    uint32_t count = 0;
    for (int i = 0; i < c->dest_count; i++) {
        mf_pipe_feedback_t f;
        mf_pipe_feedback_decode(&c->feedback[i], &f);
        if (f.size_present) {
            if (f.width > d->max_width)
                d->max_width = f.width;
            if (f.height > d->max_height)
                d->max_height = f.height;
        } else {
            d->max_size_present = 0;
        }
        if (f.value_present) {
            if (f.value > d->max_bit_rate)
                d->max_bit_rate = f.value;
        } else {
            d->max_bit_rate_present = 0;
        }
        if (f.count_present)
            count += f.count;
        else
            d->consumer_count_present = 0;
    }
    // Counts are summed and clamped to 16 bits. For example, 40000 plus 30000 gives 65535. If any
    // sink lacks a count, the total is 0.
    d->num_consumers = d->consumer_count_present ? uint16_t(count > 0xffff ? 0xffff : count) : 0;
}

int find_dest(const mf_pipe_source_context_t* c, mf_handle_t handle)
{
    for (int i = 0; i < c->dest_count; i++)
        if (c->dests[i] == handle)
            return i;
    return -1;
}

// Duplicate handles and a full list are both reported and leave the list unchanged. The lock is
// released before the error is logged.
void add_dest(mf_pipe_source_context_t* c, mf_handle_t handle)
{
    zq_lock(&c->lock);
    if (find_dest(c, handle) >= 0) {
        zq_unlock(&c->lock);
        mf_errorf(c->framework, c->handle, "add_dest to pipe_source: destination %L64u already present", handle);
        return;
    }
    if (c->dest_count >= MF_PIPE_SOURCE_MAX_DESTS) {
        zq_unlock(&c->lock);
        mf_errorf(c->framework, c->handle, "add_dest to pipe_source: no room for destination %L64u", handle);
        return;
    }
    c->dests[c->dest_count] = handle;
    memset(&c->feedback[c->dest_count], 0, sizeof(c->feedback[0]));
    c->dest_count++;
    zq_unlock(&c->lock);
}

// Later entries shift down, so dests and feedback stay paired by index and keep their order. The
// rebuild then drops the removed sink from the combined record.
void remove_dest(mf_pipe_source_context_t* c, mf_handle_t handle)
{
    zq_lock(&c->lock);
    const int at = find_dest(c, handle);
    if (at < 0) {
        zq_unlock(&c->lock);
        mf_errorf(c->framework, c->handle, "remove_dest to pipe_source: unknown destination %L64u", handle);
        return;
    }
    for (int i = at; i + 1 < c->dest_count; i++) {
        c->dests[i] = c->dests[i + 1];
        c->feedback[i] = c->feedback[i + 1];
    }
    c->dest_count--;
    combined_rebuild(c);
    zq_unlock(&c->lock);
}

// The video input was initialised in create with the context as its context, so these casts
// recover it. The queue's remaining-space result is discarded here.
void input_add_surface(void* context, videosurface* picture)
{
    pipe_source_add_surface(static_cast<mf_pipe_source_context_t*>(context), picture);
}

void input_get_backchannel(void* context, video_backchannel_data_t* record)
{
    pipe_source_get_backchannel_data(static_cast<mf_pipe_source_context_t*>(context), record);
}

// Back-channel records of sinks on other hosts, as the remote transport hands them over.
void remote_backchannel_rx(mf_handle_t framework, mf_object_handle_t object, uint64_t sender, const uint8_t* bytes)
{
    // Copies exactly the record's size from bytes. The record then follows the same path as one
    // from the local pipe.
    mf_pipe_backchannel_data_t record;
    memcpy(record.bytes, bytes, sizeof(record.bytes));
    mf_pipe_source_backchannel_rx(framework, object, sender, &record);
}

// Sends one picture to the given destinations; the bytes the transport sent
// are added to *bytes. False when a transfer failed.
bool send_picture(mf_pipe_source_context_t* c, videosurface* picture, const mf_handle_t* dests, int count,
                  uint64_t* bytes)
{
    // Stops at the first failed transfer. Bytes from the transfers that succeeded stay added. The
    // checksum is computed only if checksumming is on at this moment, and the record's flag says
    // whether it is present.
    const mf_handle_t self = mf_get_handle(c->framework);
    mf_pipe_picture_record_t record;
    const bool checksum = __atomic_load_n(&g_state.checksumming, __ATOMIC_RELAXED) != 0;
    mf_pipe_record_fill(&record, picture, checksum, checksum ? videosurface_checksum_full(picture, true) : 0);
    uint32_t sent = 0;
    if (!mf_pipe_meta_tx(dests, count, self, c->handle, record.bytes, MF_PIPE_RECORD_SIZE, &sent))
        return false;
    *bytes += sent;
    // Each plane's sync comes before its transfer. The chroma planes are half size by integer
    // division, so a width of 1921 gives 960.
    const uint32_t w = uint32_t(picture->width), h = uint32_t(picture->height);
    videosurface_sync(picture, VIDEOSURFACE_PLANE_LUMA);
    if (!mf_pipe_surface_tx(dests, count, self, c->handle, picture->y, w, h, uint32_t(picture->stride_y), &sent))
        return false;
    *bytes += sent;
    videosurface_sync(picture, VIDEOSURFACE_PLANE_CHROMA);
    if (!mf_pipe_surface_tx(dests, count, self, c->handle, picture->u, w / 2, h / 2, uint32_t(picture->stride_uv),
                            &sent))
        return false;
    *bytes += sent;
    if (!mf_pipe_surface_tx(dests, count, self, c->handle, picture->v, w / 2, h / 2, uint32_t(picture->stride_uv),
                            &sent))
        return false;
    *bytes += sent;
    return true;
}

} // namespace

// Layout: bytes 0 to 7 hold the sink framework, 8 to 10 the presence flags, 12 to 15 width and
// height, 16 to 19 the value, and 20 to 21 the count, all little-endian. Byte 11 and the bytes
// after 21 are zero.
void mf_pipe_feedback_encode(const mf_pipe_feedback_t* f, mf_pipe_backchannel_data_t* record)
{
    uint8_t* b = record->bytes;
    memset(b, 0, sizeof(record->bytes));
    for (int i = 0; i < 8; i++)
        b[i] = uint8_t(f->sink_framework >> (8 * i));
    b[8] = f->size_present ? 1 : 0;
    b[9] = f->value_present ? 1 : 0;
    b[10] = f->count_present ? 1 : 0;
    b[12] = uint8_t(f->width);
    b[13] = uint8_t(f->width >> 8);
    b[14] = uint8_t(f->height);
    b[15] = uint8_t(f->height >> 8);
    for (int i = 0; i < 4; i++)
        b[16 + i] = uint8_t(f->value >> (8 * i));
    b[20] = uint8_t(f->count);
    b[21] = uint8_t(f->count >> 8);
}

void mf_pipe_feedback_decode(const mf_pipe_backchannel_data_t* record, mf_pipe_feedback_t* f)
{
    const uint8_t* b = record->bytes;
    f->sink_framework = 0;
    for (int i = 0; i < 8; i++)
        f->sink_framework |= uint64_t(b[i]) << (8 * i);
    // Any nonzero byte counts as present, so a decode followed by an encode may turn a flag's byte
    // into 1.
    f->size_present = b[8] != 0;
    f->value_present = b[9] != 0;
    f->count_present = b[10] != 0;
    f->width = uint16_t(b[12] | b[13] << 8);
    f->height = uint16_t(b[14] | b[15] << 8);
    f->value = uint32_t(b[16]) | uint32_t(b[17]) << 8 | uint32_t(b[18]) << 16 | uint32_t(b[19]) << 24;
    f->count = uint16_t(b[20] | b[21] << 8);
}

// The assert rejects a second call. The remote receiver is installed only if the weak symbol
// resolved, meaning the remote transport was linked in.
void mf_pipe_source_global_init()
{
    ZQ_FATAL_ASSERT(!g_state.initialised);
    g_state.initialised = true;
    zq_lock_init(&g_state.stats_lock, "mf pipe source stats");
    g_state.stats = nullptr;
    g_state.last_read_us = now_us();
    mf_pipe_lowlevel_set_backchannel_receiver(mf_pipe_source_backchannel_rx);
    if (mf_remote_set_backchannel_receiver != nullptr)
        mf_remote_set_backchannel_receiver(remote_backchannel_rx);
}

void mf_pipe_enable_checksumming(bool enable)
{
    zq_printf("%s mf_pipe checksumming\n", enable ? "enabling" : "disabling");
    // A relaxed store is enough for this flag, because send_picture reads it afresh for each
    // picture.
    __atomic_store_n(&g_state.checksumming, uint8_t(enable ? 1 : 0), __ATOMIC_RELAXED);
}

bool mf_pipe_checksumming_enabled() { return __atomic_load_n(&g_state.checksumming, __ATOMIC_RELAXED) != 0; }

// If either allocation fails, object->state stays null and every later entry point returns early.
// On success the context is zeroed, so it starts with no destinations, no current picture and zero
// counters.
void mf_pipe_source_create(mf_global_context* framework, mf_object_t* object)
{
    object->activity = "pipe_source create";
    auto* c = static_cast<mf_pipe_source_context_t*>(
        mf_malloc(framework, sizeof(mf_pipe_source_context_t), "mf_pipe_source"));
    if (c == nullptr) {
        mf_errorf(framework, object->handle, "pipe_source: out of memory");
        return;
    }
    memset(static_cast<void*>(c), 0, sizeof(*c));
    c->queue = surface_fifo_basic_create(mf_get_media_block_allocator(framework), MF_PIPE_SOURCE_QUEUE, true);
    if (c->queue == nullptr) {
        mf_free(framework, c);
        mf_errorf(framework, object->handle, "pipe_source: out of memory");
        return;
    }
    video_input_init(&c->video_input, c, input_add_surface, input_get_backchannel, nullptr);
    zq_lock_init(&c->lock, "mf pipe source");
    combined_reset(&c->combined);
    c->framework = framework;
    c->object = object;
    c->handle = object->handle;
    c->marker = marker_of(c);
    c->stats.context = c;
    // The new source's counters go at the head of the process-wide list that get_stats walks.
    zq_lock(&g_state.stats_lock);
    c->stats.next = g_state.stats;
    g_state.stats = &c->stats;
    zq_unlock(&g_state.stats_lock);
    __atomic_add_fetch(&mf_get_pipe_stats(framework)->pipe_sources, 1, __ATOMIC_RELAXED);
    object->state = c;
    object->activity = "pipe_source created";
}

// The counters are unlinked first, under the stats lock, so get_stats never visits a context about
// to be freed. The marker is overwritten before the memory goes.
void mf_pipe_source_destroy(mf_global_context* framework, mf_object_t* object)
{
    mf_pipe_source_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    object->activity = "pipe_source destroy";
    zq_lock(&g_state.stats_lock);
    for (mf_pipe_source_stats_t** p = &g_state.stats; *p != nullptr; p = &(*p)->next) {
        if (*p == &c->stats) {
            *p = c->stats.next;
            break;
        }
    }
    zq_unlock(&g_state.stats_lock);
    video_input_destroy(&c->video_input);
    c->marker = 0xdeaddead;
    surface_fifo_basic_destroy(c->queue);
    if (c->current != nullptr)
        videosurface_destroy(c->current);
    zq_lock_destroy(&c->lock);
    object->state = nullptr;
    mf_free(framework, c);
    __atomic_sub_fetch(&mf_get_pipe_stats(framework)->pipe_sources, 1, __ATOMIC_RELAXED);
}

// The index is ignored; a pipe source has one input.
video_input_t* mf_pipe_source_get_input(mf_global_context*, mf_object_t* object, uint16_t)
{
    mf_pipe_source_context_t* c = context_of(object);
    return c != nullptr ? &c->video_input : nullptr;
}

void mf_pipe_source_process_message(mf_global_context* framework, mf_object_t* object, char* text, uint32_t length,
                                    mf_data_block_t*)
{
    mf_pipe_source_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    object->activity = "pipe_source message";
    mf_pipe_source_message_t m;
    // A message without mf_handle is ignored here, since the parser has already reported why. A
    // NONE result is reported a second time.
    switch (mf_process_pipe_source_message(framework, c->handle, &m, text, length)) {
    case MF_PIPE_SOURCE_MESSAGE_ADD_DEST:
        if (m.mf_handle_present)
            add_dest(c, m.mf_handle);
        break;
    case MF_PIPE_SOURCE_MESSAGE_REMOVE_DEST:
        if (m.mf_handle_present)
            remove_dest(c, m.mf_handle);
        break;
    default:
        mf_errorf(framework, c->handle, "mf_pipe_source: unrecognised message");
        break;
    }
    object->activity = "pipe_source idle";
}

// Returns true in every case. Blocks of the wrong size are ignored. The record is stored for each
// destination whose handle equals its sink framework. A record from an unknown sink is dropped,
// but the combined record is still rebuilt.
bool mf_pipe_source_process_data(mf_global_context*, mf_object_t* object, mf_data_block_t* block)
{
    mf_pipe_source_context_t* c = context_of(object);
    if (c == nullptr || block == nullptr || block->length != sizeof(mf_pipe_backchannel_data_t))
        return true;
    mf_pipe_backchannel_data_t record;
    memcpy(record.bytes, block->data, sizeof(record.bytes));
    mf_pipe_feedback_t f;
    mf_pipe_feedback_decode(&record, &f);
    zq_lock(&c->lock);
    for (int i = 0; i < c->dest_count; i++)
        if (c->dests[i] == f.sink_framework)
            c->feedback[i] = record;
    combined_rebuild(c);
    zq_unlock(&c->lock);
    return true;
}

void mf_pipe_source_run(mf_global_context* framework, mf_object_t* object)
{
    mf_pipe_source_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    // This try-lock is shared by every pipe source. A source that loses it asks to run again later
    // and leaves its queue untouched.
    uint8_t expected = 0;
    if (!__atomic_compare_exchange_n(&g_state.send_busy, &expected, uint8_t(1), false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
        mf_object_schedule_deferred_rerun(framework, object);
        return;
    }
    object->activity = "pipe_source run";
    const uint64_t start = now_ns();
    uint64_t bytes = 0;
    // Each run handles at most two pictures. An empty queue only skips that turn.
    for (int turn = 0; turn < MF_PIPE_SOURCE_PICTURES_PER_RUN; turn++) {
        if (c->current == nullptr) {
            c->current = surface_fifo_basic_get_surface(c->queue);
            c->current_taken_ms = mf_millisecond_clock(framework);
            c->current_attempts = 0;
        }
        videosurface* picture = c->current;
        if (picture == nullptr)
            continue;
        // current is cleared before sending, so a picture is tried once and destroyed whether or
        // not the send succeeded.
        c->current_attempts++;
        c->current = nullptr;
        // A copy of the destinations: messages may change them while the planes travel.
        mf_handle_t dests[MF_PIPE_SOURCE_MAX_DESTS];
        // The destinations are snapshotted under the lock. Messages may then change the list while
        // the planes travel, without this loop seeing it.
        zq_lock(&c->lock);
        const int count = c->dest_count;
        memcpy(dests, c->dests, sizeof(mf_handle_t) * size_t(count));
        zq_unlock(&c->lock);
        // With no destinations the picture is destroyed without counting a drop. A failed send
        // counts one drop per destination, and a successful one counts one send per destination.
        if (count > 0) {
            videosurface* planar = picture;
            if (picture->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
                planar = videosurface_convert(picture, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
            const bool ok = planar != nullptr && send_picture(c, planar, dests, count, &bytes);
            stats_add(c, ok ? 0 : uint32_t(count), ok ? uint32_t(count) : 0, 0);
            if (planar != nullptr && planar != picture)
                videosurface_destroy(planar);
        }
        videosurface_destroy(picture);
    }
    // The try-lock is released before the stats update and timing, so another source can start
    // sending sooner.
    __atomic_store_n(&g_state.send_busy, uint8_t(0), __ATOMIC_RELEASE);
    stats_add(c, 0, 0, bytes);
    __atomic_add_fetch(&mf_get_pipe_stats(framework)->transmit_time, int64_t(now_ns() - start), __ATOMIC_RELAXED);
    object->activity = "pipe_source idle";
}

void mf_pipe_source_backchannel_rx(mf_handle_t framework, mf_object_handle_t object, mf_handle_t,
                                   const mf_pipe_backchannel_data_t* record)
{
    // The sender is ignored. The record's bytes are posted to the object as data, which reaches
    // mf_pipe_source_process_data through the call table.
    mf_object_post_data(framework, object, record->bytes, sizeof(record->bytes));
}

int pipe_source_add_surface(mf_pipe_source_context_t* c, videosurface* picture)
{
    bool dropped = false;
    // The queue takes its own reference; the producer keeps its one.
    const int left = surface_fifo_basic_add_surface(c->queue, picture, &dropped);
    if (dropped) {
        zq_lock(&c->lock);
        const uint32_t count = uint32_t(c->dest_count);
        zq_unlock(&c->lock);
        stats_add(c, count, 0, 0);
    }
    return left;
}

void pipe_source_get_backchannel_data(mf_pipe_source_context_t* c, video_backchannel_data_t* record)
{
    if (record == nullptr)
        return;
    // The record is copied under the lock, so the producer never sees one halfway through a
    // rebuild.
    zq_lock(&c->lock);
    *record = c->combined;
    zq_unlock(&c->lock);
}

// Before global init, every output is zero. Each call returns the totals since the previous call
// and zeroes each source's counters.
void mf_pipe_source_get_stats(uint64_t* bytes, uint32_t* sent, uint32_t* dropped, uint64_t* elapsed_us)
{
    *bytes = 0;
    *sent = 0;
    *dropped = 0;
    *elapsed_us = 0;
    if (!g_state.initialised)
        return;
    int sources = 0, dropping = 0, dests = 0;
    zq_lock(&g_state.stats_lock);
    const uint64_t now = now_us();
    *elapsed_us = now - g_state.last_read_us;
    g_state.last_read_us = now;
    for (mf_pipe_source_stats_t* s = g_state.stats; s != nullptr; s = s->next) {
        sources++;
        dests += __atomic_load_n(&s->context->dest_count, __ATOMIC_RELAXED);
        // A source counts as dropping when it has sent something and its drops exceed 5 percent of
        // its attempts. For example, 6 drops against 90 sends gives 600 > 480, so the source
        // counts as dropping.
        if (s->sent > 0 && uint64_t(s->dropped) * 100 > uint64_t(s->sent + s->dropped) * 5)
            dropping++;
        *bytes += s->bytes;
        *sent += s->sent;
        *dropped += s->dropped;
        s->bytes = 0;
        s->sent = 0;
        s->dropped = 0;
    }
    const double seconds = double(*elapsed_us) / 1e6;
    // A report needs a dropping source and more than 20 drops per second overall. Over a 10 s
    // interval, that means more than 200 drops.
    if (sources > 0 && dropping > 0 && double(*dropped) > 20.0 * seconds) {
        zq_media_logf(1 /* PIPE */, 3,
                      "mf_pipe report: %d/%d sources dropping; %.2f dests/source; sending %.2fGB/s, %.2f surfaces/s; "
                      "dropping %.2f surfaces/s; follows %d good periods (interval %.2fs)\n",
                      dropping, sources, double(dests) / double(sources), seconds > 0 ? double(*bytes) / seconds / double(1u << 30) : 0.0,
                      seconds > 0 ? double(*sent) / seconds : 0.0, seconds > 0 ? double(*dropped) / seconds : 0.0,
                      int(g_state.good_periods), seconds);
        g_state.good_periods = 0;
    } else {
        g_state.good_periods++;
    }
    zq_unlock(&g_state.stats_lock);
}

namespace {

// The table is built by a constexpr function so that the constinit table below is fixed at compile
// time.
constexpr mf_object_call_table_t pipe_source_table()
{
    mf_object_call_table_t t{};
    t.name = "pipe_source";
    t.priority = 2;
    t.notify_on_run = 1;
    t.notify_min_interval = 1000;
    t.process_message = mf_pipe_source_process_message;
    t.process_data = mf_pipe_source_process_data;
    t.run = mf_pipe_source_run;
    t.create = mf_pipe_source_create;
    t.destroy = mf_pipe_source_destroy;
    t.get_video_input = mf_pipe_source_get_input;
    t.media_type = 1;
    return t;
}

} // namespace

// constinit makes the table valid before any dynamic initialisation runs.
constinit const mf_object_call_table_t mf_pipe_source_call_table = pipe_source_table();

// Named by the library's link options so that every program linking it takes
// this table rather than the object-type table's stand-in.
extern "C" void mf_pipe_source_link_anchor() {}
