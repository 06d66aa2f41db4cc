// The audio encoder object between real peers, through the driver: ffmpeg's
// Speex tone over RTP into an audio decoder object, its audio into the
// encoder object, whose RTP the driver sends to a loopback port. The
// packets are then decoded by GStreamer (Speex, also after SRTP removed by
// pylibsrtp), by ffmpeg as LOAS (AAC LATM) or by a second decoder object
// (AAC-LC), and telephone events are read by tshark and, in-band, by
// multimon-ng. The tone is judged against the decoder object's reports: a
// decoder starved as the stream starts trims it and joins late, and what it
// then gives the encoder turns into noise.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>

#include "media/media_common/rtp/tests/rtp_stream_peers.h"
#include "media/media_framework/audio_encoder/tests/mf_audio_encoder_fixture.h"

namespace mf_audio_encoder_test {
namespace {

bool have_peers()
{
    return have_program("ffmpeg") && have_program("gst-launch-1.0");
}

std::string write_script(const std::string& name, const std::string& body)
{
    const std::string path = scratch() + "/" + name;
    std::ofstream(path) << body;
    return path;
}

// A WAV file's length and peak frequency over its middle half (numpy's
// FFT); the longest stretch of 20 ms blocks at the level of ffmpeg's sine (an
// eighth of full scale); and the longest stretch of blocks that hold a steady
// tone (each block's peak within 10 Hz of the one before, at a quarter of the
// sine's level or more) with the peak frequency over it.
struct tone
{
    double peak_hz = 0;
    double seconds = 0;
    double level_seconds = 0;
    double steady_seconds = 0;
    double steady_hz = 0;
};

std::ostream& operator<<(std::ostream& o, const tone& t)
{
    return o << "peak " << t.peak_hz << " Hz over " << t.seconds << " s; " << t.level_seconds
             << " s at the tone's level; " << t.steady_seconds << " s of a steady tone at " << t.steady_hz << " Hz";
}

tone tone_of(const std::string& wav)
{
    const std::string script = write_script("peak.py", R"(import sys, wave, numpy
w = wave.open(sys.argv[1])
rate, n = w.getframerate(), w.getnframes()
s = numpy.frombuffer(w.readframes(n), dtype=numpy.int16).astype(float)
if w.getnchannels() > 1:
    s = s[::w.getnchannels()]
def peak(x):
    if len(x) < 2:
        return 0.0
    size = max(len(x), 4 * rate)  # padded: quarter-hertz bins for short stretches
    return numpy.argmax(numpy.abs(numpy.fft.rfft(x * numpy.hanning(len(x)), size))) * rate / size
level = 32768 / 8 / numpy.sqrt(2)
block = rate // 50
level_run = level_best = 0
steady_run = steady_best = steady_from = 0
last = -1.0
for b in range(len(s) // block):
    x = s[b * block:(b + 1) * block]
    rms = numpy.sqrt(numpy.mean(x ** 2))
    level_run = level_run + 1 if 0.8 * level <= rms <= 1.25 * level else 0
    level_best = max(level_best, level_run)
    f = peak(x) if rms >= 0.25 * level else -1.0
    steady_run = 0 if f < 0 else steady_run + 1 if last >= 0 and abs(f - last) <= 10 else 1
    last = f
    if steady_run > steady_best:
        steady_best, steady_from = steady_run, b + 1 - steady_run
mid = s[len(s) // 4: 3 * len(s) // 4]
print(peak(mid), len(s) / rate, level_best * block / rate, steady_best * block / rate,
      peak(s[steady_from * block:(steady_from + steady_best) * block]))
)");
    tone t;
    const std::string out = output_of("/usr/bin/python3 " + script + " " + wav);
    if (sscanf(out.c_str(), "%lf %lf %lf %lf %lf", &t.peak_hz, &t.seconds, &t.level_seconds, &t.steady_seconds,
               &t.steady_hz) != 5)
        return {};
    return t;
}

// What the decoder object made of ffmpeg's stream, from its reports.
// FramesDecoded and PacketsReceived count per report; the concealments, late
// skips and timestamp resets count from the start. A packet received but
// neither decoded nor skipped as late was trimmed: while the decoder has run
// at most ten times it cuts a backlog of more than five packets back, which
// a machine that starves it as the stream starts builds up.
struct decoder_account
{
    long long received = 0, trimmed = 0, late = 0, gaps = 0, requested = 0, resets = 0;

    // Speex cannot take a decoder state that differs from ffmpeg's encoder's
    // on this pure tone: after a trim (the decoder joins late), a concealment
    // in a gap, a late skip or a timestamp reset its output builds up into
    // full-scale noise within a second, and the encoder carries that noise.
    bool whole() const { return trimmed == 0 && late == 0 && gaps == 0 && resets == 0; }

    // The audio the decoder kept of ffmpeg's 20 ms packets; the encoder's
    // packets cover most of it.
    double kept_seconds() const { return 0.020 * double(received - std::max(0ll, trimmed)); }
};

std::ostream& operator<<(std::ostream& o, const decoder_account& a)
{
    return o << "decoder: " << a.received << " packets in, " << a.trimmed << " trimmed, " << a.late << " late, "
             << a.gaps << " concealed in gaps, " << a.requested << " on request, " << a.resets
             << " timestamp resets";
}

decoder_account account_of(mf_object_handle_t decoder)
{
    decoder_account a;
    for (const std::string& r : reports(decoder, "DecoderReport")) {
        auto count = [&](const char* key) { return std::max(0ll, report_value(r, key)); };
        const long long frames = count("FramesDecoded"), received = count("PacketsReceived");
        const long long requested = count("ConcealedAudioRequest"), gaps = count("ConcealedAudioGap");
        const long long late = count("PacketsSkippedLate");
        a.trimmed += received - (frames - (requested - a.requested) - (gaps - a.gaps)) - (late - a.late);
        a.received += received;
        a.requested = requested;
        a.gaps = gaps;
        a.late = late;
        a.resets = count("ExpectedTSReset");
    }
    return a;
}

// The encoder carried the tone. When the decoder objects decoded their
// streams whole, it is steady at its pitch for most of the file; else their
// noise may take over, but what reached the encoder before is still the tone
// at its pitch (a decoder that joins late still gives a few tenths of a
// second of it).
void expect_tone(const tone& t, bool whole, const std::string& account)
{
    EXPECT_GE(t.steady_seconds, whole ? 1.0 : 0.1) << t << "\n" << account;
    EXPECT_NEAR(t.steady_hz, 1000, 5) << t << "\n" << account;
    if (whole) {
        EXPECT_NEAR(t.peak_hz, 1000, 5) << t << "\n" << account;
    }
}

std::string text_of(const decoder_account& a)
{
    std::ostringstream o;
    o << a;
    return o.str();
}

// ffmpeg's Speex tone into a decoder object joined to an encoder object;
// the encoder's RTP is collected from the driver's sending.
struct speex_chain
{
    speex_chain(mf_object_handle_t decoder_handle, mf_object_handle_t encoder_handle)
        : decoder(decoder_handle, "audio_decoder"), encoder(encoder_handle, "audio_encoder")
    {
        in_port = driver()->listen(decoder.handle);
        send(decoder.handle, "configure speex_wb\npayload_type 97", {}, "audio_decoder");
        driver()->connect(decoder.handle, encoder.handle);
        driver()->send_rtp_to(encoder.handle, sink.port);
    }

    // Streams the source for the given seconds and keeps every datagram the
    // encoder sends until a second passes without one.
    void stream(const std::string& source, int seconds)
    {
        Child ffmpeg("exec ffmpeg -nostdin -loglevel error -re -f lavfi -i " + source + " -t " +
                     std::to_string(seconds) + " -ar 16000 -c:a libspeex -payload_type 97 -f rtp rtp://127.0.0.1:" +
                     std::to_string(in_port) + " >/dev/null 2>&1");
        bool ended = false;
        for (;;) {
            std::vector<uint8_t> d = sink.receive(ended ? 1000 : 100);
            if (!d.empty()) {
                datagrams.push_back(std::move(d));
                continue;
            }
            if (ended)
                break;
            ended = !ffmpeg.running();
        }
        // A decoder report after the last packet, for account_of().
        const size_t at_end = reports(decoder.handle, "DecoderReport").size();
        EXPECT_TRUE(wait_until([&] { return reports(decoder.handle, "DecoderReport").size() > at_end; }));
    }

    scoped_object decoder;
    scoped_object encoder;
    Udp sink;
    uint16_t in_port = 0;
    std::vector<std::vector<uint8_t>> datagrams;
};

std::vector<std::vector<uint8_t>> with_payload_type(const std::vector<std::vector<uint8_t>>& in, int pt)
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& d : in)
        if (d.size() >= 12 && (d[1] & 0x7f) == pt)
            out.push_back(d);
    return out;
}

// The bytes waiting in the receive queue of the IPv4 UDP socket bound to a
// port and the datagrams it dropped, from /proc; -1 when there is none.
struct udp_queue
{
    long long waiting = -1;
    long long dropped = -1;
};

udp_queue udp_queue_of(uint16_t port)
{
    std::ifstream f("/proc/net/udp");
    std::string line;
    char want[8];
    snprintf(want, sizeof(want), ":%04X", port);
    while (std::getline(f, line)) {
        unsigned slot = 0, tx = 0, rx = 0;
        char local[64];
        if (sscanf(line.c_str(), " %u: %63s %*s %*x %x:%x", &slot, local, &tx, &rx) != 4 ||
            std::string(local).find(want) == std::string::npos)
            continue;
        const size_t last = line.find_last_not_of(" \t");
        const size_t from = line.find_last_of(" \t", last);
        return {rx, atoll(line.c_str() + from + 1)};
    }
    return {};
}

// GStreamer decodes Speex RTP sent to it into a WAV file. The packets go no
// faster than it reads them (a loaded machine can leave it unscheduled for
// longer than its socket's buffer lasts), and it is stopped once it has
// read them all; false when it did not start or its socket dropped one.
bool gstreamer_speex_to_wav(const std::vector<std::vector<uint8_t>>& packets, const std::string& wav)
{
    const uint16_t port = free_udp_port();
    Child gst("exec gst-launch-1.0 -q -e udpsrc port=" + std::to_string(port) +
              " caps=\"application/x-rtp,media=(string)audio,clock-rate=(int)16000,encoding-name=(string)SPEEX,"
              "payload=(int)97\" ! rtpspeexdepay ! speexdec ! wavenc ! filesink location=" +
              wav + " >/dev/null 2>&1");
    if (!wait_for([&] { return udp_port_bound(port); }, 30))
        return false;
    Udp out;
    for (const auto& p : packets) {
        if (!wait_for([&] { return udp_queue_of(port).waiting < 32768; }, 30))
            return false;
        out.send_to(port, p.data(), p.size());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const bool read = wait_for([&] { return udp_queue_of(port).waiting == 0; }, 30);
    const udp_queue q = udp_queue_of(port);
    // End of stream follows the last buffer through the pipeline.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gst.interrupt();
    gst.finish();
    EXPECT_TRUE(read && q.dropped == 0) << "GStreamer's socket: " << q.waiting << " bytes unread, " << q.dropped
                                        << " datagrams dropped";
    return read && q.dropped == 0;
}

TEST(AudioEncoderPeer, SpeexToGstreamer)
{
    if (!have_peers())
        GTEST_SKIP() << "ffmpeg or gst-launch-1.0 missing";
    speex_chain chain(0xAE40, 0xAE41);
    send(chain.encoder.handle, "configure speex_wb\npayload_type 97");
    chain.stream("sine=frequency=1000:sample_rate=16000", 4);
    const auto packets = with_payload_type(chain.datagrams, 97);
    const decoder_account a = account_of(chain.decoder.handle);
    ASSERT_GT(double(packets.size()) * 0.020, 0.75 * a.kept_seconds()) << a;
    for (size_t i = 1; i < packets.size(); i++)
        ASSERT_EQ(uint16_t((packets[i][2] << 8 | packets[i][3]) - (packets[i - 1][2] << 8 | packets[i - 1][3])), 1u)
            << "packet " << i;

    const std::string wav = scratch() + "/speex.wav";
    ASSERT_TRUE(gstreamer_speex_to_wav(packets, wav));
    const tone t = tone_of(wav);
    EXPECT_NEAR(t.seconds, double(packets.size()) * 0.020, 0.1) << t;
    expect_tone(t, a.whole(), text_of(a));
    // A stream decoded whole is the tone at its level from its second packet
    // to its end.
    if (a.whole()) {
        EXPECT_GE(t.level_seconds, t.seconds - 0.2) << t << "\n" << a;
    }
    EXPECT_TRUE(errors(chain.encoder.handle).empty());
}

TEST(AudioEncoderPeer, SpeexOverSrtpToGstreamer)
{
    if (!have_peers())
        GTEST_SKIP() << "ffmpeg or gst-launch-1.0 missing";
    std::vector<uint8_t> key(30);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = uint8_t(0x51 + 3 * i);
    speex_chain chain(0xAE42, 0xAE43);
    send(chain.encoder.handle, "configure speex_wb\npayload_type 97");
    send(chain.encoder.handle, "srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", key);
    // A mistyped profile and too little key material change nothing.
    send(chain.encoder.handle, "srtp_configure\nprofile SRTP_AES_128_CM_SHA1_8", std::vector<uint8_t>(30, 1));
    send(chain.encoder.handle, "srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", std::vector<uint8_t>(12, 1));
    EXPECT_EQ(errors(chain.encoder.handle).size(), 2u);
    chain.stream("sine=frequency=1000:sample_rate=16000", 4);
    const auto packets = with_payload_type(chain.datagrams, 97);
    const decoder_account a = account_of(chain.decoder.handle);
    ASSERT_GT(double(packets.size()) * 0.020, 0.75 * a.kept_seconds()) << a;

    // pylibsrtp removes the protection: every packet authenticates with the key.
    const std::string in = scratch() + "/srtp.bin", out = scratch() + "/rtp.bin";
    {
        std::ofstream f(in, std::ios::binary);
        for (const auto& p : packets) {
            const uint8_t n[2] = {uint8_t(p.size() >> 8), uint8_t(p.size())};
            f.write(reinterpret_cast<const char*>(n), 2);
            f.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
        }
    }
    std::string key_hex;
    for (uint8_t b : key) {
        char h[3];
        snprintf(h, sizeof(h), "%02x", b);
        key_hex += h;
    }
    const std::string script = write_script("unprotect.py", R"(import sys
from pylibsrtp import Policy, Session
policy = Policy(key=bytes.fromhex(sys.argv[1]), ssrc_type=Policy.SSRC_ANY_INBOUND,
                srtp_profile=Policy.SRTP_PROFILE_AES128_CM_SHA1_80)
session = Session(policy=policy)
data = open(sys.argv[2], 'rb').read()
out = open(sys.argv[3], 'wb')
at = count = 0
while at < len(data):
    n = data[at] << 8 | data[at + 1]
    plain = session.unprotect(data[at + 2: at + 2 + n])
    out.write(bytes([len(plain) >> 8, len(plain) & 255]) + plain)
    at += 2 + n
    count += 1
print(count)
)");
    const std::string count = output_of("/usr/bin/python3 " + script + " " + key_hex + " " + in + " " + out);
    ASSERT_EQ(atoi(count.c_str()), int(packets.size())) << "some packets did not authenticate";

    std::vector<std::vector<uint8_t>> plain;
    const std::string bytes = read_file(out);
    for (size_t at = 0; at + 2 <= bytes.size();) {
        const size_t n = size_t(uint8_t(bytes[at])) << 8 | uint8_t(bytes[at + 1]);
        plain.emplace_back(bytes.begin() + long(at + 2), bytes.begin() + long(at + 2 + n));
        at += 2 + n;
    }
    ASSERT_EQ(plain.size(), packets.size());
    EXPECT_EQ(plain[0].size() + 10, packets[0].size()) << "an 80-bit tag per packet";
    const std::string wav = scratch() + "/speex_srtp.wav";
    ASSERT_TRUE(gstreamer_speex_to_wav(plain, wav));
    expect_tone(tone_of(wav), a.whole(), text_of(a));
    // The protected packets themselves do not decode to the tone.
    const std::string raw_wav = scratch() + "/speex_srtp_raw.wav";
    ASSERT_TRUE(gstreamer_speex_to_wav(packets, raw_wav));
    EXPECT_GT(fabs(tone_of(raw_wav).peak_hz - 1000), 5);
}

TEST(AudioEncoderPeer, AacLatmPayloadsDecodeAsLoas)
{
    if (!have_peers())
        GTEST_SKIP() << "ffmpeg or gst-launch-1.0 missing";
    speex_chain chain(0xAE44, 0xAE45);
    send(chain.encoder.handle, "configure aac_lc_latm32k\npayload_type 96");
    chain.stream("sine=frequency=1000:sample_rate=16000", 4);
    const auto packets = with_payload_type(chain.datagrams, 96);
    const decoder_account a = account_of(chain.decoder.handle);
    ASSERT_GT(double(packets.size()) * 0.032, 0.64 * a.kept_seconds()) << a;

    // Each payload is one AudioMuxElement with its configuration in band:
    // a LOAS header (sync word 0x2B7, 13-bit length) in front makes a stream.
    const std::string loas = scratch() + "/aac.loas";
    size_t written = 0;
    {
        std::ofstream f(loas, std::ios::binary);
        for (const auto& p : packets) {
            const size_t header = 12 + 4 * size_t(p[0] & 0x0f);
            if (p.size() <= header)
                continue;
            const size_t n = p.size() - header;
            ASSERT_LT(n, 8192u);
            const uint8_t h[3] = {0x56, uint8_t(0xe0 | (n >> 8)), uint8_t(n)};
            f.write(reinterpret_cast<const char*>(h), 3);
            f.write(reinterpret_cast<const char*>(p.data() + header), std::streamsize(n));
            written++;
        }
    }
    ASSERT_GT(double(written) * 0.032, 0.64 * a.kept_seconds()) << a;
    const std::string wav = scratch() + "/aac_latm.wav";
    ASSERT_TRUE(run("ffmpeg -nostdin -loglevel error -y -f loas -i " + loas + " " + wav));
    const tone t = tone_of(wav);
    EXPECT_NEAR(t.seconds, double(written) * 0.032, 0.2) << t;
    expect_tone(t, a.whole(), text_of(a));
}

TEST(AudioEncoderPeer, AacLcThroughASecondDecoderObject)
{
    if (!have_peers())
        GTEST_SKIP() << "ffmpeg or gst-launch-1.0 missing";
    speex_chain chain(0xAE46, 0xAE47);
    scoped_object second(0xAE48, "audio_decoder");
    send(second.handle, "configure aac_lc\npayload_type 96", {}, "audio_decoder");
    const uint16_t second_port = driver()->listen(second.handle);
    ASSERT_NE(second_port, 0);
    driver()->send_rtp_to(chain.encoder.handle, second_port);
    const std::string wav = scratch() + "/aac_lc_second.wav";
    ASSERT_TRUE(driver()->start_audio_pipe(0xAE49, wav));
    driver()->connect(second.handle, 0xAE49);
    send(chain.encoder.handle, "configure aac_lc\npayload_type 96");
    chain.stream("sine=frequency=1000:sample_rate=16000", 4);
    // The encoder's packets went to the second decoder, not to the chain's sink.
    EXPECT_TRUE(chain.datagrams.empty());
    size_t sent = 0;
    for (const mf_testing::data_entry& d : data_of(chain.encoder.handle, "RTP"))
        sent += d.tag == "RTP" ? 1 : 0;
    const decoder_account first = account_of(chain.decoder.handle);
    EXPECT_GT(double(sent) * 0.032, 0.64 * first.kept_seconds()) << first;
    EXPECT_EQ(driver()->finish_audio_pipe(0xAE49), 0);
    const tone t = tone_of(wav);
    // Both decoder objects start up under the stream (the second one behind
    // the encoder), and either may trim it.
    const decoder_account then = account_of(second.handle);
    expect_tone(t, first.whole() && then.whole(), text_of(first) + "\nsecond " + text_of(then));
    EXPECT_GT(t.seconds, 3.0) << t;
    EXPECT_TRUE(errors(second.handle).empty());
}

// The digits' events in order, each closed by packets with the end bit.
TEST(AudioEncoderPeer, Rfc2833EventsReadByTshark)
{
    if (!have_peers() || !have_program("tshark"))
        GTEST_SKIP() << "ffmpeg, gst-launch-1.0 or tshark missing";
    speex_chain chain(0xAE4A, 0xAE4B);
    send(chain.encoder.handle, "configure speex_wb\npayload_type 97\nrfc2833_payload_type 101");
    const std::string digits = "1234#";
    send(chain.encoder.handle, "dtmf_string\nmethod rfc2833", std::vector<uint8_t>(digits.begin(), digits.end()));
    chain.stream("anullsrc=r=16000:cl=mono", 4);
    const auto events = with_payload_type(chain.datagrams, 101);
    ASSERT_GT(events.size(), 10u);

    const std::string pcap = scratch() + "/events.pcap";
    {
        PcapWriter w(pcap);
        uint64_t t = 1000000;
        for (const auto& d : chain.datagrams)
            w.write(t += 20000, 40000, chain.sink.port, d.data(), d.size());
    }
    const std::string out = output_of("tshark -r " + pcap + " -d udp.port==" + std::to_string(chain.sink.port) +
                                      ",rtp -d rtp.pt==101,rtpevent -Y rtpevent"
                                      " -T fields -e rtpevent.event_id -e rtpevent.end_of_event 2>/dev/null");
    std::vector<int> order;
    std::vector<int> ended;
    for (const std::string& line : lines_of(out)) {
        int id = -1, end = -1;
        if (sscanf(line.c_str(), "%d %d", &id, &end) < 1)
            continue;
        if (order.empty() || order.back() != id)
            order.push_back(id);
        if (end == 1 && (ended.empty() || ended.back() != id))
            ended.push_back(id);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 11})) << out;
    EXPECT_EQ(ended, (std::vector<int>{1, 2, 3, 4, 11})) << out;
}

TEST(AudioEncoderPeer, InbandTonesReadByMultimon)
{
    if (!have_peers() || !have_program("multimon-ng") || !have_program("sox"))
        GTEST_SKIP() << "ffmpeg, gst-launch-1.0, sox or multimon-ng missing";
    speex_chain chain(0xAE4C, 0xAE4D);
    send(chain.encoder.handle, "configure speex_wb\npayload_type 97");
    const std::string digits = "1234#";
    send(chain.encoder.handle, "dtmf_string\nmethod inband", std::vector<uint8_t>(digits.begin(), digits.end()));
    chain.stream("anullsrc=r=16000:cl=mono", 4);
    const auto packets = with_payload_type(chain.datagrams, 97);
    const decoder_account a = account_of(chain.decoder.handle);
    ASSERT_GT(double(packets.size()) * 0.020, 0.75 * a.kept_seconds()) << a;
    const std::string wav = scratch() + "/inband.wav", raw = scratch() + "/inband.raw";
    ASSERT_TRUE(gstreamer_speex_to_wav(packets, wav));
    ASSERT_TRUE(run("sox " + wav + " -t raw -r 22050 -e signed -b 16 -c 1 " + raw));
    const std::string out = output_of("multimon-ng -q -a DTMF -t raw " + raw + " 2>/dev/null");
    std::string heard;
    for (const std::string& line : lines_of(out))
        if (line.rfind("DTMF: ", 0) == 0)
            heard += line.substr(6, 1);
    EXPECT_EQ(heard, digits) << out;
}

} // namespace
} // namespace mf_audio_encoder_test
