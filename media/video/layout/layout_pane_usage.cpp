/*
 * Records, for each pane keyed by uid and stream index, the largest size wanted from it and how
 * many consumers use it. The wire form is a flags byte, an entry count, nine big-endian bytes per
 * entry and, when LPU_FLAG_STREAM_INDICES is set, one stream-index byte per entry placed after all
 * the entries, then zero padding to a multiple of 4. Deserialising resets the count first and
 * clears the flags on a bad header, so a failed parse leaves an empty form. lpu_combine merges one
 * form into another, and lpu_lookup returns a shared all-zero entry when nothing matches.
 */
#include "media/video/layout/layout_pane_usage.h"

#include <cstdio>
#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"

namespace {

// The all-zero entry returned by lpu_lookup on a miss, so callers never get null.
const layout_pane_usage_entry kNoEntry = {};

// Unpadded length: for example, n = 3 gives 2 + 27 = 29 bytes, or 32 with stream indices.
int form_length(const layout_pane_usage_t* lpu, int n)
{
    return 2 + 9 * n + ((lpu->flags & LPU_FLAG_STREAM_INDICES) ? n : 0);
}

} // namespace

void layout_pane_usage_init(layout_pane_usage_t* lpu)
{
    memset(lpu, 0, sizeof(*lpu));
}

int layout_pane_usage_serialize(layout_pane_usage_t* lpu, uint8_t* dst, int room)
{
    ZQ_FATAL_ASSERT(lpu!=0);
    const int n = lpu->count > LPU_MAX_ENTRIES ? LPU_MAX_ENTRIES : lpu->count;
    const int b = form_length(lpu, n);
    // The zero padding is part of the form: it must fit as well (callers
    // give room as a multiple of 4, where this is the same test as b).
    const int rounded = (b + 3) & ~3;
    // For example, 3 entries without indices give b = 29 and rounded = 32; room 30 returns 0 and
    // writes nothing.
    if (room < rounded)
        return 0;
    dst[0] = lpu->flags;
    dst[1] = uint8_t(n);
    for (int i = 0; i < n; i++) {
        const layout_pane_usage_entry& e = lpu->entries[i];
        uint8_t* p = dst + 2 + 9 * i;
        p[0] = uint8_t(e.uid >> 24);
        p[1] = uint8_t(e.uid >> 16);
        p[2] = uint8_t(e.uid >> 8);
        p[3] = uint8_t(e.uid);
        p[4] = uint8_t(e.width >> 8);
        p[5] = uint8_t(e.width);
        p[6] = uint8_t(e.height >> 8);
        p[7] = uint8_t(e.height);
        p[8] = e.consumers;
        // Stream indices are written as a separate block after all the entries, at offset 2 + 9n +
        // i.
        if (lpu->flags & LPU_FLAG_STREAM_INDICES)
            dst[2 + 9 * n + i] = e.stream_index;
    }
    for (int i = b; i < rounded; i++)
        dst[i] = 0;
    return rounded;
}

void layout_pane_usage_deserialize(const uint8_t* buf, int length, layout_pane_usage_t* out)
{
    if (out == nullptr)
        return;
    out->count = 0;
    if (length < 2 || buf == nullptr)
        return;
    out->flags = buf[0];
    const int n = buf[1];
    // Flag bits 0x01 and 0x04 must both be set, the count must be within LPU_MAX_ENTRIES and
    // length must cover the unpadded form; trailing padding is not required.
    if ((out->flags & 0x05) != 0x05 || n > LPU_MAX_ENTRIES || length < form_length(out, n)) {
        out->flags = 0;
        return;
    }
    out->count = uint8_t(n);
    for (int i = 0; i < n; i++) {
        layout_pane_usage_entry& e = out->entries[i];
        const uint8_t* p = buf + 2 + 9 * i;
        e.uid = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        e.width = uint16_t((p[4] << 8) | p[5]);
        e.height = uint16_t((p[6] << 8) | p[7]);
        e.consumers = p[8];
        // The index block is read from the same 2 + 9n offset that layout_pane_usage_serialize
        // writes to.
        e.stream_index = (out->flags & LPU_FLAG_STREAM_INDICES) ? buf[2 + 9 * n + i] : 0;
        e.zero = 0;
    }
}

const layout_pane_usage_entry* lpu_lookup(const layout_pane_usage_t* lpu, uint32_t uid, uint8_t stream_index)
{
    if (lpu != nullptr) {
        const int n = lpu->count > LPU_MAX_ENTRIES ? LPU_MAX_ENTRIES : lpu->count;
        for (int i = 0; i < n; i++) {
            if (lpu->entries[i].uid == uid && lpu->entries[i].stream_index == stream_index)
                return &lpu->entries[i];
        }
    }
    return &kNoEntry;
}

void lpu_dump(const layout_pane_usage_t* lpu)
{
    if (!(lpu->flags & LPU_FLAG_HAS_DATA)) {
        printf("lpu %p flags 0x%x NO DATA\n", static_cast<const void*>(lpu), lpu->flags);
        return;
    }
    printf("lpu %p flags 0x%x num panes %d\n", static_cast<const void*>(lpu), lpu->flags, lpu->count);
    const int n = lpu->count > LPU_MAX_ENTRIES ? LPU_MAX_ENTRIES : lpu->count;
    for (int i = 0; i < n; i++) {
        const layout_pane_usage_entry& e = lpu->entries[i];
        printf("  %d uid 0x%08x stream_id 0x%08x %dx%d consumers %u\n", i, e.uid, unsigned(e.stream_index), e.width,
               e.height, unsigned(e.consumers));
    }
}

// An empty into takes all of from, and an empty from changes nothing. A producer into is replaced
// only by a non-producer from that has entries. A producer from only marks an into that has no
// entries. Otherwise, entries with the same uid and stream index keep the larger width and height
// and add up consumers in 8 bits, so 200 + 100 wraps to 44. New entries are appended while there
// is room, and those beyond LPU_MAX_ENTRIES are dropped.
void lpu_combine(layout_pane_usage_t* into, const layout_pane_usage_t* from)
{
    if (into == nullptr || from == nullptr)
        return;
    if (!(into->flags & LPU_FLAG_HAS_DATA)) {
        memcpy(into, from, sizeof(*into));
        return;
    }
    if (!(from->flags & LPU_FLAG_HAS_DATA))
        return;
    if (into->flags & LPU_FLAG_PRODUCER) {
        if (!(from->flags & LPU_FLAG_PRODUCER) && from->count > 0)
            memcpy(into, from, sizeof(*into));
        return;
    }
    if (from->flags & LPU_FLAG_PRODUCER) {
        if (into->count == 0)
            into->flags |= LPU_FLAG_PRODUCER;
        return;
    }
    into->flags |= from->flags & (LPU_FLAG_REQUIRED | LPU_FLAG_STREAM_INDICES);
    const int n = from->count > LPU_MAX_ENTRIES ? LPU_MAX_ENTRIES : from->count;
    for (int i = 0; i < n; i++) {
        const layout_pane_usage_entry& f = from->entries[i];
        layout_pane_usage_entry* match = nullptr;
        for (int k = 0; k < into->count && k < LPU_MAX_ENTRIES; k++) {
            if (into->entries[k].uid == f.uid && into->entries[k].stream_index == f.stream_index) {
                match = &into->entries[k];
                break;
            }
        }
        if (match != nullptr) {
            if (f.width > match->width)
                match->width = f.width;
            if (f.height > match->height)
                match->height = f.height;
            match->consumers = uint8_t(match->consumers + f.consumers);
        } else if (into->count < LPU_MAX_ENTRIES) {
            into->entries[into->count++] = f;
            // A nonzero stream index sets the flag so that layout_pane_usage_serialize writes the
            // index block.
            if (f.stream_index != 0)
                into->flags |= LPU_FLAG_STREAM_INDICES;
        }
    }
}
