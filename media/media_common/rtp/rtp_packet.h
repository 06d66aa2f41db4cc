#pragma once
// Reference-counted RTP packets and the RTP context they come from. Every
// packet the media code handles, received or built, is one rtp_packet: the
// bytes, a cache of the parsed RTP header and the metadata that receiver,
// sender, pacer, SRTP and FEC code exchange. Standard packets live in one
// block of the context's packet allocator with 16 bytes of prefix room in
// front of the data (TURN ChannelData header, FEC marker) and 48 spare bytes
// behind it (SRTP tag, appended extension elements).

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"

class MemoryAllocator;
struct media_block_allocator;
struct media_clock;
struct latency_trace;

#define RTP_PACKET_PROCESSED 0x1u
#define RTP_PACKET_VALID 0x2u
#define RTP_PACKET_INVALID 0x4u
#define RTP_PACKET_MARKER 0x8u
#define RTP_PACKET_IS_FEC 0x10u
#define RTP_PACKET_LATENCY_TOLERANT 0x20u
#define RTP_PACKET_IS_AUDIO 0x80u
#define RTP_PACKET_IS_VIDEO 0x100u
#define RTP_PACKET_TRACE 0x200u
#define RTP_PACKET_MULTISTREAM 0x800u
#define RTP_PACKET_UPPER_LAYER 0x2000u
#define RTP_PACKET_SRTP_DONE 0x4000u
#define RTP_PACKET_FEC_RECOVERED 0x8000u
#define RTP_PACKET_FLOW_ID 0x10000u
#define RTP_PACKET_INTER_FRAME_SPACING 0x20000u
#define RTP_PACKET_IS_TULN 0x40000u
#define RTP_PACKET_DISPATCH_PREFIX 0x80000u
#define RTP_PACKET_TULN_RECOVERED 0x100000u
#define RTP_PACKET_NO_PACING 0x200000u
#define RTP_PACKET_RETRANSMITTED 0x400000u

// Bits a flags prefix read from the wire never sets: SRTP done would let a
// datagram skip decryption, and the header-state bits belong to the parser.
#define RTP_PACKET_WIRE_FLAGS_REFUSED \
    (RTP_PACKET_PROCESSED | RTP_PACKET_VALID | RTP_PACKET_INVALID | RTP_PACKET_MARKER | RTP_PACKET_SRTP_DONE)

#define RTP_PACKET_MARKER_ALIVE 0x12c0ffeeu
#define RTP_PACKET_MARKER_DEAD 0xdeadb00bu
#define RTP_PACKET_PREFIX_ROOM 16
#define RTP_PACKET_SPARE_BYTES 48
#define RTP_MAX_TX_STREAM 4096
#define RTP_PACING_WHEEL_SLOTS 2048
#define RTP_PACKET_MAX_VIRTUAL_ID 4
#define RTP_PACKET_DISPATCH_PREFIX_SIZE 41

struct rtp_packet;
typedef void (*rtp_packet_release_fn)(void* owner, rtp_packet* packet);
typedef void (*rtp_pacing_send_fn)(void* user, rtp_packet* packet);

struct rtp_context
{
    int64_t packets_in_use;    // atomic
    int64_t max_packets_in_use;
    MemoryAllocator* allocator;
    media_block_allocator* packet_allocator;
    media_clock* clock;
    uint32_t next_transmit_index;  // atomic; pacing stream indices start at 30
    zq_lock_t wheel_lock;
    zq_lock_t held_packet_lock;
    uint64_t wheel_time;
    uint64_t last_run_time;
    int32_t running_count;     // atomic
    void* pacing_user;
    rtp_pacing_send_fn pacing_send;
    uint64_t index_in_use[RTP_MAX_TX_STREAM / 64];
    rtp_packet* wheel[RTP_PACING_WHEEL_SLOTS];
    struct rtp_pacer_state* pacer;  // atomic; the pacer's stream table, made by its first user
};
typedef rtp_context rtp_context_t;

struct rtp_packet
{
    uint16_t sequence_number;
    uint8_t payload_type;
    int8_t max_prefix_bytes;
    int8_t used_prefix_bytes;
    uint8_t header_length;
    uint8_t extension_words;
    uint8_t extension_offset;
    uint8_t csrc_count;
    uint8_t virtual_id_count;
    uint8_t virtual_id[RTP_PACKET_MAX_VIRTUAL_ID];
    uint32_t flags;
    uint16_t fec_value;
    uint16_t trailing_bytes;
    int32_t length;
    int32_t capacity;
    uint32_t ssrc;
    uint32_t timestamp;
    int32_t reference_count;   // atomic
    uint64_t x_timestamp;
    uint64_t handover_time;
    uint64_t output_handle;
    uint64_t flow_id;
    uint32_t marker;
    uint16_t pacing_stream_id;
    uint16_t pacing_bandwidth;
    rtp_packet* next;
    uint8_t* data;
    void* owner;
    rtp_packet_release_fn release;
    latency_trace* trace;
    char dispatch_prefix[RTP_PACKET_DISPATCH_PREFIX_SIZE];
};
typedef rtp_packet rtp_packet_t;

// ---- context ----
// A null allocator initialises the allocator providers and uses a new basic one.
rtp_context_t* rtp_init(MemoryAllocator* allocator, media_clock* clock, const char* name, int unused);
media_clock* rtp_get_media_clock(rtp_context_t* rtp);
uint64_t rtp_90khz_clock(rtp_context_t* rtp);
uint64_t rtp_millisecond_clock(rtp_context_t* rtp);
uint64_t rtp_microsecond_clock(rtp_context_t* rtp);
void rtp_stats(rtp_context_t* rtp, uint32_t* in_use, uint32_t* max_in_use);
void rtp_periodic_stuff(rtp_context_t* rtp);
// Returns a standard packet to its context; the release of every standard packet.
void rtp_release_standard(void* owner, rtp_packet_t* packet);

// ---- creation (a null context is the default environment's) ----
rtp_packet_t* rtp_packet_create_copy(rtp_context_t* rtp, const uint8_t* bytes, int32_t length, const char* name,
                                     bool keep_padding);
rtp_packet_t* rtp_packet_create_copy(rtp_context_t* rtp, const rtp_packet_t* packet, const char* name);
rtp_packet_t* rtp_packet_create(rtp_context_t* rtp, uint8_t payload_type, uint8_t marker, uint16_t sequence,
                                uint32_t timestamp, uint32_t ssrc, const uint8_t* payload, int32_t payload_length,
                                const uint8_t* extension, int32_t extension_length);
rtp_packet_t* rtp_packet_create_empty_packet(rtp_context_t* rtp, int32_t capacity);
rtp_packet_t* rtp_packet_create_invalid_packet(rtp_context_t* rtp);
void rtp_packet_placement_allocate(rtp_packet_t* packet, uint8_t* data, int32_t length, void* owner,
                                   rtp_packet_release_fn release);

// ---- header ----
void rtp_packet_process_header(rtp_packet_t* packet, bool keep_padding);
void rtp_packet_validate(const rtp_packet_t* packet);

// ---- references ----
rtp_packet_t* rtp_packet_reference(rtp_packet_t* packet);
const rtp_packet_t* rtp_packet_reference_const(const rtp_packet_t* packet);
void rtp_packet_destroy(rtp_packet_t* packet);
void rtp_packet_destroy_const(const rtp_packet_t* packet);
void rtp_packet_safe_destroy(rtp_packet_t** packet);

// ---- fields ----
int rtp_packet_get_csrc(rtp_packet_t* packet, uint32_t csrc[15]);
int rtp_packet_get_vexin_virtual_id(rtp_packet_t* packet, uint8_t* out, int capacity);
void rtp_packet_rewrite_sequence_number(rtp_packet_t* packet, uint16_t sequence);
void rtp_packet_rewrite_payload_type(rtp_packet_t* packet, uint8_t payload_type);
void rtp_packet_rewrite_ssrc(rtp_packet_t* packet, uint32_t ssrc);
void rtp_packet_rewrite_timestamp(rtp_packet_t* packet, uint32_t timestamp);

// ---- RFC 5285 one-byte header extension elements ----
int rtp_packet_get_rfc5285(const rtp_packet_t* packet, int id, uint8_t* out, int capacity);
// Consumes the handle: the result is the same packet grown in place, a new
// larger packet (the old one dropped), or null when refused.
rtp_packet_t* rtp_packet_append_rfc5285(rtp_packet_t* packet, int id, const uint8_t* data, int length);
bool rtp_packet_clear_rfc5285(rtp_packet_t* packet, int id);
bool rtp_packet_rewrite_rfc5285(rtp_packet_t* packet, int id, const uint8_t* data, int length);
bool rtp_packet_rewrite_rfc5285_id(rtp_packet_t* packet, const uint8_t* old_ids, const uint8_t* new_ids, int count);
bool rtp_packet_is_high_latency_tolerant(const rtp_packet_t* packet);

void rtp_packet_latency_trace(rtp_packet_t* packet, uint32_t event, uint32_t value);
void dump_rtp_packet(const rtp_packet_t* packet, const char* label);
