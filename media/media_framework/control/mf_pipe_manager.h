#pragma once
// The pipe manager: every control message of the process passes through one
// on its way to a framework. Objects of two different frameworks ("hosts")
// cannot share a connection end, so the manager joins them through a
// pipe_source object in the producer's host and a pipe_sink object in the
// consumer's host, keeping a shadow of the hosts, of the outputs that cross
// hosts and of the pipe objects, and writing the control texts that create,
// connect, disconnect and destroy the pipe objects. A host is known only
// after mf_pipe_manager_register_host.

#include <cstdint>

#include "media/media_framework/engine/media_framework.h"

class MemoryAllocator;
struct mf_pipe_manager_t;

struct mf_pipe_manager_stats_t
{
    uint32_t hostsAdded;
    uint32_t hostsRemoved;
    uint32_t connectionsAdded;
    uint32_t connectionsRemoved;
    uint32_t filteredConnectionsAdded;
    uint32_t filteredConnectionsRemoved;
    uint32_t outputsTracked;
    uint32_t sources;
    uint32_t sinks;
    uint32_t sleepingSinks;
    uint32_t filteredSources;
    uint32_t sourceConnections;
    uint32_t sinkConnections;
    uint32_t pipeSinkObjects;
    uint32_t pipeSourceObjects;
    uint32_t pipeConnections;
    uint32_t maxFilteredSourceOutputs;
    uint32_t noHost;
    uint32_t connectAlreadyConnected;
    uint32_t disconnectMismatch;
    uint32_t disconnectNotConnected;
    uint32_t setOutputFilterWhenConnected;
    uint32_t destroyWhenConnected;
    uint32_t deregisterWithProducers;
    uint32_t deregisterWithConsumers;
    uint32_t deregisterWithObjects;
    uint32_t deregisterNotRegistered;
    uint32_t registerAlreadyRegistered;
};

// The handle of a global "destroy".
struct mf_pipe_manager_global_message_t
{
    uint64_t handle;
};

// An object's "output_pane": the words are 0 "yes", 1 "no", 2 any other word.
struct mf_pipe_manager_object_message_t
{
    uint16_t producer_index;
    uint32_t uid;
    bool filtered;
    uint8_t centre;
    uint8_t left;
    uint8_t right;
    uint8_t content;
};

// When set, every manager error is a fatal assertion (off; a debugging aid).
extern bool mf_pipe_manager_assert_on_error;

mf_pipe_manager_t* mf_pipe_manager_create(MemoryAllocator* allocator, const char* name);
void mf_pipe_manager_destroy(mf_pipe_manager_t* manager);
// Makes sure the process's default manager exists and the control plane is ready.
void mf_pipe_manager_init();

void mf_pipe_manager_register_host(mf_handle_t host, mf_pipe_manager_t* manager);
void mf_pipe_manager_deregister_host(mf_handle_t host, mf_pipe_manager_t* manager);

// Routing: the shadow updates for "destroy" and "output_pane", then delivery
// of the unchanged text (locally, or through the remote layer).
void mf_pipe_manager_control(mf_handle_t framework, mf_object_handle_t object, const char* text, uint32_t length,
                             const uint8_t* payload, uint32_t payload_length, mf_pipe_manager_t* manager);
void mf_pipe_manager_remote_control(mf_handle_t framework, mf_object_handle_t object, const char* text,
                                    uint32_t length, const uint8_t* payload, uint32_t payload_length,
                                    mf_pipe_manager_t* manager);
// A connect or disconnect naming two frameworks; any other text is refused
// with a log line (when logging is on) and nothing is sent.
void mf_pipe_manager_control(mf_handle_t producer_framework, mf_handle_t consumer_framework, const char* text,
                             uint32_t length, mf_pipe_manager_t* manager);

// The two small parsers: 1 when the text is that message (record filled), else 0.
int mf_process_pipe_manager_global_message(mf_global_context* ctx, mf_object_handle_t report_handle,
                                           mf_pipe_manager_global_message_t* message, char* text, uint32_t length);
int mf_process_pipe_manager_object_message(mf_global_context* ctx, mf_object_handle_t report_handle,
                                           mf_pipe_manager_object_message_t* message, char* text, uint32_t length);

// Shadow operations; the caller holds the manager's mutex (see the routing).
void mf_pipe_manager_connect(mf_pipe_manager_t* manager, mf_handle_t producer_host, mf_object_handle_t producer,
                             uint16_t producer_index, mf_handle_t consumer_host, mf_object_handle_t consumer,
                             uint16_t consumer_index);
void mf_pipe_manager_disconnect(mf_pipe_manager_t* manager, mf_handle_t producer_host, mf_object_handle_t producer,
                                uint16_t producer_index, mf_handle_t consumer_host, mf_object_handle_t consumer,
                                uint16_t consumer_index);
void mf_pipe_manager_set_output_filter(mf_pipe_manager_t* manager, mf_handle_t host, mf_object_handle_t producer,
                                       uint16_t producer_index, bool filtered, uint32_t uid, uint8_t flags);
void mf_pipe_manager_destroy_object(mf_pipe_manager_t* manager, mf_handle_t host, mf_object_handle_t object);

void mf_pipe_manager_get_stats(mf_pipe_manager_stats_t* stats, mf_pipe_manager_t* manager);
uint32_t mf_pipe_manager_get_total_errors(const mf_pipe_manager_stats_t* stats);
// Appends the report text; returns its length. Null stats write nothing.
uint32_t mf_pipe_manager_get_formatted_report(char* buffer, uint32_t size, const mf_pipe_manager_stats_t* stats);
void mf_pipe_manager_set_logging_enabled(bool enabled, mf_pipe_manager_t* manager);
