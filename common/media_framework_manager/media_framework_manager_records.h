/*
 * Plain records that a framework's status texts fill about itself: its fixed characteristics, its
 * current load and resource status, the echoed ping data and per-channel buffer statistics, plus
 * the manager's diagnostics counters and a framework handle paired with a down flag. Each entity
 * keeps one characteristics, status, ping data and buffer statistics record; getCharacteristics
 * and getStatus copy theirs whole. writeInfo is the only method, turning the buffer statistics
 * into one log line.
 */
#pragma once
// The records a framework fills about itself from its status texts
// ("Register", "Report", "PingResponse").

#include <cstdint>

struct MediaFrameworkManagerEntityCharacteristics
{
    int32_t number_of_threads;
    // createObject compares the entity's object count with this in 64 bits, so a zero or negative
    // value refuses every creation.
    int32_t max_objects;
    int32_t max_blobs;
    int32_t max_application_data_length;
    int32_t max_message_length;
    int32_t max_status_length;
    int32_t max_media_control_length;
    bool use_ipp;
    bool use_gpu;
    bool rdp_supported;
    // The codec lists and other text fields are fixed-size character arrays, zeroed along with the
    // whole record by reset.
    char audio_decoders[192];
    char audio_encoders[192];
    char video_decoders[128];
    char video_encoders[128];
    uint32_t cpu_processors;
    uint32_t cpu_threads;
    uint32_t cpu_frequency;
    int32_t cpu_rating;
    bool cpu_virtualized;
    char pipe_type[64];
    char gpu_caps[128];
    char vm_vendor[64];
};

struct MediaFrameworkManagerEntityStatus
{
    // Loads in thousandths.
    uint32_t process_cpu;
    uint32_t audio_object_cpu;
    uint32_t video_object_cpu;
    uint32_t async_object_cpu;
    uint32_t tuln_object_cpu;
    uint32_t content_audio_object_cpu;
    uint32_t content_video_object_cpu;
    uint32_t content_tuln_object_cpu;
    uint32_t throttle_level;
    uint32_t gpu_load;
    uint32_t gpu_dec_load;
    uint32_t gpu_enc_load;
    uint32_t num_objects[2];
    int32_t blobs_in_use;
    int32_t max_blobs_in_use;
    int32_t blob_create_fail_count;
    int32_t rtp_packets_in_use;
    int32_t max_rtp_packets_in_use;
    int32_t video_surfaces_in_use;
    int32_t max_video_surfaces_in_use;
    uint64_t video_surface_memory_in_use;
    uint64_t max_video_surface_memory_in_use;
    int32_t gpu_video_surfaces_in_use;
    int32_t gpu_max_video_surfaces_in_use;
    uint64_t gpu_video_surface_memory_in_use;
    uint64_t gpu_max_video_surface_memory_in_use;
    int32_t low_prio_object_add_failures;
    int32_t high_prio_object_add_failures;
    uint64_t num_pipe_source_objects;
    uint64_t pipe_source_bytes_per_second;
    uint64_t pipe_source_surfaces_per_second_sent;
    uint64_t pipe_source_surfaces_per_second_dropped;
    uint64_t num_pipe_sink_objects;
    uint64_t pipe_sink_bytes_per_second;
    uint64_t pipe_sink_surfaces_per_second_received;
    uint64_t pipe_sink_surfaces_per_second_dropped;
    uint64_t audio_frames_in_use;
    uint64_t max_audio_frames_in_use;
    uint64_t global_allocator_dynamic_bytes_allocated;
    uint64_t global_allocator_dynamic_bytes_freed;
    uint64_t global_allocator_dynamic_allocs;
    uint64_t global_allocator_dynamic_frees;
    uint32_t rx_poll_time;
    uint32_t pipe_rx_poll_time;
    uint32_t turbo_rx_poll_time;
    uint32_t pipe_tx_time;
    uint32_t mf_object_schedulings[5];
};

// checkPing counts a ping as answered only when sequence_number equals the number it sent;
// timestamp_last and timestamp_now share their names with the fields of the ping text.
struct MediaFrameworkManagerEntityPingData
{
    uint32_t sequence_number;
    uint64_t timestamp_last;
    uint64_t timestamp_now;
};

// reset marks both channels absent with host_id 0xFFFFFFFF. A host_id of 0 is still present, but
// writeInfo prints no dst for it. checkPing compares the packet, drop and busy counters with the
// last logged copy.
struct MediaFrameworkManagerReportBufferChannel
{
    uint32_t host_id;  // above 254: the channel is absent
    uint64_t tx_data_packets;
    uint64_t tx_data_drops;
    uint64_t tx_ctrl_packets;
    uint64_t tx_ctrl_drops;
    uint64_t rx_packets;
    uint32_t tx_buf_busy;
    uint32_t tx_buf_busy_max;
};

// The control (or single multiplexed) channel, then the data channel.
struct MediaFrameworkManagerReportBufferStats
{
    MediaFrameworkManagerReportBufferChannel channel[2];
    // One line over the present channels, cut at size; returns its length.
    uint32_t writeInfo(char* buffer, uint32_t size) const;
};

struct MediaFrameworkManagerDiagnostics
{
    uint32_t invalid_object_statuses;
    uint64_t last_invalid_object_handle;
    uint32_t object_statuses;
    uint32_t act_passes;
    uint32_t owner_deliveries;
    uint32_t ownerless_drops;
    uint32_t profile_reports;
    uint32_t decoder_reports;
    uint32_t encoder_reports;
    uint32_t destroyed_while_pending;
};

struct MediaFrameworkMfInfo
{
    uint64_t framework_handle;
    bool down;
};
