/*
 * Declares the packet builder's state as one plain struct and a flat function API that takes that
 * struct by pointer, with the built packets delivered through a caller-supplied callback.
 * Fixed-size arrays inside the struct hold the CSRC list, the configured header-extension
 * elements, the per-layer sequence counters and the suffix bytes, so the limits defined below
 * bound what configuration can store. Configuration setters, per-packet write calls and deferral
 * calls all work on the same struct. Some declarations use a reference parameter or overloading,
 * so the header needs C++.
 */
#pragma once
// Packetiser of every encoder: the encoder asks for room, writes payload
// straight into the packet and closes it; the builder writes the RTP header
// with CSRCs and the configured one-byte header extension, keeps sequence
// numbers per temporal layer and the extended timestamp, stamps the packet's
// kind and pacing parameters and hands it to its output. It owns one pacing
// stream index of the RTP context.
#include <cstdint>

#include "media/media_common/rtp/rtp_packet.h"

struct media_environment;
struct media_block_allocator;
struct latency_trace;
struct rtp_tx;

// Capacity of the csrc array. The RTP header's 4-bit CSRC count could encode up to 15, so this
// builder holds fewer.
#define MAX_CSRC 8
// In the one-byte header-extension format of RFC 5285, IDs 1 to 14 carry data and 15 is reserved,
// which this limit matches.
#define RTP_EXTENSION_ID_LIMIT 14
// Number of slots in elements, so at most this many distinct extension IDs can be configured at
// once.
#define MAX_RTP_RFC5285_HEADER_EXTENSIONS 4
// Size of the extension_data buffer in bytes.
#define MAX_HEADER_EXTENSION_DATA_LENGTH 128
// Length of the suffix array that rtp_packet_builder_set_suffix indexes.
#define RTP_SUFFIX_NUM 1
// Length of the sequence array, one 16-bit counter per layer slot.
#define RTP_BUILDER_LAYERS 4
#define RTP_BUILDER_NO_INDEX 0xFFFFFFFFu
#define RTP_BUILDER_UNPACED_BANDWIDTH 35000

typedef enum
{
    RTP_OUTPUT_OK = 0,
    RTP_OUTPUT_ERROR = 1,
} rtp_output_errorcode_t;

// The builder hands back the user pointer it was given together with the packet, and the callback
// reports success or failure through the enum above.
typedef rtp_output_errorcode_t (*rtp_output_callback_t)(void* user, rtp_packet_t* packet);

// Frame-marking inputs: four flags, one unused byte, the temporal layer id
// and two bytes carried as they are.
struct rtp_frame_marking_info
{
    uint8_t start_of_frame;
    uint8_t end_of_frame;
    uint8_t independent;
    uint8_t discardable;
    uint8_t unused;
    uint8_t temporal_id;
    uint8_t layer_bytes[2];
};

// One configured extension element. Its data holds up to 16 bytes, the most a one-byte RFC 5285
// element can carry, and length gives how many of them are used.
struct rtp_rfc5285_element
{
    uint8_t id;  // 0 = free
    uint8_t length;
    uint8_t data[16];
};

// All builder state. Because the arrays are inline, one allocation holds the whole configuration.
struct rtp_packet_builder
{
    media_environment* environment;
    media_block_allocator* allocator;
    rtp_context_t* context;
    rtp_packet_t* pkt;
    uint32_t timestamp;
    uint32_t previous_timestamp;
    // A 64-bit timestamp, unlike the 32-bit RTP timestamp field beside it, so it does not wrap
    // where the 32-bit value does.
    uint64_t extended_timestamp;
    uint32_t ssrc;
    uint64_t ntp_capture_time;
    uint64_t flow_id;
    uint8_t payload_type;
    uint16_t extension_profile;
    uint16_t extension_length;
    // Unsigned 16-bit counters, like the RTP sequence field, so incrementing 65535 gives 0.
    uint16_t sequence[RTP_BUILDER_LAYERS];
    uint32_t packet_flags;
    uint16_t csrc_count;
    uint16_t layer;
    bool multiple_ssrc;
    uint32_t max_size;
    uint16_t open_csrc_count;
    uint16_t open_extension_length;
    int32_t write_position;
    int32_t open_header_length;
    uint32_t target_reduction;
    // Paired with rtp_packet_builder_accrue_extra_sent_bytes and
    // rtp_packet_builder_get_and_clear_extra_sent_bytes, which add to this counter and read it
    // back.
    uint32_t extra_sent_bytes;  // atomic
    uint32_t reserved_trailing_bytes;
    bool pacing_bandwidth_fixed;
    bool pacing_allowed;
    bool is_audio;
    bool is_video;
    bool trace;
    uint32_t open_capacity;
    uint32_t tx_bandwidth;
    // rtp_packet_builder_set_tx_pacing_bandwidth takes bits per second while this field is in
    // kbit/s, so compare the two only after scaling by 1000.
    uint32_t pacing_bandwidth;  // kbit/s
    uint32_t tx_index;
    uint64_t uncompensated_delay;
    void* output_user;
    rtp_output_callback_t output;
    // Only the first csrc_count entries are meaningful, and at most MAX_CSRC fit.
    uint32_t csrc[MAX_CSRC];
    rtp_rfc5285_element elements[MAX_RTP_RFC5285_HEADER_EXTENSIONS];
    uint8_t extension_data[MAX_HEADER_EXTENSION_DATA_LENGTH];
    uint16_t frame_marking_id;
    // Signed 8-bit, so it ranges from -128 to 127, the same type that
    // rtp_packet_builder_add_prefix takes.
    int8_t prefix_bytes;
    uint8_t suffix[RTP_SUFFIX_NUM];
    uint8_t suffix_total;
    latency_trace* latency;
    rtp_tx* parent;
    // deferred_packets is a growable array of packet pointers. deferred_count entries are in use
    // out of deferred_capacity slots.
    int32_t deferred_count;
    int32_t deferred_capacity;
    rtp_packet_t** deferred_packets;
    bool deferring;
    uint16_t cascade_frame_marking_id;
    uint8_t cascade_first;
    bool switching_point_pending;
    uint32_t cascade_intra_value;
    const char* name;
    // One byte shorter than RTP_PACKET_DISPATCH_PREFIX_SIZE.
    char dispatch_prefix[RTP_PACKET_DISPATCH_PREFIX_SIZE - 1];
    uint8_t cascade_third;
    bool send_empty_packets;
};
typedef rtp_packet_builder rtp_packet_builder_t;

rtp_packet_builder_t* rtp_packet_builder_create(media_environment* environment, const char* name);
void rtp_packet_builder_destroy(rtp_packet_builder_t* pb);
void rtp_packet_builder_set_parent(rtp_packet_builder_t* pb, rtp_tx* parent);
void rtp_packet_builder_set_output_callback(rtp_packet_builder_t* pb, void* user, rtp_output_callback_t callback);

void rtp_packet_builder_set_payload_type(rtp_packet_builder_t* pb, int payload_type);
int rtp_packet_builder_get_payload_type(rtp_packet_builder_t* pb);
void rtp_packet_builder_set_max_size(rtp_packet_builder_t* pb, int size);
void rtp_packet_builder_set_ssrc(rtp_packet_builder_t* pb, uint32_t ssrc);
uint32_t rtp_packet_builder_get_ssrc(rtp_packet_builder_t* pb);
void rtp_packet_builder_set_sequence_number(rtp_packet_builder_t* pb, uint32_t sequence);
void rtp_packet_builder_set_timestamp(rtp_packet_builder_t* pb, uint32_t ts, uint64_t ntp);
uint32_t rtp_packet_builder_get_timestamp(rtp_packet_builder_t* pb);
void rtp_packet_builder_set_csrc(rtp_packet_builder_t* pb, uint32_t num_csrc, const uint32_t* list);
void rtp_packet_builder_set_layer(rtp_packet_builder_t* pb, int layer);
void rtp_packet_builder_set_multiple_ssrc(rtp_packet_builder_t* pb, bool on);
void rtp_packet_builder_reserve_trailing_bytes(rtp_packet_builder_t* pb, int n);
void rtp_packet_builder_reduce_target_payload_size(rtp_packet_builder_t* pb, int n);
void rtp_packet_builder_add_prefix(rtp_packet_builder_t* pb, int8_t n);
void rtp_packet_builder_set_suffix(rtp_packet_builder_t* pb, int index, uint8_t value);
void rtp_packet_builder_set_is_audio(rtp_packet_builder_t* pb, bool on);
void rtp_packet_builder_set_is_video(rtp_packet_builder_t* pb, bool on);
void rtp_packet_builder_set_trace(rtp_packet_builder_t* pb, bool on);
void rtp_packet_builder_set_latency_tolerant(rtp_packet_builder_t* pb, bool on);
void rtp_packet_builder_set_inter_frame_spacing(rtp_packet_builder_t* pb, int ms);
void rtp_packet_builder_set_tx_pacing_bandwidth(rtp_packet_builder_t* pb, uint32_t bits_per_second);
uint32_t rtp_packet_builder_get_tx_pacing_bandwidth(rtp_packet_builder_t* pb);
void rtp_packet_builder_set_tx_pacing_allowed(rtp_packet_builder_t* pb, bool allowed);
void rtp_packet_builder_set_tx_bandwidth(rtp_packet_builder_t* pb, uint32_t bits_per_second);
uint32_t rtp_packet_builder_get_tx_bandwidth(rtp_packet_builder_t* pb);
void rtp_packet_builder_set_lipsync_uncompensated_delay(rtp_packet_builder_t* pb, int64_t ntp);
void rtp_packet_builder_set_lipsync_uncompensated_delay_ms(rtp_packet_builder_t* pb, float ms);
void rtp_packet_builder_get_lipsync(rtp_packet_builder_t* pb, uint32_t* ts, uint64_t* ntp);
uint32_t rtp_packet_builder_get_tx_index(rtp_packet_builder_t* pb);
void rtp_packet_builder_set_latency_trace(rtp_packet_builder_t* pb, latency_trace* trace);
uint32_t rtp_packet_builder_get_and_clear_extra_sent_bytes(rtp_packet_builder_t* pb);
void rtp_packet_builder_accrue_extra_sent_bytes(rtp_packet_builder_t* pb, int n);
void rtp_packet_builder_set_flow_id(rtp_packet_builder_t* pb, bool on, uint64_t id);
void rtp_packet_builder_set_dispatch_prefix(rtp_packet_builder_t* pb, bool on, const char* prefix);
void rtp_packet_builder_set_send_empty_packets(rtp_packet_builder_t* pb, bool on);
// A stored element's data holds 16 bytes, and the shared extension_data buffer holds
// MAX_HEADER_EXTENSION_DATA_LENGTH.
void rtp_packet_builder_configure_rfc5285_header_extension(rtp_packet_builder_t* pb, uint16_t ID, const uint8_t* data,
                                                           uint32_t data_length);
// length is a C++ reference, so callers pass a variable rather than a pointer.
void rtp_packet_builder_get_rfc5285_header_extension(rtp_packet_builder_t* pb, uint16_t ID, uint8_t* out,
                                                     uint32_t& length);
void rtp_packet_builder_configure_frame_marking_identifier(rtp_packet_builder_t* pb, uint16_t id);
void rtp_packet_builder_configure_cascade_frame_marking_identifier(rtp_packet_builder_t* pb, uint16_t id);
void rtp_packet_builder_configure_frame_marking(rtp_packet_builder_t* pb, const rtp_frame_marking_info* info);
void rtp_packet_builder_set_cascade_frame_marking_params(rtp_packet_builder_t* pb, bool first, bool intra, bool third);
void rtp_packet_builder_reset_cascade_frame_marking_switching_point(rtp_packet_builder_t* pb);
void rtp_packet_builder_start_deferring_packets(rtp_packet_builder_t* pb);
void rtp_packet_builder_stop_deferring_packets_and_flush(rtp_packet_builder_t* pb);
// Overloaded with the next declaration. This form takes a key plus an offset and a single byte,
// and the other takes an offset plus a byte run.
void rtp_packet_builder_patch_deferred_packet(rtp_packet_builder_t* pb, const uint8_t* key, int key_length, int offset,
                                              uint8_t value);
void rtp_packet_builder_patch_deferred_packet(rtp_packet_builder_t* pb, int offset, const uint8_t* patch_value,
                                              int patch_length);

// Returns a write pointer for up to length bytes of payload. rtp_packet_bytes_written then reports
// how many were actually filled.
uint8_t* rtp_packet_data(rtp_packet_builder_t* pb, int length);
void rtp_packet_bytes_written(rtp_packet_builder_t* pb, int n);
int rtp_packet_bytes_left(rtp_packet_builder_t* pb);
int rtp_packet_target_bytes_left(rtp_packet_builder_t* pb);
int rtp_packet_bytes_through(rtp_packet_builder_t* pb);
uint8_t* rtp_packet_rtp_header(rtp_packet_builder_t* pb);
void rtp_packet_builder_set_fec(rtp_packet_builder_t* pb, uint32_t fec);
bool rtp_packet_builder_rewrite_rfc5285(rtp_packet_builder_t* pb, int id, const uint8_t* data, int length);
// marker and advance are per-packet switches, and trailing points to n bytes given at close.
void rtp_packet_end(rtp_packet_builder_t* pb, bool marker, bool advance, const uint8_t* trailing, int n);
// Takes an already-built packet instead of one written through rtp_packet_data.
void rtp_packet_builder_passthrough_packet(rtp_packet_builder_t* pb, rtp_packet_t* packet);
int rtp_packet_max_allowed_payload_length(rtp_packet_builder_t* pb);
int rtp_packet_target_payload_length(rtp_packet_builder_t* pb);
// rtp_packet_builder_in_packet, rtp_packet_builder_check_no_packet and
// rtp_packet_builder_assert_no_packet query whether a packet is currently open, in boolean and
// assertion forms.
bool rtp_packet_builder_in_packet(rtp_packet_builder_t* pb);
bool rtp_packet_builder_check_no_packet(rtp_packet_builder_t* pb);
void rtp_packet_builder_assert_no_packet(rtp_packet_builder_t* pb);
// Drops the packet in progress instead of closing it with rtp_packet_end.
void rtp_packet_builder_abort(rtp_packet_builder_t* pb);
