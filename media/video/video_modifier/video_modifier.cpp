/*
 * Queues pictures from producers and later, in a separate pass, runs each through four transform
 * slots and hands the result to every connected output. The input's add calls the callback, which
 * puts a reference into an eight-entry FIFO under the lock, but only while at least one output
 * node exists, and returns the room left. process drains the FIFO oldest first through take,
 * run_chain and deliver. It stops when the queue is empty, no output exists, or 2000 ms have
 * passed since the pass began, and drops what remains. Slot types are stored under the lock with
 * relaxed atomics and read without it, so a change takes effect from that slot's next read.
 */
#include "media/video/video_modifier/video_modifier.h"

#include <cstdio>
#include <cstring>

#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/scale/scale.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Marks the list head; it lies outside the 16-bit range, so no real output index can equal it.
constexpr uint32_t SENTINEL_INDEX = 0xFFFFFFFFu;

void add_surface(void* context, videosurface* picture)
{
    video_modifier_callback(static_cast<video_modifier_t*>(context), picture);
}

void connection_change(void*, bool, bool) {}

// The oldest queued picture; false when the pass must stop (nothing queued,
// no output, or the time is up). The lock is held on a false return.
bool take(video_modifier_t* m, uint64_t start, videosurface** picture)
{
    zq_lock(&m->lock);
    // The limit is measured from the start of the whole pass, not from each picture.
    if (m->count == 0 || m->outputs.next == nullptr || zq_millisecond_clock() - start > VIDEO_MODIFIER_PASS_LIMIT_MS)
        return false;
    *picture = m->queue[0];
    // The shift keeps the queue oldest first. With count 3, entries 1 and 2 move to 0 and 1, entry
    // 2 is cleared, and count becomes 2.
    memmove(&m->queue[0], &m->queue[1], sizeof(m->queue[0]) * size_t(m->count - 1));
    m->queue[--m->count] = nullptr;
    zq_unlock(&m->lock);
    return true;
}

// Runs the picture through the four slots; a new reference.
videosurface* run_chain(video_modifier_t* m, videosurface* picture)
{
    // The chain starts with its own reference, so the caller can release the result and the queued
    // picture separately.
    videosurface* current = videosurface_reference(picture);
    for (int slot = 0; slot < VIDEO_MODIFIER_SLOTS; slot++) {
        // Read without the lock: a slot changed meanwhile applies from its next read.
        const video_modifier_transform_fn fn =
            video_modifier_find_transform(__atomic_load_n(&m->transforms[slot].type, __ATOMIC_RELAXED));
        if (fn == nullptr)
            continue;
        videosurface* converted = videosurface_convert(current, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
        // Each transform gets a 4:2:0 conversion of the current picture. If the conversion or the
        // transform yields null, current is kept and the chain goes on with the next slot.
        videosurface* result = converted != nullptr ? fn(m, converted) : nullptr;
        if (converted != nullptr)
            videosurface_destroy(converted);
        if (result != nullptr) {
            videosurface_destroy(current);
            current = result;
        }
    }
    return current;
}

// Hands the picture to every connected output, scaled for a consumer that
// asks for another size in both dimensions. Consumers take their own
// references, so each scaled copy is released once delivered.
void deliver(video_modifier_t* m, videosurface* current)
{
    for (video_modifier_output_node* node = m->outputs.next; node != nullptr; node = node->next) {
        video_output_t* out = &node->output;
        if (out->connected_to == nullptr || out->consumer_add_surface == nullptr)
            continue;
        videosurface* scaled = nullptr;
        if (out->consumer_get_backchannel != nullptr) {
            video_backchannel_data_t data;
            // Zeroed first, so a consumer that fills nothing reads as no size present and not
            // unscaled.
            memset(static_cast<void*>(&data), 0, sizeof(data));
            out->consumer_get_backchannel(out->consumer_context, &data);
            const int w = data.max_size_present ? data.max_width : current->width;
            const int h = data.max_size_present ? data.max_height : current->height;
            // Both dimensions must differ. For a 1280x720 picture, a request for 640x360 is scaled
            // but 1280x360 is not. If scaling returns null, the unscaled picture is delivered
            // instead.
            if (!data.unscaled && w != current->width && h != current->height)
                scaled = videosurface_scale(current, w, h, static_cast<const char*>(nullptr));
        }
        out->consumer_add_surface(out->consumer_context, scaled != nullptr ? scaled : current);
        if (scaled != nullptr)
            videosurface_destroy(scaled);
    }
}

} // namespace

video_modifier_t* video_modifier_create(media_environment* environment, const char* name)
{
    // A null environment is filled in here. If the allocation fails, create returns null.
    ensure_media_environment(&environment);
    zq_media_assertf(environment->block_allocator != nullptr, "media_environment->block_allocator != nullptr");
    auto* m = static_cast<video_modifier_t*>(
        media_block_alloc(environment->block_allocator, sizeof(video_modifier_t), nullptr));
    if (m == nullptr)
        return nullptr;
    // Zeroing gives count 0, no outputs and NULL in every slot, so create succeeds on any slot.
    memset(static_cast<void*>(m), 0, sizeof(*m));
    if (name != nullptr)
        snprintf(m->name, sizeof(m->name), "%s", name);
    m->environment = environment;
    m->allocator = environment->block_allocator;
    m->outputs.index = SENTINEL_INDEX;
    zq_lock_init(&m->lock, "video_modifier");
    // The input offers no back-channel; each picture it receives goes to the callback.
    video_input_init(&m->input, m, add_surface, nullptr, connection_change);
    return m;
}

void video_modifier_destroy(video_modifier_t* m)
{
    if (m == nullptr)
        return;
    video_input_destroy(&m->input);
    for (video_modifier_output_node* node = m->outputs.next; node != nullptr;) {
        video_modifier_output_node* next = node->next;
        video_output_destroy(&node->output);
        media_block_free(m->allocator, node);
        node = next;
    }
    m->outputs.next = nullptr;
    // References still in the queue are released only after the outputs are freed.
    for (int32_t i = 0; i < m->count; i++)
        videosurface_destroy(m->queue[i]);
    m->count = 0;
    zq_lock_destroy(&m->lock);
    media_block_free(m->allocator, m);
}

video_input_t* video_modifier_get_input(video_modifier_t* m)
{
    return m != nullptr ? &m->input : nullptr;
}

video_output_t* video_modifier_get_output(video_modifier_t* m, uint16_t index)
{
    if (m == nullptr)
        return nullptr;
    // An existing index returns its node. Otherwise a node is created and put right behind the
    // head, so deliver visits the newest outputs first.
    for (video_modifier_output_node* node = m->outputs.next; node != nullptr; node = node->next)
        if (node->index == index)
            return &node->output;
    auto* c = static_cast<video_modifier_output_node*>(
        media_block_alloc(m->allocator, sizeof(video_modifier_output_node), nullptr));
    zq_media_assertf(c != nullptr, "c != 0");
    memset(static_cast<void*>(c), 0, sizeof(*c));
    c->index = index;
    video_output_init(&c->output, m, nullptr);
    // Linked under the lock: the input's add reads whether any output exists.
    zq_lock(&m->lock);
    c->next = m->outputs.next;
    m->outputs.next = c;
    zq_unlock(&m->lock);
    return &c->output;
}

bool video_modifier_transform_create(video_modifier_t* m, uint32_t slot, video_modifier_type_t type,
                                     bool force_software)
{
    if (m == nullptr)
        return false;
    // create checks the range under the lock, while destroy and configure check it before taking
    // the lock.
    zq_lock(&m->lock);
    bool ok = false;
    if (slot >= VIDEO_MODIFIER_SLOTS) {
        printf("Error: create index out of range %u\n", slot);
    } else if (m->transforms[slot].type != VIDEO_MODIFIER_TYPE_NULL) {
        printf("Error: create already configured %u:%u\n", slot, uint32_t(m->transforms[slot].type));
    } else {
        // The store is atomic because run_chain reads slot types without the lock.
        __atomic_store_n(&m->transforms[slot].type, type, __ATOMIC_RELAXED);
        m->transforms[slot].force_software = force_software ? 1 : 0;
        ok = true;
    }
    zq_unlock(&m->lock);
    return ok;
}

bool video_modifier_transform_destroy(video_modifier_t* m, uint32_t slot)
{
    if (m == nullptr)
        return false;
    if (slot >= VIDEO_MODIFIER_SLOTS) {
        printf("Error: destroy out of range %u\n", slot);
        return false;
    }
    zq_lock(&m->lock);
    __atomic_store_n(&m->transforms[slot].type, VIDEO_MODIFIER_TYPE_NULL, __ATOMIC_RELAXED);
    zq_unlock(&m->lock);
    return true;
}

bool video_modifier_transform_configure(video_modifier_t* m, uint32_t slot, video_modifier_type_t type,
                                        bool force_software)
{
    if (m == nullptr)
        return false;
    if (slot >= VIDEO_MODIFIER_SLOTS) {
        printf("Error: configure out of range %u\n", slot);
        return false;
    }
    zq_lock(&m->lock);
    __atomic_store_n(&m->transforms[slot].type, type, __ATOMIC_RELAXED);
    m->transforms[slot].force_software = force_software ? 1 : 0;
    zq_unlock(&m->lock);
    return true;
}

uint32_t video_modifier_callback(video_modifier_t* m, videosurface* picture)
{
    zq_lock(&m->lock);
    // With no output node the picture is not queued, and the room still returned is the full 8.
    // When the queue is full the picture is dropped and the room returned is 0.
    if (m->outputs.next != nullptr) {
        if (m->count < VIDEO_MODIFIER_QUEUE_SIZE)
            m->queue[m->count++] = videosurface_reference(picture);
        else
            printf("video modifier: %s dropped surface as fifo full for %p\n", m->name, static_cast<void*>(m));
    }
    const uint32_t room = uint32_t(VIDEO_MODIFIER_QUEUE_SIZE - m->count);
    zq_unlock(&m->lock);
    return room;
}

void video_modifier_process(video_modifier_t* m)
{
    if (m == nullptr)
        return;
    // The time is read once, so every take measures against the start of the same pass.
    const uint64_t start = zq_millisecond_clock();
    videosurface* picture = nullptr;
    while (take(m, start, &picture)) {
        if (picture == nullptr) {
            // The pictures behind a null entry wait for the next pass.
            return;
        }
        videosurface* current = run_chain(m, picture);
        deliver(m, current);
        // Releases the chain's reference first, then the reference the queue held.
        videosurface_destroy(current);
        videosurface_destroy(picture);
    }
    // take() returned with the lock held.
    if (zq_millisecond_clock() - start > VIDEO_MODIFIER_PASS_LIMIT_MS)
        printf("error, too slow at processing surfaces, dropping the rest\n");
    // The lock is held here. Whatever is still queued, because time ran out or no output exists,
    // is released so the queue ends the pass empty.
    for (int32_t i = 0; i < m->count; i++)
        videosurface_destroy(m->queue[i]);
    m->count = 0;
    zq_unlock(&m->lock);
}

videosurface* video_modifier_apply_transform(video_modifier_t* m, videosurface* picture, video_modifier_type_t type,
                                             bool)
{
    // Outside the chain a type without a transform gives null instead of passing the picture
    // through. Once a transform is found, the caller's reference to the picture is released, even
    // if the result is null.
    const video_modifier_transform_fn fn = video_modifier_find_transform(type);
    if (fn == nullptr || picture == nullptr)
        return nullptr;
    videosurface* converted = videosurface_convert(picture, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    videosurface* result = converted != nullptr ? fn(m, converted) : nullptr;
    if (converted != nullptr)
        videosurface_destroy(converted);
    videosurface_destroy(picture);
    return result;
}
