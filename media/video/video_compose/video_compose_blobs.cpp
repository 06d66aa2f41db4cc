// Overlay blobs: pictures drawn over a pane's picture or over the whole
// output, keyed by slot, with animated position and opacity.
#include <cstring>
#include <new>

#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/include/media_marker.h"
#include "media/video/video_compose/video_compose_internal.h"

using namespace video_compose_detail;

namespace {

// Chooses among three blob lists: LIST_INPUT and LIST_PANE are lists held by the pane at the given
// index, and LIST_WHOLE is the single list held by the compositor.
enum blob_list_kind
{
    LIST_INPUT,
    LIST_PANE,
    LIST_WHOLE,
};

// Returns the address of the list head rather than the head itself, so callers can push or unlink
// through it. For LIST_WHOLE the index is never looked at; for the pane kinds a missing pane gives
// null.
blob_overlay_data_t** find_list(video_compose_t* c, int index, blob_list_kind kind)
{
    if (kind == LIST_WHOLE)
        return &c->blobs;
    compose_pane_t* p = compose_find_pane(c, index);
    if (p == nullptr)
        return nullptr;
    return kind == LIST_INPUT ? &p->input_blobs : &p->pane_blobs;
}

// Walks the singly linked list linearly, checking each visited node's marker, and returns the
// first blob with the slot or null. Slots stay unique within a list because set_blob reuses an
// existing blob before it allocates a new one.
blob_overlay_data_t* find_blob(blob_overlay_data_t* list, uint64_t slot)
{
    for (blob_overlay_data_t* b = list; b != nullptr; b = b->next) {
        media_marker_check(&b->marker, "none");
        if (b->slot == slot)
            return b;
    }
    return nullptr;
}

// Overwrites the properties each set call supplies. Positions go to the controls multiplied by 256
// (x = 10 becomes 2560) and opacity is reset to 255. z and the reference size are narrowed to
// int16_t, and blink_ms is multiplied by 90, so 500 becomes 45000.
void fill(blob_overlay_data_t* b, int x, int y, int z, int w, int h, uint64_t handle, uint32_t blink_ms)
{
    b->x_control.update(x * 256);
    b->y_control.update(y * 256);
    b->alpha_control.update(255);
    b->z = int16_t(z);
    b->reference_width = int16_t(w);
    b->reference_height = int16_t(h);
    b->handle = handle;
    b->blink_period = blink_ms * 90;
    b->miss_count = 0;
}

// Creates the blob on the first use of a slot and otherwise updates it in place, so setting a slot
// twice keeps one blob. A missing pane or a non-positive reference width or height is refused
// before anything is allocated.
bool set_blob(video_compose_t* c, int index, blob_list_kind kind, uint64_t slot, int x, int y, int z, int w, int h,
              uint64_t handle, uint32_t blink_ms)
{
    if (c == nullptr)
        return false;
    check(c);
    blob_overlay_data_t** list = find_list(c, index, kind);
    if (list == nullptr) {
        refuse(c, "a blob of a missing pane", index);
        return false;
    }
    if (w <= 0 || h <= 0) {
        refuse(c, "a blob without a reference frame", index);
        return false;
    }
    blob_overlay_data_t* b = find_blob(*list, slot);
    if (b == nullptr) {
        void* mem = media_block_alloc(c->allocator, sizeof(blob_overlay_data_t), nullptr);
        zq_media_assertf(mem != nullptr, "blob!=0");
        // The block is raw memory: it is zeroed, then the three controls are built in it with
        // placement new, which free_blob matches with explicit destructor calls.
        memset(mem, 0, sizeof(blob_overlay_data_t));
        b = static_cast<blob_overlay_data_t*>(mem);
        new (&b->x_control) animation::control_t(0);
        new (&b->y_control) animation::control_t(0);
        new (&b->alpha_control) animation::control_t(255);
        b->slot = slot;
        media_marker_init(&b->marker);
        // New blobs are pushed at the head, so a list runs from the newest slot to the oldest.
        b->next = *list;
        *list = b;
    }
    fill(b, x, y, z, w, h, handle, blink_ms);
    return true;
}

// Starts or queues an animation on one blob property: variable 0 drives x, 1 drives y and 4 drives
// opacity, and every other value, including 2 and 3, is refused. append is handed to the control,
// and a false result from it is refused too.
bool animate_blob(video_compose_t* c, int index, blob_list_kind kind, uint64_t slot, int variable, bool append,
                  const animation::description_t& d)
{
    if (c == nullptr)
        return false;
    check(c);
    blob_overlay_data_t** list = find_list(c, index, kind);
    if (list == nullptr) {
        refuse(c, "animating a blob of a missing pane", index);
        return false;
    }
    blob_overlay_data_t* b = find_blob(*list, slot);
    if (b == nullptr) {
        refuse(c, "animating a missing blob", index);
        return false;
    }
    animation::control_t* control = variable == 0   ? &b->x_control
                                    : variable == 1 ? &b->y_control
                                    : variable == 4 ? &b->alpha_control
                                                    : nullptr;
    if (control == nullptr) {
        refuse(c, "animating a blob's width, height or an unknown variable", index);
        return false;
    }
    if (!control->update(d, append)) {
        refuse(c, "a blob animation the animator cannot play or queue", index);
        return false;
    }
    return true;
}

// The caller must already have unlinked the blob. The marker is set dead, the controls are
// destroyed by hand because they were built with placement new, and the block goes back to the
// compositor's allocator.
void free_blob(video_compose_t* c, blob_overlay_data_t* b)
{
    b->marker = MEDIA_MARKER_DEAD;
    b->x_control.~control_t();
    b->y_control.~control_t();
    b->alpha_control.~control_t();
    media_block_free(c->allocator, b);
}

// Walks pointer-to-pointer so the head and inner nodes unlink the same way. Removing a slot that
// is not present still returns true; false comes only from a null compositor or a missing pane.
bool remove_blob(video_compose_t* c, int index, blob_list_kind kind, uint64_t slot)
{
    if (c == nullptr)
        return false;
    check(c);
    blob_overlay_data_t** list = find_list(c, index, kind);
    if (list == nullptr) {
        refuse(c, "removing a blob of a missing pane", index);
        return false;
    }
    for (blob_overlay_data_t** at = list; *at != nullptr; at = &(*at)->next) {
        media_marker_check(&(*at)->marker, "none");
        if ((*at)->slot == slot) {
            blob_overlay_data_t* b = *at;
            *at = b->next;
            free_blob(c, b);
            return true;
        }
    }
    return true;
}

} // namespace

namespace video_compose_detail {

// Frees the blobs front to back and leaves the head null, so the list is empty afterwards.
void free_blobs(video_compose_t* c, blob_overlay_data_t** list)
{
    while (*list != nullptr) {
        blob_overlay_data_t* b = *list;
        media_marker_check(&b->marker, "none");
        *list = b->next;
        free_blob(c, b);
    }
}

// True as soon as any blob has a nonzero direction on its x, y or opacity control; an empty list
// gives false.
bool blobs_animated(blob_overlay_data_t* list)
{
    for (blob_overlay_data_t* b = list; b != nullptr; b = b->next)
        if (b->x_control.direction != 0 || b->y_control.direction != 0 || b->alpha_control.direction != 0)
            return true;
    return false;
}

} // namespace video_compose_detail

// The public entry points differ only in list kind. For the whole-output variants the index
// reaches only the refusal messages.
bool compose_set_pane_input_overlay_blob(video_compose_t* c, int index, uint64_t slot, int x, int y, int z, int w,
                                         int h, uint64_t handle, uint32_t blink_ms)
{
    return set_blob(c, index, LIST_INPUT, slot, x, y, z, w, h, handle, blink_ms);
}

bool compose_set_pane_overlay_blob(video_compose_t* c, int index, uint64_t slot, int x, int y, int z, int w, int h,
                                   uint64_t handle, uint32_t blink_ms)
{
    return set_blob(c, index, LIST_PANE, slot, x, y, z, w, h, handle, blink_ms);
}

bool compose_set_overlay_blob(video_compose_t* c, int index, uint64_t slot, int x, int y, int z, int w, int h,
                              uint64_t handle, uint32_t blink_ms)
{
    return set_blob(c, index, LIST_WHOLE, slot, x, y, z, w, h, handle, blink_ms);
}

bool compose_set_pane_input_overlay_blob_animation(video_compose_t* c, int index, uint64_t slot, int variable,
                                                   bool append, const animation::description_t& d)
{
    return animate_blob(c, index, LIST_INPUT, slot, variable, append, d);
}

bool compose_set_pane_overlay_blob_animation(video_compose_t* c, int index, uint64_t slot, int variable, bool append,
                                             const animation::description_t& d)
{
    return animate_blob(c, index, LIST_PANE, slot, variable, append, d);
}

bool compose_set_overlay_blob_animation(video_compose_t* c, int index, uint64_t slot, int variable, bool append,
                                        const animation::description_t& d)
{
    return animate_blob(c, index, LIST_WHOLE, slot, variable, append, d);
}

bool compose_remove_pane_input_overlay_blob(video_compose_t* c, int index, uint64_t slot)
{
    return remove_blob(c, index, LIST_INPUT, slot);
}

bool compose_remove_pane_overlay_blob(video_compose_t* c, int index, uint64_t slot)
{
    return remove_blob(c, index, LIST_PANE, slot);
}

bool compose_remove_overlay_blob(video_compose_t* c, int index, uint64_t slot)
{
    return remove_blob(c, index, LIST_WHOLE, slot);
}
