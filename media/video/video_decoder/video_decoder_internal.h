#pragma once
// What the decoder's units share: trace and clock helpers and the steps one
// unit runs for another.

#include "media/video/video_decoder/video_decoder.h"

#define VD_TRACE(d, ...)                                                                         \
    do {                                                                                         \
        if ((d)->trace.fn != nullptr)                                                            \
            (d)->trace.fn((d)->trace.context1, (d)->trace.context2, __VA_ARGS__);                \
    } while (0)

namespace video_decoder_internal {

void check(const video_decoder_t* d);
uint64_t now_us(video_decoder_t* d);
uint64_t now_ms(video_decoder_t* d);
uint64_t now_90k(video_decoder_t* d);

// The codec's control entry with one record (when a codec with one is active).
void codec_control(video_decoder_t* d, struct video_decoder_control* control);

// Codec output (handling of one record, the queue drain, key-frame requests).
void handle_output(video_decoder_t* d, video_decoder_output_t* record);
void drain_queue(video_decoder_t* d, bool discard);
void key_frame_request_check(video_decoder_t* d);
void lipsync_on_delivery(video_decoder_t* d, videosurface* picture);

// Outputs and usage feedback.
void prune_outputs(video_decoder_t* d);
void deliver(video_decoder_t* d, videosurface* picture);
void set_default_usage(video_decoder_t* d);
bool usage_hint_step(video_decoder_t* d);
bool pane_usage_step(video_decoder_t* d);
// False when the picture is held back or dropped; seen_before: a picture was handled before this one.
bool i_frame_suppression(video_decoder_t* d, const video_decoder_output_t* record, videosurface* picture,
                         bool seen_before);
void free_outputs(video_decoder_t* d);

// Peers.
bool slave_active(const video_decoder_t* d);
bool slave_consuming_reported(const video_decoder_slave_slot* s);
bool slaves_in_sync(video_decoder_t* d);

// Scene analysis: the picture to deliver (a new reference) for the decoded one.
videosurface* scene_analysis_run(video_decoder_t* d, videosurface* picture);

// Reports.
void clock_rate_check(video_decoder_t* d);

} // namespace video_decoder_internal
