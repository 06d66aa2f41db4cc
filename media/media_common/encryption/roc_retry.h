#pragma once
// Rollover-counter recovery for late joiners: the libsrtp2 session of an
// inbound SRTP context, wrapped so that a packet that fails authentication
// on a stream whose rollover counter is unknown is retried with the next
// candidate counter (one candidate per failing packet, per SSRC) until one
// authenticates. Bounded by retries per stream, tracked streams and a grace
// time after the first good packet.

#include <cstdint>
#include <cstddef>
#include <srtp2/srtp.h>

#include "media/media_common/encryption/srtp_index.h"
#include "media/media_common/rtp/rtp_packet.h"

struct media_block_allocator;

namespace roc_retry {

constexpr uint32_t kMaxTemplateKey = 64;

struct SsrcStream
{
    uint32_t ssrc;          // host order
    uint32_t retry_limit;   // 0: settled or excluded
    uint32_t attempts;
    bool stream_added;
};
static_assert(sizeof(SsrcStream) == 16, "table entries are 16 bytes");

class SrtpSessionWrapper
{
public:
    explicit SrtpSessionWrapper(media_block_allocator* allocator);
    ~SrtpSessionWrapper();
    SrtpSessionWrapper(const SrtpSessionWrapper&) = delete;
    SrtpSessionWrapper& operator=(const SrtpSessionWrapper&) = delete;

    srtp_err_status_t create(const srtp_policy_t* chain, uint64_t key_length, bool* template_stored);
    srtp_err_status_t add_stream(const srtp_policy_t* chain, uint64_t key_length, bool* template_stored);
    void store_template(const srtp_policy_t* chain, uint64_t key_length, bool* template_stored);
    srtp_err_status_t dealloc();
    srtp_err_status_t unprotect(rtp_packet* packet, bool* recovered, uint64_t* packet_index);
    // srtp_get_protect_trailer_length without master key index, kept from
    // the first good answer until the wrapper next changes the streams.
    srtp_err_status_t protect_trailer_length(uint32_t* length)
    {
        if (!m_trailer_length_known) [[unlikely]]
            return fetch_trailer_length(length);
        *length = m_trailer_length;
        return srtp_err_status_ok;
    }
    srtp_err_status_t set_roc(uint32_t ssrc, uint32_t roc);
    srtp_err_status_t set_packet_index(uint32_t ssrc_network_order, uint64_t index);
    void configure_roc_retry(uint32_t max_retries, uint32_t max_streams, uint32_t grace_time_ms);
    void blacklist_stream(uint32_t ssrc);
    bool is_packet_arrival_time_acceptable(uint64_t time) const;
    void set_first_good_auth_packet_arrival_time(uint64_t time);

    srtp_t session() const { return m_session; }
    uint32_t max_retries() const { return m_max_retries; }
    uint32_t max_streams() const { return m_max_streams; }
    uint32_t stream_count() const { return m_stream_count; }
    const SsrcStream* streams() const { return m_streams; }

private:
    srtp_err_status_t fetch_trailer_length(uint32_t* length);
    srtp_err_status_t unprotect_once(rtp_packet* packet);
    srtp_err_status_t unprotect_kept(rtp_packet* packet, SsrcStream* entry, bool* recovered, uint64_t* packet_index);
    srtp_err_status_t after_unprotect(rtp_packet* packet, SsrcStream* entry, srtp_err_status_t status,
                                      const uint8_t* received, size_t received_size, bool* recovered,
                                      uint64_t* packet_index);
    SsrcStream* find(uint32_t ssrc);
    SsrcStream* append(uint32_t ssrc, uint32_t limit);
    bool may_retry(const SsrcStream* entry, uint64_t arrival_time) const;
    srtp_err_status_t retry(rtp_packet* packet, SsrcStream* entry, uint32_t roc, bool* recovered,
                            uint64_t* packet_index);
    void release_table();
    void wipe_template();

    uint32_t m_max_retries = 0;
    uint32_t m_max_streams = 0;
    uint32_t m_grace_time_ms = 0;
    uint32_t m_stream_count = 0;
    // Beside the count: the settled stream's look-up reads both for every packet.
    SsrcStream* m_streams = nullptr;
    uint64_t m_first_good_arrival = 0;
    bool m_first_good_seen = false;
    srtp_t m_session = nullptr;
    uint32_t m_trailer_length = 0;
    bool m_trailer_length_known = false;
    srtp_policy_t m_template;
    uint8_t m_template_key[kMaxTemplateKey];
    uint64_t m_template_key_length = 0;
    bool m_template_stored = false;
    // SSRCs with policies of their own: excluded again whenever the table is rebuilt.
    uint32_t m_specific[4] = {};
    uint32_t m_specific_count = 0;
    media_block_allocator* m_allocator;
};

// Inline: srtp_process runs them for every inbound packet.

inline SsrcStream* SrtpSessionWrapper::find(uint32_t ssrc)
{
    for (uint32_t i = 0; i < m_stream_count; ++i) {
        if (m_streams[i].ssrc == ssrc)
            return &m_streams[i];
    }
    return nullptr;
}

// Whether a packet of this stream that fails authentication now would be
// retried: the same conditions unprotect applies after the failure.
inline bool SrtpSessionWrapper::may_retry(const SsrcStream* e, uint64_t arrival_time) const
{
    if (m_max_retries == 0)
        return false;
    if (e != nullptr)
        return e->attempts < e->retry_limit;
    return is_packet_arrival_time_acceptable(arrival_time) && m_streams != nullptr && m_stream_count < m_max_streams;
}

inline bool SrtpSessionWrapper::is_packet_arrival_time_acceptable(uint64_t time) const
{
    return !m_first_good_seen || time - m_first_good_arrival < uint64_t(m_grace_time_ms) * 90;
}

[[gnu::always_inline]] inline srtp_err_status_t SrtpSessionWrapper::unprotect_once(rtp_packet* pkt)
{
    int length = pkt->length;
    const srtp_err_status_t status = srtp_unprotect_with_trailing_bytes(m_session, pkt->data, &length,
                                                                        pkt->trailing_bytes);
    if (status == srtp_err_status_ok)
        pkt->length = length;
    return status;
}

inline srtp_err_status_t SrtpSessionWrapper::unprotect(rtp_packet* pkt, bool* recovered, uint64_t* packet_index)
{
    *recovered = false;
    if (m_session == nullptr)
        return srtp_err_status_fail;
    // A failed attempt may leave the bytes changed (AEAD decrypts before it
    // checks); a retry starts again from the received bytes. They are kept
    // only when this packet could be retried: a settled, excluded or
    // exhausted stream, a full table or an expired grace time never is.
    SsrcStream* e = nullptr;
    if (m_max_retries != 0) {
        e = find(pkt->ssrc);
        if (may_retry(e, pkt->handover_time)) [[unlikely]]
            return unprotect_kept(pkt, e, recovered, packet_index);
    }
    const srtp_err_status_t status = unprotect_once(pkt);
    if (m_max_retries == 0) [[likely]]
        return status;
    // A settled stream's good packet: nothing more to note.
    if (status == srtp_err_status_ok && e != nullptr && m_first_good_seen) [[likely]] {
        e->retry_limit = 0;
        return status;
    }
    return after_unprotect(pkt, e, status, nullptr, 0, recovered, packet_index);
}

} // namespace roc_retry
