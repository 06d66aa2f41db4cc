// Receive and release over arbitrary packet sequences, SSRCs and payload
// types: no input may reach a fatal assertion, leak or lose a reference.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/rtp_rx.h"

namespace {

// Yields 0 after the input ends, so an operation whose fields are cut short still runs; u16
// combines two bytes, high byte first.
struct Reader
{
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return uint16_t(byte() << 8 | byte()); }
};

// Sets look-ahead bytes only when the payload holds at least two bytes, taken from bits 0 and 1 of
// the first payload byte.
void look(rtp_packet_t* p, rtp_rx_look_ahead_data* d)
{
    if (p->length > p->header_length + 1) {
        const uint8_t b = p->data[p->header_length];
        if (b & 1)
            d->bytes[0] = d->bytes[2] = d->bytes[3] = d->bytes[4] = 1;
        d->bytes[5] = uint8_t(b & 2);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in{data, size};
    rtp_rx_t* rx = rtp_rx_create(nullptr, "fuzz");
    // Bits 0 to 6 of this byte each toggle one receiver option below.
    const uint8_t setup = in.byte();
    rtp_rx_set_valid_payload_type(rx, 96, (setup & 1) ? 97 : 255, 90000, (setup & 2) != 0, 1);
    rtp_rx_set_valid_payload_type(rx, 0, 255, 8000, false, 2);
    if (setup & 4)
        rtp_rx_set_ssrc_filter(rx, true, 0x100, (setup & 8) ? 3 : 1);
    if (setup & 16)
        rtp_rx_set_lookahead(rx, 96, look);
    if (setup & 32)
        rtp_rx_set_jitter_tolerance_ms(rx, 60);
    if (setup & 64)
        rtp_rx_enable_high_misorder(rx, true);
    // The starting sequence number comes from the input, so wraparound near 65535 is reachable.
    uint16_t seq = in.u16();
    uint32_t ts = 1000;
    rtp_packet_t* out[16];
    while (in.more()) {
        const uint8_t op = in.byte();
        // The low three bits pick the operation; 7 does nothing.
        switch (op & 7) {
        case 0:
        case 1:
        case 2:
        case 3: {
            // A packet: sequence step, timestamp step, SSRC, payload type, flags.
            seq = uint16_t(seq + int8_t(in.byte()) * ((op & 8) ? 64 : 1));
            ts += uint32_t(int8_t(in.byte())) * 90;
            const uint8_t s = in.byte();
            // SSRCs 0xFF to 0x106 include the value the filter is set to, plus its neighbours.
            const uint32_t ssrc = 0xFF + (s & 7);
            const uint8_t kinds[] = {96, 0, 97, 8};
            const uint8_t pt = kinds[(s >> 3) & 3];
            // The top three bits give 0 to 21 payload bytes, for example s = 0xE0 gives 7 * 3 =
            // 21.
            const size_t payload = (s >> 5) * 3;
            // Bit 6 of op clears the RTP version (0x80 is version 2), and bit 7 sets the marker
            // bit on the payload type byte.
            std::vector<uint8_t> b = {uint8_t((op & 0x40) ? 0x00 : 0x80), uint8_t(pt | ((op & 0x80) ? 0x80 : 0)),
                                      uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                                      uint8_t(ts >> 8), uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16),
                                      uint8_t(ssrc >> 8), uint8_t(ssrc)};
            for (size_t i = 0; i < payload; ++i)
                b.push_back(in.byte());
            rtp_packet_t* p = rtp_packet_create_copy(nullptr, b.data(), int32_t(b.size()), "fuzz", false);
            // Bits 4 and 5 of op choose which recovery flag, if any, the packet carries.
            const uint8_t f = (op & 0x30) >> 4;
            if (f == 1)
                p->flags |= RTP_PACKET_RETRANSMITTED;
            else if (f == 2)
                p->flags |= RTP_PACKET_TULN_RECOVERED;
            else if (f == 3)
                p->flags |= RTP_PACKET_FEC_RECOVERED;
            rtp_rx_receive(rx, p);
            // The fuzzer releases its own reference right after handing the packet over.
            rtp_packet_destroy(p);
            break;
        }
        case 4: {
            // Bits 3 to 6 ask for 0 to 15 packets.
            const int n = rtp_rx_get_packets(rx, out, (op >> 3) & 15);
            for (int i = 0; i < n; ++i)
                rtp_packet_destroy(out[i]);
            break;
        }
        case 5:
            rtp_rx_get_status(rx);
            // The argument runs from 0 to 310 in steps of 10, for example op 0xFD gives 31 * 10.
            rtp_rx_timeout_packets(rx, uint32_t(op >> 3) * 10);
            break;
        case 6: {
            char text[1024];
            rtp_rx_get_report(rx, text, sizeof(text), (op & 8) != 0);
            if (op & 16)
                rtp_rx_allowed_discontinuity(rx);
            if (op & 32)
                rtp_rx_fec_enable(rx, (op & 64) != 0, false);
            break;
        }
        default:
            break;
        }
    }
    // Drains every remaining packet before destruction, so each reference the receiver hands out
    // gets released.
    for (;;) {
        const int n = rtp_rx_get_packets(rx, out, 16);
        for (int i = 0; i < n; ++i)
            rtp_packet_destroy(out[i]);
        if (n == 0)
            break;
    }
    rtp_rx_destroy(rx);
    return 0;
}
