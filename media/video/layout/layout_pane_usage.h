#pragma once
// Layout pane usage: the receiving end of a composed stream tells the sender,
// pane by pane (uid and stream index), at what size it shows each pane and
// to how many consumers. A fixed 388-byte little-endian record.

#include <cstdint>

#define LPU_MAX_ENTRIES 32

// Record flags.
#define LPU_FLAG_HAS_DATA 0x01
#define LPU_FLAG_PRODUCER 0x02
#define LPU_FLAG_REQUIRED 0x04
#define LPU_FLAG_STREAM_INDICES 0x08

struct layout_pane_usage_entry
{
    uint32_t uid;
    uint16_t width;
    uint16_t height;
    uint8_t consumers;
    uint8_t stream_index;
    uint16_t zero;
};
static_assert(sizeof(layout_pane_usage_entry) == 12, "entry is 12 bytes");

struct layout_pane_usage
{
    uint8_t flags;
    uint8_t count;
    uint16_t zero;
    layout_pane_usage_entry entries[LPU_MAX_ENTRIES];
};
typedef layout_pane_usage layout_pane_usage_t;
static_assert(sizeof(layout_pane_usage) == 388, "record is 388 bytes");

void layout_pane_usage_init(layout_pane_usage_t* lpu);
// The serialised form rounded up to a multiple of 4, or 0 when it does not fit.
int layout_pane_usage_serialize(layout_pane_usage_t* lpu, uint8_t* dst, int room);
void layout_pane_usage_deserialize(const uint8_t* buf, int length, layout_pane_usage_t* out);
const layout_pane_usage_entry* lpu_lookup(const layout_pane_usage_t* lpu, uint32_t uid, uint8_t stream_index);
void lpu_dump(const layout_pane_usage_t* lpu);
void lpu_combine(layout_pane_usage_t* into, const layout_pane_usage_t* from);
