/*
 * Tests the mixer's packet forwarding. Two RTP senders feed inputs 1 and 2 with the same payloads
 * but different audio-level bytes, and a sink on output 3 checks that only the louder sender's
 * packets come out, unchanged. Packets enter through rtp_output_send, each mixer_run on a
 * simulated tick moves them on, and the sink copies whatever its input callback receives. A second
 * test does the same for decoded audio, using the fixture's producers and consumers. Every
 * participant lives in an inner block so it disconnects before mixer_destroy.
 */
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/zq_media_log/zq_media_log.h"
#include "media/audio/audio_packet_fifo/tests/rtp_pcap_util.h"
#include "media/audio/mixer/tests/mixer_fixture.h"
#include "media/media_common/rtp/rtp_packet.h"

using namespace mixer_test;

namespace {

rtp_context_t* rtp()
{
    // Created on the first call and then shared by every Sender, so all packet copies use one
    // context.
    static rtp_context_t* context = rtp_init(nullptr, get_default_media_clock(), "mixer test", 0);
    return context;
}

// A participant's RTP sender: its side channel names the level element id 1.
struct Sender
{
    rtp_output out;
    rtp_sidechannel_data description{};
    uint32_t ssrc;
    uint32_t csrc;
    uint16_t seq = 100;
    std::vector<std::vector<uint8_t>> sent;
    Sender(mixer_t* m, int index, uint32_t s, uint32_t c) : ssrc(s), csrc(c)
    {
        rtp_output_init(&out);
        description.valid = true;
        description.audio_level_extension_id = 1;
        description.payload_type = 8;
        description.clock_rate = 8000;
        out.user_data = this;
        // The mixer pulls the stream description through this callback. The captureless lambda
        // gets its Sender back from user_data.
        out.sidechannel = [](void* u, rtp_sidechannel_data& d) { d = static_cast<Sender*>(u)->description; };
        rtp_connect(&out, mixer_get_rtp_input(m, index));
    }
    ~Sender()
    {
        rtp_disconnect(&out);
        rtp_output_destroy(&out);
    }
    void send(uint8_t level, const std::vector<uint8_t>& payload)
    {
        // Timestamps advance 160 per packet, one 20 ms frame at 8000 Hz, so the first packet (seq
        // 100) carries 16000. The exact bytes stay in sent so forwarded packets can be compared
        // byte for byte.
        sent.push_back(rtp_test::build_rtp(seq, uint32_t(seq) * 160, ssrc, {csrc}, 1, level, payload));
        seq++;
        rtp_packet_t* p = rtp_packet_create_copy(rtp(), sent.back().data(), int32_t(sent.back().size()), "t", true);
        rtp_output_send(&out, p);
        rtp_packet_destroy(p);
    }
};

// The far end of a cascade output: keeps the bytes of every packet.
struct Sink
{
    rtp_input in;
    std::vector<std::vector<uint8_t>> got;
    explicit Sink(rtp_output* from)
    {
        rtp_input_init(&in);
        in.user_data = this;
        in.packet = [](void* u, const rtp_packet* p) {
            static_cast<Sink*>(u)->got.emplace_back(p->data, p->data + p->length);
        };
        rtp_connect(from, &in);
        // Stored so the destructor disconnects the same output it connected to.
        source = from;
    }
    ~Sink()
    {
        rtp_disconnect(source);
        rtp_input_destroy(&in);
    }
    rtp_output* source;
};

std::string run_command(const std::string& command, int* status)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (p != nullptr && (n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    *status = p != nullptr ? pclose(p) : -1;
    return out;
}

TEST(MixerForwarding, LoudestPacketsReachTheCascadeByteForByte)
{
    const auto captured = rtp_test::read_pcap_udp_payloads("/usr/share/sip-tester/g711a.pcap");
    ASSERT_GT(captured.size(), 60u);
    mixer_t* m = mixer_create(nullptr, "fwd");
    mixer_set_enable_pelk_audio_forwarding(m, true);
    {
        Sender a(m, 1, 0x1111, 0xaaaa);
        Sender b(m, 2, 0x2222, 0xbbbb);
        Sink cascade(mixer_get_rtp_output(m, 3));
        // Hint for output 3 with the seventh flag set. From here on the test expects output 3 to
        // carry one input rather than a mix.
        mixer_set_usage_hint(m, false, 3, false, false, false, true, nullptr);
        for (int tick = 0; tick < 50; tick++) {
            const auto& c = captured[size_t(tick)];
            // Strips the 12-byte RTP fixed header plus 4 bytes per CSRC (the low four bits of the
            // first byte) to reuse the captured payload.
            std::vector<uint8_t> payload(c.begin() + 12 + 4 * (c[0] & 15), c.end());
            a.send(20, payload);   // -10.025
            b.send(40, payload);   // -20.025
            advance_ms(20);
            ASSERT_TRUE(mixer_run(m, false));
        }
        // Every packet of the loudest input, once each and unchanged.
        ASSERT_FALSE(cascade.got.empty());
        // Packets missing at the cascade must be the earliest ones. first counts how many of a's
        // packets were not forwarded, and the check below allows fewer than three.
        const size_t first = a.sent.size() - cascade.got.size();
        for (size_t i = 0; i < cascade.got.size(); i++)
            ASSERT_EQ(cascade.got[i], a.sent[first + i]) << i;
        EXPECT_LT(first, 3u);
        mixer_entry_t* e3 = mixer_find_entry(m, 3);
        // Entry 1, whose level byte is the smaller 20, is the one forwarded.
        EXPECT_EQ(e3->forward_source, mixer_find_entry(m, 1));
        EXPECT_NEAR(mixer_find_entry(m, 1)->level, -10.025f, 0.01);
        EXPECT_TRUE(e3->packet_fifo->get_sidechannel_data()->valid);

        // Dissected: SSRC, sequence numbers and the level element as sent.
        const std::string pcap = std::string(testing::TempDir()) + "/forwarded_" + std::to_string(getpid()) + ".pcap";
        ASSERT_TRUE(rtp_test::write_pcap(pcap, cascade.got, 5004));
        int status = 0;
        const std::string fields = run_command(
            "tshark -r " + pcap + " -o rtp.heuristic_rtp:FALSE -d udp.port==5004,rtp -T fields -e rtp.ssrc -e rtp.seq "
            "-e rtp.ext.rfc5285.data 2>/dev/null",
            &status);
        ASSERT_EQ(status, 0) << fields;
        std::istringstream lines(fields);
        std::string line;
        size_t n = 0;
        while (std::getline(lines, line) && n < cascade.got.size()) {
            const auto& sent = a.sent[first + n];
            // The RTP sequence number, bytes 2 and 3 in network order.
            const unsigned seq = unsigned(sent[2] << 8 | sent[3]);
            char expect[64];
            // tshark prints the SSRC as 0x00001111 and the one-byte level element 20 as hex 14.
            snprintf(expect, sizeof(expect), "0x00001111\t%u\t14", seq);
            EXPECT_EQ(line, expect) << n;
            n++;
        }
        EXPECT_EQ(n, cascade.got.size());
        // A further line would mean tshark found more packets than the sink kept.
        EXPECT_FALSE(std::getline(lines, line));
        std::remove(pcap.c_str());

        // 513 packets between two ticks: the oldest is dropped and logged, 512 go out.
        char* text = nullptr;
        size_t length = 0;
        FILE* log = open_memstream(&text, &length);
        zq_media_log_enable(6, 4);
        zq_media_log_set_printf(true, log);
        const size_t before = cascade.got.size();
        // Both senders send 513 packets before one tick, so each input receives more than it
        // keeps.
        for (int i = 0; i < 513; i++) {
            a.send(20, {1, 2, 3, 4});
            b.send(40, {1, 2, 3, 4});
        }
        advance_ms(20);
        ASSERT_TRUE(mixer_run(m, false));
        zq_media_log_set_printf(false, nullptr);
        fclose(log);
        EXPECT_NE(std::string(text).find("ERROR audio_packet_fifo input dropped packet as fifo full"),
                  std::string::npos);
        free(text);
        ASSERT_EQ(cascade.got.size() - before, 512u);
        for (size_t i = 0; i < 512; i++)
            ASSERT_EQ(cascade.got[before + i], a.sent[a.sent.size() - 512 + i]) << i;
    }
    mixer_destroy(m);
}

// A cascade audio output receives the loudest input's own frame with its CSRC.
TEST(MixerForwarding, CascadeAudioOutputCarriesOneSpeaker)
{
    mixer_t* m = mixer_create(nullptr, "cascade");
    {
        Producer a(m, 1, 16000, 500, 8000);
        a.csrc = 0x51;
        Producer b(m, 2, 16000, 700, 2000);
        b.csrc = 0x52;
        Consumer far(m, 3, 16000, AS_FLOAT);
        mixer_set_usage_hint(m, false, 3, false, false, false, true, nullptr);
        // 30 ticks of 10 ms, with a at amplitude 8000 and b at 2000, make a the loudest.
        for (int tick = 0; tick < 30; tick++) {
            a.send_ms(10);
            b.send_ms(10);
            advance_ms(10);
            ASSERT_TRUE(mixer_run(m, false));
        }
        ASSERT_FALSE(far.csrcs.empty());
        EXPECT_EQ(far.csrcs.back(), 0x51u);
        EXPECT_EQ(mixer_find_entry(m, 3)->forward_source, mixer_find_entry(m, 1));
        // Only a's tone: compare with a's own frame of the last tick.
        mixer_entry_t* ea = mixer_find_entry(m, 1);
        audioframe_t* fa = audioframe_convert(ea->frame, AS_FLOAT, nullptr);
        // Both sides run at 16000 Hz, so the last tick's output has as many samples as a's frame
        // and must equal it exactly.
        const std::vector<float> last(far.samples.end() - fa->num_samples, far.samples.end());
        EXPECT_EQ(last, std::vector<float>(audioframe_float(fa), audioframe_float(fa) + fa->num_samples));
        audioframe_destroy(fa);
    }
    mixer_destroy(m);
}

} // namespace
