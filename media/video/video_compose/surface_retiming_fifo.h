#pragma once
// Surface retiming FIFO: decoded pictures arrive when the network and the
// decoder deliver them; the consumer asks, for an output time on the 90 kHz
// media clock, which one to show. Learns the source's frame period and
// regularity, holds a playout delay steered by a jitter buffer in 1350-tick
// steps, and resets itself when the stream changes under it.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/media_common/histogram/jitter_buffer.h"
#include "media/media_common/include/zq_trace_stuff.h"
#include "media/video/videosurface/videosurface.h"

struct media_environment;
struct media_block_allocator;
struct media_clock;

#define RETIMING_FIFO_MAX_SURF 32
#define RETIMING_FIFO_MARKER_VALUE 0x2376438au
#define RETIMING_FIFO_MARKER_DEAD 0x1dead2fbu

// Metadata flags read by the FIFO.
#define VIDEOSURFACE_METADATA_SENDER_TIMING 0x400u
#define VIDEOSURFACE_METADATA_TIMESTAMPS_REPLACED 0x200000u
// The picture's NTP time belongs to the RTP time in producer_b32 (the video
// decoder object's sender time from RTCP).
#define VIDEOSURFACE_METADATA_NTP_REFERENCE 0x8000000u

// Sender timing of a picture (valid with VIDEOSURFACE_METADATA_SENDER_TIMING):
// the 64-bit NTP time and the 90 kHz RTP time it belongs to, as the video
// decoder object writes them from the lip-sync link.
inline uint64_t videosurface_sender_ntp(const videosurface_t* s) { return s->metadata.producer_q64; }
inline uint32_t videosurface_sender_rtp(const videosurface_t* s) { return s->metadata.producer_d32; }
inline void videosurface_set_sender_timing(videosurface_t* s, uint64_t ntp, uint32_t rtp)
{
    s->metadata.producer_q64 = ntp;
    s->metadata.producer_d32 = rtp;
    s->metadata.flags |= VIDEOSURFACE_METADATA_SENDER_TIMING;
}

// A picture's sample time (90 kHz): its timestamp, or, for a decoder's
// picture that carries only its extended RTP timestamp, that.
inline uint64_t videosurface_sample_time(const videosurface_t* s)
{
    return s->metadata.timestamp != 0 ? s->metadata.timestamp : s->metadata.producer_u64[0];
}

struct surface_retiming_fifo_t
{
    media_environment* environment;
    media_block_allocator* allocator;
    media_clock* clock;
    int32_t num_surf;
    videosurface_t* surf[RETIMING_FIFO_MAX_SURF];
    videosurface_t* current;
    uint32_t marker;
    int64_t time_offset;
    uint64_t last_add_sample_time;
    uint64_t last_add_clock_time;
    uint32_t overflow_count;
    uint32_t reset_count;
    uint32_t ssrc;
    uint32_t paced_count;
    zq_lock_t lock;
    uint32_t add_count;
    uint32_t adds_since_reset;
    uint32_t gets_since_reset;
    uint64_t last_get_time;
    uint64_t last_poll_time;
    int64_t pending_jb_delay;
    uint64_t last_shown_sample_time;
    uint64_t uncompensated_delay;
    bool added_since_get;
    bool added_since_reset;
    bool timing_reset;
    bool irregular;
    bool irregular_pending;
    bool debug;
    int32_t fifo_delay;
    float latency_ms;
    float latency_min_ms, latency_max_ms;
    float add_jitter_ms;
    float get_jitter_ms;
    uint32_t frame_period;
    int32_t get_period;
    int32_t avg_interval;
    int32_t smallest_interval;
    int32_t window_min_interval;
    uint32_t early_tolerance;
    jitter_buffer_t jb;
    zq_trace_stuff* trace;
    uint32_t take_hist[5];
    char name[32];
    // Media clock (90 kHz) of the previous get, for the get-jitter figure.
    uint64_t last_get_clock;
};

surface_retiming_fifo_t* surface_retiming_fifo_create(media_environment* environment, const char* name);
void surface_retiming_fifo_destroy(surface_retiming_fifo_t* f);
void surface_retiming_fifo_add_surface(surface_retiming_fifo_t* f, videosurface_t* surf);
videosurface_t* surface_retiming_fifo_get_surface(surface_retiming_fifo_t* f, uint64_t output_time, bool* is_new,
                                                  bool paced, bool include_get_period);
uint32_t surface_retiming_fifo_get_frame_period(surface_retiming_fifo_t* f);
uint64_t surface_retiming_fifo_get_uncompensated_delay(surface_retiming_fifo_t* f);
void surface_retiming_fifo_set_min_delay(surface_retiming_fifo_t* f, uint32_t ticks);
void surface_retiming_fifo_set_max_delay(surface_retiming_fifo_t* f, uint32_t ticks);
void surface_retiming_fifo_set_get_period(surface_retiming_fifo_t* f, uint32_t ticks);
void surface_retiming_fifo_set_trace(surface_retiming_fifo_t* f, zq_trace_stuff* trace);
void surface_retiming_fifo_set_debug(surface_retiming_fifo_t* f, bool on);
void surface_retiming_fifo_flush(surface_retiming_fifo_t* f);
uint32_t surface_retiming_fifo_get_report_string(surface_retiming_fifo_t* f, char* text, uint32_t size);
uint32_t surface_retiming_fifo_get_debug_string(surface_retiming_fifo_t* f, char* text, uint32_t size);
