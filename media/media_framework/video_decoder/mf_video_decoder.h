/*
 * Declares the context that each video_decoder object keeps in object->state, its marker and flag
 * values, the call table, and the slot functions that read the context. create allocates and fills
 * the context, engine callbacks reach it through their void* user and checked(), and destroy marks
 * it dead before freeing it. The report, flush and callback functions are declared here so that
 * the message applier in the apply file can use them too.
 */
#pragma once
// The "video_decoder" object type: one video decoder engine bound to the
// framework (context, slots, engine callbacks, reports, pleas and the
// batched media-control data). Its control messages are in
// mf_video_decoder_apply.cpp.

#include <cstdint>

#include "media/media_common/include/zq_trace_stuff.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/video/video_decoder/video_decoder.h"

// checked() aborts on any marker other than ALIVE; DEAD is written before a context is freed.
#define MF_VIDEO_DECODER_MARKER_ALIVE 0x11223344u
#define MF_VIDEO_DECODER_MARKER_DEAD 0xDEAD0DECu

// Context flags.
#define MF_VIDEO_DECODER_RTP_RECEIVED 0x1u
// RTP_RECEIVED is set by the first RTP packet and never cleared. VIDEO_SEEN is set in run and
// cleared when behaviour selects discard.
#define MF_VIDEO_DECODER_VIDEO_SEEN 0x2u

struct mf_video_decoder_context
{
    mf_global_context* framework;
    uint64_t handle;
    video_decoder_t* decoder;
    mf_object_t* object;
    uint32_t marker;
    // ssrc of the last RTP packet that had a header; it tags the loss-mask and frame reports.
    uint32_t ssrc;
    uint32_t flags;
    uint32_t periodic_count;
    // Together with previous_timestamp, decides the return value of process_rtp.
    uint32_t packet_count;
    uint32_t previous_timestamp;
    bool diagnostics;
    bool send_reports;
    bool json_reports;
    bool extended_fir_plea;
    // Source of the bytes in media_control_queue; each flush sends them under this ssrc.
    uint32_t media_control_ssrc;
    uint32_t media_control_flush_interval_ms;
    // Clock value of the last extracted block, 0 after create; flush_check measures from it.
    uint64_t last_media_control_flush_ms;
    zq_media_control_container* media_control_queue;
    video_decoder_peer_mode_t peer_mode;
    // The address of this record is handed to the engine by the trace message.
    zq_trace_stuff trace;
};

extern const mf_object_call_table_t mf_video_decoder_call_table;

void mf_video_decoder_create(mf_global_context* ctx, mf_object_t* object);
void mf_video_decoder_destroy(mf_global_context* ctx, mf_object_t* object);
bool mf_video_decoder_process_rtp(mf_global_context* ctx, mf_object_t* object, rtp_packet* packet);
bool mf_video_decoder_process_data(mf_global_context* ctx, mf_object_t* object, mf_data_block_t* block);
video_output_t* mf_video_decoder_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);
void mf_video_decoder_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                      mf_data_block_t* block);
void mf_video_decoder_run(mf_global_context* ctx, mf_object_t* object);
uint64_t mf_video_decoder_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t nominal_time);
uint64_t mf_video_decoder_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t nominal_time);

// Shared with the applier.
void mf_video_decoder_send_report(mf_video_decoder_context* c);
void mf_video_decoder_flush_media_control(mf_video_decoder_context* c);
void mf_video_decoder_fir_callback(void* user, uint8_t payload_type, uint32_t ssrc, uint32_t prid, bool prid_present,
                                   uint32_t timestamp);
void mf_video_decoder_loss_mask_callback(void* user, uint16_t sequence, uint16_t mask);
void mf_video_decoder_frame_report_callback(void* user, uint16_t sequence, uint32_t timestamp);
void mf_video_decoder_usage_info_callback(void* user, bool bit_rate_present, uint32_t bit_rate, bool consumers_present,
                                          uint32_t consumers, bool size_present, uint32_t width, uint32_t height);
