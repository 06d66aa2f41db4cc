#pragma once
// SRTP state of one receiver or sender: up to four policies (one per SSRC,
// or a wildcard for any SSRC, always last), each with its own key copy, one
// libsrtp2 session over them inside the rollover-counter recovery wrapper,
// and protection or unprotection of packet copies. RTCP is not handled here.

#include <cstdint>
#include <srtp2/srtp.h>

#include "media/media_common/encryption/srtp_lock.h"

struct media_environment;
struct media_block_allocator;
struct rtp_context;
struct rtp_packet;

namespace roc_retry {
class SrtpSessionWrapper;
}

#define SRTP_CONTEXT_MAX_POLICIES 4
#define SRTP_CONTEXT_MAX_KEYLEN 64

typedef enum
{
    SRTP_NONE = 0,
    SRTP_AES_128_CM_SHA1_80 = 1,
    SRTP_AES_128_CM_SHA1_32 = 2,
    SRTP_AES_256_CM_SHA1_80 = 3,
    SRTP_AES_256_CM_SHA1_32 = 4,
    SRTP_AES_NULL_SHA1_80 = 5,
    SRTP_AES_NULL_SHA1_32 = 6,
    SRTP_AEAD_AES_128_GCM = 7,
    SRTP_AEAD_AES_256_GCM = 8,
} zq_srtp_profile_t;

struct srtp_context
{
    media_block_allocator* allocator;
    uint32_t head_guard;
    srtp_lock_t lock;
    roc_retry::SrtpSessionWrapper* session;
    srtp_policy_t policy[SRTP_CONTEXT_MAX_POLICIES];
    uint8_t keys[SRTP_CONTEXT_MAX_POLICIES][SRTP_CONTEXT_MAX_KEYLEN];
    uint32_t key_lengths[SRTP_CONTEXT_MAX_POLICIES];
    uint32_t tail_guard;
    int32_t num_policies;
    bool outbound;
    bool wildcard_configured;
    uint32_t protected_count;
    uint16_t last_sequence;
    uint16_t successive_failures;
    bool failing_reported;        // the run of failures below was logged
    uint64_t failing_since_ms;    // monotonic; the first failure of the current run
    uint32_t failing_packets;     // failures in the current run
    rtp_context* rtp;
    const char* name;
};
typedef srtp_context srtp_context_t;

void srtp_context_init();
srtp_context_t* srtp_context_create(media_environment* environment, bool outbound, const char* name);
void srtp_context_destroy(srtp_context_t* srtp);
// Adds or replaces a policy and rebuilds the session; an unknown profile
// (or none) is refused with a log line and changes nothing. A policy the
// context already holds (same SSRC rule, profile and keys) changes nothing
// either: the session and its streams' rollover and replay state are kept.
void srtp_context_configure(srtp_context_t* srtp, uint32_t ssrc, bool any_ssrc, zq_srtp_profile_t profile,
                            const uint8_t* key, uint32_t key_length);
void srtp_context_reset(srtp_context_t* srtp);
void srtp_context_roc_retry_enable(srtp_context_t* srtp, uint32_t max_retries, uint32_t max_streams,
                                   uint32_t grace_time_ms);
// A protected or unprotected copy flagged SRTP done (the caller keeps its
// packet), the same packet referenced again when there is nothing to do, or
// null when refused.
rtp_packet* srtp_process(srtp_context_t* srtp, rtp_packet* packet, bool* recovered);
// An inbound context whose every packet has failed for this long is logged
// once ("... failed authentication on every packet ...") until one passes.
#define SRTP_CONTEXT_FAILING_REPORT_MS 1000
uint32_t srtp_get_tag_length(srtp_context_t* srtp);
bool srtp_context_get_roc(srtp_context_t* srtp, uint32_t ssrc, uint32_t* out);
bool srtp_context_set_roc(srtp_context_t* srtp, uint32_t ssrc, uint32_t value);
bool srtp_context_get_packet_index(srtp_context_t* srtp, uint32_t ssrc, uint64_t* index);
bool srtp_context_set_packet_index(srtp_context_t* srtp, uint32_t ssrc, uint64_t index);
bool srtp_context_has_srtp_session(srtp_context_t* srtp);
