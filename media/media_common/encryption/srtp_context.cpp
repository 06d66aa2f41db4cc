/*
 * Keeps the SRTP state of one sender or receiver in a zeroed allocator block: up to four policies,
 * each with its own key copy, and a libsrtp2 session held in the rollover-counter recovery
 * wrapper, rebuilt whenever configure brings a policy it does not already hold. srtp_context_init
 * runs libsrtp2's one-time setup and is called by create. srtp_process works on a copy of each
 * packet under the context lock, protecting it outbound or unprotecting it inbound, and tracks
 * runs of failures for the log. The policy count is also read without the lock so unconfigured
 * contexts pass packets straight through. For that reason configure writes the count once,
 * atomically, after all policy edits.
 */
#include "media/media_common/encryption/srtp_context.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <new>
#include <time.h>

#include "common/include/zq_debugout/zq_debugout.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/encryption/roc_retry.h"
#include "media/media_common/encryption/srtp_copy.h"
#include "media/media_common/encryption/srtp_index.h"
#include "media/media_common/include/media_marker.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"

namespace {

// One-time setup uses two flags. The caller that wins the compare-exchange on g_started runs
// srtp_init and then publishes g_ready. Every other caller waits for g_ready.
std::atomic<int> g_started{0};
std::atomic<int> g_ready{0};

// The markers sit before the lock and after the key lengths, so together they bracket the lock,
// the session pointer, the policies and the keys.
void check_guards(srtp_context_t* srtp)
{
    media_marker_check(&srtp->head_guard, "none");
    media_marker_check(&srtp->tail_guard, "none");
}

// The number of policies is read without the lock (pass-through and tag length).
int32_t policy_count(const srtp_context_t* srtp)
{
    // Relaxed is enough here: the unlocked readers only compare the count with zero. Everything
    // else is read again under the lock.
    return __atomic_load_n(&srtp->num_policies, __ATOMIC_RELAXED);
}

void set_policy_count(srtp_context_t* srtp, int32_t n)
{
    __atomic_store_n(&srtp->num_policies, n, __ATOMIC_RELAXED);
}

// The wrapper was placement-constructed in an allocator block, so its destructor is called
// explicitly before the block is freed. The pointer is nulled so holds_policy and srtp_process see
// that no session exists.
void destroy_session(srtp_context_t* srtp)
{
    if (srtp->session == nullptr)
        return;
    ZQ_FATAL_ASSERT(srtp_err_status_ok==srtp->session->dealloc());
    srtp->session->~SrtpSessionWrapper();
    media_block_free(srtp->allocator, srtp->session);
    srtp->session = nullptr;
}

// explicit_bzero keeps the key wipe from being optimised away. The policy is cleared too, because
// its key field points into keys[i] and its next field links the chain.
void wipe_policy(srtp_context_t* srtp, int i)
{
    explicit_bzero(&srtp->policy[i], sizeof(srtp->policy[i]));
    explicit_bzero(srtp->keys[i], sizeof(srtp->keys[i]));
    srtp->key_lengths[i] = 0;
}

bool same_crypto(const srtp_crypto_policy_t& a, const srtp_crypto_policy_t& b)
{
    return a.cipher_type == b.cipher_type && a.cipher_key_len == b.cipher_key_len && a.auth_type == b.auth_type &&
           a.auth_key_len == b.auth_key_len && a.auth_tag_len == b.auth_tag_len && a.sec_serv == b.sec_serv;
}

// Whether the working session already holds this policy: the same SSRC rule,
// profile and key material. Rebuilding the session for it would start every
// stream again with no rollover counter and no replay window, so a stream
// that has wrapped its sequence number would fail on every packet after.
bool holds_policy(const srtp_context_t* srtp, uint32_t ssrc, bool any_ssrc, const srtp_policy_t& crypto,
                  const uint8_t* key, uint32_t key_length)
{
    if (srtp->session == nullptr)
        return false;
    // The first policy matching the SSRC rule decides. Configure keeps at most one policy per
    // specific SSRC and one wildcard, so a later match cannot exist.
    for (int i = 0; i < srtp->num_policies; ++i) {
        const srtp_policy_t& p = srtp->policy[i];
        // A wildcard request matches any non-specific policy, inbound or outbound. A specific
        // request matches only that SSRC value.
        const bool same_ssrc = any_ssrc ? p.ssrc.type != ssrc_specific
                                        : p.ssrc.type == ssrc_specific && p.ssrc.value == ssrc;
        if (!same_ssrc)
            continue;
        return same_crypto(p.rtp, crypto.rtp) && same_crypto(p.rtcp, crypto.rtcp) &&
               srtp->key_lengths[i] == key_length && memcmp(srtp->keys[i], key, key_length) == 0;
    }
    return false;
}

// Clears up to the array end, not just the current count, so entries left past the count are wiped
// as well.
void wipe_policies(srtp_context_t* srtp, int from)
{
    for (int i = from; i < SRTP_CONTEXT_MAX_POLICIES; ++i)
        wipe_policy(srtp, i);
}

// RTP and RTCP crypto policies of a profile. The AES-256 counter-mode and
// the 32-bit null-cipher profiles are not taken by libsrtp2's profile
// setter, so they are set directly (RTCP keeps an 80-bit tag).
bool set_profile(srtp_policy_t* p, zq_srtp_profile_t profile)
{
    // The cast to srtp_profile_t requires these five values to equal libsrtp2's own profile
    // numbering.
    switch (profile) {
    case SRTP_AES_128_CM_SHA1_80:
    case SRTP_AES_128_CM_SHA1_32:
    case SRTP_AES_NULL_SHA1_80:
    case SRTP_AEAD_AES_128_GCM:
    case SRTP_AEAD_AES_256_GCM:
        ZQ_FATAL_ASSERT(srtp_err_status_ok==srtp_crypto_policy_set_from_profile_for_rtp(&p->rtp, srtp_profile_t(profile)));
        ZQ_FATAL_ASSERT(srtp_err_status_ok==srtp_crypto_policy_set_from_profile_for_rtcp(&p->rtcp, srtp_profile_t(profile)));
        return true;
    case SRTP_AES_256_CM_SHA1_80:
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&p->rtp);
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&p->rtcp);
        return true;
    case SRTP_AES_256_CM_SHA1_32:
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(&p->rtp);
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&p->rtcp);
        return true;
    case SRTP_AES_NULL_SHA1_32:
        srtp_crypto_policy_set_null_cipher_hmac_sha1_80(&p->rtp);
        // A 4-byte, that is 32-bit, tag on RTP only. RTCP keeps the setter's 10-byte tag.
        p->rtp.auth_tag_len = 4;
        srtp_crypto_policy_set_null_cipher_hmac_sha1_80(&p->rtcp);
        return true;
    // SRTP_NONE and any unlisted value land here, and configure refuses the configuration.
    default:
        return false;
    }
}

// A short hash of the profile and key material for the log: it tells one
// configuration's keys from another's and gives the keys themselves away no
// more than any 32 bits would.
uint32_t key_fingerprint(zq_srtp_profile_t profile, const uint8_t* key, uint32_t key_length)
{
    // This is 32-bit FNV-1a. The profile is mixed in as a single 32-bit step, then each key byte
    // in turn, so equal keys under two profiles still give different fingerprints.
    uint32_t h = 2166136261u;
    h = (h ^ uint32_t(profile)) * 16777619u;
    for (uint32_t i = 0; i < key_length; ++i)
        h = (h ^ key[i]) * 16777619u;
    return h;
}

// Monotonic time, so a wall-clock change cannot stretch or shorten a failure run.
uint64_t monotonic_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u;
}

// A run of failures with no good packet between: once it has lasted the
// report time, one line says the context's media are being lost.
void note_failure(srtp_context_t* srtp)
{
    // The run starts at its first failure; srtp_process zeroes failing_packets on success.
    // Example: failures at 0, 400 and 1000 ms log once at the third, reporting 1000 ms and 3
    // packets. Later failures stay silent until a good packet clears failing_reported.
    const uint64_t now = monotonic_ms();
    if (srtp->failing_packets++ == 0)
        srtp->failing_since_ms = now;
    if (!srtp->failing_reported && now - srtp->failing_since_ms >= SRTP_CONTEXT_FAILING_REPORT_MS) {
        srtp->failing_reported = true;
        zq_printf("srtp %s failed authentication on every packet for %u ms (%u packets): its media are lost\n",
                  srtp->name, unsigned(now - srtp->failing_since_ms), srtp->failing_packets);
    }
}

} // namespace

void srtp_context_init()
{
    if (g_ready.load(std::memory_order_acquire))
        return;
    int expected = 0;
    if (g_started.compare_exchange_strong(expected, 1)) {
        srtp_init();
        zq_barrier();
        g_ready.store(1, std::memory_order_release);
        return;
    }
    while (!g_ready.load(std::memory_order_acquire))
        zq_sleep(1);
}

srtp_context_t* srtp_context_create(media_environment* environment, bool outbound, const char* name)
{
    srtp_context_init();
    ensure_media_environment(&environment);
    // Zeroing leaves num_policies at 0 and session null. Until configured, the context passes
    // packets through.
    void* block = media_block_alloc(environment->block_allocator, sizeof(srtp_context_t), nullptr);
    if (block == nullptr)
        return nullptr;
    memset(block, 0, sizeof(srtp_context_t));
    srtp_context_t* srtp = static_cast<srtp_context_t*>(block);
    srtp->allocator = environment->block_allocator;
    media_marker_init(&srtp->head_guard);
    media_marker_init(&srtp->tail_guard);
    srtp_lock_init(&srtp->lock);
    srtp->outbound = outbound;
    srtp->rtp = environment->rtp;
    // Only the pointer is stored, so the caller's string must outlive the context.
    srtp->name = name != nullptr ? name : "";
    return srtp;
}

void srtp_context_destroy(srtp_context_t* srtp)
{
    if (srtp == nullptr)
        return;
    dbgout("srtp context destroy", 0, 0, 0, 0);
    check_guards(srtp);
    media_marker_destroy(&srtp->head_guard, "none");
    media_marker_destroy(&srtp->tail_guard, "none");
    // The session is deallocated before the key copies it was built from are wiped and the block
    // is freed.
    destroy_session(srtp);
    wipe_policies(srtp, 0);
    media_block_free(srtp->allocator, srtp);
    dbgout("srtp context destroy ok", 0, 0, 0, 0);
}

void srtp_context_configure(srtp_context_t* srtp, uint32_t ssrc, bool any_ssrc, zq_srtp_profile_t profile,
                            const uint8_t* key, uint32_t key_length)
{
    check_guards(srtp);
    srtp_policy_t crypto;
    memset(&crypto, 0, sizeof(crypto));
    // Checked before the lock is taken and before any state changes, so a refused profile leaves
    // the context as it was.
    if (!set_profile(&crypto, profile)) {
        zq_printf("srtp %s: configuration with unknown profile %d refused\n", srtp->name, int(profile));
        return;
    }
    // key_length must be below SRTP_CONTEXT_MAX_KEYLEN, which also bounds the memcmp in
    // holds_policy and the memcpy into keys[i].
    ZQ_FATAL_ASSERT(key_length<SRTP_CONTEXT_MAX_KEYLEN);
    // Every configuration is logged with its keys' fingerprint: a context
    // whose media stop decrypting after one shows whether it got other keys.
    const uint32_t fingerprint = key_fingerprint(profile, key, key_length);
    char rule[24];
    if (any_ssrc)
        zq_sprintf(rule, sizeof(rule), "any SSRC");
    else
        zq_sprintf(rule, sizeof(rule), "SSRC %08x", ssrc);
    srtp_lock(&srtp->lock);
    // An unchanged policy keeps the live session and its per-stream rollover and replay state.
    if (holds_policy(srtp, ssrc, any_ssrc, crypto, key, key_length)) {
        srtp_unlock(&srtp->lock);
        zq_printf("srtp %s: configured %s profile %d keys %08x: the same as held, session kept\n", srtp->name, rule,
                  int(profile), fingerprint);
        return;
    }
    zq_printf("srtp %s: configured %s profile %d keys %08x: new session\n", srtp->name, rule, int(profile),
              fingerprint);
    // The count is worked on in n and stored once: srtp_process reads it
    // without the lock, and a passing 0 would let a packet through unprotected.
    int n = srtp->num_policies;
    if (any_ssrc) {
        // The wildcard is always the last policy, so dropping the count by one removes it, and the
        // new wildcard takes the same slot.
        if (n > 0 && srtp->wildcard_configured) {
            n--;
            wipe_policy(srtp, n);
            srtp->wildcard_configured = false;
        }
    } else if (srtp->wildcard_configured) {
        // A specific SSRC after a wildcard drops every policy, including specific ones configured
        // before the wildcard.
        zq_media_logf(0, 4, "srtp: fixed SSRC after wildcard SSRC, resetting\n");
        n = 0;
        srtp->wildcard_configured = false;
        wipe_policies(srtp, 0);
    }
    // A specific SSRC configured again with other keys replaces its policy
    // (two policies of one SSRC would make libsrtp2 refuse the session).
    int i = n;
    // i stays at n, an append, unless this SSRC already has a policy, which is then overwritten in
    // place.
    if (!any_ssrc) {
        for (int j = 0; j < n; ++j) {
            if (srtp->policy[j].ssrc.type == ssrc_specific && srtp->policy[j].ssrc.value == ssrc)
                i = j;
        }
    }
    // Reached only with four policies and no slot to reuse. Nothing has been changed yet at this
    // point, and no log line is written.
    if (i >= SRTP_CONTEXT_MAX_POLICIES) {
        srtp_unlock(&srtp->lock);
        return;
    }
    if (i == n)
        n++;
    destroy_session(srtp);

    srtp_policy_t* p = &srtp->policy[i];
    // The link is saved before the slot is zeroed, so replacing a middle policy keeps the chain to
    // the policies after it.
    srtp_policy_t* next = p->next;
    memset(p, 0, sizeof(*p));
    p->rtp = crypto.rtp;
    p->rtcp = crypto.rtcp;
    if (any_ssrc) {
        p->ssrc.type = srtp->outbound ? ssrc_any_outbound : ssrc_any_inbound;
        srtp->wildcard_configured = true;
    } else {
        p->ssrc.type = ssrc_specific;
        p->ssrc.value = ssrc;
    }
    memcpy(srtp->keys[i], key, key_length);
    srtp->key_lengths[i] = key_length;
    p->key = srtp->keys[i];
    // Example: with n = 3, replacing i = 1 keeps next at policy[2]. Appending at i = 2 finds i + 1
    // < n false and ends the chain with null. In both cases the previous policy is linked to p.
    p->next = i + 1 < n ? next : nullptr;
    if (i > 0)
        srtp->policy[i - 1].next = p;
    set_policy_count(srtp, n);

    // The session is built from the chain starting at policy[0]. If creation fails, the policies
    // stay stored with a null session, so srtp_process refuses every packet until the next
    // configure.
    void* block = media_block_alloc(srtp->allocator, sizeof(roc_retry::SrtpSessionWrapper), nullptr);
    if (block == nullptr) {
        zq_printf("srtp create failed err=%d session=%p\n", 3, nullptr);
    } else {
        roc_retry::SrtpSessionWrapper* w = new (block) roc_retry::SrtpSessionWrapper(srtp->allocator);
        bool template_stored = false;
        const srtp_err_status_t status = w->create(&srtp->policy[0], key_length, &template_stored);
        if (status != srtp_err_status_ok) {
            w->~SrtpSessionWrapper();
            media_block_free(srtp->allocator, block);
            zq_printf("srtp create failed err=%d session=%p\n", int(status), nullptr);
        } else {
            srtp->session = w;
            // Only inbound wildcard contexts report a missing template.
            if (!srtp->outbound && srtp->wildcard_configured && !template_stored)
                zq_printf("srtp %s create succeeded but could not store policy template in roc_retry_module",
                          srtp->name);
        }
    }
    srtp_unlock(&srtp->lock);
}

void srtp_context_reset(srtp_context_t* srtp)
{
    // The session itself is kept. Because the count is now 0, srtp_process passes packets through,
    // and holds_policy matches nothing, so the next configure builds a new session.
    srtp_lock(&srtp->lock);
    srtp->wildcard_configured = false;
    set_policy_count(srtp, 0);
    wipe_policies(srtp, 0);
    srtp_unlock(&srtp->lock);
}

void srtp_context_roc_retry_enable(srtp_context_t* srtp, uint32_t max_retries, uint32_t max_streams,
                                   uint32_t grace_time_ms)
{
    if (srtp == nullptr)
        return;
    srtp_lock(&srtp->lock);
    // Applies only to the session that exists now; with no session this does nothing.
    if (srtp->session != nullptr)
        srtp->session->configure_roc_retry(max_retries, max_streams, grace_time_ms);
    srtp_unlock(&srtp->lock);
}

rtp_packet* srtp_process(srtp_context_t* srtp, rtp_packet* pkt, bool* recovered)
{
    if (srtp == nullptr || pkt == nullptr)
        return nullptr;
    check_guards(srtp);
    // No policies, or a packet already processed: the same packet is flagged and referenced, not
    // copied.
    if (policy_count(srtp) == 0 || (pkt->flags & RTP_PACKET_SRTP_DONE) != 0) {
        pkt->flags |= RTP_PACKET_SRTP_DONE;
        return rtp_packet_reference(pkt);
    }
    srtp_lock(&srtp->lock);
    // Policies exist but session creation failed, so the packet is refused.
    if (srtp->session == nullptr) {
        srtp_unlock(&srtp->lock);
        return nullptr;
    }
    const uint16_t sequence = pkt->sequence_number;
    // All work is done on a copy, leaving the caller's packet unchanged.
    rtp_packet* copy = srtp_copy_create(srtp->rtp, pkt);
    srtp_err_status_t status;
    if (srtp->outbound) {
        uint32_t t = 0;
        srtp_t session = srtp->session->session();
        // When the trailer length cannot be had, a fixed allowance is assumed so the room check
        // below still runs.
        if (session == nullptr || srtp->session->protect_trailer_length(&t) != srtp_err_status_ok) {
            zq_printf("srtp %s srtp_get_protect_trailer_length failed\n", srtp->name);
            t = 144;
        }
        // The sum is taken in 64 bits so it cannot overflow int. Example: length 1200 with a
        // 10-byte trailer fails against capacity 1208.
        if (copy->length < 0 || int64_t(copy->length) + t > copy->capacity) {
            dbgout("srtp process length err", uint32_t(copy->length), uint32_t(copy->capacity), 0, 0);
            zq_printf("srtp %s encrypt fail bad length %d/%d\n", srtp->name, copy->length, copy->capacity);
            rtp_packet_destroy(copy);
            srtp_unlock(&srtp->lock);
            return nullptr;
        }
        if (copy->data == nullptr) {
            dbgout("srtp data null", 0, 0, 0, 0);
            rtp_packet_destroy(copy);
            zq_printf("srtp %s encrypt null data\n", srtp->name);
            srtp_unlock(&srtp->lock);
            return nullptr;
        }
        srtp->protected_count++;
        int length = copy->length;
        status = session != nullptr
                     ? srtp_protect_with_trailing_bytes(session, copy->data, &length, copy->trailing_bytes)
                     : srtp_err_status_bad_param;
        if (status != srtp_err_status_ok)
            zq_printf("srtp %s encryption failed err %d\n", srtp->name, int(status));
        else
            copy->length = length;
        zq_media_assertf(copy->length <= copy->capacity, "srtp_encrypt %s: length error %d %d\n", srtp->name,
                         copy->length, copy->capacity);
    } else {
        bool local_recovered = false;
        // recovered is optional; without it the wrapper writes into a local.
        bool* r = recovered != nullptr ? recovered : &local_recovered;
        uint64_t index = 0;
        status = srtp->session->unprotect(copy, r, &index);
        if (status != srtp_err_status_ok) {
            note_failure(srtp);
            srtp->successive_failures++;
            // Logs every 64th consecutive failure, when the low six bits are all ones (63, 127,
            // and so on), and the pattern continues across the uint16 wrap.
            if ((srtp->successive_failures & 0x3F) == 0x3F)
                zq_printf("srtp %s decryption failed err %d successive=%d (SEQ %x last %x total %d)\n", srtp->name,
                          int(status), int(srtp->successive_failures), unsigned(sequence),
                          unsigned(srtp->last_sequence), int(srtp->protected_count));
        } else {
            if (*r)
                zq_media_logf(7, 3, "Srtp %s: recovered ROC for ssrc %08x, packet index is 0x%L64x\n", srtp->name,
                              copy->ssrc, index);
            // A return to success is announced only after more than 10 failures or after a
            // reported run.
            if (srtp->successive_failures > 10 || srtp->failing_reported)
                zq_printf("srtp %s decryption now ok (seq=%x, were %u failures)\n", srtp->name, unsigned(sequence),
                          srtp->failing_packets);
            srtp->successive_failures = 0;
            srtp->failing_packets = 0;
            srtp->failing_reported = false;
        }
    }
    // Updated for every packet, whether it succeeded or failed, in both directions.
    srtp->last_sequence = sequence;
    srtp_unlock(&srtp->lock);
    if (status != srtp_err_status_ok) {
        // On failure only the copy is destroyed; the caller still owns its own packet.
        rtp_packet_destroy(copy);
        return nullptr;
    }
    copy->flags |= RTP_PACKET_SRTP_DONE;
    return copy;
}

uint32_t srtp_get_tag_length(srtp_context_t* srtp)
{
    media_marker_check(&srtp->head_guard, "none");
    // Without the lock. Returns 0 with no policies, otherwise libsrtp2's trailer length when above
    // 10, else 10.
    if (policy_count(srtp) == 0)
        return 0;
    uint32_t t = 0;
    if (srtp->session != nullptr && srtp->session->session() != nullptr &&
        srtp_get_protect_trailer_length(srtp->session->session(), 0, 0, &t) == srtp_err_status_ok && t > 10)
        return t;
    return 10;
}

// The session is read under the lock: a reconfiguration on another thread
// frees it, and its block may serve another context's session next.
bool srtp_context_get_roc(srtp_context_t* srtp, uint32_t ssrc, uint32_t* out)
{
    media_marker_check(&srtp->head_guard, "none");
    srtp_lock(&srtp->lock);
    bool ok = false;
    // out is written only when a session exists. It receives the low 32 bits of the packet index.
    if (srtp->session != nullptr) {
        if (srtp->session->session() == nullptr) {
            *out = 0;
        } else {
            uint64_t index = 0;
            ok = srtp_get_packet_index(srtp->session->session(), htonl(ssrc), &index) == srtp_err_status_ok;
            *out = uint32_t(index);
        }
    }
    srtp_unlock(&srtp->lock);
    return ok;
}

bool srtp_context_set_roc(srtp_context_t* srtp, uint32_t ssrc, uint32_t value)
{
    // The value is passed on unchanged as the packet index.
    return srtp_context_set_packet_index(srtp, ssrc, value);
}

bool srtp_context_get_packet_index(srtp_context_t* srtp, uint32_t ssrc, uint64_t* index)
{
    media_marker_check(&srtp->head_guard, "none");
    srtp_lock(&srtp->lock);
    const bool ok = srtp->session != nullptr && srtp->session->session() != nullptr &&
                    srtp_get_packet_index(srtp->session->session(), htonl(ssrc), index) == srtp_err_status_ok;
    srtp_unlock(&srtp->lock);
    return ok;
}

bool srtp_context_set_packet_index(srtp_context_t* srtp, uint32_t ssrc, uint64_t index)
{
    media_marker_check(&srtp->head_guard, "none");
    srtp_lock(&srtp->lock);
    // The SSRC goes to the wrapper in network byte order.
    const bool ok = srtp->session != nullptr && srtp->session->session() != nullptr &&
                    srtp->session->set_packet_index(htonl(ssrc), index) == srtp_err_status_ok;
    srtp_unlock(&srtp->lock);
    return ok;
}

bool srtp_context_has_srtp_session(srtp_context_t* srtp)
{
    // Read without the lock, so the answer can change at once if another thread configures the
    // context.
    return srtp != nullptr && srtp->session != nullptr;
}
