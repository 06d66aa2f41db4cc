// The recorder's picture road through the framework test driver: a 640x480
// baseline x264 stream sent by ffmpeg over SRTP to a video decoder object,
// its output into pane 0 of a compose object set by the recorder's three
// texts, the composed 1280x720 pictures through a sync pipe into ffmpeg.
// The stream is sent twice with a 3 s gap: pictures go on at 30 per second
// through the gap, the bars stay uniform and every picture's 960x720 area
// matches a picture of the stream scaled by ffmpeg.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmake/zq_test_file.h"
#include "media/media_framework/testing/mf_test_driver.h"
#include "media/mf_remote/routing/mf_remote.h"
#include "media/video/pane_text/pane_text_compose_ops.h"

extern char** environ;

namespace {

using mf_testing::ZqMfTestDriver;
using Bytes = std::vector<uint8_t>;

bool run(const std::string& cmd)
{
    const int rc = system(cmd.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

bool have(const char* tool)
{
    return run(std::string("command -v ") + tool + " >/dev/null 2>&1");
}

std::string base64_of(const Bytes& in)
{
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | (i + 1 < in.size() ? uint32_t(in[i + 1]) << 8 : 0) |
                           (i + 2 < in.size() ? in[i + 2] : 0);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
    }
    return out;
}

// Waits until the picture reader has written at least `count` 720p pictures to
// `path`, for at most `seconds`: a loaded machine composes and writes fewer
// pictures in a fixed time than an idle one.
void wait_for_pictures(const std::string& path, size_t count, int seconds)
{
    const uintmax_t want = uintmax_t(1280 * 720 * 3 / 2) * count;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::error_code error;
    while (std::chrono::steady_clock::now() < end) {
        const uintmax_t size = std::filesystem::file_size(path, error);
        if (!error && size >= want)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Bytes read_file(const std::string& path) { return zq_test_read_file<Bytes>(path); }

std::string output_of(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p) != nullptr)
        out += buf;
    pclose(p);
    return out;
}

// Luma PSNR of the 960x720 area at x 160 of a 1280x720 picture against a 960x720 picture.
double area_psnr(const uint8_t* out, const uint8_t* ref)
{
    double sum = 0;
    for (int y = 0; y < 720; y++)
        for (int x = 0; x < 960; x++) {
            const double d = double(out[y * 1280 + 160 + x]) - double(ref[y * 960 + x]);
            sum += d * d;
        }
    const double mse = sum / (960.0 * 720.0);
    return mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Whether a picture matches one of the 90 reference pictures at `enough` dB
// or better (*best: that PSNR, or the best of all when none does). The search
// starts at *from, the previous match, since the stream plays in order, and
// stops at the first match, which it leaves in *from.
bool matches_a_reference(const uint8_t* picture, const Bytes& ref, size_t* from, double enough, double* best)
{
    const size_t ref_size = 960 * 720 * 3 / 2;
    *best = 0;
    for (size_t i = 0; i < 90; i++) {
        const size_t r = (*from + i) % 90;
        *best = std::max(*best, area_psnr(picture, ref.data() + r * ref_size));
        if (*best >= enough) {
            *from = r;
            return true;
        }
    }
    return false;
}

// A scratch directory that goes when the test program ends (the driver made in
// the first test keeps using that test's directory); forked children leave it.
std::string scratch(char* pattern)
{
    static const pid_t owner = getpid();
    static std::vector<std::string>* made = [] {
        auto* list = new std::vector<std::string>;
        atexit([] {
            if (getpid() != owner)
                return;
            std::error_code ignored;
            for (const std::string& path : *made)
                std::filesystem::remove_all(path, ignored);
        });
        return list;
    }();
    const char* path = mkdtemp(pattern);
    if (path == nullptr)
        return "/tmp";
    made->push_back(path);
    return path;
}

ZqMfTestDriver* driver(const std::string& dir)
{
    static ZqMfTestDriver* d = ZqMfTestDriver::Create("Quenda", dir);
    return d;
}

// 90 pictures of 640x480 testsrc2 as a baseline H.264 stream with a key
// picture every 30, and ffmpeg's decoding of it scaled to 960x720 in
// dir/ref.yuv as the reference.
bool make_stream(const std::string& dir, const std::string& s264)
{
    return run("ffmpeg -loglevel error -f lavfi -i testsrc2=size=640x480:rate=30 -frames:v 90 -pix_fmt yuv420p "
               "-f rawvideo " + dir + "/src.yuv") &&
           run("x264 --quiet --threads 1 --profile baseline --keyint 30 --fps 30 --input-res 640x480 -o " + s264 + " " +
               dir + "/src.yuv 2>/dev/null") &&
           run("ffmpeg -loglevel error -i " + s264 + " -vf scale=960:720 -pix_fmt yuv420p -f rawvideo " + dir +
               "/ref.yuv");
}

// The compose object's snapshot (a JPEG within 5 s) as 4:2:0 planes, by
// way of <stem>.jpg and <stem>.yuv; empty when none came or ffmpeg failed.
Bytes snapshot_planes(ZqMfTestDriver* d, mf_object_handle_t compose, const std::string& stem)
{
    std::vector<uint8_t> jpeg;
    for (int i = 0; i < 500 && jpeg.empty(); i++) {
        for (const mf_testing::data_entry& e : d->data())
            if (e.object == compose && e.tag == "Snapshot")
                jpeg = e.bytes;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FILE* f = jpeg.empty() ? nullptr : fopen((stem + ".jpg").c_str(), "wb");
    if (f == nullptr)
        return {};
    fwrite(jpeg.data(), 1, jpeg.size(), f);
    fclose(f);
    if (!run("ffmpeg -loglevel error -i " + stem + ".jpg -pix_fmt yuv420p -f rawvideo " + stem + ".yuv"))
        return {};
    return read_file(stem + ".yuv");
}

// The sync pipe's "SyncPipeReport" texts so far, oldest first, each as its
// numbers by name ("SurfaceSsrc" is hexadecimal and left out).
std::vector<std::map<std::string, long>> pipe_reports(ZqMfTestDriver* d, mf_object_handle_t pipe)
{
    std::vector<std::map<std::string, long>> reports;
    for (const mf_testing::status_entry& s : d->statuses()) {
        if (s.object != pipe || s.text.rfind("SyncPipeReport\n", 0) != 0)
            continue;
        std::map<std::string, long>& fields = reports.emplace_back();
        size_t at = s.text.find('\n') + 1;
        while (at < s.text.size()) {
            const size_t end = std::min(s.text.find('\n', at), s.text.size());
            const std::string line = s.text.substr(at, end - at);
            const size_t space = line.find(' ');
            if (space != std::string::npos && line.rfind("SurfaceSsrc", 0) != 0)
                fields[line.substr(0, space)] = atol(line.c_str() + space + 1);
            at = end + 1;
        }
    }
    return reports;
}

// Once its producer is gone, the sync pipe writes what it still holds: waits
// (reports come every 2.5 s; a minute at most) for two reports in a row, after
// the first `after` ones, in which no picture came and every picture taken was
// written or counted as dropped. The later of the two; empty when none came.
std::map<std::string, long> drained_report(ZqMfTestDriver* d, mf_object_handle_t pipe, size_t after)
{
    for (int i = 0; i < 600; i++) {
        const std::vector<std::map<std::string, long>> reports = pipe_reports(d, pipe);
        for (size_t r = after + 1; r < reports.size(); r++) {
            std::map<std::string, long> a = reports[r - 1], b = reports[r];
            if (a["SurfacesAdded"] == b["SurfacesAdded"] &&
                b["SurfacesSent"] + b["SurfacesDropped"] == b["SurfacesAdded"])
                return b;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// An ffmpeg child reading 1280x720 4:2:0 pictures at 30 a second from a
// pipe and writing them out as its output options say; the pipe's write end
// for the sync pipe to take.
bool start_picture_reader(const std::vector<std::string>& output, pid_t* child, int* write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                                     "-pix_fmt", "yuv420p", "-s", "1280x720", "-r", "30", "-i", "pipe:0"};
    args.insert(args.end(), output.begin(), output.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool started = posix_spawnp(child, "ffmpeg", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (!started) {
        close(fds[1]);
        return false;
    }
    *write_end = fds[1];
    return true;
}

constexpr mf_object_handle_t kDecoder = 0x5D0A;
constexpr mf_object_handle_t kCompose = 0x5C0A;
constexpr mf_object_handle_t kPipe = 0x5B0A;

TEST(VideoRoad, SrtpH264ThroughDecoderComposeAndSyncPipe)
{
    for (const char* tool : {"ffmpeg", "x264"})
        if (!have(tool))
            GTEST_SKIP() << tool << " missing";
    char dir_template[] = "/tmp/mf_video_road_XXXXXX";
    const std::string dir = scratch(dir_template);
    const std::string s264 = dir + "/s.264";
    ASSERT_TRUE(make_stream(dir, s264));
    const Bytes ref = read_file(dir + "/ref.yuv");
    const size_t ref_size = 960 * 720 * 3 / 2;
    ASSERT_EQ(ref.size(), ref_size * 90);

    ZqMfTestDriver* d = driver(dir);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->create(kDecoder, "video_decoder"));
    ASSERT_TRUE(d->create(kCompose, "video_compose"));
    ASSERT_TRUE(d->create(kPipe, "sync_pipe"));

    Bytes key(30);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = uint8_t(i * 7 + 3);
    d->control(kDecoder, "configure h264\npayload_type 96");
    d->control(kDecoder, "srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", key);
    d->control(kCompose, "usage_hint\nfixed_framerate");
    d->control(kCompose, "resolution add_choice\nwidth 1280\nheight 720\nmpi 1\npicture_clock_frequency 30 1");
    d->control(kCompose, "pane create\nindex 0\nx_denominator 1\ny_denominator 1\nwidth 1\nheight 1\nx 0\ny 0\n"
                         "input_mismatch_behaviour pad\ntype normal");

    // The recorder's child: raw pictures on its standard input, here written
    // out as they come, so that the reader keeps up on a loaded machine.
    const std::string out = dir + "/out.yuv";
    pid_t child = 0;
    int video_fd = -1;
    ASSERT_TRUE(start_picture_reader({"-f", "rawvideo", out}, &child, &video_fd));
    d->control(kPipe, "pipe_fd\nvideo " + std::to_string(video_fd) + "\ntake_ownership yes");
    d->control(kPipe, "control\nenabled yes\nwidth 1280\nheight 720\naudio_only no");
    d->connect(kDecoder, kCompose);
    const auto connecting = std::chrono::steady_clock::now();
    d->connect(kCompose, kPipe);
    const auto connected = std::chrono::steady_clock::now();

    const uint16_t port = d->listen(kDecoder);
    ASSERT_NE(port, 0);
    const std::string send = "ffmpeg -loglevel error -re -i " + s264 +
                             " -c copy -f rtp -payload_type 96 -srtp_out_suite AES_CM_128_HMAC_SHA1_80 "
                             "-srtp_out_params " + base64_of(key) + " \"srtp://127.0.0.1:" + std::to_string(port) +
                             "?pkt_size=1200\" >/dev/null 2>&1";
    ASSERT_TRUE(run(send));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(run(send));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto streamed = std::chrono::steady_clock::now();

    bool fir_seen = false, report_seen = false;
    for (const mf_testing::status_entry& s : d->statuses()) {
        if (s.object == kDecoder && s.type == MF_STATUS_ERROR)
            ADD_FAILURE() << "decoder error: " << s.text;
        fir_seen |= s.object == kDecoder && s.type == MF_STATUS_PLEA;
        report_seen |= s.object == kDecoder && s.text.rfind("DecoderReport\n", 0) == 0;
    }
    EXPECT_TRUE(report_seen);
    (void)fir_seen;

    // The compositor composes on the framework's clock, a picture every 3000
    // ticks; on a loaded machine it runs late and then composes the pictures
    // it owes one after the other. So wait (a minute at most) until the pipe
    // has taken the pictures due up to the end of the stream, less one second
    // (the first pass after the connection may come 133 ms later).
    const long due = long(30 * std::chrono::duration<double>(streamed - connected).count()) - 30;
    long taken = 0;
    for (int i = 0; i < 3000 && taken < due; i++) {
        const std::vector<std::map<std::string, long>> reports = pipe_reports(d, kPipe);
        taken = reports.empty() ? 0 : reports.back().at("SurfacesAdded");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(taken, due) << "the compositor stopped short of the pictures due through the stream and the gap";

    // The compositor goes first, so that the pictures it handed on are all
    // the pipe gets; the pipe, which drops what it still holds when it goes,
    // is destroyed once it has written them.
    const size_t reports_before = pipe_reports(d, kPipe).size();
    d->destroy(kCompose);
    std::map<std::string, long> report = drained_report(d, kPipe, reports_before);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_FALSE(report.empty()) << "the sync pipe did not write the pictures it took";
    // The sync pipe owns the write end: destroying it closes the pipe and ffmpeg finishes.
    d->destroy(kPipe);
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    d->destroy(kDecoder);

    const Bytes back = read_file(out);
    const size_t out_size = 1280 * 720 * 3 / 2;
    ASSERT_EQ(back.size() % out_size, 0u);
    const long counted = long(back.size() / out_size);
    // Every picture the pipe wrote reached the reader; a full ring refuses
    // pictures only while the reader lags, and the pipe counts those.
    EXPECT_EQ(counted, report["SurfacesSent"]) << report["SurfacesDropped"] << " dropped";
    // No picture was lost: each carries the compositor's time, 3000 ticks
    // after the one before, and the pipe's audio clock follows the span of
    // those times in 20 ms (1800-tick) steps, ending on the first step past it.
    const long span = (report["SurfacesAdded"] - 1) * 3000;
    EXPECT_GT(report["AudioTime"], span) << "pictures missing between the first and the last";
    EXPECT_LE(report["AudioTime"] - 1800, span);
    // Never more than 30 a second.
    EXPECT_LE(report["SurfacesAdded"], long(30 * std::chrono::duration<double>(stopped - connecting).count()) + 1);

    // The pipe writes blank pictures until the first decoded picture is composed.
    size_t first = 0;
    while (first < size_t(counted) && area_psnr(back.data() + first * out_size, ref.data()) < 10.0 &&
           back[first * out_size + 360 * 1280 + 640] == back[first * out_size])
        first++;
    // Up to two seconds: on two loaded cores the first picture's decode can take that long.
    EXPECT_LE(first, 60u) << "blank pictures before the first decoded one";
    int checked = 0;
    size_t match = 0;
    for (size_t f = first; f < size_t(counted); f += 7) {
        const uint8_t* picture = back.data() + f * out_size;
        // The bars: one luma value across both.
        const uint8_t bar = picture[0];
        bool uniform = true;
        for (int y = 0; y < 720 && uniform; y += 3)
            for (int x : {0, 80, 159, 1120, 1200, 1279})
                uniform &= picture[y * 1280 + x] == bar;
        EXPECT_TRUE(uniform) << "picture " << f;
        double best = 0;
        EXPECT_TRUE(matches_a_reference(picture, ref, &match, 30.0, &best)) << "picture " << f << ": " << best << " dB";
        checked++;
    }
    EXPECT_GT(checked, 20);
}

// Lost datagrams: the decoder asks for a key frame with "Fir" pleas naming
// the payload type and the stream's SSRC; after the next IDR the pictures
// match the stream again (a snapshot of the composed output).
TEST(VideoRoad, LostDatagramsGiveFirPleasAndTheNextIdrHeals)
{
    for (const char* tool : {"ffmpeg", "x264"})
        if (!have(tool))
            GTEST_SKIP() << tool << " missing";
    char dir_template[] = "/tmp/mf_video_fir_XXXXXX";
    const std::string dir = scratch(dir_template);
    const std::string s264 = dir + "/s.264";
    ASSERT_TRUE(make_stream(dir, s264));
    const Bytes ref = read_file(dir + "/ref.yuv");
    const size_t ref_size = 960 * 720 * 3 / 2;
    ASSERT_EQ(ref.size(), ref_size * 90);

    ZqMfTestDriver* d = driver(dir);
    const mf_object_handle_t decoder = 0x5D0B, compose = 0x5C0B;
    ASSERT_TRUE(d->create(decoder, "video_decoder"));
    ASSERT_TRUE(d->create(compose, "video_compose"));
    d->control(decoder, "configure h264\npayload_type 96");
    d->control(compose, "usage_hint\nfixed_framerate");
    d->control(compose, "resolution add_choice\nwidth 1280\nheight 720\nmpi 1\npicture_clock_frequency 30 1");
    d->control(compose, "pane create\nindex 0\nx_denominator 1\ny_denominator 1\nwidth 1\nheight 1\nx 0\ny 0\n"
                        "input_mismatch_behaviour pad\ntype normal");
    // A consumer for the composed pictures, so that the compositor makes them.
    const mf_object_handle_t pipe = 0x5B0B;
    ASSERT_TRUE(d->create(pipe, "sync_pipe"));
    d->control(pipe, "control\nenabled yes\nwidth 1280\nheight 720\naudio_only no");
    d->connect(decoder, compose);
    d->connect(compose, pipe);
    const uint16_t port = d->listen(decoder);
    ASSERT_NE(port, 0);

    // ffmpeg sends to a socket of the test, which hands the datagrams on and drops some in the middle.
    const int in = socket(AF_INET, SOCK_DGRAM, 0);
    const int out = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(in, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t n = sizeof(a);
    getsockname(in, reinterpret_cast<sockaddr*>(&a), &n);
    const uint16_t in_port = ntohs(a.sin_port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const pid_t sender = fork();
    if (sender == 0) {
        const std::string cmd = "ffmpeg -loglevel error -re -i " + s264 + " -c copy -f rtp -payload_type 96 "
                                "\"rtp://127.0.0.1:" + std::to_string(in_port) + "?pkt_size=1200\" >/dev/null 2>&1";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    uint32_t ssrc = 0, first_ts = 0;
    int index = 0, dropped = 0;
    bool snapshot_asked = false;
    for (bool ended = false;;) {
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, ended ? 500 : 50) > 0) {
            uint8_t b[2048];
            const ssize_t got = recv(in, b, sizeof(b), 0);
            if (got >= 12) {
                ssrc = uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11];
                const uint32_t ts = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
                if (index == 0)
                    first_ts = ts;
                // Late in the stream, 0.8 s after the IDR that follows the loss
                // (by the stream's own clock, however late its sender started):
                // a snapshot of the composed output.
                if (!snapshot_asked && ts - first_ts >= 9 * 90000 / 5) {
                    d->control(compose, "snapshot\nquality 95");
                    snapshot_asked = true;
                }
                // A stretch inside the first second, well after the first IDR and before the next.
                if (index >= 40 && index < 60)
                    dropped++;
                else
                    sendto(out, b, size_t(got), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                index++;
            }
            continue;
        }
        if (ended)
            break;
        int status = 0;
        ended = waitpid(sender, &status, WNOHANG) == sender;
    }
    close(in);
    close(out);
    ASSERT_EQ(dropped, 20);

    char want[64];
    snprintf(want, sizeof(want), "Fir\nPayloadType 96\nSsrc %x\n", ssrc);
    int pleas = 0;
    for (const mf_testing::status_entry& s : d->statuses())
        if (s.object == decoder && s.type == MF_STATUS_PLEA) {
            EXPECT_EQ(s.text.rfind(want, 0), 0u) << s.text;
            EXPECT_NE(s.text.find("OutOfSyncDurationMs "), std::string::npos) << s.text;
            pleas++;
        }
    EXPECT_GE(pleas, 1);

    // The snapshot came after the next IDR: the output matches the stream again.
    ASSERT_TRUE(snapshot_asked);
    const Bytes snap = snapshot_planes(d, compose, dir + "/snap");
    ASSERT_EQ(snap.size(), size_t(1280 * 720 * 3 / 2));
    double best = 0;
    for (size_t r = 0; r < 90; r++)
        best = std::max(best, area_psnr(snap.data(), ref.data() + r * ref_size));
    // JPEG coding and the compositor's own scaler cost a few dB; a picture
    // still damaged by the loss is far below.
    EXPECT_GE(best, 27.0);
    d->destroy(pipe);
    d->destroy(compose);
    d->destroy(decoder);
}

// Luma PSNR of a w x h area at (x0, y0) of a 1280x720 picture against a w x h picture.
double quadrant_psnr(const uint8_t* out, int x0, int y0, const uint8_t* ref, int w, int h)
{
    double sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double diff = double(out[(y0 + y) * 1280 + x0 + x]) - double(ref[y * w + x]);
            sum += diff * diff;
        }
    const double mse = sum / (double(w) * double(h));
    return mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Four streams into a 2x2 grid of panes: each quadrant of a snapshot of the
// composed output is a picture of its own source.
TEST(VideoRoad, TwoByTwoGridSnapshot)
{
    for (const char* tool : {"ffmpeg", "x264"})
        if (!have(tool))
            GTEST_SKIP() << tool << " missing";
    char dir_template[] = "/tmp/mf_video_grid_XXXXXX";
    const std::string dir = scratch(dir_template);
    const char* sources[] = {"testsrc2", "smptebars", "rgbtestsrc", "mandelbrot"};
    const size_t frame_size = 640 * 360 * 3 / 2;
    std::vector<Bytes> refs;
    for (int i = 0; i < 4; i++) {
        const std::string base = dir + "/s" + std::to_string(i);
        ASSERT_TRUE(run("ffmpeg -loglevel error -f lavfi -i " + std::string(sources[i]) +
                        "=size=640x360:rate=30 -frames:v 90 -pix_fmt yuv420p -f rawvideo " + base + ".yuv"));
        ASSERT_TRUE(run("x264 --quiet --threads 1 --profile baseline --keyint 30 --fps 30 --input-res 640x360 -o " +
                        base + ".264 " + base + ".yuv 2>/dev/null"));
        ASSERT_TRUE(run("ffmpeg -loglevel error -i " + base + ".264 -pix_fmt yuv420p -f rawvideo " + base +
                        "_ref.yuv"));
        refs.push_back(read_file(base + "_ref.yuv"));
        ASSERT_EQ(refs.back().size(), frame_size * 90);
    }

    ZqMfTestDriver* d = driver(dir);
    const mf_object_handle_t compose = 0x5C0C, pipe = 0x5B0C;
    ASSERT_TRUE(d->create(compose, "video_compose"));
    ASSERT_TRUE(d->create(pipe, "sync_pipe"));
    d->control(compose, "usage_hint\nfixed_framerate");
    d->control(compose, "resolution add_choice\nwidth 1280\nheight 720\nmpi 1\npicture_clock_frequency 30 1");
    d->control(pipe, "control\nenabled yes\nwidth 1280\nheight 720\naudio_only no");
    d->connect(compose, pipe);
    std::string senders;
    for (int i = 0; i < 4; i++) {
        const mf_object_handle_t decoder = 0x5D10 + mf_object_handle_t(i);
        ASSERT_TRUE(d->create(decoder, "video_decoder"));
        d->control(decoder, "configure h264\npayload_type 96");
        d->control(compose, "pane create\nindex " + std::to_string(i) + "\nx_denominator 2\ny_denominator 2\n"
                            "width 1\nheight 1\nx " + std::to_string(i % 2) + "\ny " + std::to_string(i / 2) +
                            "\ninput_mismatch_behaviour pad\ntype normal");
        mf_remote_connect(d->framework(), d->framework(), decoder, 0, compose, uint8_t(i));
        const uint16_t port = d->listen(decoder);
        ASSERT_NE(port, 0);
        senders += "ffmpeg -loglevel error -re -i " + dir + "/s" + std::to_string(i) +
                   ".264 -c copy -f rtp -payload_type 96 \"rtp://127.0.0.1:" + std::to_string(port) +
                   "?pkt_size=1200\" >/dev/null 2>&1 & ";
    }
    const pid_t sender = fork();
    if (sender == 0) {
        const std::string cmd = senders + "wait";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    d->control(compose, "snapshot\nquality 95");
    int status = 0;
    waitpid(sender, &status, 0);
    const Bytes grid = snapshot_planes(d, compose, dir + "/grid");
    ASSERT_EQ(grid.size(), size_t(1280 * 720 * 3 / 2));
    for (int i = 0; i < 4; i++) {
        double best = 0, other = 0;
        for (size_t r = 0; r < 90; r++) {
            best = std::max(best, quadrant_psnr(grid.data(), (i % 2) * 640, (i / 2) * 360,
                                                refs[size_t(i)].data() + r * frame_size, 640, 360));
            other = std::max(other, quadrant_psnr(grid.data(), (i % 2) * 640, (i / 2) * 360,
                                                  refs[size_t((i + 1) % 4)].data() + r * frame_size, 640, 360));
        }
        // The snapshot is a JPEG: its coding costs a few dB on these sharp sources.
        EXPECT_GE(best, 27.0) << sources[i];
        EXPECT_LT(other, best - 6.0) << sources[i] << " against its neighbour's source";
    }
    for (int i = 0; i < 4; i++)
        mf_remote_disconnect(d->framework(), d->framework(), 0x5D10 + mf_object_handle_t(i), 0, compose, uint8_t(i));
    d->destroy(pipe);
    d->destroy(compose);
    for (int i = 0; i < 4; i++)
        d->destroy(0x5D10 + mf_object_handle_t(i));
}

// An uploaded BGRA image drawn over the whole picture by "blob_render" in
// compose mode: its region of the composed picture against ffmpeg's overlay
// of the same image (BT.709, as the compositor writes pictures of this
// size), through the sync pipe without loss.
TEST(VideoRoad, BlobRenderOverTheWholePicture)
{
    if (!have("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    char dir_template[] = "/tmp/mf_video_blob_XXXXXX";
    const std::string dir = scratch(dir_template);
    ASSERT_TRUE(run("ffmpeg -loglevel error -f lavfi -i testsrc2=size=320x180 -frames:v 1 -pix_fmt bgra -f rawvideo " +
                    dir + "/blob.raw"));
    const Bytes image = read_file(dir + "/blob.raw");
    ASSERT_EQ(image.size(), size_t(320 * 180 * 4));
    ASSERT_TRUE(run("ffmpeg -loglevel error -f lavfi -i color=black:size=1280x720 -f rawvideo -pix_fmt bgra -s 320x180 "
                    "-i " + dir + "/blob.raw -filter_complex overlay=64:32,scale=out_color_matrix=bt709 -frames:v 1 -pix_fmt yuv420p -f rawvideo " +
                    dir + "/ref.yuv"));
    const Bytes ref = read_file(dir + "/ref.yuv");
    ASSERT_EQ(ref.size(), size_t(1280 * 720 * 3 / 2));

    ZqMfTestDriver* d = driver(dir);
    const mf_object_handle_t compose = 0x5C0D, pipe = 0x5B0D;
    d->control(0, "blob_upload\nhandle 77\nformat image_argb\nimage_width 320\nimage_height 180\nimage_stride 320",
               image);
    ASSERT_TRUE(d->create(compose, "video_compose"));
    ASSERT_TRUE(d->create(pipe, "sync_pipe"));
    d->control(compose, "usage_hint\nfixed_framerate");
    d->control(compose, "resolution add_choice\nwidth 1280\nheight 720\nmpi 1\npicture_clock_frequency 30 1");
    d->control(compose, "blob_render\nhandle 77\nmode compose\nx 64\ny 32\nz 0\nwidth 1280\nheight 720");
    const std::string out = dir + "/out.yuv";
    pid_t child = 0;
    int video_fd = -1;
    ASSERT_TRUE(start_picture_reader({"-f", "rawvideo", out}, &child, &video_fd));
    d->control(pipe, "pipe_fd\nvideo " + std::to_string(video_fd) + "\ntake_ownership yes");
    d->control(pipe, "control\nenabled yes\nwidth 1280\nheight 720\naudio_only no");
    d->connect(compose, pipe);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    wait_for_pictures(out, 5, 60);
    d->destroy(pipe);
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    d->destroy(compose);
    for (const mf_testing::status_entry& e : d->statuses())
        if ((e.object == compose || e.object == 77) && e.type == MF_STATUS_ERROR)
            ADD_FAILURE() << e.text;
    const Bytes back = read_file(out);
    const size_t size = 1280 * 720 * 3 / 2;
    ASSERT_GE(back.size(), size * 5);
    const uint8_t* last = back.data() + (back.size() / size - 1) * size;
    std::vector<uint8_t> region(320 * 180), ref_region(320 * 180);
    for (int y = 0; y < 180; y++)
        for (int x = 0; x < 320; x++) {
            region[size_t(y * 320 + x)] = last[(32 + y) * 1280 + 64 + x];
            ref_region[size_t(y * 320 + x)] = ref[size_t((32 + y) * 1280 + 64 + x)];
        }
    double sum = 0;
    for (size_t i = 0; i < region.size(); i++)
        sum += (double(region[i]) - double(ref_region[i])) * (double(region[i]) - double(ref_region[i]));
    const double mse = sum / double(region.size());
    const double psnr = mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GE(psnr, 35.0);
}

// A connection to a compose input that names no pane is refused by the
// framework ("No video input."); input 0 after "pane create" is taken. The
// refusal is told by whichever end arrived last and carried the connect out.
TEST(VideoRoad, ConnectionsNeedAPane)
{
    char dir_template[] = "/tmp/mf_video_connect_XXXXXX";
    ZqMfTestDriver* d = driver(scratch(dir_template));
    const mf_object_handle_t decoder = 0x5D20, compose = 0x5C20;
    ASSERT_TRUE(d->create(decoder, "video_decoder"));
    ASSERT_TRUE(d->create(compose, "video_compose"));
    mf_remote_connect(d->framework(), d->framework(), decoder, 0, compose, 3);
    bool refused = false;
    for (int i = 0; i < 500 && !refused; i++) {
        for (const mf_testing::status_entry& e : d->statuses())
            refused |= (e.object == compose || e.object == decoder) && e.type == MF_STATUS_ERROR &&
                       e.text == "No video input.";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);
    // The refused pair is left as it is: the framework keeps its record of the attempt.
}

// "insert_text" in UTF-8 with DejaVu loaded by "load_font": the text shows
// on its own pane and the other pane stays as it was. Both panes show the
// same still stream (two outputs of one decoder).
TEST(VideoRoad, InsertTextChangesOnlyItsPane)
{
    const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    for (const char* tool : {"ffmpeg", "x264"})
        if (!have(tool))
            GTEST_SKIP() << tool << " missing";
    if (access(font, R_OK) != 0)
        GTEST_SKIP() << "DejaVu missing";
    pane_text_install_compose_ops();  // as the program does at start-up
    char dir_template[] = "/tmp/mf_video_text_XXXXXX";
    const std::string dir = scratch(dir_template);
    ASSERT_TRUE(run("ffmpeg -loglevel error -f lavfi -i color=c=0x336699:size=640x360:rate=30 -frames:v 90 "
                    "-pix_fmt yuv420p -f rawvideo " + dir + "/still.yuv"));
    ASSERT_TRUE(run("x264 --quiet --threads 1 --profile baseline --keyint 30 --fps 30 --input-res 640x360 -o " + dir +
                    "/still.264 " + dir + "/still.yuv 2>/dev/null"));
    ZqMfTestDriver* d = driver(dir);
    d->control(0, std::string("load_font ") + font + "\nfont_index 0");
    const mf_object_handle_t decoder = 0x5D30, compose = 0x5C30, pipe = 0x5B30;
    ASSERT_TRUE(d->create(decoder, "video_decoder"));
    ASSERT_TRUE(d->create(compose, "video_compose"));
    ASSERT_TRUE(d->create(pipe, "sync_pipe"));
    d->control(decoder, "configure h264\npayload_type 96");
    d->control(compose, "usage_hint\nfixed_framerate");
    d->control(compose, "resolution add_choice\nwidth 1280\nheight 720\nmpi 1\npicture_clock_frequency 30 1");
    for (int i = 0; i < 2; i++) {
        d->control(compose, "pane create\nindex " + std::to_string(i) +
                                "\nx_denominator 2\ny_denominator 1\nwidth 1\nheight 1\nx " + std::to_string(i) +
                                "\ny 0\ninput_mismatch_behaviour pad\ntype normal");
        mf_remote_connect(d->framework(), d->framework(), decoder, uint8_t(i), compose, uint8_t(i));
    }
    const std::string out = dir + "/out.yuv";
    pid_t child = 0;
    int video_fd = -1;
    ASSERT_TRUE(start_picture_reader({"-f", "rawvideo", out}, &child, &video_fd));
    d->control(pipe, "pipe_fd\nvideo " + std::to_string(video_fd) + "\ntake_ownership yes");
    d->control(pipe, "control\nenabled yes\nwidth 1280\nheight 720\naudio_only no");
    d->connect(compose, pipe);
    const uint16_t port = d->listen(decoder);
    ASSERT_NE(port, 0);
    const pid_t sender = fork();
    if (sender == 0) {
        const std::string cmd = "ffmpeg -loglevel error -re -stream_loop 1 -i " + dir + "/still.264 -c copy -f rtp "
                                "-payload_type 96 \"rtp://127.0.0.1:" + std::to_string(port) +
                                "?pkt_size=1200\" >/dev/null 2>&1";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const std::string hello = "H\xc3\xa9llo w\xc3\xb6rld";  // UTF-8
    d->control(compose, "insert_text bottom\nindex 1\ntext_encoding utf8\nbackground strip",
               Bytes(hello.begin(), hello.end()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int status = -1;
    waitpid(sender, &status, 0);
    d->destroy(pipe);
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < 2; i++)
        mf_remote_disconnect(d->framework(), d->framework(), decoder, uint8_t(i), compose, uint8_t(i));
    d->destroy(compose);
    d->destroy(decoder);
    for (const mf_testing::status_entry& e : d->statuses())
        if ((e.object == compose || e.object == decoder) && e.type == MF_STATUS_ERROR)
            ADD_FAILURE() << e.text;
    const Bytes back = read_file(out);
    const size_t size = 1280 * 720 * 3 / 2;
    ASSERT_GE(back.size(), size * 75);
    const uint8_t* before = back.data() + 50 * size;
    const uint8_t* after = back.data() + (back.size() / size - 1) * size;
    size_t left_changed = 0, right_changed = 0;
    for (int y = 0; y < 720; y++)
        for (int x = 0; x < 1280; x++)
            if (before[y * 1280 + x] != after[y * 1280 + x])
                (x < 640 ? left_changed : right_changed)++;
    EXPECT_EQ(left_changed, 0u);
    EXPECT_GT(right_changed, 500u);
    // The still picture itself, not the background, is in the panes.
    EXPECT_NE(before[360 * 1280 + 320], before[0]);
}

double stream_duration(const std::string& file, const char* stream)
{
    return atof(output_of(std::string("ffprobe -v error -select_streams ") + stream +
                          " -show_entries stream=duration -of csv=p=0 " + file)
                    .c_str());
}

// Lip sync: one ffmpeg sends Speex and the H.264 stream with RTCP sender
// reports; each decoder gets "rtcp_lipsync" texts and each decoder's
// "LipSyncLink" records go to the other; the recording holds both streams
// with durations within 50 ms.
TEST(VideoRoad, LipSyncRecordingHoldsBothStreams)
{
    for (const char* tool : {"ffmpeg", "ffprobe", "x264"})
        if (!have(tool))
            GTEST_SKIP() << tool << " missing";
    char dir_template[] = "/tmp/mf_video_lipsync_XXXXXX";
    const std::string dir = scratch(dir_template);
    const std::string s264 = dir + "/s.264";
    ASSERT_TRUE(run("ffmpeg -loglevel error -f lavfi -i testsrc2=size=640x360:rate=30 -frames:v 120 -pix_fmt yuv420p "
                    "-f rawvideo " + dir + "/src.yuv"));
    ASSERT_TRUE(run("x264 --quiet --threads 1 --profile baseline --keyint 30 --fps 30 --input-res 640x360 -o " + s264 +
                    " " + dir + "/src.yuv 2>/dev/null"));

    ZqMfTestDriver* d = driver(dir);
    const mf_object_handle_t video = 0x5D40, audio = 0xAD40, compose = 0x5C40, pipe = 0x5B40;
    ASSERT_TRUE(d->create(video, "video_decoder"));
    ASSERT_TRUE(d->create(audio, "audio_decoder"));
    ASSERT_TRUE(d->create(compose, "video_compose"));
    ASSERT_TRUE(d->create(pipe, "sync_pipe"));
    d->control(video, "configure h264\npayload_type 96");
    d->control(audio, "configure speex_wb\npayload_type 97\nbit_rate 16000");
    d->control(compose, "usage_hint\nfixed_framerate");
    d->control(compose, "resolution add_choice\nwidth 1280\nheight 720\nmpi 1\npicture_clock_frequency 30 1");
    d->control(compose, "pane create\nindex 0\nx_denominator 1\ny_denominator 1\nwidth 1\nheight 1\nx 0\ny 0\n"
                        "input_mismatch_behaviour pad\ntype normal");
    d->link_lipsync(video, audio);
    d->link_lipsync(audio, video);

    int audio_fds[2], video_fds[2];
    ASSERT_EQ(pipe2(audio_fds, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(video_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, audio_fds[0], 3);
    posix_spawn_file_actions_adddup2(&actions, video_fds[0], 4);
    const std::string out = dir + "/out.mp4";
    const char* argv[] = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "s16le", "-ar",
                          "48000", "-ac", "1", "-i", "pipe:3", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                          "1280x720", "-r", "30", "-i", "pipe:4", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                          "aac", out.c_str(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawnp(&child, "ffmpeg", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(audio_fds[0]);
    close(video_fds[0]);
    d->control(pipe, "pipe_fd\naudio " + std::to_string(audio_fds[1]) + "\nvideo " + std::to_string(video_fds[1]) +
                         "\ntake_ownership yes");
    d->control(pipe, "control\nenabled yes\nwidth 1280\nheight 720\naudio_only no");
    d->connect(video, compose);
    d->connect(compose, pipe);
    d->connect(audio, pipe);

    const uint16_t video_port = d->listen(video);
    const uint16_t audio_port = d->listen(audio);
    ASSERT_NE(video_port, 0);
    ASSERT_NE(audio_port, 0);
    const std::string send = "timeout 60 ffmpeg -nostdin -loglevel error -re -i " + s264 +
                             " -re -t 4 -f lavfi -i sine=frequency=500:sample_rate=16000 -map 0:v -c:v copy -f rtp "
                             "-payload_type 96 \"rtp://127.0.0.1:" + std::to_string(video_port) +
                             "?pkt_size=1200\" -map 1:a -c:a libspeex -ar 16000 -payload_type 97 -f rtp "
                             "\"rtp://127.0.0.1:" + std::to_string(audio_port) + "\" >/dev/null 2>&1";
    ASSERT_TRUE(run(send));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    d->destroy(pipe);
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(d->sender_reports_in(), 0u);

    // Records go as "lipsync_link": 40 bytes from the audio decoder, which the video decoder
    // takes, and 64 bytes from the video decoder, which the audio decoder takes. The video
    // decoder answers an RTCP pair only once its jitter tracker has a result, and ffmpeg sends
    // its one video sender report before the first packet, so its records may not come here.
    size_t audio_records = 0, video_records = 0;
    for (const mf_testing::data_entry& e : d->data()) {
        if (e.tag != "LipSyncLink")
            continue;
        if (e.object == audio) {
            audio_records++;
            EXPECT_EQ(e.bytes.size(), 40u);
        } else if (e.object == video) {
            video_records++;
            EXPECT_EQ(e.bytes.size(), 64u);
        }
    }
    EXPECT_GT(audio_records, 0u);
    (void)video_records;
    for (const mf_testing::status_entry& e : d->statuses())
        if ((e.object == video || e.object == audio) && e.type == MF_STATUS_ERROR)
            ADD_FAILURE() << e.text;
    const double v = stream_duration(out, "v:0");
    const double a = stream_duration(out, "a:0");
    EXPECT_GT(v, 3.0);
    EXPECT_GT(a, 3.0);
    // Within 50 ms, plus the one picture period by which the video's length is rounded.
    EXPECT_NEAR(v, a, 0.050 + 1.0 / 30);
    d->destroy(compose);
    d->destroy(video);
    d->destroy(audio);
}

} // namespace
