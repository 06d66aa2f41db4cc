// The send road: an x264 stream over RTP into a video decoder object, its
// pictures composed at 1280x720 and encoded by a video encoder object at
// 2 Mbit/s under SRTP (three pictures a second: the sanitised codec is
// slow); the protected RTP goes over loopback UDP to ffmpeg, which reads it
// from an SDP with the key on its crypto line. ffmpeg reports
// no decode error, what it shows matches the compositor's own snapshots, and
// the packets counted in the encoder's reports are the packets on the wire.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "media/media_framework/video_encoder/tests/road/road_support.h"

namespace mf_video_encoder_road {
namespace {

constexpr mf_object_handle_t kDecoder = 0x6D01;
constexpr mf_object_handle_t kCompose = 0x6C01;
constexpr mf_object_handle_t kEncoder = 0x6E01;
constexpr size_t kLuma = 1280 * 720;
constexpr size_t kPicture = kLuma * 3 / 2;

double luma_psnr(const uint8_t* a, const uint8_t* b)
{
    double sum = 0;
    for (size_t i = 0; i < kLuma; i++) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / double(kLuma);
    return mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(VideoEncoderRoad, SrtpH264FromTheCompositorDecodesInFfmpeg)
{
    for (const char* tool : {"ffmpeg", "x264", "tshark"})
        if (!have(tool))
            GTEST_SKIP() << tool << " missing";
    const std::string dir = scratch("mf_venc_srtp");
    std::string stream;
    // Pictures that change every six seconds, so that every snapshot has its
    // twin among the encoded pictures however many the encoder drops (on two
    // loaded cores the sanitised codec may take a second or more a picture).
    ASSERT_TRUE(make_stream(dir, "1280x720", 540, "1/6", &stream));

    mf_testing::ZqMfTestDriver* d = driver();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->create(kDecoder, "video_decoder"));
    ASSERT_TRUE(d->create(kCompose, "video_compose"));
    ASSERT_TRUE(d->create(kEncoder, "video_encoder"));
    d->control(kDecoder, "configure h264\npayload_type 96");
    d->control(kCompose, "usage_hint\nfixed_framerate");
    d->control(kCompose, "resolution add_choice\nwidth 1280\nheight 720\nmpi 10\npicture_clock_frequency 30 1");
    d->control(kCompose, "pane create\nindex 0\nx_denominator 1\ny_denominator 1\nwidth 1\nheight 1\nx 0\ny 0\n"
                         "input_mismatch_behaviour pad\ntype normal");
    Bytes key(30);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = uint8_t(i * 11 + 5);
    // Mode 1 as the SDP says: the codec fragments pictures larger than a packet only in that mode.
    d->control(kEncoder, "configure h264\npayload_type 96\nbit_rate 2000000\npacketization_mode 1");
    d->control(kEncoder, "srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", key);

    // ffmpeg listens first, so that it sees the stream from its first key frame;
    // it starts from the first picture's parameter sets rather than probing,
    // and decodes on one thread so that no picture is still held at the end.
    const uint16_t port = free_port_pair();
    ASSERT_NE(port, 0);
    const std::string sdp = dir + "/enc.sdp";
    ASSERT_TRUE(write_file(sdp, "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=encoder\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=video " + std::to_string(port) + " RTP/SAVP 96\r\n"
                                "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
                                "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + base64_of(key) + "\r\n"));
    const std::string decoded = dir + "/decoded.yuv";
    const pid_t receiver = spawn("ffmpeg -hide_banner -loglevel error -protocol_whitelist file,udp,rtp,srtp "
                                 "-max_delay 0 -reorder_queue_size 0 -analyzeduration 1 -probesize 32 -fpsprobesize 0 -threads 1 -i " + sdp + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " +
                                     decoded,
                                 "/dev/null", dir + "/receiver.err");
    ASSERT_TRUE(wait_for([&] { return udp_port_bound(port); }, 20000)) << "ffmpeg did not listen";
    const std::string pcap = dir + "/srtp.pcap";
    const pid_t capture = start_capture(pcap, port, dir);

    d->send_rtp_to(kEncoder, port);
    d->connect(kDecoder, kCompose);
    d->connect(kCompose, kEncoder);
    const pid_t sender = send_stream(stream, d->listen(kDecoder), dir);
    // Snapshots of what the compositor makes, while the stream runs: in the
    // middle of each picture's six seconds, after the road's delay.
    for (int i = 0; i < 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 3500 : 6000));
        d->control(kCompose, "snapshot\nquality 100");
    }
    int status = 0;
    waitpid(sender, &status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // No more pictures: the next report counts no packet, so every packet sent is counted.
    const size_t before = reports_of(kEncoder, "EncoderReport").size();
    d->destroy(kCompose);
    ASSERT_TRUE(wait_for(
        [&] {
            const std::vector<std::string> r = reports_of(kEncoder, "EncoderReport");
            return r.size() > before + 1 && report_value(r.back(), "PacketsSent") == 0;
        },
        20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    interrupt_and_wait(capture);
    interrupt_and_wait(receiver);

    long long sent = 0;
    for (const std::string& r : reports_of(kEncoder, "EncoderReport")) {
        EXPECT_GE(report_value(r, "PacketsSent"), 0);
        sent += report_value(r, "PacketsSent");
    }
    const std::vector<std::string> wire = capture_fields(pcap, "", "-e frame.number");
    EXPECT_GT(sent, 20);
    EXPECT_EQ(sent, (long long)wire.size());

    const Bytes errors = read_file(dir + "/receiver.err");
    EXPECT_TRUE(errors.empty()) << std::string(errors.begin(), errors.end());
    for (const mf_testing::status_entry& s : d->statuses())
        if (s.object == kEncoder && s.type == MF_STATUS_ERROR)
            ADD_FAILURE() << "encoder error: " << s.text;

    const Bytes pictures = read_file(decoded);
    const size_t count = pictures.size() / kPicture;
    EXPECT_GE(count, 4u);
    int compared = 0;
    for (const mf_testing::data_entry& e : d->data()) {
        if (e.object != kCompose || e.tag != "Snapshot" || e.bytes.empty())
            continue;
        const std::string jpeg = dir + "/snap" + std::to_string(compared) + ".jpg";
        ASSERT_TRUE(write_file(jpeg, std::string(e.bytes.begin(), e.bytes.end())));
        // The JPEG holds the picture's own samples: read them as they are, without a range conversion.
        ASSERT_TRUE(run("ffmpeg -loglevel error -i " + jpeg + " -f rawvideo -pix_fmt yuvj420p -y " + jpeg + ".yuv"));
        const Bytes snap = read_file(jpeg + ".yuv");
        ASSERT_EQ(snap.size(), kPicture);
        double best = 0;
        for (size_t f = 0; f < count; f++)
            best = std::max(best, luma_psnr(snap.data(), pictures.data() + f * kPicture));
        // Above the 30 dB asked for: a picture of another moment stays under 30 dB.
        EXPECT_GE(best, 35.0) << "snapshot " << compared;
        compared++;
    }
    EXPECT_EQ(compared, 3);
    d->destroy(kEncoder);
    d->destroy(kDecoder);
}

} // namespace
} // namespace mf_video_encoder_road
