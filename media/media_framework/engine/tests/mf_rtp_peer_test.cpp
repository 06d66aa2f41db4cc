// RTP through mf_data: ffmpeg sends a 1 kHz tone as PCMU over RTP; every
// datagram enters the framework for an object whose process_rtp dispatches
// the packet again; the data callback sends it on to a second ffmpeg that
// writes a WAV file. All packets arrive, in order, and the tone survives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cmake/zq_test_file.h"
#include "media/media_framework/engine/tests/mf_test_support.h"

extern char** environ;

using namespace mf_test;

namespace {

// Binds a UDP socket on loopback; port 0 lets the kernel choose. Returns -1 when creation or
// binding fails.
int udp_socket(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Reads back the bound port, which is how the port picked by a port-0 bind is learned.
uint16_t port_of(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// An even port whose odd neighbour is free too (RTP and RTCP for the receiver).
uint16_t free_port_pair()
{
    // Borrows a kernel-chosen port and clears its low bit: a probe on 40001 tries 40000 and 40001.
    // Both sockets are closed again so the receiver can bind them; 0 means 200 tries failed.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int probe = udp_socket(0);
        const uint16_t p = uint16_t(port_of(probe) & ~1u);
        close(probe);
        const int a = udp_socket(p);
        const int b = udp_socket(uint16_t(p + 1));
        const bool ok = a >= 0 && b >= 0;
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
        if (ok && p > 1024)
            return p;
    }
    return 0;
}

// posix_spawnp searches PATH for argv[0]; the argv pointers point into args. Returns -1 when
// spawning fails.
pid_t spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// Scans the kernel's IPv4 UDP table, whose local-address column ends in the port as four
// upper-case hex digits: port 5004 matches the suffix ":138C" on any local address.
bool udp_port_bound(uint16_t port)
{
    std::ifstream in("/proc/net/udp");
    std::string line;
    char hex[8];
    snprintf(hex, sizeof(hex), ":%04X", port);
    while (std::getline(in, line)) {
        // "sl local_address rem_address ...": the local port ends the second column.
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0)
            return true;
    }
    return false;
}

// Goertzel filter for one frequency: at 1000 Hz with 8000 Hz sampling, w is pi/4 and c is about
// 1.414; the result is the squared magnitude of that bin over all samples.
double goertzel_power(const std::vector<int16_t>& s, double frequency, double rate)
{
    const double w = 2 * M_PI * frequency / rate;
    const double c = 2 * cos(w);
    double s1 = 0, s2 = 0;
    for (int16_t x : s) {
        const double s0 = double(x) + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

} // namespace

TEST(MfRtpPeer, FfmpegToneThroughMfDataAndBack)
{
    mf_global_context* ctx = shared_instance();
    const mf_object_handle_t h = 0x7000001;
    ASSERT_NE(create_object(ctx, h, "test_rtp_echo"), nullptr);

    // The source ffmpeg sends to this kernel-chosen port; the sink listens on the even port named
    // in the SDP file.
    const int in_fd = udp_socket(0);
    ASSERT_GE(in_fd, 0);
    const uint16_t in_port = port_of(in_fd);
    const uint16_t out_port = free_port_pair();
    ASSERT_NE(out_port, 0);
    const int out_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(out_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const std::string dir = "/tmp/mf_rtp_peer_" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    const std::string sdp = dir + "/echo.sdp";
    const std::string wav = dir + "/out.wav";
    {
        std::ofstream out(sdp);
        // Payload type 0 mapped to PCMU at 8000 Hz tells the sink how to decode what arrives on
        // out_port.
        out << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=echo\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " << out_port
            << " RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
    }

    std::mutex seq_mutex;
    std::vector<uint16_t> received;
    std::vector<uint16_t> forwarded;
    {
        std::lock_guard<std::mutex> lock(record().mutex);
        // Set under the recorder's mutex because data_callback copies the hook under it; the
        // lambda captures locals by reference, so it is cleared before they go out of scope. Bytes
        // 2 and 3 hold the big-endian RTP sequence number.
        record().data_hook = [&](mf_object_handle_t object, const char* tag, const uint8_t* bytes, uint32_t length) {
            if (object != h || strcmp(tag, "RTP") != 0 || length < 12)
                return;
            {
                std::lock_guard<std::mutex> seq_lock(seq_mutex);
                forwarded.push_back(uint16_t(bytes[2] << 8 | bytes[3]));
            }
            sendto(out_fd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        };
    }

    const pid_t sink = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp", "-i", sdp,
                              "-y", wav});
    ASSERT_GT(sink, 0);
    // The sink must be listening before the source starts, or the first packets would be lost.
    ASSERT_TRUE(wait_until([&] { return udp_port_bound(out_port); }, 30000));
    const pid_t source = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                "sine=frequency=1000:sample_rate=8000", "-t", "5", "-c:a", "pcm_mulaw", "-f", "rtp",
                                "rtp://127.0.0.1:" + std::to_string(in_port)});
    ASSERT_GT(source, 0);

    // A 200 ms timeout makes recv return -1 regularly, which falls through to the exit bookkeeping
    // below.
    timeval tv{0, 200000};
    setsockopt(in_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    bool source_done = false;
    int quiet = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        uint8_t buffer[2048];
        const ssize_t n = recv(in_fd, buffer, sizeof(buffer), 0);
        if (n >= 12) {
            quiet = 0;
            {
                std::lock_guard<std::mutex> seq_lock(seq_mutex);
                received.push_back(uint16_t(buffer[2] << 8 | buffer[3]));
            }
            // The echo object's process_rtp dispatches each packet back out to data_callback and
            // so to the hook.
            mf_data(kSharedHandle, h, buffer, uint32_t(n), true);
            continue;
        }
        // After the source exits, six empty timeouts in a row, about 1.2 s, end the loop; any
        // packet resets the count.
        if (!source_done) {
            int status = 0;
            source_done = waitpid(source, &status, WNOHANG) == source;
        } else if (++quiet > 5) {
            break;
        }
    }
    ASSERT_TRUE(source_done);
    // Waits until the hook has passed on every received packet, so the two lists can be compared.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> seq_lock(seq_mutex);
        return forwarded.size() == received.size();
    }));
    // The pause lets the last datagrams reach the sink; SIGINT then stops ffmpeg so it finishes
    // writing the WAV file.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(sink, SIGINT);
    int status = 0;
    waitpid(sink, &status, 0);
    {
        std::lock_guard<std::mutex> lock(record().mutex);
        record().data_hook = nullptr;
    }
    close(in_fd);
    close(out_fd);
    destroy_object(ctx, h);

    EXPECT_GT(received.size(), 20u);
    EXPECT_EQ(forwarded, received);
    for (size_t i = 1; i < received.size(); ++i)
        ASSERT_EQ(uint16_t(received[i - 1] + 1), received[i]) << "ffmpeg sent a gap at " << i;

    std::vector<uint8_t> file = zq_test_read_file(wav);
    ASSERT_GT(file.size(), 44u);
    // Skips a 44-byte WAV header and reads the rest as 16-bit samples in host byte order.
    std::vector<int16_t> samples((file.size() - 44) / 2);
    memcpy(samples.data(), file.data() + 44, samples.size() * 2);
    // Five seconds at 8000 Hz is 40,000 samples; the bounds allow 36,000 to 44,000.
    EXPECT_GE(samples.size(), size_t(8000 * 4.5));
    EXPECT_LE(samples.size(), size_t(8000 * 5.5));
    // Half a second, 4000 samples, is dropped from each end.
    const std::vector<int16_t> middle(samples.begin() + 4000, samples.end() - 4000);
    double energy = 0;
    for (int16_t x : middle)
        energy += double(x) * double(x);
    // A pure tone's Goertzel power is N/2 times its energy.
    const double tone = goertzel_power(middle, 1000, 8000) / (double(middle.size()) / 2);
    // At least 95% of the energy must lie at 1000 Hz, and under 1% at 1500 Hz.
    EXPECT_GT(tone / energy, 0.95);
    EXPECT_LT(goertzel_power(middle, 1500, 8000) / (double(middle.size()) / 2) / energy, 0.01);
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}
