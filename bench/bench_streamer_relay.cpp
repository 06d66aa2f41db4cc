// Relaying live video to one nginx RTMP server on loopback: N SRTP H.264
// 720p30 streams (the same file, made once by ffmpeg, sent in real time)
// through our streamer, and the same N streams through one
// `ffmpeg -i call.sdp -c copy -f flv rtmp://...` each, one after the other
// in the same run. An RTMP player per stream reads nginx's live stream back
// and matches each picture by its slice.
// Reported per side: CPU per stream (% of one core over the measured window;
// ours is the process's CPU less the sender's and the player's threads,
// ffmpeg's is its processes' CPU) and the RTP-to-RTMP latency from the last
// RTP packet of a picture leaving the sender to the picture reaching the
// player, p50 and p99, in ms. Goal: our CPU per stream at most ffmpeg's.
// Our latency holds about three picture intervals by design: the send queue
// lets a body go only while two more wait behind it, and looks when the next
// one is queued, so video alone leaves after the third picture behind it.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include <srtp2/srtp.h>

#include "apps/quenda/protocols/rtmp/streamer.h"
#include "apps/quenda/protocols/rtmp/tests/rtmp_test_support.h"
#include "bench/bench_rtmp_nginx.h"
#include "bench/bench_rtp_pictures.h"
#include "common/session_description/media_codec.h"
#include "common/text_utils/zq_text_encoders.h"
#include "common/zq_timer/zq_timer.h"

using namespace Quenda::Cmgr;
using namespace rtmp_test;

namespace {

using Clock = std::chrono::steady_clock;

// Sets both the sender's pacing and its RTP timestamp step: 90000 / 30 = 3000 ticks per picture.
constexpr int kFps = 30;
// Largest payload splitPictures cuts a slice into; the sender's packet buffer adds the 12-byte RTP
// header and SRTP trailer room to it.
constexpr size_t kMtu = 1200;
constexpr double kWarmUpSeconds = 6;  // ffmpeg probes its input for up to five seconds
// The measured window that follows the warm-up; CPU and latencies come only from this span.
constexpr double kMeasureSeconds = 15;

int64_t nowNs()
{
    // Steady-clock nanoseconds, the one timebase for send times, arrival times and the player's
    // window; SendTimes starts zeroed, and the player treats 0 as not yet sent.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double threadCpuSeconds(pthread_t thread)
{
    // CPU time of one thread, read from its CPU-time clock; any failure gives 0, which turns a
    // before/after difference into 0.
    clockid_t id;
    timespec t{};
    if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &t) != 0)
        return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double processCpuSeconds()
{
    // User plus system time of the whole process, every thread included, so it also holds the
    // sender and player threads that runOurs subtracts afterwards.
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process so far.
double childCpuSeconds(pid_t pid)
{
    // The command name sits in parentheses and may hold spaces, so parsing starts after the last
    // ')', and close + 2 skips ") ". The stream then begins at field 3; eleven words are skipped
    // to reach utime and stime, fields 14 and 15, which are in clock ticks. A file that can't be
    // read leaves the line empty and gives 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i)
        fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A program with its output discarded.
class Child
{
public:
    // Stopping on destruction means a Child still running when its owner goes out of scope is
    // interrupted and reaped.
    ~Child() { stop(); }
    bool start(const std::vector<std::string>& args)
    {
        // argv points into this local copy, which lives until exec; in the child, stdin, stdout
        // and stderr all go to /dev/null. True means only that fork worked: a failed exec shows up
        // later as status 127 from wait().
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        return m_pid > 0;
    }
    // Its exit status once it has ended by itself; -1 otherwise.
    int wait()
    {
        int status = 0;
        // Blocks until the child ends and clears m_pid, so stop() and the destructor leave it
        // alone afterwards; a child killed by a signal gives -1.
        if (m_pid <= 0 || waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // SIGINT lets ffmpeg close its output; SIGKILL after 10 s.
    void stop()
    {
        // Does nothing for a child never started or already reaped; otherwise it polls every 10
        // ms, up to 1000 times, before SIGKILL.
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGINT);
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

uint16_t boundUdpSocket(int* fd)
{
    *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A zeroed address leaves the port at 0, so the kernel picks one; the 4 MiB (4 << 20) receive
    // buffer is requested before bind. The result is 0 if bind or getsockname fails, and the
    // descriptor is the caller's to close either way.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    int size = 4 << 20;
    setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// A loopback UDP port whose next port is free too.
uint16_t freeUdpPair()
{
    // Up to 100 tries, then 0. Both sockets are closed before returning, so the pair is only known
    // to be free at the moment of the check; 65535 is skipped because port + 1 would not fit in 16
    // bits.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = -1;
        const uint16_t port = boundUdpSocket(&fd);
        close(fd);
        if (port == 0 || port == 65535)
            continue;
        int next = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port + 1));
        const bool free = bind(next, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(next);
        if (free)
            return port;
    }
    return 0;
}

size_t sliceKey(const uint8_t* nal, size_t length)
{
    // The same hash is used when the file is split and when a picture comes back through nginx, so
    // a returning slice maps back to its picture index.
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(nal), length));
}

using bench_rtp::Picture;

// nginx, the content and the key, shared by every run.
struct Environment
{
    // Set only when setUp has got through nginx, the encode and the split; the benchmark skips
    // when it is false.
    bool ready = false;
    CaptureLogger logger;
    MemoryAllocator* allocator = nullptr;
    std::string dir;
    uint16_t port = 0;
    ChildProcess nginx;
    std::vector<Picture> pictures;
    std::unordered_map<size_t, int> picture_of_slice;
    // 30 bytes, the 16-byte key and 14-byte salt of AES_CM_128_HMAC_SHA1_80, shared by the
    // sender's sessions, our streamers' crypto line and ffmpeg's SDP.
    uint8_t key[30] = {};

    bool setUp()
    {
        // Each step needs the one before it: the logger-backed allocator and libsrtp, then the
        // temporary directory used for nginx and the video; any failure returns false and leaves
        // ready unset.
        allocator = testEnvironment(&logger);
        srtp_init();
        for (size_t i = 0; i < sizeof(key); ++i)
            key[i] = uint8_t(i * 13 + 7);
        char pattern[] = "/tmp/zq_relay_bench_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return false;
        dir = pattern;
        port = freeTcpPort();
        if (!bench_rtmp::startNginx(nginx, dir, port, "warn", " worker_connections 1024; "))
            return false;
        // 10 s of 720p30 at 2 Mb/s, a key frame every second, parameter sets with each.
        Child encoder;
        // wait() returns ffmpeg's exit status, so a failed encode, or a failed exec with 127,
        // stops setUp.
        if (!encoder.start({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=1280x720:rate=30", "-t", "10", "-c:v", "libx264", "-preset", "ultrafast",
                        "-bf", "0", "-g", "30", "-b:v", "2M", "-maxrate", "2M", "-bufsize", "1M", "-threads", "4",
                        "-pix_fmt", "yuv420p", "-f", "h264", dir + "/v.h264"}) ||
            encoder.wait() != 0)
            return false;
        std::ifstream in(dir + "/v.h264", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        // ready is set inside the return expression, and only when splitPictures succeeds.
        return splitPictures(s.str()) && (ready = true);
    }

    // One slice per picture, each slice known by its bytes.
    bool splitPictures(const std::string& data)
    {
        bench_rtp::splitPictures(data, kMtu, pictures, [this](const uint8_t* nal, size_t length) {
            picture_of_slice[sliceKey(nal, length)] = int(pictures.size());
        });
        // Needs at least one second of pictures and one distinct key per picture; two pictures
        // whose slices hashed alike would leave the map smaller and fail here.
        return pictures.size() >= size_t(kFps) && picture_of_slice.size() == pictures.size();
    }
};

Environment& environment()
{
    return bench_rtmp::environment<Environment>();
}

// When each stream's pictures left the sender (ns, steady clock), by picture index.
struct SendTimes
{
    // A flat array indexed as stream * per_picture + picture: with 10 pictures per stream, stream
    // 2 picture 3 is slot 23. Each loop of the file overwrites the slot, so it holds the latest
    // send of that picture.
    explicit SendTimes(size_t streams, size_t pictures) : per_picture(pictures), times(streams * pictures) {}
    std::atomic<int64_t>& at(size_t stream, size_t picture) { return times[stream * per_picture + picture]; }
    size_t per_picture;
    std::vector<std::atomic<int64_t>> times;
};

// Sends every stream's pictures in real time as SRTP until stopped.
class Sender
{
public:
    Sender(Environment& env, const std::vector<uint16_t>& ports, SendTimes& times) : m_env(env), m_times(times)
    {
        // One outbound SRTP session per target, all with the same key; ports[i] receives stream i.
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 4 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        for (uint16_t port : ports) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            m_targets.push_back(a);
            srtp_policy_t policy{};
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
            policy.ssrc.type = ssrc_any_outbound;
            policy.key = env.key;
            policy.window_size = 1024;
            srtp_t session = nullptr;
            srtp_create(&session, &policy);
            m_sessions.push_back(session);
        }
    }
    ~Sender()
    {
        stop();
        for (srtp_t s : m_sessions)
            srtp_dealloc(s);
        close(m_fd);
    }
    void start() { m_thread = std::thread([this] { run(); }); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    pthread_t handle() { return m_thread.native_handle(); }

private:
    void run()
    {
        // Pacing runs from the start time, not from the previous send: picture index i is due at i
        // / 30 s, so index 45 is due 1.5 s after start, and a late wake-up does not push later
        // pictures back. The file loops while sequence numbers and timestamps keep rising.
        const auto start = Clock::now();
        std::vector<uint16_t> seq(m_sessions.size(), 1000);
        uint8_t packet[kMtu + 12 + SRTP_MAX_TRAILER_LEN];
        for (uint64_t index = 0; !m_stop; ++index) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(index * 1000000 / kFps));
            const size_t p = index % m_env.pictures.size();
            const Picture& picture = m_env.pictures[p];
            // Timestamps step 90000 / 30 = 3000 per picture from a fixed base, so index 2 gives
            // base + 6000.
            const uint32_t ts = uint32_t(0x10000000 + index * 90000 / kFps);
            for (size_t s = 0; s < m_sessions.size(); ++s) {
                const uint32_t ssrc = 0x51000000u + uint32_t(s);
                for (size_t i = 0; i < picture.payloads.size(); ++i) {
                    const Bytes& payload = picture.payloads[i];
                    // The last payload of a picture sets the marker bit next to payload type 96 in
                    // the second header byte: 0x80 | 96 = 0xE0.
                    const bool marker = i + 1 == picture.payloads.size();
                    // A uint16_t wraps from 65535 to 0, as RTP sequence numbers do.
                    const uint16_t n = seq[s]++;
                    const uint8_t header[12] = {0x80,
                                                uint8_t((marker ? 0x80 : 0) | 96),
                                                uint8_t(n >> 8),
                                                uint8_t(n),
                                                uint8_t(ts >> 24),
                                                uint8_t(ts >> 16),
                                                uint8_t(ts >> 8),
                                                uint8_t(ts),
                                                uint8_t(ssrc >> 24),
                                                uint8_t(ssrc >> 16),
                                                uint8_t(ssrc >> 8),
                                                uint8_t(ssrc)};
                    memcpy(packet, header, 12);
                    memcpy(packet + 12, payload.data(), payload.size());
                    int length = int(12 + payload.size());
                    // A packet that fails to protect is skipped, not sent; the picture's send time
                    // is still stored.
                    if (srtp_protect(m_sessions[s], packet, &length) != srtp_err_status_ok)
                        continue;
                    sendto(m_fd, packet, size_t(length), 0, reinterpret_cast<const sockaddr*>(&m_targets[s]),
                           sizeof(m_targets[s]));
                }
                // Stored after the picture's last packet to this stream has gone, so latency runs
                // from that last RTP packet.
                m_times.at(s, p).store(nowNs());
            }
        }
    }

    Environment& m_env;
    SendTimes& m_times;
    int m_fd = -1;
    std::vector<sockaddr_in> m_targets;
    std::vector<srtp_t> m_sessions;
    std::thread m_thread;
    // Checked once per picture, so stop() may wait up to one picture interval plus the sending
    // time.
    std::atomic<bool> m_stop{false};
};

// One RTMP player of nginx's live stream; each video message's last NAL unit
// names the picture.
class PlayConnection final : public RtmpParser
{
public:
    PlayConnection(LoggingInterface* logger, size_t stream)
        : RtmpParser(logger, "player", m_chunk_size, m_streams), m_writer(logger, "player"), m_stream(stream)
    {
    }
    ~PlayConnection()
    {
        if (m_fd >= 0)
            close(m_fd);
    }

    bool open(uint16_t port, const std::string& name)
    {
        // Connect and handshake block; the socket turns non-blocking only at the end, for
        // readSome.
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return false;
        // C0 carries version 3 and C1 is zeros; the server's S0, S1 and S2 (1 + 1536 + 1536 = 3073
        // bytes) are read whole, and S1 is echoed back as C2.
        Bytes c0c1(1537, 0);
        c0c1[0] = 3;
        Bytes s0s1s2(3073);
        if (!writeAll(c0c1.data(), c0c1.size()) || !readAll(s0s1s2.data(), s0s1s2.size()) ||
            !writeAll(s0s1s2.data() + 1, 1536))
            return false;
        const std::string tc_url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
        // AMF0 built by hand: the command name, transaction id 1, then an object (marker 3)
        // holding app and tcUrl, closed by the end marker 0, 0, 9.
        Bytes connect = string("connect");
        number(&connect, 1);
        connect.push_back(3);
        property(&connect, "app", "live");
        property(&connect, "tcUrl", tc_url);
        connect.insert(connect.end(), {0, 0, 9});
        // createStream uses transaction 2 and a null (marker 5) command object; play uses
        // transaction 0, a null object and the stream name.
        Bytes create = string("createStream");
        number(&create, 2);
        create.push_back(5);
        Bytes play = string("play");
        number(&play, 0);
        play.push_back(5);
        append(&play, string(name));
        auto sink = [this](const uint8_t* data, uint32_t length) { writeAll(data, length); };
        // The three commands go out back to back without waiting for replies: connect and
        // createStream on chunk stream 3, message stream 0, and play on chunk stream 8, message
        // stream 1.
        m_writer.write(connect.data(), uint32_t(connect.size()), RtmpMessageType_Amf0Command, 3, 0, 0, sink);
        m_writer.write(create.data(), uint32_t(create.size()), RtmpMessageType_Amf0Command, 3, 0, 0, sink);
        m_writer.write(play.data(), uint32_t(play.size()), RtmpMessageType_Amf0Command, 8, 1, 0, sink);
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        // False if any write through the sink failed, because writeAll clears m_ok.
        return m_ok;
    }

    // Reads what is there; false when the connection is gone.
    bool readSome(const std::function<void(size_t stream, int picture)>& seen)
    {
        // processChunkMsg, called from parseChunks below, reports pictures through this pointer.
        // The loop drains the socket until it would block; EINTR also counts as still open.
        m_seen = &seen;
        uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
            if (n == 0)
                return false;
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            if (parseChunks(buffer, size_t(n)) == Result_Failed)
                return false;
            m_unacknowledged += uint64_t(n);
            m_received += uint64_t(n);
            // Once more than 1 MiB (1 << 20) has gone unacknowledged, the running total received
            // goes back as a 4-byte big-endian acknowledgement on chunk stream 2.
            if (m_unacknowledged > (1u << 20)) {
                // Acknowledged from the reading thread only; a short write is of no concern here.
                const uint8_t ack[4] = {uint8_t(m_received >> 24), uint8_t(m_received >> 16),
                                        uint8_t(m_received >> 8), uint8_t(m_received)};
                m_writer.write(ack, 4, RtmpMessageType_Acknowledgement, 2, 0, 0,
                               [this](const uint8_t* data, uint32_t length) {
                                   if (::send(m_fd, data, length, MSG_NOSIGNAL) < 0)
                                       m_ok = false;
                               });
                m_unacknowledged = 0;
            }
        }
    }
    int fd() const { return m_fd; }

    // SetChunkSize updates m_chunk_size with the top bit masked off. Video is used only when byte
    // 1 is 1, an AVC NAL unit packet and not a sequence header; from byte 5 on, the body is a run
    // of 4-byte big-endian lengths, each followed by a NAL unit. The last slice of type 1 or 5
    // names the picture, and a length that runs past the message drops the whole message.
    void processChunkMsg(const RtmpStream& message, uint32_t) override
    {
        const uint8_t* d = message.msg_buffer.data();
        const uint32_t length = message.msg_length;
        if (d == nullptr)
            return;
        if (message.msg_type == RtmpMessageType_SetChunkSize && length >= 4) {
            m_chunk_size = (uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]) & 0x7FFFFFFF;
            return;
        }
        if (message.msg_type != RtmpMessageType_Video || length < 9 || d[1] != 1)
            return;
        const uint8_t* last = nullptr;
        size_t last_length = 0;
        for (size_t at = 5; at + 4 <= length;) {
            const size_t n = size_t(d[at]) << 24 | size_t(d[at + 1]) << 16 | size_t(d[at + 2]) << 8 | d[at + 3];
            if (at + 4 + n > length)
                return;
            const uint8_t type = d[at + 4] & 0x1F;
            if (type == 1 || type == 5) {
                last = d + at + 4;
                last_length = n;
            }
            at += 4 + n;
        }
        if (last == nullptr)
            return;
        const auto& slices = environment().picture_of_slice;
        const auto found = slices.find(sliceKey(last, last_length));
        if (found != slices.end() && m_seen)
            (*m_seen)(m_stream, found->second);
    }

private:
    // AMF0 string: marker 2, then a 16-bit big-endian length ahead of the bytes, so "play" becomes
    // 2, 0, 4, then p, l, a, y.
    static Bytes string(const std::string& s)
    {
        Bytes b(3 + s.size());
        b[0] = 2;
        b[1] = uint8_t(s.size() >> 8);
        b[2] = uint8_t(s.size());
        memcpy(b.data() + 3, s.data(), s.size());
        return b;
    }
    // AMF0 number: marker 0, then the double's 8 bytes from its in-memory bit pattern, most
    // significant first.
    static void number(Bytes* b, double value)
    {
        uint64_t bits;
        memcpy(&bits, &value, 8);
        b->push_back(0);
        for (int i = 7; i >= 0; --i)
            b->push_back(uint8_t(bits >> (8 * i)));
    }
    static void append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }
    // An object property: a 16-bit length and the key with no marker, then the value as an AMF0
    // string.
    static void property(Bytes* b, const std::string& key, const std::string& value)
    {
        b->push_back(uint8_t(key.size() >> 8));
        b->push_back(uint8_t(key.size()));
        b->insert(b->end(), key.begin(), key.end());
        append(b, string(value));
    }
    // Loops over short sends; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE,
    // and any failure clears m_ok.
    bool writeAll(const uint8_t* data, size_t length)
    {
        while (length > 0) {
            const ssize_t n = ::send(m_fd, data, length, MSG_NOSIGNAL);
            if (n <= 0)
                return m_ok = false;
            data += n;
            length -= size_t(n);
        }
        return true;
    }
    // Blocking; used only for the handshake, before the socket turns non-blocking. End of stream
    // or an error fails it.
    bool readAll(uint8_t* data, size_t length)
    {
        while (length > 0) {
            const ssize_t n = recv(m_fd, data, length, 0);
            if (n <= 0)
                return false;
            data += n;
            length -= size_t(n);
        }
        return true;
    }

    // RTMP's default chunk size, kept until the server sends SetChunkSize.
    uint32_t m_chunk_size = 128;
    std::map<uint32_t, RtmpStream> m_streams;
    RtmpChunkWriter m_writer;
    size_t m_stream;
    int m_fd = -1;
    bool m_ok = true;
    uint64_t m_received = 0, m_unacknowledged = 0;
    const std::function<void(size_t, int)>* m_seen = nullptr;
};

// Plays every stream on one thread; latencies of pictures sent inside the window, in ms.
class Player
{
public:
    Player(Environment& env, SendTimes& times) : m_env(env), m_times(times) {}
    ~Player() { stop(); }

    // Connection n plays "<prefix><n>", the name the matching side publishes as. All connections
    // open before the reading thread starts, so m_connections does not change while it runs.
    bool start(const std::string& prefix, size_t streams)
    {
        for (size_t s = 0; s < streams; ++s) {
            m_connections.push_back(std::make_unique<PlayConnection>(&m_env.logger, s));
            if (!m_connections.back()->open(m_env.port, prefix + std::to_string(s)))
                return false;
        }
        m_thread = std::thread([this] { run(); });
        return true;
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    void setWindow(int64_t from, int64_t to)
    {
        m_from = from;
        m_to = to;
    }
    pthread_t handle() { return m_thread.native_handle(); }
    // Written only by the player thread and read after stop() has joined it.
    std::vector<double> latencies;
    size_t pictures = 0;

private:
    void run()
    {
        // pictures counts every matched picture, in the window or not; latencies keep only
        // pictures whose send time is inside the window and under 5 s old. A picture arriving 40
        // ms after it was sent adds 40.0.
        const std::function<void(size_t, int)> seen = [this](size_t stream, int picture) {
            const int64_t now = nowNs();
            const int64_t sent = m_times.at(stream, size_t(picture)).load();
            ++pictures;
            // A picture sent a loop of the file ago is not this one.
            if (sent == 0 || now - sent > 5'000'000'000 || sent < m_from.load() || sent > m_to.load())
                return;
            latencies.push_back(double(now - sent) / 1e6);
        };
        std::vector<pollfd> fds;
        for (auto& c : m_connections)
            fds.push_back({c->fd(), POLLIN, 0});
        while (!m_stop) {
            // A 20 ms poll lets m_stop be seen promptly; a connection whose readSome fails gets fd
            // -1, which poll ignores from then on.
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                    !m_connections[i]->readSome(seen))
                    fds[i].fd = -1;
        }
    }

    Environment& m_env;
    SendTimes& m_times;
    std::vector<std::unique_ptr<PlayConnection>> m_connections;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    // Atomics read by the player thread for each picture; the initial range of INT64_MAX to 0
    // admits nothing until sendAndMeasure opens it.
    std::atomic<int64_t> m_from{INT64_MAX}, m_to{0};
};

// The call's side of each streamer: nothing to do but answer.
class CallStandIn final : public MediaConsumerOwner
{
public:
    void MediaConsumerOwner_keyFrameNeeded(uint32_t, uint32_t) override {}
    void MediaConsumerOwner_videoReceiverReport(const Rtcp::DecoderReport*, bool) override {}
    void MediaConsumerOwner_audioReceiverReport(const Rtcp::DecoderReport*, bool) override {}
    // Counted so that runOurs fails the run if any streamer tears down its call.
    void MediaConsumerOwner_teardown() override { ++teardowns; }
    uint32_t MediaConsumerOwner_callBandwidth() const override { return 4000000; }
    void MediaConsumerOwner_setCallBandwidth(uint32_t, uint32_t) override {}
    std::atomic<int> teardowns{0};
};

// Takes each stream's datagrams off its socket and gives them to its streamer,
// as the data layer's receive threads do.
class Receiver
{
public:
    ~Receiver() { stop(); }
    uint16_t add(Streamer* streamer)
    {
        int fd = -1;
        const uint16_t port = boundUdpSocket(&fd);
        m_fds.push_back({fd, POLLIN, 0});
        m_streamers.push_back(streamer);
        return port;
    }
    void start() { m_thread = std::thread([this] { run(); }); }
    void stop()
    {
        // Joins before closing, so no recv is left running on a closed descriptor.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (pollfd& p : m_fds)
            close(p.fd);
        m_fds.clear();
    }

private:
    void run()
    {
        uint8_t buffer[2048];
        while (!m_stop) {
            // Each readable socket, non-blocking from boundUdpSocket, is drained until recv
            // returns nothing, and each datagram of up to 2048 bytes goes to its streamer still
            // SRTP-protected.
            if (poll(m_fds.data(), m_fds.size(), 20) <= 0)
                continue;
            for (size_t i = 0; i < m_fds.size(); ++i) {
                if (!(m_fds[i].revents & POLLIN))
                    continue;
                for (;;) {
                    const ssize_t n = recv(m_fds[i].fd, buffer, sizeof(buffer), 0);
                    if (n <= 0)
                        break;
                    m_streamers[i]->handleVideoPacket(buffer, uint32_t(n));
                }
            }
        }
    }

    std::vector<pollfd> m_fds;
    std::vector<Streamer*> m_streamers;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

struct SideResult
{
    bool ok = false;
    std::string error;
    // CPU seconds over the window; on our side the helper threads' share is subtracted after
    // measuring.
    double cpu_s = 0;
    double helpers_cpu_s = 0;  // the sender's and the player's threads, when in our process
    double wall_s = 0;
    std::vector<double> latencies;
    // Every picture matched back, window or not.
    size_t pictures = 0;
};

double percentile(std::vector<double> values, double p)
{
    // Nearest rank on a sorted copy, rounded: index p·(n−1) + 0.5, truncated. 200 values at p =
    // 0.99 give 197.51, so index 197; empty input gives 0.
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

// Sends for the warm-up and the window; `cpu_of_side` is read at both ends of the window.
void sendAndMeasure(Environment& env, const std::vector<uint16_t>& ports, SendTimes& times, Player& player,
                    const std::function<double()>& cpu_of_side, SideResult* result)
{
    Sender sender(env, ports, times);
    sender.start();
    // The warm-up keeps ffmpeg's probing and the streamers' start-up out of the window.
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
    const double side_before = cpu_of_side();
    // The sender and player threads are read alongside the side's own CPU, so runOurs can take
    // them out of the process total.
    const double helpers_before = threadCpuSeconds(sender.handle()) + threadCpuSeconds(player.handle());
    const auto from = Clock::now();
    // Opens the window at now with no upper bound: pictures sent from here on count.
    player.setWindow(nowNs(), INT64_MAX);
    std::this_thread::sleep_for(std::chrono::duration<double>(kMeasureSeconds));
    // Closes it from the same start instant to now, so pictures sent after this point are dropped
    // even when they are matched later.
    player.setWindow(std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count(), nowNs());
    const double side_after = cpu_of_side();
    const double helpers_after = threadCpuSeconds(sender.handle()) + threadCpuSeconds(player.handle());
    result->wall_s = std::chrono::duration<double>(Clock::now() - from).count();
    result->cpu_s = side_after - side_before;
    result->helpers_cpu_s = helpers_after - helpers_before;
    // Pictures sent at the end of the window may still be on their way.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The player is still running here; the caller stops it after this returns.
    sender.stop();
}

// Our streamers, one per stream, publishing to nginx as "ours<n>".
SideResult runOurs(Environment& env, size_t streams)
{
    SideResult result;
    StreamerWorkerPool pool;
    // As many workers as quenda starts on this machine.
    if (!pool.start(&env.logger, int(std::thread::hardware_concurrency() + 1) / 8)) {
        result.error = "no streamer worker";
        return result;
    }
    CallStandIn call;
    std::vector<Streamer*> streamers;
    Receiver receiver;
    // Publish messages logged before these streamers exist, so the wait below looks for exactly
    // `streams` more.
    const size_t published = env.logger.count("RTMP publish successful");
    std::vector<uint16_t> ports;
    // One H.264 codec on payload type 96, matching the sender's packets; it is shared by every
    // streamer and freed in cleanUp.
    MediaCodec* codec = MediaCodec::allocate(96);
    codec->setCodec("H264", 4);
    MediaDescription::CryptoLine crypto{};
    crypto.tag = 1;
    crypto.setProfileFromSdpSuiteName("AES_CM_128_HMAC_SHA1_80", 0);
    // The same 30-byte key as the sender's sessions.
    memcpy(crypto.keySalt, env.key, sizeof(env.key));
    crypto.lifetime = 48;
    auto cleanUp = [&] {
        // The receiver stops first, so no datagram reaches a streamer that is being released.
        receiver.stop();
        for (Streamer* s : streamers)
            s->Release();
        MediaCodec::free(codec);
        waitForConnectionThreads();
    };
    for (size_t s = 0; s < streams; ++s) {
        StreamerServices services;
        services.allocator = env.allocator;
        services.logger = &env.logger;
        services.local_ipv4 = loopbackV4();
        ipAddressMakeInvalid(&services.local_ipv6);
        services.worker = pool.getStreamerWorker();
        const std::string name = "relay " + std::to_string(s) + ":";
        Streamer* streamer = Streamer::Create(services, &call, name.c_str(), services.local_ipv4);
        if (streamer == nullptr) {
            result.error = "no streamer";
            cleanUp();
            return result;
        }
        streamers.push_back(streamer);
        MediaConsumer::ConfigureParameters parameters;
        parameters.streamUrl = "rtmp://127.0.0.1:" + std::to_string(env.port) + "/live/ours" + std::to_string(s);
        if (!streamer->configureCodecs(nullptr, nullptr, codec, &crypto) || !streamer->configure(parameters)) {
            result.error = "streamer not configured";
            cleanUp();
            return result;
        }
        // A streamer gets its port only once it is configured; that port becomes the sender's
        // target for stream s.
        ports.push_back(receiver.add(streamer));
    }
    // Waits up to 60 s, checking every 20 ms.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (env.logger.count("RTMP publish successful") < published + streams && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (env.logger.count("RTMP publish successful") < published + streams) {
        result.error = "publish did not start";
        cleanUp();
        return result;
    }
    // Started only once every streamer has published and every socket has been added.
    receiver.start();
    SendTimes times(streams, env.pictures.size());
    Player player(env, times);
    if (!player.start("ours", streams)) {
        result.error = "player did not start";
        cleanUp();
        return result;
    }
    sendAndMeasure(env, ports, times, player, processCpuSeconds, &result);
    player.stop();
    // Takes out the sender's and the player's threads, which run in this process.
    result.cpu_s -= result.helpers_cpu_s;
    result.latencies = std::move(player.latencies);
    result.pictures = player.pictures;
    // A run counts only if no streamer tore down the call.
    result.ok = call.teardowns.load() == 0;
    if (!result.ok)
        result.error = "a streamer ended its call";
    cleanUp();
    return result;
}

// One `ffmpeg -i call.sdp -c copy -f flv rtmp://...` per stream, publishing as "ffmpeg<n>".
SideResult runFfmpeg(Environment& env, size_t streams)
{
    SideResult result;
    // Children stop on destruction, so an early return still interrupts the ffmpeg processes
    // started so far.
    std::vector<Child> children(streams);
    std::vector<uint16_t> ports;
    for (size_t s = 0; s < streams; ++s) {
        const uint16_t port = freeUdpPair();
        const std::string sdp = env.dir + "/call" + std::to_string(s) + ".sdp";
        std::ofstream out(sdp);
        // Same payload type, crypto suite and key as the sender; the key goes in base64 as the
        // inline key.
        out << "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=relay\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " << port
            << " RTP/SAVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
               "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"
            << writeBase64ByteArray(env.key, sizeof(env.key), false) << "\r\n";
        out.close();
        if (!children[s].start({"ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist",
                                "file,udp,rtp,srtp,crypto", "-i", sdp, "-c", "copy", "-f", "flv",
                                "rtmp://127.0.0.1:" + std::to_string(env.port) + "/live/ffmpeg" +
                                    std::to_string(s)})) {
            result.error = "ffmpeg did not start";
            return result;
        }
        ports.push_back(port);
    }
    // ffmpeg opens its ports once it has read the description.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    SendTimes times(streams, env.pictures.size());
    Player player(env, times);
    if (!player.start("ffmpeg", streams)) {
        result.error = "player did not start";
        return result;
    }
    // The sum of each ffmpeg process's CPU read from /proc; this process's own CPU is not part of
    // this side.
    auto cpu = [&] {
        double total = 0;
        for (Child& c : children)
            total += childCpuSeconds(c.pid());
        return total;
    };
    sendAndMeasure(env, ports, times, player, cpu, &result);
    player.stop();
    result.latencies = std::move(player.latencies);
    result.pictures = player.pictures;
    result.ok = true;
    // SIGINT lets each ffmpeg close its RTMP output before it is reaped.
    for (Child& c : children)
        c.stop();
    return result;
}

void BM_Relay720p30(benchmark::State& state)
{
    Environment& env = environment();
    if (!env.ready) {
        state.SkipWithError("nginx or the content could not be set up");
        return;
    }
    const size_t streams = size_t(state.range(0));
    for (auto _ : state) {
        // Our side runs to completion before ffmpeg's, each with its own sender and player; if our
        // side failed its error is reported, otherwise ffmpeg's.
        const SideResult ours = runOurs(env, streams);
        const SideResult theirs = runFfmpeg(env, streams);
        if (!ours.ok || !theirs.ok) {
            state.SkipWithError((ours.ok ? theirs.error : ours.error).c_str());
            return;
        }
        if (ours.latencies.empty() || theirs.latencies.empty()) {
            state.SkipWithError("no picture came back through nginx");
            return;
        }
        state.SetIterationTime(ours.wall_s);
        // Percent of one core per stream: 3 CPU seconds over a 15 s window with 4 streams gives 3
        // / 15 / 4 × 100 = 5.
        const double our_cpu = ours.cpu_s / ours.wall_s / double(streams) * 100;
        const double their_cpu = theirs.cpu_s / theirs.wall_s / double(streams) * 100;
        state.counters["ours_cpu_pct_per_stream"] = our_cpu;
        state.counters["ffmpeg_cpu_pct_per_stream"] = their_cpu;
        // Below 1 when ours uses less CPU per stream; 0 if ffmpeg's CPU reads as zero.
        state.counters["cpu_ratio"] = their_cpu > 0 ? our_cpu / their_cpu : 0;
        state.counters["ours_p50_ms"] = percentile(ours.latencies, 0.5);
        state.counters["ours_p99_ms"] = percentile(ours.latencies, 0.99);
        state.counters["ffmpeg_p50_ms"] = percentile(theirs.latencies, 0.5);
        state.counters["ffmpeg_p99_ms"] = percentile(theirs.latencies, 0.99);
        // Pictures matched in the window per stream and second, against the 30 sent.
        state.counters["ours_fps"] = double(ours.latencies.size()) / ours.wall_s / double(streams);
        state.counters["ffmpeg_fps"] = double(theirs.latencies.size()) / theirs.wall_s / double(streams);
    }
}
// 4 and 16 streams, one iteration each with manual time: each side takes 6 + 15 + 2 s of sending
// plus its start-up.
BENCHMARK(BM_Relay720p30)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
