// The audio decoder object against ffmpeg on loopback: a Speex tone sent
// over SRTP is decoded through the framework for its consumer, with the
// decoder reports counting every frame; a wrong key decodes nothing.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/text_utils/zq_text_encoders.h"
#include "media/media_common/rtp/tests/rtp_stream_peers.h"
#include "media/media_framework/audio_decoder/tests/mf_audio_decoder_fixture.h"

namespace mf_audio_decoder_test {
namespace {

// Goertzel filter: returns the squared magnitude of the hz component over n samples starting at
// from, with no bounds check, so from + n must not pass s.size(). For 1000 Hz at a rate of 16000,
// k = 2cos(π/8) ≈ 1.848.
double goertzel_power(const std::vector<int16_t>& s, size_t from, size_t n, double hz, double rate)
{
    const double k = 2 * cos(2 * M_PI * hz / rate);
    double a = 0, b = 0;
    for (size_t i = 0; i < n; i++) {
        const double c = s[from + i] + k * a - b;
        b = a;
        a = c;
    }
    // Power from the last two filter states, a squared magnitude and so never negative.
    return a * a + b * b - k * a * b;
}

// The strongest frequency between lo and hi in 0.25 Hz steps.
double peak_frequency(const std::vector<int16_t>& s, size_t from, size_t n, double rate, double lo, double hi)
{
    // Starting below any possible power means the first frequency tried is taken; the strict
    // comparison keeps the lower frequency on a tie.
    double best = lo, best_power = -1;
    for (double f = lo; f <= hi; f += 0.25) {
        const double p = goertzel_power(s, from, n, f, rate);
        if (p > best_power) {
            best_power = p;
            best = f;
        }
    }
    return best;
}

// Runs ffmpeg's Speex tone over SRTP into the object; the packets it sent.
int stream_speex(object& d, const std::vector<uint8_t>& sender_key, int seconds)
{
    Udp in;
    // ffmpeg paces a 1000 Hz, 16 kHz sine in real time, encodes it as Speex with payload type 97,
    // and sends it over SRTP with the key in base64 to the loopback port.
    Child ffmpeg("exec ffmpeg -nostdin -loglevel error -re -f lavfi -i sine=frequency=1000:sample_rate=16000 -t " +
                 std::to_string(seconds) +
                 " -c:a libspeex -payload_type 97 -f rtp -srtp_out_suite AES_CM_128_HMAC_SHA1_80 -srtp_out_params " +
                 writeBase64ByteArray(sender_key.data(), sender_key.size(), false) + " srtp://127.0.0.1:" + std::to_string(in.port) + " >/dev/null 2>&1");
    int packets = 0;
    bool ended = false;
    for (;;) {
        // Waits 100 ms per datagram while ffmpeg runs, then 500 ms once it has exited, so late
        // packets are still taken.
        std::vector<uint8_t> datagram = in.receive(ended ? 500 : 100);
        if (datagram.empty()) {
            if (ended)
                break;
            // The exit is only checked after a quiet wait, and the loop ends after one more empty
            // wait.
            ended = !ffmpeg.running();
            continue;
        }
        // With the top bit masked, RTCP types 200 to 204 read as 72 to 76, so they are kept out of
        // the count and away from the decoder.
        if (datagram.size() >= 2 && (datagram[1] & 0x7F) >= 72 && (datagram[1] & 0x7F) <= 76)
            continue;  // RTCP
        packets++;
        mf_data(kFramework, d.handle, datagram.data(), uint32_t(datagram.size()), true);
    }
    return packets;
}

long long sum_of(const std::vector<std::string>& reports, const std::string& key)
{
    long long sum = 0;
    for (const std::string& r : reports)
        sum += std::max(0ll, report_value(r, key));
    return sum;
}

TEST(AudioDecoderPeer, FfmpegSpeexOverSrtp)
{
    if (!have_program("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    std::vector<uint8_t> key(30);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = uint8_t(0x31 + 5 * i);
    object::collector out;  // outlives the object it is joined to
    object d(0xAD10);
    d.join(&out);
    d.send("configure speex_wb\npayload_type 97\nbit_rate 16000");
    d.send("srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", key);
    // Neither a mistyped profile nor SRTP_NONE changes the keys or drops protection.
    d.send("srtp_configure\nprofile SRTP_AES_128_CM_SHA1_8", std::vector<uint8_t>(30, 0x55));
    d.send("srtp_configure\nprofile SRTP_NONE", std::vector<uint8_t>(30, 0x55));
    // A 12-byte block is shorter than the 30 bytes this profile takes, so it is refused and the
    // first key stays.
    d.send("srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", std::vector<uint8_t>(12, 0x55));

    // Ten seconds of 20 ms Speex packets makes the 500 packets and frames expected below.
    const int packets = stream_speex(d, key, 10);
    ASSERT_TRUE(d.drained());
    // A decoder report after the last packet closes the count.
    const size_t reports_at_end = reports_named(d.handle, "DecoderReport").size();
    ASSERT_TRUE(wait_until([&] { return reports_named(d.handle, "DecoderReport").size() > reports_at_end; }, 10000));

    EXPECT_NEAR(packets, 500, 2);
    std::lock_guard<std::mutex> lock(out.mutex);
    ASSERT_EQ(out.sample_rate, 16000u);
    // 160000 samples expected; a tolerance of 0.040 s is 640 samples, two frames.
    EXPECT_NEAR(double(out.pcm.size()) / 16000.0, 10.0, 0.040);
    ASSERT_GT(out.pcm.size(), size_t(16000 * 8));
    // A 4 s window starting at 3 s gives 0.25 Hz resolution, matching the search step.
    EXPECT_NEAR(peak_frequency(out.pcm, 16000 * 3, 16000 * 4, 16000, 980, 1020), 1000.0, 2.0);

    const std::vector<std::string> reports = reports_named(d.handle, "DecoderReport");
    EXPECT_NEAR(double(sum_of(reports, "FramesDecoded")), 500, 2);
    EXPECT_EQ(sum_of(reports, "PacketsLost"), 0);
    bool payload_type_seen = false;
    for (const std::string& r : reports)
        payload_type_seen |= report_value(r, "PayloadType") == 97;
    EXPECT_TRUE(payload_type_seen);
}

TEST(AudioDecoderPeer, WrongKeyDecodesNothing)
{
    if (!have_program("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    // The sender encrypts with a key other than the decoder's, so authentication fails and any
    // samples the consumer receives must be zero.
    std::vector<uint8_t> ours(30, 0x11), theirs(30, 0x22);
    object::collector out;
    object d(0xAD11);
    d.join(&out);
    d.send("configure speex_wb\npayload_type 97\nbit_rate 16000");
    d.send("srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", ours);
    // Two seconds should give about 100 packets, and more than 50 must arrive.
    EXPECT_GT(stream_speex(d, theirs, 2), 50);
    ASSERT_TRUE(d.drained());
    const size_t reports_at_end = reports_named(d.handle, "DecoderReport").size();
    ASSERT_TRUE(wait_until([&] { return reports_named(d.handle, "DecoderReport").size() > reports_at_end; }, 10000));
    EXPECT_EQ(sum_of(reports_named(d.handle, "DecoderReport"), "FramesDecoded"), 0);
    std::lock_guard<std::mutex> lock(out.mutex);
    for (int16_t s : out.pcm)
        ASSERT_EQ(s, 0);
}

} // namespace
} // namespace mf_audio_decoder_test
