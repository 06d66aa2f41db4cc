#pragma once
// Passthrough sources: a received H.264 stream registered under a 64-bit
// handle, fed by its decoder with the RTP packets of the current frame and
// the statistics of each decoded picture. Encoders read the sources; the
// decoder reads back their wishes (a key frame, how many use the stream).

#include <atomic>
#include <cstdint>

#include "media/media_common/include/zq_trace_stuff.h"

struct media_environment;
struct rtp_packet;
struct videosurface;
struct layout_info;

typedef uint64_t video_passthrough_id_t;

#define VIDEO_PASSTHROUGH_FIRST_HANDLE 0xC0FFE000ull
#define VIDEO_PASSTHROUGH_SLOTS 1024
#define MAX_RTP_SURFACE_PACKETS 2048

struct video_passthrough_extra_caps
{
    uint8_t cabac;
    uint32_t loss_history;
    uint8_t fragmented;
    uint32_t profile;  // 1 constrained baseline, 2 high, 0 other
    uint32_t force_always;
};

struct video_passthrough_usage
{
    uint8_t iframe_request;
    uint32_t num_encoders;
    uint32_t num_ready;
    uint32_t min_packet_size;
};

// Process-wide switch (initially on) that allows passthrough registration.
extern bool encoded_video_passthrough_enable;

#define VIDEO_PASSTHROUGH_IFRAME_HISTORY_SIZE 16
#define VIDEO_PASSTHROUGH_MAX_IFRAME_INTERVAL_S 16

// Loss limits of the passthrough decision (debug command "passthrough_loss_limits").
extern uint32_t tx_passthrough_loss_history_passthrough_limit;
extern uint32_t rx_passthrough_loss_history_passthrough_limit;
extern uint32_t rx_passthrough_loss_ratio_threshold;

// Key-frame requests of one encoder: at most `limit` (2 to 16) within
// `interval_s` seconds (0 to 16). Other values are refused with a line on
// standard output and change nothing.
int video_passthrough_get_iframe_req_limit();
int video_passthrough_get_iframe_req_limit_interval();
bool video_passthrough_set_iframe_req_limit(int limit, int interval_s);

// A new source, or 0 when its table slot is still held by a live source.
video_passthrough_id_t video_passthrough_create(media_environment* environment, const char* name);
// Drops one reference; 0 and unknown handles are ignored.
void video_passthrough_destroy(video_passthrough_id_t handle);
void video_passthrough_reset(video_passthrough_id_t handle);
// Queues a packet of the current frame; false when no encoder uses the source.
bool video_passthrough_add_packet(video_passthrough_id_t handle, rtp_packet* packet, bool check_sequence);
void video_passthrough_set_trace(video_passthrough_id_t handle, const zq_trace_stuff* trace);
void video_passthrough_update_stats_from_surf(video_passthrough_id_t handle, const videosurface* picture,
                                              const video_passthrough_extra_caps* caps, const layout_info* layout,
                                              uint32_t feature_flags);
// Leaves usage untouched for an unknown handle.
void video_passthrough_get_usage(video_passthrough_id_t handle, video_passthrough_usage* usage);

// Appends the names of the set failure flags (each ending in a comma) and
// returns the number of characters written; the text is always terminated.
uint32_t video_passthrough_write_failure_flags(uint32_t flags, char* buffer, uint32_t size);

#define VIDEO_PASSTHROUGH_MAX_SURFACES 64
// A queued RTP-format picture carries its source's handle and time as its
// passthrough identification; its passthrough flag tells that the frame
// arrived whole (no gap, marker on the last packet).

// An encoder's claim on a source: its limits, its queue of RTP-format
// pictures and the delivery timing. Active only between a join and its release.
struct video_passthrough_encoder_t
{
    void* source;
    video_passthrough_encoder_t* next;
    const void* encoder;
    uint8_t iframe_request;
    uint8_t can_join;
    uint8_t can_join_fully;
    uint32_t last_flags;
    uint8_t force_always_seen;
    uint8_t configured_flag;
    uint8_t flush;
    uint32_t bit_rate_limit, mbps_limit, frame_size_limit, packet_size_limit, allowed_feature_flags,
        frame_period_limit;
    uint32_t consumed, join_calls, num_surfaces, layout_counter, taken, allowed_failures, debug_flags;
    uint64_t last_forwarded_time;
    int64_t time_offset;
    uint8_t delivered;
    uint64_t last_output_time, last_get_time, first_pending_time;
    uint8_t iframe_limit_hit;
    uint64_t iframe_history[VIDEO_PASSTHROUGH_IFRAME_HISTORY_SIZE];
    uint32_t iframe_index;
    std::atomic<uint32_t> active;
    uintptr_t marker;
    char name[32];
    videosurface* surfaces[VIDEO_PASSTHROUGH_MAX_SURFACES];
};

// Claims (join true) or leaves (join false) a source. Joining returns the
// encoder's claim, active and holding a source reference until
// video_passthrough_encoder_release, with the failure flags of the source's
// figures against the limits; null for an unknown handle or on leaving.
// Every out-pointer may be null; caps null means the encoder gave none.
video_passthrough_encoder_t* video_passthrough_set_join_state_and_reference(
    video_passthrough_id_t handle, const void* encoder, bool join, uint32_t bit_rate_limit, float unused,
    uint32_t mbps_limit, uint32_t frame_size_limit, uint32_t frame_period_limit, uint32_t packet_size_limit,
    const video_passthrough_extra_caps* caps, uint32_t* out_flags, bool picture_flag, const char* name,
    uint16_t* out_width, uint16_t* out_height, uint32_t* out_frame_period, bool accepts_fu_a);
// Hands over up to max_count due RTP-format pictures (the caller owns them)
// with their output times; out_flushed tells that the queue was discarded.
uint32_t video_passthrough_encoder_get_surfaces(video_passthrough_encoder_t* claim, uint64_t source_time,
                                                uint64_t picture_time, videosurface** pictures, uint32_t max_count,
                                                uint64_t* times, bool* out_flushed);
// Ends the claim's active period and drops its source reference.
void video_passthrough_encoder_release(video_passthrough_encoder_t* claim);
// An RTP-format picture holding an IDR slice (alone, aggregated or a fragment's start).
bool video_passthrough_picture_is_key(const videosurface* picture);
// Bit rate, macroblocks per second and per frame; false for an unknown handle.
bool video_passthough_query_stats(video_passthrough_id_t handle, uint32_t* bit_rate, uint32_t* mbps,
                                  uint32_t* frame_mbs);
