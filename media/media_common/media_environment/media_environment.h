#pragma once
// The media environment: the context every media component is created with
// (allocator, default block allocator, media clock, RTP context, audio-frame
// context, CPU description, thread layout) and the registries of block
// allocators and statistics callbacks it reports on. One process-wide default
// exists: adopted from the media framework or built on first use.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/media_common/misc/zq_cpu_info.h"

class MemoryAllocator;
struct media_block_allocator;
struct media_clock;
struct rtp_context;
struct audioframe_context_t;

#define MEDIA_ENVIRONMENT_MAX_REGISTERED_BLOCK_ALLOCATORS 128
#define MEDIA_ENVIRONMENT_MAX_STATS_CALLBACKS 32

typedef uint32_t (*media_environment_stats_callback_t)(void* context, char* buffer, uint32_t size);

struct media_environment_thread_config
{
    int32_t num_threads;
    int32_t num_groups;
    int32_t num_sockets;
    int32_t threads_per_socket;
    int32_t threads_per_group;
    int32_t groups_per_socket;
    bool numa;
};
typedef media_environment_thread_config media_environment_thread_config_t;

struct media_environment
{
    MemoryAllocator* allocator;
    media_block_allocator* block_allocator;
    media_clock* clock;
    rtp_context* rtp;
    audioframe_context_t* afc;
    zq_cpu_info_t cpu_info;
    media_environment_thread_config_t thread_config;
    zq_lock_t lock;
    int32_t num_registered_block_allocators;
    media_block_allocator* registered_block_allocators[MEDIA_ENVIRONMENT_MAX_REGISTERED_BLOCK_ALLOCATORS];
    uint64_t report_step;
    uint64_t report_threshold;
    uint64_t report_interval;
    uint64_t next_report_time;
    bool initialise_memory;
    bool initialise_memory_random;
    char configuration[512];
    int32_t num_registered_stats_callbacks;
    media_environment_stats_callback_t stats_callbacks[MEDIA_ENVIRONMENT_MAX_STATS_CALLBACKS];
    void* stats_contexts[MEDIA_ENVIRONMENT_MAX_STATS_CALLBACKS];
    uint64_t previous_stats_time;
};
typedef media_environment media_environment_t;

// Where the RTP and video-surface modules plug into the environment: the RTP
// context of a built environment and the RTP-packet and video-surface lines
// of the statistics text. Unset hooks leave the RTP context null and print
// zero counts.
struct media_environment_hooks
{
    rtp_context* (*rtp_init)(MemoryAllocator* allocator, media_clock* clock, const char* name, int n);
    void (*rtp_stats)(rtp_context* rtp, uint32_t* in_use, uint32_t* max_in_use);
    void (*videosurface_stats)(uint32_t* count, uint32_t* max_count, uint64_t* bytes, uint64_t* max_bytes,
                               uint32_t* gpu_count, uint32_t* gpu_max_count, uint64_t* gpu_bytes,
                               uint64_t* gpu_max_bytes);
};
void media_environment_set_hooks(const media_environment_hooks* hooks);

void zq_media_set_default_media_environment(media_environment_t* environment);
void zq_media_environment_init(int clock_mode, const char* configuration);
bool zq_media_environment_is_initialised();
media_environment_t* zq_media_get_default_media_environment();
void ensure_media_environment(media_environment_t** environment);
MemoryAllocator* zq_media_get_default_allocator();
media_block_allocator* zq_media_get_default_block_allocator();
media_clock* get_default_media_clock();
rtp_context* zq_media_get_default_rtp_context();
audioframe_context_t* zq_media_get_default_afc();

void media_environment_register_block_allocator(media_environment_t* environment, media_block_allocator* allocator);
void zq_media_environment_register_stats_callback(media_environment_t* environment,
                                                  media_environment_stats_callback_t callback, void* context);
void zq_media_environment_set_initialize_memory_random(media_environment_t* environment, bool random);
void zq_media_environment_initialize_memory(media_environment_t* environment, void* buffer, int32_t length);
void zq_media_environment_determine_thread_config(media_environment_thread_config_t* tc, const char* configuration);
uint32_t media_environment_get_stats(media_environment_t* environment, char* buffer, uint32_t size);
uint64_t media_environment_get_total_allocated(media_environment_t* environment, bool unused);
void media_environment_periodic_stuff(media_environment_t* environment, bool force);

namespace media_environment_detail {
// Thread layout from a hardware description (threads, physical cores, NUMA nodes).
void determine_thread_config(media_environment_thread_config_t* tc, const char* configuration, int hardware_threads,
                             int physical_cores, int numa_nodes);
// Report decision of the periodic upkeep: updates the threshold and the next
// report time and returns whether a report is due.
bool report_due(media_environment_t* environment, uint64_t now_ms, uint64_t memory_bytes, int hardware_threads);
}
