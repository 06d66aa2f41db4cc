// A crypto line with a fresh key, given to ffmpeg as its SRTP sender
// parameters, becomes the policy that unprotects what ffmpeg sends.
#include "common/session_description/media_description.h"
#include "common/session_description/sdes_crypto_text.h"

#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_random.h"

#include "srtp_init_once.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using CryptoLine = MediaDescription::CryptoLine;

// Owns the RTP and RTCP sockets of one bound pair and closes whichever are open when it leaves
// scope, even after a failed ASSERT.
struct UdpPair
{
    int rtp = -1;
    int rtcp = -1;
    uint16_t port = 0;

    ~UdpPair()
    {
        if (rtp >= 0)
            close(rtp);
        if (rtcp >= 0)
            close(rtcp);
    }
};

int bindLoopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // A 1 MiB receive buffer matters because packets are read only after ffmpeg has exited, so the
    // whole stream must queue in the socket; the setsockopt result is not checked.
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return fd;
}

// An even RTP port with the RTCP port above it, both free.
bool openPair(UdpPair* pair)
{
    // Tries up to 50 times: each try takes a port from the kernel and keeps it only if it is even
    // and port + 1 also binds, otherwise that socket is closed and another try is made.
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        int fd = bindLoopback(0);
        if (fd < 0)
            return false;
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        uint16_t port = ntohs(address.sin_port);
        // port < 65535 keeps port + 1 within range.
        int rtcp = (port % 2 == 0 && port < 65535) ? bindLoopback(static_cast<uint16_t>(port + 1)) : -1;
        if (rtcp >= 0)
        {
            pair->rtp = fd;
            pair->rtcp = rtcp;
            pair->port = port;
            return true;
        }
        close(fd);
    }
    return false;
}

// Reads datagrams until none arrives for 200 ms or recv fails, keeping each at its received length
// of at most 2048 bytes.
std::vector<std::vector<uint8_t>> drain(int fd)
{
    std::vector<std::vector<uint8_t>> packets;
    for (;;)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            break;
        std::vector<uint8_t> packet(2048);
        ssize_t n = recv(fd, packet.data(), packet.size(), 0);
        if (n <= 0)
            break;
        packet.resize(static_cast<size_t>(n));
        packets.push_back(packet);
    }
    return packets;
}
}  // namespace

TEST(SrtpWithFfmpeg, FreshKeyUnprotectsWhatFfmpegSends)
{
    ASSERT_TRUE(srtpInitOnce());
    CryptoLine line;
    MediaDescription::initCryptoLine(&line);
    line.tag = 1;
    line.profile = srtp_profile_aes128_cm_sha1_80;
    // Random key and salt for this run, sized by the profile.
    ZqRandom::generateBytes(line.keySalt, line.getKeySaltLength());

    char text[256];
    TextBuffer<char> out(text, sizeof(text));
    ASSERT_TRUE(sdes_crypto_write(&out, &line, MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE, false));
    std::string written(text, out.getUsed());
    // The key is everything after the 7 characters of "inline:", and 40 base64 characters encode
    // the 30 bytes of a 16-byte key and a 14-byte salt.
    std::string key = written.substr(written.find("inline:") + 7);
    ASSERT_EQ(key.size(), 40u);
    ASSERT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);

    UdpPair pair;
    ASSERT_TRUE(openPair(&pair));
    // timeout 30 bounds the run; ffmpeg sends 0.3 s of mu-law tone to the RTP port and prints its
    // SDP on stdout, which popen reads.
    std::string command = "timeout 30 ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
                          "sine=frequency=1000:duration=0.3 -c:a pcm_mulaw -ar 8000 -ac 1 -f rtp "
                          "-srtp_out_suite AES_CM_128_HMAC_SHA1_80 -srtp_out_params " + key +
                          " srtp://127.0.0.1:" + std::to_string(pair.port) + " 2>/dev/null";
    FILE* ffmpeg = popen(command.c_str(), "r");
    ASSERT_NE(ffmpeg, nullptr);
    std::string sdp;
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), ffmpeg)) > 0)
        sdp.append(buffer, n);
    // pclose returns 0 only if the command exited normally with status 0.
    ASSERT_EQ(pclose(ffmpeg), 0);

    // ffmpeg announces the same line in its SDP.
    size_t at = sdp.find("a=crypto:");
    ASSERT_NE(at, std::string::npos) << sdp;
    size_t end = sdp.find_first_of("\r\n", at);
    // Adding 9 skips "a=crypto:"; the rest of the line is parsed and must equal the line that was
    // written.
    std::string value = sdp.substr(at + 9, end - at - 9);
    CryptoLine announced;
    SdesCryptoTextResult result;
    ASSERT_TRUE(sdes_crypto_parse(&announced, nullptr, value.data(), value.size(), &result)) << result.message;
    EXPECT_TRUE(MediaDescription::cryptoLinesEqual(&line, &announced));

    // The datagrams have waited in the socket buffers until now.
    std::vector<std::vector<uint8_t>> packets = drain(pair.rtp);
    std::vector<std::vector<uint8_t>> reports = drain(pair.rtcp);
    ASSERT_GE(packets.size(), 3u);

    // ssrc_any_inbound accepts whatever SSRC ffmpeg chose.
    srtp_policy_t* policy = line.createPolicy(ssrc_any_inbound, nullptr);
    ASSERT_NE(policy, nullptr);
    srtp_t session = nullptr;
    ASSERT_EQ(srtp_create(&session, policy), srtp_err_status_ok);

    // One flipped byte of the last packet fails authentication...
    std::vector<uint8_t> tampered = packets.back();
    // Flipping one bit in the middle of a copy leaves the original packets intact for the loop
    // below.
    tampered[tampered.size() / 2] ^= 0x20;
    int tamperedLength = static_cast<int>(tampered.size());
    EXPECT_EQ(srtp_unprotect(session, tampered.data(), &tamperedLength), srtp_err_status_auth_fail);

    // ...while every packet as sent is authentic PCMU.
    for (std::vector<uint8_t>& packet : packets)
    {
        int length = static_cast<int>(packet.size());
        srtp_err_status_t status = srtp_unprotect(session, packet.data(), &length);
        ASSERT_EQ(status, srtp_err_status_ok) << CryptoLine::srtp_error(status);
        // Unprotecting strips the 10-byte authentication tag of the _80 profile; the header then
        // shows RTP version 2 and payload type 0, PCMU.
        ASSERT_EQ(length, static_cast<int>(packet.size()) - 10);
        EXPECT_EQ(packet[0] >> 6, 2);
        EXPECT_EQ(packet[1] & 0x7F, 0);
    }
    for (std::vector<uint8_t>& report : reports)
    {
        int length = static_cast<int>(report.size());
        EXPECT_EQ(srtp_unprotect_rtcp(session, report.data(), &length), srtp_err_status_ok);
        EXPECT_EQ(report[1], 200);  // a sender report
    }
    srtp_dealloc(session);
    // The session is released first, then the policy made by createPolicy.
    CryptoLine::releasePolicy(policy);
}
