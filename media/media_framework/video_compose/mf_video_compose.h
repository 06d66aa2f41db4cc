#pragma once
// The "video_compose" object type: one compositor bound to the framework
// (context, slots, its own frame clock, the early pass of a preferred input,
// bit-rate steering from its usage, reports). Its control messages are in
// mf_video_compose_apply.cpp.

#include <cstdint>

#include "media/media_framework/engine/media_framework.h"
#include "media/video/video_compose/video_compose.h"

struct mf_video_compose_context
{
    mf_global_context* framework;
    uint64_t handle;
    video_compose_t* compose;
    float pixels_per_second;
    bool usage_reports;
    uint32_t desired_bandwidth;
    uint32_t number_of_consumers;
    uint32_t automatic_limit_factor;  // 1/128 units of desired_bandwidth
    int32_t preferred_input;
    bool preferred_input_tracking;
    bool automatic_limit;
    bool manual_limit;
    bool pixel_rate_seen;
    uint32_t manual_limit_bit_rate;
    bool early_run_done;
    bool early_run_allowed;
    bool aggressive_delay;
    bool preferred_input_updated;
    int32_t preferred_input_score;
    uint64_t next_periodic_time;
    uint32_t early_run_interval;
};

extern const mf_object_call_table_t mf_video_compose_call_table;

void mf_video_compose_create(mf_global_context* ctx, mf_object_t* object);
void mf_video_compose_destroy(mf_global_context* ctx, mf_object_t* object);
video_output_t* mf_video_compose_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);
// None for an index that names no pane ("No video input." from the framework).
video_input_t* mf_video_compose_get_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);
void mf_video_compose_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                      mf_data_block_t* block);
void mf_video_compose_run(mf_global_context* ctx, mf_object_t* object);
uint64_t mf_video_compose_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t due);
uint64_t mf_video_compose_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t due);

// Shared with the applier and the tests.
void mf_video_compose_update_usage(mf_video_compose_context* c);
void mf_video_compose_send_usage_report(mf_video_compose_context* c);
void mf_video_compose_send_report(mf_video_compose_context* c, mf_object_t* object);
void mf_video_compose_send_pane_location_reports(mf_video_compose_context* c);
// The bandwidth limit the usage refresh hands to the compositor.
void mf_video_compose_bandwidth_limit(const mf_video_compose_context* c, bool usage_valid, bool* on, uint32_t* limit);
videosurface_t* mf_video_compose_get_blob_surface(void* context, uint64_t handle);
