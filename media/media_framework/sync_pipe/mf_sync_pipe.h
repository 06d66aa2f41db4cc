#pragma once
// The "sync_pipe" object type: the last stage of a recording. It takes the
// decoded audio (an audio input backed by a resynchronising FIFO) and the
// composed pictures (a video input) and writes them as two raw streams into
// two pipes: signed 16-bit mono samples at 48 kHz, and planar YUV 4:2:0
// pictures without padding. The amount of audio written follows the time
// span of the pictures, 20 ms at a time. Two writer threads of its own do
// the blocking writes, so a slow reader never holds a framework worker.
// What is taken while enabled but before the descriptors arrive (the start
// of a call whose recording path is not known yet) is held, up to a bound,
// and written first once they come.

#include <sys/uio.h>

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/video/include/video_connection.h"

struct audio_resync_fifo_t;
struct audioframe_t;
struct videosurface;

#define MF_SYNC_PIPE_RING_SIZE 64
#define MF_SYNC_PIPE_IOVS 1088
#define MF_SYNC_PIPE_MAX_IOVS_PER_WRITE 1024
#define MF_SYNC_PIPE_STEP_TICKS 1800u   // 20 ms at 90 kHz
#define MF_SYNC_PIPE_STEP_SAMPLES 960u  // 20 ms at 48 kHz
#define MF_SYNC_PIPE_RUN_INTERVAL 900u  // 10 ms
#define MF_SYNC_PIPE_MAX_STEPS_PER_RUN 32
// An audio-only recording's clock starts this far behind its first run, and
// its FIFO keeps that much queued: a decoder run the machine delays (a burst
// of calls starting their encoders) then finds its audio still waiting
// instead of an empty FIFO, which would put a silent step into the file.
// Nothing waits on a recording, and there are no pictures to keep in step.
#define MF_SYNC_PIPE_AUDIO_ONLY_LEAD_MS 300u
// The clock waits for the margin and the FIFO's own delay band above it (its
// first read waits for margin + 52 ms with 20 ms reads).
#define MF_SYNC_PIPE_AUDIO_ONLY_LEAD_TICKS ((MF_SYNC_PIPE_AUDIO_ONLY_LEAD_MS + 60u) * 90u)
// The bound on what is held before the descriptors: 10 s of audio steps and
// of pictures; beyond it the oldest go. Pictures held take at most the bytes
// below: past that one is folded into its predecessor, which is then written
// twice, so the held video keeps its length at a lower rate. The pictures
// held by every call together are bounded too (held_media_budget).
#define MF_SYNC_PIPE_HELD_STEPS 500u
// Once what was held has been written, steps wait in the held list only up
// to this backlog (3 s) while the child reads slowly; past it the ring fills
// and its report shows a child that has stopped reading.
#define MF_SYNC_PIPE_LIVE_BACKLOG_STEPS 150u
#define MF_SYNC_PIPE_HELD_TICKS 900000u
#define MF_SYNC_PIPE_HELD_PICTURES 320
#define MF_SYNC_PIPE_HELD_PICTURE_BYTES (128u << 20)

extern const mf_object_call_table_t mf_sync_pipe_call_table;

// A picture held before the video descriptor, written repeats times.
struct mf_sync_pipe_held_picture_t
{
    videosurface* surface;
    uint32_t repeats;
};

struct mf_sync_pipe_context_t
{
    mf_global_context* framework;
    mf_object_t* object;
    uint64_t handle;
    audio_resync_fifo_t* audio_fifo;
    ZqNativeSemaphore* audio_semaphore;
    ZqNativeSemaphore* video_semaphore;
    uint32_t report_count;
    uint32_t sample_rate;
    uint32_t surfaces_added;
    uint32_t surfaces_sent;
    uint32_t surface_ssrc;
    uint32_t surfaces_dropped;
    uint64_t first_surface_time;
    uint64_t last_surface_time;
    uint64_t audio_time;
    uint64_t span_base;  // audio time kept when the pictures' SSRC changed
    uint32_t audio_frames_dropped;
    uint32_t video_bytes_sent;
    uint32_t audio_bytes_sent;
    int32_t audio_read_index;
    int32_t video_read_index;
    int32_t audio_count;
    int32_t video_count;
    float audio_average_fullness;
    float video_average_fullness;
    int32_t reference_count;  // atomic
    uint8_t stop;             // atomic
    uint8_t pipe_write_error; // atomic
    uint8_t take_ownership;
    int32_t audio_fd;
    int32_t video_fd;
    // A writer's descriptor while its write is in progress (-1: none), and an
    // owned descriptor replaced meanwhile, closed by that writer afterwards.
    int32_t audio_fd_in_write;
    int32_t video_fd_in_write;
    int32_t audio_fd_retired;
    int32_t video_fd_retired;
    uint32_t width;
    uint32_t height;
    uint32_t frame_period;
    uint8_t enabled;
    uint8_t audio_only;
    video_input_t video_input;
    iovec* iovs;
    int32_t iov_capacity;
    audioframe_t* audio_ring[MF_SYNC_PIPE_RING_SIZE];
    uint8_t audio_ring_used[MF_SYNC_PIPE_RING_SIZE];  // an entry may be used and empty (no frame)
    videosurface* video_ring[MF_SYNC_PIPE_RING_SIZE];
    // Held before the descriptors; each half is the business of its writer
    // thread alone (and of the last release). A null step is a silent one.
    audioframe_t** held_audio;  // MF_SYNC_PIPE_HELD_STEPS, made when first needed
    uint32_t held_audio_first;
    uint32_t held_audio_count;
    uint32_t held_audio_dropped;  // steps
    uint8_t held_audio_written;
    uint8_t held_audio_caught_up;  // what was held before the descriptor is all written
    mf_sync_pipe_held_picture_t* held_video;  // MF_SYNC_PIPE_HELD_PICTURES, made when first needed
    uint32_t held_video_count;
    uint64_t held_video_bytes;
    uint32_t held_video_pictures;  // pictures taken while held, folded ones included
    uint32_t held_video_lead;      // pictures folded before the first held one (none held then)
    uint8_t held_video_over_budget;  // the process-wide budget thinned them (said once)
    // Set by destroy for audio only: the steps still queued then are written
    // before the audio writer ends (atomic).
    uint8_t drain_audio;
    zq_lock_t lock;
};

// Tri-state of a yes/no key: 1 "yes", 2 "no", 3 any other word, 0 no value.
struct mf_sync_pipe_pipe_fd_t
{
    int32_t audio;
    uint8_t audio_present;
    int32_t video;
    uint8_t video_present;
    int32_t take_ownership;
    uint8_t take_ownership_present;
};

struct mf_sync_pipe_control_t
{
    int32_t enabled;
    uint8_t enabled_present;
    uint32_t width;
    uint8_t width_present;
    uint32_t height;
    uint8_t height_present;
    uint32_t frame_period;
    uint8_t frame_period_present;
    int32_t audio_only;
    uint8_t audio_only_present;
};

#define MF_SYNC_PIPE_MESSAGE_UNKNOWN 0
#define MF_SYNC_PIPE_MESSAGE_PIPE_FD 1
#define MF_SYNC_PIPE_MESSAGE_CONTROL 2

struct mf_sync_pipe_message_t
{
    union {
        mf_sync_pipe_pipe_fd_t pipe_fd;
        mf_sync_pipe_control_t control;
    };
};

// Parses one control text (length bytes, a NUL ends it early); problems go
// up as error statuses for handle (none when framework is null). Returns
// one of the MF_SYNC_PIPE_MESSAGE_ codes.
int mf_process_sync_pipe_message(mf_global_context* framework, uint64_t handle, mf_sync_pipe_message_t* message,
                                 const char* text, uint32_t length);

// Members of the call table.
void mf_sync_pipe_create(mf_global_context* framework, mf_object_t* object);
void mf_sync_pipe_destroy(mf_global_context* framework, mf_object_t* object);
void mf_sync_pipe_process_message(mf_global_context* framework, mf_object_t* object, char* text, uint32_t length,
                                  mf_data_block_t* attachment);
uint64_t mf_sync_pipe_periodic_run(mf_global_context* framework, mf_object_t* object, uint64_t time);
uint64_t mf_sync_pipe_periodic_tasks(mf_global_context* framework, mf_object_t* object, uint64_t time);
audio_input_t* mf_sync_pipe_get_audio_input(mf_global_context* framework, mf_object_t* object, uint16_t index);
video_input_t* mf_sync_pipe_get_video_input(mf_global_context* framework, mf_object_t* object, uint16_t index);

// The video input's entry: 1 when the surface was queued, else 0.
int sync_pipe_add_surface(mf_sync_pipe_context_t* context, videosurface* surface);
// Drops one of the three references (object, two writers); the last frees.
void sync_pipe_dereference(mf_sync_pipe_context_t* context);
// The report text; returns its length.
uint32_t mf_sync_pipe_format_report(mf_sync_pipe_context_t* context, char* buffer, uint32_t size);
// Luma and chroma row bytes and rows written for a picture of this size.
void mf_sync_pipe_plane_geometry(int width, int height, int* chroma_width, int* chroma_height);
