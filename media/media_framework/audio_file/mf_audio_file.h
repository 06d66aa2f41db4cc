#pragma once
// The "audio_file" object type: a WAV writer on its input and a WAV reader
// on its outputs, both chosen by control message.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/audio/wav_file/zq_wav_file.h"
#include "media/media_framework/engine/media_framework.h"

struct mf_audio_file_context_t
{
    wav_writer_t* writer;
    wav_reader_t* reader;
    mf_object_t* object;
    uint32_t played_ms;  // atomic: written by the reader on the media clock thread
    bool finished;       // atomic: set by the reader, cleared by the periodic run
    mf_global_context* framework;
    // The input producers connect to: it stays while "output" replaces the
    // writer behind it, so no producer is left holding a freed input.
    audio_input_t input;
    zq_lock_t writer_lock;  // guards writer against the producers' threads
};

extern const mf_object_call_table_t mf_audio_file_call_table;

void mf_audio_file_create(mf_global_context* ctx, mf_object_t* object);
void mf_audio_file_destroy(mf_global_context* ctx, mf_object_t* object);
void mf_audio_file_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                   mf_data_block_t* block);
uint64_t mf_audio_file_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t due);
audio_output_t* mf_audio_file_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);
audio_input_t* mf_audio_file_get_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);
// Replaces the writer behind the input (the old one is closed).
void mf_audio_file_replace_writer(mf_audio_file_context_t* c, wav_writer_t* writer);
// The reader's data-added callback (media clock thread).
void mf_audio_file_data_added_callback(void* user, uint32_t played_ms, bool end);
