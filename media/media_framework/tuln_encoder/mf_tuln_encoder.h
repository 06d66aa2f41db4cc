/*
 * Declares the per-object state of the "tuln_encoder" type and the entry points its call table
 * names. mf_tuln_encoder_create makes the context and every other entry reaches it through
 * object->state. The two callbacks get that context back as their void pointer and send the
 * library's packets and JSON events out under the object's handle.
 */
#pragma once
// The "tuln_encoder" object type: one resilience encoder instance in the
// framework, its protected packets dispatched for sending, its reports.

#include <cstdint>

#include "media/media_framework/engine/media_framework.h"
#include "media/tuln/tuln_encoder.h"

struct mf_tuln_encoder_context_t
{
    // Kept so the library's callbacks can dispatch and report without the object.
    uint64_t handle;
    tuln_encoder* encoder;
    mf_global_context* framework;
    mf_object_t* object;
    bool auto_tune;
    // The last rate given to the library, 0 until a packet_pacing message sets one.
    uint32_t pacing_bit_rate;
    // Clock time of create or of the last session report.
    uint64_t last_report_ms;
    bool json_reports;
    // Counts periodic task calls; reports go out on even counts.
    uint32_t periodic_count;
};

extern const mf_object_call_table_t mf_tuln_encoder_call_table;

void mf_tuln_encoder_create(mf_global_context* ctx, mf_object_t* object);
void mf_tuln_encoder_destroy(mf_global_context* ctx, mf_object_t* object);
void mf_tuln_encoder_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                     mf_data_block_t* block);
bool mf_tuln_encoder_process_rtp(mf_global_context* ctx, mf_object_t* object, rtp_packet* packet);
void mf_tuln_encoder_run(mf_global_context* ctx, mf_object_t* object);
uint64_t mf_tuln_encoder_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t due);
uint64_t mf_tuln_encoder_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t due);
rtp_input* mf_tuln_encoder_get_rtp_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);

// Callbacks given to the library.
void mf_tuln_encoder_output_callback(void* context, rtp_packet* packet);
void mf_tuln_encoder_json_report_callback(void* context, const std::string& event, const nlohmann::json& value);
