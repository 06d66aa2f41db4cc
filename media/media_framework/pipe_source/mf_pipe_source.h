#pragma once
// The "pipe_source" object type: the producing end of a pipe between
// frameworks. Pictures given to its video input are queued (8, oldest
// dropped) and sent, description first and then the Y, U and V planes, to
// every destination framework named by "add_dest". The sinks' back-channel
// records come back as data posts and are combined into one record that
// the producer reads as if the remote consumers were one.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/media_framework/pipe_transport/mf_pipe_lowlevel.h"
#include "media/video/include/video_connection.h"

struct surface_fifo_basic;
struct videosurface;

#define MF_PIPE_SOURCE_MAX_DESTS 64
#define MF_PIPE_SOURCE_QUEUE 8
#define MF_PIPE_SOURCE_PICTURES_PER_RUN 2
#define MF_PIPE_DEFAULT_LIMIT 64000u

extern const mf_object_call_table_t mf_pipe_source_call_table;

struct mf_pipe_source_context_t;

struct mf_pipe_source_stats_t
{
    uint32_t dropped;  // pictures dropped times destinations
    uint32_t sent;     // pictures sent times destinations
    uint64_t bytes;
    mf_pipe_source_context_t* context;
    mf_pipe_source_stats_t* next;
};

// The back-channel record as fields (24 bytes on the wire).
struct mf_pipe_feedback_t
{
    mf_handle_t sink_framework;
    uint8_t size_present;
    uint8_t value_present;
    uint8_t count_present;
    uint16_t width;
    uint16_t height;
    uint32_t value;
    uint16_t count;
};

void mf_pipe_feedback_encode(const mf_pipe_feedback_t* feedback, mf_pipe_backchannel_data_t* record);
void mf_pipe_feedback_decode(const mf_pipe_backchannel_data_t* record, mf_pipe_feedback_t* feedback);

struct mf_pipe_source_context_t
{
    video_input_t video_input;  // first: the context is the input
    surface_fifo_basic* queue;
    videosurface* current;
    uint64_t current_taken_ms;
    uint32_t current_attempts;
    int32_t dest_count;
    mf_handle_t dests[MF_PIPE_SOURCE_MAX_DESTS];
    zq_lock_t lock;
    mf_pipe_backchannel_data_t feedback[MF_PIPE_SOURCE_MAX_DESTS];
    video_backchannel_data_t combined;
    mf_global_context* framework;
    mf_object_t* object;
    mf_object_handle_t handle;
    uint64_t marker;
    mf_pipe_source_stats_t stats;
};

struct mf_pipe_source_message_t
{
    uint64_t mf_handle;
    bool mf_handle_present;
};

#define MF_PIPE_SOURCE_MESSAGE_NONE 0
#define MF_PIPE_SOURCE_MESSAGE_ADD_DEST 1
#define MF_PIPE_SOURCE_MESSAGE_REMOVE_DEST 2

void mf_pipe_source_global_init();
void mf_pipe_source_create(mf_global_context* framework, mf_object_t* object);
void mf_pipe_source_destroy(mf_global_context* framework, mf_object_t* object);
video_input_t* mf_pipe_source_get_input(mf_global_context* framework, mf_object_t* object, uint16_t index);
void mf_pipe_source_process_message(mf_global_context* framework, mf_object_t* object, char* text, uint32_t length,
                                    mf_data_block_t* attachment);
int mf_process_pipe_source_message(mf_global_context* framework, mf_object_handle_t handle,
                                   mf_pipe_source_message_t* message, const char* text, uint32_t length);
bool mf_pipe_source_process_data(mf_global_context* framework, mf_object_t* object, mf_data_block_t* block);
void mf_pipe_source_run(mf_global_context* framework, mf_object_t* object);
void mf_pipe_source_backchannel_rx(mf_handle_t framework, mf_object_handle_t object, mf_handle_t sink_framework,
                                   const mf_pipe_backchannel_data_t* record);
void mf_pipe_enable_checksumming(bool enable);
bool mf_pipe_checksumming_enabled();
void mf_pipe_source_get_stats(uint64_t* bytes, uint32_t* sent, uint32_t* dropped, uint64_t* elapsed_us);

// The video input's callbacks, exposed for the tests.
int pipe_source_add_surface(mf_pipe_source_context_t* context, videosurface* picture);
void pipe_source_get_backchannel_data(mf_pipe_source_context_t* context, video_backchannel_data_t* record);
