// SRTCP with keys from crypto lines, both ways against pylibsrtp, ffmpeg's
// SRTCP sender reports, and the refusal of lines that cannot be used.
#include "protocols/rtcp/rtcp_bytes.h"
#include "protocols/rtcp/rtcp_session.h"
#include "rtcp_recording_handler.h"
#include "rtcp_test_support.h"

#include "common/session_description/sdes_crypto_text.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_random.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using Rtcp::RtcpSession;
using CryptoLine = MediaDescription::CryptoLine;
using namespace rtcp_test;

namespace
{

bool srtpReady()
{
    // srtp_init runs once, on the first call; the static keeps its result for every later test.
    static const bool ready = srtp_init() == srtp_err_status_ok;
    return ready;
}

// Base64 with '=' padding, three input bytes to four characters; a 2-byte tail fills 16 bits and
// gives three characters plus one '='.
std::string base64(const uint8_t* data, size_t length)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < length; i += 3)
    {
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < length)
            v |= uint32_t(data[i + 1]) << 8;
        if (i + 2 < length)
            v |= data[i + 2];
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < length ? table[(v >> 6) & 63] : '=';
        out += i + 2 < length ? table[v & 63] : '=';
    }
    return out;
}

// Tag 1, the given profile, and a random key and salt as long as the profile needs, so each test
// uses new keys.
CryptoLine freshLine(srtp_profile_t profile)
{
    CryptoLine line;
    MediaDescription::initCryptoLine(&line);
    line.tag = 1;
    line.profile = profile;
    ZqRandom::generateBytes(line.keySalt, line.getKeySaltLength());
    return line;
}

struct Suite
{
    const char* name;
    srtp_profile_t profile;
};

// The names go to the peer script and must match the profile beside them.
const Suite kSuites[] = {
    {"AES_CM_128_HMAC_SHA1_80", srtp_profile_aes128_cm_sha1_80},
    {"AES_CM_128_HMAC_SHA1_32", srtp_profile_aes128_cm_sha1_32},
    {"AEAD_AES_128_GCM", srtp_profile_aead_aes_128_gcm},
};

// Runs the peer script with a command, the suite name, the base64 key and salt, and each message
// in hex. Standard error is merged into the output, so a script failure shows up as a mismatch.
std::string peer(const std::string& command, const Suite& suite, const CryptoLine& line,
                 const std::vector<Bytes>& messages)
{
    std::string text = "/usr/bin/python3 " + peerScript() + " " + command + " " + suite.name + " " +
                       base64(line.keySalt, line.getKeySaltLength());
    for (const Bytes& m : messages)
    {
        text += ' ';
        text += hex(m);
    }
    text += " 2>&1";
    return run(text);
}

}  // namespace

TEST(RtcpSrtcp, SentMessagesUnprotectWithPylibsrtp)
{
    ASSERT_TRUE(srtpReady());
    for (const Suite& suite : kSuites)
    {
        CaptureSender plain;
        // The session without encryption produces the plaintext that the peer must recover.
        RtcpSession reference(&plain, nullptr);
        CaptureSender protectedSender;
        RtcpSession session(&protectedSender, nullptr);
        const CryptoLine line = freshLine(suite.profile);
        session.setTxEncryption(&line);
        EXPECT_FALSE(session.isTxRefused());
        for (RtcpSession* s : {&reference, &session})
        {
            s->setSsrc(0, 0x1000);
            s->requestPli(0x5555, 0);
            s->requestFir(0x5555, 1, 0);
        }
        ASSERT_EQ(protectedSender.messages.size(), 2u);
        // Protection appends the SRTCP trailer, so the protected message is longer.
        EXPECT_GT(protectedSender.messages[0].size(), plain.messages[0].size());
        const std::string out = peer("unprotect", suite, line, protectedSender.messages);
        // The peer prints the recovered messages in hex, separated by a space, with a newline at
        // the end.
        EXPECT_EQ(out, hex(plain.messages[0]) + " " + hex(plain.messages[1]) + "\n") << suite.name;
    }
}

TEST(RtcpSrtcp, ReceivedMessagesProtectedByPylibsrtp)
{
    ASSERT_TRUE(srtpReady());
    const std::vector<std::string> built = words(run("/usr/bin/python3 " + peerScript() + " build sr pli"));
    ASSERT_EQ(built.size(), 2u);
    for (const Suite& suite : kSuites)
    {
        CaptureSender sender;
        RecordingHandler handler;
        RtcpSession session(&sender, &handler);
        session.setSsrc(0, 0x88888888);
        session.addEncoder(7, 0);
        RtcpSession::DecoderState* decoder = session.addDecoder(9, 0);
        // The range covers only 0x11111111, the SSRC that the events below show for the SR.
        session.setDecoderRange(decoder, 0x11111111, 0x11111111);
        const CryptoLine line = freshLine(suite.profile);
        session.setRxEncryption(&line);
        const std::vector<std::string> protectedMessages =
            words(peer("protect", suite, line, {unhex(built[0]), unhex(built[1])}));
        ASSERT_EQ(protectedMessages.size(), 2u) << suite.name;
        Bytes sr = unhex(protectedMessages[0]);
        Bytes pli = unhex(protectedMessages[1]);

        // A changed byte fails authentication: counted, dropped, never parsed.
        Bytes tampered = sr;
        // Flips one bit inside the protected SR.
        tampered[10] ^= 1;
        // A failed check still returns true here, unlike the oversize message at the end.
        EXPECT_TRUE(session.handleRtcpMessage(tampered.data(), tampered.size(), 0));
        // So is the message in the clear, and one too short for a trailer.
        Bytes clear = unhex(built[1]);
        session.handleRtcpMessage(clear.data(), clear.size(), 0);
        session.handleRtcpMessage(clear.data(), 8, 0);
        EXPECT_EQ(handler.events, std::vector<std::string>{}) << suite.name;
        uint32_t auth = 0, replay = 0, crypto = 0;
        session.getFailureCounts(&auth, &replay, &crypto);
        EXPECT_EQ(auth + crypto, 2u) << suite.name;

        session.handleRtcpMessage(sr.data(), sr.size(), 0);
        session.handleRtcpMessage(pli.data(), pli.size(), 0);
        // The ids come from the session: decoder 9 receives the SR and encoder 7 the PLI. The SR
        // also fires the extension callback with zero bytes.
        EXPECT_EQ(handler.events, (std::vector<std::string>{"sr 9 11111111", "sr-ext 11111111 0", "pli 7"}))
            << suite.name;

        // The same message again is a replay.
        session.handleRtcpMessage(pli.data(), pli.size(), 0);
        session.getFailureCounts(nullptr, &replay, nullptr);
        EXPECT_EQ(replay, 1u);
        EXPECT_EQ(handler.events.size(), 3u);

        // Oversize messages do not fit the decryption buffer.
        Bytes big(1601, 0);
        EXPECT_FALSE(session.handleRtcpMessage(big.data(), big.size(), 0));
    }
}

TEST(RtcpSrtcp, UnusableLineRefusesTheDirection)
{
    ASSERT_TRUE(srtpReady());
    CaptureSender sender;
    RecordingHandler handler;
    RtcpSession session(&sender, &handler);
    session.setSsrc(0, 0x1000);
    session.addEncoder(7, 0);

    CryptoLine bad = freshLine(srtp_profile_aead_aes_128_gcm);
    bad.unencryptedSrtcp = true;  // AEAD cannot leave SRTCP unencrypted: no policy
    session.setTxEncryption(&bad);
    session.setRxEncryption(&bad);
    EXPECT_TRUE(session.isTxRefused());
    EXPECT_TRUE(session.isRxRefused());
    session.requestPli(1, 0);
    EXPECT_TRUE(sender.messages.empty()) << "nothing goes out in the clear";
    const Bytes pli = unhex(words(run("/usr/bin/python3 " + peerScript() + " build pli"))[0]);
    Bytes clear = pli;
    // Puts the session's own 0x1000 in the media SSRC field, so an accepted PLI reaches encoder 7.
    Rtcp::put32(&clear[8], 0x1000);
    session.handleRtcpMessage(clear.data(), clear.size(), 0);
    EXPECT_TRUE(handler.events.empty());

    // A usable line, or none, lifts the refusal.
    const CryptoLine good = freshLine(srtp_profile_aes128_cm_sha1_80);
    session.setTxEncryption(&good);
    EXPECT_FALSE(session.isTxRefused());
    session.requestPli(1, 0);
    EXPECT_EQ(sender.messages.size(), 1u);
    // Passing no line turns receive decryption off, so plain messages are parsed again.
    session.setRxEncryption(nullptr);
    EXPECT_FALSE(session.isRxRefused());
    session.handleRtcpMessage(clear.data(), clear.size(), 0);
    EXPECT_EQ(handler.events, std::vector<std::string>{"pli 7"});
}

TEST(RtcpSrtcp, EncryptionSwitchedOffByTheProcessFlag)
{
    ASSERT_TRUE(srtpReady());
    CaptureSender sender;
    RtcpSession session(&sender, nullptr);
    const CryptoLine line = freshLine(srtp_profile_aes128_cm_sha1_80);
    // The flag is read when the line is set: the session still sends in the clear after the flag
    // is cleared again.
    rtcp_encryption_disabled = 1;
    session.setTxEncryption(&line);
    rtcp_encryption_disabled = 0;
    session.requestPli(1, 0);
    ASSERT_EQ(sender.messages.size(), 1u);
    EXPECT_EQ(sender.messages[0].size(), 44u) << "RR, SDES and PLI in the clear, without a trailer";
}

// ffmpeg protects its sender reports with its own SRTP code; they arrive on
// the port above the RTP port and are parsed once decrypted.
TEST(RtcpSrtcp, FfmpegSenderReportsDecryptAndParse)
{
    ASSERT_TRUE(srtpReady());
    int rtp = -1, rtcp = -1;
    // Binds ports until one is even and the port above it is free, since the RTCP goes to the RTP
    // port plus one. An odd port or a taken neighbour closes the socket and tries again, up to 50
    // times.
    for (int attempt = 0; attempt < 50 && rtcp < 0; ++attempt)
    {
        rtp = bindLoopback(0);
        ASSERT_GE(rtp, 0);
        const uint16_t port = portOf(rtp);
        if (port % 2 == 0 && port < 65535)
            rtcp = bindLoopback(uint16_t(port + 1));
        if (rtcp < 0)
            close(rtp);
    }
    ASSERT_GE(rtcp, 0);
    const CryptoLine line = freshLine(srtp_profile_aes128_cm_sha1_80);
    const std::string key = base64(line.keySalt, line.getKeySaltLength());
    // Output is discarded; the 60 s timeout keeps a stuck ffmpeg from hanging the test.
    const std::string command = "timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i "
                                "sine=frequency=1000:duration=1 -c:a pcm_mulaw -ar 8000 -ac 1 -f rtp "
                                "-srtp_out_suite AES_CM_128_HMAC_SHA1_80 -srtp_out_params " + key +
                                " srtp://127.0.0.1:" + std::to_string(portOf(rtp)) + " >/dev/null 2>&1";
    int status = -1;
    // ffmpeg runs to completion first; its RTCP datagrams wait in the socket's receive buffer.
    run(command, &status);
    ASSERT_EQ(status, 0);

    CaptureSender sender;
    RecordingHandler handler;
    RtcpSession session(&sender, &handler);
    RtcpSession::DecoderState* decoder = session.addDecoder(4, 0);
    session.setDecoderRange(decoder, 0, 0xffffffff);
    session.setRxEncryption(&line);
    size_t received = 0;
    for (;;)
    {
        pollfd p{rtcp, POLLIN, 0};
        // Stops once no datagram arrives for 500 ms.
        if (poll(&p, 1, 500) <= 0)
            break;
        uint8_t buffer[2048];
        const ssize_t n = recv(rtcp, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        ++received;
        session.handleRtcpMessage(buffer, size_t(n), 0);
    }
    close(rtp);
    close(rtcp);
    ASSERT_GE(received, 1u);
    uint32_t auth = 0, replay = 0, crypto = 0;
    session.getFailureCounts(&auth, &replay, &crypto);
    EXPECT_EQ(auth + replay + crypto, 0u);
    // Each received datagram must have decrypted into exactly one sender report.
    ASSERT_EQ(handler.senderReports.size(), received);
    EXPECT_GT(handler.senderReports.back().ntpSeconds, 3900000000u);
}
