#pragma once
// Audio FIFO: turns a bursty stream of frames into reads of any size and
// sample type. Measures the stream on the way in (energy, noise floor,
// concealed share, gaps, late packets), can fade concealed audio, pays back
// silence it inserted on underflow, and lengthens or shortens the queued
// audio with SOLA, at once or deferred to the next write. One producer and
// one consumer on different threads; the FIFO's lock guards the queue.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/audio/include/audio_connection.h"

struct media_environment;
struct media_block_allocator;
struct media_clock;
struct media_memory_cache;

#define AUDIOFIFO_FRAME_MARKER_OK 0xabcdc001u
#define AUDIOFIFO_FRAME_MARKER_DEAD 0xbaddeadu
#define AUDIOFIFO_MAX_LATE_NOTIFICATIONS 16

struct audiofifo_link_t
{
    uint32_t marker;
    audioframe_t* frame;
    audiofifo_link_t* next;   // toward the head (newer)
    audiofifo_link_t* prev;   // toward the tail (older)
};

struct audiofifo_stats
{
    uint32_t samples_offered;
    uint32_t samples_overflow;
    uint32_t spare;
    uint32_t samples_requested_short;
    uint32_t frames_split;
    uint32_t frames_joined;
    uint32_t stretches;
    uint32_t shrinks;
    uint32_t frames_offered;
    uint32_t nonreal_frames_offered;
    uint32_t frames_faded_down;
    uint32_t gap_51_100;
    uint32_t gap_101_200;
    uint32_t gap_201_500;
    uint32_t gap_over_500;
};

struct audiofifo_late_sample_notification_t
{
    uint16_t late_ms;
    uint16_t duration_ms;
};

typedef bool (*audiofifo_lipsync_callback_t)(void* user, audio_connection_lipsync_data* data);

struct audiofifo_t
{
    media_environment* environment;
    media_block_allocator* allocator;
    audioframe_allocator_cache_t* cache;
    media_memory_cache* link_cache;
    audioframe_context_t* afc;
    media_clock* clock;
    uint32_t marker;
    zq_lock_t lock;
    audio_sample_type_t sample_type;
    audio_sample_type_t desired_sample_type;
    float fifo_size_ms;
    int32_t noise_floor_updates;
    audio_input_t input;
    audiofifo_link_t head;   // sentinel on the newest side
    audiofifo_link_t tail;   // sentinel on the oldest side
    audiofifo_stats stats;
    float fullness_ms;
    float noise_floor;
    float concealed_fraction;
    float previous_window_fraction;
    float autofade_gain_db;
    float clip_gain;
    float clip_level;
    int32_t quiet_frames;
    float window_total_ms;
    float window_real_ms;
    float offered_since_reset_ms;
    float allowed_underflow;
    float owed_ms;
    float last_energy;
    bool autofade;
    bool clip_limiting;
    bool deferred_adjust;
    bool adjusting;          // a writer runs SOLA with the lock released
    float pending_adjust_ms;
    int8_t autofade_state;
    uint32_t sample_rate;
    uint32_t desired_sample_rate;
    uint32_t num_frames;
    uint64_t last_offered_ms;
    uint64_t last_real_ms;
    uint32_t last_csrc;
    audiofifo_lipsync_callback_t lipsync_callback;
    void* lipsync_user;
    uint32_t marker2;
    uint32_t num_late_sample_notifications;
    audiofifo_late_sample_notification_t late[AUDIOFIFO_MAX_LATE_NOTIFICATIONS];
};

audiofifo_t* audiofifo_create(media_environment* env, float fifo_size_ms, audio_sample_type_t type,
                              audioframe_allocator_cache_t* cache);
void audiofifo_destroy(audiofifo_t* f);
audio_input_t* audiofifo_get_input(audiofifo_t* f);
bool audiofifo_input_connected(audiofifo_t* f);
bool audiofifo_add_frame(audiofifo_t* f, audioframe_t* frame);
audioframe_t* audiofifo_get_frame(audiofifo_t* f, audio_sample_type_t type, uint32_t sample_rate,
                                  uint32_t num_samples);
float audiofifo_fullness_ms(audiofifo_t* f);
float audiofifo_space_left_ms(audiofifo_t* f);
bool audiofifo_stretch(audiofifo_t* f, float ms, bool at_tail);
bool audiofifo_shrink(audiofifo_t* f, float ms, bool at_tail);
void audiofifo_set_deferred_adjust(audiofifo_t* f, bool on);
bool audiofifo_is_pending_deferred_adjust(audiofifo_t* f);
void audiofifo_set_autofade(audiofifo_t* f, bool on);
void audiofifo_set_clip_limiting(audiofifo_t* f, bool on, float level);
void audiofifo_set_allowed_underflow(audiofifo_t* f, float ms);
void audiofifo_set_desired_sample_rate(audiofifo_t* f, uint32_t rate);
void audiofifo_set_desired_sample_type(audiofifo_t* f, audio_sample_type_t type);
void audiofifo_set_lipsync_callback(audiofifo_t* f, audiofifo_lipsync_callback_t callback, void* user);
float audiofifo_get_energy(audiofifo_t* f);
float audiofifo_get_noise_floor(audiofifo_t* f);
uint32_t audiofifo_get_last_csrc(audiofifo_t* f);
uint32_t audiofifo_get_sample_rate(audiofifo_t* f);
audio_sample_type_t audiofifo_sample_type(audiofifo_t* f);
float audiofifo_get_concealed_fraction(audiofifo_t* f);
bool audiofifo_peek_tail_is_real(audiofifo_t* f);
uint32_t audio_fifo_milliseconds_since_samples_last_added(audiofifo_t* f);
uint32_t audio_fifo_milliseconds_since_real_samples_last_added(audiofifo_t* f);
uint32_t audiofifo_get_late_sample_notifications(audiofifo_t* f, audiofifo_late_sample_notification_t* dest,
                                                 int dest_size);
audiofifo_stats audiofifo_get_stats(audiofifo_t* f);
void audiofifo_stats_reset(audiofifo_t* f);
void audiofifo_reset(audiofifo_t* f);
