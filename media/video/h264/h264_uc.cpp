/*
 * Reads the PACSI NAL units of h264uc streams to learn which SSRC carries which temporal layer,
 * and gives the RTP receiver a stateless peek at incoming packets. read_pacsi takes the PACSI
 * header, records SSRC, PRID and TID as the state's last values and binds matching slots, then
 * walks the NAL units nested after it. An SEI payload of type 5 with one UUID goes to
 * read_picture_info (picture counter and announced NAL count), and with the other UUID to
 * read_stream_layout, which rebuilds the slot table from layer descriptions and then binds slots
 * again. h264_decode_uc_ssrc_to_layer answers from the bound slots. The peek runs the same parser
 * with no state, filling only look-ahead bytes.
 */
#include "media/video/h264/h264_uc.h"

#include <cstdio>
#include <cstring>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/rtp_rx.h"

namespace {

const uint8_t kPictureInfoUuid[16] = {0x05, 0xFB, 0xC6, 0xB9, 0x5A, 0x80, 0x40, 0xE5,
                                      0xA2, 0x2A, 0xAB, 0x40, 0x20, 0x26, 0x7E, 0x26};
const uint8_t kStreamLayoutUuid[16] = {0x13, 0x9F, 0xB1, 0xA9, 0x44, 0x6A, 0x4D, 0xEC,
                                       0x8C, 0xBF, 0x65, 0xB1, 0xE1, 0x2D, 0x2C, 0xFD};

// Bounded MSB-first reader over outside bytes: past the end it gives zeros.
struct Bits
{
    const uint8_t* p;
    // The length is counted in bits, so a reader can end in the middle of a byte.
    int size;  // bits
    int pos;
    int left() const { return size - pos; }
    // Reads n bits MSB first, giving zero bits past size while still advancing pos, so left() can
    // go negative.
    uint32_t read(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, pos++)
            v = (v << 1) | (pos < size ? (p[pos >> 3] >> (7 - (pos & 7))) & 1u : 0u);
        return v;
    }
    const uint8_t* here() const { return p + (pos >> 3); }
};

// Does nothing when there is no state or no trace callback.
void trace(const h264_decode_uc_stuff* s, const char* format, auto... args)
{
    if (s && s->trace.fn)
        s->trace.fn(s->trace.context1, s->trace.context2, format, args...);
}

// Each described slot whose PRID equals the last PACSI's PRID takes that packet's SSRC and TID and
// is marked mapped. The trace fires only when the SSRC changes.
void map_last_pacsi(h264_decode_uc_stuff* s)
{
    for (auto& slot : s->slots) {
        if (!slot.described || slot.prid != s->last_prid)
            continue;
        if (slot.ssrc != s->last_ssrc)
            trace(s, "%s [h264uc] adding mapping from SSRC 0x%x->PRID %d", s->name, s->last_ssrc, int(s->last_prid));
        slot.mapped = 1;
        slot.ssrc = s->last_ssrc;
        slot.tid = s->last_tid;
    }
}

// Needs 16 bits: an 8-bit picture counter and an 8-bit NAL unit count.
void read_picture_info(Bits& r, int end, h264_decode_uc_stuff* s)
{
    if (r.pos + 16 > end)
        return;
    const uint32_t counter = r.read(8), count = r.read(8);
    if (!s)
        return;
    s->picture_info_seen = 1;
    if (s->last_tid == 0) {
        // The first counter has nothing before it to follow.
        if (s->counter_seen && counter != ((s->picture_counter + 1) & 0xffu))
            s->picture_counter_gap = 1;
        s->picture_counter = counter;
        s->counter_seen = 1;
    }
    s->nal_units_announced = uint8_t(count);
}

// The payload starts with a 64-bit presence map: layer PRID p is bit p % 8 of byte p / 8. After it
// come 7 bits and a flag, which adds 8 more bits when set, and then layer descriptions of 128 bits
// each (16+16+16+16+32+5+3+6+1+1+16).
void read_stream_layout(Bits& r, int end, h264_decode_uc_stuff* s, rtp_rx_look_ahead_data* look)
{
    if (s)
        trace(s, "%s [h264uc] got layer info in packet SSRC 0x%x PRID %d TID %d", s->name, s->last_ssrc,
              int(s->last_prid), int(s->last_tid));
    if (r.pos + 64 > end)
        return;
    uint8_t presence[8];
    for (auto& b : presence)
        b = uint8_t(r.read(8));
    if (look) {
        // PRID is a 6-bit field, so masking keeps the index to byte 7 at most.
        const uint8_t prid = look->bytes[H264_UC_PEEK_PRID] & 63;
        look->bytes[H264_UC_PEEK_LAYOUT_SEEN] = 1;
        look->bytes[H264_UC_PEEK_LAYER_ENABLED] = (presence[prid / 8] >> (prid % 8)) != 0;
    }
    r.read(7);
    if (r.read(1))
        r.read(8);
    if (s) {
        // Every slot is first marked undescribed, so only the layers in this message count as
        // described.
        s->layout_seen = 1;
        for (auto& slot : s->slots)
            slot.described = 0;
    }
    for (int k = 0; end - r.pos >= 128; k++) {
        const uint32_t coded_w = r.read(16), coded_h = r.read(16), display_w = r.read(16), display_h = r.read(16);
        const uint32_t bit_rate = r.read(32), fps = r.read(5), type = r.read(3), prid = r.read(6), flag = r.read(1),
                       reserved = r.read(1), reserved2 = r.read(16);
        if (s)
            trace(s, "%s [h264uc] layer %d coded %dx%d display %dx%d br %d fpsidx %d lt %d cb %d r,r2 %d,%d", s->name,
                  int(prid), int(coded_w), int(coded_h), int(display_w), int(display_h), int(bit_rate), int(fps),
                  int(type), int(flag), int(reserved), int(reserved2));
        // A reserved bit that is set, or nonzero low bits in the second reserved field, ends the
        // parsing.
        if (reserved || (reserved2 & 0xff))
            break;
        // Layers past the slot count are still read and traced but not stored.
        if (!s || k >= H264_UC_SLOTS)
            continue;
        h264_decode_uc_slot& slot = s->slots[k];
        // A slot whose PRID changes loses its SSRC binding until a PACSI of that PRID maps it
        // again.
        if (slot.prid != prid)
            slot.mapped = 0;
        slot.prid = prid;
        slot.described = 1;
        slot.enabled = ((presence[prid / 8] >> (prid % 8)) & 1) != 0;
    }
    if (s)
        map_last_pacsi(s);
}

void read_pacsi(const uint8_t* p, int n, h264_decode_uc_stuff* s, uint32_t ssrc, uint64_t timestamp,
                rtp_rx_look_ahead_data* look)
{
    // The fixed PACSI header is 32 bits; anything shorter is ignored.
    if (!p || n < 4)
        return;
    Bits r{p, n * 8, 0};
    r.read(1);
    const uint32_t idr = r.read(1), prid = r.read(6);
    r.read(1);
    const uint32_t did = r.read(3), qid = r.read(4), tid = r.read(3);
    r.read(5);  // U, D, O, RR
    r.read(1);  // X
    const uint32_t y = r.read(1), t = r.read(1);
    r.read(5);  // A, P, C, S, E
    if (look) {
        look->bytes[H264_UC_PEEK_PACSI] = 1;
        look->bytes[H264_UC_PEEK_PRID] = uint8_t(prid);
        look->bytes[H264_UC_PEEK_IDR] = uint8_t(idr);
        look->bytes[H264_UC_PEEK_BASE_LAYER] = did == 0 && qid == 0 && tid == 0;
    }
    if (s) {
        s->last_ssrc = ssrc;
        s->last_prid = prid;
        s->last_tid = tid;
        s->last_timestamp = timestamp;
        s->picture_info_seen = 0;
        s->nal_units_announced = 0;
        s->nal_units_received = 0;
        map_last_pacsi(s);
        // layer_count is the highest TID seen plus one, so TIDs 0 and 2 give 3.
        if (tid + 1 > s->layer_count)
            s->layer_count = tid + 1;
        if (tid == 0)
            s->base_prid = prid;
    }
    // The Y and T flags each add an optional field (24 and 16 bits) that is skipped before the
    // nested units.
    if (y) {
        if (r.left() < 24)
            return;
        r.read(24);
    }
    if (t) {
        if (r.left() < 16)
            return;
        r.read(16);
    }
    // Each nested unit is prefixed by a 16-bit byte count. A truncated unit, an empty one or one
    // that is not an SEI (type 6) ends the walk.
    while (r.left() >= 16) {
        const int size = int(r.read(16));
        if (r.left() < size * 8)
            return;
        const int start = r.pos, end = r.pos + size * 8;
        // u ends at the unit's end, so reads inside the SEI can never run into the next unit,
        // while r has already skipped the whole unit.
        Bits u{p, end, start};
        r.pos = end;
        if (size < 1 || (u.read(8) & 31) != 6)
            return;
        if (u.left() < 16)
            continue;
        const uint32_t type = u.read(8);
        uint32_t bytes = 0, b;
        // The payload size is a sum of bytes, continued while a byte is 255: 255 then 20 gives
        // 275.
        do {
            b = u.read(8);
            bytes += b;
        } while (b == 255 && u.left() > 7);
        // The count is widened so bytes * 8 cannot overflow int.
        if (int64_t(bytes) * 8 > u.left())
            continue;
        const int payload_end = u.pos + int(bytes) * 8;
        if (type != 5) {
            printf("h264_decoder: received unknown SEI %d\n", int(type));
            continue;
        }
        // A type 5 payload must at least hold its 16-byte UUID; only one payload is read from each
        // SEI unit.
        if (bytes < 16)
            continue;
        uint8_t uuid[16];
        for (auto& c : uuid)
            c = uint8_t(u.read(8));
        if (!memcmp(uuid, kPictureInfoUuid, 16)) {
            if (bytes > 16)
                read_picture_info(u, payload_end, s);
        } else if (!memcmp(uuid, kStreamLayoutUuid, 16)) {
            read_stream_layout(u, payload_end, s, look);
        }
    }
}

} // namespace

void h264_decode_uc_init_stuff(h264_decode_uc_stuff* s)
{
    // Zeroing clears every slot and flag; a name is set so traces always have one.
    memset(s, 0, sizeof *s);
    s->name = "unknown";
}

void h264_decode_uc_pacsi_nalu(const uint8_t* payload, int length, h264_decode_uc_stuff* s, uint32_t ssrc,
                               uint64_t timestamp)
{
    read_pacsi(payload, length, s, ssrc, timestamp, nullptr);
}

int h264_decode_uc_ssrc_to_layer(h264_decode_uc_stuff* s, uint32_t ssrc)
{
    if (!s)
        return 0;
    // The first mapped, enabled slot with this SSRC wins, and its TID is capped at 3, so TID 5
    // gives layer 3.
    for (const auto& slot : s->slots)
        if (slot.mapped && slot.enabled && slot.ssrc == ssrc)
            return slot.tid > 3 ? 3 : int(slot.tid);
    if (!s->layout_seen)
        return 0;
    printf("h264_decode_uc_ssrc_to_layer: **** failed **** for ssrc %x\n", ssrc);
    return -1;
}

// Passthrough is allowed with no state, or while fewer than two temporal layers have been seen.
bool h264_decode_uc_allow_passthrough(const h264_decode_uc_stuff* s) { return !s || s->layer_count < 2; }

void h264_decode_uc_packet_peek(rtp_packet* packet, rtp_rx_look_ahead_data* data)
{
    if (!packet || !data)
        return;
    const int n = packet->length - packet->header_length;
    // Packets whose payload is 5 bytes or shorter are skipped.
    if (n <= 5)
        return;
    if (packet->flags & RTP_PACKET_IS_FEC) {
        data->bytes[H264_UC_PEEK_PACSI] = 0;
        return;
    }
    const uint8_t* p = packet->data + packet->header_length;
    const int type = p[0] & 31;
    if (type == 30) {
        read_pacsi(p + 1, n - 1, nullptr, 0, 0, data);
    } else if (type == 28) {
        // For type 28 the second byte's low five bits give the type of the carried unit.
        const int inner = p[1] & 31;
        if (inner == 30)
            read_pacsi(p + 2, n - 2, nullptr, 0, 0, data);
        else if (inner == 1 || inner == 5)
            data->bytes[H264_UC_PEEK_SLICE] = 1;
    } else if (type == 24) {
        // Aggregated units each have a 16-bit big-endian size: at = 1 with sizes 0x00 0x05 puts
        // the unit at 3 and the next size at 8.
        int at = 1;
        while (at + 2 <= n) {
            const int size = (p[at] << 8) | p[at + 1];
            const int unit = at + 2;
            if (unit + size > n)
                break;
            // A unit needs its header byte plus at least one byte before its type is looked at.
            if (size > 1) {
                const int t = p[unit] & 31;
                if (t == 30)
                    read_pacsi(p + unit + 1, size - 1, nullptr, 0, 0, data);
                else if (t == 1 || t == 5)
                    data->bytes[H264_UC_PEEK_SLICE] = 1;
            }
            at = unit + size;
            // The loop ends when fewer than two bytes remain for another size field.
            if (n - at < 2)
                break;
        }
    } else if (type == 1 || type == 5) {
        data->bytes[H264_UC_PEEK_SLICE] = 1;
    }
}
