// Speex both ways against GStreamer on loopback: its RTP Speex into our
// decoder, and our encoder's packets into its depayloader and decoder.
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/audio/audio_decoder/audio_decoder.h"
#include "media/audio/audio_encoder/audio_encoder.h"
#include "media/audio/audiofifo/audiofifo.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/rtp/tests/rtp_stream_peers.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

namespace {

// Share of the power at one frequency (Goertzel against the total).
double tone_share(const std::vector<int16_t>& s, size_t from, size_t n, double hz, double rate)
{
    // Goertzel recurrence with coefficient k = 2·cos(2π·hz/rate).
    const double k = 2 * cos(2 * M_PI * hz / rate);
    double a = 0, b = 0, total = 0;
    for (size_t i = 0; i < n; i++) {
        const double c = s[from + i] + k * a - b;
        b = a;
        a = c;
        total += double(s[from + i]) * s[from + i];
    }
    // For a pure tone of amplitude A at hz, the Goertzel power is about (A·n/2)² and total is
    // about A²·n/2. The ratio is therefore near 1 for a clean tone and near 0 for other content.
    // The 1e-9 keeps silence from dividing by zero.
    return (a * a + b * b - k * a * b) / (total * double(n) / 2 + 1e-9);
}

struct Case
{
    const char* codec;
    int rate;
};
// Each Speex mode paired with its sample rate.
const Case k_cases[] = {{"speex_nb", 8000}, {"speex_wb", 16000}, {"speex_uwb", 32000}};

} // namespace

TEST(SpeexPeer, GstreamerIntoOurDecoder)
{
    if (!have_program("gst-launch-1.0"))
        GTEST_SKIP() << "GStreamer missing";
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.codec);
        audio_decoder_t* dec = audio_decoder_create(nullptr, "gst");
        ASSERT_TRUE(audio_decoder_configure(dec, 100, mf_find_audio_codec(c.codec)));
        // Static so the capture-less add_frame lambda can append to it.
        static std::vector<int16_t> pcm;
        pcm.clear();
        audio_input_t in;
        audio_input_init(&in);
        in.add_frame = [](void*, audioframe_t* f) {
            pcm.insert(pcm.end(), audioframe_s16(f), audioframe_s16(f) + f->num_samples);
            return true;
        };
        audio_connect(audio_decoder_get_output(dec, 0), &in);
        Udp sock;
        // Buffers of rate/25 samples are 40 ms each, so 50 buffers make 2 s. At one 20 ms Speex
        // frame per packet that is about 100 packets, which is what the ≥ 95 check allows for.
        Child gst("exec gst-launch-1.0 -q audiotestsrc num-buffers=50 samplesperbuffer=" + std::to_string(c.rate / 25) +
                  " freq=500 ! audio/x-raw,rate=" + std::to_string(c.rate) +
                  ",channels=1 ! speexenc ! rtpspeexpay pt=100 ! udpsink host=127.0.0.1 port=" +
                  std::to_string(sock.port) + " >/dev/null 2>&1");
        int packets = 0;
        bool ended = false;
        for (;;) {
            // Each receive waits 100 ms while GStreamer runs. Once it has exited, one 500 ms wait
            // drains late packets, and the first empty read after that ends the loop.
            const std::vector<uint8_t> d = sock.receive(ended ? 500 : 100);
            if (d.empty()) {
                if (ended)
                    break;
                ended = !gst.running();
                continue;
            }
            packets++;
            rtp_packet_t* p = rtp_packet_create_copy(nullptr, d.data(), int32_t(d.size()), "gst", false);
            audio_decoder_packet_rx(dec, p);
            rtp_packet_destroy(p);
            audio_decoder_process(dec, 0);
        }
        EXPECT_GE(packets, 95);
        // Two seconds of audio, one Speex frame per packet.
        EXPECT_NEAR(double(pcm.size()), 2.0 * c.rate, c.rate * 0.1);
        ASSERT_GT(pcm.size(), size_t(c.rate));
        // Measures 0.2 s of audio starting half a second in, which skips the start of the stream.
        EXPECT_GT(tone_share(pcm, size_t(c.rate / 2), size_t(c.rate / 5), 500, c.rate), 0.8);
        audio_disconnect(audio_decoder_get_output(dec, 0));
        audio_decoder_destroy(dec);
    }
}

TEST(SpeexPeer, OurEncoderIntoGstreamer)
{
    if (!have_program("gst-launch-1.0"))
        GTEST_SKIP() << "GStreamer missing";
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.codec);
        const std::string dir = scratch_dir();
        const uint16_t port = free_udp_port();
        // -e makes gst-launch send end-of-stream when interrupted, so filesink finishes writing
        // the file.
        Child gst("exec gst-launch-1.0 -q -e udpsrc address=127.0.0.1 port=" + std::to_string(port) +
                  " caps=\"application/x-rtp,media=audio,clock-rate=" + std::to_string(c.rate) +
                  ",encoding-name=SPEEX\" ! rtpspeexdepay ! speexdec ! audio/x-raw,format=S16LE ! filesink location=" +
                  dir + "/out.raw >/dev/null 2>&1");
        // The sender must not start until udpsrc is bound, or the first packets would be lost.
        ASSERT_TRUE(wait_for([&] { return udp_port_bound(port); }, 30));

        // Static so the capture-less output callback can reach the socket and the port.
        static Udp* out;
        static uint16_t to;
        Udp sender;
        out = &sender;
        to = port;
        rtp_packet_builder* pb = rtp_packet_builder_create(nullptr, "speex out");
        rtp_packet_builder_set_output_callback(pb, nullptr, [](void*, rtp_packet_t* p) {
            out->send_to(to, p->data, size_t(p->length));
            return RTP_OUTPUT_OK;
        });
        rtp_packet_builder_set_payload_type(pb, 100);
        audio_encoder_t* enc = audio_encoder_create(nullptr, pb, "speex out");
        audio_encoder_configure(enc, 100, mf_find_audio_codec(c.codec));
        // Frames are 20 ms, e.g. 320 samples at 16000 Hz. 100 of them make the 2 s checked below.
        const int n = c.rate / 50;
        std::vector<int16_t> s(static_cast<size_t>(n));
        for (int k = 0; k < 100; k++) {
            for (int i = 0; i < n; i++)
                s[size_t(i)] = int16_t(6000 * sin(2 * M_PI * 500 * (k * n + i) / c.rate));
            audioframe_t* f = audioframe_create_from_s16(nullptr, s.data(), n, 1, nullptr);
            f->metadata.sample_rate = uint32_t(c.rate);
            audiofifo_add_frame(enc->fifo, f);
            audioframe_destroy(f);
            audio_encoder_process(enc);
            // Paces the sending so that udpsrc is not flooded.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Gives GStreamer time to decode the last packets before it is interrupted.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        gst.interrupt();
        gst.finish();
        audio_encoder_destroy(enc);
        rtp_packet_builder_destroy(pb);
        const std::string raw = read_file(dir + "/out.raw");
        (void)!system(("rm -rf " + dir).c_str());
        // Any odd trailing byte is dropped.
        std::vector<int16_t> pcm(raw.size() / 2);
        memcpy(pcm.data(), raw.data(), pcm.size() * 2);
        EXPECT_NEAR(double(pcm.size()), 2.0 * c.rate, c.rate * 0.1);
        ASSERT_GT(pcm.size(), size_t(c.rate));
        EXPECT_GT(tone_share(pcm, size_t(c.rate / 2), size_t(c.rate / 5), 500, c.rate), 0.8);
    }
}
