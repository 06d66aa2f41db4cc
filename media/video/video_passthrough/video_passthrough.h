#pragma once
// Passthrough sources: a received H.264 stream registered under a 64-bit
// handle, fed by its decoder with the RTP packets of the current frame and
// the statistics of each decoded picture. Encoders read the sources; the
// decoder reads back their wishes (a key frame, how many use the stream).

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
