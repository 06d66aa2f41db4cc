/*
 * Declares the wire layout of one media-control message and the container API around it. The
 * packed header overlays each message where it stands, and the inline accessors read its length
 * byte by byte and find the payload behind it. Containers are shared by reference and released by
 * destroy. Messages enter at the tail and leave from the head, while filters copy a selection into
 * a new container.
 */
#pragma once
// Media-control messages: small binary messages the video endpoints of a call
// exchange beside the pictures (hello, feedback, usage, layout, pane usage,
// per-pane data), and the reference-counted, locked container that holds a
// sequence of them wherever they travel (SEI payloads, decoder reports,
// surfaces' pane data).
//
// Wire form of one message: version (u8, writers use 18), type (u8), payload
// length (u16 big-endian), UID (u32 in host order), payload. Messages stand
// back to back without padding.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/media_common/bitstream/bitstream.h"

struct media_environment;

// Writers stamp this version; readers accept any version up to the maximum below and reject the
// sequence from the first message above it.
#define ZQ_MEDIA_CONTROL_VERSION 18
#define ZQ_MEDIA_CONTROL_MAX_VERSION 32
// Append fatal-asserts that the payload length is below this, so payloads built on this side hold
// at most 999 bytes.
#define ZQ_MEDIA_CONTROL_MAX_MESSAGE_PAYLOAD_LENGTH 1000
#define ZQ_MEDIA_CONTROL_HEADER_SIZE 8
#define ZQ_MEDIA_CONTROL_CONTAINER_GROWTH 2048
#define ZQ_MEDIA_CONTROL_CONTAINER_MAX_CAPACITY 8192

enum zq_media_control_type : uint8_t
{
    ZQ_MEDIA_CONTROL_HELLO = 1,
    ZQ_MEDIA_CONTROL_HELLO_ACK = 2,
    ZQ_MEDIA_CONTROL_RPB = 3,
    ZQ_MEDIA_CONTROL_APPLICATION_DATA = 5,
    ZQ_MEDIA_CONTROL_CLIENT_BACKCHANNEL_DATA = 6,
    ZQ_MEDIA_CONTROL_RPB_CHECKSUM = 8,
    ZQ_MEDIA_CONTROL_DECODER_USAGE_INFO = 9,
    ZQ_MEDIA_CONTROL_ENCODER_USAGE_INFO = 10,
    ZQ_MEDIA_CONTROL_LAYOUT_INFO = 32,
    ZQ_MEDIA_CONTROL_LAYOUT_PANE_USAGE = 34,
    ZQ_MEDIA_CONTROL_PANE_SERVER_NAME = 35,
};

// Feature flags exchanged in the hello.
#define MEDIA_CONTROL_FEATURE_SPR 0x1u
#define MEDIA_CONTROL_FEATURE_HLLO 0x2u
#define MEDIA_CONTROL_FEATURE_RPS 0x4u
#define MEDIA_CONTROL_FEATURE_RPR 0x8u
#define MEDIA_CONTROL_FEATURE_CABC 0x10u
#define MEDIA_CONTROL_FEATURE_DSCF 0x20u
#define MEDIA_CONTROL_FEATURE_FEC 0x40u
#define MEDIA_CONTROL_FEATURE_FRAG 0x80u
#define MEDIA_CONTROL_FEATURE_LAYI 0x200u
#define MEDIA_CONTROL_FEATURE_USGE 0x400u
#define MEDIA_CONTROL_FEATURE_PART 0x800u
#define MEDIA_CONTROL_FEATURE_PANE 0x1000u
#define MEDIA_CONTROL_FEATURE_RETR 0x2000u
#define MEDIA_CONTROL_FEATURE_PDAT 0x4000u

// Messages stand unaligned in their sequences, so the head is packed.
struct __attribute__((packed)) zq_media_control_header
{
    uint8_t version;
    uint8_t type;
    uint16_t length_be;   // payload length, big-endian
    uint32_t uid;
};
static_assert(sizeof(zq_media_control_header) == 8, "message head is 8 bytes");

// Assembles the big-endian length from its two bytes, so the result is the same on any host: bytes
// 0x01 0x2c give 300.
inline uint16_t zq_media_control_payload_length(const zq_media_control_header* h)
{
    const uint8_t* b = reinterpret_cast<const uint8_t*>(h);
    return uint16_t((b[2] << 8) | b[3]);
}

inline const uint8_t* zq_media_control_payload(const zq_media_control_header* h)
{
    return reinterpret_cast<const uint8_t*>(h) + ZQ_MEDIA_CONTROL_HEADER_SIZE;
}

// A type-9 message: head and 28-byte payload.
struct zq_media_control_decoder_usage_info_v3
{
    zq_media_control_header header;
    uint8_t size_valid;
    uint8_t bit_rate_valid;
    uint8_t resolution_valid;
    uint8_t total_valid;
    uint16_t width;
    uint16_t height;
    uint32_t bit_rate;
    uint16_t resolution_1;
    uint16_t resolution_2;
    uint16_t total;
    uint8_t value_u8;
    uint8_t reserved;
    uint16_t layer[4];
};
static_assert(sizeof(zq_media_control_decoder_usage_info_v3) == 36, "usage record is 36 bytes");

struct zq_media_control_container
{
    // Holds one value while the container lives and another once destroy frees it; check_marker
    // fatal-asserts the live value.
    uint32_t marker;
    media_environment* environment;
    zq_lock_t lock;
    // Taken from the environment's block allocator; null when the container was made with capacity
    // zero or less, or when the allocation failed.
    uint8_t* buffer;
    const char* name;
    // Starts at one; the release that takes it to zero frees the buffer and the container.
    int32_t reference_count;
    int32_t capacity;
    // Bytes of complete messages at the front of buffer; everything past it is free space.
    int32_t used;
};
typedef zq_media_control_container zq_media_control_container_t;

// The header points into the walked bytes, so it is valid only during the call.
typedef void (*zq_media_control_iterate_fn)(void* context, const zq_media_control_header* header);
typedef bool (*zq_media_control_predicate_fn)(void* context, const zq_media_control_header* header);

// The UUID that opens every SEI payload (user data unregistered) of messages.
extern const uint8_t zq_media_control_sei_uuid[16];

// Returns null if the container itself cannot be allocated; a failed or skipped buffer allocation
// still returns a container, but one that refuses appends.
zq_media_control_container_t* zq_media_control_container_create(media_environment* environment, const char* name,
                                                                int capacity);
zq_media_control_container_t* zq_media_control_container_reference(zq_media_control_container_t* c);
void zq_media_control_container_destroy(zq_media_control_container_t* c);
void zq_media_control_container_flush(zq_media_control_container_t* c);
bool zq_media_control_container_append(zq_media_control_container_t* c, uint8_t type, uint16_t length, uint32_t uid,
                                       const void* payload);
bool zq_media_control_container_append_raw(zq_media_control_container_t* c, const uint8_t* bytes, int count);
// Copies the source's bytes onto dst and leaves the source as it was; a null container or an empty
// source counts as success.
bool zq_media_control_container_concatenate(zq_media_control_container_t* dst, zq_media_control_container_t* src);
bool zq_media_control_container_iterate(zq_media_control_container_t* c, void* context,
                                        zq_media_control_iterate_fn fn);
bool zq_media_control_container_iterate_raw(const char* name, const uint8_t* bytes, int count, void* context,
                                            zq_media_control_iterate_fn fn);
// Each filter returns a new container with one reference, which the caller destroys; the source
// keeps its messages.
zq_media_control_container_t* zq_media_control_container_filter(zq_media_control_container_t* c, uint32_t uid);
zq_media_control_container_t* zq_media_control_container_filter(zq_media_control_container_t* c, void* context,
                                                                zq_media_control_predicate_fn predicate);
// Keeps what does not match: a zero type or UID matches any, so type 0 with UID 5 drops every
// message of UID 5.
zq_media_control_container_t* zq_media_control_container_filter_remove(zq_media_control_container_t* c,
                                                                       uint8_t type, uint32_t uid);
int zq_media_control_container_extract_head(zq_media_control_container_t* c, int max_bytes, uint8_t* out);
bool zq_media_control_container_serialise_head(zq_media_control_container_t* c, bs_wr_t* bw, int bits_available);
bool zq_media_control_container_deserialise_append(zq_media_control_container_t* c, bs_rd_t* br, int byte_count);
// Stops the process through a fatal assert on a malformed sequence; otherwise returns true.
bool zq_media_control_container_verify(zq_media_control_container_t* c, const char* label);
int zq_media_control_container_length_used(zq_media_control_container_t* c);
bool zq_media_control_container_empty(zq_media_control_container_t* c);
void zq_media_control_container_print(zq_media_control_container_t* c);
// Appends one line per matching name after the text already held, which must be terminated within
// size.
bool zq_media_control_container_get_server_name(zq_media_control_container_t* c, uint32_t uid, char* text,
                                                uint32_t size);

void zq_media_control_combine_decoder_usage_info(zq_media_control_decoder_usage_info_v3* into,
                                                 const zq_media_control_decoder_usage_info_v3* from);
uint32_t media_control_feature_flags_string_append(char* text, uint32_t size, uint32_t local, uint32_t remote);
void media_control_feature_flags_extract(const char* text, uint32_t* local_out, uint32_t* remote_out);
