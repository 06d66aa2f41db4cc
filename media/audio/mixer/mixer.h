#pragma once
// The conference bridge of the media stack. One entry per participant slot,
// addressed by an integer index: audio arrives through the entry's
// resynchronising FIFO (or, when forwarding, its RTP packets through an audio
// packet FIFO) and leaves through its audio output (or RTP output). Every
// tick (mixer_run) reads one block per input, follows the loudest speakers,
// gives every output the mix without its own voice and forwards single
// streams to multi-stream outputs. All calls come from the worker that owns
// the mixer; producers and consumers reach it only through the connections.

#include <cstdint>

#include "media/audio/audio_packet_fifo/audio_packet_fifo.h"
#include "media/audio/audio_resync_fifo/audio_resync_fifo.h"
#include "media/audio/include/audio_connection.h"
#include "media/audio/resampler/audioframe_resampler.h"
#include "media/media_common/include/rtp_connection.h"
#include "media/media_common/include/zq_trace_stuff.h"


struct media_environment;
typedef media_environment media_environment_t;
struct media_clock;
struct rtp_packet;

#define MIXER_MARKER 0xc8ab528au
#define MIXER_MARKER_DEAD 0xdeadu
#define MIXER_ENTRY_MARKER_DELETED 0xc8abdeadu
#define NUM_INDICES 8
#define MIXER_NUM_TRACKERS 4
#define MIXER_MAX_GROUP_OUTPUTS 4

// Process-wide limits, settable through the audio debug command.
extern int mixer_max_mix;
extern int mixer_min_mix;
extern int mixer_cascade_max_mix;
extern float mixer_min_max_threshold;
extern bool mixer_subtract_self;
extern bool rolling_loudest;
extern int rolling_loudest_index;
extern bool enable_mixer_bypass;  // true at start

uint32_t index_to_sample_rate(uint32_t index);
bool index_to_peer(uint32_t index);

typedef void (*mixer_new_loudest_callback_t)(void* context, int index1, float level1, uint32_t csrc1, int index2,
                                             float level2, uint32_t csrc2);

struct mixer_switching
{
    float decay;
    uint32_t min_switch_time;
    uint32_t sensitivity;
};

struct mixer_entry_t;

struct mixer_tracker
{
    uint64_t switch_time_us;
    uint64_t level_time_us;
    bool honour_exclusion;
    uint32_t csrc;
    float held_level;
    mixer_entry_t* current;
    mixer_entry_t* previous;
};

struct mixer_entry_t
{
    int index;
    mixer_entry_t* next;
    uint32_t marker;
    audio_output_t output;
    rtp_output* rtp_output_end;   // the packet FIFO's RTP output
    audio_resync_fifo_t* fifo;
    audio_packet_fifo* packet_fifo;
    audioframe_resampler_t* output_resampler;
    audioframe_resampler_t* forward_resampler;
    int16_t output_ordinal;
    uint32_t input_rate;
    uint32_t output_rate;
    uint32_t output_sample_type;
    uint8_t input_class;
    uint8_t output_class;
    int16_t heard_inputs;
    uint32_t delivered_samples;
    uint32_t spare_samples;
    uint32_t refused_samples;
    uint32_t nonfinite_count;
    uint16_t switch_ins;
    uint16_t switch_outs;
    uint32_t silence_count;
    uint32_t quiet_count;
    float level;
    bool input_muted;
    bool output_muted;
    bool selected;
    bool mixed;
    bool was_mixed;
    bool suppressed;
    bool bad_audio;
    bool comfort_noise;
    bool spare_flag;
    bool input_is_peer;
    bool output_is_peer;
    bool exclude_from_loudest_speaker;
    bool input_is_cascade;
    bool output_is_cascade;
    bool fast_switching;
    bool group_overflow_logged;
    uint32_t multistream_group_index;
    audio_subchannel_t input_subchannel;
    audio_subchannel_t output_subchannel;
    int16_t speaking;
    audioframe_t* frame;
    // Null-terminated; one entry more than the packet FIFO holds.
    const rtp_packet* packets[AUDIO_PACKET_FIFO_TAKE_ENTRIES];
    uint32_t last_csrc;
    mixer_entry_t* forward_source;
};
typedef mixer_entry_t mixer_entry;

struct mixer_t
{
    media_environment_t* environment;
    media_block_allocator* allocator;
    audioframe_allocator_cache_t* cache;
    audioframe_context_t* afc;
    media_clock* clock;
    uint32_t marker;
    uint32_t max_channels;
    uint32_t run_count;
    bool output_lipsync;
    bool pelk_forwarding;
    bool ensure_share_over_main;
    uint32_t frame_size_ms;
    mixer_switching normal;
    mixer_switching fast;
    mixer_tracker trackers[MIXER_NUM_TRACKERS];
    uint32_t stream_ids[NUM_INDICES];
    audioframe_resampler_t* class_resamplers[NUM_INDICES][NUM_INDICES];
    void* new_loudest_context;
    mixer_new_loudest_callback_t new_loudest_callback;
    mixer_entry_t entries;   // list head, index -1
    char name[64];
    zq_trace_stuff trace;
};

mixer_t* mixer_create(media_environment_t* env, const char* name);
void mixer_destroy(mixer_t* m);

audio_output_t* mixer_get_output(mixer_t* m, int index);
audio_input_t* mixer_get_input(mixer_t* m, int index);
rtp_output* mixer_get_rtp_output(mixer_t* m, int index);
rtp_input* mixer_get_rtp_input(mixer_t* m, int index);
mixer_entry_t* mixer_find_entry(mixer_t* m, int index);

void mixer_set_min_delay(mixer_t* m, int index, uint32_t ms);
void mixer_set_input_muted(mixer_t* m, int index, bool muted);
void mixer_set_output_muted(mixer_t* m, int index, bool muted);
void mixer_set_subchannel_hint(mixer_t* m, bool input, int index, audio_subchannel_t subchannel);
void mixer_set_multistream_group_index_hint(mixer_t* m, int index, uint32_t group);
void mixer_set_usage_hint(mixer_t* m, bool input, int index, bool comfort_noise, bool is_peer,
                          bool exclude_from_loudest_speaker, bool is_cascade, const bool* fast_switching);
void mixer_set_frame_size_ms(mixer_t* m, uint32_t ms);
void mixer_set_switching(mixer_t* m, uint32_t min_switch_time, uint32_t sensitivity, uint32_t decay_rate, bool fast);
void mixer_set_new_loudest_callback(mixer_t* m, void* context, mixer_new_loudest_callback_t callback);
void mixer_set_trace(mixer_t* m, const zq_trace_stuff* trace);
void mixer_set_max_channels(mixer_t* m, int channels);
void mixer_set_output_lipsync(mixer_t* m, bool on);
void mixer_set_enable_pelk_audio_forwarding(mixer_t* m, bool on);
void mixer_set_ensure_share_over_main(mixer_t* m, bool on);
int mixer_get_bypass_mode(mixer_t* m);

uint32_t mixer_get_last_csrc(bool forwarding, mixer_entry_t* e);
float mixer_get_energy(bool forwarding, mixer_entry_t* e);
float mixer_get_noise_floor(bool forwarding, mixer_entry_t* e);

void mixer_stats_reset(mixer_t* m);
int mixer_get_input_report_string(mixer_t* m, void** cursor, char* buf, uint32_t len);
int mixer_get_input_status_report_string(mixer_t* m, void** cursor, char* buf, uint32_t len);

void mixer_rtp_packets_forwarding(mixer_t* m);
bool mixer_run(mixer_t* m, bool wait_for_input);

// Used by the tick: the entry's removal and the walk bound.
void mixer_entry_delete(mixer_t* m, mixer_entry_t* e);
