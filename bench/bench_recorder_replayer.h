#pragma once
// What the recorder benchmarks that hold SIPp calls on quenda share: the
// media made once (H.264 720p30 testsrc2 pictures, a 1 kHz AAC-LD tone), the
// libsrtp2 replayer that protects them with each call's key and sends them in
// real time while reading quenda's SRTCP reports, the offer ports, keys and
// scenario of a call, and the refusals read from quenda's log. The replayer
// also keeps, per call, how late it sent its media against the call's own
// clock, so that calls whose sender fell behind are told apart. Also shared:
// quenda started as a recorder, SIPp's injection file and its run, the watch
// for each call's recording, SIPp's answers and what a recording holds.

#include <fdk-aac/aacenc_lib.h>
#include <srtp2/srtp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_call_support.h"
#include "bench/bench_rtp_pictures.h"

namespace bench_replayer {

using namespace bench_calls;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

inline constexpr size_t kMtu = 1200;
inline constexpr int kFps = 30;
inline constexpr int kAudioPt = 107;
inline constexpr int kVideoPt = 116;
// Every stream's sequence numbers start a second's audio packets short of
// the wrap: real senders start at random numbers, and a stream that wraps
// between its answer and the start of its recording (when its receive
// decryption is configured again) must keep decrypting through both.
inline constexpr uint16_t kFirstSequence = uint16_t(65536 - 100);

// A UDP socket bound on loopback to the port; -1 when taken.
inline int boundUdp(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// An even port P below quenda's tracked range whose P and P+1 are free; the
// RTCP socket on P+1 is kept, P is released (nothing is sent to it).
inline uint16_t offerPort(int* rtcp)
{
    static uint16_t next = 20000;
    for (; next < 32000; next += 2) {
        const int rtp = boundUdp(next);
        if (rtp < 0)
            continue;
        *rtcp = boundUdp(uint16_t(next + 1));
        close(rtp);
        if (*rtcp >= 0) {
            next += 2;
            return uint16_t(next - 2);
        }
    }
    return 0;
}

// ---- media made once ----

using bench_rtp::Picture;

struct Media
{
    bool ready = false;
    std::string error;
    std::vector<Picture> pictures;
    std::vector<Bytes> audio;  // one MP4A-LATM payload per 10 ms

    void make(const std::string& dir)
    {
        const std::string file = dir + "/v.h264";
        if (shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 -t 10 -c:v libx264 "
                  "-preset ultrafast -profile:v baseline -bf 0 -g 30 -threads 1 -b:v 1500k -maxrate 1500k "
                  "-bufsize 1500k -pix_fmt yuv420p -f h264 '" + file + "'") != 0) {
            error = "ffmpeg did not make the video";
            return;
        }
        splitPictures(readFile(file));
        unlink(file.c_str());
        if (pictures.size() < size_t(kFps)) {
            error = "no pictures in the video";
            return;
        }
        if (!encodeTone()) {
            error = "FDK did not encode the tone";
            return;
        }
        ready = true;
    }

    void splitPictures(const std::string& data) { bench_rtp::splitPictures(data, kMtu, pictures); }

    // One second of a 1 kHz tone, AAC-LD 48 kHz mono in 480-sample frames,
    // written as LOAS with the configuration in every frame; each frame goes
    // out without its 3-byte sync header.
    bool encodeTone()
    {
        HANDLE_AACENCODER encoder = nullptr;
        if (aacEncOpen(&encoder, 0, 1) != AACENC_OK)
            return false;
        const std::pair<AACENC_PARAM, UINT> params[] = {
            {AACENC_AOT, 23},        {AACENC_SAMPLERATE, 48000}, {AACENC_GRANULE_LENGTH, 480},
            {AACENC_CHANNELMODE, 1}, {AACENC_BITRATE, 64000},    {AACENC_TRANSMUX, 10},
            {AACENC_HEADER_PERIOD, 1}};
        bool ok = true;
        for (const auto& [param, value] : params)
            ok = ok && aacEncoder_SetParam(encoder, param, value) == AACENC_OK;
        ok = ok && aacEncEncode(encoder, nullptr, nullptr, nullptr, nullptr) == AACENC_OK;
        int16_t pcm[480];
        uint8_t out[8192];
        for (int frame = 0; ok && audio.size() < 100 && frame < 200; ++frame) {
            for (int i = 0; i < 480; ++i)
                pcm[i] = int16_t(12000 * sin(2 * M_PI * 1000 * (frame * 480 + i) / 48000.0));
            void* inBuffer = pcm;
            void* outBuffer = out;
            INT inId = IN_AUDIO_DATA, inSize = sizeof(pcm), inElement = 2;
            INT outId = OUT_BITSTREAM_DATA, outSize = sizeof(out), outElement = 1;
            AACENC_BufDesc inDesc{1, &inBuffer, &inId, &inSize, &inElement};
            AACENC_BufDesc outDesc{1, &outBuffer, &outId, &outSize, &outElement};
            AACENC_InArgs inArgs{480, 0};
            AACENC_OutArgs outArgs{};
            ok = aacEncEncode(encoder, &inDesc, &outDesc, &inArgs, &outArgs) == AACENC_OK;
            if (ok && outArgs.numOutBytes > 3)
                audio.emplace_back(out + 3, out + outArgs.numOutBytes);
        }
        aacEncClose(&encoder);
        return ok && audio.size() == 100;
    }
};

// ---- the replayer ----

struct Stream
{
    srtp_t send = nullptr;
    srtp_t receive[2] = {};  // the answer's audio and video keys, for quenda's SRTCP
    sockaddr_in audio{}, video{};
    bool hasAudio = false, hasVideo = false;
    uint32_t call = 0;
    uint16_t audioSeq = kFirstSequence, videoSeq = kFirstSequence;
    uint64_t audioSent = 0, videoSent = 0;
    Clock::time_point start;
    std::chrono::system_clock::time_point startWall;  // the call's first packet, on the wall clock
    double limitS = INFINITY;  // media time after which nothing more is sent
    double mostLate = 0;  // seconds the latest packet went out behind its time
    uint64_t lateSends = 0;  // packets sent more than kLateS behind their time
    // Each stretch sent late: the media time it began and the most it fell behind.
    std::vector<std::pair<double, double>> stalls;
    bool stalling = false;
    int64_t audioLost = 0, videoLost = 0;  // the largest cumulative counts reported
    uint64_t reports = 0;
};

// Sent later than this behind its time, a packet counts as the sender falling behind.
inline constexpr double kLateS = 0.04;

class Replayer
{
public:
    explicit Replayer(const Media& media) : m_media(media)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 8 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    ~Replayer()
    {
        stop();
        for (auto& [call, stream] : m_streams) {
            srtp_dealloc(stream.send);
            for (srtp_t r : stream.receive)
                if (r != nullptr)
                    srtp_dealloc(r);
        }
        for (auto& [fd, call] : m_rtcp)
            close(fd);
        close(m_fd);
    }

    void start()
    {
        m_thread = std::thread([this] { send(); });
        m_reader = std::thread([this] { receive(); });
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_reader.joinable())
            m_reader.join();
    }

    // The offer side of a call: its key and the RTCP sockets its reports come to.
    void expect(uint32_t call, const Bytes& key, int audioRtcp, int videoRtcp)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keys[call] = key;
        if (audioRtcp >= 0)
            m_rtcp[audioRtcp] = {call, 0};
        if (videoRtcp >= 0)
            m_rtcp[videoRtcp] = {call, 1};
    }

    // Media start to the answer's ports; without the answer's keys no reports are read.
    void answer(uint32_t call, uint16_t audioPort, uint16_t videoPort, const std::string& audioKey = "",
                const std::string& videoKey = "")
    {
        Bytes key;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            key = m_keys[call];
        }
        // The sessions are made outside the lock, which the sender waits on.
        Stream s;
        s.call = call;
        s.send = session(key, ssrc_any_outbound);
        if (!audioKey.empty())
            s.receive[0] = session(unbase64(audioKey), ssrc_any_inbound);
        if (!videoKey.empty())
            s.receive[1] = session(unbase64(videoKey), ssrc_any_inbound);
        auto to = [](uint16_t port) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            return a;
        };
        s.hasAudio = audioPort != 0;
        s.hasVideo = videoPort != 0;
        s.audio = to(audioPort);
        s.video = to(videoPort);
        std::lock_guard<std::mutex> lock(m_mutex);
        s.start = Clock::now();
        s.startWall = std::chrono::system_clock::now();
        s.limitS = m_sendForS;
        m_streams[call] = std::move(s);
    }

    // SIPp's "answered CALL APORT VPORT AKEY VKEY" lines, read as they come.
    void pickUpAnswers(const std::string& log, bool video)
    {
        std::ifstream in(log);
        in.seekg(m_logOffset);
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof())
                break;  // a line still being written: read it next time
            m_logOffset += std::streamoff(line.size() + 1);
            unsigned call = 0, audioPort = 0, videoPort = 0;
            char audioKey[64] = {}, videoKey[64] = {};
            if (sscanf(line.c_str(), "answered %u %u %u %63s %63s", &call, &audioPort, &videoPort, audioKey,
                       videoKey) >= 4)
                answer(call, uint16_t(audioPort), video ? uint16_t(videoPort) : 0, audioKey, videoKey);
        }
    }

    // Each call's media stop this long after its answer (the calls then held idle until their BYE).
    void sendFor(double seconds) { m_sendForS = seconds; }

    // Each call's stream as it stands.
    std::map<uint32_t, Stream> streams()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_streams;
    }

    // The calls answered so far: only their numbers, so that the sender's
    // lock is held for no longer than a short copy.
    std::vector<uint32_t> answeredCalls()
    {
        std::vector<uint32_t> calls;
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.reserve(m_streams.size());
        for (const auto& entry : m_streams)
            calls.push_back(entry.first);
        return calls;
    }

    struct Totals
    {
        uint64_t audioSent = 0, videoSent = 0, reports = 0, unreadable = 0;
        int64_t lost = 0;
        size_t streams = 0;
    };
    Totals totals()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Totals t;
        t.unreadable = m_unreadable;
        for (auto& [call, s] : m_streams) {
            t.audioSent += s.audioSent;
            t.videoSent += s.videoSent;
            t.reports += s.reports;
            t.lost += s.audioLost + s.videoLost;
            t.streams++;
        }
        return t;
    }

private:
    static srtp_t session(const Bytes& key, srtp_ssrc_type_t type)
    {
        srtp_policy_t policy{};
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        policy.ssrc.type = type;
        policy.key = const_cast<uint8_t*>(key.data());
        policy.window_size = 1024;
        srtp_t s = nullptr;
        return key.size() >= 30 && srtp_create(&s, &policy) == srtp_err_status_ok ? s : nullptr;
    }

    void sendOne(Stream& s, const sockaddr_in& to, uint8_t pt, bool marker, uint16_t seq, uint32_t ts,
                 uint32_t ssrc, const Bytes& payload)
    {
        uint8_t packet[kMtu + 12 + SRTP_MAX_TRAILER_LEN];
        const uint8_t header[12] = {0x80,           uint8_t((marker ? 0x80 : 0) | pt),
                                    uint8_t(seq >> 8), uint8_t(seq),
                                    uint8_t(ts >> 24), uint8_t(ts >> 16),
                                    uint8_t(ts >> 8),  uint8_t(ts),
                                    uint8_t(ssrc >> 24), uint8_t(ssrc >> 16),
                                    uint8_t(ssrc >> 8),  uint8_t(ssrc)};
        memcpy(packet, header, 12);
        memcpy(packet + 12, payload.data(), payload.size());
        int length = int(12 + payload.size());
        if (s.send == nullptr || srtp_protect(s.send, packet, &length) != srtp_err_status_ok)
            return;
        sendto(m_fd, packet, size_t(length), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    // Every 10 ms: one audio frame per stream, and the pictures now due.
    void send()
    {
        const auto begin = Clock::now();
        for (uint64_t tick = 1; !m_stop; ++tick) {
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * tick));
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto now = Clock::now();
            for (auto& [call, s] : m_streams) {
                const double elapsed = std::chrono::duration<double>(now - s.start).count();
                while (s.hasAudio && double(s.audioSent) * 0.01 <= elapsed && double(s.audioSent) * 0.01 < s.limitS) {
                    noteLateness(s, double(s.audioSent) * 0.01, elapsed - double(s.audioSent) * 0.01);
                    const Bytes& frame = m_media.audio[s.audioSent % m_media.audio.size()];
                    sendOne(s, s.audio, kAudioPt, true, s.audioSeq++, uint32_t(s.audioSent * 900),
                            0x5A000000u + call, frame);
                    s.audioSent++;
                }
                while (s.hasVideo && double(s.videoSent) / kFps <= elapsed && double(s.videoSent) / kFps < s.limitS) {
                    noteLateness(s, double(s.videoSent) / kFps, elapsed - double(s.videoSent) / kFps);
                    const Picture& picture = m_media.pictures[s.videoSent % m_media.pictures.size()];
                    const uint32_t ts = uint32_t(s.videoSent * (90000 / kFps));
                    for (size_t i = 0; i < picture.payloads.size(); ++i)
                        sendOne(s, s.video, kVideoPt, i + 1 == picture.payloads.size(), s.videoSeq++, ts,
                                0x5B000000u + call, picture.payloads[i]);
                    s.videoSent++;
                }
            }
        }
    }

    static void noteLateness(Stream& s, double due, double late)
    {
        s.mostLate = std::max(s.mostLate, late);
        s.lateSends += late > kLateS ? 1 : 0;
        if (late > kLateS && !s.stalling) {
            s.stalls.emplace_back(due, late);
            s.stalling = true;
        } else if (late > kLateS) {
            s.stalls.back().second = std::max(s.stalls.back().second, late);
        } else if (late < kLateS / 2) {
            s.stalling = false;
        }
    }

    // quenda's SRTCP reports: the largest cumulative loss per media.
    void receive()
    {
        while (!m_stop) {
            std::vector<pollfd> fds;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (auto& [fd, call] : m_rtcp)
                    fds.push_back({fd, POLLIN, 0});
            }
            if (fds.empty() || poll(fds.data(), fds.size(), 100) <= 0) {
                if (fds.empty())
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            for (const pollfd& p : fds) {
                if ((p.revents & POLLIN) == 0)
                    continue;
                uint8_t packet[2048];
                for (;;) {
                    const ssize_t n = recv(p.fd, packet, sizeof(packet), 0);
                    if (n <= 0)
                        break;
                    std::lock_guard<std::mutex> lock(m_mutex);
                    auto call = m_rtcp.find(p.fd);
                    auto stream = call != m_rtcp.end() ? m_streams.find(call->second.first) : m_streams.end();
                    if (stream == m_streams.end())
                        continue;
                    // An audio-only answer gives no video key: its video RTCP is not read.
                    srtp_t receiving = stream->second.receive[call->second.second];
                    int length = int(n);
                    if (receiving == nullptr)
                        continue;
                    if (srtp_unprotect_rtcp(receiving, packet, &length) != srtp_err_status_ok) {
                        m_unreadable++;
                        continue;
                    }
                    readReports(stream->second, packet, size_t(length));
                }
            }
        }
    }

    static void readReports(Stream& s, const uint8_t* p, size_t length)
    {
        for (size_t at = 0; at + 8 <= length;) {
            const size_t size = (size_t(p[at + 2]) << 8 | p[at + 3]) * 4 + 4;
            const uint8_t type = p[at + 1];
            const int blocks = p[at] & 0x1F;
            if (type == 200 || type == 201) {
                size_t block = at + (type == 200 ? 28 : 8);
                for (int i = 0; i < blocks && block + 24 <= at + size && block + 24 <= length; ++i, block += 24) {
                    const uint32_t source = uint32_t(p[block]) << 24 | uint32_t(p[block + 1]) << 16 |
                                            uint32_t(p[block + 2]) << 8 | p[block + 3];
                    int32_t lost = int32_t(uint32_t(p[block + 5]) << 16 | uint32_t(p[block + 6]) << 8 |
                                           p[block + 7]);
                    if (lost & 0x800000)
                        lost -= 0x1000000;
                    int64_t& kept = (source >> 24) == 0x5A ? s.audioLost : s.videoLost;
                    kept = std::max<int64_t>(kept, lost);
                    s.reports++;
                }
            }
            at += size;
        }
    }

    const Media& m_media;
    int m_fd = -1;
    std::mutex m_mutex;
    std::map<uint32_t, Stream> m_streams;
    std::map<uint32_t, Bytes> m_keys;
    std::map<int, std::pair<uint32_t, int>> m_rtcp;  // socket: call, audio 0 or video 1
    std::streamoff m_logOffset = 0;
    double m_sendForS = INFINITY;
    std::atomic<uint64_t> m_unreadable{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread, m_reader;
};

inline long stampMs(const std::string& line)
{
    int h = 0, m = 0, s = 0, ms = 0;
    if (sscanf(line.c_str(), "%2d%2d%2d.%3d", &h, &m, &s, &ms) != 4)
        return -1;
    return ((h * 60L + m) * 60L + s) * 1000L + ms;
}

inline Media& media()
{
    static Media* made = [] {
        auto* m = new Media();
        ScratchDir dir("zq_bench_recorder_");
        m->make(dir.path());
        return m;
    }();
    return *made;
}

// The conference server's call: the path, key and offer ports from the
// injection file; the answer's ports and audio key appended to answers.log
// for the replayer by a shell at once (SIPp's own log reaches its file in
// buffered bursts, seconds late); held, then ended with BYE.
inline std::string scenario(int holdMs)
{
    return heldCallScenario("recorded call", "[field0]", R"xml(      m=audio [field2] RTP/SAVP 107
      a=rtpmap:107 MP4A-LATM/90000
      a=fmtp:107 bitrate=64000;profile-level-id=24;object=23
      a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[field1]
      a=sendrecv
      m=video [field3] RTP/SAVP 116
      a=rtpmap:116 H264/90000
      a=fmtp:116 profile-level-id=42e01f;packetization-mode=1
      a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[field1]
      a=content:main
      a=label:11
      a=sendrecv
)xml",
                            R"xml(      <ereg regexp="m=audio ([0-9]+)" search_in="body" check_it="true" assign_to="a,aport"/>
      <ereg regexp="m=video ([0-9]+)" search_in="body" check_it="true" assign_to="v,vport"/>
      <ereg regexp="inline:([A-Za-z0-9+/]+)" search_in="body" check_it="true" assign_to="k,akey"/>
      <ereg regexp="m=video.*inline:([A-Za-z0-9+/]+)" search_in="body" check_it="false" assign_to="l,vkey"/>
      <exec command="echo answered [call_number] [$aport] [$vport] [$akey] [$vkey] >> answers.log"/>
)xml",
                            "a,v,k,l", holdMs);
}

inline void raiseDescriptorLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

inline Bytes randomKey(uint32_t call)
{
    Bytes key(30);
    uint32_t x = 0x9E3779B9u * (call + 1);
    for (uint8_t& b : key) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return key;
}

// The INVITEs quenda refused with 503, from its summed overload warnings (the
// last second's refusals are summed into no warning: SIPp's failed calls
// count them all).
inline size_t refusedCalls(const std::string& log)
{
    static const std::regex refused("refused ([0-9]+) new calls with 503");
    size_t total = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), refused); it != std::sregex_iterator(); ++it)
        total += size_t(std::stoul((*it)[1]));
    return total;
}

// A number from the environment when set and positive; the fallback otherwise.
inline int fromEnvironment(const char* name, int fallback)
{
    const char* text = getenv(name);
    const int value = text != nullptr ? atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// Ready for a run: descriptors raised, libsrtp2 up and the media made; what
// went wrong otherwise (nullptr when ready).
inline const char* prepareRun()
{
    raiseDescriptorLimit();
    srtp_init();
    return media().ready ? nullptr : media().error.c_str();
}

// quenda at `program` as a recorder on loopback (720p or audio only),
// recording below `recordings`, its output in quenda.txt; -1 (and stopped)
// when its media framework did not come up within a minute.
inline pid_t startRecorder(const std::string& program, const ScratchDir& dir, const std::string& recordings,
                           bool video, uint16_t sipPort)
{
    const pid_t quenda = spawn({program, "-recorder", "-resolution", video ? "720p" : "audio", "-recording-dir",
                                recordings, "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort),
                                "-sips-port", "0"},
                               dir.path(), dir.file("quenda.txt"));
    if (!waitForCount(dir.file("quenda.txt"), "numMediaFrameworkActive = 1", 1, 60)) {
        stopGroup(quenda);
        return -1;
    }
    return quenda;
}

// The conference of a call, numbered from `first` so that each run's
// recordings stay apart.
inline std::string conferenceOf(uint32_t first, uint32_t call)
{
    char conference[40];
    snprintf(conference, sizeof(conference), "%08x-0000-4000-8000-%012x", first + call, call);
    return conference;
}

// SIPp's injection file for calls 1 to `calls`: each call's recording path
// (spaces_<conference>_<stamp>), its key and the offer's audio and video
// ports. The replayer expects each call's key and keeps its RTCP sockets.
// False when the offer ports ran out.
inline bool writeOffers(const std::string& file, Replayer& replayer, int calls, uint32_t firstConference,
                        const std::string& stamp)
{
    std::ostringstream paths;
    paths << "SEQUENTIAL\n";
    bool ports = true;
    for (int call = 1; call <= calls; ++call) {
        int audioRtcp = -1, videoRtcp = -1;
        const uint16_t audioPort = offerPort(&audioRtcp);
        const uint16_t videoPort = offerPort(&videoRtcp);
        ports = ports && audioPort != 0 && videoPort != 0;
        const Bytes key = randomKey(uint32_t(call));
        replayer.expect(uint32_t(call), key, audioRtcp, videoRtcp);
        paths << "spaces_" << conferenceOf(firstConference, uint32_t(call)) << "_" << stamp << ";"
              << base64(key.data(), key.size()) << ";" << audioPort << ";" << videoPort << ";\n";
    }
    std::ofstream(file) << paths.str();
    return ports;
}

// SIPp setting up `calls` calls at `rate` a second from call.xml and
// paths.csv in `dir`, its output in sipp.out; `options` add its traces.
inline std::string sippBurstCommand(const std::string& dir, int timeoutS, uint16_t sipPort, int rate, int calls,
                                    const std::string& options)
{
    return "cd '" + dir + "' && timeout " + std::to_string(timeoutS) +
           " sipp -sf call.xml -inf paths.csv -t tn -max_socket 2000 127.0.0.1:" + std::to_string(sipPort) +
           " -i 127.0.0.1 -p " + std::to_string(freePort()) + " -r " + std::to_string(rate) + " -m " +
           std::to_string(calls) + " -l " + std::to_string(calls) + " -nostdin -recv_timeout 60000 " + options +
           " > sipp.out 2>&1";
}

// A run of SIPp on a thread of its own; joined at the latest when it goes.
class SippRun
{
public:
    explicit SippRun(const std::function<int()>& run)
        : m_thread([this, run] {
              m_status = run();
              m_done = true;
          })
    {
    }
    ~SippRun() { join(); }
    SippRun(const SippRun&) = delete;
    SippRun& operator=(const SippRun&) = delete;

    bool done() const { return m_done; }
    // SIPp's exit status once it has ended.
    int join()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_status;
    }

private:
    int m_status = -1;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Runs work with the calling thread at the highest nice level (threads it
// starts take that level), then puts the thread's own level back.
template <typename Work> void atHighestPriority(Work&& work)
{
    errno = 0;
    const int ordinary = getpriority(PRIO_PROCESS, 0);  // this thread's
    const bool raised = errno == 0 && setpriority(PRIO_PROCESS, 0, -20) == 0;
    work();
    if (raised)
        setpriority(PRIO_PROCESS, 0, ordinary);
}

// Starts the replayer's threads above every other task, quenda and its
// children included, so that it keeps its calls' clock on a loaded machine.
// The highest nice level rather than a real-time class, which the kernel's
// real-time bandwidth limit may stop: in a real-time class the sender fell
// 40-105 ms behind in each of eight 720p bursts here, at nice -20 in one of
// three. Where the machine still holds it up, the table says where.
inline void startAtHighestPriority(Replayer& replayer)
{
    atHighestPriority([&] { replayer.start(); });
}

using WallClock = std::chrono::system_clock;

// Until SIPp ends: each answer picked up at once (its media start there), and
// each answered call's recording (`base(call)` with .temp or .mp4) looked for
// every 10 ms from outside quenda; when each first appeared, written by its child.
// The watching thread takes the sender's lock, so it runs at the sender's
// priority meanwhile: at an ordinary one, preempted while holding the lock on
// a machine the burst fills, it held the sender up for a tenth of a second.
inline std::map<uint32_t, WallClock::time_point> watchRecordings(Replayer& replayer, const std::string& answersLog,
                                                                 bool video, const SippRun& sipp,
                                                                 const std::function<std::string(uint32_t)>& base)
{
    std::map<uint32_t, WallClock::time_point> seen;
    atHighestPriority([&] {
        while (!sipp.done()) {
            replayer.pickUpAnswers(answersLog, video);
            const auto now = WallClock::now();
            for (const uint32_t call : replayer.answeredCalls()) {
                struct stat st{};
                if (seen.count(call) == 0 &&
                    (stat((base(call) + ".temp").c_str(), &st) == 0 || stat((base(call) + ".mp4").c_str(), &st) == 0))
                    seen[call] = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    return seen;
}

// SIPp's message trace: per call number (SIPp's Call-IDs begin with it), when
// the 200 answering its INVITE came and when SIPp sent its BYE, and how many
// INVITEs were refused with 503.
struct SippAnswers
{
    std::map<uint32_t, WallClock::time_point> answered;
    std::map<uint32_t, WallClock::time_point> byeSent;
    int refused = 0;
};

inline SippAnswers readSippAnswers(const std::string& trace)
{
    SippAnswers answers;
    std::istringstream lines(trace);
    WallClock::time_point stamp{};
    bool received = false, sent = false, bye = false;
    int status = 0;
    for (std::string line; std::getline(lines, line);) {
        int year = 0, month = 0, day = 0, hour = 0, minute = 0;
        double second = 0;
        if (line.rfind("-----", 0) == 0 &&
            sscanf(line.c_str() + line.find_first_not_of('-'), " %d-%d-%d %d:%d:%lf", &year, &month, &day, &hour,
                   &minute, &second) == 6) {
            tm local{};
            local.tm_year = year - 1900;
            local.tm_mon = month - 1;
            local.tm_mday = day;
            local.tm_hour = hour;
            local.tm_min = minute;
            local.tm_sec = int(second);
            local.tm_isdst = -1;
            stamp = WallClock::from_time_t(mktime(&local)) +
                    std::chrono::microseconds(long((second - int(second)) * 1e6));
            received = sent = bye = false;
            status = 0;
        } else if (line.find("message received") != std::string::npos) {
            received = true;
        } else if (line.find("message sent") != std::string::npos) {
            sent = true;
        } else if (sent && line.rfind("BYE ", 0) == 0) {
            bye = true;
        } else if (bye && line.rfind("Call-ID:", 0) == 0) {
            // The first send of a BYE: a retransmission keeps the call's length.
            const long call = atol(line.c_str() + 8);
            if (call > 0 && answers.byeSent.count(uint32_t(call)) == 0)
                answers.byeSent[uint32_t(call)] = stamp;
        } else if (received && line.rfind("SIP/2.0 ", 0) == 0) {
            status = atoi(line.c_str() + 8);
        } else if (received && status == 503 && line.rfind("CSeq:", 0) == 0 &&
                   line.find("INVITE") != std::string::npos) {
            answers.refused++;
        } else if (received && status == 200 && line.rfind("Call-ID:", 0) == 0) {
            const long call = atol(line.c_str() + 8);
            if (call > 0 && answers.answered.count(uint32_t(call)) == 0)
                answers.answered[uint32_t(call)] = stamp;
        }
    }
    return answers;
}

// A line of quenda's log about one call ("...: call N: rest"): the call and the rest.
inline bool callLine(const std::string& line, std::string* call, std::string* rest)
{
    const size_t at = line.find(": call ");
    if (at == std::string::npos)
        return false;
    const size_t colon = line.find(':', at + 7);
    if (colon == std::string::npos)
        return false;
    *call = line.substr(at + 7, colon - at - 7);
    *rest = line.substr(colon + 2);
    return true;
}

// A recording's audio decoded by ffmpeg to 48 kHz mono 16-bit samples through
// the scratch file; false when ffmpeg failed.
inline bool decodeAudio(const std::string& file, const std::string& scratch, std::string* pcm)
{
    const bool decoded = shell("ffmpeg -nostdin -v error -y -i '" + file + "' -map 0:a -ac 1 -ar 48000 -f s16le '" +
                               scratch + "' > /dev/null 2>&1") == 0;
    *pcm = readFile(scratch);
    unlink(scratch.c_str());
    return decoded;
}

// 48 kHz samples per tenth of a second: '.' silent, 'T' the 1 kHz tone (about
// 200 zero crossings a tenth), '?' other sound.
inline std::string toneTenths(const std::string& pcm)
{
    const size_t samples = pcm.size() / 2;
    const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
    constexpr size_t kTenth = 4800;
    std::string tenths;
    for (size_t at = 0; at + kTenth <= samples; at += kTenth) {
        int peak = 0, crossings = 0;
        for (size_t i = at; i < at + kTenth; ++i) {
            peak = std::max(peak, std::abs(int(s[i])));
            if (i > at && (s[i - 1] < 0) != (s[i] < 0))
                crossings++;
        }
        tenths += peak <= 1000 ? '.' : std::abs(crossings - 200) <= 10 ? 'T' : '?';
    }
    return tenths;
}

// ffprobe's count of the video packets of a recording, through the scratch file.
inline double picturesIn(const std::string& file, const std::string& scratch)
{
    shell("ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
          file + "' > '" + scratch + "' 2>&1");
    return atof(readFile(scratch).c_str());
}

} // namespace bench_replayer
