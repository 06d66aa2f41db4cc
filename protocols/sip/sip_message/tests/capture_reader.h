/*
 * Extracts SIP message texts from a capture file for the tests. readSipMessages walks the packet
 * records and strips the link and IP headers. UDP payloads are appended directly. TCP payloads go
 * into one stream per direction, keyed by raw source address and port and destination address and
 * port, and a next-expected sequence number per flow lets repeated bytes be dropped.
 * completeMessageLength decides where a buffered message ends, so a TCP message is emitted when
 * its last byte arrives.
 */
#pragma once
// Reads the SIP messages out of a classic pcap file taken on the loopback
// interface: UDP datagrams as they stand, TCP payloads joined per direction
// and cut at each message's end (headers plus Content-Length), in the order
// in which each message completes.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cmake/zq_test_file.h"

namespace capture
{

// Reads a 16-bit value stored most significant byte first, as TCP ports are, whatever the host's
// byte order.
inline uint16_t be16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Reads a 32-bit value most significant byte first; each byte is widened to unsigned before
// shifting, so a top byte of 128 or more is not shifted into the sign of an int.
inline uint32_t be32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Length of the first complete message in `buffer`, 0 when more is needed.
inline size_t completeMessageLength(const std::string& buffer)
{
    // Without the blank line that ends the headers the length is unknown, so the caller has to
    // wait for more data.
    const size_t headerEnd = buffer.find("\r\n\r\n");
    if (headerEnd == std::string::npos)
        return 0;
    size_t contentLength = 0;
    size_t line = 0;
    // Each header line before the blank line is checked case-insensitively; the last
    // Content-Length or compact l: seen wins, and none means no body.
    while (line < headerEnd)
    {
        const size_t next = buffer.find("\r\n", line);
        std::string header = buffer.substr(line, next - line);
        std::string lower = header;
        for (char& c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (lower.rfind("content-length:", 0) == 0 || lower.rfind("l:", 0) == 0)
            contentLength = std::stoul(header.substr(header.find(':') + 1));
        line = next + 2;
    }
    // Example: headers ending at index 100 with a length of 5 give 100 + 4 + 5 = 109; a 108-byte
    // buffer returns 0, while a 120-byte one returns 109 and leaves 11 bytes for the next message.
    const size_t total = headerEnd + 4 + contentLength;
    return buffer.size() >= total ? total : 0;
}

inline std::vector<std::string> readSipMessages(const std::string& path)
{
    std::string file = zq_test_read_file<std::string>(path);
    std::vector<std::string> messages;
    // Files shorter than the 24-byte global header, or not starting with the expected magic, yield
    // no messages.
    if (file.size() < 24 || memcmp(file.data(), "\xd4\xc3\xb2\xa1", 4) != 0)
        return messages;
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    uint32_t linkType;
    memcpy(&linkType, bytes + 20, 4);
    using Flow = std::tuple<std::string, uint16_t, std::string, uint16_t>;
    std::map<Flow, std::string> streams;
    std::map<Flow, uint32_t> nextSequence;
    size_t offset = 24;
    // Each record has a 16-byte header whose bytes 8 to 11 hold the captured length. The offset
    // moves on before the frame is used, so skipped frames still advance, and a record running
    // past the end stops the walk.
    while (offset + 16 <= file.size())
    {
        uint32_t captured;
        memcpy(&captured, bytes + offset + 8, 4);
        const unsigned char* frame = bytes + offset + 16;
        offset += 16 + captured;
        if (offset > file.size())
            break;
        size_t linkHeader = linkType == 1 ? 14 : 4; // Ethernet, or BSD loopback
        if (captured < linkHeader + 20)
            continue;
        const unsigned char* ip = frame + linkHeader;
        size_t ipLength;
        uint8_t protocol;
        std::string source, destination;
        // The version nibble picks the layout: IPv4 states its header length in 32-bit words, and
        // anything else is read as IPv6 with a fixed 40-byte header.
        if ((ip[0] >> 4) == 4)
        {
            ipLength = (ip[0] & 0x0F) * 4u;
            protocol = ip[9];
            source.assign(reinterpret_cast<const char*>(ip + 12), 4);
            destination.assign(reinterpret_cast<const char*>(ip + 16), 4);
        }
        else
        {
            ipLength = 40;
            protocol = ip[6];
            source.assign(reinterpret_cast<const char*>(ip + 8), 16);
            destination.assign(reinterpret_cast<const char*>(ip + 24), 16);
        }
        const unsigned char* transport = ip + ipLength;
        const unsigned char* end = frame + captured;
        // UDP (17): everything after the 8-byte UDP header is one message, kept as captured.
        if (protocol == 17)
        {
            messages.emplace_back(reinterpret_cast<const char*>(transport + 8), end - transport - 8);
            continue;
        }
        if (protocol != 6)
            continue;
        const Flow flow{source, be16(transport), destination, be16(transport + 2)};
        const uint32_t sequence = be32(transport + 4);
        // The data offset is in 32-bit words in the high nibble of byte 12; a segment without
        // payload only matters when it is a SYN.
        const size_t dataOffset = (transport[12] >> 4) * 4u;
        const unsigned char* payload = transport + dataOffset;
        if (payload >= end)
        {
            if (transport[13] & 0x02) // SYN: the data starts one after it
                nextSequence[flow] = sequence + 1;
            continue;
        }
        size_t length = static_cast<size_t>(end - payload);
        auto expected = nextSequence.find(flow);
        if (expected != nextSequence.end())
        {
            // Wrap-safe distance back from the expected number. Example: expected 1000, a segment
            // at 990 with 30 bytes gives behind 10, so 10 bytes are cut and 20 appended; one at
            // 980 with 10 bytes gives behind 20 and is dropped.
            const int32_t behind = static_cast<int32_t>(expected->second - sequence);
            if (behind >= static_cast<int32_t>(length))
                continue; // a retransmission
            if (behind > 0)
            {
                payload += behind;
                length -= static_cast<size_t>(behind);
            }
        }
        // Counted from the segment's start over its whole payload, trimmed or not: 990 + 30 gives
        // 1020.
        nextSequence[flow] = sequence + static_cast<uint32_t>(end - (transport + dataOffset));
        std::string& stream = streams[flow];
        stream.append(reinterpret_cast<const char*>(payload), length);
        for (;;)
        {
            // Stray CRLFs are dropped so that completeMessageLength finds a start line first.
            while (stream.rfind("\r\n", 0) == 0)
                stream.erase(0, 2); // keep-alives between messages
            const size_t total = completeMessageLength(stream);
            if (!total)
                break;
            messages.push_back(stream.substr(0, total));
            stream.erase(0, total);
        }
    }
    return messages;
}

} // namespace capture
