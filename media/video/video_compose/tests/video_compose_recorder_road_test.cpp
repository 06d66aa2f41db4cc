// The recorder's video road: ffmpeg sends a 640x480 baseline x264 stream as
// RTP on loopback; every datagram goes into the video decoder object, whose
// output feeds pane 0 of a compositor set as the recorder sets it; periodic
// passes at 30 per second on the real media clock compose 1280x720 pictures,
// which go through a lossless x264 encode as the recorder's child writes
// them. One picture per pass, each letterboxed as ffmpeg's scale and pad,
// bars exactly colour code 1; while suspended the last picture repeats.
#include <gtest/gtest.h>

#include <spawn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_framework/sync_pipe/tests/sync_pipe_fixture.h"
#include "media/media_framework/video_codec_find/mf_video_codec_find.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/video_compose/tests/compose_harness.h"
#include "media/video/video_decoder/video_decoder.h"

extern char** environ;

namespace {

// Keeps every composed picture and hands it on to the sync pipe.
struct Tee
{
    explicit Tee(mf_sync_pipe_context_t* pipe) : sync_pipe(pipe) { video_input_init(&input, this, add, nullptr, nullptr); }
    ~Tee()
    {
        for (videosurface_t* s : pictures)
            videosurface_destroy(s);
    }
    static void add(void* context, videosurface_t* s)
    {
        Tee* t = static_cast<Tee*>(context);
        t->pictures.push_back(videosurface_reference(s));
        // The passes run faster than real time: the pipe's ring is let drain
        // as the child reads, as a live recording's pace would.
        sync_pipe_test::wait_until(
            [t] { return __atomic_load_n(&t->sync_pipe->video_count, __ATOMIC_ACQUIRE) < 32; });
        t->queued += sync_pipe_add_surface(t->sync_pipe, s);
    }
    video_input_t input;
    mf_sync_pipe_context_t* sync_pipe;
    std::vector<videosurface_t*> pictures;
    int queued = 0;
};

struct Socket
{
    Socket()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t n = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Socket() { close(fd); }
    std::vector<uint8_t> receive(int timeout_ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return {};
        std::vector<uint8_t> b(65536);
        const ssize_t n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }
    int fd = -1;
    uint16_t port = 0;
};

// A shell command in its own child process.
struct Sender
{
    explicit Sender(const std::string& command)
    {
        pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Sender()
    {
        if (running()) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    bool running()
    {
        if (done)
            return false;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            done = true;
        return !done;
    }
    pid_t pid = -1;
    bool done = false;
};

void ignore_key_frame_request(void*, uint8_t, uint32_t, uint32_t, bool, uint32_t) {}

TEST(ComposeRecorderRoad, RtpThroughDecoderObjectAndCompositorToLosslessEncode)
{
    AsyncEnv async;   // starts the work queue the scalers use
    TempDir t;
    const int frames = 90;
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=640x480:rate=30 -frames:v " + std::to_string(frames) +
                           " -pix_fmt yuv420p -f rawvideo " + t.path("src.yuv")));
    ASSERT_EQ(system(("x264 --quiet --threads 1 --bframes 0 --profile baseline --keyint 30 --input-res 640x480 "
                      "--fps 30 -o " + t.path("s.264") + " " + t.path("src.yuv") + " 2>/dev/null")
                         .c_str()),
              0);
    ASSERT_TRUE(run_ffmpeg("-i " + t.path("s.264") +
                           " -vf scale=960:720,pad=1280:720:160:0:black -f rawvideo -pix_fmt yuv420p " +
                           t.path("ref.yuv")));
    const size_t out_size = 1280 * 720 * 3 / 2;
    const Bytes ref_all = read_file(t.path("ref.yuv"));
    ASSERT_EQ(ref_all.size(), out_size * frames);

    sync_pipe_test::framework();   // the framework that runs the sync pipe
    media_environment* env = &async.env;
    // The recorder's child: audio on descriptor 3, video on 4, lossless.
    sync_pipe_test::pipe_pair audio_pipe, video_pipe;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, audio_pipe.read_fd, 3);
    posix_spawn_file_actions_adddup2(&actions, video_pipe.read_fd, 4);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, t.path("ffmpeg.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-f", "s16le", "-ar", "48000", "-ac", "1", "-i", "pipe:3",
                                     "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "1280x720", "-r", "30", "-i",
                                     "pipe:4", "-c:v", "libx264", "-qp", "0", "-c:a", "aac", "-y", t.path("out.mp4")};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawnp(&child, "ffmpeg", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(audio_pipe.read_fd);
    close(video_pipe.read_fd);
    audio_pipe.read_fd = video_pipe.read_fd = -1;
    auto* sp = new sync_pipe_test::object(0xC54);
    sp->control("pipe_fd\naudio " + std::to_string(audio_pipe.write_fd) + "\nvideo " +
                std::to_string(video_pipe.write_fd) + "\ntake_ownership yes");
    audio_pipe.handed_over = video_pipe.handed_over = true;
    sp->control("control\nenabled yes\nwidth 1280\nheight 720\naudio_only no");
    video_decoder_t* d = video_decoder_create(env, ignore_key_frame_request, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, "road", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(d, nullptr);
    video_codec_info_t info = *mf_find_video_codec("h264");
    info.compliant_dpb = 1;
    ASSERT_TRUE(video_decoder_configure(d, 96, 255, &info, false));

    Tee consumer(sp->state);
    video_compose_t* c = video_compose_create(env, 2, "recorder");
    video_connect(video_compose_get_output(c, 0), &consumer.input);
    video_resolution_choice_t ch = {};
    ch.width = 1280;
    ch.height = 720;
    ch.mpi = 1;
    ch.frame_period = 3000;
    video_compose_resolution_chooser_add(video_compose_get_resolution_chooser(c), &ch);
    video_compose_usage_hint hint = {};
    hint.fixed_framerate = 1;
    hint.switch_up_delay = 9000;
    video_compose_set_usage_hint(c, hint);
    compose_allocate_pane(c, 0);
    compose_set_pane_position(c, 0, 1, 1, 0, 0, 1, 1);
    compose_set_pane_pad_factor(c, 0, 100);
    compose_set_pane_set_significance(c, 0, true, false);
    video_connect(video_decoder_get_output(d, 0), video_compose_get_input(c, 0));

    // The sender's datagrams, taken as they come (the reading keeps up on a
    // loaded machine), then replayed into the decoder on the asynchronous
    // clock at their RTP times with arrival jitter, so that the road's timing
    // does not depend on how busy the machine is.
    std::vector<std::vector<uint8_t>> datagrams;
    // A loaded machine may drop datagrams on loopback (the receive buffer is
    // capped by the system): the capture is taken again until its sequence
    // numbers run without a gap.
    auto gapless = [&] {
        for (size_t i = 1; i < datagrams.size(); i++)
            if (uint16_t((datagrams[i][2] << 8 | datagrams[i][3]) - (datagrams[i - 1][2] << 8 | datagrams[i - 1][3])) != 1)
                return false;
        return true;
    };
    for (int attempt = 0; attempt < 4 && (attempt == 0 || !gapless()); attempt++) {
        datagrams.clear();
        Socket in;
        Sender ffmpeg("ffmpeg -loglevel error -re -i " + t.path("s.264") +
                      " -c copy -f rtp -payload_type 96 \"rtp://127.0.0.1:" + std::to_string(in.port) +
                      "?pkt_size=1200\" >/dev/null 2>&1");
        for (bool ended = false;;) {
            std::vector<uint8_t> b = in.receive(ended ? 500 : 50);
            if (!b.empty()) {
                datagrams.push_back(std::move(b));
                continue;
            }
            if (ended)
                break;
            ended = !ffmpeg.running();
        }
    }
    ASSERT_GT(datagrams.size(), size_t(frames));
    ASSERT_TRUE(gapless()) << "every capture of the sender lost datagrams";
    auto rtp_time = [](const std::vector<uint8_t>& b) {
        return uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | uint32_t(b[7]);
    };
    const uint32_t first_ts = rtp_time(datagrams[0]);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> jitter(0, 1800);
    std::vector<int64_t> arrival;
    for (const std::vector<uint8_t>& b : datagrams)
        arrival.push_back(int64_t(int32_t(rtp_time(b) - first_ts)) + jitter(rng));
    for (size_t i = 1; i < arrival.size(); i++)   // datagrams keep their order
        arrival[i] = std::max(arrival[i], arrival[i - 1]);

    uint64_t next_pass = 0;
    int passes = 0;
    uint64_t base = async.now();
    auto run_due_passes = [&](uint64_t tick) {
        while (tick >= next_pass) {
            uint32_t period = 0;
            if (video_compose_run(c, 0, true, &period, base + next_pass))
                passes++;
            next_pass += period != 0 ? period : 3000;
        }
    };
    size_t next = 0;
    const uint64_t last = uint64_t(arrival.back()) + 45000;   // the receiver's hold and the FIFO's delay
    for (uint64_t tick = 0; tick <= last; tick += 250) {
        while (next < datagrams.size() && uint64_t(arrival[next]) <= tick) {
            const std::vector<uint8_t>& b = datagrams[next++];
            video_decoder_packet_rx(d, rtp_packet_create_copy(nullptr, b.data(), int32_t(b.size()), "road", false));
        }
        video_decoder_process(d);
        run_due_passes(tick);
        async.advance(250);
    }
    const int composed = passes;
    ASSERT_EQ(consumer.pictures.size(), size_t(composed));
    ASSERT_GT(composed, frames);
    // Suspended: the last picture goes on at 30 per second.
    compose_set_suspended(c, true);
    for (uint64_t tick = last + 250; tick <= last + 30000; tick += 250) {
        async.advance(250);
        run_due_passes(tick);
    }
    const size_t total = consumer.pictures.size();
    EXPECT_GE(total - size_t(composed), 8u);
    for (size_t i = size_t(composed); i < total; i++)
        EXPECT_EQ(consumer.pictures[i]->y, consumer.pictures[size_t(composed) - 1]->y) << i;

    // One picture per 3000 ticks of sample time.
    for (size_t i = 1; i < total; i++)
        ASSERT_EQ(consumer.pictures[i]->metadata.timestamp - consumer.pictures[i - 1]->metadata.timestamp, 3000u);
    Bytes out;
    for (videosurface_t* s : consumer.pictures) {
        videosurface_sync(s, VIDEOSURFACE_PLANE_ALL);
        const Bytes b = store_planes(s);
        out.insert(out.end(), b.begin(), b.end());
    }
    EXPECT_EQ(consumer.queued, int(total));
    // The sync pipe writes them all; its release closes the pipes and ffmpeg finishes the file.
    EXPECT_TRUE(sync_pipe_test::wait_until([&] { return sp->state->surfaces_sent == uint32_t(total); }));
    video_disconnect(video_compose_get_output(c, 0));
    delete sp;
    int status = -1;
    ASSERT_TRUE(sync_pipe_test::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 120000));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command_output("tail -20 " + t.path("ffmpeg.log"));
    EXPECT_EQ(command_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                        "-of csv=p=0 " + t.path("out.mp4")),
              std::to_string(total) + "\n");
    ASSERT_TRUE(run_ffmpeg("-i " + t.path("out.mp4") + " -f rawvideo -pix_fmt yuv420p " + t.path("back.yuv")));
    EXPECT_TRUE(read_file(t.path("back.yuv")) == out);   // the pipe and the lossless encode keep every sample

    // Each composed picture: exact bars, and its picture as ffmpeg letterboxes one of the stream's.
    const uint8_t cy = uint8_t(videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1));
    int previous = -1, shown = 0;
    for (size_t k = 0; k < total; k++) {
        const Bytes got = frame_of(out, out_size, k);
        for (int r = 0; r < 720; r += 31)
            for (int x : {0, 159, 1120, 1279})
                ASSERT_EQ(got[size_t(r) * 1280 + size_t(x)], cy) << "bar at " << x << "," << r << " picture " << k;
        bool blank = true;
        for (int r = 0; r < 720 && blank; r += 16)
            for (int x = 160; x < 1120 && blank; x += 16)
                blank = got[size_t(r) * 1280 + size_t(x)] == cy;
        if (blank) {
            EXPECT_EQ(previous, -1) << "blank picture " << k << " after the stream began";
            continue;
        }
        int best = -1;
        double best_psnr = 0;
        for (int j = std::max(0, previous); j < std::min(frames, previous + 6); j++) {
            // ffmpeg's own black in the bars, checked exactly above, counts as equal.
            const double p = psnr_in_columns(got.data(), ref_all.data() + size_t(j) * out_size, 1280, 720, 160, 1120);
            if (p > best_psnr) {
                best_psnr = p;
                best = j;
            }
        }
        ASSERT_GE(best_psnr, 35.0) << "picture " << k;
        EXPECT_GE(best, previous) << "picture " << k;
        if (best != previous)
            shown++;
        previous = best;
    }
    EXPECT_GE(previous, frames - 2);   // the stream's end reached
    EXPECT_GE(shown, frames * 3 / 4);  // most inputs shown

    video_disconnect(video_decoder_get_output(d, 0));
    video_decoder_destroy(d);
    video_compose_destroy(c);
}

} // namespace
