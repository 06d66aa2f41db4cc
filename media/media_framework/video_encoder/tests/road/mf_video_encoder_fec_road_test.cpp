// Loss repair on the send road: an encoder object with forward error
// correction sends to a decoder object over loopback inside a network
// namespace of its own, where an nftables rule drops one datagram in twelve.
// With correction the decoder rebuilds every lost packet from the encoder's
// FEC packets, decodes the share of pictures a loss-free run decodes and asks
// for no more key frames than that run; without it, nothing is rebuilt and it
// asks for key frames. The outer test makes the namespace (unshare -rn) and
// runs the inner test in it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <thread>

#include "media/media_framework/video_encoder/tests/road/road_support.h"

namespace mf_video_encoder_road {
namespace {

constexpr const char* kInner = "MF_VENC_FEC_INNER";

long long sum_of(mf_object_handle_t object, const char* report, const char* key)
{
    long long sum = 0;
    for (const std::string& r : reports_of(object, report))
        sum += std::max(0LL, report_value(r, key));
    return sum;
}

size_t fir_pleas(mf_object_handle_t object)
{
    size_t n = 0;
    for (const mf_testing::status_entry& s : driver()->statuses())
        n += s.object == object && s.type == MF_STATUS_PLEA && s.text.rfind("Fir\n", 0) == 0 ? 1 : 0;
    return n;
}

struct loss_leg
{
    long long frames_sent = 0;
    long long frames_decoded = 0;
    long long recovered = 0;
    long long dropped = 0;
    size_t pleas = 0;
};

// The stream through decoder A into the encoder, whose RTP goes to decoder
// B through the dropping rule.
loss_leg run_loss_leg(mf_object_handle_t a, mf_object_handle_t encoder, mf_object_handle_t b, bool fec,
                      bool loss, const std::string& stream)
{
    loss_leg out;
    mf_testing::ZqMfTestDriver* d = driver();
    const std::string dir = scratch("mf_venc_fec");
    EXPECT_TRUE(d->create(a, "video_decoder"));
    EXPECT_TRUE(d->create(encoder, "video_encoder"));
    EXPECT_TRUE(d->create(b, "video_decoder"));
    d->control(a, "configure h264\npayload_type 96");
    d->control(encoder, "configure h264\npayload_type 96\nbit_rate 1000000\npacketization_mode 1");
    d->control(b, "configure h264\npayload_type 96");
    d->control(b, "behaviour\ndecode yes");
    if (fec) {
        d->control(encoder, "fec_configure\nlevel 4");
        d->control(b, "fec_configure\nenabled yes");
    }
    const uint16_t port = d->listen(b);
    if (loss)
        EXPECT_TRUE(run("nft add rule inet mf_loss input udp dport " + std::to_string(port) +
                        " numgen inc mod 12 == 5 drop"));
    d->send_rtp_to(encoder, port);
    d->connect(a, encoder);
    const pid_t sender = send_stream(stream, d->listen(a), dir);
    int status = 0;
    waitpid(sender, &status, 0);
    d->destroy(a);
    // Reports of both ends after the last picture.
    const size_t seen = reports_of(b, "DecoderReport").size();
    wait_for([&] { return reports_of(b, "DecoderReport").size() >= seen + 2; }, 20000);
    const size_t sent_reports = reports_of(encoder, "EncoderReport").size();
    wait_for([&] { return reports_of(encoder, "EncoderReport").size() > sent_reports; }, 20000);
    out.frames_sent = sum_of(encoder, "EncoderReport", "FramesSent");
    out.frames_decoded = sum_of(b, "DecoderReport", "FramesDecoded");
    out.recovered = sum_of(b, "DecoderReport", "PacketsFECRecovered");
    out.dropped = sum_of(b, "DecoderReport", "PacketsDropped");
    out.pleas = fir_pleas(b);
    d->destroy(encoder);
    d->destroy(b);
    return out;
}

TEST(VideoEncoderFec, LossRepairInANetworkNamespace)
{
    if (getenv(kInner) != nullptr)
        GTEST_SKIP() << "the inner run";
    for (const char* tool : {"ffmpeg", "x264", "nft", "ip", "unshare"})
        if (!have(tool))
            GTEST_SKIP() << tool << " missing";
    if (!run("unshare -rn true >/dev/null 2>&1"))
        GTEST_SKIP() << "no network namespace can be made here (unshare -rn refused); loss repair not run";
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    const std::string log = scratch("mf_venc_fec_outer") + "/inner.log";
    const bool ok = run(std::string(kInner) + "=1 unshare -rn " + self +
                        " --gtest_filter='VideoEncoderFecInner.*' >" + log + " 2>&1");
    const Bytes text = read_file(log);
    const std::string s(text.begin(), text.end());
    EXPECT_TRUE(ok) << s.substr(s.size() > 6000 ? s.size() - 6000 : 0);
    EXPECT_NE(s.find("[  PASSED  ] 1 test"), std::string::npos) << "the inner test did not run";
}

TEST(VideoEncoderFecInner, DropsRebuiltWithCorrectionPleasWithout)
{
    if (getenv(kInner) == nullptr)
        GTEST_SKIP() << "runs only inside the network namespace that VideoEncoderFec makes";
    ASSERT_TRUE(run("ip link set lo up"));
    ASSERT_TRUE(run("nft add table inet mf_loss && nft add chain inet mf_loss input "
                    "'{ type filter hook input priority 0; }'"));
    std::string stream;
    ASSERT_TRUE(make_stream(scratch("mf_venc_fec_stream"), "320x240", 150, "30", &stream));

    // The same stream without loss: its key-frame pleas (the stream's start)
    // and its share of decoded pictures are the measure for the repaired leg.
    const loss_leg clean = run_loss_leg(0x6D25, 0x6E25, 0x6D26, true, false, stream);
    EXPECT_GT(clean.frames_sent, 30);
    EXPECT_EQ(clean.dropped, 0);

    const loss_leg with = run_loss_leg(0x6D21, 0x6E21, 0x6D22, true, true, stream);
    EXPECT_GT(with.frames_sent, 30);
    EXPECT_GT(with.recovered, 2);
    // Every loss is repaired: no hole given up, and no key-frame plea beyond
    // the one a decoder makes at the stream's start (before its first key
    // frame is complete), which the clean leg shows too.
    EXPECT_EQ(with.dropped, 0);
    EXPECT_LE(with.pleas, std::max<size_t>(clean.pleas, 1));
    // Pictures as without loss: the decoded share of the sent pictures, with
    // a margin for the stream's end (the encoder drops different pictures
    // from run to run).
    EXPECT_GE(double(with.frames_decoded) / double(with.frames_sent),
              0.8 * double(clean.frames_decoded) / double(clean.frames_sent))
        << with.frames_decoded << " of " << with.frames_sent << " against " << clean.frames_decoded << " of "
        << clean.frames_sent;

    const loss_leg without = run_loss_leg(0x6D23, 0x6E23, 0x6D24, false, true, stream);
    EXPECT_GT(without.frames_sent, 30);
    EXPECT_EQ(without.recovered, 0);
    EXPECT_GT(without.dropped, 0);
    EXPECT_GT(without.pleas, clean.pleas);
}

} // namespace
} // namespace mf_video_encoder_road
