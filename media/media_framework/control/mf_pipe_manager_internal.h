/*
 * Holds the record graph the pipe manager keeps: the manager heads a list of host shadows, and
 * each host heads source shadows and sink shadows. A source heads filtered-source shadows and
 * connection infos, and filtered sources and sinks head their own connection lists. Host
 * registration shows the pattern: a zero-filled record is taken from the manager's allocator while
 * its mutex is held.
 */
#pragma once
// The pipe manager's records. Lists are singly linked, new records at the
// head; every record carries a liveness marker.

#include <cstdint>

#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/control/mf_pipe_manager.h"

class MemoryAllocator;

// flags gets a bit only for a channel whose answer in an output_pane message was exactly yes. For
// example, centre yes, left no, right yes and content maybe give 1 | 4 = 5.
struct mf_output_filter_t
{
    bool filtered;
    uint32_t uid;
    uint8_t flags;  // 1 centre, 2 left, 4 right, 8 content
};

struct mf_source_connection_t
{
    mf_handle_t consumer_host;
    mf_source_connection_t* next;
    uint32_t marker;
};

struct mf_filtered_source_shadow_t
{
    bool pipe_source_created;
    bool producer_connected;
    uint16_t pipe_index;
    mf_output_filter_t filter;
    uint64_t pipe_id;
    mf_source_connection_t* connections;
    uint32_t marker;
    mf_filtered_source_shadow_t* next;
};

struct mf_connection_info_t
{
    mf_output_filter_t filter;
    bool connected;
    mf_handle_t producer_host;
    uint64_t producer_object;
    uint16_t producer_index;
    mf_handle_t consumer_host;
    uint64_t consumer_object;
    uint16_t consumer_index;
    uint32_t marker;
    mf_connection_info_t* next;
};

struct mf_source_shadow_t
{
    uint64_t producer_object;
    mf_filtered_source_shadow_t* filtered_sources;
    mf_connection_info_t* connections;
    uint32_t marker;
    mf_source_shadow_t* next;
};

struct mf_sink_connection_t
{
    uint64_t consumer_object;
    uint16_t consumer_index;
    bool connected;
    uint32_t marker;
    mf_sink_connection_t* next;
};

struct mf_sink_shadow_t
{
    uint64_t pipe_id;
    mf_sink_connection_t* connections;
    bool pipe_sink_created;
    bool destination_added;
    uint32_t marker;
    mf_sink_shadow_t* next;
};

struct mf_host_shadow_t
{
    mf_handle_t host;
    mf_source_shadow_t* sources;
    mf_sink_shadow_t* sinks;
    mf_sink_shadow_t* sleeping_sinks;
    mf_host_shadow_t* next;
    uint32_t marker;
};

struct mf_pipe_manager_t
{
    uint32_t marker;
    MemoryAllocator* allocator;
    mf_host_shadow_t* hosts;
    uint64_t next_pipe_id;
    ZqNativeMutex* mutex;
    mf_pipe_manager_stats_t stats;
    bool logging;
    char name[64];
};

// The process's default manager, created on first use.
mf_pipe_manager_t* mf_pipe_manager_default();
