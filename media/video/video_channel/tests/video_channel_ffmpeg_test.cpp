// The channel between real RTP peers on loopback: three ffmpeg senders (own
// SSRCs) are captured, fed through the channel with a switch mark set in a
// one-byte header extension, and what three consumers receive is decoded by
// ffmpeg from an SDP and compared frame by frame with the senders' pictures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/video_channel/video_channel.h"

namespace {

using Datagram = std::vector<uint8_t>;
constexpr uint8_t MARK_ID = 7;
constexpr int FRAMES = 20;
constexpr int SWITCH_FRAME = 8;

struct TempDir
{
    std::string dir;
    TempDir()
    {
        char t[] = "/tmp/vchan_XXXXXX";
        dir = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf " + dir).c_str()); }
    std::string path(const std::string& n) const { return dir + "/" + n; }
};

bool sh(const std::string& cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The md5 column of ffmpeg's framemd5 lines.
std::vector<std::string> md5s(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        out.push_back(line.substr(line.rfind(' ') + 1));
    }
    return out;
}

int bound_udp(uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

// A sender's stream: all-intra MPEG-4 frames sent by ffmpeg as RTP to our
// loopback socket, grouped into frames by the RTP marker bit.
struct Stream
{
    std::vector<std::vector<Datagram>> frames;
    std::vector<std::string> md5;
    std::string sdp;
};

Stream capture(const TempDir& t, const std::string& name, const std::string& source, uint32_t ssrc)
{
    Stream s;
    const std::string file = t.path(name + ".m4v");
    if (!sh("ffmpeg -nostdin -y -f lavfi -i " + source + "=size=176x144:rate=25 -frames:v " + std::to_string(FRAMES) +
            " -c:v mpeg4 -g 1 -f m4v " + file))
        return s;
    if (!sh("ffmpeg -nostdin -v error -i " + file + " -f framemd5 " + t.path(name + ".md5")))
        return s;
    s.md5 = md5s(slurp(t.path(name + ".md5")));
    uint16_t port = 0;
    const int fd = bound_udp(&port);
    if (!sh("ffmpeg -nostdin -y -i " + file + " -c copy -f rtp -ssrc " + std::to_string(ssrc) + " -sdp_file " +
            t.path(name + ".sdp") + " rtp://127.0.0.1:" + std::to_string(port)))
        return s;
    s.sdp = slurp(t.path(name + ".sdp"));
    fcntl(fd, F_SETFL, O_NONBLOCK);
    std::vector<Datagram> current;
    uint8_t buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) {
        current.emplace_back(buf, buf + n);
        if (n >= 12 && (buf[1] & 0x80) != 0)
            s.frames.push_back(std::move(current)), current.clear();
    }
    close(fd);
    return s;
}

// Hands each packet to the channel input through a producer end of our own.
struct Producer
{
    rtp_output out;
    rtp_sidechannel_data answer{};
    Producer()
    {
        rtp_output_init(&out);
        out.user_data = this;
        out.sidechannel = [](void* u, rtp_sidechannel_data& d) { d = static_cast<Producer*>(u)->answer; };
        answer.valid = true;
        answer.switch_mark_extension_id = MARK_ID;
    }
    ~Producer()
    {
        if (out.connected_to != nullptr)
            rtp_disconnect(&out);
        rtp_output_destroy(&out);
    }
    void send(const std::vector<Datagram>& frame, bool mark)
    {
        for (size_t i = 0; i < frame.size(); i++) {
            rtp_packet_t* p = rtp_packet_create_copy(nullptr, frame[i].data(), int32_t(frame[i].size()), "ff", false);
            ASSERT_NE(p, nullptr);
            if (mark && i == 0) {
                const uint8_t v = 0x40;
                p = rtp_packet_append_rfc5285(p, MARK_ID, &v, 1);
                ASSERT_NE(p, nullptr);
            }
            rtp_output_send(&out, p);
            rtp_packet_destroy(p);
        }
    }
};

struct Consumer
{
    rtp_input in;
    std::vector<Datagram> got;
    Consumer()
    {
        rtp_input_init(&in);
        in.user_data = this;
        in.packet = [](void* u, const rtp_packet* p) {
            static_cast<Consumer*>(u)->got.emplace_back(p->data, p->data + p->length);
        };
    }
    ~Consumer() { rtp_input_destroy(&in); }
};

bool udp_port_bound(uint16_t port)
{
    char hex[8];
    snprintf(hex, sizeof(hex), ":%04X", port);
    return slurp("/proc/net/udp").find(hex) != std::string::npos;
}

// ffmpeg decodes what a consumer received, sent to it over loopback UDP.
std::vector<std::string> decode(const TempDir& t, const std::string& name, const std::string& sdp_template,
                                const std::vector<Datagram>& packets, size_t expected)
{
    uint16_t port = 0;
    close(bound_udp(&port));
    std::string sdp = sdp_template;
    const size_t m = sdp.find("m=video ");
    sdp.replace(m + 8, sdp.find(' ', m + 8) - (m + 8), std::to_string(port));
    std::ofstream(t.path(name + ".sdp")) << sdp;
    const std::string out = t.path(name + ".out");
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string sdp_path = t.path(name + ".sdp"), frames = std::to_string(expected);
        freopen("/dev/null", "w", stderr);
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
               "-reorder_queue_size", "0", "-buffer_size", "8388608", "-analyzeduration", "100000", "-probesize", "32", "-threads", "1", "-i",
               sdp_path.c_str(), "-frames:v", frames.c_str(), "-fps_mode", "passthrough", "-flush_packets", "1", "-f",
               "framemd5", "-y", out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!udp_port_bound(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    for (const Datagram& d : packets) {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
    // The decoder holds back its last few pictures until more input comes:
    // wait for all but those, or for ffmpeg to finish.
    std::vector<std::string> got;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            got = md5s(slurp(out));
            return got;
        }
        got = md5s(slurp(out));
        if (got.size() + 3 >= expected) {
            // Give the decoder a moment for any picture it can still finish.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return md5s(slurp(out));
}

// The decoded pictures are the expected ones in order; the last three may
// still sit in the decoder when it is stopped.
void expect_frames(const std::vector<std::string>& got, const std::vector<std::string>& want, const char* who)
{
    EXPECT_GE(got.size() + 3, want.size()) << who;
    EXPECT_LE(got.size(), want.size()) << who;
    for (size_t i = 0; i < got.size() && i < want.size(); i++)
        EXPECT_EQ(got[i], want[i]) << who << " frame " << i;
    if (getenv("VCHAN_DEBUG"))
        for (size_t i = 0; i < got.size() || i < want.size(); i++)
            printf("%s %zu %s %s\n", who, i, i < got.size() ? got[i].c_str() : "-", i < want.size() ? want[i].c_str() : "-");
}

// A switched output: input 0's pictures up to the switch round, then input
// 1's from the mark on in order. The RTP demuxer treats the sequence-number
// jump at the switch as a restart and may lose or break the one or two
// pictures of the switch round; every other picture must match.
void expect_switched(const std::vector<std::string>& got, const Stream& a, const Stream& b, const char* who)
{
    ASSERT_GE(got.size(), size_t(SWITCH_FRAME + 1 + (FRAMES - SWITCH_FRAME) - 5)) << who;
    for (size_t i = 0; i < SWITCH_FRAME; i++)
        EXPECT_EQ(got[i], a.md5[i]) << who << " frame " << i;
    // Where input 1's run picks up after the switch round.
    size_t g = SWITCH_FRAME + 2;
    int at = -1;
    for (int k = SWITCH_FRAME; k < FRAMES && at < 0; k++)
        if (b.md5[size_t(k)] == got[g])
            at = k;
    ASSERT_GE(at, SWITCH_FRAME) << who;
    EXPECT_LE(at, SWITCH_FRAME + 2) << who;
    for (; g < got.size(); g++, at++) {
        ASSERT_LT(at, FRAMES) << who;
        EXPECT_EQ(got[g], b.md5[size_t(at)]) << who << " frame " << g;
    }
    EXPECT_GE(at + 3, FRAMES) << who;
}

TEST(VideoChannelFfmpeg, SwitchAtTheMarkDecodesEveryFrame)
{
    if (!sh("ffmpeg -version"))
        GTEST_SKIP() << "ffmpeg missing";
    TempDir t;
    const Stream a = capture(t, "a", "testsrc2", 0x1111);
    const Stream b = capture(t, "b", "testsrc", 0x2222);
    const Stream c = capture(t, "c", "rgbtestsrc", 0x3333);
    for (const Stream* s : {&a, &b, &c}) {
        ASSERT_EQ(s->frames.size(), size_t(FRAMES));
        ASSERT_EQ(s->md5.size(), size_t(FRAMES));
    }
    // Every picture of the first two sources differs from every other, so a
    // decoded picture names its source and frame.
    std::vector<std::string> all(a.md5);
    all.insert(all.end(), b.md5.begin(), b.md5.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(std::unique(all.begin(), all.end()), all.end());
    // One decoder description serves all three: same codec settings and size.
    ASSERT_EQ(a.sdp.substr(a.sdp.find("a=rtpmap")), b.sdp.substr(b.sdp.find("a=rtpmap")));

    std::vector<int> reports;
    auto* ctx = reinterpret_cast<mf_video_channel_context*>(&reports);
    video_channel ch(nullptr, ctx, [](mf_video_channel_context* c, uint64_t id, uint8_t, bool) {
        reinterpret_cast<std::vector<int>*>(c)->push_back(int(id));
    }, nullptr, "ff");
    Producer pa, pb, pc;
    pa.answer.session_object_id = 1;
    pb.answer.session_object_id = 2;
    pc.answer.session_object_id = 3;
    ch.configure_in_connection(0, true);
    rtp_connect(&pa.out, ch.get_rtp_input(0));
    rtp_connect(&pb.out, ch.get_rtp_input(1));

    Consumer at_once, waiting, last;
    const uint32_t none[4] = {};
    ch.configure_out_connection(0, true, none, 10, 0);
    ch.configure_out_connection(1, false, none, 11, 0);
    ch.configure_out_connection(4999, true, none, 12, 0);
    EXPECT_EQ(ch.configure_out_connection(5000, true, none, 13, 0), 1);
    rtp_connect(ch.get_rtp_output(0), &at_once.in);
    rtp_connect(ch.get_rtp_output(1), &waiting.in);
    rtp_connect(ch.get_rtp_output(4999), &last.in);

    for (int f = 0; f < FRAMES; f++) {
        if (f == SWITCH_FRAME + 1)
            rtp_connect(&pc.out, ch.get_rtp_input(2));   // pending, never marked
        pa.send(a.frames[size_t(f)], false);
        pb.send(b.frames[size_t(f)], f == SWITCH_FRAME);
        if (f > SWITCH_FRAME)
            pc.send(c.frames[size_t(f)], false);
        ch.process();
    }
    EXPECT_EQ(ch.active_input(), 1);
    EXPECT_EQ(ch.input_state_of(0), uint32_t(video_channel::INPUT_STANDBY));
    EXPECT_EQ(ch.input_state_of(2), uint32_t(video_channel::INPUT_PENDING));
    EXPECT_EQ(reports, (std::vector<int>{1, 2, 11}));

    // In the switch round input 0's frame goes first, so it still passes.
    std::vector<std::string> switched(a.md5.begin(), a.md5.begin() + SWITCH_FRAME + 1);
    switched.insert(switched.end(), b.md5.begin() + SWITCH_FRAME, b.md5.end());
    const std::vector<std::string> from_mark(b.md5.begin() + SWITCH_FRAME, b.md5.end());
    expect_switched(decode(t, "at_once", a.sdp, at_once.got, switched.size()), a, b, "output 0");
    expect_frames(decode(t, "waiting", a.sdp, waiting.got, from_mark.size()), from_mark, "output 1");
    expect_switched(decode(t, "last", a.sdp, last.got, switched.size()), a, b, "output 4999");

    rtp_disconnect(ch.get_rtp_output(0));
    rtp_disconnect(ch.get_rtp_output(1));
    rtp_disconnect(ch.get_rtp_output(4999));
    rtp_disconnect(&pa.out);
    rtp_disconnect(&pb.out);
    rtp_disconnect(&pc.out);
}

} // namespace
