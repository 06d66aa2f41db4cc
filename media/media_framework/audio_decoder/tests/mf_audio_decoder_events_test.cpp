// Telephone events and loss masks through the object: the SIP load tester's
// RFC 2833 captures posted beside a Speex stream give one "DecoderRFC2833"
// report per press with the event the network analyser reads; dropped
// packets give "DecoderLossMask" reports once asked for.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "media/audio/audio_encoder/audio_codec.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"
#include "media/media_framework/audio_decoder/tests/mf_audio_decoder_fixture.h"

namespace mf_audio_decoder_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes rtp(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, const Bytes& payload)
{
    // A bare 12-byte header: version byte 0x80, then payload type, sequence, timestamp and SSRC in
    // network order, with the payload after it.
    Bytes p = {0x80, pt, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8),
               uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// A Speex wideband stream of a tone, one packet per 20 ms.
struct speex_stream
{
    // Finds the speex_wb codec info by name and creates an encoder for it, which the destructor
    // frees.
    speex_stream() : info(*mf_find_audio_codec("speex_wb")), encoder(speex_audio_encoder_fns.create(&info)) {}
    ~speex_stream() { speex_audio_encoder_fns.destroy(encoder); }
    Bytes next()
    {
        int16_t pcm[320];
        for (int i = 0; i < 320; i++)
            pcm[i] = int16_t(6000 * sin(2 * M_PI * 500 * (k * 320 + i) / 16000.0));
        uint8_t out[256];
        int used = 0, bytes = 0;
        speex_audio_encoder_fns.process(encoder, pcm, sizeof(pcm), &used, out, sizeof(out), &bytes);
        // Payload type 97 matches the configure both tests send, and 0x5BEE5 is the SSRC the
        // loss-mask report must name. The timestamp advances 320 per packet.
        const Bytes packet = rtp(97, uint16_t(1000 + k), uint32_t(k * 320), 0x5BEE5, Bytes(out, out + bytes));
        k++;
        return packet;
    }
    audio_codec_info_t info;
    void* encoder;
    int k = 0;
};

void post(object& d, const Bytes& packet)
{
    mf_data(kFramework, d.handle, packet.data(), uint32_t(packet.size()), true);
}

Bytes read_file(const std::string& path)
{
    Bytes d;
    FILE* f = fopen(path.c_str(), "rb");
    // A missing file gives an empty vector, which capture_packets turns into no packets, so that
    // press is skipped.
    if (f == nullptr)
        return d;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        d.insert(d.end(), buf, buf + n);
    fclose(f);
    return d;
}

// The RTP packets of a classic Ethernet/IPv4/UDP capture.
std::vector<Bytes> capture_packets(const Bytes& d)
{
    std::vector<Bytes> out;
    // Skips the 24-byte pcap file header. Each record has a 16-byte header whose little-endian
    // captured length sits at offset 8.
    for (size_t off = 24; off + 16 <= d.size();) {
        const uint32_t incl = uint32_t(d[off + 8] | d[off + 9] << 8 | d[off + 10] << 16 | d[off + 11] << 24);
        const uint8_t* frame = d.data() + off + 16;
        off += 16 + incl;
        // Strips 42 bytes of Ethernet, IPv4 and UDP headers, so a 214-byte record gives a 172-byte
        // RTP packet. Shorter or truncated records are dropped.
        if (incl > 42 && off <= d.size())
            out.emplace_back(frame + 42, frame + incl);
    }
    return out;
}

// The event codes tshark reads from the capture, one per press.
std::vector<int> tshark_events(const std::string& path)
{
    std::vector<int> events;
    FILE* f = popen(("tshark -r " + path + " -o rtp.heuristic_rtp:TRUE -T fields -e rtpevent.event_id 2>/dev/null").c_str(),
                    "r");
    if (f == nullptr)
        return events;
    char line[64];
    int last = -1;
    while (fgets(line, sizeof(line), f) != nullptr) {
        // tshark prints one line per packet, with an empty field where there is no event, so only
        // lines starting with a digit count.
        if (line[0] < '0' || line[0] > '9')
            continue;
        const int e = atoi(line);
        // One press spans several packets with the same event id, so runs collapse: 5 5 5 1 1
        // gives 5, 1.
        if (e != last)
            events.push_back(e);
        last = e;
    }
    pclose(f);
    return events;
}

TEST(AudioDecoderEvents, SipTesterCapturesBesideSpeex)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark missing";
    const char* names[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "star", "pound"};
    object d(0xAD20);
    d.send("configure speex_wb\npayload_type 97\nbit_rate 16000");
    // A second configure adds payload type 101 for telephone events beside Speex on 97.
    d.send("configure rfc2833\npayload_type 101");
    speex_stream speex;
    std::vector<int> expected;
    // Ten Speex packets (200 ms) start the stream before the first event.
    for (int i = 0; i < 10; i++)
        post(d, speex.next());
    int file_index = 0;
    for (const char* name : names) {
        const std::string path = std::string("/usr/share/sip-tester/dtmf_2833_") + name + ".pcap";
        const std::vector<Bytes> packets = capture_packets(read_file(path));
        if (packets.empty())
            continue;
        const std::vector<int> events = tshark_events(path);
        expected.insert(expected.end(), events.begin(), events.end());
        // Each capture starts its own timestamps and sequence numbers: moved
        // apart so that two presses never look like one.
        file_index++;
        for (Bytes p : packets) {
            const uint16_t seq = uint16_t((p[2] << 8 | p[3]) + file_index * 1000);
            // For example, file 2 adds 2000 to each sequence number and 800000 to each timestamp.
            const uint32_t ts = uint32_t(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]) + uint32_t(file_index) * 400000u;
            p[2] = uint8_t(seq >> 8);
            p[3] = uint8_t(seq);
            for (int b = 0; b < 4; b++)
                p[4 + b] = uint8_t(ts >> (24 - 8 * b));
            post(d, p);
            // Each event packet is followed by a Speex packet, so audio keeps flowing beside the
            // events.
            post(d, speex.next());
        }
        for (int i = 0; i < 5; i++)
            post(d, speex.next());
        ASSERT_TRUE(d.drained());
    }
    if (file_index == 0)
        GTEST_SKIP() << "no telephone-event captures installed";
    // Each capture must hold exactly one press, so expected and the reports line up one to one.
    ASSERT_EQ(expected.size(), size_t(file_index));
    ASSERT_TRUE(wait_until([&] { return reports_named(d.handle, "DecoderRFC2833").size() >= expected.size(); }, 10000));
    const std::vector<std::string> reports = reports_named(d.handle, "DecoderRFC2833");
    ASSERT_EQ(reports.size(), expected.size());
    for (size_t i = 0; i < reports.size(); i++) {
        EXPECT_EQ(report_value(reports[i], "Event"), expected[i]) << reports[i];
        EXPECT_GE(report_value(reports[i], "Duration"), 0);
        EXPECT_GE(report_value(reports[i], "Timestamp"), 0);
    }
}

TEST(AudioDecoderEvents, LossMaskOnlyOnceAsked)
{
    object d(0xAD21);
    d.send("configure speex_wb\npayload_type 97");
    speex_stream speex;
    auto run_with_gaps = [&] {
        for (int i = 0; i < 60; i++) {
            const Bytes p = speex.next();
            // Withholds packets i = 5, 15, ..., 55, giving six gaps per run.
            if (i % 10 != 5)
                post(d, p);
        }
        ASSERT_TRUE(d.drained());
    };
    run_with_gaps();
    // With gaps but before report_rtp_loss_mask, no DecoderLossMask report may appear.
    EXPECT_TRUE(reports_named(d.handle, "DecoderLossMask").empty());
    d.send("report_rtp_loss_mask\nenabled yes");
    // The Speex stream continues from sequence 1060, so the second run follows the first with no
    // jump.
    run_with_gaps();
    ASSERT_TRUE(wait_until([&] { return !reports_named(d.handle, "DecoderLossMask").empty(); }, 10000));
    const std::string r = reports_named(d.handle, "DecoderLossMask")[0];
    // The SSRC is expected as lowercase hex without leading zeros.
    EXPECT_NE(r.find("\nSsrc 5bee5\n"), std::string::npos) << r;
    EXPECT_NE(report_value(r, "Mask"), -1) << r;
}

} // namespace
} // namespace mf_audio_decoder_test
