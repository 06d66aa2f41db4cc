#pragma once
// Layout information: how a composed picture is divided into panes. Shared,
// read-only data once attached to a surface: reference counted, and whoever
// changes a layout sets its hash with force before handing it on.

#include <cstdint>

class MemoryAllocator;

typedef uint8_t u8;

#define LAYOUT_MAX_PANES 128

// Header flags.
#define LAYOUT_FLAG_HAS_LOGICAL_INFO 0x04
#define LAYOUT_FLAG_HAS_DOCK 0x08

// Pane flags.
#define LAYOUT_PANE_FLAG_PASSTHROUGH 0x0001u
#define LAYOUT_PANE_FLAG_UID_VALID 0x0002u
#define LAYOUT_PANE_FLAG_STREAM_BIT3 0x0010u
#define LAYOUT_PANE_FLAG_SOURCE_GEOMETRY 0x0080u
#define LAYOUT_PANE_FLAG_LOGICAL 0x0100u
static const uint32_t all_pane_flags = 0x0000FDFFu;

struct layout_pane_t
{
    uint32_t uid;
    uint16_t x, y;
    uint16_t w, h;
    uint32_t flags;
    uint16_t orig_w, orig_h;
    uint16_t scale_w, scale_h;
    uint16_t crop_l, crop_t;
    uint16_t lgl_w, lgl_h;
    uint16_t lgl_x, lgl_y;
};

struct layout_info
{
    int32_t reference_count;
    uint32_t hash;   // 0 = not computed; a computed hash is never 0
    uint32_t marker;
    uint8_t incompatible_version;
    uint8_t preferred_tx_version;
    uint8_t max_panes;
    uint8_t flags;
    uint8_t num_panes;
    uint16_t size_hint_w, size_hint_h;
    uint16_t lgl_w, lgl_h;
    uint16_t dock_min_y, dock_max_y;
    layout_pane_t panes[];
};
typedef layout_info layout_info_t;

void layout_init(MemoryAllocator* allocator);
layout_info_t* layout_info_create(int max_panes);
layout_info_t* layout_info_copy(layout_info_t* li);
layout_info_t* layout_info_reference(layout_info_t* li);
void layout_info_destroy(layout_info_t* li);
void layout_info_set_hash(layout_info_t* li, bool force);
layout_info_t* layout_info_passthrough_convert(layout_info_t* li, int width, int height, bool flag);
uint32_t classify_layout(layout_info_t* li, uint32_t* main_pane_uid, bool* main_pane_uid_valid);
int layout_info_dump(char* text, uint32_t size, layout_info_t* li);
void layout_info_dump_print(layout_info_t* li);
void layout_info_print(layout_info_t* li);
uint32_t layout_info_periodic_stuff();

// The layout hash over its byte image, 0 replaced by 1 (not stored).
uint32_t layout_info_compute_hash(const layout_info_t* li);

// Serialised forms (versions 3 to 6). size is the room the result may take;
// buf needs 3 writable bytes beyond it. The reader needs BS_RD_PADDING
// readable bytes after the input.
int layout_info_serialize(layout_info_t* li, u8* buf, int size, uint8_t* supplement, int supplement_length, bool sort,
                          const char* name);
layout_info_t* layout_info_deserialize(u8* buf, int length, bool skip_check);
bool layout_info_serialize_verify(layout_info_t* li, u8* buf, int length);
