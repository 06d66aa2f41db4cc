/*
 * Small helpers for building and capturing RTP in tests. build_rtp writes packets big-endian as
 * RTP requires. read_pcap_udp_payloads parses a little-endian classic pcap file and peels the
 * link, IPv4 and UDP headers. write_pcap wraps packets in Ethernet, IPv4 and UDP frames spaced 20
 * ms apart.
 */
#pragma once
// Test helpers: RTP packets with an RFC 6464 level in a one-byte header
// extension, RTP payloads read out of a pcap capture, and a pcap writer that
// puts packets into IPv4/UDP frames on 127.0.0.1 for a dissector to read.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rtp_test {

// Big-endian (network order) writers.
inline void put16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}
inline void put32(std::vector<uint8_t>& v, uint32_t x)
{
    put16(v, x >> 16);
    put16(v, x & 0xffff);
}

// One RTP packet; a level element (id, one byte) when ext_id is non-zero.
inline std::vector<uint8_t> build_rtp(uint16_t seq, uint32_t ts, uint32_t ssrc, const std::vector<uint32_t>& csrcs,
                                      int ext_id, uint8_t level_byte, const std::vector<uint8_t>& payload,
                                      uint8_t pt = 8)
{
    std::vector<uint8_t> v;
    // Byte 0 sets version 2, the extension bit when an element is present, and the CSRC count. The
    // count must stay under 16 to fit its four-bit field.
    v.push_back(uint8_t(0x80 | (ext_id != 0 ? 0x10 : 0) | csrcs.size()));
    v.push_back(pt);
    put16(v, seq);
    put32(v, ts);
    put32(v, ssrc);
    for (uint32_t c : csrcs)
        put32(v, c);
    if (ext_id != 0) {
        // 0xBEDE marks the one-byte-header extension form (RFC 8285), and the length that follows
        // is one 32-bit word.
        put16(v, 0xBEDE);
        put16(v, 1);
        // The ID sits in the high nibble. The element is one level byte, and two zero bytes pad it
        // to the word.
        v.push_back(uint8_t(ext_id << 4));   // length field 0 = one byte
        v.push_back(level_byte);
        v.push_back(0);
        v.push_back(0);
    }
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

// Reads little-endian, so only captures written on little-endian hosts are accepted by the magic
// check.
inline uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// UDP payloads of a capture (Ethernet, Linux cooked or raw IPv4 frames).
inline std::vector<std::vector<uint8_t>> read_pcap_udp_payloads(const std::string& path)
{
    std::vector<std::vector<uint8_t>> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    std::vector<uint8_t> all;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        all.insert(all.end(), buf, buf + n);
    fclose(f);
    // The global header is 24 bytes, and the link type is at offset 20.
    if (all.size() < 24 || le32(all.data()) != 0xa1b2c3d4u)
        return out;
    const uint32_t link = le32(all.data() + 20);
    size_t pos = 24;
    // Each record has a 16-byte header whose captured length is at offset 8. A truncated last
    // record stops the scan.
    while (pos + 16 <= all.size()) {
        const uint32_t caplen = le32(all.data() + pos + 8);
        pos += 16;
        if (pos + caplen > all.size())
            break;
        const uint8_t* p = all.data() + pos;
        // Ethernet (1) has 14 header bytes, Linux cooked (113) has 16, and anything else is taken
        // as raw IPv4 at offset 0.
        size_t off = link == 1 ? 14 : link == 113 ? 16 : 0;
        // An 802.1Q tag (0x8100) adds 4 bytes before the IPv4 header.
        if (link == 1 && caplen >= 18 && p[12] == 0x81 && p[13] == 0x00)
            off += 4;
        // Needs room for a minimal IPv4 header plus UDP (20 + 8), a version of 4, and protocol 17
        // (UDP).
        if (off + 28 <= caplen && (p[off] >> 4) == 4 && p[off + 9] == 17) {
            // The IHL field counts 32-bit words, so IPv4 options are skipped.
            const size_t ihl = size_t(p[off] & 0x0f) * 4;
            const size_t udp = off + ihl;
            if (udp + 8 <= caplen)
                out.emplace_back(p + udp + 8, p + caplen);
        }
        pos += caplen;
    }
    return out;
}

// Writes each packet as an Ethernet/IPv4/UDP frame from 127.0.0.1:5002 to 127.0.0.1:port.
inline bool write_pcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets, uint16_t port)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    // Fields are written in host byte order. Readers detect the order from the magic.
    auto w32 = [&](uint32_t x) { fwrite(&x, 4, 1, f); };
    auto w16 = [&](uint16_t x) { fwrite(&x, 2, 1, f); };
    w32(0xa1b2c3d4u);
    // Version 2.4, zero time zone and accuracy, a 65535 snap length, and link type 1 (Ethernet).
    w16(2);
    w16(4);
    w32(0);
    w32(0);
    w32(65535);
    w32(1);
    uint32_t t = 0;
    for (const auto& rtp : packets) {
        // Twelve zero bytes serve as both MAC addresses, followed by EtherType IPv4.
        std::vector<uint8_t> fr(12, 0);
        put16(fr, 0x0800);
        const uint32_t ip_len = uint32_t(20 + 8 + rtp.size());
        // The IPv4 header has no options, the don't-fragment flag, TTL 64 and protocol UDP. Its
        // checksum field is zero until filled in below.
        std::vector<uint8_t> ip = {0x45, 0, uint8_t(ip_len >> 8), uint8_t(ip_len), 0, 0, 0x40, 0, 64, 17, 0, 0,
                                   127, 0, 0, 1, 127, 0, 0, 1};
        // One's-complement header checksum: the 16-bit words are summed, the carries folded back
        // in, and the result inverted.
        uint32_t sum = 0;
        for (size_t i = 0; i < ip.size(); i += 2)
            sum += uint32_t(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        ip[10] = uint8_t(~sum >> 8);
        ip[11] = uint8_t(~sum);
        fr.insert(fr.end(), ip.begin(), ip.end());
        put16(fr, 5002);
        put16(fr, port);
        put16(fr, uint32_t(8 + rtp.size()));
        // A UDP checksum of zero means none under IPv4.
        put16(fr, 0);
        fr.insert(fr.end(), rtp.begin(), rtp.end());
        // t is in milliseconds and is split into seconds and microseconds. Each packet is 20 ms
        // after the last.
        w32(t / 1000);
        w32((t % 1000) * 1000);
        w32(uint32_t(fr.size()));
        w32(uint32_t(fr.size()));
        fwrite(fr.data(), 1, fr.size(), f);
        t += 20;
    }
    fclose(f);
    return true;
}

} // namespace rtp_test
