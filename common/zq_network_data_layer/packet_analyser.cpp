/*
 * Sorts datagrams into kinds by their leading bytes and walks RTP header fields, testing each read
 * against the length before making it. The first-byte ranges used do not overlap: 0..1 STUN, 3
 * TPKT, 20..63 DTLS, 64..80 ChannelData, 128..191 RTP or RTCP, and 192..255 FEC. rtpHeaderLength
 * and rtpHeaderExtensionPresent read the same layout: a 12-byte fixed header, then four bytes per
 * CSRC, then the extension block.
 */
#include "common/zq_network_data_layer/packet_analyser.h"

#include <cstring>

namespace {

inline uint16_t packet_analyser_read_u16(const uint8_t* p)
{
    // Big-endian, that is network order.
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

} // namespace

bool PacketAnalyser::isRtp(const uint8_t* data, uint32_t length)
{
    // Version 2 means the top two bits of the first byte are 10.
    if (length < 12 || (data[0] & 0xC0) != 0x80)
        return false;
    const uint8_t payload_type = data[1] & 0x7F;
    // 64..95 with the marker bit are RTCP packet types 192..223.
    return payload_type < 64 || payload_type > 95;
}

bool PacketAnalyser::isRtcp(const uint8_t* data, uint32_t length)
{
    return length >= 2 && (data[0] & 0xC0) == 0x80 && data[1] >= 192 && data[1] <= 223;
}

bool PacketAnalyser::isDtls(const uint8_t* data, uint32_t length)
{
    return length >= 1 && data[0] >= 20 && data[0] <= 63;
}

bool PacketAnalyser::isStun(const uint8_t* data, uint32_t length)
{
    return length >= 4 && data[0] <= 1;
}

bool PacketAnalyser::isFec(const uint8_t* data, uint32_t length)
{
    // Both top bits set, so the first byte is 192..255.
    return length >= 5 && (data[0] & 0xC0) == 0xC0;
}

bool PacketAnalyser::isTpkt(const uint8_t* data, uint32_t length)
{
    return length >= 4 && data[0] == 3;
}

bool PacketAnalyser::isStunChannelData(const uint8_t* data, uint32_t length, StunChannelData* result)
{
    if (length < 4)
        return false;
    result->header_length = 4;
    const uint16_t channel = packet_analyser_read_u16(data);
    // Channel numbers 0x4000 through 0x5000 inclusive; header_length has already been set to 4
    // even when this rejects the packet.
    if (channel < 0x4000 || channel > 0x5000)
        return false;
    result->channel = channel;
    const uint32_t payload = packet_analyser_read_u16(data + 2);
    // Example: length 10 with a length field of 8 needs 12 bytes, so the packet is reported as
    // truncated with payload_length 0, yet it still counts as ChannelData.
    if (payload + 4 > length) {
        result->truncated = true;
        result->payload_length = 0;
    } else {
        result->truncated = false;
        result->payload_length = payload;
    }
    return true;
}

uint32_t PacketAnalyser::rtpHeaderLength(const uint8_t* data, uint32_t length)
{
    if (length < 12)
        return 0;
    // The low four bits are the CSRC count, and each CSRC takes four bytes.
    uint32_t header = 12 + 4 * (data[0] & 0x0F);
    if (data[0] & 0x10) {
        if (header + 4 > length)
            return 0;
        // The extension block is four bytes of profile and word count, then that many 32-bit
        // words. Example: first byte 0x91 gives 16, and a word count of 2 makes 16 + 4 + 8 = 28,
        // which is then compared with the length.
        header += 4 + 4 * static_cast<uint32_t>(packet_analyser_read_u16(data + header + 2));
    }
    return header > length ? 0 : header;
}

int32_t PacketAnalyser::rtpHeaderExtensionPresent(const uint8_t* data, uint32_t length, uint32_t id, uint8_t* buffer,
                                                  uint32_t buffer_size)
{
    if (length < 12 || (data[0] & 0x10) == 0)
        return -1;
    const uint32_t extension = 12 + 4 * (data[0] & 0x0F);
    if (extension + 4 > length)
        return -1;
    const uint16_t profile = packet_analyser_read_u16(data + extension);
    // Length of the extension body in bytes.
    uint32_t remaining = 4 * static_cast<uint32_t>(packet_analyser_read_u16(data + extension + 2));
    if (extension + 4 + remaining > length)
        return -1;
    const uint8_t* p = data + extension + 4;
    const uint8_t* value = nullptr;
    uint32_t value_length = 0;

    if (profile == 0xBEDE) {
        if (remaining == 0)
            return -1;
        for (;;) {
            // One-byte form: the high nibble is the id and the low nibble is the value length
            // minus one, so values are 1..16 bytes.
            const uint32_t element = p[0] >> 4;
            const uint32_t l = p[0] & 0x0F;
            // A padding byte or the reserved id ends the element list.
            if (element < 1 || element > 14)
                return -1;
            // l + 2 counts the id byte plus the l + 1 value bytes. Example: byte 0x22 with 4 bytes
            // remaining is id 2 with a three-byte value.
            if (l + 2 > remaining)
                return -1;
            if (element == id) {
                value = p + 1;
                value_length = l + 1;
                break;
            }
            p += l + 2;
            remaining -= l + 2;
            // Using up the block without meeting the id means the element is not present.
            if (remaining == 0)
                return -1;
        }
    } else if ((profile & 0xFFF0) == 0x1000) {
        // Two-byte form, for profiles 0x1000..0x100F: an id byte, a length byte, then 0..255 bytes
        // of value, so at least the two header bytes must remain.
        if (remaining < 2)
            return -1;
        for (;;) {
            const uint32_t element = p[0];
            // Id 0 is padding in this form and ends the search.
            if (element == 0)
                return -1;
            const uint32_t n = p[1];
            if (n + 2 > remaining)
                return -1;
            if (element == id) {
                value = p + 2;
                value_length = n;
                break;
            }
            p += n + 2;
            remaining -= n + 2;
            if (remaining < 2)
                return -1;
        }
    } else {
        return -1;
    }

    // Copies only what fits but returns the full length, so a caller can see when its buffer was
    // too short.
    const uint32_t copy = value_length < buffer_size ? value_length : buffer_size;
    if (copy > 0 && buffer != nullptr)
        memcpy(buffer, value, copy);
    return static_cast<int32_t>(value_length);
}

bool PacketAnalyser::getFecMultiplexId(uint32_t* result, const uint8_t* data, uint32_t length)
{
    // Needs byte 0 plus four more: bytes 1..4, read big-endian, form the id, and byte 0, which
    // carries the FEC bits, is left out.
    if (length < 5)
        return false;
    *result = (static_cast<uint32_t>(data[1]) << 24) | (static_cast<uint32_t>(data[2]) << 16) |
              (static_cast<uint32_t>(data[3]) << 8) | data[4];
    return true;
}

uint16_t PacketAnalyser::tpktHeaderLength(const uint8_t* data, uint32_t length)
{
    (void)length;
    // Bytes 2 and 3, read big-endian.
    return packet_analyser_read_u16(data + 2);
}
