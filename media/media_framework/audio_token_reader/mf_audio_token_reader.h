/*
 * Holds the state behind one audio token reader object and the five entry points that the call
 * table hands to the engine; each entry point reaches the state through the object's state
 * pointer, which create sets and destroy clears.
 */
#pragma once
// The "audio_token_reader" object type: an audio token reader as a
// framework audio sink, reporting every five seconds.

#include <cstdint>

#include "media/audio/audio_token_reader/audio_token_reader.h"
#include "media/media_framework/engine/media_framework.h"

struct mf_audio_token_reader_context_t
{
    mf_global_context* framework;
    uint64_t handle;
    audio_token_reader_t* token_reader;
    mf_object_t* object;
    // Clock reading at the last report; zero before the first.
    uint64_t last_report_ms;
    uint32_t report_count;
};

extern const mf_object_call_table_t mf_audio_token_reader_call_table;

void mf_audio_token_reader_create(mf_global_context* ctx, mf_object_t* object);
void mf_audio_token_reader_destroy(mf_global_context* ctx, mf_object_t* object);
void mf_audio_token_reader_run(mf_global_context* ctx, mf_object_t* object);
uint64_t mf_audio_token_reader_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t due);
audio_input_t* mf_audio_token_reader_get_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);
