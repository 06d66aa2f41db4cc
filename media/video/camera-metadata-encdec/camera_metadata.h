/*
 * Declares the packet structures shared by the encoder, decoder and combiner, together with the
 * limits that size their fixed arrays and the status codes for each direction. A metadata_packet
 * is a tagged union chosen by type. All its arrays are inline, so packets can be zeroed with
 * memset and copied by value.
 */
#pragma once
// Camera metadata coding: a list of metadata packets (crop rectangles,
// regions of interest, deletions of regions) to and from its chunked binary
// form (protocol version 6, multi-byte numbers big-endian). The coding
// allocates nothing and works in the callers' buffers.

#include <cstddef>
#include <cstdint>

#define METADATA_PROTOCOL_VERSION 6
#define METADATA_MAX_CROPS 10
#define METADATA_MAX_ROIS 20
// The encoder counts name bytes up to this cap, and the decoder rejects longer names.
#define METADATA_MAX_NAME 80
// 36 characters in the 8-4-4-4-12 form plus a terminator.
#define METADATA_IDENTITY_SIZE 37

enum metadata_packet_type : uint32_t
{
    METADATA_TYPE_CROP = 1,
    METADATA_TYPE_ROI = 2,
    METADATA_TYPE_ROI_DELETE = 3,
};

// Each field is encoded in thousandths and must lie in [-30, 30] to be encoded.
struct metadata_coord
{
    float left, top, right, bottom;
};

struct metadata_crop_entry
{
    uint32_t a, b, c;
    metadata_coord rect;
    float z;
};

struct metadata_crops
{
    uint32_t count;
    metadata_crop_entry entries[METADATA_MAX_CROPS];
};

struct metadata_roi
{
    bool p, q, r;
    float score;
    uint32_t id;
    metadata_coord rect;
    bool s;
    // Set by the decoder; the encoder measures name itself.
    uint64_t name_length;
    char name[METADATA_MAX_NAME];             // not necessarily terminated
    char identity[METADATA_IDENTITY_SIZE];    // "" or 8-4-4-4-12 hexadecimal digits
};

struct metadata_rois
{
    bool complete;
    uint32_t count;
    bool marked;
    metadata_roi entries[METADATA_MAX_ROIS];
};

struct metadata_rois_delete
{
    uint32_t id;
};

// type selects the valid union member. value is a 32-bit field carried in every chunk, which the
// combiner overwrites with its own per-type counters.
struct metadata_packet
{
    uint32_t type;
    uint32_t value;
    union {
        metadata_crops crop;
        metadata_rois rois;
        metadata_rois_delete roi_delete;
    };
};

// An encode call reports the first of these it hits and then returns 0.
enum MetaDataEncodeStatus : uint32_t
{
    METADATA_ENCODE_OK = 0,
    METADATA_ENCODE_NO_ROOM_ROI = 1,
    METADATA_ENCODE_NO_ROOM_ROI_DELETE = 2,
    METADATA_ENCODE_NO_ROOM_CROP = 3,
    METADATA_ENCODE_TOO_MANY_ROIS = 4,
    METADATA_ENCODE_TOO_MANY_CROPS = 5,
    METADATA_ENCODE_BAD_IDENTITY = 6,
    METADATA_ENCODE_ROI_COORDINATE = 7,
    METADATA_ENCODE_CROP_COORDINATE = 8,
};

enum MetaDataDecodeStatus : uint32_t
{
    METADATA_DECODE_OK = 0,
    METADATA_DECODE_SHORT_HEADER = 1,
    METADATA_DECODE_BAD_MARKER = 2,
    METADATA_DECODE_BAD_LENGTH = 3,
    METADATA_DECODE_TOO_MANY_ROIS = 4,
    METADATA_DECODE_TOO_MANY_CROPS = 5,
    METADATA_DECODE_ROI_TRUNCATED = 6,
    METADATA_DECODE_CROP_TRUNCATED = 7,
    METADATA_DECODE_ROI_LENGTH = 8,
    METADATA_DECODE_CROP_LENGTH = 9,
    METADATA_DECODE_NAME_TOO_LONG = 10,
    METADATA_DECODE_BAD_IDENTITY_LENGTH = 11,
};

size_t metadata_encode(uint8_t* dst, size_t dst_size, const metadata_packet* packets, size_t count,
                       MetaDataEncodeStatus* status);
bool metadata_decode(const uint8_t* enc_pkt, size_t length, metadata_packet* dest, size_t dest_size, size_t* decoded,
                     MetaDataDecodeStatus* decode_status);
uint32_t metadata_get_people_count(const uint8_t* bytes, size_t length);
bool metadata_is_complete_status(const uint8_t* bytes, size_t length);
uint32_t metadata_get_protocol_version();
