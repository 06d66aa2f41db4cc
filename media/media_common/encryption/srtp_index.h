#pragma once
// Packet-index access and trailing-byte protection over libsrtp2's public
// API. The library exposes a stream's rollover counter but not its sequence
// number, so the highest sequence number of every stream's good packets is
// kept here, per session, from the protect and unprotect calls below.
//
// Limits: an index can move a stream forward or reset it, never behind the
// replay window; the sequence part of a set index is taken from the next
// packet the stream processes, and reading the index before that packet
// gives the new rollover counter with the sequence part 0.
//
// SSRCs are in network byte order; results are srtp_err_status_t values.
// The kept state rides on the session's user data and follows the
// session's rule of one caller at a time; srtp_index_forget_session must
// run before srtp_dealloc.

#include <cstddef>
#include <cstdint>
#include <srtp2/srtp.h>

srtp_err_status_t srtp_get_packet_index(srtp_t session, uint32_t ssrc, uint64_t* index);
// Index 0 returns the stream to its initial state (a stream that processed
// packets is removed and added again from the policy stored for it).
srtp_err_status_t srtp_set_packet_index(srtp_t session, uint32_t ssrc, uint64_t index);
// The last `trailing` bytes are neither encrypted nor authenticated and stay
// last: header | payload | tag | trailing.
srtp_err_status_t srtp_protect_with_trailing_bytes(srtp_t session, void* packet, int* length, int trailing);
srtp_err_status_t srtp_unprotect_with_trailing_bytes(srtp_t session, void* packet, int* length, int trailing);

// A specific-SSRC policy (with its key copied) that index 0 re-adds its stream from.
void srtp_index_store_policy(srtp_t session, const srtp_policy_t* policy, size_t key_length);
// Drops what is kept for one stream (host order) or for a whole session; stored keys are wiped.
void srtp_index_forget_stream(srtp_t session, uint32_t ssrc_host);
void srtp_index_forget_session(srtp_t session);
