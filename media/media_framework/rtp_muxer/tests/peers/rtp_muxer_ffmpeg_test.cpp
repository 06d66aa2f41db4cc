// Two RTP streams from ffmpeg processes through RTP muxer objects on a
// framework set up as the recorder sets it up (the test driver), their
// output read by a UDP receiver that notes arrival times.
//
// ffmpeg starts every stream at a random RTP timestamp, so a relay in front
// of the muxers puts both streams on one clock: each stream's timestamps are
// counted from its first packet, the first stream's one second ahead of the
// second's. The first stream's frames therefore have to wait for the second
// stream to catch up, and the merged output shows whether frames really
// leave in timestamp order rather than in arrival order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/media_framework/testing/mf_test_driver.h"

extern char** environ;

namespace {

using mf_testing::ZqMfTestDriver;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t kSsrcA = 1111;  // starts first, timestamps one second ahead
constexpr uint32_t kSsrcB = 2222;
constexpr uint32_t kBase = 0x10000000;
constexpr uint32_t kLead = 90000;  // one second at 90 kHz
constexpr mf_object_handle_t kOrdered = 0x51001;
constexpr mf_object_handle_t kPaced = 0x51002;
constexpr uint32_t kBitRate = 1000000;

struct packet
{
    uint32_t ssrc;
    uint16_t seq;
    uint32_t ts;
    bool marker;
    clock_type::time_point at;
    std::vector<uint8_t> bytes;
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

packet parse(const uint8_t* b, size_t n, clock_type::time_point at)
{
    return {be32(b + 8), uint16_t(b[2] << 8 | b[3]), be32(b + 4), (b[1] & 0x80) != 0, at, std::vector<uint8_t>(b, b + n)};
}

bool older(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

int udp_socket()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    const int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return fd;
}

uint16_t port_of(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms)
{
    const auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// The relay and both receivers on one thread: what ffmpeg sends is put on
// the common clock and handed to both muxers; what each muxer sends out is
// kept with its arrival time.
struct wire
{
    wire()
    {
        relay = udp_socket();
        out[0] = udp_socket();
        out[1] = udp_socket();
        send = udp_socket();
    }
    ~wire()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        for (int fd : {relay, out[0], out[1], send})
            close(fd);
    }
    void start(uint16_t to_ordered, uint16_t to_paced)
    {
        targets[0] = to_ordered;
        targets[1] = to_paced;
        thread = std::thread([this] { loop(); });
    }
    void loop()
    {
        std::map<uint32_t, uint32_t> first_ts;
        while (!stop) {
            pollfd p[3] = {{relay, POLLIN, 0}, {out[0], POLLIN, 0}, {out[1], POLLIN, 0}};
            if (poll(p, 3, 50) <= 0)
                continue;
            uint8_t b[2048];
            const auto now = clock_type::now();
            if (p[0].revents & POLLIN) {
                const ssize_t n = recv(relay, b, sizeof(b), 0);
                const uint32_t ssrc = n >= 12 ? be32(b + 8) : 0;
                if (ssrc == kSsrcA || ssrc == kSsrcB) {
                    const uint32_t ts = be32(b + 4);
                    first_ts.emplace(ssrc, ts);
                    const uint32_t moved = ts - first_ts[ssrc] + (ssrc == kSsrcA ? kBase + kLead : kBase);
                    for (int i = 0; i < 4; i++)
                        b[4 + i] = uint8_t(moved >> (24 - 8 * i));
                    for (uint16_t port : targets) {
                        sockaddr_in a{};
                        a.sin_family = AF_INET;
                        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                        a.sin_port = htons(port);
                        sendto(send, b, size_t(n), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    in.push_back(parse(b, size_t(n), now));
                }
            }
            for (int i = 0; i < 2; i++)
                if (p[1 + i].revents & POLLIN) {
                    const ssize_t n = recv(out[i], b, sizeof(b), 0);
                    if (n >= 12) {
                        std::lock_guard<std::mutex> lock(mutex);
                        received[i].push_back(parse(b, size_t(n), now));
                    }
                }
        }
    }
    size_t count_in()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return in.size();
    }
    size_t count_out(int i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received[i].size();
    }

    int relay, out[2], send;
    uint16_t targets[2] = {0, 0};
    std::mutex mutex;
    std::vector<packet> in;
    std::vector<packet> received[2];
    std::atomic<bool> stop{false};
    std::thread thread;
};

pid_t start_ffmpeg(uint32_t ssrc, uint16_t port, int seconds)
{
    const std::string command = "exec ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc=size=320x240:rate=10 "
                                "-c:v mpeg4 -b:v 300k -f rtp -t " +
                                std::to_string(seconds) + " -ssrc " + std::to_string(ssrc) + " -rtpflags skip_rtcp rtp://127.0.0.1:" + std::to_string(port) +
                                " >/dev/null";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    return pid;
}

int wait_exit(pid_t pid)
{
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

std::vector<packet> of_ssrc(const std::vector<packet>& all, uint32_t ssrc)
{
    std::vector<packet> out;
    for (const packet& p : all)
        if (p.ssrc == ssrc)
            out.push_back(p);
    return out;
}

std::vector<std::vector<uint8_t>> bytes_of(const std::vector<packet>& all)
{
    std::vector<std::vector<uint8_t>> out;
    for (const packet& p : all)
        out.push_back(p.bytes);
    return out;
}

double ms_between(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

TEST(RtpMuxerFfmpeg, TwoStreamsLeaveMergedInTimestampOrderAndPacedByTheBitRate)
{
    if (system("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "ffmpeg missing";
    ZqMfTestDriver* d = ZqMfTestDriver::Create("muxer peers", "");
    ASSERT_NE(d, nullptr);
    // Long enough a delay that nothing leaves timed out.
    const std::string setup = "packet_reordering\nenabled yes\nmax_delay_ms 5000\nstream_timeout_ms 500";
    for (mf_object_handle_t m : {kOrdered, kPaced}) {
        ASSERT_TRUE(d->create(m, "rtp_muxer"));
        d->control(m, "add_substream\nssrc 457");  // kSsrcA
        d->control(m, "add_substream\nssrc 8ae");  // kSsrcB
        d->control(m, setup);
    }
    d->control(kPaced, "packet_pacing\nbit_rate " + std::to_string(kBitRate));

    wire w;
    const uint16_t ordered_in = d->listen(kOrdered);
    const uint16_t paced_in = d->listen(kPaced);
    ASSERT_NE(ordered_in, 0);
    ASSERT_NE(paced_in, 0);
    d->send_rtp_to(kOrdered, port_of(w.out[0]));
    d->send_rtp_to(kPaced, port_of(w.out[1]));
    w.start(ordered_in, paced_in);

    // The first stream outlasts the second: once the second has gone quiet,
    // the first one's last second is the only active stream and leaves at once.
    const pid_t a = start_ffmpeg(kSsrcA, port_of(w.relay), 5);
    ASSERT_GT(a, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const pid_t b = start_ffmpeg(kSsrcB, port_of(w.relay), 3);
    ASSERT_GT(b, 0);
    EXPECT_EQ(wait_exit(a), 0);
    EXPECT_EQ(wait_exit(b), 0);
    const size_t sent = w.count_in();
    ASSERT_GT(sent, 40u);
    EXPECT_TRUE(wait_until([&] { return w.count_out(0) >= sent && w.count_out(1) >= sent; }, 30000))
        << w.count_out(0) << " " << w.count_out(1) << " of " << sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more may come
    w.stop = true;
    w.thread.join();

    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i == 0 ? "ordered" : "paced");
        // Each stream passes whole and in its own order.
        for (uint32_t ssrc : {kSsrcA, kSsrcB})
            EXPECT_EQ(bytes_of(of_ssrc(w.received[i], ssrc)), bytes_of(of_ssrc(w.in, ssrc)));
    }

    // Merged order: until the second stream's first packet only the first
    // stream is active and goes straight through; from then on every packet
    // is at least as new as the one before it, both streams interleaved.
    const std::vector<packet>& ordered = w.received[0];
    const auto first_b = std::find_if(ordered.begin(), ordered.end(), [](const packet& p) { return p.ssrc == kSsrcB; });
    ASSERT_NE(first_b, ordered.end());
    int switches = 0;
    for (auto it = first_b + 1; it != ordered.end(); ++it) {
        EXPECT_FALSE(older(it->ts, (it - 1)->ts))
            << "packet " << (it - ordered.begin()) << " ssrc " << it->ssrc << " ts " << it->ts << " after "
            << (it - 1)->ssrc << " ts " << (it - 1)->ts;
        switches += it->ssrc != (it - 1)->ssrc ? 1 : 0;
    }
    // Both streams interleaved: ideally a switch per frame of the second stream's
    // 30, fewer where a busy machine hands a sender's frames over in bursts.
    EXPECT_GE(switches, 10);

    // The first stream's frames waited for the second stream to catch up:
    // most of a second, less the later start of the second ffmpeg.
    std::vector<double> held;
    const std::vector<packet> a_in = of_ssrc(w.in, kSsrcA);
    const std::vector<packet> a_out = of_ssrc(ordered, kSsrcA);
    for (size_t k = 0; k < a_in.size() && k < a_out.size(); k++)
        if (a_in[k].at > first_b->at)
            held.push_back(ms_between(a_in[k].at, a_out[k].at));
    ASSERT_FALSE(held.empty());
    std::sort(held.begin(), held.end());
    EXPECT_GE(held[held.size() / 2], 300.0);

    // Pacing: packets of one frame come in together from ffmpeg and leave
    // spaced by their size at the bit rate. Load only adds delay, and the
    // pacing wheel runs somewhat ahead of the nominal rate, so half the
    // nominal spacing is the floor.
    for (uint32_t ssrc : {kSsrcA, kSsrcB}) {
        const std::vector<packet> paced = of_ssrc(w.received[1], ssrc);
        double span_ms = 0, nominal_ms = 0;
        for (size_t k = 1; k < paced.size(); k++)
            if (paced[k].ts == paced[k - 1].ts) {
                span_ms += ms_between(paced[k - 1].at, paced[k].at);
                nominal_ms += paced[k - 1].bytes.size() * 8 * 1000.0 / kBitRate;
            }
        EXPECT_GT(nominal_ms, 200.0) << ssrc;  // enough multi-packet frames to tell
        EXPECT_GE(span_ms, nominal_ms / 2) << ssrc;
    }
    // Without pacing the same frames leave in a burst: most gaps inside a
    // frame are well under their spacing at the bit rate. The median, since
    // a busy machine may hold up any one packet of the relay.
    std::vector<double> burst;
    for (size_t k = 1; k < ordered.size(); k++)
        if (ordered[k].ts == ordered[k - 1].ts && ordered[k].ssrc == ordered[k - 1].ssrc)
            burst.push_back(ms_between(ordered[k - 1].at, ordered[k].at) /
                            (ordered[k - 1].bytes.size() * 8 * 1000.0 / kBitRate));
    ASSERT_FALSE(burst.empty());
    std::sort(burst.begin(), burst.end());
    EXPECT_LT(burst[burst.size() / 2], 0.5);

    // Nothing was forced out by the maximum delay.
    for (const mf_testing::status_entry& s : d->statuses())
        if (s.type == MF_STATUS_REPORT && s.text.rfind("RTPMuxerReport\n", 0) == 0) {
            size_t at = 0;
            while ((at = s.text.find("\nPacketsSentTimedOut ", at)) != std::string::npos) {
                at += 21;
                EXPECT_EQ(s.text.substr(at, s.text.find('\n', at) - at), "0") << s.text;
            }
        }
    d->destroy(kOrdered);
    d->destroy(kPaced);
    ZqMfTestDriver::Destroy(d);
}

} // namespace
