// The sender against outside receivers and analysers on loopback: ffmpeg
// decodes an SRTP stream from an SDP with a=crypto, GStreamer's srtpdec
// takes AES-GCM, the network analyser and aiortc read the headers, and the
// analyser reads TURN ChannelData framing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/text_utils/zq_text_encoders.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/rtp/tests/rtp_stream_peers.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"

namespace {

// Collects every datagram the sender hands to its output, so the tests can check sizes or replay
// the bytes to an outside program after all sending is done.
struct Captured
{
    std::vector<std::vector<uint8_t>> packets;  // prefix included
};

// Copies from p->data - used_prefix_bytes so that bytes placed in front of the RTP header, such as
// a TURN ChannelData header, are kept; returning RTP_OUTPUT_OK lets the sender carry on.
rtp_output_errorcode_t capture(void* user, rtp_packet_t* p)
{
    static_cast<Captured*>(user)->packets.emplace_back(p->data - p->used_prefix_bytes, p->data + p->length);
    return RTP_OUTPUT_OK;
}

struct TxPeer : ::testing::Test
{
    void SetUp() override
    {
        dir = scratch_dir();
        tx = rtp_tx_create(nullptr, "tx peer");
        rtp_tx_set_output_callback(tx, &captured, capture);
        pb = rtp_tx_get_packet_builder(tx);
        rtp_packet_builder_set_payload_type(pb, 8);
        rtp_packet_builder_set_is_audio(pb, true);
        rtp_tx_set_ssrc(tx, 0x0A0B0C0D);
        // Starting at 65530 makes the sequence number wrap after six packets, so the 60- and
        // 40-packet SRTP runs only decode fully if the receivers follow the rollover.
        rtp_packet_builder_set_sequence_number(pb, 65530);
        // The 30 bytes are an AES-128 key followed by a 14-byte salt, the master key form for
        // AES_CM_128_HMAC_SHA1_80; the same bytes go into the SDP a=crypto line.
        key.resize(30);
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = uint8_t(0x30 + i * 3);
    }
    void TearDown() override { rtp_tx_destroy(tx); }

    // count PCMA packets of 160 bytes, timestamps 160 apart.
    void send_audio(int count, bool marker_first = true)
    {
        for (int i = 0; i < count; ++i) {
            // Timestamps step by 160, which is 20 ms at the 8000 Hz PCMA clock.
            rtp_packet_builder_set_timestamp(pb, 1000u + uint32_t(i) * 160u, 0);
            uint8_t* d = rtp_packet_data(pb, 160);
            // Each byte depends on both packet and position, so the receiver's output can be
            // checked byte by byte; for example, packet 1, byte 1 is 0xD5 ^ 2.
            for (int k = 0; k < 160; ++k)
                d[k] = uint8_t(0xD5 ^ ((i + k) & 0x7F));
            rtp_packet_bytes_written(pb, 160);
            rtp_packet_end(pb, marker_first && i == 0, true, nullptr, 0);
        }
    }

    std::string dir;
    rtp_tx_t* tx = nullptr;
    rtp_packet_builder_t* pb = nullptr;
    Captured captured;
    std::vector<uint8_t> key;
};

TEST_F(TxPeer, FfmpegDecodesEverySrtpPacket)
{
    if (!have_program("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    rtp_tx_set_srtp(tx, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    const int count = 60;
    send_audio(count);
    ASSERT_EQ(captured.packets.size(), size_t(count));
    // 12-byte header, 160 payload bytes and the 10-byte (80-bit) authentication tag.
    EXPECT_EQ(captured.packets[0].size(), 12u + 160u + 10u);

    const uint16_t port = free_udp_port();
    const std::string sdp = dir + "/recv.sdp";
    FILE* f = fopen(sdp.c_str(), "w");
    // The inline value is the base64 of the same 30 key and salt bytes the sender uses, and the m=
    // line names the free port found above.
    fprintf(f, "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=recv\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=audio %u RTP/SAVP 8\r\na=rtpmap:8 PCMA/8000\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:%s\r\n",
            unsigned(port), writeBase64ByteArray(key.data(), key.size(), false).c_str());
    fclose(f);
    const std::string md5 = dir + "/recv.md5";
    // exec makes the shell replace itself with ffmpeg, so the child handle controls ffmpeg itself;
    // framemd5 writes one line per decoded frame.
    Child ffmpeg("exec ffmpeg -nostdin -loglevel error -y -protocol_whitelist file,udp,rtp -analyzeduration 200000 "
                 "-i " + sdp + " -f framemd5 " + md5 + " 2>" + dir + "/ffmpeg.log");
    // Packets sent before ffmpeg binds the port would be lost, so sending waits until the port is
    // taken.
    ASSERT_TRUE(wait_for([&] { return udp_port_bound(port); }, 30));
    Udp out;
    for (const auto& p : captured.packets) {
        out.send_to(port, p.data(), p.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // An RTCP BYE (version 2, one source, packet type 203, length one word) for the stream's SSRC,
    // sent to the RTCP port next to the RTP port so ffmpeg can see the stream end; if it is still
    // running after the wait, it is interrupted.
    const uint8_t bye[] = {0x81, 203, 0x00, 0x01, 0x0A, 0x0B, 0x0C, 0x0D};
    out.send_to(uint16_t(port + 1), bye, sizeof(bye));
    if (!wait_for([&] { return !ffmpeg.running(); }, 5))
        ffmpeg.interrupt();
    ffmpeg.finish();
    // One decoded frame of 160 samples per packet.
    const std::vector<std::string> frames = lines_of(read_file(md5));
    size_t decoded = 0;
    // Lines starting with '#' are the header; the field between the last two commas is the frame
    // size, just before the hash, and a 160-sample PCMA frame decodes to 320 bytes of 16-bit
    // samples.
    for (const std::string& l : frames)
        if (l[0] != '#' && l.substr(l.rfind(',', l.rfind(',') - 1) + 1, l.rfind(',') - l.rfind(',', l.rfind(',') - 1) - 1)
                                   .find("320") != std::string::npos)
            ++decoded;
    EXPECT_EQ(decoded, size_t(count)) << read_file(md5) << read_file(dir + "/ffmpeg.log");
}

TEST_F(TxPeer, SrtpdecTakesAesGcm)
{
    if (!have_program("gst-launch-1.0"))
        GTEST_SKIP() << "GStreamer missing";
    // 28 bytes: a 16-byte AES-128 key and a 12-byte salt, the key form for AES-128-GCM SRTP.
    std::vector<uint8_t> gcm_key(28);
    for (size_t i = 0; i < gcm_key.size(); ++i)
        gcm_key[i] = uint8_t(i * 5 + 1);
    rtp_tx_set_srtp(tx, 0, true, SRTP_AEAD_AES_128_GCM, gcm_key.data(), 28);
    const int count = 40;
    send_audio(count);
    ASSERT_EQ(captured.packets.size(), size_t(count));
    // GCM adds a 16-byte authentication tag instead of the 10-byte HMAC tag.
    EXPECT_EQ(captured.packets[0].size(), 12u + 160u + 16u);
    const uint16_t port = free_udp_port();
    const std::string raw = dir + "/gcm.raw";
    // The caps give srtpdec the key in hex and the SSRC set in SetUp written in decimal (168496141
    // is 0x0A0B0C0D); -e makes an interrupt end the pipeline with end of stream, so the file sink
    // writes out its data.
    Child gst("exec gst-launch-1.0 -q -e udpsrc address=127.0.0.1 port=" + std::to_string(port) +
              " caps=\"application/x-srtp,media=(string)audio,clock-rate=(int)8000,encoding-name=(string)PCMA,"
              "payload=(int)8,ssrc=(uint)168496141,srtp-key=(buffer)" + to_hex(gcm_key.data(), gcm_key.size()) +
              ",srtp-cipher=(string)aes-128-gcm,srtp-auth=(string)null,srtcp-cipher=(string)aes-128-gcm,"
              "srtcp-auth=(string)null,roc=(uint)0\" ! srtpdec ! rtppcmadepay ! filesink location=" + raw +
              " >" + dir + "/gst.log 2>&1");
    ASSERT_TRUE(wait_for([&] { return udp_port_bound(port); }, 30));
    Udp out;
    for (const auto& p : captured.packets) {
        out.send_to(port, p.data(), p.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Waits for all payload bytes to reach the file before stopping GStreamer; if the wait times
    // out, the size check below reports it with the log.
    wait_for([&] { return read_file(raw).size() >= size_t(count) * 160; }, 10);
    gst.interrupt();
    gst.finish();
    const std::string got = read_file(raw);
    ASSERT_EQ(got.size(), size_t(count) * 160) << read_file(dir + "/gst.log");
    // Byte 161 is byte 1 of the second packet: 0xD5 ^ ((1 + 1) & 0x7F).
    EXPECT_EQ(uint8_t(got[161]), uint8_t(0xD5 ^ 2));  // packet 1, byte 1
}

TEST_F(TxPeer, HeadersAsTheAnalyserAndAiortcReadThem)
{
    if (!have_program("tshark"))
        GTEST_SKIP() << "tshark missing";
    const uint32_t csrc[] = {0x11, 0x22};
    // Two CSRCs and a one-byte header extension with ID 3 let the analysers check those fields as
    // well.
    rtp_packet_builder_set_csrc(pb, 2, csrc);
    const uint8_t level[] = {0x7F};
    rtp_tx_configure_rfc5285_header_extension(tx, 3, level, 1);
    send_audio(4);
    const std::string cap = dir + "/headers.pcap";
    {
        // The braces end the writer's scope before tshark reads the file; packets are stamped 20
        // ms apart and sent from port 40000 to 40002, which tshark is told to decode as RTP.
        PcapWriter w(cap);
        for (size_t i = 0; i < captured.packets.size(); ++i)
            w.write(1000000 + i * 20000, 40000, 40002, captured.packets[i].data(), captured.packets[i].size());
    }
    const std::string fields = run_command("tshark -r " + cap + " -d udp.port==40002,rtp -T fields -E separator=/s "
                                           "-e rtp.seq -e rtp.timestamp -e rtp.marker -e rtp.csrc.item "
                                           "-e rtp.ext.rfc5285.id 2>/dev/null");
    // Sequence numbers count up from 65530, timestamps go up by 160 from 1000, only the first
    // packet has the marker, and every packet shows both CSRCs and extension ID 3.
    EXPECT_EQ(lines_of(fields), (std::vector<std::string>{"65530 1000 1 0x00000011,0x00000022 3",
                                                          "65531 1160 0 0x00000011,0x00000022 3",
                                                          "65532 1320 0 0x00000011,0x00000022 3",
                                                          "65533 1480 0 0x00000011,0x00000022 3"}))
        << fields;

    std::string hex;
    for (const auto& p : captured.packets)
        hex += to_hex(p.data(), p.size()) + " ";
    // aiortc parses each packet from its own hex argument; all four must parse, and the first must
    // show payload type 8, the SSRC, the CSRCs 0x11 and 0x22 in decimal, and the 160-byte payload.
    const std::string parsed = run_command(
        "/usr/bin/python3 -c \"import sys\nfrom aiortc.rtp import RtpPacket\nfor h in sys.argv[1:]:\n"
        " p = RtpPacket.parse(bytes.fromhex(h))\n"
        " print(p.sequence_number, p.timestamp, p.marker, p.payload_type, hex(p.ssrc), p.csrc, len(p.payload))\" " +
        hex + " 2>&1");
    EXPECT_EQ(lines_of(parsed)[0], "65530 1000 1 8 0xa0b0c0d [17, 34] 160") << parsed;
    EXPECT_EQ(lines_of(parsed).size(), 4u) << parsed;
}

TEST_F(TxPeer, TurnChannelDataAsTheAnalyserReadsIt)
{
    if (!have_program("tshark"))
        GTEST_SKIP() << "tshark missing";
    // 0x4001 is in the ChannelData channel range that starts at 0x4000, so each packet gets a
    // 4-byte channel number and length in front.
    rtp_tx_set_turn_channel_number(tx, 0x4001);
    send_audio(2);
    const std::string cap = dir + "/turn.pcap";
    {
        PcapWriter w(cap);
        for (size_t i = 0; i < captured.packets.size(); ++i)
            w.write(1000000 + i * 20000, 40000, 40004, captured.packets[i].data(), captured.packets[i].size());
    }
    const std::string fields = run_command("tshark -r " + cap + " -d udp.port==40004,stun -T fields "
                                           "-e stun.channel -e stun.length 2>/dev/null");
    // The length 172 counts only the RTP packet (12 header bytes plus 160 payload bytes), not the
    // 4-byte ChannelData header.
    EXPECT_EQ(lines_of(fields), (std::vector<std::string>{"0x4001\t172", "0x4001\t172"})) << fields;
}

} // namespace
