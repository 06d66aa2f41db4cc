// XOR parity FEC: generation (own form), group look-up and recovery (both forms).
#include "media/media_common/rtp/rtp_fec.h"

#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Own-form FEC header: bytes 0-1 hold parity of the first two header bytes, 2-7 the first packet's
// sequence and timestamp, 8-9 the length recovery, 10-11 the packet count and 12-13 the mask.
constexpr int kOwnHeader = 14;
// The ucfec header follows the RTP header; bytes 2-3 hold the distance back from the FEC packet's
// own sequence to the base, 8-9 the length recovery and 12-13 the mask.
constexpr int kUcfecHeader = 16;
constexpr uint32_t kUcfecMaxLengthRecovery = 1500;

uint16_t be16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

void put_be16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The FEC header of either form, or null when the packet is not one.
const uint8_t* fec_header(const rtp_packet_t* fec, bool ucfec)
{
    if (fec == nullptr || fec->data == nullptr)
        return nullptr;
    if (!ucfec)
        return fec->length > 13 ? fec->data : nullptr;
    if ((fec->flags & RTP_PACKET_VALID) == 0 || fec->length - fec->header_length <= 13)
        return nullptr;
    const uint8_t* h = fec->data + fec->header_length;
    if ((h[0] & 0xC0) != 0x80 || be16(h + 8) > kUcfecMaxLengthRecovery)
        return nullptr;
    // The parity data starts behind the full 16-byte header.
    if (fec->length - fec->header_length < kUcfecHeader)
        return nullptr;
    return h;
}

// Null entries are skipped, and when sequence numbers repeat, the first match wins.
const rtp_packet_t* find(rtp_packet_t* const* packets, int count, uint16_t sequence)
{
    for (int i = 0; i < count; ++i) {
        if (packets[i] != nullptr && packets[i]->sequence_number == sequence)
            return packets[i];
    }
    return nullptr;
}

// Mask bits cap the group at 16 members; missing holds the last absent sequence number, which is
// meaningful only when missing_count is 1.
struct group
{
    const rtp_packet_t* found[16];
    int found_count;
    int missing_count;
    uint16_t missing;
};

// Looks the protected packets up; false when the FEC packet is not one or a
// ucfec group member is too short to hold an RTP header.
bool look_up(const rtp_packet_t* fec, rtp_packet_t* const* packets, int count, bool ucfec, group* g)
{
    const uint8_t* h = fec_header(fec, ucfec);
    uint16_t base = 0;
    if (h == nullptr || !fec_packet_get_protected_sequence_number_base(fec, ucfec, &base))
        return false;
    // The top bit stands for base + 0; for example, mask 0xA000 covers base and base + 2.
    const uint16_t mask = be16(h + 12);
    g->found_count = 0;
    g->missing_count = 0;
    g->missing = 0;
    for (int k = 0; k < 16; ++k) {
        if ((mask & (1u << (15 - k))) == 0)
            continue;
        // Wraps modulo 65536, so base 65535 with k = 1 gives sequence 0.
        const uint16_t s = uint16_t(base + k);
        const rtp_packet_t* p = find(packets, count, s);
        if (p == nullptr) {
            g->missing_count++;
            g->missing = s;
        } else {
            if (ucfec && p->length < 12)
                return false;
            g->found[g->found_count++] = p;
        }
    }
    return true;
}

void xor_into(uint8_t* out, const uint8_t* in, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] ^= in[i];
}

} // namespace

rtp_packet_t* generate_fec_packet(rtp_context_t* rtp, rtp_packet_t* const* packets, int n)
{
    if (n <= 0)
        return nullptr;
    // Every other packet must lie 0 to 15 steps after this one.
    const uint16_t base = packets[0] != nullptr ? packets[0]->sequence_number : 0;
    uint16_t mask = 0;
    int m = 0;
    for (int i = 0; i < n; ++i) {
        const rtp_packet_t* pkt = packets[i];
        ZQ_FATAL_ASSERT((pkt!=0)&&(pkt->data!=0)&&(pkt->length>12));
        // A packet before the base gives a large wrapped distance, for example base 100 and packet
        // 99 give 65535, and the whole FEC packet is refused.
        const uint16_t d = uint16_t(pkt->sequence_number - base);
        if (d > 15)
            return nullptr;
        mask = uint16_t(mask | (1u << (15 - d)));
        if (pkt->length > m)
            m = pkt->length;
    }
    // The buffer holds m + 19 bytes, of which header plus parity uses m + 14.
    rtp_packet_t* out_pkt = rtp_packet_create_empty_packet(rtp, m + 19);
    ZQ_FATAL_ASSERT(out_pkt!=0);
    out_pkt->length = m + kOwnHeader;
    uint8_t* o = out_pkt->data;
    memset(o, 0, size_t(m + kOwnHeader));
    uint8_t x[10] = {};
    for (int i = 0; i < n; ++i) {
        const rtp_packet_t* pkt = packets[i];
        xor_into(x, pkt->data, 8);
        // Payload lengths are XORed together; for packets of 112 and 62 bytes, 100 ^ 50 gives 86.
        x[8] ^= uint8_t((pkt->length - 12) >> 8);
        x[9] ^= uint8_t(pkt->length - 12);
        // Each packet, header included, is XORed in from offset 14; shorter packets act as if
        // padded with zeros.
        xor_into(o + kOwnHeader, pkt->data, pkt->length);
    }
    // Clears the top two bits, the RTP version field of the XORed header.
    o[0] = x[0] & 0x3F;
    o[1] = x[1];
    // Bytes 2-3 become the base that the reader takes back with be16(h + 2).
    memcpy(o + 2, packets[0]->data + 2, 6);
    o[8] = x[8];
    o[9] = x[9];
    put_be16(o + 10, uint32_t(n));
    put_be16(o + 12, mask);
    // Inherits the first packet's flags and adds the FEC mark.
    out_pkt->flags = packets[0]->flags | RTP_PACKET_IS_FEC;
    out_pkt->ssrc = packets[0]->ssrc;
    out_pkt->pacing_stream_id = packets[0]->pacing_stream_id;
    out_pkt->pacing_bandwidth = packets[0]->pacing_bandwidth;
    return out_pkt;
}

rtp_packet_t* generate_fec_packet_from_mask(rtp_context_t* rtp, rtp_packet_t* const* history, int count)
{
    ZQ_FATAL_ASSERT(count<=16);
    if (count <= 0)
        return nullptr;
    const rtp_packet_t* pkt0 = history[0];
    ZQ_FATAL_ASSERT(pkt0!=0);
    rtp_packet_t* chosen[16];
    int n = 0;
    // Bit k of the first entry's fec_value selects history[k], walked from high k down; for
    // example, 0b101 with count 3 picks history[2] and then history[0], and history[2] becomes the
    // base.
    for (int k = count - 1; k >= 0; --k) {
        if ((pkt0->fec_value & (1u << k)) != 0 && history[k] != nullptr)
            chosen[n++] = history[k];
    }
    return generate_fec_packet(rtp, chosen, n);
}

bool fec_packet_get_protected_sequence_number_base(const rtp_packet_t* fec, bool ucfec, uint16_t* base)
{
    const uint8_t* h = fec_header(fec, ucfec);
    if (h == nullptr)
        return false;
    *base = ucfec ? uint16_t(fec->sequence_number - be16(h + 2)) : be16(h + 2);
    return true;
}

bool fec_packet_protects_seq(const rtp_packet_t* fec, uint16_t sequence, bool ucfec)
{
    uint16_t base = 0;
    if (!fec_packet_get_protected_sequence_number_base(fec, ucfec, &base))
        return false;
    const uint16_t d = uint16_t(sequence - base);
    // For base 992 and sequence 995, d is 3, so bit 12 (0x1000) must be set.
    return d <= 15 && (be16(fec_header(fec, ucfec) + 12) & (1u << (15 - d))) != 0;
}

rtp_packet_t* recover_packet(rtp_context_t* rtp, const rtp_packet_t* fec, rtp_packet_t* const* packets, int count,
                             bool ucfec)
{
    group g;
    // XOR parity can rebuild exactly one absent packet; no gap or two gaps give null.
    if (!look_up(fec, packets, count, ucfec, &g) || g.missing_count != 1)
        return nullptr;
    const uint8_t* h = fec_header(fec, ucfec);
    int largest = 0;
    for (int i = 0; i < g.found_count; ++i) {
        if (g.found[i]->length > largest)
            largest = g.found[i]->length;
    }
    rtp_packet_t* out_pkt;
    if (!ucfec) {
        const int parity = fec->length - kOwnHeader;
        // The buffer covers the longer of the parity and the largest member, plus slack, and is
        // zeroed so shorter members XOR as if padded.
        const int c = parity > largest ? parity : largest;
        out_pkt = rtp_packet_create_empty_packet(rtp, c + 24);
        ZQ_FATAL_ASSERT(out_pkt!=0);
        uint8_t* o = out_pkt->data;
        memset(o, 0, size_t(c + 24));
        uint32_t recovery = be16(h + 8);
        for (int i = 0; i < g.found_count; ++i) {
            xor_into(o, g.found[i]->data, g.found[i]->length);
            if (g.found[i]->length > 12)
                recovery ^= uint32_t(g.found[i]->length - 12) & 0xFFFF;
        }
        xor_into(o, fec->data + kOwnHeader, parity);
        // The sequence number comes from the group rather than from parity.
        put_be16(o + 2, g.missing);
        const int length = 12 + int(recovery);
        // A recovered length longer than the rebuilt bytes is refused.
        if (length > c) {
            rtp_packet_destroy(out_pkt);
            return nullptr;
        }
        out_pkt->length = length;
    } else {
        const int fec_payload = fec->length - fec->header_length - kUcfecHeader;
        const int c = fec_payload > largest ? fec_payload : largest;
        out_pkt = rtp_packet_create_empty_packet(rtp, c + 24);
        ZQ_FATAL_ASSERT(out_pkt!=0);
        uint8_t* o = out_pkt->data;
        memset(o, 0, size_t(c + 24));
        uint32_t recovery = be16(h + 8);
        for (int i = 0; i < g.found_count; ++i) {
            const rtp_packet_t* p = g.found[i];
            xor_into(o, p->data, 12);
            // Payloads are lined up at offset 12 whatever each member's header length is, so the
            // rebuilt packet carries a bare 12-byte header.
            xor_into(o + 12, p->data + p->header_length, p->length - p->header_length);
            recovery ^= uint32_t(p->length - p->header_length) & 0xFFFF;
        }
        xor_into(o + 12, h + kUcfecHeader, fec_payload);
        // Version 2 with no padding, extension or CSRCs.
        o[0] = 0x80;
        o[1] ^= h[1];
        put_be16(o + 2, g.missing);
        // Timestamp and SSRC bytes are taken from the FEC packet's own RTP header.
        memcpy(o + 4, fec->data + 4, 8);
        const int length = 12 + int(recovery);
        // A length recovery beyond the rebuilt bytes would read past them.
        if (length > 12 + c) {
            rtp_packet_destroy(out_pkt);
            return nullptr;
        }
        out_pkt->length = length;
    }
    // Parses the rebuilt header so the packet's fields match its bytes.
    rtp_packet_process_header(out_pkt, false);
    return out_pkt;
}

void test_recover_packet(rtp_context_t* rtp, const rtp_packet_t* fec, rtp_packet_t* const* packets, int count,
                         const rtp_packet_t* test, bool ucfec)
{
    rtp_packet_t* rest[64];
    int n = 0;
    for (int i = 0; i < count && n < 64; ++i) {
        // Drops the packet under test by sequence number, keeping at most 64 others, and asserts
        // that the one recovered from the rest has its length.
        if (packets[i] != nullptr && packets[i]->sequence_number != test->sequence_number)
            rest[n++] = packets[i];
    }
    rtp_packet_t* pkt = recover_packet(rtp, fec, rest, n, ucfec);
    if (pkt != nullptr)
        ZQ_FATAL_ASSERT(test->length==pkt->length);
    rtp_packet_destroy(pkt);
}

bool test_fec_packet(rtp_context_t* rtp, const rtp_packet_t* fec, rtp_packet_t* const* packets, int count, bool ucfec,
                     bool* mismatch, uint32_t* delay)
{
    group g;
    if (!look_up(fec, packets, count, ucfec, &g) || g.found_count == 0 || g.missing_count != 0)
        return false;
    // The largest gap between the FEC packet's handover time and any member's; it is reported only
    // when it is 0 or more and below 90000.
    int64_t largest = INT64_MIN;
    for (int i = 0; i < g.found_count; ++i) {
        const int64_t d = int64_t(fec->handover_time - g.found[i]->handover_time);
        if (d > largest)
            largest = d;
    }
    if (delay != nullptr && largest >= 0 && largest < 90000)
        *delay = uint32_t(largest);
    // A random member is withheld, rebuilt from the rest, and compared byte for byte.
    const int chosen = int((zq_rand() & 0xFF) % uint32_t(g.found_count));
    const rtp_packet_t* test = g.found[chosen];
    rtp_packet_t* rest[16];
    int n = 0;
    for (int i = 0; i < g.found_count; ++i) {
        if (i != chosen)
            rest[n++] = const_cast<rtp_packet_t*>(g.found[i]);
    }
    rtp_packet_t* pkt = recover_packet(rtp, fec, rest, n, ucfec);
    if (pkt == nullptr)
        return false;
    if (mismatch != nullptr)
        *mismatch = pkt->length != test->length || memcmp(pkt->data, test->data, size_t(pkt->length)) != 0;
    rtp_packet_destroy(pkt);
    return true;
}

void dump_fec_packet(const rtp_packet_t* fec, bool ucfec)
{
    if (ucfec || fec == nullptr || fec->length <= 13)
        return;
    // Own form only: bytes 2-3 are the base and 12-13 the mask.
    zq_printf("FEC packet base %d mask %x\n", int(be16(fec->data + 2)), unsigned(be16(fec->data + 12)));
}

void strip_additional_zq_fec_bytes(rtp_packet_t* packet)
{
    (void)packet;
}
