#pragma once
// The "pipe_sink" object type: the receiving end of a pipe between
// frameworks. A process-wide demultiplexer of 64 slots rebuilds each picture
// from its description and planes (mf_pipe_sink_meta_rx,
// mf_pipe_sink_surface_rx, called by the pipe transport under its lock) and
// posts it to the pipe_sink of the same object handle in the destination
// framework. The sink hands each picture to its outputs, halved down towards
// the size each consumer asks for, and tells its source what the consumers
// want through a rate-limited back-channel record.

#include <cstdint>

#include "media/media_framework/engine/media_framework.h"
#include "media/media_framework/pipe_transport/mf_pipe_lowlevel.h"
#include "media/video/include/video_connection.h"

struct surface_fifo_basic;
struct videosurface;

#define MF_PIPE_SINK_SLOTS 64
#define MF_PIPE_SINK_STALE_MS 150u
#define MF_PIPE_SINK_PICTURES_PER_RUN 4
#define MF_PIPE_SINK_RESEND_MS 500u
#define MF_PIPE_SINK_REPEATS 3u

extern const mf_object_call_table_t mf_pipe_sink_call_table;

struct mf_pipe_sink_output_t
{
    uint16_t index;
    mf_pipe_sink_output_t* next;
    video_output_t output;
};

struct mf_pipe_sink_context_t
{
    mf_pipe_sink_output_t* outputs;
    surface_fifo_basic* queue;
    bool source_configured;
    mf_handle_t source_framework;
    mf_global_context* framework;
    mf_object_handle_t handle;
    mf_pipe_backchannel_data_t last_sent;
    uint32_t repeat_count;
    uint64_t last_send_ms;
    bool sent_once;
    uint64_t marker;
};

void mf_pipe_sink_global_init();
void mf_pipe_sink_create(mf_global_context* framework, mf_object_t* object);
void mf_pipe_sink_destroy(mf_global_context* framework, mf_object_t* object);
video_output_t* mf_pipe_sink_get_output(mf_global_context* framework, mf_object_t* object, uint16_t index);
void mf_pipe_sink_process_message(mf_global_context* framework, mf_object_t* object, char* text, uint32_t length,
                                  mf_data_block_t* attachment);
void mf_pipe_sink_process_surface(mf_global_context* framework, mf_object_t* object, videosurface* picture);
void mf_pipe_sink_run(mf_global_context* framework, mf_object_t* object);
void mf_pipe_sink_meta_rx(mf_handle_t destination, mf_handle_t source_framework, mf_object_handle_t object,
                          const uint8_t* bytes, uint32_t length);
void mf_pipe_sink_surface_rx(mf_handle_t destination, mf_handle_t source_framework, mf_object_handle_t object,
                             const uint8_t* bytes, uint32_t length);
// received counts completed pictures.
void mf_pipe_sink_get_stats(uint64_t* bytes, uint32_t* received, uint32_t* errors, uint64_t* elapsed_us);

// The size a consumer that wants at most want_w x want_h gets of a picture
// of width x height: halved together while both halves stay at least that.
void mf_pipe_sink_delivery_size(int width, int height, int alignment, int want_w, int want_h, int* out_w, int* out_h);
// Whether a back-channel record goes out now, given the last one sent.
bool mf_pipe_sink_should_send(const mf_pipe_sink_context_t* context, const mf_pipe_backchannel_data_t* record,
                              uint64_t now_ms);
// Records a successful send for the rate limit.
void mf_pipe_sink_note_sent(mf_pipe_sink_context_t* context, const mf_pipe_backchannel_data_t* record,
                            uint64_t now_ms);
