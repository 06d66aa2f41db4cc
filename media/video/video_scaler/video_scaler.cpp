/*
 * Scales a stream of pictures between one input and one output. Pictures arriving through the
 * input callback are queued as references under the lock, and video_scaler_process drains them
 * oldest first, scales each to the current size and fitting, and passes it to the output. The
 * queue holds up to VIDEO_SCALER_QUEUE_SIZE pictures and drops new ones when it is full. Size,
 * fitting and minimum frame period are fields stored and loaded atomically, so the setters may run
 * on other threads during a pass. When a period is set, pictures that come too soon after the last
 * one sent are discarded.
 */
#include "media/video/video_scaler/video_scaler.h"

#include <cstdio>
#include <cstring>

#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/scale/scale.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Input callback: the context is the scaler registered in video_scaler_create, and the queue
// length that video_scaler_callback returns is not used here.
void add_surface(void* context, videosurface* picture)
{
    video_scaler_callback(static_cast<video_scaler_t*>(context), picture);
}

void connection_change(void*, bool, bool) {}

// The oldest queued picture, or null when there is none or nowhere to send it.
videosurface* take(video_scaler_t* scaler)
{
    zq_lock(&scaler->lock);
    videosurface* picture = nullptr;
    // Nothing is taken while the output has no connection, so pictures wait in the queue; the
    // caller owns the returned reference and must destroy it.
    if (scaler->count > 0 && scaler->output.connected_to != nullptr) {
        picture = scaler->queue[0];
        // Shifts the remaining entries down one place: with 3 queued, entries 1 and 2 move to 0
        // and 1, count becomes 2 and slot 2 is cleared.
        memmove(&scaler->queue[0], &scaler->queue[1], sizeof(scaler->queue[0]) * size_t(scaler->count - 1));
        scaler->queue[--scaler->count] = nullptr;
    }
    zq_unlock(&scaler->lock);
    return picture;
}

} // namespace

video_scaler_t* video_scaler_create(media_block_allocator* block_allocator)
{
    zq_media_assertf(block_allocator != nullptr, "block_allocator!=0");
    auto* scaler = static_cast<video_scaler_t*>(media_block_alloc(block_allocator, sizeof(video_scaler_t), nullptr));
    if (scaler == nullptr)
        return nullptr;
    // Zeroing leaves the queue empty, the frame period at 0 (no thinning), aspect ratio keeping
    // and cropping off, and last_output_time at 0.
    memset(static_cast<void*>(scaler), 0, sizeof(*scaler));
    scaler->allocator = block_allocator;
    // Default output size until video_scaler_set_size is called.
    scaler->width = 352;
    scaler->height = 288;
    zq_lock_init(&scaler->lock, "video_scaler");
    // The input hands each picture to add_surface with this scaler as context.
    video_input_init(&scaler->input, scaler, add_surface, nullptr, connection_change);
    video_output_init(&scaler->output, scaler, nullptr);
    return scaler;
}

void video_scaler_destroy(video_scaler_t* scaler)
{
    if (scaler == nullptr)
        return;
    video_input_destroy(&scaler->input);
    video_output_destroy(&scaler->output);
    // Pictures still queued hold references taken in video_scaler_callback and are released here;
    // the block then goes back to the allocator it came from.
    for (int32_t i = 0; i < scaler->count; i++)
        videosurface_destroy(scaler->queue[i]);
    scaler->count = 0;
    zq_lock_destroy(&scaler->lock);
    media_block_free(scaler->allocator, scaler);
}

// Settings change at any time from the framework's workers while a pass
// runs: each is stored and read whole, and a pass reads each once per picture.
void video_scaler_set_size(video_scaler_t* scaler, int32_t width, int32_t height)
{
    __atomic_store_n(&scaler->width, width, __ATOMIC_RELAXED);
    __atomic_store_n(&scaler->height, height, __ATOMIC_RELAXED);
}

void video_scaler_set_behaviour(video_scaler_t* scaler, bool preserve_aspect_ratio, bool crop)
{
    __atomic_store_n(&scaler->preserve_aspect_ratio, uint8_t(preserve_aspect_ratio ? 1 : 0), __ATOMIC_RELAXED);
    __atomic_store_n(&scaler->crop, uint8_t(crop ? 1 : 0), __ATOMIC_RELAXED);
}

void video_scaler_set_min_frame_period(video_scaler_t* scaler, int32_t period)
{
    __atomic_store_n(&scaler->min_frame_period, period, __ATOMIC_RELAXED);
}

video_input_t* video_scaler_get_input(video_scaler_t* scaler)
{
    return &scaler->input;
}

video_output_t* video_scaler_get_output(video_scaler_t* scaler)
{
    return &scaler->output;
}

// Takes its own reference, so the caller may destroy its picture right after the call. Returns the
// queue length after the call, which is VIDEO_SCALER_QUEUE_SIZE both when the last slot was just
// filled and when the picture was dropped.
uint32_t video_scaler_callback(video_scaler_t* scaler, videosurface* picture)
{
    zq_lock(&scaler->lock);
    if (scaler->count < VIDEO_SCALER_QUEUE_SIZE)
        scaler->queue[scaler->count++] = videosurface_reference(picture);
    else
        printf("video scaler: dropped surface as fifo full\n");
    const uint32_t count = uint32_t(scaler->count);
    zq_unlock(&scaler->lock);
    return count;
}

void video_scaler_process(video_scaler_t* scaler)
{
    // Each picture is taken under the lock and scaled outside it, so callbacks can keep queueing
    // while a picture is being scaled.
    for (videosurface* picture = take(scaler); picture != nullptr; picture = take(scaler)) {
        // A signed difference, so a time stamp that went back is passed on.
        const int32_t d = int32_t(uint32_t(picture->metadata.timestamp - scaler->last_output_time));
        const int32_t period = __atomic_load_n(&scaler->min_frame_period, __ATOMIC_RELAXED);
        // The difference is wrapped to 32 bits. With period 3000 and the last picture sent at 0, a
        // picture at 1500 gives d = 1500 < 2950 and is dropped, while one at 3000 is sent; up to
        // 50 ticks early still passes, and period 0 sends everything.
        if (period == 0 || d <= 0 || d >= period - 50) {
            videosurface* scaled = videosurface_scale(picture, __atomic_load_n(&scaler->width, __ATOMIC_RELAXED),
                                                      __atomic_load_n(&scaler->height, __ATOMIC_RELAXED),
                                                      __atomic_load_n(&scaler->preserve_aspect_ratio, __ATOMIC_RELAXED) != 0,
                                                      __atomic_load_n(&scaler->crop, __ATOMIC_RELAXED) != 0);
            if (scaled != nullptr) {
                // The scaled picture may be the source itself or a cached
                // version other consumers hold: set the period on our own record.
                if (period != 0) {
                    // May give back a different picture; when it gives null, nothing is sent for
                    // this picture.
                    scaled = videosurface_make_metadata_mutable(scaled);
                    if (scaled != nullptr)
                        scaled->metadata.frame_duration = uint32_t(period);
                }
            }
            if (scaled != nullptr) {
                videosurface_propagate_latency_tracer(picture, scaled);
                video_output_add_surface(&scaler->output, scaled);
                // The period is measured from the last picture sent, since dropped pictures never
                // reach this line.
                scaler->last_output_time = picture->metadata.timestamp;
                // Releases the reference from scaling once the output has been given the picture.
                videosurface_destroy(scaled);
            }
        }
        // Releases the queue's reference from video_scaler_callback, whether or not the picture
        // was sent.
        videosurface_destroy(picture);
    }
}
