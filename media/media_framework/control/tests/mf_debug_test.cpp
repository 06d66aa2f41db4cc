// The debug console through the global message "debug": every command's
// answer comes back as trace statuses, and the switches it sets.
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "media/audio/mixer/mixer.h"
#include "media/fonts/video_pipeline_services.h"
#include "media/media_common/misc/lipsync.h"
#include "media/media_common/misc/simple_network_emulator.h"
#include "media/media_common/rtp/rtp_pacing.h"
#include "media/media_framework/control/mf_debug.h"
#include "media/media_framework/control/mf_debug_switches.h"
#include "media/media_framework/control/tests/mf_control_test_support.h"
#include "media/media_framework/engine/mf_blob.h"
#include "media/media_framework/engine/mf_load_management.h"
#include "media/video/video_passthrough/video_passthrough.h"
#include "media/video/h264/h264_decoder.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/video_decoder/video_decoder_error.h"
#include "media/video/video_decoder/video_decoder_scene_analysis.h"

// Passed to posix_spawnp below so that ffmpeg runs with this process's environment, including the
// PATH it is looked up in.
extern char** environ;

using namespace mf_control_test;

namespace {

// Runs one console line and returns its answer. Records are cleared first, then the line goes to
// object 0 as the global "debug" message, and the statuses are read as soon as send returns, so
// only answers reported by then are counted. Statuses that are not traces are dropped.
std::vector<std::string> traces_of(const std::string& line)
{
    clear_records();
    send(0, "debug " + line);
    std::vector<std::string> out;
    for (const status_line& s : statuses())
        if (s.type == MF_STATUS_TRACE && s.text.rfind("media_debug_command: ", 0) != 0)
            out.push_back(s.text);  // the registry's own echo of the line is left out
    return out;
}

// Set only by no_print, and cleared right before each use so that a true left by an earlier call
// cannot make a check pass.
bool g_printed = false;
// A print callback that prints nothing and only notes that it was called, so a test can prove that
// no output was produced.
void no_print(unsigned long, const char*, ...)
{
    g_printed = true;
}

// Every test starts the shared framework instance first. The instance and its switches outlive
// each test, so later tests see what earlier ones left.
class DebugConsole : public ::testing::Test
{
protected:
    void SetUp() override { instance(); }
};

TEST_F(DebugConsole, CommandsAnswerAsTraceStatuses)
{
    // One console line and the trace lines it must produce, in order. An empty answer means the
    // line is only run and its output is not checked.
    struct row
    {
        const char* line;
        std::vector<std::string> answer;
    };
    // Rows run in order and share state, so some answers depend on earlier rows. A bare "fec"
    // reports the current value: on, then off after "fec no". "audio min_mix 20" is cut to 16.
    // "max_mix 2" pulls min_mix down to 2. "cut_thr 99" is capped at 30 dB. The second
    // passthrough_loss_limits line reads back the 100 5 2 set just before, with 5 and 2 shown as
    // masks of that many low bits (0x1f, 0x3).
    const row rows[] = {
        {"fec", {"value set to: on"}},
        {"fec no", {"value set to: off"}},
        {"fec", {"value set to: off"}},
        {"fec yes", {"value set to: on"}},
        {"keepalives 7", {"mf_debug: setting sequential keepalive failures before exit to 7"}},
        {"keepalives", {"mf_debug: current sequential keepalive failures before exit is 7"}},
        {"keepalives 0", {"mf_debug: setting sequential keepalive failures before exit to 0"}},
        {"debug", {"dumping mf debug state", "dumping mf debug state done"}},
        {"hud on", {"mf debug: enabling hud"}},
        {"hud off", {"mf debug: disabling hud"}},
        {"autocrop on", {"mf debug: enabling autocropping"}},
        {"autocrop off", {"mf debug: disabling autocropping"}},
        {"decoder_scaling on", {"mf debug: enabling decoder scaling"}},
        {"decoder_scaling off", {"mf debug: disabling decoder scaling"}},
        {"frame_skipping on", {"mf debug: enabling video encoder frame skipping"}},
        {"frame_skipping off", {"mf debug: disabling video encoder frame skipping"}},
        {"media_log_printf off", {"mf debug: disabling media log printf"}},
        {"font_cache flush", {"mf debug: flushing font cache"}},
        {"throttle fixed 3", {"setting mf to fixed throttle level 3"}},
        {"throttle auto", {"setting mf to auto throttle"}},
        {"audio min_mix 20", {"min_mix=16 max_mix=16"}},
        {"audio max_mix 2", {"min_mix=2 max_mix=2"}},
        {"audio max_mix 8", {"min_mix=2 max_mix=8"}},
        {"audio min_mix 4", {"min_mix=4 max_mix=8"}},
        {"audio cut_thr 99", {"mxer mixer_min_max_threshold = 30 dB"}},
        {"audio cut_thr 12", {"mxer mixer_min_max_threshold = 12 dB"}},
        {"audio mixer_bypass off", {"audio: mixer_bypass", ".....disabled"}},
        {"audio mixer_bypass on", {"audio: mixer_bypass", ".....enabled"}},
        {"audio shared_encoders off", {}},
        {"ls_skew 10", {}},
        {"ls_enable", {"value set to: on"}},
        {"video_delay_skew 25", {"setting video delay skew to 25.000000"}},
        {"passthrough_loss_limits 100 5 2", {"set passthrough loss limits to: 100 5 (0x1f) 2 (0x3)"}},
        {"passthrough_loss_limits", {"passthrough loss limits are currently: 100 5 (0x1f) 2 (0x3)"}},
        {"packet_pacing", {"value set to: on"}},
        {"passthrough_enable", {"value set to: on"}},
        {"show_passthrough", {"value set to: off"}},
        {"rolling_loudest", {"value set to: off"}},
        {"mixer_subtract_self", {"value set to: on"}},
        {"overlay_mvs", {"value set to: off"}},
        {"white_cross", {"value set to: off"}},
        {"face_roi_draw", {"value set to: off"}},
        {"packet_packing_auto_tune", {"value set to: on"}},
        {"blob_limit 64", {"setting blob limit to 64"}},
        {"h264_tune fast low", {}},
        {"passthrough_iframe_limit 3 10", {"setting video passthrough iframe limit to 3 per 10 s"}},
        {"passthrough_iframe_limit", {"video passthrough iframe limit = 3 per 10 s"}},
        {"passthrough_iframe_limit -1 10", {"failed to set video passthrough iframe limit to -1 per 10 s"}},
        {"rxne jitter 20", {"rxne: error, not enabled"}},
        {"txne delay 5", {"txne: error, not enabled"}},
        {"crash exit", {"mf debug: crash commands are disabled (debug_faults is off)"}},
        {"throttle fixed", {}},
        {"hud maybe", {}},
    };
    // SCOPED_TRACE names the failing line in any failure report from this loop.
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        const std::vector<std::string> got = traces_of(r.line);
        // Refused commands may add the registry's own usage lines; answers are exact.
        if (r.answer.empty())
            continue;
        EXPECT_EQ(r.answer, got);
    }
    // The values left by the table: min and max mix from the last two min_mix/max_mix rows (4 and
    // 8), mixer bypass from "mixer_bypass on", and the blob limit of 64.
    EXPECT_EQ(4, mixer_min_mix);
    EXPECT_EQ(8, mixer_max_mix);
    EXPECT_TRUE(enable_mixer_bypass);
    EXPECT_FLOAT_EQ(25.0f, lipsync_get_video_delay_skew());  // lip sync reads it from there
    // Sets the skew to 20 after the check, so the 25 does not stay in the shared instance.
    lipsync_set_video_delay_skew(20.0f);
    EXPECT_EQ(64u, mf_blob_get_limit());
    // "throttle auto" followed by "throttle fixed" with no number leaves auto throttling on.
    EXPECT_TRUE(mf_auto_throttle);
    // "ls_skew 10" had no exact answer in the table, so its effect is checked here as a nonzero
    // skew.
    EXPECT_NE(0, debug_additional_ntp_skew);
    // "hud off" and "autocrop off" were the last rows for these switches, so both compose flags
    // read false.
    const video_pipeline_switches sw = video_pipeline_get_switches();
    EXPECT_FALSE(sw.compose_hud);
    EXPECT_FALSE(sw.compose_auto_cropping);
    // Sets the blob limit to 1024 after "blob_limit 64", so later tests do not run with 64.
    mf_blob_set_limit(1024);
}

// Every on/off switch lands in the variable its reader consults, wherever
// that reader keeps it; each is turned against its starting value and back.
TEST_F(DebugConsole, SwitchesReachTheirReaders)
{
    // A console switch and a function that reads the variable that the switch's reader consults.
    struct row
    {
        const char* command;
        bool (*value)();
    };
    const row rows[] = {
        {"fec", [] { return debug_tx_fec_enabled != 0; }},
        {"ls_enable", [] { return lipsync_get_global_enable(); }},
        {"packet_pacing", [] { return rtp_packet_pacing_enabled != 0; }},
        {"passthrough_enable", [] { return encoded_video_passthrough_enable; }},
        {"show_decoder_errors", [] { return show_decoder_errors; }},
        {"show_passthrough", [] { return show_passthrough_enable != 0; }},
        {"rolling_loudest", [] { return rolling_loudest; }},
        {"mixer_subtract_self", [] { return mixer_subtract_self; }},
        {"overlay_mvs", [] { return global_overlay_mvs; }},
        {"white_cross", [] { return magic_flying_white_cross != 0; }},
        {"face_roi_draw", [] { return draw_reframing_roi_enabled; }},
        {"packet_packing_auto_tune", [] { return packet_packing_auto_tune_enabled; }},
    };
    // Each switch is first sent the opposite of its starting value. It must answer with the new
    // value and change the variable. It is then sent its starting value, so later tests find it as
    // it was.
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        const bool start = r.value();
        const std::string flip = std::string(r.command) + (start ? " off" : " on");
        EXPECT_EQ(std::vector<std::string>({start ? "value set to: off" : "value set to: on"}), traces_of(flip));
        EXPECT_EQ(!start, r.value());
        traces_of(std::string(r.command) + (start ? " on" : " off"));
        EXPECT_EQ(start, r.value());
    }
    // mixer_bypass answers in two lines rather than "value set to", so it is checked by value
    // outside the table and ends switched on.
    traces_of("audio mixer_bypass off");
    EXPECT_FALSE(enable_mixer_bypass);
    traces_of("audio mixer_bypass on");
    EXPECT_TRUE(enable_mixer_bypass);
}

TEST_F(DebugConsole, EnvironmentInfoAndTransmitEmulator)
{
    // Only checks that some answer comes back, since its content depends on the machine.
    EXPECT_FALSE(traces_of("environment_info").empty());
    // The transmit pacer makes no emulator of its own yet: enabling is answered,
    // settings then find none.
    EXPECT_EQ(std::vector<std::string>({"txne: enabling"}), traces_of("txne enable 1f2e"));
    // The settings check runs only while the framework has no transmit emulator, so the test still
    // holds if enabling ever makes one.
    if (mf_get_tx_ne(kFramework) == nullptr)
        EXPECT_EQ(std::vector<std::string>({"txne: error, not enabled"}), traces_of("txne delay 5"));
}

TEST_F(DebugConsole, ThrottleWithoutANumberLeavesTheModeAlone)
{
    // Sets fixed level 2, then sends "throttle fixed" without a level. That must neither switch to
    // auto nor change the level.
    traces_of("throttle fixed 2");
    traces_of("throttle fixed");
    EXPECT_FALSE(mf_auto_throttle);
    EXPECT_EQ(2u, mf_fixed_throttle);
    // Back to auto throttling, so later tests do not run at a fixed level.
    traces_of("throttle auto");
}

TEST_F(DebugConsole, MfErrorfSendsAnErrorStatus)
{
    clear_records();
    // "mf_errorf" is answered by an error status with the text "test" rather than by trace lines.
    send(0, "debug mf_errorf");
    EXPECT_TRUE(has_status(MF_STATUS_ERROR, "test"));
}

TEST_F(DebugConsole, UnknownFrameworkPrintsNothing)
{
    clear_records();
    g_printed = false;
    // 0xBEEF00EE is not kFramework, so mf_debug finds no framework. Neither the print callback nor
    // any status may be produced.
    mf_debug(0xBEEF00EE, "fec", no_print);
    EXPECT_FALSE(g_printed);
    EXPECT_TRUE(statuses().empty());
}

TEST_F(DebugConsole, OutputIsCutToOneHundredLines)
{
    // Static so that repeating the test in one process registers the command only once.
    static bool registered = false;
    if (!registered) {
        mf_debug_register_command(
            "test_many_lines",
            [](unsigned long context, media_debug_command_print_fn print, int, const char**, void*) {
                std::string text;
                for (int i = 0; i < 150; ++i)
                    text += "line " + std::to_string(i) + "\n";
                print(context, "%s", text.c_str());
                return true;
            },
            "test", "test\n", nullptr);
        registered = true;
    }
    const std::vector<std::string> got = traces_of("test_many_lines");
    ASSERT_EQ(100u, got.size());
    EXPECT_EQ("line 99", got.back());
}

// The receive emulator between mf_data and the object: ffmpeg sends a tone
// over RTP on loopback, every packet goes through mf_data, and with half the
// packets dropped at random about half of them reach the object.
TEST_F(DebugConsole, ReceiveEmulatorDropsAboutHalf)
{
    // Object 401 is a test_consumer with an RTP input, and each delivery to that input is counted
    // in rtp_packets.
    create(401, "test_consumer");
    EXPECT_EQ(std::vector<std::string>({"rxne: enabling"}), traces_of("rxne enable"));
    traces_of("rxne packetloss 512");

    // A loopback UDP socket bound to port 0, so the system chooses a free port. getsockname then
    // reads which port it chose.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    const std::string target = "rtp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // 160-byte PCMU payloads: 50 packets a second.
    const char* argv[] = {"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                          "sine=frequency=1000:sample_rate=8000", "-t", "4", "-c:a", "pcm_mulaw", "-f", "rtp",
                          "-packetsize", "172", target.c_str(), nullptr};
    pid_t pid = -1;
    // posix_spawnp looks ffmpeg up on PATH, and a failure to start it stops the test here.
    ASSERT_EQ(0, posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, const_cast<char* const*>(argv), environ));
    // A 200 ms receive timeout lets the loop wake between packets, both to check on ffmpeg and to
    // notice when the stream has ended.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int sent = 0;
    bool done = false;
    int quiet = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        uint8_t buffer[2048];
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        // Datagrams shorter than the 12-byte fixed RTP header are not passed on. Each longer one
        // goes to object 401 through mf_data, where the receive emulator may drop it.
        if (got >= 12) {
            quiet = 0;
            mf_data(kFramework, 401, buffer, uint32_t(got), true);
            sent++;
            continue;
        }
        // While ffmpeg runs, an empty timeout only polls it with WNOHANG. Once it has exited, six
        // empty timeouts in a row (about 1.2 s) end the loop. The 60 s deadline bounds the loop
        // either way.
        if (!done) {
            int status = 0;
            done = waitpid(pid, &status, WNOHANG) == pid;
        } else if (++quiet > 5) {
            break;
        }
    }
    close(fd);
    ASSERT_TRUE(done);
    // Four seconds at 50 packets a second is about 200 packets, and 150 leaves room for a slow
    // start.
    ASSERT_GE(sent, 150);
    // Waits until the delivered count stays the same for more than 200 polls in a row, so packets
    // still queued inside the framework are counted.
    ASSERT_TRUE(wait_until([] {
        static int last = -1;
        static int stable = 0;
        const int now = object_state(401)->rtp_packets;
        stable = now == last ? stable + 1 : 0;
        last = now;
        return stable > 200;
    }));
    const int reached = object_state(401)->rtp_packets;
    // About half must arrive: with 200 sent, the count must lie strictly between 60 and 140.
    EXPECT_GT(reached, sent * 30 / 100) << reached << " of " << sent;
    EXPECT_LT(reached, sent * 70 / 100) << reached << " of " << sent;
    // Turns the emulator off so later tests receive every packet.
    EXPECT_EQ(std::vector<std::string>({"rxne: disabling"}), traces_of("rxne disable"));
    destroy(401);
}

} // namespace
