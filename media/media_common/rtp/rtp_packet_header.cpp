// RTP header parsing into the packet's cache, header field rewrites and the
// packet dump.
#include <cstdio>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/rtp_packet_parse.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

using rtp_packet_parse::be16;
using rtp_packet_parse::be32;
using rtp_packet_parse::mark_invalid;

// Writes v as two bytes, high byte first, the order RTP fields take on the wire.
void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace

// Parses the packet once. It strips a 5-byte FEC or flags prefix and, unless keep_padding is set,
// the RTP padding, then hands the version-2 header to rtp_packet_parse::fields, which fills the
// cached fields and flags. Every exit path sets PROCESSED, so repeated calls return at once and
// getters can call it freely.
void rtp_packet_process_header(rtp_packet_t* pkt, bool keep_padding)
{
    if (pkt == nullptr || (pkt->flags & RTP_PACKET_PROCESSED) != 0)
        return;
    ZQ_FATAL_ASSERT(pkt->data!=0);
    uint8_t* d = pkt->data;
    uint32_t flags = 0;
    // The usual packet, version 2 with its fixed header whole, starts like
    // none of the prefixes below.
    if (pkt->length < 12 || (d[0] & 0xC0) != 0x80) [[unlikely]] {
        // FEC packets are marked valid and processed without reading any RTP field, so their
        // cached header fields keep whatever they held.
        const uint32_t fec_kind = RTP_PACKET_PROCESSED | RTP_PACKET_VALID | RTP_PACKET_IS_FEC;

        // FEC marker: five bytes that travel in front of the FEC header.
        if (pkt->length > 5 && d[0] == 0xC0) {
            ZQ_FATAL_ASSERT(pkt->used_prefix_bytes==0);
            // The prefix is not removed but stepped over. Advancing data and shrinking length and
            // capacity by the same 5 bytes leaves the buffer end where it was, and
            // used_prefix_bytes lets dump_rtp_packet print the bytes just before data.
            pkt->max_prefix_bytes = 5;
            pkt->used_prefix_bytes = 5;
            pkt->data += 5;
            pkt->length -= 5;
            pkt->capacity -= 5;
            pkt->flags |= fec_kind;
            return;
        }
        // A first byte with both top bits clear (version 0) is taken as an FEC packet with no
        // prefix.
        if (pkt->length > 0 && (d[0] & 0xC0) == 0) {
            pkt->flags |= fec_kind;
            return;
        }

        if (d[0] == 0xE0 && pkt->length >= 5) {
            // Flags prefix: an outside datagram may carry kind bits, never state.
            flags = be32(d + 1) & ~RTP_PACKET_WIRE_FLAGS_REFUSED;
            pkt->data += 5;
            pkt->length -= 5;
            pkt->capacity -= 5;
            // d must follow data past the prefix so the checks below read the real RTP header.
            d = pkt->data;
        }
        // Reached by a short packet, a wrong version, or a flags prefix not followed by a whole
        // version-2 fixed header.
        if (pkt->length < 12 || (d[0] >> 6) != 2) {
            mark_invalid(pkt);
            return;
        }
    }
    if (!keep_padding && (d[0] & 0x20) != 0) {
        // The last byte counts the padding bytes, itself included, and the padding may not reach
        // into the 12-byte fixed header. Example: length 20 with count 9 gives 20 >= 20 and is
        // invalid, while count 8 leaves exactly the 12-byte header.
        const int32_t c = d[pkt->length - 1];
        if (c + 11 >= pkt->length) {
            mark_invalid(pkt);
            return;
        }
        pkt->length -= c;
        // Clearing the P bit keeps a later parse from trimming the tail a second time.
        d[0] &= uint8_t(~0x20);
    }
    rtp_packet_parse::fields(pkt, d, flags);
}

int rtp_packet_get_csrc(rtp_packet_t* pkt, uint32_t csrc[15])
{
    if (pkt == nullptr)
        return 0;
    rtp_packet_process_header(pkt, false);
    // FEC and invalid packets have no parsed CSRC list and report none.
    if ((pkt->flags & (RTP_PACKET_VALID | RTP_PACKET_IS_FEC)) != RTP_PACKET_VALID)
        return 0;
    // The count comes from the 4-bit CC field, so it never exceeds the 15 entries of csrc, and
    // fields already checked that the list lies inside the packet.
    for (int i = 0; i < pkt->csrc_count; ++i)
        csrc[i] = be32(pkt->data + 12 + 4 * i);
    return pkt->csrc_count;
}

int rtp_packet_get_vexin_virtual_id(rtp_packet_t* pkt, uint8_t* out, int capacity)
{
    if (pkt == nullptr)
        return 0;
    rtp_packet_process_header(pkt, false);
    // Copies no more than the caller's room; a zero or negative capacity, or no stored id, returns
    // 0 without touching out.
    const int n = capacity < pkt->virtual_id_count ? capacity : pkt->virtual_id_count;
    if (n <= 0)
        return 0;
    memcpy(out, pkt->virtual_id, size_t(n));
    return n;
}

void rtp_packet_rewrite_sequence_number(rtp_packet_t* pkt, uint16_t sequence)
{
    // A packet shorter than the 12-byte fixed header is left alone. Otherwise the cached field and
    // the wire bytes change together, so they keep agreeing.
    if (pkt == nullptr || pkt->length <= 11)
        return;
    pkt->sequence_number = sequence;
    put_be16(pkt->data + 2, sequence);
}

void rtp_packet_rewrite_payload_type(rtp_packet_t* pkt, uint8_t payload_type)
{
    if (pkt == nullptr || pkt->length <= 11)
        return;
    pkt->payload_type = payload_type & 0x7F;
    // Keeps the marker bit in the top bit of byte 1 and replaces only the 7-bit payload type.
    pkt->data[1] = uint8_t((pkt->data[1] & 0x80) | (payload_type & 0x7F));
}

void rtp_packet_rewrite_ssrc(rtp_packet_t* pkt, uint32_t ssrc)
{
    if (pkt == nullptr || pkt->length <= 11)
        return;
    pkt->ssrc = ssrc;
    put_be32(pkt->data + 8, ssrc);
}

void rtp_packet_rewrite_timestamp(rtp_packet_t* pkt, uint32_t timestamp)
{
    if (pkt == nullptr || pkt->length <= 11)
        return;
    pkt->timestamp = timestamp;
    put_be32(pkt->data + 4, timestamp);
}

void dump_rtp_packet(const rtp_packet_t* pkt, const char* label)
{
    if (pkt == nullptr) {
        zq_printf("pkt [%s] NULL **********\n", label);
        return;
    }
    // Only a packet parsed as valid is printed; any other shows its flags instead.
    if ((pkt->flags & (RTP_PACKET_PROCESSED | RTP_PACKET_VALID)) != (RTP_PACKET_PROCESSED | RTP_PACKET_VALID)) {
        zq_printf("pkt [%s] BAD FLAGS %x **********\n", label, pkt->flags);
        return;
    }
    char text[2048];
    uint32_t n = zq_text_append(text, sizeof(text), "pkt [%s] len %d prefix %d %s\n", label, pkt->length,
                                int(pkt->used_prefix_bytes), (pkt->flags & RTP_PACKET_IS_FEC) ? "FEC" : "");
    if (pkt->used_prefix_bytes > 0) {
        n += zq_text_append(text + n, sizeof(text) - n, "\tprefix: ");
        // Prefix bytes sit just before data, so negative indices reach them.
        for (int i = -pkt->used_prefix_bytes; i < 0; ++i)
            n += zq_text_append(text + n, sizeof(text) - n, "%02x ", pkt->data[i]);
        n += zq_text_append(text + n, sizeof(text) - n, "\n");
    }
    n += zq_text_append(text + n, sizeof(text) - n, "\tdata: ");
    // At most the first 32 bytes of the packet are shown.
    const int shown = pkt->length < 32 ? pkt->length : 32;
    for (int i = 0; i < shown; ++i)
        n += zq_text_append(text + n, sizeof(text) - n, "%02x ", pkt->data[i]);
    zq_printf("===================================================================\n%s\n", text);
}
