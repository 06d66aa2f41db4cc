// Through the test driver: x264 RTP from ffmpeg into two RTP producer
// objects, linked to the channel's inputs 0 and 1 (each enabled before its
// connect); output 0 starts active into an RTP sink, output 1 waits for a
// switch mark that never comes. The loopback capture shows the sink's port
// carrying A's packets byte for byte, then B's once B connects, and nothing
// on output 1's port; the JSON reports name both new streams and count what
// was forwarded. B connects only once A's whole stream is in the channel:
// from then on A stands by and what of it still arrives is ignored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

constexpr mf_object_handle_t kChannel = 0x5C00000101ull, kSourceA = 0x101000A1, kSourceB = 0x101000B1,
                             kSink0 = 0x101000C0, kSink1 = 0x101000C1;
constexpr uint32_t kSsrcA = 0x1111AAAA, kSsrcB = 0x2222BBBB;

// ---- an RTP producer object: what the driver posts to it leaves through its output 0 ----

struct source_context
{
    rtp_output out;
    uint64_t handle;
};

// Packets each source has handed to the channel: the channel has taken each
// of them in before the source's send returns.
std::atomic<uint32_t> g_passed_a{0}, g_passed_b{0};

std::atomic<uint32_t>& passed_by(uint64_t source)
{
    return source == kSourceA ? g_passed_a : g_passed_b;
}

void source_sidechannel(void* user, rtp_sidechannel_data& d)
{
    d = rtp_sidechannel_data{};
    d.valid = true;
    d.payload_type = 96;
    d.clock_rate = 90000;
    d.session_object_id = static_cast<source_context*>(user)->handle;
    d.session_vid = 1;
}

bool source_rtp(mf_global_context*, mf_object_t* object, rtp_packet* packet)
{
    auto* s = static_cast<source_context*>(object->state);
    if (rtp_output_send(&s->out, packet))
        passed_by(s->handle)++;
    return true;
}

void source_run(mf_global_context*, mf_object_t*) {}

void source_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* s = static_cast<source_context*>(mf_malloc(ctx, sizeof(source_context), "vc test source"));
    rtp_output_init(&s->out);
    s->out.user_data = s;
    s->out.sidechannel = source_sidechannel;
    s->handle = object->handle;
    object->state = s;
}

void source_destroy(mf_global_context* ctx, mf_object_t* object)
{
    auto* s = static_cast<source_context*>(object->state);
    rtp_output_destroy(&s->out);
    mf_free(ctx, s);
    object->state = nullptr;
}

rtp_output* source_output(mf_global_context*, mf_object_t* object, uint16_t index)
{
    return index == 0 ? &static_cast<source_context*>(object->state)->out : nullptr;
}

const mf_object_call_table_t kSourceTable = [] {
    mf_object_call_table_t t{};
    t.name = "vc_test_rtp_source";
    t.priority = 5;
    t.notify_on_run = 1;  // wakes the channel after each packet
    t.media_type = 1;
    t.process_rtp = source_rtp;
    t.run = source_run;
    t.create = source_create;
    t.destroy = source_destroy;
    t.get_rtp_output = source_output;
    return t;
}();

// ---- processes and sockets ----

// RTCP goes to rtcp_port, ending with a sender report and a BYE.
std::string ffmpeg_rtp(uint16_t port, uint16_t rtcp_port, uint32_t ssrc, const char* pattern)
{
    return "ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i " + std::string(pattern) +
           "=size=320x240:rate=30 -t 2 -c:v libx264 -preset ultrafast -tune zerolatency -g 30 -payload_type 96 "
           "-ssrc " + std::to_string(ssrc) + " -rtpflags send_bye -f rtp 'rtp://127.0.0.1:" + std::to_string(port) +
           "?pkt_size=1200&rtcpport=" + std::to_string(rtcp_port) + "' >/dev/null";
}

// The sender's own count of the RTP packets it sent, from its closing sender
// report (the one followed by a BYE); 0 while that has not arrived.
uint32_t closing_packet_count(int rtcp_fd)
{
    uint8_t b[1500];
    for (;;) {
        const ssize_t n = recv(rtcp_fd, b, sizeof(b), MSG_DONTWAIT);
        if (n <= 0)
            return 0;
        if (n < 28 || b[1] != 200)
            continue;
        for (size_t at = 0; at + 4 <= size_t(n); at += (size_t(b[at + 2] << 8 | b[at + 3]) + 1) * 4)
            if (b[at + 1] == 203)
                return uint32_t(b[20]) << 24 | uint32_t(b[21]) << 16 | uint32_t(b[22]) << 8 | b[23];
    }
}

// Reads what has reached the port since the last call.
uint32_t datagrams_at(int fd)
{
    uint8_t b[2048];
    uint32_t n = 0;
    while (recv(fd, b, sizeof(b), MSG_DONTWAIT) >= 0)
        n++;
    return n;
}

uint32_t ssrc_of(const std::string& hex)
{
    return hex.size() >= 24 ? uint32_t(std::stoul(hex.substr(16, 8), nullptr, 16)) : 0;
}

// The capture's UDP payloads (hex) by destination port, in capture order.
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
        if (tab == std::string::npos || tab == 0)
            continue;
        out.emplace_back(uint16_t(std::stoul(line.substr(0, tab))), line.substr(tab + 1));
    }
    return out;
}

uint64_t sum_of(const std::vector<nlohmann::json>& reports, const char* key)
{
    uint64_t total = 0;
    for (const nlohmann::json& r : reports)
        total += r["report"].value(key, uint64_t(0));
    return total;
}

TEST(VideoChannelDriver, ForwardsAThenBUnchangedToTheActiveOutput)
{
    if (!have("ffmpeg") || !have("tshark"))
        GTEST_SKIP() << "ffmpeg or tshark missing";
    mf_testing::ZqMfTestDriver* d = driver();
    ASSERT_NE(d, nullptr);
    if (mf_find_object_type(kSourceTable.name) == nullptr)
        ASSERT_TRUE(mf_register_object(&kSourceTable));
    char tmpl[] = "/tmp/mf_video_channel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;

    port_holder out0, out1, rtcp_a, rtcp_b;
    ASSERT_NE(out0.port, 0);
    ASSERT_NE(out1.port, 0);
    ASSERT_NE(rtcp_a.port, 0);
    ASSERT_NE(rtcp_b.port, 0);
    g_passed_a = 0;
    g_passed_b = 0;
    ASSERT_TRUE(d->create(kChannel, "video_channel"));
    ASSERT_TRUE(d->create(kSourceA, kSourceTable.name));
    ASSERT_TRUE(d->create(kSourceB, kSourceTable.name));
    ASSERT_TRUE(d->create_rtp_sink(kSink0, out0.port));
    ASSERT_TRUE(d->create_rtp_sink(kSink1, out1.port));
    const uint16_t in_a = d->listen(kSourceA);
    const uint16_t in_b = d->listen(kSourceB);
    ASSERT_NE(in_a, 0);
    ASSERT_NE(in_b, 0);

    child tshark("exec tshark -i lo -f 'udp and (port " + std::to_string(in_a) + " or port " + std::to_string(in_b) +
                 " or port " + std::to_string(out0.port) + " or port " + std::to_string(out1.port) + ")' -w " + dir +
                 "/lo.pcap 2> " + dir + "/tshark.log");
    ASSERT_TRUE(wait_until([&] { return read_text(dir + "/tshark.log").find("Capturing on") != std::string::npos; }))
        << read_text(dir + "/tshark.log");

    d->control(kChannel, "output_configuration\nindex 0\ninitial_state active\ndst_object_id 4294967396\ndst_vid 2");
    d->control(kChannel, "output_configuration\nindex 1\ndst_object_id 12\ndst_vid 3");
    d->connect(kChannel, 0, kSink0, 0);
    d->connect(kChannel, 1, kSink1, 0);
    d->control(kChannel, "input_configuration\nindex 0\ninitial_state active");
    d->connect(kSourceA, 0, kChannel, 0);
    ASSERT_TRUE(wait_until([] { return json_reports(kChannel, "VideoChannelAddNewStreamReport").size() == 1; }));
    ASSERT_TRUE(run(ffmpeg_rtp(in_a, rtcp_a.port, kSsrcA, "testsrc")));
    uint32_t count_a = 0, count_b = 0;
    ASSERT_TRUE(wait_until([&] { return (count_a = closing_packet_count(rtcp_a.fd)) != 0; }));
    // A's last packets may still be on their way through the driver and the
    // source's queue: B takes over only once every one is in the channel.
    ASSERT_TRUE(wait_until([&] { return g_passed_a.load() >= count_a; }))
        << "source A handed on " << g_passed_a.load() << " of " << count_a;

    d->control(kChannel, "input_configuration\nindex 1\ninitial_state active");
    d->connect(kSourceB, 0, kChannel, 1);
    ASSERT_TRUE(wait_until([] { return json_reports(kChannel, "VideoChannelAddNewStreamReport").size() == 2; }));
    ASSERT_TRUE(run(ffmpeg_rtp(in_b, rtcp_b.port, kSsrcB, "smptebars")));
    ASSERT_TRUE(wait_until([&] { return (count_b = closing_packet_count(rtcp_b.fd)) != 0; }));
    ASSERT_TRUE(wait_until([&] { return g_passed_b.load() >= count_b; }))
        << "source B handed on " << g_passed_b.load() << " of " << count_b;
    // Everything is in once the sink's port has had both streams and the
    // capture holds every packet sent and forwarded.
    uint32_t at_sink = 0;
    ASSERT_TRUE(wait_until([&] { return (at_sink += datagrams_at(out0.fd)) >= count_a + count_b; }))
        << at_sink << " of " << count_a + count_b << " packets reached the sink's port";
    ASSERT_TRUE(wait_until([&] {
        size_t in = 0, out = 0;
        for (const auto& [port, hex] : payloads(dir + "/lo.pcap")) {
            in += port == in_a || port == in_b;
            out += port == out0.port;
        }
        return in >= count_a + count_b && out >= count_a + count_b;
    }));
    tshark.stop();

    std::vector<std::string> sent_a, sent_b, got0, got1;
    for (const auto& [port, hex] : payloads(dir + "/lo.pcap")) {
        if (port == in_a)
            sent_a.push_back(hex);
        else if (port == in_b)
            sent_b.push_back(hex);
        else if (port == out0.port)
            got0.push_back(hex);
        else if (port == out1.port)
            got1.push_back(hex);
    }
    ASSERT_GT(sent_a.size(), 30u);
    ASSERT_GT(sent_b.size(), 30u);
    EXPECT_EQ(sent_a.size(), count_a);
    EXPECT_EQ(sent_b.size(), count_b);
    EXPECT_TRUE(got1.empty()) << "the waiting output forwarded " << got1.size() << " packets";
    // A's packets, then B's, each stream whole and unchanged.
    size_t first_b = 0;
    while (first_b < got0.size() && ssrc_of(got0[first_b]) == kSsrcA)
        first_b++;
    const std::vector<std::string> part_a(got0.begin(), got0.begin() + long(first_b));
    const std::vector<std::string> part_b(got0.begin() + long(first_b), got0.end());
    // With the sizes: a list is printed only up to its 32nd packet.
    EXPECT_EQ(part_a, sent_a) << part_a.size() << " forwarded of A's " << sent_a.size();
    EXPECT_EQ(part_b, sent_b) << part_b.size() << " forwarded of B's " << sent_b.size();

    // Both new streams reported, with the sources' sessions.
    const std::vector<nlohmann::json> added = json_reports(kChannel, "VideoChannelAddNewStreamReport");
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0]["report"], (nlohmann::json{{"ingressSessionObjectId", uint32_t(kSourceA)}, {"ingressSessionVid", 1}}));
    EXPECT_EQ(added[1]["report"], (nlohmann::json{{"ingressSessionObjectId", uint32_t(kSourceB)}, {"ingressSessionVid", 1}}));
    EXPECT_TRUE(json_reports(kChannel, "VideoChannelOutputActiveReport").empty());

    // The periodic reports: forwarded packets and octets add up to what the sink sent.
    ASSERT_TRUE(wait_until([&] {
        return sum_of(json_reports(kChannel, "VideoChannelReport"), "forwardedPacketsInInterval") >= got0.size();
    }));
    const std::vector<nlohmann::json> periodic = json_reports(kChannel, "VideoChannelReport");
    uint64_t octets = 0;
    for (const std::string& hex : got0)
        octets += hex.size() / 2;
    EXPECT_EQ(sum_of(periodic, "forwardedPacketsInInterval"), got0.size());
    EXPECT_EQ(sum_of(periodic, "forwardedOctetsInInterval"), octets);
    EXPECT_EQ(sum_of(periodic, "activeTotalPacketsInInterval"), got0.size());
    EXPECT_EQ(sum_of(periodic, "activeInputChanges"), 2u);
    EXPECT_EQ(sum_of(periodic, "droppedPacketsInInput"), 0u);
    const nlohmann::json& last = periodic.back()["report"];
    EXPECT_EQ(last["connectedOutputs"], 2);
    EXPECT_EQ(last["activeSsrc"], kSsrcB);
    EXPECT_EQ(last["activePacketsCurrentStream"], sent_b.size());
    EXPECT_EQ(last["otherInputState"], "inactive");
    for (const nlohmann::json& r : periodic)
        EXPECT_EQ(r["report"]["droppedPacketsInInput"], 0);

    d->destroy(kSourceA);
    d->destroy(kSourceB);
    d->destroy(kSink0);
    d->destroy(kSink1);
    d->destroy(kChannel);
    ASSERT_TRUE(wait_until([&] { return mf_lookup_object(d->framework(), kChannel) == nullptr; }));
    EXPECT_TRUE(errors_for(kChannel).empty()) << errors_for(kChannel).front();
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace mf_video_channel_test
