#pragma once
// Test helpers: a sender that keeps every message, hex text for the Python
// peer, a pcap file for tshark, a command runner and loopback UDP sockets.

#include "protocols/rtcp/rtcp_session.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zq_test_paths.h"

namespace rtcp_test
{

using Bytes = std::vector<uint8_t>;

// Appends b to a (resize and copy: GCC 12 misreads vector::insert of a
// possibly empty range at -O3 as out of bounds).
inline void appendBytes(std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    const size_t at = a.size();
    a.resize(at + b.size());
    if (!b.empty())
        std::memcpy(a.data() + at, b.data(), b.size());
}

struct CaptureSender : Rtcp::NetworkSender
{
    std::vector<Bytes> messages;
    bool answer = true;
    bool sendMessage(const uint8_t* data, size_t length) override
    {
        messages.emplace_back(data, data + length);
        return answer;
    }
};

inline std::string hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes)
    {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline Bytes unhex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find_first_of(" \n", at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Runs a shell command and returns its standard output; *status gets the exit status.
inline std::string run(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    const int rc = pclose(pipe);
    if (status != nullptr)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::string peerScript() { return std::string(ZQ_TEST_DATA_DIR) + "/rtcp_peer.py"; }

// Writes one IPv4/UDP datagram per message from 127.0.0.1:port+1000 to 127.0.0.1:port.
inline bool writePcap(const std::string& path, const std::vector<Bytes>& messages, uint16_t port)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const uint32_t global[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};  // LINKTYPE_RAW
    fwrite(global, 4, 6, f);
    uint32_t second = 1;
    for (const Bytes& m : messages)
    {
        const uint32_t total = uint32_t(28 + m.size());
        const uint32_t record[4] = {second++, 0, total, total};
        fwrite(record, 4, 4, f);
        uint8_t ip[20] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 64, 17, 0, 0,
                          127, 0, 0, 1, 127, 0, 0, 1};
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += uint32_t(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        ip[10] = uint8_t(~sum >> 8);
        ip[11] = uint8_t(~sum);
        const uint16_t udpLength = uint16_t(8 + m.size());
        const uint16_t source = uint16_t(port + 1000);
        const uint8_t udp[8] = {uint8_t(source >> 8), uint8_t(source), uint8_t(port >> 8), uint8_t(port),
                                uint8_t(udpLength >> 8), uint8_t(udpLength), 0, 0};
        fwrite(ip, 1, 20, f);
        fwrite(udp, 1, 8, f);
        fwrite(m.data(), 1, m.size(), f);
    }
    fclose(f);
    return true;
}

// A UDP socket bound to the loopback port (0: any); -1 when it cannot be.
inline int bindLoopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

inline uint16_t portOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace rtcp_test
