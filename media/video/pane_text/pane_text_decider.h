#pragma once
// The pane text decider. Each pane text is an element; elements with the
// same group number share one font size, every other element is a group of
// its own. For each group the decider finds the largest size at which every
// element fits its pane, has the font service measure and render the texts,
// puts each on its background plaque (kept in the glyph cache) and hands the
// plaque out with its place in the pane. A pass never waits on the font
// thread: it advances each group as far as finished jobs allow.
// Runs on the compositor's thread; not locked.

#include <cstdint>

#include "media/fonts/zq_font.h"

struct media_block_allocator;
struct videosurface;

enum video_compose_text_group_state_t : uint32_t
{
    TEXT_GROUP_IDLE = 0,
    TEXT_GROUP_PRECHARGING_EXTENT = 1,   // entry step, never stored
    TEXT_GROUP_DECIDING = 2,
    TEXT_GROUP_PRECHARGING_BITMAP = 3,   // entry step, never stored
    TEXT_GROUP_DECIDED = 4,
    TEXT_GROUP_RENDERED_TEXT = 5,
    TEXT_GROUP_DONE = 6,
};

struct video_compose_text_group;
typedef video_compose_text_group video_compose_text_group_t;

// Struct names are the ones the compositor's text seam declares.
struct video_compose_text_element
{
    uint32_t marker;
    uint32_t text[ZQ_FONT_MAX_TEXT_LENGTH];
    uint8_t count;       // 0 for a text of 256 or more code points
    uint8_t font;
    uint8_t fallback;    // 255 for none
    int8_t vertical;     // negative top, 0 centred, positive bottom
    int8_t horizontal;   // negative left, 0 centred, positive right
    int16_t pane_width;
    int16_t pane_height;
    int16_t max_height;
    uint16_t scale_factor;
    int16_t margin_x;
    int16_t margin_y;
    video_compose_text_element* next;
    zq_font_job_data_t* font_job;
    zq_font_job_data_state_t current_job;   // the last job issued: NONE, EXTENT or BITMAP
    video_compose_text_group_t* group;
    videosurface* bitmap;                   // the finished plaque, a reference
    int16_t offset_x;
    int16_t offset_y;
    uint8_t background;   // 0 none, 1 cartouche, 2 strip, 3 light strip
    bool wrap;
};
typedef video_compose_text_element video_compose_text_element_t;

struct video_compose_text_group
{
    uint32_t marker;
    uint32_t group_number;   // 0: a group of one ungrouped element
    uint32_t size_x;
    uint32_t size_y;
    uint32_t state;          // video_compose_text_group_state_t
    video_compose_text_element_t* elements;
    video_compose_text_group* next;
};

struct video_compose_text_decider
{
    uint32_t marker;
    video_compose_text_group_t* ungrouped;
    video_compose_text_group_t* grouped;
    media_block_allocator* allocator;
    zq_font_job_queue_t* font_job_queue;
};
typedef video_compose_text_decider video_compose_text_decider_t;

video_compose_text_decider_t* video_compose_text_decider_create(media_block_allocator* allocator);
// The decider must be empty.
void video_compose_text_decider_destroy(video_compose_text_decider_t* decider);
void video_compose_text_decider_set_font_job_queue(video_compose_text_decider_t* decider, zq_font_job_queue_t* queue);
video_compose_text_element_t* video_compose_text_decider_add_text(video_compose_text_decider_t* decider,
                                                                  const uint32_t* text, uint32_t length, uint8_t font,
                                                                  uint8_t fallback, int8_t vertical, int8_t horizontal,
                                                                  uint32_t group_number, uint16_t scale_factor,
                                                                  uint8_t background, bool wrap);
void video_compose_text_decider_remove_text(video_compose_text_decider_t* decider,
                                            video_compose_text_element_t* element);
void video_compose_text_decider_set_pane_size(video_compose_text_element_t* element, int16_t pane_width,
                                              int16_t pane_height, int16_t margin_x, int16_t margin_y,
                                              int16_t max_height);
uint16_t video_compose_text_decider_get_scale_factor(const video_compose_text_element_t* element);
// Advances every group with work; par_num and par_den are the output picture's
// pixel aspect ratio (0 for none).
void video_compose_text_decider_decide(video_compose_text_decider_t* decider, uint8_t par_num, uint8_t par_den);
// A new reference to the plaque and its place in the pane, or null while not ready.
videosurface* video_compose_text_decider_get_bitmap(video_compose_text_element_t* element, int16_t* x, int16_t* y);
uint32_t video_compose_text_decider_get_report_string(video_compose_text_element_t* element, char* text,
                                                      uint32_t size, bool* has_text);
// The trace name of a group state.
const char* video_compose_text_group_state_name(uint32_t state);

// Plaque cache key: as laid out below, compared whole. Besides the look of the
// text it holds the group's decided size and the output's pixel aspect ratio,
// so a plaque made at one size is never drawn at another.
struct video_compose_text_plaque_key_t
{
    uint8_t kind;   // ZQ_FONT_CACHE_TYPE_POST_PROCESSED_BITMAP
    uint8_t count;
    uint8_t font;
    uint8_t fallback;
    uint8_t background;
    uint8_t zero;
    int16_t pane_width;
    int16_t pane_height;
    int16_t max_height;
    int16_t margin_x;
    int16_t margin_y;
    uint32_t size_x;
    uint32_t size_y;
    uint8_t par_num;
    uint8_t par_den;
    uint8_t zero2[2];
    uint32_t text[ZQ_FONT_MAX_TEXT_LENGTH];
};
static_assert(sizeof(video_compose_text_plaque_key_t) == 1052, "plaque key layout");
void video_compose_text_plaque_key(video_compose_text_plaque_key_t* key, const video_compose_text_element_t* element,
                                   uint8_t par_num, uint8_t par_den);
