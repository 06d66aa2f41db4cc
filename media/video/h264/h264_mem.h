#pragma once
// Codec memory: every H.264 encoder, decoder and parser structure comes from
// one of two process-wide block allocators, so the codec's memory can be
// counted apart and watched by the media environment's upkeep. The first use
// of any function here also fills the kernel dispatch table and registers
// the "h264_status" debug command.

#include <cstdint>

struct media_block_allocator_stats;

void h264_mem_init();

void* h264_enc_mem_alloc(int bytes);
void* h264_dec_mem_alloc(int bytes);
void* h264_enc_mem_calloc(int bytes);
void* h264_dec_mem_calloc(int bytes);
void h264_enc_mem_free(void* p);
void h264_dec_mem_free(void* p);
void h264_enc_mem_check(void* p);
void h264_dec_mem_check(void* p);
void h264_mem_check();
uint64_t h264_enc_mem_allocated();
uint64_t h264_dec_mem_allocated();
void h264_enc_get_mem_stats(media_block_allocator_stats* stats);
void h264_dec_get_mem_stats(media_block_allocator_stats* stats);

// Created/destroyed counts of the codec objects, changed by atomic adds only.
struct h264_status_counters
{
    uint32_t encoders_created;
    uint32_t encoders_destroyed;
    uint32_t decoders_created;
    uint32_t decoders_destroyed;
    uint32_t parsers_created;
    uint32_t parsers_destroyed;
};
extern h264_status_counters h264_status;

// The text of the "h264_status" debug command, for the command and its tests.
int h264_status_format(char* buffer, int space);
