#pragma once
// A network impairment stage for one packet path of the media framework:
// while enabled it holds matching packets back and delivers them later with
// added delay, delay spikes and jitter, a token-bucket rate limit, random or
// periodic loss, one corrupted byte, and reordering. Driven by the media
// clock; configured from the "txne"/"rxne" debug commands.
#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

struct media_environment;
struct media_clock;

#define SNE_KIND_RTP 1
#define SNE_KIND_AUDIO 2
#define SNE_KIND_VIDEO 4
#define SNE_KIND_TULN 8
#define SNE_MAX_IDS 64
#define SNE_MAX_QUEUED 2000

typedef void (*simple_network_emulator_delivery_fn)(void* user, const uint8_t* data, uint32_t length,
                                                    const uint8_t* context, uint32_t context_length,
                                                    const char* kind_name);

struct sne_packet
{
    sne_packet* next;
    uint64_t arrival_ms;
    uint64_t due_ms;
    bool lost;
    bool corrupt;
    uint32_t length;
    uint8_t* data;
    uint32_t context_length;
    uint8_t* context;
    char kind_name[64];
};

struct simple_network_emulator
{
    media_environment* environment;
    media_clock* clock;
    void* user;
    simple_network_emulator_delivery_fn delivery;
    zq_lock_t lock;
    bool last_lost;
    bool debug;
    bool ssrc_filter;
    uint32_t ssrc;
    bool enabled;
    uint32_t delay;
    int32_t loss;
    int32_t loss_after_loss;
    uint32_t periodic_loss;
    uint32_t corruption;
    uint32_t jitter;
    uint32_t reordering_depth;
    int32_t kind_filter;
    uint32_t periodic_counter;
    uint32_t spike_interval;
    uint32_t next_spike_gap;
    uint32_t spike_size;
    uint32_t current_spike;
    int64_t bucket_size;
    bool buffer_size_set;
    uint64_t last_run;
    int64_t bucket_level;
    int32_t bandwidth;
    uint64_t spike_start;
    uint64_t ids[SNE_MAX_IDS];
    int32_t id_count;
    sne_packet* head;
    sne_packet* tail;
    uint32_t queued;
    uint32_t refused_full;     // packets lost because the queue was full
    zq_rand_state receive_random;  // drawn on the receiving thread
    zq_rand_state run_random;      // drawn by the run, under the lock
};
typedef simple_network_emulator simple_network_emulator_t;

simple_network_emulator_t* simple_network_emulator_create(media_environment* environment, void* user,
                                                          simple_network_emulator_delivery_fn delivery);
void simple_network_emulator_destroy(simple_network_emulator_t* ne);
void simple_network_emulator_receive(simple_network_emulator_t* ne, const uint8_t* data, uint32_t length,
                                     const uint8_t* context, uint32_t context_length, uint32_t kind_flags,
                                     uint64_t context_id);
void simple_network_emulator_enable(simple_network_emulator_t* ne, bool enable);
void simple_network_emulator_set_delay(simple_network_emulator_t* ne, uint32_t ms);
void simple_network_emulator_set_jitter(simple_network_emulator_t* ne, uint32_t ms);
void simple_network_emulator_set_packet_corruption(simple_network_emulator_t* ne, uint32_t per_mille);
void simple_network_emulator_set_periodic_loss(simple_network_emulator_t* ne, uint32_t n);
void simple_network_emulator_set_reordering_depth(simple_network_emulator_t* ne, uint32_t depth);
void simple_network_emulator_set_filter(simple_network_emulator_t* ne, int32_t kind_mask);
void simple_network_emulator_set_debug(simple_network_emulator_t* ne, bool debug);
void simple_network_emulator_set_packet_loss(simple_network_emulator_t* ne, int32_t loss, int32_t loss_after_loss);
void simple_network_emulator_set_bandwidth(simple_network_emulator_t* ne, int32_t bits_per_second);
void simple_network_emulator_set_buffer_size(simple_network_emulator_t* ne, int32_t bytes);
void simple_network_emulator_set_delay_spike(simple_network_emulator_t* ne, uint32_t spike_size, uint32_t interval);
void simple_network_emulator_set_ssrc(simple_network_emulator_t* ne, bool on, uint32_t ssrc);
void simple_network_emulator_set_id_filter(simple_network_emulator_t* ne, const uint64_t* ids, int32_t count);
void simple_network_emulator_id_filter_add(simple_network_emulator_t* ne, uint64_t id);
void simple_network_emulator_id_filter_remove(simple_network_emulator_t* ne, uint64_t id);
bool simple_network_emulator_configure(simple_network_emulator_t* ne, int word_count, const char* const* words);

// Bandwidth-estimator placeholders that the RTP receiver calls when absolute
// sender time is on; this system has no estimator.
struct webrtc_bandwidth_estimator;
webrtc_bandwidth_estimator* webrtc_bandwidth_estimator_create();
void webrtc_bandwidth_estimator_destroy(webrtc_bandwidth_estimator* estimator);
void bandwidth_estimator_update(webrtc_bandwidth_estimator* estimator, uint32_t a, uint32_t b, uint32_t c, uint64_t d,
                                uint32_t e, uint32_t f);
uint32_t get_bandwidth_estimate(webrtc_bandwidth_estimator* estimator);
