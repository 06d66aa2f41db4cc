#pragma once
// Audio packet FIFO: the RTP-side companion of a mixer entry. Queues the
// received RTP audio packets themselves so that the mixer can forward a
// participant's packets unchanged, and measures the speaker's level from the
// RTP audio-level header extension (RFC 6464) without decoding. Packets come
// in through its rtp_input on the producer's thread; the mixer takes them on
// its own run. The stream description leaves through its rtp_output.

#include <atomic>
#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/media_common/include/ring_queue.h"
#include "media/media_common/include/rtp_connection.h"

struct media_environment;
typedef media_environment media_environment_t;
struct rtp_packet;

#define AUDIO_PACKET_FIFO_SIZE 512u
// Entries a caller of get_rtp_packets provides: every queued packet and the
// null that always ends them.
#define AUDIO_PACKET_FIFO_TAKE_ENTRIES (AUDIO_PACKET_FIFO_SIZE + 1u)

struct audio_packet_fifo_report
{
    uint64_t packets_added;
    uint64_t bytes_added;
    uint64_t packets_taken;
    uint64_t bytes_taken;
    uint64_t packets_dropped;
    uint64_t bytes_dropped;
};

class audio_packet_fifo
{
public:
    explicit audio_packet_fifo(media_environment_t* environment);
    ~audio_packet_fifo();
    audio_packet_fifo(const audio_packet_fifo&) = delete;
    audio_packet_fifo& operator=(const audio_packet_fifo&) = delete;

    void init_rtp_input();
    void init_rtp_output();

    void add_packet(const rtp_packet* packet);
    void process_packet(const rtp_packet* packet);
    // The oldest packet, its reference passing to the caller; null when empty.
    void get_rtp_packet(const rtp_packet*& out);
    // Takes every queued packet into out, which holds AUDIO_PACKET_FIFO_TAKE_ENTRIES
    // entries, ends them with a null and returns how many were taken.
    uint32_t get_rtp_packets(const rtp_packet** out);

    float get_energy_from_rtp_packet(const rtp_packet* packet) const;
    static uint32_t get_csrc_from_rtp_packet(const rtp_packet* packet);
    float calculate_smooth_energy(float level);

    void set_sidechannel_data(const rtp_sidechannel_data& data);
    // Copies out under the lock; safe from any thread.
    void get_sidechannel_data(rtp_sidechannel_data& data);
    // The record itself, for the thread that feeds the FIFO.
    const rtp_sidechannel_data* get_sidechannel_data() const { return &m_sidechannel_data; }

    rtp_input* get_rtp_input() { return &m_rtp_input; }
    rtp_output* get_rtp_output() { return &m_rtp_output; }
    bool audio_rtp_input_connected() const { return m_rtp_input.connected_to != nullptr; }
    float get_noise_floor() const { return m_noise_floor.load(std::memory_order_relaxed); }
    float get_last_energy() const { return m_last_energy.load(std::memory_order_relaxed); }
    float get_smooth_energy() const { return m_smooth_energy.load(std::memory_order_relaxed); }
    uint32_t get_last_csrc() const { return m_last_csrc.load(std::memory_order_relaxed); }
    uint32_t get_last_ssrc() const { return m_last_ssrc.load(std::memory_order_relaxed); }
    uint16_t get_audio_level_extension_id() const { return m_audio_level_extension_id; }
    media_environment_t* get_media_environment() const { return m_environment; }
    // A snapshot of the counters, taken under the lock.
    audio_packet_fifo_report audio_packet_fifo_get_report();
    uint32_t size();

private:
    media_environment_t* m_environment;
    zq_lock_t m_lock;
    RingQueue<const rtp_packet*, AUDIO_PACKET_FIFO_SIZE> m_ring;
    audio_packet_fifo_report m_report;
    rtp_input m_rtp_input;
    rtp_output m_rtp_output;
    rtp_sidechannel_data m_sidechannel_data;
    uint16_t m_audio_level_extension_id;
    // Written by the packet path only; the mixer reads them without the lock
    // and may see a value one packet old.
    std::atomic<float> m_smooth_energy;
    std::atomic<float> m_last_energy;
    std::atomic<float> m_noise_floor;
    uint32_t m_noise_floor_updates;
    std::atomic<uint32_t> m_last_csrc;
    std::atomic<uint32_t> m_last_ssrc;
};

audio_packet_fifo* audio_packet_fifo_create(media_environment_t* environment);
void audio_packet_fifo_delete(audio_packet_fifo* fifo);
void audio_packet_fifo_process_packet(void* fifo, const rtp_packet* packet);
void audio_packet_fifo_sidechannel_callback(void* fifo, rtp_sidechannel_data& data);
