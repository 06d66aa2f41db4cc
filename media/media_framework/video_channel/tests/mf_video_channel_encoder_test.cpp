// Through the test driver with encoder objects as the producers: ffmpeg's
// x264 RTP into a video decoder, its outputs 0 and 1 into encoders A and B
// ("rtp_packet_output" index 0, their packets also sent up), A and B into
// the channel's inputs 0 and 1, each enabled before its connect, output 0
// ("initial_state active") into the RTP sink. The capture shows the sink's
// port carrying A's packets exactly as A sent them up, then B's once B
// connects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "media/media_framework/video_channel/tests/mf_video_channel_fixture.h"
#include "media/media_framework/video_channel/tests/mf_video_channel_peer_support.h"

extern char** environ;

namespace mf_video_channel_test {
namespace {

// Has tshark write each captured UDP packet as its destination port, a tab and its payload in hex.
// Lines with no port before the tab are skipped. The result is empty when tshark fails.
std::vector<std::pair<uint16_t, std::string>> payloads(const std::string& pcap)
{
    std::vector<std::pair<uint16_t, std::string>> out;
    const std::string fields = pcap + ".txt";
    if (!run("tshark -r " + pcap + " -T fields -e udp.dstport -e udp.payload > " + fields + " 2>/dev/null"))
        return out;
    std::istringstream lines(read_text(fields));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos && tab > 0)
            out.emplace_back(uint16_t(std::stoul(line.substr(0, tab))), line.substr(tab + 1));
    }
    return out;
}

// The RTP SSRC is in header bytes 8 to 11, which are hex characters 16 to 23. A payload shorter
// than 12 bytes gives 0.
uint32_t ssrc_of(const std::string& hex)
{
    return hex.size() >= 24 ? uint32_t(std::stoul(hex.substr(16, 8), nullptr, 16)) : 0;
}

// Whether part stands in whole, in order and without gaps, inside all.
bool contiguous_in(const std::vector<std::string>& part, const std::vector<std::string>& all)
{
    if (part.empty())
        return false;
    // Only the first place where part's first packet occurs is tried. For example, part {x, y} in
    // {a, x, y, b} is found at position 1, three entries remain, and they match, so the result is
    // true.
    const auto at = std::find(all.begin(), all.end(), part.front());
    return at != all.end() && size_t(all.end() - at) >= part.size() && std::equal(part.begin(), part.end(), at);
}

constexpr mf_object_handle_t kDecoder = 0x102000D0, kEncoderA = 0x102000E1, kEncoderB = 0x102000E2,
                             kChannel = 0x102000C0, kSink = 0x102000F0;
// Different SSRCs let each packet at the sink be told apart as A's or B's.
constexpr uint32_t kSsrcA = 0xAAAA0001, kSsrcB = 0xBBBB0002;

TEST(VideoChannelEncoders, ForwardsEncoderAThenEncoderB)
{
    if (!have("ffmpeg") || !have("tshark"))
        GTEST_SKIP() << "ffmpeg or tshark missing";
    mf_testing::ZqMfTestDriver* d = driver();
    ASSERT_NE(d, nullptr);
    char tmpl[] = "/tmp/mf_video_channel_enc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string stream = dir + "/in.h264";
    // Five seconds at 30 fps, in baseline profile without B-frames and with a keyframe every 30
    // frames.
    ASSERT_TRUE(run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 150 "
                    "-c:v libx264 -profile:v baseline -g 30 -bf 0 -pix_fmt yuv420p -y " + stream));

    port_holder out, up_a, up_b;
    ASSERT_TRUE(out.port != 0 && up_a.port != 0 && up_b.port != 0);
    ASSERT_TRUE(d->create(kDecoder, "video_decoder"));
    ASSERT_TRUE(d->create(kEncoderA, "video_encoder"));
    ASSERT_TRUE(d->create(kEncoderB, "video_encoder"));
    ASSERT_TRUE(d->create(kChannel, "video_channel"));
    ASSERT_TRUE(d->create_rtp_sink(kSink, out.port));
    d->control(kDecoder, "configure h264\npayload_type 96");
    // Each encoder's SSRC is given in hex; for example, 0xAAAA0001 becomes "aaaa0001".
    // "disable_output_callback no" keeps the encoder's packets being sent up, which is how the
    // capture sees what each encoder produced.
    for (const auto& [encoder, ssrc] : {std::pair{kEncoderA, kSsrcA}, std::pair{kEncoderB, kSsrcB}}) {
        char hex[16];
        snprintf(hex, sizeof(hex), "%x", ssrc);
        d->control(encoder, "configure h264\npayload_type 96\nbit_rate 500000\npacketization_mode 1");
        d->control(encoder, std::string("rtp_configure\nssrc ") + hex);
        d->control(encoder, "rtp_packet_output\nindex 0\ndisable_output_callback no");
    }
    d->send_rtp_to(kEncoderA, up_a.port);
    d->send_rtp_to(kEncoderB, up_b.port);

    child tshark("exec tshark -i lo -f 'udp and (port " + std::to_string(out.port) + " or port " +
                 std::to_string(up_a.port) + " or port " + std::to_string(up_b.port) + ")' -w " + dir +
                 "/lo.pcap 2> " + dir + "/tshark.log");
    // Traffic starts only after tshark is capturing, so no packet goes unrecorded.
    ASSERT_TRUE(wait_until([&] { return read_text(dir + "/tshark.log").find("Capturing on") != std::string::npos; }))
        << read_text(dir + "/tshark.log");

    d->control(kChannel, "output_configuration\nindex 0\ninitial_state active");
    d->connect(kChannel, 0, kSink, 0);
    d->connect(kDecoder, 0, kEncoderA, 0);
    // Input 0 is made active before A connects, and the first new-stream report confirms this
    // before any video flows.
    d->control(kChannel, "input_configuration\nindex 0\ninitial_state active");
    d->connect(kEncoderA, 0, kChannel, 0);
    ASSERT_TRUE(wait_until([] { return json_reports(kChannel, "VideoChannelAddNewStreamReport").size() == 1; }));

    const uint16_t in = d->listen(kDecoder);
    ASSERT_NE(in, 0);
    child sender("exec ffmpeg -hide_banner -loglevel error -nostdin -re -i " + stream +
                 " -c copy -f rtp -payload_type 96 'rtp://127.0.0.1:" + std::to_string(in) + "?pkt_size=1200' >/dev/null");
    // A runs for a while on its own (counted at the sink's port, which the
    // capture sees too), then B joins.
    size_t at_sink = 0;
    // Drains the sink's socket without blocking and keeps a running count in at_sink until it
    // reaches n.
    auto sink_reached = [&](size_t n) {
        return wait_until([&] {
            char buffer[2048];
            while (recv(out.fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0)
                at_sink++;
            return at_sink >= n;
        });
    };
    ASSERT_TRUE(sink_reached(30)) << at_sink;
    // B gets decoder output 1, and input 1 is made active before B connects, so B takes over from
    // A.
    d->connect(kDecoder, 1, kEncoderB, 0);
    d->control(kChannel, "input_configuration\nindex 1\ninitial_state active");
    d->connect(kEncoderB, 0, kChannel, 1);
    ASSERT_TRUE(wait_until([] { return json_reports(kChannel, "VideoChannelAddNewStreamReport").size() == 2; }));
    const size_t before_b = at_sink;
    EXPECT_TRUE(sink_reached(before_b + 30)) << at_sink - before_b;
    sender.stop();
    // Everything in flight reaches both the sink's port and the capture: stop
    // capturing once the sink has been quiet for a second.
    for (auto quiet_since = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - quiet_since < std::chrono::seconds(1);) {
        char buffer[2048];
        if (recv(out.fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0)
            quiet_since = std::chrono::steady_clock::now();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Gives tshark time to write the last packets to the capture file before it stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tshark.stop();

    std::vector<std::string> sent_a, sent_b, got;
    for (const auto& [port, hex] : payloads(dir + "/lo.pcap")) {
        if (port == up_a.port)
            sent_a.push_back(hex);
        else if (port == up_b.port)
            sent_b.push_back(hex);
        else if (port == out.port)
            got.push_back(hex);
    }
    ASSERT_GT(sent_a.size(), 20u);
    ASSERT_GT(sent_b.size(), 20u);
    // got is split at the first packet whose SSRC is not A's.
    size_t first_b = 0;
    while (first_b < got.size() && ssrc_of(got[first_b]) == kSsrcA)
        first_b++;
    const std::vector<std::string> part_a(got.begin(), got.begin() + long(first_b));
    const std::vector<std::string> part_b(got.begin() + long(first_b), got.end());
    EXPECT_GT(part_a.size(), 20u);
    EXPECT_GT(part_b.size(), 20u);
    for (const std::string& p : part_b)
        EXPECT_EQ(ssrc_of(p), kSsrcB) << "an A packet after B took over";
    // Only a gap-free run of A's packets is required: A keeps sending up after B takes over, and
    // those later packets are not forwarded.
    EXPECT_TRUE(contiguous_in(part_a, sent_a)) << part_a.size() << " of A's " << sent_a.size();
    EXPECT_TRUE(contiguous_in(part_b, sent_b)) << part_b.size() << " of B's " << sent_b.size();

    const std::vector<nlohmann::json> added = json_reports(kChannel, "VideoChannelAddNewStreamReport");
    ASSERT_EQ(added.size(), 2u);
    EXPECT_TRUE(json_reports(kChannel, "VideoChannelOutputActiveReport").empty());
    // The reports are polled until the latest one names B's SSRC as active; a report without
    // activeSsrc counts as 0.
    ASSERT_TRUE(wait_until([] {
        const std::vector<nlohmann::json> r = json_reports(kChannel, "VideoChannelReport");
        return !r.empty() && r.back()["report"].value("activeSsrc", 0u) == kSsrcB;
    }));

    for (mf_object_handle_t h : {kDecoder, kEncoderA, kEncoderB, kSink, kChannel})
        d->destroy(h);
    // Destruction is waited for so that errors_for sees every error the channel reported.
    ASSERT_TRUE(wait_until([&] { return mf_lookup_object(d->framework(), kChannel) == nullptr; }));
    EXPECT_TRUE(errors_for(kChannel).empty());
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace mf_video_channel_test
