/*
 * Manages reference-counted layout records that all come from one shared block allocator, which
 * layout_init creates exactly once even when several threads call it together. A record is a
 * header followed by a pane array sized when it is created, and copying makes a new record sized
 * to the panes in use. The hash and the classification each pack chosen fields little-endian into
 * a byte image and hash it, turning 0 into 1 so that a computed value never reads as "not
 * computed". Dumping writes text into a caller's buffer, and passthrough conversion cuts a layout
 * down to one full-frame pane.
 */
#include "media/video/layout/layout.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/include/media_marker.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"

namespace {

// g_started is claimed by the single caller that builds the store; g_ready is stored with release
// after g_store is set, so a caller that sees g_ready with acquire also sees g_store.
std::atomic<int> g_started{0};
std::atomic<int> g_ready{0};
media_block_allocator* g_store = nullptr;

// Header plus max_panes entries of the trailing pane array; 0 panes gives the header alone.
size_t record_size(int max_panes)
{
    return sizeof(layout_info_t) + sizeof(layout_pane_t) * size_t(max_panes);
}

// Little-endian whatever the host's byte order, so the hashed images come out the same on every
// host.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t* p, uint32_t v)
{
    put16(p, uint16_t(v));
    put16(p + 2, uint16_t(v >> 16));
}

void check(const layout_info_t* li)
{
    media_marker_check(&li->marker, "none");
}

} // namespace

// After the fast check, compare_exchange lets exactly one caller build the allocator; the others
// sleep in 1 ms steps until it publishes g_ready. Only that caller's allocator argument is used,
// and later calls ignore theirs.
void layout_init(MemoryAllocator* allocator)
{
    if (g_ready.load(std::memory_order_acquire))
        return;
    int expected = 0;
    if (g_started.compare_exchange_strong(expected, 1)) {
        zq_media_get_default_media_environment();
        if (allocator == nullptr)
            allocator = zq_media_get_default_allocator();
        g_store = media_block_allocator_create(allocator, "layout_info", 8, 32768, 0, false);
        media_environment_register_block_allocator(nullptr, g_store);
        g_ready.store(1, std::memory_order_release);
        return;
    }
    while (!g_ready.load(std::memory_order_acquire))
        zq_sleep(1);
}

layout_info_t* layout_info_create(int max_panes)
{
    // The unsigned cast also rejects negative counts: -1 becomes 4294967295, which is above
    // LAYOUT_MAX_PANES, while 0 passes.
    if (uint32_t(max_panes) > LAYOUT_MAX_PANES) {
        printf("layout_info_create: bad max_panes %d\n", max_panes);
        return nullptr;
    }
    layout_init(nullptr);
    const size_t bytes = record_size(max_panes);
    layout_info_t* li = static_cast<layout_info_t*>(media_block_alloc(g_store, uint32_t(bytes), nullptr));
    if (li == nullptr)
        return nullptr;
    // Zeroing the whole record leaves hash at 0 (not computed) and every pane cleared.
    memset(li, 0, bytes);
    li->reference_count = 1;
    li->max_panes = uint8_t(max_panes);
    li->preferred_tx_version = 4;
    media_marker_init(&li->marker);
    return li;
}

namespace {

// A new record of capacity li->num_panes holding li's header and panes.
layout_info_t* duplicate(layout_info_t* li)
{
    // The copy's capacity is li->num_panes, so it has no spare room. The memcpy overwrites the
    // copy's whole header, so capacity, reference count and marker are saved and put back; only
    // num_panes panes are copied, which is exactly the copy's size.
    layout_info_t* copy = layout_info_create(li->num_panes);
    if (copy == nullptr)
        return nullptr;
    const uint8_t capacity = copy->max_panes;
    const uint32_t marker = copy->marker;
    memcpy(copy, li, record_size(li->num_panes));
    copy->max_panes = capacity;
    copy->reference_count = 1;
    copy->marker = marker;
    return copy;
}

} // namespace

layout_info_t* layout_info_copy(layout_info_t* li)
{
    if (li == nullptr)
        return nullptr;
    check(li);
    return duplicate(li);
}

layout_info_t* layout_info_reference(layout_info_t* li)
{
    if (li == nullptr)
        return nullptr;
    check(li);
    // fetch_add returns the count before the increment; a count of 0 or below means the record was
    // already released, which is fatal.
    const int32_t prev = __atomic_fetch_add(&li->reference_count, 1, __ATOMIC_ACQ_REL);
    ZQ_FATAL_ASSERT(prev>0);
    return li;
}

void layout_info_destroy(layout_info_t* li)
{
    check(li);
    // Only the caller whose decrement takes the count from 1 to 0 frees the record; every other
    // caller just returns.
    const int32_t prev = __atomic_fetch_sub(&li->reference_count, 1, __ATOMIC_ACQ_REL);
    ZQ_FATAL_ASSERT(prev>0);
    if (prev != 1)
        return;
    media_marker_destroy(&li->marker, "none");
    media_block_free(g_store, li);
}

uint32_t layout_info_compute_hash(const layout_info_t* li)
{
    // Sized for the most panes: a 16-byte header plus 36 bytes per pane, so 16 + 36 * 128 = 4624
    // bytes. Only 16 + 36 * n bytes are hashed. Header bytes 14 and 15 stay zero, and the
    // reference count, marker, versions, max_panes and hash are left out, so a copy hashes the
    // same as its source.
    uint32_t image[(16 + 36 * LAYOUT_MAX_PANES) / 4];
    uint8_t* b = reinterpret_cast<uint8_t*>(image);
    const int n = li->num_panes;
    memset(b, 0, 16);
    b[0] = li->flags;
    b[1] = li->num_panes;
    put16(b + 2, li->size_hint_w);
    put16(b + 4, li->size_hint_h);
    put16(b + 6, li->lgl_w);
    put16(b + 8, li->lgl_h);
    put16(b + 10, li->dock_min_y);
    put16(b + 12, li->dock_max_y);
    for (int i = 0; i < n; i++) {
        const layout_pane_t& p = li->panes[i];
        uint8_t* q = b + 16 + 36 * i;
        put32(q, p.uid);
        put16(q + 4, p.x);
        put16(q + 6, p.y);
        put16(q + 8, p.w);
        put16(q + 10, p.h);
        put32(q + 12, p.flags);
        put16(q + 16, p.orig_w);
        put16(q + 18, p.orig_h);
        put16(q + 20, p.scale_w);
        put16(q + 22, p.scale_h);
        put16(q + 24, p.crop_l);
        put16(q + 26, p.crop_t);
        put16(q + 28, p.lgl_w);
        put16(q + 30, p.lgl_h);
        put16(q + 32, p.lgl_x);
        put16(q + 34, p.lgl_y);
    }
    const uint32_t h = zq_media_util_block_hash(b, uint32_t(16 + 36 * n));
    // 0 is reserved for "not computed", so a hash that comes out as 0 is returned as 1.
    return h == 0 ? 1 : h;
}

// Without force an existing hash is kept; after a record changes, force is needed so that the
// stale hash is replaced.
void layout_info_set_hash(layout_info_t* li, bool force)
{
    if (li == nullptr || (!force && li->hash != 0))
        return;
    li->hash = layout_info_compute_hash(li);
}

layout_info_t* layout_info_passthrough_convert(layout_info_t* li, int width, int height, bool flag)
{
    if (li == nullptr)
        return nullptr;
    check(li);
    layout_info_t* out = duplicate(li);
    if (out == nullptr)
        zq_fatal_assert_fail("li", __FILE__, __LINE__, __PRETTY_FUNCTION__);   // out of layout memory
    // With no panes the duplicate is returned unchanged, and its copied hash is kept.
    if (li->num_panes == 0) {
        printf("layout_info_passthrough_convert: no panes\n");
        return out;
    }
    // Only the 0x10 bit of the source header flags carries over into the fixed flag value.
    out->flags = uint8_t((flag ? 0x40 : 0x23) | (li->flags & 0x10));
    out->lgl_w = out->lgl_h = 0;
    out->dock_min_y = out->dock_max_y = 0;
    // Only the first pane survives; the memset puts it at 0,0, sized width by height.
    out->num_panes = 1;
    const layout_pane_t& src = li->panes[0];
    layout_pane_t& p = out->panes[0];
    memset(&p, 0, sizeof(p));
    p.w = uint16_t(width);
    p.h = uint16_t(height);
    uint32_t flags = LAYOUT_PANE_FLAG_PASSTHROUGH;
    // 0x0090 adds LAYOUT_PANE_FLAG_SOURCE_GEOMETRY (0x80) and LAYOUT_PANE_FLAG_STREAM_BIT3 (0x10),
    // so the source geometry it sets is printed by layout_info_dump.
    if (src.flags & LAYOUT_PANE_FLAG_STREAM_BIT3) {
        p.orig_w = p.scale_w = uint16_t(width);
        p.orig_h = p.scale_h = uint16_t(height);
        flags |= 0x0090;
    }
    if (src.flags & LAYOUT_PANE_FLAG_UID_VALID) {
        p.uid = src.uid;
        flags |= LAYOUT_PANE_FLAG_UID_VALID;
    }
    p.flags = flags | (src.flags & 0x0038);
    // Forced, because the hash copied by duplicate describes the source layout.
    layout_info_set_hash(out, true);
    return out;
}

// Panes are grouped into up to 16 distinct y values, kept sorted in rows, and each row gets a
// weight: 1 per pane, plus 32 for flag bit 0x1 and plus 1024 for bit 0x10. For example, two panes
// at y 0 with flags 0x3 and 0, plus one pane at y 240, give rows {0, 240} and weights {34, 1}. The
// hash covers only the size hint, the row count and the weights. The main pane is one with both
// 0x3 bits; the uid of the last such pane is reported, and it is marked valid only when exactly
// one pane has them.
uint32_t classify_layout(layout_info_t* li, uint32_t* main_pane_uid, bool* main_pane_uid_valid)
{
    if (li == nullptr)
        return 0;
    // A null layout returns 0 before the output pointers are checked or written.
    ZQ_FATAL_ASSERT(main_pane_uid);
    ZQ_FATAL_ASSERT(main_pane_uid_valid);
    uint16_t rows[16];
    uint16_t weights[16] = {};
    uint16_t num_y_coords = 0;
    int main_panes = 0;
    for (int i = 0; i < li->num_panes; i++) {
        const layout_pane_t& p = li->panes[i];
        if ((p.flags & 0x0003) == 0x0003) {
            *main_pane_uid = p.uid;
            main_panes++;
        }
        int k = 0;
        while (k < num_y_coords && rows[k] < p.y)
            k++;
        if (k == num_y_coords || rows[k] != p.y) {
            // A pane with a 17th distinct y adds no weight, though the main-pane test above has
            // already counted it.
            if (num_y_coords == 16)
                continue;
            for (int j = num_y_coords; j > k; j--) {
                rows[j] = rows[j - 1];
                weights[j] = weights[j - 1];
            }
            rows[k] = p.y;
            weights[k] = 0;
            num_y_coords++;
        }
        uint16_t weight = 1;
        if (p.flags & 0x0001)
            weight = uint16_t(weight + 32);
        if (p.flags & 0x0010)
            weight = uint16_t(weight + 1024);
        weights[k] = uint16_t(weights[k] + weight);
    }
    *main_pane_uid_valid = main_panes == 1;
    uint32_t record[10] = {};
    uint8_t* b = reinterpret_cast<uint8_t*>(record);
    put16(b, li->size_hint_w);
    put16(b + 2, li->size_hint_h);
    put16(b + 4, num_y_coords);
    for (int k = 0; k < 16; k++)
        put16(b + 6 + 2 * k, weights[k]);
    // 38 bytes: 6 of header and 16 two-byte weights; the last 2 bytes of record are not hashed.
    const uint32_t h = zq_media_util_block_hash(b, 38);
    return h == 0 ? 1 : h;
}

// Each add appends at text + n with room size - n, and n is returned as the total. With size 0,
// text is not written at the start.
int layout_info_dump(char* text, uint32_t size, layout_info_t* li)
{
    if (size > 0)
        text[0] = '\0';
    uint32_t n = 0;
    auto add = [&](const char* format, auto... args) { n += zq_text_append(text + n, size - n, format, args...); };
    if (li == nullptr) {
        add("Layout info NULL\n");
        return int(n);
    }
    check(li);
    add("Layout info %p\n", static_cast<void*>(li));
    add("hash 0x%08x flags 0x%x num_panes %d\n", li->hash, li->flags, li->num_panes);
    add("incompatible_version %d preferred_tx_version %d\n", li->incompatible_version, li->preferred_tx_version);
    add("size_hint %dx%d logical %dx%d dock %d,%d\n", li->size_hint_w, li->size_hint_h, li->lgl_w, li->lgl_h,
        li->dock_min_y, li->dock_max_y);
    for (int i = 0; i < li->num_panes; i++) {
        const layout_pane_t& p = li->panes[i];
        add("  pane %d: flags 0x%04x", i, p.flags);
        // The uid and the logical and source-geometry lines are printed only when their pane flags
        // are set.
        if (p.flags & LAYOUT_PANE_FLAG_UID_VALID)
            add(" uid 0x%08x\n", p.uid);
        else
            add("\n");
        add("    physical %dx%d at %d,%d\n", p.w, p.h, p.x, p.y);
        if (p.flags & LAYOUT_PANE_FLAG_LOGICAL)
            add("    logical %dx%d at %d,%d\n", p.lgl_w, p.lgl_h, p.lgl_x, p.lgl_y);
        if (p.flags & LAYOUT_PANE_FLAG_SOURCE_GEOMETRY)
            add("    source %dx%d->%dx%d crop %d,%d\n", p.orig_w, p.orig_h, p.scale_w, p.scale_h, p.crop_l, p.crop_t);
    }
    add("Layout info %p end\n", static_cast<void*>(li));
    return int(n);
}

void layout_info_dump_print(layout_info_t* li)
{
    char text[8192];
    layout_info_dump(text, sizeof(text), li);
    printf("%s", text);
}

void layout_info_print(layout_info_t* li)
{
    if (li == nullptr) {
        printf("(null layout)\n");
        return;
    }
    printf("layout %d panes\n", li->num_panes);
    printf("layout flags %x size hint %d x %d\n", li->flags, li->size_hint_w, li->size_hint_h);
    for (int i = 0; i < li->num_panes; i++) {
        const layout_pane_t& p = li->panes[i];
        printf("layout pane %d : %d %d %d %d flg %x\n", i, p.x, p.y, p.w, p.h, p.flags);
    }
}

// Makes sure the store exists, runs the allocator's housekeeping and returns the count of
// outstanding allocations that the allocator reports.
uint32_t layout_info_periodic_stuff()
{
    layout_init(nullptr);
    media_block_allocator_periodic_stuff(g_store, false);
    return media_block_allocator_get_outstanding_allocations(g_store);
}
