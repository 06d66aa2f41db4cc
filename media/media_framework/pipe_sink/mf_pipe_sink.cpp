/*
 * Receives pipe pictures in two steps and hands them to sink objects. mf_pipe_sink_meta_rx checks
 * a fixed-size description and claims a slot of the process-wide demultiplexer, keyed by
 * destination, source framework and object. mf_pipe_sink_surface_rx then fills that slot's picture
 * block by block in packed Y, U, V order. When the last byte lands, it records the picture's
 * origin and posts the picture to the destination framework's object. That object's
 * process_surface checks the origin, queues the picture and asks for a run; run hands each picture
 * to every connected output, scaled to what each consumer wants, and sends the gathered wishes
 * back to the source at a limited rate. Counters of bytes, pictures and errors are shared atomics
 * that mf_pipe_sink_get_stats reads and resets.
 */
#include "media/media_framework/pipe_sink/mf_pipe_sink.h"

#include <time.h>

#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_framework/pipe_source/mf_pipe_picture_record.h"
#include "media/media_framework/pipe_source/mf_pipe_source.h"
#include "media/mf_remote/routing/mf_remote.h"

// Present when the program has the remote transport; a program of one
// process has only the in-process pipe.
extern void mf_remote_pipe_backchannel_tx(mf_handle_t framework, mf_object_handle_t object, mf_handle_t sender,
                                          const uint8_t* record) __attribute__((weak));
#include "media/video/scale/scale.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/surface_fifo_basic.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// One picture being rebuilt. in_use marks the slot as claimed, and written counts the bytes copied
// so far out of expected, the packed Y, U, V size of the picture.
struct slot_t
{
    bool in_use;
    mf_handle_t destination;
    mf_handle_t source;
    mf_object_handle_t object;
    // A copy of the description, kept so its flags and checksum are still at hand when the last
    // block arrives.
    uint8_t record[MF_PIPE_RECORD_SIZE];
    uint32_t written;
    uint32_t expected;
    // The claim time in ms; meta_rx uses it to reclaim a slot whose blocks stopped coming.
    uint64_t created_ms;
    videosurface* picture;
};

// Which framework a reassembled picture came from, from its post to the
// sink's queue. Replaced entries of the same picture keep it current.
struct origin_t
{
    // Null marks a free entry, either never used or cleared by origin_take.
    const videosurface* picture;
    mf_handle_t framework;
};
// Size of the origin ring. When origin_set finds no entry for a picture, it overwrites entries in
// round-robin order, whatever they held.
constexpr int kOrigins = 256;

struct demux_t
{
    bool initialised;
    slot_t slots[MF_PIPE_SINK_SLOTS];
    origin_t origins[kOrigins];
    // The ring position used by the next picture that has no entry yet.
    int next_origin;
    zq_lock_t origin_lock;
    // bytes, received and errors are exchanged with zero by mf_pipe_sink_get_stats, so each read
    // gives the counts since the previous read.
    uint64_t bytes;     // atomic
    uint32_t received;  // atomic
    uint32_t errors;    // atomic
    // The time of the previous get_stats read, exchanged on each read to give the elapsed time.
    uint64_t last_read_us;
};

// A single instance for the process. As a namespace-scope object it starts zeroed, so every slot
// is unclaimed and every origin is null even before global_init runs.
demux_t mf_pipe_sink_demux;

uint64_t now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // For example, 2 s and 500000 ns give 2000500 us.
    return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

uint64_t now_ms() { return now_us() / 1000u; }

void count_error() { __atomic_add_fetch(&mf_pipe_sink_demux.errors, 1, __ATOMIC_RELAXED); }

// The marker depends on the context's own address, so context_of on memory that is not this
// context, or whose marker was overwritten, fails the assert.
uint64_t marker_of(const mf_pipe_sink_context_t* c) { return uint64_t(reinterpret_cast<uintptr_t>(c)) ^ 0xdeadbeefu; }

mf_pipe_sink_context_t* context_of(mf_object_t* object)
{
    if (object == nullptr || object->state == nullptr)
        return nullptr;
    auto* c = static_cast<mf_pipe_sink_context_t*>(object->state);
    // Aborts rather than use a state whose marker no longer matches; destroy changes the marker
    // before it frees the context.
    ZQ_FATAL_ASSERT(c->marker == marker_of(c));
    return c;
}

void slot_empty(slot_t* s)
{
    if (s->picture != nullptr)
        videosurface_destroy(s->picture);
    s->picture = nullptr;
    s->in_use = false;
}

// A linear scan over all MF_PIPE_SINK_SLOTS slots. Only claimed slots can match, so freed slots
// that still hold old keys are ignored.
slot_t* slot_find(mf_handle_t destination, mf_handle_t source, mf_object_handle_t object)
{
    for (slot_t& s : mf_pipe_sink_demux.slots)
        if (s.in_use && s.destination == destination && s.source == source && s.object == object)
            return &s;
    return nullptr;
}

void origin_set(const videosurface* picture, mf_handle_t framework)
{
    demux_t& d = mf_pipe_sink_demux;
    zq_lock(&d.origin_lock);
    origin_t* at = nullptr;
    // There is no break, so the whole ring is scanned; if a picture had more than one entry, the
    // last one is updated.
    for (origin_t& o : d.origins)
        if (o.picture == picture)
            at = &o;
    if (at == nullptr) {
        at = &d.origins[d.next_origin];
        d.next_origin = (d.next_origin + 1) % kOrigins;
    }
    at->picture = picture;
    at->framework = framework;
    zq_unlock(&d.origin_lock);
}

// The framework a picture came from; false for a picture the demultiplexer
// did not build.
bool origin_take(const videosurface* picture, mf_handle_t* framework)
{
    demux_t& d = mf_pipe_sink_demux;
    bool found = false;
    zq_lock(&d.origin_lock);
    // The first match is taken and cleared, so a picture is accepted once for each origin_set.
    for (origin_t& o : d.origins) {
        if (o.picture == picture) {
            *framework = o.framework;
            o.picture = nullptr;
            found = true;
            break;
        }
    }
    zq_unlock(&d.origin_lock);
    return found;
}

// Copies a block into the picture at byte position `at` of the packed Y, U, V layout.
void receive_block(slot_t* s, const uint8_t* bytes, uint32_t length)
{
    // Walks the block plane by plane and row by row, because rows sit at their stride rather than
    // packed. Example for 4x2: luma is 8 and chroma is 2, for 12 bytes in all. At 9 the copy falls
    // in U at offset 1, row 0 column 1; one byte is copied, and then 10 starts V at offset 0. The
    // method relies on surface_rx having checked that length fits within expected minus written.
    videosurface* p = s->picture;
    const uint32_t w = uint32_t(p->width), h = uint32_t(p->height);
    const uint32_t luma = w * h, chroma = (w / 2) * (h / 2);
    uint32_t at = s->written;
    while (length > 0) {
        uint8_t* plane;
        uint32_t row_bytes, stride, offset;
        if (at < luma) {
            plane = p->y, row_bytes = w, stride = uint32_t(p->stride_y), offset = at;
        } else if (at < luma + chroma) {
            plane = p->u, row_bytes = w / 2, stride = uint32_t(p->stride_uv), offset = at - luma;
        } else {
            plane = p->v, row_bytes = w / 2, stride = uint32_t(p->stride_uv), offset = at - luma - chroma;
        }
        const uint32_t row = offset / row_bytes, column = offset % row_bytes;
        // A copy never crosses a row end, so the padding past row_bytes in each stride is never
        // written.
        uint32_t n = row_bytes - column;
        if (n > length)
            n = length;
        memcpy(plane + size_t(row) * stride + column, bytes, n);
        bytes += n;
        length -= n;
        at += n;
    }
    s->written = at;
}

void output_changed(void*, bool, bool) {}

void send_backchannel(mf_pipe_sink_context_t* c, mf_pipe_backchannel_data_t* record)
{
    // The rate limit runs on the framework's millisecond clock rather than on the monotonic clock
    // the demultiplexer uses.
    const uint64_t now = mf_millisecond_clock(c->framework);
    if (!mf_pipe_sink_should_send(c, record, now))
        return;
    const mf_handle_t own = mf_get_handle(c->framework);
    // A source in a framework of another process hears from its sinks over
    // the remote transport; the in-process pipe reaches only this process.
    if (mf_get_global_context(c->source_framework) == nullptr && mf_handle_valid(c->source_framework) &&
        mf_remote_pipe_backchannel_tx != nullptr) {
        // A remote send is recorded as sent straight away. An in-process send is recorded only
        // when mf_pipe_backchannel_tx returns true, so a failed send is tried again on a later
        // run.
        mf_remote_pipe_backchannel_tx(c->source_framework, c->handle, own, record->bytes);
        mf_pipe_sink_note_sent(c, record, now);
        return;
    }
    if (mf_pipe_backchannel_tx(own, c->source_framework, c->handle, record))
        mf_pipe_sink_note_sent(c, record, now);
}

} // namespace

void mf_pipe_sink_global_init()
{
    demux_t& d = mf_pipe_sink_demux;
    // Runs once per process; a second call aborts.
    ZQ_FATAL_ASSERT(!d.initialised);
    d.initialised = true;
    for (slot_t& s : d.slots)
        s = slot_t{};
    zq_lock_init(&d.origin_lock, "mf pipe sink origins");
    d.last_read_us = now_us();
    // Registers the two receivers with the pipe transport, which is how the transport reaches
    // meta_rx and surface_rx.
    mf_pipe_lowlevel_init(mf_pipe_sink_meta_rx, mf_pipe_sink_surface_rx);
}

void mf_pipe_sink_meta_rx(mf_handle_t destination, mf_handle_t source_framework, mf_object_handle_t object,
                          const uint8_t* bytes, uint32_t length)
{
    // Counted before any check, so input that is then refused still adds to bytes.
    __atomic_add_fetch(&mf_pipe_sink_demux.bytes, uint64_t(length), __ATOMIC_RELAXED);
    // The checks run in this order: length, marker, hash, format, dimensions. Any failure counts
    // an error and leaves every slot untouched.
    if (length != MF_PIPE_RECORD_SIZE) {
        zq_printf("mf_pipe_sink_meta_rx: unexpected length %d\n", int(length));
        count_error();
        return;
    }
    if (mf_pipe_record_marker(bytes) != MF_PIPE_RECORD_MARKER) {
        zq_printf("mf_pipe_sink_meta_rx: bad marker %x\n", mf_pipe_record_marker(bytes));
        count_error();
        return;
    }
    const uint32_t hash = mf_pipe_record_computed_hash(bytes);
    if (hash != mf_pipe_record_stored_hash(bytes)) {
        zq_printf("mf_pipe_sink_meta_rx: bad hash 0x%08x 0x%08x\n", hash, mf_pipe_record_stored_hash(bytes));
        count_error();
        return;
    }
    // Only planar YUV 4:2:0 is rebuilt here; a GPU-format description is refused like any other.
    if (mf_pipe_record_format(bytes) != VIDEOSURFACE_PIXEL_FORMAT_YUV420) {
        zq_printf("mf_pipe_sink_meta_rx: unsupported format\n");
        count_error();
        return;
    }
    const int width = mf_pipe_record_width(bytes), height = mf_pipe_record_height(bytes);
    if (!videosurface_validate_dimensions(VIDEOSURFACE_PIXEL_FORMAT_YUV420, width, height)) {
        zq_printf("mf_pipe_sink_meta_rx: bad dimensions\n");
        count_error();
        return;
    }
    const uint64_t now = now_ms();
    // A second description for the same key discards the half-built picture and reuses the slot
    // for the new one.
    slot_t* s = slot_find(destination, source_framework, object);
    if (s != nullptr) {
        zq_printf("mf_pipe_sink_meta_rx: slot already exists %L64x %L64x\n", source_framework, object);
        count_error();
        slot_empty(s);
    } else {
        // Slots are scanned in order. The first free slot wins, but a claimed slot older than 150
        // ms met before any free one is emptied and reused. For example, with now at 1000 and a
        // slot created at 800, 200 > 150, so that slot is reclaimed.
        for (slot_t& candidate : mf_pipe_sink_demux.slots) {
            if (!candidate.in_use) {
                s = &candidate;
                break;
            }
            if (now - candidate.created_ms > MF_PIPE_SINK_STALE_MS) {
                zq_printf("mf_pipe_sink_meta_rx: slot stale!\n");
                count_error();
                slot_empty(&candidate);
                s = &candidate;
                break;
            }
        }
        // If all slots are claimed and none is stale, the description is dropped and its blocks
        // will find no slot.
        if (s == nullptr) {
            zq_printf("mf_pipe_sink_meta_rx: no free slot\n");
            count_error();
            return;
        }
    }
    videosurface* picture = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, width, height, 0);
    // On failure the slot stays free; on the duplicate path the old picture is already gone by
    // this point.
    if (picture == nullptr) {
        count_error();
        return;
    }
    memcpy(s->record, bytes, MF_PIPE_RECORD_SIZE);
    s->destination = destination;
    s->source = source_framework;
    s->object = object;
    s->written = 0;
    // For example, 1280x720 gives 921600 luma bytes plus 2 x 230400 chroma bytes, 1382400 in all.
    s->expected = uint32_t(width) * uint32_t(height) * 3u / 2u;
    s->created_ms = now;
    s->picture = picture;
    mf_pipe_record_apply_metadata(bytes, picture);
    // Set last, so slot_find can match the slot only once every field is filled in.
    s->in_use = true;
}

void mf_pipe_sink_surface_rx(mf_handle_t destination, mf_handle_t source_framework, mf_object_handle_t object,
                             const uint8_t* bytes, uint32_t length)
{
    __atomic_add_fetch(&mf_pipe_sink_demux.bytes, uint64_t(length), __ATOMIC_RELAXED);
    slot_t* s = slot_find(destination, source_framework, object);
    if (s == nullptr) {
        zq_printf("mf_pipe_sink_surface_rx: no matching slot %x %x %p %d\n", uint32_t(source_framework),
                  uint32_t(object), static_cast<const void*>(bytes), int(length));
        return;
    }
    // written never exceeds expected, so the subtraction cannot wrap. A block that is empty or
    // would run past the end drops the whole picture.
    if (length == 0 || length > s->expected - s->written) {
        zq_printf(length == 0 ? "mf_pipe_sink_surface_rx: empty payload\n"
                              : "mf_pipe_sink_surface_rx: payload overflow\n");
        slot_empty(s);
        count_error();
        return;
    }
    receive_block(s, bytes, length);
    if (s->written < s->expected)
        return;
    videosurface* picture = s->picture;
    // A mismatch is only printed; the picture is still counted and posted.
    if ((mf_pipe_record_flags(s->record) & MF_PIPE_RECORD_FLAG_CHECKSUM) != 0) {
        const uint32_t computed = videosurface_checksum_full(picture, true);
        if (computed != mf_pipe_record_checksum(s->record))
            zq_printf("mf_pipe_sink_surface_rx: bad checksum %x %x\n", computed, mf_pipe_record_checksum(s->record));
    }
    __atomic_add_fetch(&mf_pipe_sink_demux.received, 1u, __ATOMIC_RELAXED);
    // The origin entry is made before the post, so it already exists when the sink's
    // process_surface looks it up.
    origin_set(picture, source_framework);
    mf_object_post_surface(destination, object, picture);
    // Releases the slot's hold on the picture and frees the slot for the next description.
    slot_empty(s);
}

void mf_pipe_sink_get_stats(uint64_t* bytes, uint32_t* received, uint32_t* errors, uint64_t* elapsed_us)
{
    demux_t& d = mf_pipe_sink_demux;
    *bytes = __atomic_exchange_n(&d.bytes, uint64_t(0), __ATOMIC_RELAXED);
    *received = __atomic_exchange_n(&d.received, 0u, __ATOMIC_RELAXED);
    *errors = __atomic_exchange_n(&d.errors, 0u, __ATOMIC_RELAXED);
    // elapsed_us is the time since the previous read, or 0 before global_init.
    const uint64_t now = now_us();
    const uint64_t last = __atomic_exchange_n(&d.last_read_us, now, __ATOMIC_RELAXED);
    *elapsed_us = d.initialised ? now - last : 0;
}

void mf_pipe_sink_create(mf_global_context* framework, mf_object_t* object)
{
    object->activity = "pipe_sink create";
    auto* c = static_cast<mf_pipe_sink_context_t*>(mf_malloc(framework, sizeof(mf_pipe_sink_context_t),
                                                             "mf_pipe_sink"));
    // On failure object->state stays null, so context_of returns null and every other handler of
    // this object does nothing.
    if (c == nullptr) {
        mf_errorf(framework, object->handle, "pipe_sink: out of memory");
        return;
    }
    // Zeroing leaves the output list empty, source_configured and sent_once false, and the repeat
    // counters at zero.
    memset(static_cast<void*>(c), 0, sizeof(*c));
    c->queue = surface_fifo_basic_create(mf_get_media_block_allocator(framework), 8, true);
    if (c->queue == nullptr) {
        mf_free(framework, c);
        mf_errorf(framework, object->handle, "pipe_sink: out of memory");
        return;
    }
    c->framework = framework;
    c->handle = object->handle;
    c->marker = marker_of(c);
    __atomic_add_fetch(&mf_get_pipe_stats(framework)->pipe_sinks, 1, __ATOMIC_RELAXED);
    object->state = c;
    object->activity = "pipe_sink created";
}

void mf_pipe_sink_destroy(mf_global_context* framework, mf_object_t* object)
{
    mf_pipe_sink_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    object->activity = "pipe_sink destroy";
    // The marker is changed first, so any context_of on this context during or after teardown
    // fails its assert.
    c->marker = 0xdeaddead;
    for (mf_pipe_sink_output_t* o = c->outputs; o != nullptr;) {
        mf_pipe_sink_output_t* next = o->next;
        video_output_destroy(&o->output);
        mf_free(framework, o);
        o = next;
    }
    surface_fifo_basic_destroy(c->queue);
    object->state = nullptr;
    mf_free(framework, c);
    __atomic_sub_fetch(&mf_get_pipe_stats(framework)->pipe_sinks, 1, __ATOMIC_RELAXED);
}

video_output_t* mf_pipe_sink_get_output(mf_global_context* framework, mf_object_t* object, uint16_t index)
{
    mf_pipe_sink_context_t* c = context_of(object);
    if (c == nullptr)
        return nullptr;
    // tail follows the list so that a new output is appended and creation order is kept. An index
    // that is already present returns its existing output.
    mf_pipe_sink_output_t** tail = &c->outputs;
    for (mf_pipe_sink_output_t* o = c->outputs; o != nullptr; o = o->next) {
        if (o->index == index)
            return &o->output;
        tail = &o->next;
    }
    auto* o = static_cast<mf_pipe_sink_output_t*>(
        mf_malloc(framework, sizeof(mf_pipe_sink_output_t), "mf_pipe_sink output connection"));
    // Returns null on allocation failure and leaves the list unchanged.
    if (o == nullptr)
        return nullptr;
    memset(static_cast<void*>(o), 0, sizeof(*o));
    o->index = index;
    video_output_init(&o->output, c, output_changed);
    *tail = o;
    return &o->output;
}

void mf_pipe_sink_process_message(mf_global_context* framework, mf_object_t* object, char* text, uint32_t length,
                                  mf_data_block_t*)
{
    // At most 64 characters of the first line are quoted; name holds those 64 plus the terminator.
    const uint32_t n = length < 64 ? length : 64;
    const char* nl = n > 0 ? static_cast<const char*>(memchr(text, '\n', n)) : nullptr;
    char name[65];
    const uint32_t k = nl != nullptr ? uint32_t(nl - text) : n;
    if (k > 0)
        memcpy(name, text, k);
    name[k] = '\0';
    mf_errorf(framework, object->handle, "Unrecognised message %s to pipe_sink.", name);
    mf_errorf(framework, object->handle, "mf_pipe_sink: unrecognised message");
}

void mf_pipe_sink_process_surface(mf_global_context* framework, mf_object_t* object, videosurface* picture)
{
    mf_pipe_sink_context_t* c = context_of(object);
    if (c == nullptr || picture == nullptr)
        return;
    videosurface_validate(picture);
    mf_handle_t origin = 0;
    // Only pictures posted by surface_rx have an origin entry; any other picture counts as an
    // error and is dropped.
    if (!origin_take(picture, &origin)) {
        count_error();
        return;
    }
    // The first accepted picture fixes the source framework, which is where back-channel records
    // are sent from then on.
    if (!c->source_configured) {
        c->source_configured = true;
        c->source_framework = origin;
    } else if (origin != c->source_framework) {
        // One sink serves one source: a picture of another framework is refused.
        mf_errorf(framework, c->handle, "pipe_sink: picture from framework %L64u refused, source is %L64u", origin,
                  c->source_framework);
        count_error();
        return;
    }
    bool dropped = false;
    // The queue takes its own reference; the engine releases the message's one.
    surface_fifo_basic_add_surface(c->queue, picture, &dropped);
    // A full queue drops a picture, and the drop is counted as an error.
    if (dropped)
        count_error();
    // The run asked for with the picture waits in another queue than the
    // picture and may have gone by before it: ask for one behind it.
    mf_object_post_run(framework, object, false);
    mf_schedule_object(framework, object, 0);
}

void mf_pipe_sink_delivery_size(int width, int height, int alignment, int want_w, int want_h, int* out_w, int* out_h)
{
    // An alignment below 1 is treated as 1, so the division below never divides by zero.
    if (alignment < 1)
        alignment = 1;
    int w = width, h = height;
    for (;;) {
        // Halves are rounded down to the alignment. Example: 1920x1080 with alignment 2 and a wish
        // of 640x360 gives 960x540 on the first pass; next, 480 < 640 stops the loop, so the
        // result is 960x540. A half of zero also stops the loop, so it ends even when the wish is
        // 0.
        const int hw = (w / 2) / alignment * alignment, hh = (h / 2) / alignment * alignment;
        if (hw < want_w || hh < want_h || hw == 0 || hh == 0)
            break;
        w = hw;
        h = hh;
    }
    *out_w = w;
    *out_h = h;
}

bool mf_pipe_sink_should_send(const mf_pipe_sink_context_t* c, const mf_pipe_backchannel_data_t* record,
                              uint64_t now)
{
    // A first record, or a record that differs from the last one sent, always goes out.
    if (!c->sent_once || memcmp(&c->last_sent, record, sizeof(*record)) != 0)
        return true;
    // An unchanged record goes out up to 3 times back to back, then only after more than 500 ms
    // since the last send.
    return now - c->last_send_ms > MF_PIPE_SINK_RESEND_MS || c->repeat_count < MF_PIPE_SINK_REPEATS;
}

void mf_pipe_sink_note_sent(mf_pipe_sink_context_t* c, const mf_pipe_backchannel_data_t* record, uint64_t now)
{
    const bool same = c->sent_once && memcmp(&c->last_sent, record, sizeof(*record)) == 0;
    // A new record restarts the count at 1.
    c->repeat_count = same ? c->repeat_count + 1 : 1;
    c->last_send_ms = now;
    c->last_sent = *record;
    c->sent_once = true;
}

void mf_pipe_sink_run(mf_global_context*, mf_object_t* object)
{
    mf_pipe_sink_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    object->activity = "pipe_sink run";
    // At most 4 pictures are handled per run; the rest wait for later runs.
    for (int n = 0; n < MF_PIPE_SINK_PICTURES_PER_RUN; n++) {
        videosurface* picture = surface_fifo_basic_get_surface(c->queue);
        if (picture == nullptr)
            break;
        mf_pipe_feedback_t f{};
        f.sink_framework = mf_get_handle(c->framework);
        // Each present flag starts set and is cleared by any connected output that does not report
        // that field. The record therefore claims a field only when every connected consumer gave
        // it.
        f.size_present = f.value_present = f.count_present = 1;
        // The value starts at the default limit and is only raised by larger bit-rate wishes,
        // while width and height start at 0 and take the largest size wish.
        f.value = MF_PIPE_DEFAULT_LIMIT;
        uint32_t count = 0;
        const int alignment = videosurface_get_position_alignment_factor(picture);
        for (mf_pipe_sink_output_t* o = c->outputs; o != nullptr; o = o->next) {
            if (o->output.connected_to == nullptr)
                continue;
            video_backchannel_data_t wish;
            // An output counts as answered only when it gave a back-channel answer and its
            // consumer has a back-channel callback.
            const bool answered = video_output_get_backchannel(&o->output, &wish) &&
                                  o->output.consumer_get_backchannel != nullptr;
            // Without a size wish the limit is 4096, which halves a picture only while both halves
            // stay at 4096 or more.
            int want_w = 4096, want_h = 4096;
            if (answered && wish.max_size_present) {
                want_w = wish.max_width;
                want_h = wish.max_height;
                if (wish.max_width > f.width)
                    f.width = wish.max_width;
                if (wish.max_height > f.height)
                    f.height = wish.max_height;
            } else {
                f.size_present = 0;
            }
            if (answered && wish.max_bit_rate_present) {
                if (wish.max_bit_rate > f.value)
                    f.value = wish.max_bit_rate;
            } else {
                f.value_present = 0;
            }
            if (answered && wish.consumer_count_present)
                count += wish.num_consumers;
            else
                f.count_present = 0;

            videosurface* delivered = nullptr;
            // A size wish of zero in either dimension delivers the full picture unscaled.
            if (answered && wish.max_size_present && (want_w == 0 || want_h == 0)) {
                delivered = videosurface_reference(picture);
            } else {
                int w = 0, h = 0;
                mf_pipe_sink_delivery_size(picture->width, picture->height, alignment, want_w, want_h, &w, &h);
                // At an unchanged size the picture itself is referenced; otherwise
                // videosurface_scale builds the smaller one. A null result from either skips this
                // output.
                delivered = (w == picture->width && h == picture->height)
                                ? videosurface_reference(picture)
                                : videosurface_scale(picture, w, h, static_cast<const char*>(nullptr));
            }
            if (delivered != nullptr) {
                video_output_add_surface(&o->output, delivered);
                // The local hold on delivered is released once video_output_add_surface returns.
                videosurface_destroy(delivered);
            }
        }
        // The consumer count is clamped to 16 bits; for example, 70000 becomes 65535.
        f.count = f.count_present ? uint16_t(count > 0xffff ? 0xffff : count) : 0;
        mf_pipe_backchannel_data_t record;
        mf_pipe_feedback_encode(&f, &record);
        send_backchannel(c, &record);
        // The queued picture is released only after every output has been served.
        videosurface_destroy(picture);
    }
    object->activity = "pipe_sink idle";
}

namespace {

// Being constexpr lets the constinit table below be filled in at compile time, before any dynamic
// initialisation runs.
constexpr mf_object_call_table_t pipe_sink_table()
{
    mf_object_call_table_t t{};
    t.name = "pipe_sink";
    t.priority = 2;
    t.notify_on_run = 1;
    t.notify_min_interval = 1000;
    t.process_message = mf_pipe_sink_process_message;
    t.process_surface = mf_pipe_sink_process_surface;
    t.run = mf_pipe_sink_run;
    t.create = mf_pipe_sink_create;
    t.destroy = mf_pipe_sink_destroy;
    t.get_video_output = mf_pipe_sink_get_output;
    t.media_type = 1;
    return t;
}

} // namespace

constinit const mf_object_call_table_t mf_pipe_sink_call_table = pipe_sink_table();

// Named by the library's link options so that every program linking it takes
// this table rather than the object-type table's stand-in.
extern "C" void mf_pipe_sink_link_anchor() {}
