// The "video_file" object: context, outputs and the paced periodic run.
// Its control messages are in mf_video_file_apply.cpp.
#include "media/media_framework/video_file/mf_video_file.h"

#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/video/scale/scale.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Periods are in ticks of a 90 000 per second clock; an object with no file or no usable frame
// rate is run again after kIdleTicks, about 33 ms.
constexpr uint64_t kIdleTicks = 3003;
constexpr uint64_t kTicksPerSecond = 90000;
constexpr uint32_t kResyncTicks = 10000;
// Without burst output a run sends at most three pictures and so can catch up at most three
// periods; with it up to 128 are sent whatever the schedule.
constexpr int32_t kFramesPerRun = 3;
constexpr int32_t kBurstFrames = 128;
constexpr uint32_t kDefaultLimit = 100000;

mf_video_file_context_t* context_of(mf_object_t* object)
{
    return static_cast<mf_video_file_context_t*>(object->state);
}

// The largest halving of the picture that still covers width x height,
// for an output shared by several consumers.
videosurface* halved_for(videosurface* picture, uint32_t width, uint32_t height)
{
    const int a = videosurface_get_position_alignment_factor(picture);
    // Halves both sides, each rounded down to a multiple of the surface's alignment, while both
    // halves still reach the asked size. 1280x720, alignment 2, asked 300x200: 640x360 passes,
    // 320x180 is below 200 tall, so 640x360 is scaled to; if even one halving is too small, the
    // full size is kept.
    int w = picture->width, h = picture->height;
    for (;;) {
        const int hw = (w / 2) / a * a, hh = (h / 2) / a * a;
        if (hw < int(width) || hh < int(height))
            break;
        w = hw;
        h = hh;
    }
    return videosurface_scale(picture, w, h, static_cast<const char*>(nullptr));
}

// What one output gets, with the consumer's size and rate hints applied;
// picture may be replaced by a scaled one (the caller's reference moves).
void deliver(mf_video_file_context_t* c, mf_object_t* object, video_output_t* out, videosurface** picture)
{
    video_backchannel_data_t hint;
    if (video_output_get_backchannel(out, &hint)) {
        // Without a count the consumers are taken as 100, which picks the halving path below.
        const uint32_t consumers = hint.consumer_count_present ? hint.num_consumers : 100;
        // The hints are only traced, and only when they change.
        if (hint.max_bit_rate_present && hint.max_bit_rate != c->last_bit_rate_hint) {
            c->last_bit_rate_hint = hint.max_bit_rate;
            if (c->trace.fn != nullptr)
                c->trace.fn(c->trace.context1, c->trace.context2, "[%s] bitrate hint %d", object->tag,
                            int(hint.max_bit_rate));
        }
        if (hint.max_size_present) {
            if (hint.max_width != c->last_size_hint_width || hint.max_height != c->last_size_hint_height) {
                c->last_size_hint_width = hint.max_width;
                c->last_size_hint_height = hint.max_height;
                if (c->trace.fn != nullptr)
                    c->trace.fn(c->trace.context1, c->trace.context2, "[%s] size hint %dx%d", object->tag,
                                int(hint.max_width), int(hint.max_height));
            }
            videosurface* source = *picture;
            videosurface* scaled;
            // A 0 in either size means no limit and the picture is passed on with a new reference;
            // a single consumer gets a fit within the size that keeps the aspect ratio, several
            // consumers get a halving.
            if (hint.max_width == 0 || hint.max_height == 0)
                scaled = videosurface_reference(source);
            else if (consumers <= 1)
                scaled = videosurface_scale_approx_preserve_aspect_ratio(source, hint.max_width, hint.max_height, true);
            else
                scaled = halved_for(source, hint.max_width, hint.max_height);
            if (scaled != nullptr && scaled != source) {
                // The copy's metadata is made mutable to record the size before scaling; a null
                // result leaves this output without a picture.
                scaled = videosurface_make_metadata_mutable(scaled);
                if (scaled != nullptr) {
                    scaled->metadata.original_width = uint16_t(source->width);
                    scaled->metadata.original_height = uint16_t(source->height);
                }
            }
            if (scaled == nullptr)
                return;  // nothing for this output when the scaler fails
            // The caller's reference moves to the scaled picture, so later outputs in the caller's
            // loop start from it and the caller destroys it.
            videosurface_destroy(source);
            *picture = scaled;
        }
    }
    video_output_add_surface(out, *picture);
}

} // namespace

int32_t mf_video_file_frame_index(uint32_t frame_count, uint32_t limit_frames, bool reflection)
{
    if (limit_frames == 0)
        return -1;
    if (!reflection)
        return int32_t(frame_count % limit_frames);
    const uint64_t cycle = 2 * uint64_t(limit_frames) - 1;
    const uint64_t r = frame_count % cycle;
    return int32_t(r < limit_frames ? r : 2 * uint64_t(limit_frames) - 2 - r);
}

void mf_video_file_create(mf_global_context* ctx, mf_object_t* object)
{
    // The zeroed context has no file, so periodic runs idle until one is set; frame numbers are
    // drawn and playback loops by default.
    auto* c = static_cast<mf_video_file_context_t*>(
        mf_malloc(ctx, sizeof(mf_video_file_context_t), "mf_malloc unspecified"));
    if (c == nullptr) {
        // object->state is not set, and every other entry point returns early on a null context.
        mf_errorf(ctx, object->handle, "video_file: no memory for the object, create refused");
        return;
    }
    memset(static_cast<void*>(c), 0, sizeof(*c));
    c->block_allocator = mf_get_media_block_allocator(ctx);
    c->limit_frames = kDefaultLimit;
    c->write_frame_numbers = true;
    c->loop = true;
    object->state = c;
}

void mf_video_file_destroy(mf_global_context* ctx, mf_object_t* object)
{
    mf_video_file_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    // The engine has disconnected every output first.
    while (c->outputs != nullptr) {
        mf_video_file_output_t* o = c->outputs;
        c->outputs = o->next;
        ZQ_FATAL_ASSERT(o->output.connected_to == nullptr);
        video_output_destroy(&o->output);
        // Each output goes back to the block allocator it came from.
        media_block_free(c->block_allocator, o);
    }
    if (c->file != nullptr)
        videofile_close(c->file);
    mf_free(ctx, c);
    object->state = nullptr;
}

video_output_t* mf_video_file_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index)
{
    mf_video_file_context_t* c = context_of(object);
    if (c == nullptr)
        return nullptr;
    // An existing output with that index is returned; a new one is put at the head, so periodic
    // runs serve the newest output first.
    for (mf_video_file_output_t* o = c->outputs; o != nullptr; o = o->next)
        if (o->index == index)
            return &o->output;
    auto* o = static_cast<mf_video_file_output_t*>(
        media_block_alloc(c->block_allocator, sizeof(mf_video_file_output_t), nullptr));
    if (o == nullptr) {
        mf_errorf(ctx, object->handle, "video_file: no memory for output %u", unsigned(index));
        return nullptr;
    }
    memset(static_cast<void*>(o), 0, sizeof(*o));
    o->index = index;
    video_output_init(&o->output, c, nullptr);
    o->next = c->outputs;
    c->outputs = o;
    return &o->output;
}

uint64_t mf_video_file_periodic_run(mf_global_context*, mf_object_t* object, uint64_t due)
{
    mf_video_file_context_t* c = context_of(object);
    if (c == nullptr || c->file == nullptr)
        return kIdleTicks;
    const float rate = videofile_framerate(c->file);
    if (!(rate > 0.0f))
        return kIdleTicks;
    // 29.97 fps gives 90000 / 29.97 = 3003 ticks, 30 fps gives 3000; a rate too high for one tick
    // idles.
    const uint64_t period = uint64_t(double(kTicksPerSecond) / double(rate));
    if (period == 0)
        return kIdleTicks;

    c->sub_run_count++;
    // With periods longer than a second the frame work happens only on the run where the count
    // reaches the divider; a divider of 0 lets every run through.
    if (c->sub_run_count >= c->sub_run_divider) {
        c->sub_run_count = 0;
        // The difference is taken modulo 2^32, so a due time that is before next_frame_time also
        // counts as far off. Resetting to one period back sends two pictures: the first moves
        // next_frame_time to due, the second to due + period.
        if (uint32_t(due - c->next_frame_time) > kResyncTicks)
            c->next_frame_time = due - period;
        // Consumers cannot be asked how many pictures they take: a burst is capped.
        const int32_t most = c->burst_output ? kBurstFrames : kFramesPerRun;
        for (int32_t i = 0; i < most; i++) {
            // With looping the count keeps rising and the index wraps; without it playback stops
            // after limit_frames pictures.
            if (!c->loop && c->frame_count >= c->limit_frames)
                break;
            if (!c->burst_output && due < c->next_frame_time)
                break;
            const int32_t index = mf_video_file_frame_index(c->frame_count, c->limit_frames, c->reflection);
            if (index < 0)
                break;  // a limit of 0 plays nothing
            // The slot and count advance even when the file gives no picture, so a missing frame
            // keeps its place in time.
            c->next_frame_time += period;
            videosurface* picture = videofile_get_frame(c->file, index);
            if (picture != nullptr && c->write_frame_numbers)
                videosurface_write_number(picture, int(c->frame_count));
            c->frame_count++;
            if (picture == nullptr)
                continue;
            // Only connected outputs are served, each from the picture as the previous deliver
            // left it.
            for (mf_video_file_output_t* o = c->outputs; o != nullptr && picture != nullptr; o = o->next)
                if (o->output.connected_to != nullptr)
                    deliver(c, object, &o->output, &picture);
            videosurface_destroy(picture);
        }
    }

    if (period > kTicksPerSecond) {
        // 0.25 fps: period 360000 ticks, divider (360000 + 90000) / 90000 = 5, runs every 72000
        // ticks, so a picture every fifth run and no run more than a second apart.
        c->sub_run_divider = int32_t((period + kTicksPerSecond) / kTicksPerSecond);
        return period / uint64_t(c->sub_run_divider);
    }
    c->sub_run_count = 0;
    c->sub_run_divider = 0;
    return period;
}

namespace {

constexpr mf_object_call_table_t video_file_table()
{
    // constinit below makes the compiler reject the table unless it is constant-initialized, so it
    // is filled before any dynamic initializer runs.
    mf_object_call_table_t t{};
    t.name = "video_file";
    t.priority = 2;
    t.notify_on_run = 1;
    t.notify_min_interval = 1000;
    t.process_message = mf_video_file_process_message;
    t.periodic_run = mf_video_file_periodic_run;
    t.create = mf_video_file_create;
    t.destroy = mf_video_file_destroy;
    t.get_video_output = mf_video_file_get_output;
    t.media_type = 1;
    return t;
}

} // namespace

constinit const mf_object_call_table_t mf_video_file_call_table = video_file_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_video_file_link_anchor() {}
