#pragma once
// The packet copies that SRTP protects and unprotects. A copy is a standard
// packet of the RTP context: one block of its packet allocator, counted in
// its in-use figures, with the source's prefix and metadata. When dropped,
// its block waits in a small cache of the dropping thread for the next copy
// made there, so that a packet's copy costs no allocator lock in the usual
// case of one thread making and dropping them.
//
// A thread's cache starts with the first copy it makes (threads that only
// drop copies free their blocks at once) and goes back to the allocators
// when the thread ends. Cached blocks stay allocated in their allocator's
// statistics meanwhile, as the media memory caches' blocks do.

struct rtp_context;
struct rtp_packet;

// As rtp_packet_create_copy(rtp, packet, name); null context: the default one.
rtp_packet* srtp_copy_create(rtp_context* rtp, const rtp_packet* packet);
