#pragma once
// In-process pipe transport (pipe type "shared_mem"): a pipe source's
// picture descriptions and planes go straight to the sink side's receivers,
// and a sink's back-channel record straight to its source. Deliveries run
// on the caller's thread; descriptions and planes of all sources are
// serialised by one lock held while the receivers run, so a receiver must
// not call back into this transport.

#include <cstdint>

#include "media/media_framework/engine/media_framework.h"

// The 24-byte back-channel record a pipe sink sends its source
// (little-endian on the wire).
struct mf_pipe_backchannel_data
{
    uint8_t bytes[24];
};
typedef mf_pipe_backchannel_data mf_pipe_backchannel_data_t;

typedef void (*mf_pipe_receiver_t)(mf_handle_t destination, mf_handle_t source_framework,
                                   mf_object_handle_t source_object, const uint8_t* bytes, uint32_t length);
// Receiver of back-channel records: (framework, object, sender framework, record).
typedef void (*mf_pipe_backchannel_receiver_t)(mf_handle_t framework, mf_object_handle_t object,
                                               mf_handle_t sender_framework, const mf_pipe_backchannel_data* record);

void mf_pipe_lowlevel_init(mf_pipe_receiver_t description_receiver, mf_pipe_receiver_t plane_receiver);
// Installed by the pipe source's set-up; records sent without one are dropped.
void mf_pipe_lowlevel_set_backchannel_receiver(mf_pipe_backchannel_receiver_t receiver);
void mf_pipe_lowlevel_poll(uint32_t unused);

bool mf_pipe_meta_tx(const mf_handle_t* destinations, int count, mf_handle_t source_framework,
                     mf_object_handle_t source_object, const void* description, uint32_t length, uint32_t* sent);
// Packs rows of row_length bytes (read stride apart) into one copy that
// every destination receives.
bool mf_pipe_surface_tx(const mf_handle_t* destinations, int count, mf_handle_t source_framework,
                        mf_object_handle_t source_object, const void* plane, uint32_t row_length, uint32_t rows,
                        uint32_t stride, uint32_t* sent);
bool mf_pipe_backchannel_tx(mf_handle_t sender_framework, mf_handle_t framework, mf_object_handle_t object,
                            mf_pipe_backchannel_data* record);
