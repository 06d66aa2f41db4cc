/*
 * Wraps one libsrtp session and adds rollover-counter recovery: a packet that fails authentication
 * is retried with a guessed counter on a stream built for its SSRC. create and add_stream pass
 * policies to libsrtp and keep the wildcard inbound one as a template with its own key copy, while
 * SSRCs that have policies of their own are marked never to retry. configure_roc_retry allocates
 * the per-SSRC table of limits and attempts. unprotect_kept saves the received bytes, and
 * after_unprotect either settles the SSRC or restores those bytes and calls retry for one more
 * counter. Calls that may add or remove streams clear the cached trailer length, so
 * fetch_trailer_length has to be called again afterwards.
 */
#include "media/media_common/encryption/roc_retry.h"

#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/encryption/srtp_index.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/rtp/rtp_packet.h"

namespace roc_retry {

SrtpSessionWrapper::SrtpSessionWrapper(media_block_allocator* allocator) : m_allocator(allocator)
{
    memset(&m_template, 0, sizeof(m_template));
    memset(m_template_key, 0, sizeof(m_template_key));
}

SrtpSessionWrapper::~SrtpSessionWrapper()
{
    // A session still open at destruction must deallocate cleanly, or the process stops.
    if (m_session != nullptr)
        ZQ_FATAL_ASSERT(srtp_err_status_ok == dealloc());
    release_table();
    wipe_template();
}

void SrtpSessionWrapper::wipe_template()
{
    // explicit_bzero clears the copied key, and the compiler cannot drop the wipe as a dead store.
    explicit_bzero(&m_template, sizeof(m_template));
    explicit_bzero(m_template_key, sizeof(m_template_key));
    m_template_key_length = 0;
    m_template_stored = false;
}

void SrtpSessionWrapper::store_template(const srtp_policy_t* chain, uint64_t key_length, bool* template_stored)
{
    // A key longer than the template buffer skips the whole chain: no template is stored, and no
    // specific SSRC is recorded or blacklisted.
    if (key_length > kMaxTemplateKey)
        return;
    for (const srtp_policy_t* p = chain; p != nullptr; p = p->next) {
        // The last wildcard inbound policy in the chain wins; its key is copied into
        // m_template_key and the copy's next link is cut so the template stands alone.
        if (p->ssrc.type == ssrc_any_inbound) {
            m_template = *p;
            memcpy(m_template_key, p->key, key_length);
            m_template.key = m_template_key;
            m_template.next = nullptr;
            m_template_key_length = key_length;
            m_template_stored = true;
            if (template_stored != nullptr)
                *template_stored = true;
        } else if (p->ssrc.type == ssrc_specific) {
            // Up to four specific SSRCs are remembered so configure_roc_retry can blacklist them
            // again after replacing the table; each one gets retry limit 0 now, which
            // after_unprotect treats as no retries.
            if (m_specific_count < 4)
                m_specific[m_specific_count++] = p->ssrc.value;
            blacklist_stream(p->ssrc.value);
            if (m_session != nullptr)
                srtp_index_store_policy(m_session, p, key_length);
        }
    }
}

srtp_err_status_t SrtpSessionWrapper::create(const srtp_policy_t* chain, uint64_t key_length, bool* template_stored)
{
    if (template_stored != nullptr)
        *template_stored = false;
    // Each wrapper holds one session; a second create fails until dealloc succeeds.
    if (m_session != nullptr)
        return srtp_err_status_fail;
    srtp_t session = nullptr;
    const srtp_err_status_t status = srtp_create(&session, chain);
    if (status != srtp_err_status_ok)
        return status;
    m_session = session;
    store_template(chain, key_length, template_stored);
    return srtp_err_status_ok;
}

srtp_err_status_t SrtpSessionWrapper::add_stream(const srtp_policy_t* chain, uint64_t key_length,
                                                 bool* template_stored)
{
    if (m_session == nullptr)
        return srtp_err_status_fail;
    // The cached trailer length is dropped whenever the streams may change.
    m_trailer_length_known = false;
    const srtp_err_status_t status = srtp_add_stream(m_session, chain);
    if (status == srtp_err_status_ok)
        store_template(chain, key_length, template_stored);
    return status;
}

srtp_err_status_t SrtpSessionWrapper::dealloc()
{
    if (m_session == nullptr)
        return srtp_err_status_fail;
    srtp_index_forget_session(m_session);
    m_trailer_length_known = false;
    const srtp_err_status_t status = srtp_dealloc(m_session);
    // On failure the handle is kept, and the destructor's assertion sees it again.
    if (status == srtp_err_status_ok)
        m_session = nullptr;
    return status;
}

SsrcStream* SrtpSessionWrapper::append(uint32_t ssrc, uint32_t limit)
{
    // Without a table (recovery not configured), or with the table full, nothing is tracked and
    // callers get null.
    if (m_streams == nullptr || m_stream_count >= m_max_streams)
        return nullptr;
    SsrcStream* e = &m_streams[m_stream_count++];
    *e = SsrcStream{ssrc, limit, 0, false};
    return e;
}

void SrtpSessionWrapper::blacklist_stream(uint32_t ssrc)
{
    if (SsrcStream* e = find(ssrc))
        e->retry_limit = 0;
    else
        append(ssrc, 0);
}

srtp_err_status_t SrtpSessionWrapper::fetch_trailer_length(uint32_t* length)
{
    if (m_session == nullptr)
        return srtp_err_status_bad_param;
    // The result is cached under m_trailer_length_known, which every stream change clears.
    const srtp_err_status_t status = srtp_get_protect_trailer_length(m_session, 0, 0, &m_trailer_length);
    if (status != srtp_err_status_ok)
        return status;
    m_trailer_length_known = true;
    *length = m_trailer_length;
    return srtp_err_status_ok;
}

void SrtpSessionWrapper::set_first_good_auth_packet_arrival_time(uint64_t time)
{
    // Only the first good packet's arrival time is kept; later calls do nothing.
    if (!m_first_good_seen) {
        m_first_good_seen = true;
        m_first_good_arrival = time;
    }
}

srtp_err_status_t SrtpSessionWrapper::retry(rtp_packet* pkt, SsrcStream* e, uint32_t roc, bool* recovered,
                                            uint64_t* packet_index)
{
    const uint32_t ssrc_net = htonl(pkt->ssrc);
    // The packet index puts the rollover counter above the 16-bit sequence number: roc 2 with
    // sequence 0x1234 gives 0x21234.
    const uint64_t index = (uint64_t(roc) << 16) | pkt->sequence_number;
    m_trailer_length_known = false;  // streams may be removed and added below
    if (!e->stream_added) {
        if (!m_template_stored)
            return srtp_err_status_auth_fail;
        const srtp_err_status_t removed = srtp_remove_stream(m_session, ssrc_net);
        // No stream yet is the usual late-joiner case.
        if (removed != srtp_err_status_ok && removed != srtp_err_status_no_ctx)
            return srtp_err_status_auth_fail;
        // Forgetting the index entry and adding a specific stream from the template gives this
        // SSRC a fresh context whose counter can be set just below.
        srtp_index_forget_stream(m_session, pkt->ssrc);
        srtp_policy_t p = m_template;
        p.ssrc.type = ssrc_specific;
        p.ssrc.value = pkt->ssrc;
        p.key = m_template_key;
        p.next = nullptr;
        const srtp_err_status_t added = srtp_add_stream(m_session, &p);
        // The local policy copy, which points at the template key, is cleared once libsrtp has
        // taken it.
        explicit_bzero(&p, sizeof(p));
        if (added != srtp_err_status_ok)
            return srtp_err_status_auth_fail;
        e->stream_added = true;
    }
    if (srtp_set_packet_index(m_session, ssrc_net, index) != srtp_err_status_ok)
        return srtp_err_status_auth_fail;
    int length = pkt->length;
    const srtp_err_status_t status = srtp_unprotect_with_trailing_bytes(m_session, pkt->data, &length,
                                                                        pkt->trailing_bytes);
    if (status == srtp_err_status_ok) {
        pkt->length = length;
        e->attempts++;
        *recovered = true;
        if (packet_index != nullptr)
            *packet_index = index;
        set_first_good_auth_packet_arrival_time(pkt->handover_time);
        // Success settles the SSRC: limit 0 stops further retries, and the stream keeps the index
        // that worked.
        e->retry_limit = 0;
        return status;
    }
    // Only an authentication failure uses up an attempt; other errors leave the count alone, and
    // the stream's index is reset to 0 in both cases.
    if (status == srtp_err_status_auth_fail)
        e->attempts++;
    srtp_set_packet_index(m_session, ssrc_net, 0);
    return status;
}

srtp_err_status_t SrtpSessionWrapper::unprotect_kept(rtp_packet* pkt, SsrcStream* e, bool* recovered,
                                                     uint64_t* packet_index)
{
    // The bytes are kept as received because a failed unprotect may alter pkt->data;
    // after_unprotect copies them back before retrying.
    const std::vector<uint8_t> received(pkt->data, pkt->data + pkt->length);
    return after_unprotect(pkt, e, unprotect_once(pkt), received.data(), received.size(), recovered, packet_index);
}

// With recovery on: settles the stream on a good packet, or retries an
// authentication failure from the received bytes (null when the packet was
// found not retriable beforehand, which the checks below then agree with).
srtp_err_status_t SrtpSessionWrapper::after_unprotect(rtp_packet* pkt, SsrcStream* e, srtp_err_status_t status,
                                                      const uint8_t* received, size_t received_size, bool* recovered,
                                                      uint64_t* packet_index)
{
    if (status != srtp_err_status_ok && status != srtp_err_status_auth_fail)
        return status;

    if (status == srtp_err_status_ok) {
        set_first_good_auth_packet_arrival_time(pkt->handover_time);
        // An SSRC that authenticates without help is entered with limit 0, so it is never retried
        // later.
        if (e != nullptr)
            e->retry_limit = 0;
        else
            append(pkt->ssrc, 0);
        return status;
    }
    uint32_t roc;
    if (e == nullptr) {
        if (!is_packet_arrival_time_acceptable(pkt->handover_time)) {
            m_max_retries = 0;  // grace time over: no more recovery
            return status;
        }
        // A first failure within the grace time opens an entry with the configured limit and tries
        // counter 1; each later failing packet tries the next counter. With a limit of 3, counters
        // 1, 2 and 3 are tried, one per packet, and after that failures pass through.
        e = append(pkt->ssrc, m_max_retries);
        if (e == nullptr)
            return status;
        roc = 1;
    } else {
        if (e->attempts >= e->retry_limit)
            return status;
        roc = e->attempts + 1;
    }
    // The saved bytes must match the packet's current length; they overwrite whatever the failed
    // unprotect left in pkt->data.
    ZQ_FATAL_ASSERT(received != nullptr && received_size == size_t(pkt->length));
    memcpy(pkt->data, received, received_size);
    return retry(pkt, e, roc, recovered, packet_index);
}

srtp_err_status_t SrtpSessionWrapper::set_roc(uint32_t ssrc, uint32_t roc)
{
    if (m_session == nullptr)
        return srtp_err_status_fail;
    SsrcStream* e = find(ssrc);
    if (e == nullptr)
        return srtp_err_status_fail;
    m_trailer_length_known = false;
    // A stream with a policy of its own has no template to come back from:
    // it keeps its stream and takes the counter directly.
    for (uint32_t i = 0; i < m_specific_count; ++i) {
        if (m_specific[i] == ssrc)
            return srtp_set_packet_index(m_session, htonl(ssrc), uint64_t(roc) << 16);
    }
    const srtp_err_status_t removed = srtp_remove_stream(m_session, htonl(ssrc));
    (void)removed;  // a stream not (yet) in the session is fine
    srtp_index_forget_stream(m_session, ssrc);
    // Otherwise the stream is dropped and rebuilt from the template on the next retry. Setting
    // attempts to roc - 1 and the limit to roc + 1 makes that retry use roc and allows roc + 1
    // after it: roc 3 gives attempts 2 and limit 4.
    e->stream_added = false;
    e->retry_limit = roc + 1;
    e->attempts = roc > 0 ? roc - 1 : 0;
    return srtp_err_status_ok;
}

srtp_err_status_t SrtpSessionWrapper::set_packet_index(uint32_t ssrc_network_order, uint64_t index)
{
    // With retries on, an index whose low 16 bits are 0 is read as a rollover counter alone:
    // 0x30000 goes to set_roc with 3. Any other index goes straight to the session.
    if ((index & 0xFFFF) == 0 && m_max_retries > 0)
        return set_roc(ntohl(ssrc_network_order), uint32_t(index >> 16));
    if (m_session == nullptr)
        return srtp_err_status_fail;
    m_trailer_length_known = false;
    return srtp_set_packet_index(m_session, ssrc_network_order, index);
}

void SrtpSessionWrapper::release_table()
{
    if (m_streams != nullptr)
        media_block_free(m_allocator, m_streams);
    m_streams = nullptr;
}

void SrtpSessionWrapper::configure_roc_retry(uint32_t max_retries, uint32_t max_streams, uint32_t grace_time_ms)
{
    m_first_good_seen = false;
    m_stream_count = 0;
    release_table();
    // Retries and streams must be non-zero and the table at most 1 MiB; otherwise, or if the
    // allocation fails, all limits end at 0 and recovery is off.
    if (max_retries > 0 && max_streams > 0 && uint64_t(max_streams) * sizeof(SsrcStream) <= 0x100000) {
        m_streams = static_cast<SsrcStream*>(
            media_block_alloc(m_allocator, uint32_t(max_streams * sizeof(SsrcStream)), nullptr));
        if (m_streams != nullptr) {
            m_max_retries = max_retries;
            m_max_streams = max_streams;
            m_grace_time_ms = grace_time_ms;
            // The old table and its blacklist entries were freed, so the SSRCs with their own
            // policies are blacklisted again.
            for (uint32_t i = 0; i < m_specific_count; ++i)
                blacklist_stream(m_specific[i]);
            return;
        }
    }
    m_max_retries = m_max_streams = m_grace_time_ms = 0;
}

} // namespace roc_retry
