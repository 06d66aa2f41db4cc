/*
 * A lock-guarded ring of RTP packet references between a producer and a consumer. The producer
 * feeds packets through the rtp_input callback. The consumer takes them one at a time or in
 * batches. On the producer's path, each packet's header is parsed, its audio level and first CSRC
 * are recorded, the smoothed energy and the noise floor are updated, and then a reference is
 * queued; when the ring is full, the oldest packet is dropped. Side-channel data, which carries
 * the audio-level extension id, is fetched once from upstream and is then served downstream
 * through the rtp_output callback. Counters of packets and bytes added, taken and dropped share
 * the ring's lock.
 */
#include "media/audio/audio_packet_fifo/audio_packet_fifo.h"

#include <cmath>
#include <cstring>
#include <new>

#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"

namespace {

// Lowest level, in the frames' energy scale. Levels are clamped up to it, and the energy values
// start at it.
constexpr float kSilentLevel = -44.0f;

// The header is parsed once, on the producer's thread, keeping any padding so
// that a forwarded packet leaves byte for byte as it came.
void parse_header(const rtp_packet* packet)
{
    rtp_packet_process_header(const_cast<rtp_packet*>(packet), true);
}

bool has_payload(const rtp_packet* packet)
{
    // True only after parsing found a valid packet with at least one byte beyond the header.
    return (packet->flags & RTP_PACKET_VALID) != 0 && packet->header_length < packet->length;
}

} // namespace

audio_packet_fifo::audio_packet_fifo(media_environment_t* environment)
    : m_environment(environment), m_report{}, m_sidechannel_data{}, m_audio_level_extension_id(0),
      m_smooth_energy(kSilentLevel), m_last_energy(kSilentLevel), m_noise_floor(kSilentLevel),
      m_noise_floor_updates(0), m_last_csrc(0), m_last_ssrc(0)
{
    zq_lock_init(&m_lock, "audio packet fifo");
    init_rtp_input();
    init_rtp_output();
}

audio_packet_fifo::~audio_packet_fifo()
{
    zq_lock(&m_lock);
    // Packets still queued hold references that only the ring owns, so they are released here.
    while (!m_ring.empty()) {
        rtp_packet_destroy_const(m_ring.front());
        m_ring.pop_front();
    }
    zq_unlock(&m_lock);
    zq_lock_destroy(&m_lock);
}

void audio_packet_fifo::init_rtp_input()
{
    rtp_input_init(&m_rtp_input);
    // Upstream calls reach process_packet through this C shim, with this object as user_data.
    m_rtp_input.packet = audio_packet_fifo_process_packet;
    m_rtp_input.user_data = this;
}

void audio_packet_fifo::init_rtp_output()
{
    rtp_output_init(&m_rtp_output);
    m_rtp_output.sidechannel = audio_packet_fifo_sidechannel_callback;
    m_rtp_output.user_data = this;
}

void audio_packet_fifo::add_packet(const rtp_packet* packet)
{
    // The reference is taken before locking. A dropped packet is released and logged after
    // unlocking, which keeps that work outside the lock.
    const rtp_packet* held = rtp_packet_reference_const(packet);
    const rtp_packet* dropped = nullptr;
    zq_lock(&m_lock);
    if (m_ring.full()) {
        dropped = m_ring.front();
        m_ring.pop_front();
        m_report.packets_dropped++;
        m_report.bytes_dropped += uint64_t(dropped->length);
    }
    m_ring.push_back(held);
    m_report.packets_added++;
    m_report.bytes_added += uint64_t(packet->length);
    zq_unlock(&m_lock);
    if (dropped != nullptr) {
        rtp_packet_destroy_const(dropped);
        zq_media_logf(6, 4, "ERROR audio_packet_fifo input dropped packet as fifo full\n");
    }
}

void audio_packet_fifo::process_packet(const rtp_packet* packet)
{
    if (packet == nullptr)
        return;
    parse_header(packet);
    m_last_ssrc.store(packet->ssrc, std::memory_order_relaxed);

    // Only this path sets the record, so testing it without the lock is safe here;
    // the copy is published under the lock for readers on other threads.
    if (!m_sidechannel_data.valid && m_rtp_input.sidechannel != nullptr) {
        rtp_sidechannel_data fetched{};
        m_rtp_input.sidechannel(m_rtp_input.sidechannel_user_data, fetched);
        if (fetched.valid) {
            zq_lock(&m_lock);
            // Checked again under the lock because set_sidechannel_data may have stored a record
            // in between. The first valid record wins.
            if (!m_sidechannel_data.valid)
                m_sidechannel_data = fetched;
            zq_unlock(&m_lock);
            // The id comes from the stored record, which may be one set elsewhere rather than the
            // one just fetched.
            m_audio_level_extension_id = m_sidechannel_data.audio_level_extension_id;
        }
    }

    const float level = get_energy_from_rtp_packet(packet);
    m_last_energy.store(level, std::memory_order_relaxed);
    m_last_csrc.store(get_csrc_from_rtp_packet(packet), std::memory_order_relaxed);
    calculate_smooth_energy(level);

    // Only levels above -42 move the floor. A lower level is taken at once, and the first 4
    // updates are also taken directly. After that the floor rises by 0.2 of the gap until 10
    // updates, 0.01 until 100, and 0.001 afterwards. Example: floor -30, level -20, 20 updates
    // gives -30 + 10 × 0.01 = -29.9.
    if (level > -42.0f) {
        float floor = m_noise_floor.load(std::memory_order_relaxed);
        const uint32_t n = m_noise_floor_updates;
        if (level < floor || n < 4)
            floor = level;
        else
            floor += (level - floor) * (n < 10 ? 0.2f : n < 100 ? 0.01f : 0.001f);
        zq_media_assertf(std::isfinite(floor), "isfinite(noise_floor)");
        m_noise_floor.store(floor, std::memory_order_relaxed);
        m_noise_floor_updates = n + 1;
    }
    add_packet(packet);
}

void audio_packet_fifo::get_rtp_packet(const rtp_packet*& out)
{
    // Left null when the ring is empty. The caller owns the returned reference.
    out = nullptr;
    zq_lock(&m_lock);
    if (!m_ring.empty()) {
        out = m_ring.front();
        m_ring.pop_front();
        m_report.packets_taken++;
        m_report.bytes_taken += uint64_t(out->length);
    }
    zq_unlock(&m_lock);
}

// out must have room for AUDIO_PACKET_FIFO_SIZE + 1 entries, because a null terminator follows up
// to that many packets. The caller owns each reference taken.
uint32_t audio_packet_fifo::get_rtp_packets(const rtp_packet** out)
{
    uint32_t n = 0;
    zq_lock(&m_lock);
    while (!m_ring.empty() && n < AUDIO_PACKET_FIFO_SIZE) {
        const rtp_packet* p = m_ring.front();
        m_ring.pop_front();
        m_report.packets_taken++;
        m_report.bytes_taken += uint64_t(p->length);
        out[n++] = p;
    }
    zq_unlock(&m_lock);
    out[n] = nullptr;
    return n;
}

float audio_packet_fifo::get_energy_from_rtp_packet(const rtp_packet* packet) const
{
    // Without an extension id from the side channel, every packet reads as silent.
    if (packet == nullptr || m_audio_level_extension_id == 0)
        return kSilentLevel;
    parse_header(packet);
    if (!has_payload(packet))
        return kSilentLevel;
    uint8_t data[16];
    if (rtp_packet_get_rfc5285(packet, m_audio_level_extension_id, data, int(sizeof(data))) != 1)
        return kSilentLevel;
    // -dBov brought to the frames' energy scale, which is half the level in dB.
    const float level = 0.5f * (-0.05f - float(data[0] & 0x7f));
    return level <= kSilentLevel ? kSilentLevel : level;
}

uint32_t audio_packet_fifo::get_csrc_from_rtp_packet(const rtp_packet* packet)
{
    if (packet == nullptr)
        return 0;
    parse_header(packet);
    if (!has_payload(packet))
        return 0;
    // Sized for the 15 CSRCs an RTP header can list. The first one is returned, or 0 if there is
    // none.
    uint32_t csrc[15];
    return rtp_packet_get_csrc(const_cast<rtp_packet*>(packet), csrc) > 0 ? csrc[0] : 0;
}

float audio_packet_fifo::calculate_smooth_energy(float level)
{
    const float x = level > kSilentLevel ? level : kSilentLevel;
    float s = m_smooth_energy.load(std::memory_order_relaxed);
    // Rises by half the gap and falls by a tenth. Example: from -44, a level of -20 gives -32, and
    // a following -44 gives -33.2.
    s += (x - s) * (s < x ? 0.5f : 0.1f);
    m_smooth_energy.store(s, std::memory_order_relaxed);
    return s;
}

void audio_packet_fifo::set_sidechannel_data(const rtp_sidechannel_data& data)
{
    zq_lock(&m_lock);
    // Only fills an empty record, so the first valid data wins over later calls.
    if (!m_sidechannel_data.valid)
        m_sidechannel_data = data;
    zq_unlock(&m_lock);
}

void audio_packet_fifo::get_sidechannel_data(rtp_sidechannel_data& data)
{
    zq_lock(&m_lock);
    // data is left untouched when nothing valid has been stored.
    if (m_sidechannel_data.valid)
        data = m_sidechannel_data;
    zq_unlock(&m_lock);
}

audio_packet_fifo_report audio_packet_fifo::audio_packet_fifo_get_report()
{
    zq_lock(&m_lock);
    const audio_packet_fifo_report r = m_report;
    zq_unlock(&m_lock);
    return r;
}

uint32_t audio_packet_fifo::size()
{
    zq_lock(&m_lock);
    const uint32_t n = m_ring.size();
    zq_unlock(&m_lock);
    return n;
}

audio_packet_fifo* audio_packet_fifo_create(media_environment_t* environment)
{
    ensure_media_environment(&environment);
    void* mem = media_block_alloc(environment->block_allocator, sizeof(audio_packet_fifo), nullptr);
    zq_media_assertf(mem != nullptr, "mem != nullptr");
    // Built in block-allocator memory, so it must be released through audio_packet_fifo_delete and
    // never with delete.
    return new (mem) audio_packet_fifo(environment);
}

void audio_packet_fifo_delete(audio_packet_fifo* fifo)
{
    if (fifo == nullptr)
        return;
    // The allocator is read before the destructor runs, because the object cannot be used
    // afterwards.
    media_block_allocator* allocator = fifo->get_media_environment()->block_allocator;
    fifo->~audio_packet_fifo();
    media_block_free(allocator, fifo);
}

void audio_packet_fifo_process_packet(void* fifo, const rtp_packet* packet)
{
    if (fifo == nullptr || packet == nullptr)
        return;
    static_cast<audio_packet_fifo*>(fifo)->process_packet(packet);
}

void audio_packet_fifo_sidechannel_callback(void* fifo, rtp_sidechannel_data& data)
{
    if (fifo != nullptr)
        static_cast<audio_packet_fifo*>(fifo)->get_sidechannel_data(data);
}
