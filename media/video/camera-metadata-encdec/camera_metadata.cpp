/*
 * Converts arrays of metadata_packet to and from a run of chunks. Each chunk is a 4-byte header
 * (version, type, 16-bit count of the bytes that follow), then a 4-byte value, then a body that
 * depends on the type. metadata_encode zeroes the destination and hands each packet to encode_roi
 * or encode_crop, or writes a deletion chunk itself; it stops at the first failure.
 * metadata_decode walks the chunks the same way through decode_roi and decode_crop. Rectangles
 * travel as four offset 16-bit thousandths, and ROI identities as 16 raw bytes. The people-count
 * and completeness queries decode at most four packets into a stack array and read the first ROI
 * packet.
 */
#include "media/video/camera-metadata-encdec/camera_metadata.h"

#include <cmath>
#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"

namespace {

// Big-endian: the high byte goes first, and any bits of v above 16 are dropped.
void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The upper half goes first, so 0x01020304 becomes bytes 01 02 03 04.
void put32(uint8_t* p, uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}

uint32_t get16(const uint8_t* p)
{
    return (uint32_t(p[0]) << 8) | p[1];
}

uint32_t get32(const uint8_t* p)
{
    return (get16(p) << 16) | get16(p + 2);
}

// The encoders reject any rectangle side outside [-30, 30]. That bound keeps the stored value
// inside the signed 16-bit range that get_coordinate reads back.
bool coordinate_ok(float v)
{
    return v >= -30.0f && v <= 30.0f;   // false for NaN
}

bool rect_ok(const metadata_coord& r)
{
    return coordinate_ok(r.left) && coordinate_ok(r.top) && coordinate_ok(r.right) && coordinate_ok(r.bottom);
}

void put_coordinate(uint8_t* p, float v)
{
    // The value is stored in thousandths offset by 1001: 0.5 gives round(500) + 1001 = 1501, and
    // -1.0 gives 1. The range check keeps t between -28999 and 31001.
    const int t = int(std::round(double(v) * 1000.0) + 1001.0);
    put16(p, uint32_t(t) & 0xFFFF);
}

float get_coordinate(const uint8_t* p)
{
    // The field is read as signed, so coordinates below -1.001 come back negative: 1501 decodes to
    // 0.5, and 0xFFFF (-1) decodes to -1.002.
    const int16_t t = int16_t(uint16_t(get16(p)));
    return float(int(t) - 1001) / 1000.0f;
}

void put_rect(uint8_t* p, const metadata_coord& r)
{
    put_coordinate(p, r.left);
    put_coordinate(p + 2, r.top);
    put_coordinate(p + 4, r.right);
    put_coordinate(p + 6, r.bottom);
}

metadata_coord get_rect(const uint8_t* p)
{
    return {get_coordinate(p), get_coordinate(p + 2), get_coordinate(p + 4), get_coordinate(p + 6)};
}

// Returns the value of a hexadecimal digit in either case, or -1 for any other character.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 32 hexadecimal digits (dashes skipped) packed two to a byte.
bool parse_identity(const char* text, uint8_t out[16])
{
    int digits = 0;
    // Reads up to METADATA_IDENTITY_SIZE characters or up to the terminator, skipping dashes. A
    // 33rd digit or any other character fails at once, and fewer than 32 digits fail at the end. A
    // failed parse may leave out partly written.
    for (int i = 0; i < METADATA_IDENTITY_SIZE && text[i] != '\0'; i++) {
        if (text[i] == '-')
            continue;
        const int v = hex_value(text[i]);
        if (v < 0 || digits == 32)
            return false;
        // An even digit sets the high nibble and clears the low one, so stale bytes in out cannot
        // mix into the result.
        if (digits % 2 == 0)
            out[digits / 2] = uint8_t(v << 4);
        else
            out[digits / 2] |= uint8_t(v);
        digits++;
    }
    return digits == 32;
}

void format_identity(const uint8_t in[16], char* text)
{
    // Writes 36 characters plus a terminator, so text needs 37 bytes. The dashes before bytes 4,
    // 6, 8 and 10 give the 8-4-4-4-12 grouping.
    static const char kHex[] = "0123456789abcdef";
    int o = 0;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[o++] = '-';
        text[o++] = kHex[in[i] >> 4];
        text[o++] = kHex[in[i] & 15];
    }
    text[o] = '\0';
}

// Counts the name up to its first NUL, capped at METADATA_MAX_NAME because the name need not be
// terminated. The entry's name_length is not consulted.
size_t name_length_of(const metadata_roi& e)
{
    size_t n = 0;
    while (n < METADATA_MAX_NAME && e.name[n] != '\0')
        n++;
    return n;
}

// Returns the bytes needed to reach the next multiple of four: 5 gives 3, and 8 gives 0.
size_t pad4(size_t n)
{
    return (4 - n % 4) % 4;
}

// Body layout: byte 8 bit 7 is complete, byte 9 is the count, byte 10 bit 7 is marked. Each entry
// is a flag word, an 8-byte rectangle, an optional 16-byte identity and the name padded to four
// bytes. One entry with an identity and the name "ab" takes 12 + 12 + 16 + 4 = 44 bytes, with a
// length field of 40.
MetaDataEncodeStatus encode_roi(uint8_t* chunk, size_t room, const metadata_packet& pk, size_t* used)
{
    const metadata_rois& rois = pk.rois;
    if (rois.count > METADATA_MAX_ROIS)
        return METADATA_ENCODE_TOO_MANY_ROIS;
    // This is only a lower bound, since each entry takes at least 12 bytes. The checks in the loop
    // catch identities and names, and because o never passes room, room - o cannot wrap.
    if (room < 12 + 12 * size_t(rois.count))
        return METADATA_ENCODE_NO_ROOM_ROI;
    put32(chunk + 4, pk.value);
    chunk[8] = rois.complete ? 0x80 : 0;
    chunk[9] = uint8_t(rois.count);
    chunk[10] = rois.marked ? 0x80 : 0;
    chunk[11] = 0;
    size_t o = 12;
    for (uint32_t i = 0; i < rois.count; i++) {
        const metadata_roi& e = rois.entries[i];
        if (room - o < 12)
            return METADATA_ENCODE_NO_ROOM_ROI;
        if (!rect_ok(e.rect))
            return METADATA_ENCODE_ROI_COORDINATE;
        const bool has_identity = e.identity[0] != '\0';
        const size_t name_length = name_length_of(e);
        // The score is stored in hundredths, floored and clamped to 11 bits: 0.876 gives 87, NaN
        // or a negative score gives 0, and 20.48 or more gives 2047.
        float hundredths = std::floor(e.score * 100.0f);
        if (!(hundredths >= 0))
            hundredths = 0;
        if (hundredths > 2047)
            hundredths = 2047;
        // Bits 31 to 27 hold the flags and bits 26 to 16 the score. Bits 15 to 8 hold the low byte
        // of id. Bits 7 to 0 hold the name length plus 16 when an identity follows, at most 96.
        uint32_t word = (e.p ? 0x80000000u : 0) | (e.q ? 0x40000000u : 0) | (has_identity ? 0x20000000u : 0) |
                        (e.s ? 0x10000000u : 0) | (e.r ? 0x08000000u : 0) | (uint32_t(hundredths) << 16) |
                        ((e.id & 0xFF) << 8) | uint32_t(name_length + (has_identity ? 16 : 0));
        put32(chunk + o, word);
        put_rect(chunk + o + 4, e.rect);
        o += 12;
        if (has_identity) {
            if (room - o < 16)
                return METADATA_ENCODE_NO_ROOM_ROI;
            if (!parse_identity(e.identity, chunk + o))
                return METADATA_ENCODE_BAD_IDENTITY;
            o += 16;
        }
        const size_t padded = name_length + pad4(name_length);
        if (room - o < padded)
            return METADATA_ENCODE_NO_ROOM_ROI;
        memcpy(chunk + o, e.name, name_length);
        o += padded;
    }
    // The header is written only after every entry fits, so a failed chunk has no header.
    chunk[0] = METADATA_PROTOCOL_VERSION;
    chunk[1] = METADATA_TYPE_ROI;
    put16(chunk + 2, uint32_t(o - 4));
    *used = o;
    return METADATA_ENCODE_OK;
}

// Crop chunks have a fixed size: a 16-bit count and two zero bytes, then 12 bytes per entry. Each
// entry holds the low bytes of a, b and c, z in tenths as a signed byte, and the rectangle.
MetaDataEncodeStatus encode_crop(uint8_t* chunk, size_t room, const metadata_packet& pk, size_t* used)
{
    const metadata_crops& crop = pk.crop;
    if (crop.count > METADATA_MAX_CROPS)
        return METADATA_ENCODE_TOO_MANY_CROPS;
    const size_t total = 12 + 12 * size_t(crop.count);
    if (room < total)
        return METADATA_ENCODE_NO_ROOM_CROP;
    put32(chunk + 4, pk.value);
    put16(chunk + 8, crop.count);
    put16(chunk + 10, 0);
    for (uint32_t i = 0; i < crop.count; i++) {
        const metadata_crop_entry& e = crop.entries[i];
        if (!rect_ok(e.rect))
            return METADATA_ENCODE_CROP_COORDINATE;
        uint8_t* p = chunk + 12 + 12 * i;
        p[0] = uint8_t(e.a);
        p[1] = uint8_t(e.b);
        p[2] = uint8_t(e.c);
        // z = 2.34 is stored as round(23.4) = 23 and decodes as 2.3. NaN and anything outside the
        // signed byte range are clamped to -128 or 127.
        float tenths = std::round(e.z * 10.0f);
        if (!(tenths >= -128))
            tenths = -128;
        if (tenths > 127)
            tenths = 127;
        p[3] = uint8_t(int8_t(tenths));
        put_rect(p + 4, e.rect);
    }
    chunk[0] = METADATA_PROTOCOL_VERSION;
    chunk[1] = METADATA_TYPE_CROP;
    put16(chunk + 2, uint32_t(total - 4));
    *used = total;
    return METADATA_ENCODE_OK;
}

} // namespace

// Zeroing dst first makes all padding and reserved bytes zero. Packets of other types are skipped
// and take no bytes. On the first failure the call returns 0 and reports that status, though
// chunks already written stay in dst.
size_t metadata_encode(uint8_t* dst, size_t dst_size, const metadata_packet* packets, size_t count,
                       MetaDataEncodeStatus* status)
{
    MetaDataEncodeStatus s = METADATA_ENCODE_OK;
    if (dst_size > 0)
        memset(dst, 0, dst_size);
    size_t used = 0;
    for (size_t i = 0; i < count && s == METADATA_ENCODE_OK; i++) {
        const metadata_packet& pk = packets[i];
        const size_t room = dst_size - used;
        uint8_t* chunk = dst + used;
        size_t n = 0;
        switch (pk.type) {
        case METADATA_TYPE_ROI_DELETE:
            // A deletion chunk is 12 bytes: the header with length 8, the value, the low byte of
            // id, then three bytes left zero by the memset.
            if (room < 12) {
                s = METADATA_ENCODE_NO_ROOM_ROI_DELETE;
                break;
            }
            chunk[0] = METADATA_PROTOCOL_VERSION;
            chunk[1] = METADATA_TYPE_ROI_DELETE;
            put16(chunk + 2, 8);
            put32(chunk + 4, pk.value);
            chunk[8] = uint8_t(pk.roi_delete.id);
            n = 12;
            break;
        case METADATA_TYPE_ROI:
            s = encode_roi(chunk, room, pk, &n);
            break;
        case METADATA_TYPE_CROP:
            s = encode_crop(chunk, room, pk, &n);
            break;
        default:
            break;
        }
        // Only a successful packet moves the offset forward, so a failed encoder's partial bytes
        // are not counted.
        if (s == METADATA_ENCODE_OK)
            used += n;
    }
    if (status != nullptr)
        *status = s;
    return s == METADATA_ENCODE_OK ? used : 0;
}

namespace {

// The caller has already checked that 12 bytes are present. The length field only has to reach the
// minimum. next becomes the end of what was actually parsed, in place of the caller's default of
// the declared end.
MetaDataDecodeStatus decode_roi(const uint8_t* in, size_t length, size_t at, metadata_packet* pk, size_t* next)
{
    const uint8_t* chunk = in + at;
    const size_t left = length - at;
    const uint32_t n = chunk[9];   // the caller checked 12 bytes are there
    if (n > METADATA_MAX_ROIS)
        return METADATA_DECODE_TOO_MANY_ROIS;
    if (left < 12 + 12 * size_t(n))
        return METADATA_DECODE_ROI_TRUNCATED;
    if (get16(chunk + 2) < 12 * n + 8)
        return METADATA_DECODE_ROI_LENGTH;
    pk->type = METADATA_TYPE_ROI;
    pk->value = get32(chunk + 4);
    metadata_rois& rois = pk->rois;
    rois.complete = (chunk[8] & 0x80) != 0;
    rois.count = n;
    rois.marked = (chunk[10] & 0x80) != 0;
    size_t o = 12;
    for (uint32_t i = 0; i < n; i++) {
        metadata_roi& e = rois.entries[i];
        if (left - o < 12)
            return METADATA_DECODE_ROI_TRUNCATED;
        const uint32_t word = get32(chunk + o);
        const bool has_identity = (word & 0x20000000u) != 0;
        e.p = (word & 0x80000000u) != 0;
        e.q = (word & 0x40000000u) != 0;
        e.s = (word & 0x10000000u) != 0;
        e.r = (word & 0x08000000u) != 0;
        e.score = float((word >> 16) & 0x7FF) / 100.0f;
        e.id = (word >> 8) & 0xFF;
        // With the identity bit set, a low byte under 16 cannot be split and is rejected. The cap
        // on the name keeps the memcpy inside name.
        uint32_t name_length = word & 0xFF;
        if (has_identity) {
            if (name_length < 16)
                return METADATA_DECODE_BAD_IDENTITY_LENGTH;
            name_length -= 16;
        }
        if (name_length > METADATA_MAX_NAME)
            return METADATA_DECODE_NAME_TOO_LONG;
        e.rect = get_rect(chunk + o + 4);
        o += 12;
        if (has_identity) {
            if (left - o < 16)
                return METADATA_DECODE_ROI_TRUNCATED;
            format_identity(chunk + o, e.identity);
            o += 16;
        }
        const size_t padded = name_length + pad4(name_length);
        if (left - o < padded)
            return METADATA_DECODE_ROI_TRUNCATED;
        // The name is copied without a terminator, and an 80-byte name fills the buffer, so
        // readers must go by name_length.
        e.name_length = name_length;
        memcpy(e.name, chunk + o, name_length);
        o += padded;
    }
    *next = at + o;
    return METADATA_DECODE_OK;
}

// Unlike ROIs, the length field must equal 12 * count + 8 exactly: with 3 entries it must be 44.
MetaDataDecodeStatus decode_crop(const uint8_t* in, size_t length, size_t at, metadata_packet* pk, size_t* next)
{
    const uint8_t* chunk = in + at;
    const size_t left = length - at;
    if (left < 12)
        return METADATA_DECODE_CROP_TRUNCATED;
    const uint32_t n = get16(chunk + 8);
    if (n > METADATA_MAX_CROPS)
        return METADATA_DECODE_TOO_MANY_CROPS;
    // This equals left >= 12 * n + 12, written so the subtraction cannot wrap after the check
    // above.
    if (left - 4 < 12 * size_t(n) + 8)
        return METADATA_DECODE_CROP_TRUNCATED;
    if (get16(chunk + 2) != 12 * n + 8)
        return METADATA_DECODE_CROP_LENGTH;
    pk->type = METADATA_TYPE_CROP;
    pk->value = get32(chunk + 4);
    pk->crop.count = n;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* p = chunk + 12 + 12 * i;
        metadata_crop_entry& e = pk->crop.entries[i];
        e.a = p[0];
        e.b = p[1];
        e.c = p[2];
        e.z = float(int8_t(p[3])) / 10.0f;
        e.rect = get_rect(p + 4);
    }
    *next = at + 12 + 12 * size_t(n);
    return METADATA_DECODE_OK;
}

} // namespace

// Stops when the input ends, dest is full or a chunk fails. Bytes left over once dest is full are
// ignored, and the result is still OK. After a failure, *decoded counts only the packets completed
// before it.
bool metadata_decode(const uint8_t* enc_pkt, size_t length, metadata_packet* dest, size_t dest_size, size_t* decoded,
                     MetaDataDecodeStatus* decode_status)
{
    ZQ_FATAL_ASSERT(dest);
    ZQ_FATAL_ASSERT(enc_pkt);
    ZQ_FATAL_ASSERT(decode_status);
    ZQ_FATAL_ASSERT(dest_size);
    memset(static_cast<void*>(dest), 0, sizeof(metadata_packet) * dest_size);
    size_t count = 0;
    MetaDataDecodeStatus s = METADATA_DECODE_OK;
    size_t at = 0;
    while (at < length && count < dest_size) {
        const size_t left = length - at;
        if (left < 4) {
            s = METADATA_DECODE_SHORT_HEADER;
            break;
        }
        const uint8_t* chunk = enc_pkt + at;
        if (chunk[0] != METADATA_PROTOCOL_VERSION) {
            s = METADATA_DECODE_BAD_MARKER;
            break;
        }
        // next defaults to the declared end, which is how chunks of unknown type are skipped
        // without producing a packet.
        const size_t l = get16(chunk + 2);
        if (l == 0 || 4 + l > left) {
            s = METADATA_DECODE_BAD_LENGTH;
            break;
        }
        size_t next = at + 4 + l;
        bool produced = true;
        switch (chunk[1]) {
        case METADATA_TYPE_ROI:
            s = left < 12 ? METADATA_DECODE_ROI_TRUNCATED : decode_roi(enc_pkt, length, at, &dest[count], &next);
            break;
        case METADATA_TYPE_ROI_DELETE:
            // A deletion chunk is read as 12 bytes whatever its declared length.
            if (left < 12) {
                s = METADATA_DECODE_BAD_LENGTH;
                break;
            }
            dest[count].type = METADATA_TYPE_ROI_DELETE;
            dest[count].value = get32(chunk + 4);
            dest[count].roi_delete.id = chunk[8];
            next = at + 12;
            break;
        case METADATA_TYPE_CROP:
            s = decode_crop(enc_pkt, length, at, &dest[count], &next);
            break;
        default:
            produced = false;
            break;
        }
        if (s != METADATA_DECODE_OK)
            break;
        if (produced)
            count++;
        at = next;
    }
    if (decoded != nullptr)
        *decoded = count;
    *decode_status = s;
    return s == METADATA_DECODE_OK;
}

namespace {

// Returns a pointer into the caller's array, so the array must outlive it. Returns null when the
// buffer is null, decoding fails, nothing is decoded, or none of the first four packets is an ROI
// packet.
const metadata_rois* first_rois(const uint8_t* bytes, size_t length, metadata_packet* packets, bool* failed)
{
    size_t decoded = 0;
    MetaDataDecodeStatus status;
    *failed = bytes == nullptr || !metadata_decode(bytes, length, packets, 4, &decoded, &status) || decoded == 0;
    if (*failed)
        return nullptr;
    for (size_t i = 0; i < decoded; i++) {
        if (packets[i].type == METADATA_TYPE_ROI)
            return &packets[i].rois;
    }
    return nullptr;
}

} // namespace

// Returns the count of the first ROI packet, or 0xFFFFFFFF when none can be read.
uint32_t metadata_get_people_count(const uint8_t* bytes, size_t length)
{
    metadata_packet packets[4];
    bool failed;
    const metadata_rois* rois = first_rois(bytes, length, packets, &failed);
    return rois != nullptr ? rois->count : 0xFFFFFFFFu;
}

bool metadata_is_complete_status(const uint8_t* bytes, size_t length)
{
    metadata_packet packets[4];
    bool failed;
    const metadata_rois* rois = first_rois(bytes, length, packets, &failed);
    return rois != nullptr && rois->complete;
}

uint32_t metadata_get_protocol_version()
{
    return METADATA_PROTOCOL_VERSION;
}
