/*
 * Declares one resilience decoder object's state and entry points. Each entry point takes the
 * framework and the object, whose state holds an mf_tuln_decoder_context_t. The library's
 * callbacks get that same state back as their void* context, so messages and callbacks share the
 * dispatch fields.
 */
#pragma once
// The "tuln_decoder" object type: one resilience decoder instance in the
// framework, with tunnel dispatch of what it outputs and its reports.

#include <cstdint>

#include "media/media_framework/engine/media_framework.h"
#include "media/tuln/tuln_decoder.h"

// Tunnel destinations: 0 none, all ones drop.
#define MF_TULN_DEST_DROP UINT64_MAX
#define MF_TULN_GENERIC_DEST NUM_VIDS

struct mf_tuln_decoder_context_t
{
    uint64_t handle;
    tuln_decoder* decoder;
    mf_global_context* framework;
    mf_object_t* object;
    // Holds a destination for each virtual id, plus the generic slot at MF_TULN_GENERIC_DEST. 0
    // means none, MF_TULN_DEST_DROP drops, and any other value names a tunnel.
    uint64_t vid_dest[NUM_VIDS + 1];
    uint32_t periodic_count;
    bool json_reports;
    // Set by any rtp_tunnel and never cleared by a message; before it, no library output goes up.
    bool tunnel;
};

extern const mf_object_call_table_t mf_tuln_decoder_call_table;

void mf_tuln_decoder_create(mf_global_context* ctx, mf_object_t* object);
void mf_tuln_decoder_destroy(mf_global_context* ctx, mf_object_t* object);
void mf_tuln_decoder_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                     mf_data_block_t* block);
bool mf_tuln_decoder_process_rtp(mf_global_context* ctx, mf_object_t* object, rtp_packet* packet);
void mf_tuln_decoder_run(mf_global_context* ctx, mf_object_t* object);
uint64_t mf_tuln_decoder_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t due);
rtp_output* mf_tuln_decoder_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);

// Callbacks given to the library.
void mf_tuln_callback(void* context, const uint8_t* bytes, int32_t length, bool is_rtp, int32_t virtual_id);
void mf_tuln_decoder_report_callback(void* context, const char* name, const char* text, int32_t length);
void mf_tuln_decoder_json_report_callback(void* context, const std::string& event, const nlohmann::json& value);
void mf_tuln_send_key_frame_request(void* context, const nlohmann::json& value);
