// RFC 5285 one-byte header extension elements: read, blank, rewrite,
// renumber and append. Every walk stays inside the extension block that the
// header parser checked against the packet length.
#include <cstring>

#include "media/media_common/rtp/rtp_packet.h"

namespace {

// One element found by walk. The offset is relative to the area returned by element_area, so area
// + offset is the element's ID/length byte and its data follows right after it.
struct element
{
    int offset;   // of the element header byte inside the extension data
    int length;   // data bytes
};

// The extension's element area: after the 4-byte header, 4 x words bytes.
uint8_t* element_area(const rtp_packet_t* pkt, int* size)
{
    // Only a valid, non-FEC packet with a parsed extension has elements to read.
    if (pkt == nullptr || (pkt->flags & RTP_PACKET_VALID) == 0 || (pkt->flags & RTP_PACKET_IS_FEC) != 0 ||
        pkt->extension_words == 0)
        return nullptr;
    uint8_t* ext = pkt->data + pkt->extension_offset;
    // Only the RFC 5285 one-byte-header profile (0xBEDE) is walked; any other extension profile
    // yields no elements.
    if (ext[0] != 0xBE || ext[1] != 0xDE)
        return nullptr;
    *size = 4 * pkt->extension_words;
    return ext + 4;
}

// Calls fn(element) for each element until it returns true or the walk ends;
// an element running past the area ends the walk.
template <typename Fn>
bool walk(const uint8_t* area, int size, Fn fn)
{
    int i = 0;
    while (i < size) {
        const uint8_t b = area[i];
        // Zero bytes are padding between elements and are skipped one at a time.
        if (b == 0) {
            ++i;
            continue;
        }
        // ID 15 ends the element list, as RFC 5285 reserves it.
        if ((b >> 4) == 15)
            return false;
        // The low nibble holds length minus one, so 0 means 1 data byte and 15 means 16. Example:
        // byte 0x21 at offset 0 is ID 2 with 2 data bytes, occupying offsets 0 to 2, and the walk
        // resumes at 3.
        const element e{i, (b & 0x0F) + 1};
        if (i + 1 + e.length > size)
            return false;
        if (fn(e))
            return true;
        i += 1 + e.length;
    }
    return false;
}

bool find(const rtp_packet_t* pkt, int id, uint8_t** area_out, int* size_out, element* found)
{
    int size = 0;
    uint8_t* area = element_area(pkt, &size);
    if (area == nullptr)
        return false;
    *area_out = area;
    *size_out = size;
    // Stops at the first element whose ID matches, so a second element with the same ID is never
    // reached.
    return walk(area, size, [&](const element& e) {
        if ((area[e.offset] >> 4) != id)
            return false;
        *found = e;
        return true;
    });
}

uint16_t be16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

} // namespace

int rtp_packet_get_rfc5285(const rtp_packet_t* pkt, int id, uint8_t* out, int capacity)
{
    uint8_t* area = nullptr;
    int size = 0;
    element e{};
    // An element longer than the caller's buffer is not copied at all, and the result is 0 as for
    // a missing one.
    if (!find(pkt, id, &area, &size, &e) || capacity < e.length)
        return 0;
    memcpy(out, area + e.offset + 1, size_t(e.length));
    return e.length;
}

bool rtp_packet_is_high_latency_tolerant(const rtp_packet_t* pkt)
{
    uint8_t value = 0;
    // Reads element 2 into a single byte. An element of two or more bytes reads as absent, so only
    // a one-byte element with bit 0x20 set gives true.
    return rtp_packet_get_rfc5285(pkt, 2, &value, 1) == 1 && (value & 0x20) != 0;
}

bool rtp_packet_clear_rfc5285(rtp_packet_t* pkt, int id)
{
    uint8_t* area = nullptr;
    int size = 0;
    element e{};
    if (!find(pkt, id, &area, &size, &e))
        return false;
    // Zeroing the header byte and the data turns the element into padding that walk skips; the
    // extension keeps its size.
    memset(area + e.offset, 0, size_t(1 + e.length));
    return true;
}

bool rtp_packet_rewrite_rfc5285(rtp_packet_t* pkt, int id, const uint8_t* data, int length)
{
    // 1 to 16 bytes is the range the length nibble can encode.
    if (length < 1 || length > 16 || data == nullptr)
        return false;
    uint8_t* area = nullptr;
    int size = 0;
    element e{};
    if (!find(pkt, id, &area, &size, &e))
        return false;
    if (length > e.length) {
        // Grow only into the padding that directly follows the element.
        int room = e.length;
        for (int i = e.offset + 1 + e.length; i < size && area[i] == 0; ++i)
            ++room;
        if (room < length)
            return false;
    }
    // The ID written is the one searched for, so the element keeps its ID and only its length
    // nibble changes.
    area[e.offset] = uint8_t((id << 4) | (length - 1));
    memcpy(area + e.offset + 1, data, size_t(length));
    // When the data shrinks, the freed tail becomes zero padding.
    if (length < e.length)
        memset(area + e.offset + 1 + length, 0, size_t(e.length - length));
    return true;
}

bool rtp_packet_rewrite_rfc5285_id(rtp_packet_t* pkt, const uint8_t* old_ids, const uint8_t* new_ids, int count)
{
    int size = 0;
    uint8_t* area = element_area(pkt, &size);
    if (area == nullptr)
        return false;
    int renumbered = 0;
    // The lambda always returns false, so every element is visited once. Each is read before it is
    // changed and never revisited, so a chain such as 1 to 2 and 2 to 3 renumbers each element
    // only once.
    walk(area, size, [&](const element& e) {
        const int id = area[e.offset] >> 4;
        for (int i = 0; i < count; ++i) {
            // Pairs with a zero old or new ID are ignored.
            if (old_ids[i] != 0 && new_ids[i] != 0 && old_ids[i] == id) {
                area[e.offset] = uint8_t((new_ids[i] << 4) | (area[e.offset] & 0x0F));
                ++renumbered;
                break;
            }
        }
        return false;
    });
    // True only when as many elements were renumbered as pairs were given. A missing ID, an
    // ignored pair or an ID found in two elements makes the two counts differ.
    return renumbered == count;
}

rtp_packet_t* rtp_packet_append_rfc5285(rtp_packet_t* pkt, int id, const uint8_t* data, int length)
{
    // IDs 1 to 14 only, leaving 0 for padding and 15 reserved.
    if (pkt == nullptr || id < 1 || id > 14 || length < 1 || length > 16 || data == nullptr)
        return nullptr;
    if ((pkt->flags & RTP_PACKET_VALID) == 0 || (pkt->flags & RTP_PACKET_IS_FEC) != 0)
        return nullptr;
    // The header byte plus the data, rounded up to whole 32-bit words. Example: 5 data bytes need
    // 6 bytes, so w is 2 and 2 padding bytes follow.
    const int w = (length + 1 + 3) / 4;
    const bool has_extension = (pkt->data[0] & 0x10) != 0;
    const int extension_offset = pkt->extension_offset;
    int insert_at = 0;
    int words = 0;
    if (has_extension) {
        const uint8_t* ext = pkt->data + pkt->extension_offset;
        if (ext[0] != 0xBE || ext[1] != 0xDE)
            return nullptr;
        // The word count is read from the wire, not from the cached extension_words.
        words = be16(ext + 2);
        // New elements go after the existing ones, directly before the payload.
        insert_at = pkt->extension_offset + 4 + 4 * words;
    } else {
        // Without an extension, the new block starts right after the CSRC list.
        insert_at = 12 + 4 * pkt->csrc_count;
    }
    // The extension length field is 16 bits wide.
    if (words + w > 65535)
        return nullptr;
    // A new block also needs its 4-byte profile and length header. Example: no extension and 3
    // data bytes give w 1 and g 8.
    const int g = has_extension ? 4 * w : 4 * w + 4;

    rtp_packet_t* out = pkt;
    if (pkt->length + g > pkt->capacity) {
        // The owner is used as the context only when the packet's release function is
        // rtp_release_standard.
        rtp_context_t* rtp = pkt->release == rtp_release_standard ? static_cast<rtp_context_t*>(pkt->owner) : nullptr;
        out = rtp_packet_create_empty_packet(rtp, pkt->length + g);
        if (out == nullptr)
            return nullptr;
        // The bytes before and after the insertion point are copied separately, leaving a g-byte
        // gap between them.
        memcpy(out->data, pkt->data, size_t(insert_at));
        memcpy(out->data + insert_at + g, pkt->data + insert_at, size_t(pkt->length - insert_at));
        if (pkt->used_prefix_bytes > 0 && pkt->used_prefix_bytes <= out->max_prefix_bytes) {
            memcpy(out->data - pkt->used_prefix_bytes, pkt->data - pkt->used_prefix_bytes,
                   size_t(pkt->used_prefix_bytes));
            out->used_prefix_bytes = pkt->used_prefix_bytes;
        }
        memcpy(out->dispatch_prefix, pkt->dispatch_prefix, sizeof(out->dispatch_prefix));
        out->fec_value = pkt->fec_value;
        out->pacing_stream_id = pkt->pacing_stream_id;
        out->pacing_bandwidth = pkt->pacing_bandwidth;
        out->output_handle = pkt->output_handle;
        out->flags = pkt->flags;
        out->trailing_bytes = pkt->trailing_bytes;
        out->handover_time = pkt->handover_time;
        out->x_timestamp = pkt->x_timestamp;
        out->length = pkt->length;
        // The input packet is destroyed here, so the caller must go on with the returned pointer.
        rtp_packet_destroy(pkt);
    } else {
        // memmove, because the source and destination overlap when shifting within the same
        // buffer.
        memmove(pkt->data + insert_at + g, pkt->data + insert_at, size_t(pkt->length - insert_at));
    }

    uint8_t* d = out->data;
    uint8_t* element_at = d + insert_at;
    if (!has_extension) {
        d[0] |= 0x10;
        element_at[0] = 0xBE;
        element_at[1] = 0xDE;
        element_at[2] = uint8_t(w >> 8);
        element_at[3] = uint8_t(w);
        element_at += 4;
    } else {
        uint8_t* ext = d + extension_offset;
        ext[2] = uint8_t((words + w) >> 8);
        ext[3] = uint8_t(words + w);
    }
    element_at[0] = uint8_t((id << 4) | (length - 1));
    memcpy(element_at + 1, data, size_t(length));
    // Zeroes the rounding bytes after the data: 5 bytes in 2 words leave 8 - 1 - 5 = 2 bytes.
    memset(element_at + 1 + length, 0, size_t(4 * w - 1 - length));

    out->length += g;
    // Parsing again resets the flags; the kind bits the packet carried stay.
    const uint32_t kept = out->flags & ~(RTP_PACKET_PROCESSED | RTP_PACKET_VALID | RTP_PACKET_INVALID | RTP_PACKET_MARKER);
    // Clearing PROCESSED forces a reparse, and keep_padding true keeps that reparse from trimming
    // the tail as padding.
    out->flags &= ~RTP_PACKET_PROCESSED;
    rtp_packet_process_header(out, true);
    out->flags |= kept;
    return out;
}
