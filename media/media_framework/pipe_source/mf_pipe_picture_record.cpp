/*
 * Packs a planar YUV 4:2:0 picture's size, optional checksum and carried metadata into the fixed
 * 432-byte record, and reads each part back. The marker is at byte 0, the hash at 4, width and
 * height at 8 and 10, flags at 12, the checksum at 16, the metadata from 24, and the format word
 * at 424. All other bytes are zero. mf_pipe_record_fill writes the hash last.
 */
#include "media/media_framework/pipe_source/mf_pipe_picture_record.h"

#include <cstring>

#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/video/videosurface/videosurface.h"

namespace {

constexpr uint32_t kMetadataStart = 24;
constexpr uint32_t kMetadataEnd = 424;

// These little-endian helpers make the record's bytes independent of host byte order. For example,
// put16 of 0x1234 writes 0x34 and then 0x12, and get16 reads them back in that order.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// Writes or reads the carried metadata members in one fixed order, so that
// the two directions cannot drift apart.
template <bool Write>
void walk(uint8_t* at, videosurface_metadata* m)
{
    // p advances by each member's width in both directions. Adding, removing or reordering a
    // member here therefore moves every later offset for sender and receiver alike.
    uint8_t* p = at + kMetadataStart;
    auto u64 = [&](uint64_t& v) {
        if (Write) put64(p, v); else v = get64(p);
        p += 8;
    };
    auto u32 = [&](uint32_t& v) {
        if (Write) put32(p, v); else v = get32(p);
        p += 4;
    };
    auto u16 = [&](uint16_t& v) {
        if (Write) put16(p, v); else v = get16(p);
        p += 2;
    };
    auto u8 = [&](uint8_t& v) {
        if (Write) *p = v; else v = *p;
        p += 1;
    };
    u64(m->timestamp);
    u64(m->source_creation_time);
    u64(m->ntp_time);
    u32(m->ssrc);
    u32(m->flags);
    u32(m->frame_duration);
    u16(m->original_width);
    u16(m->original_height);
    u8(m->word_count);
    // Every element of words and virtual_id is carried whatever word_count and virtual_id_length
    // hold, so the record's layout does not depend on them.
    for (uint32_t& w : m->words)
        u32(w);
    u8(m->virtual_id_length);
    for (uint8_t& b : m->virtual_id)
        u8(b);
    u32(m->par.num);
    u32(m->par.den);
    u32(m->original_par.num);
    u32(m->original_par.den);
}

} // namespace

void mf_pipe_record_fill(mf_pipe_picture_record_t* record, const videosurface* picture, bool with_checksum,
                         uint32_t checksum)
{
    uint8_t* b = record->bytes;
    memset(b, 0, MF_PIPE_RECORD_SIZE);
    put32(b, MF_PIPE_RECORD_MARKER);
    put16(b + 8, uint16_t(picture->width));
    put16(b + 10, uint16_t(picture->height));
    put32(b + 12, with_checksum ? MF_PIPE_RECORD_FLAG_CHECKSUM : 0);
    put32(b + 16, with_checksum ? checksum : 0);
    // walk takes a non-const pointer, so the const picture's metadata is copied first. In write
    // mode walk only reads from the copy.
    videosurface_metadata copy = picture->metadata;
    walk<true>(b, &copy);
    put32(b + kMetadataEnd, 1);  // planar YUV 4:2:0
    // The hash is computed last, once every other byte is final. It covers bytes 8 onward, so the
    // marker and the hash field lie outside it.
    put32(b + 4, mf_pipe_record_computed_hash(b));
}

uint32_t mf_pipe_record_marker(const uint8_t* r) { return get32(r); }
uint32_t mf_pipe_record_stored_hash(const uint8_t* r) { return get32(r + 4); }
uint32_t mf_pipe_record_computed_hash(const uint8_t* r) { return zq_media_util_block_hash(r + 8, MF_PIPE_RECORD_SIZE - 8); }
uint16_t mf_pipe_record_width(const uint8_t* r) { return get16(r + 8); }
uint16_t mf_pipe_record_height(const uint8_t* r) { return get16(r + 10); }
uint32_t mf_pipe_record_flags(const uint8_t* r) { return get32(r + 12); }
uint32_t mf_pipe_record_checksum(const uint8_t* r) { return get32(r + 16); }
uint32_t mf_pipe_record_format(const uint8_t* r) { return get32(r + kMetadataEnd); }

void mf_pipe_record_apply_metadata(const uint8_t* record, videosurface* picture)
{
    // In read mode walk only loads through p and never stores, so the record is left unchanged
    // despite the const_cast.
    walk<false>(const_cast<uint8_t*>(record), &picture->metadata);
}
