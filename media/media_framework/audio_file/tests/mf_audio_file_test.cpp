// The audio file object through the driver: WAV files made by ffmpeg are
// played by one object into another that records them; the recording is
// checked by Python's wave module and sox, the end report by its duration,
// volume and mute by the recorded level, looping by its reports. Output
// paths that are links or not regular files are refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "media/media_framework/audio_file/mf_audio_file.h"
#include "media/mf_remote/routing/mf_remote.h"
#include "media/media_framework/audio_file/tests/mf_audio_file_fixture.h"

namespace mf_audio_file_test {
namespace {

// A mono 16 kHz sine made by ffmpeg.
std::string tone(const std::string& name, double seconds, int frequency = 440)
{
    // Example: tone("t.wav", 3) writes 3 × 16000 = 48000 mono frames, the count the first test
    // expects back.
    const std::string path = scratch() + "/" + name;
    EXPECT_TRUE(run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" + std::to_string(frequency) +
                    ":duration=" + std::to_string(seconds) + " -ar 16000 -ac 1 " + path));
    return path;
}

// Python's wave module on a recording against its reference: "frames rate
// channels snr_db rms_ratio_db peak".
std::vector<double> compare(const std::string& reference, const std::string& recorded)
{
    // Prints the recording's frames, rate and channels, then three values: the SNR over the
    // shorter length (200 when the files match exactly), the RMS ratio of recording to reference
    // in dB (-200 for a silent recording), and the recording's absolute peak.
    const std::string script =
        "import wave,sys,numpy as np\n"
        "def rd(p):\n"
        "  w=wave.open(p,'rb'); d=np.frombuffer(w.readframes(w.getnframes()),dtype=np.int16).astype(np.float64)\n"
        "  return w.getnframes(),w.getframerate(),w.getnchannels(),d\n"
        "n,r,c,a=rd(sys.argv[1]); m,s,k,b=rd(sys.argv[2])\n"
        "e=a[:len(b)]-b[:len(a)] if len(b) else a\n"
        "noise=float(np.sum(e*e)); snr=200.0 if noise==0 else 10*np.log10(np.sum(a*a)/noise)\n"
        "rms=lambda x: np.sqrt(np.mean(x*x)) if len(x) else 0.0\n"
        "ratio=-200.0 if rms(b)==0 else 20*np.log10(rms(b)/rms(a))\n"
        "print(m,s,k,snr,ratio,float(np.max(np.abs(b))) if len(b) else 0.0)\n";
    std::ofstream(scratch() + "/compare.py") << script;
    const std::string out =
        output_of("/usr/bin/python3 " + scratch() + "/compare.py " + reference + " " + recorded);
    // stod skips leading whitespace and reports how much it used. Parsing stops at the first
    // non-number, so a failing script gives fewer than six values, which the callers' size checks
    // catch.
    std::vector<double> v;
    size_t at = 0;
    while (at < out.size()) {
        size_t used = 0;
        try {
            v.push_back(std::stod(out.substr(at), &used));
        } catch (...) {
            break;
        }
        at += used;
    }
    return v;
}

// Creates both objects on construction and destroys them at scope end, so each test or case starts
// from fresh objects with its own handles.
struct pair_of_objects
{
    mf_object_handle_t player;
    mf_object_handle_t recorder;
    pair_of_objects(mf_object_handle_t p, mf_object_handle_t r) : player(p), recorder(r)
    {
        EXPECT_TRUE(driver()->create(player, "audio_file"));
        EXPECT_TRUE(driver()->create(recorder, "audio_file"));
    }
    ~pair_of_objects()
    {
        driver()->destroy(player);
        driver()->destroy(recorder);
    }
};

TEST(AudioFileObject, PlaysAFileIntoARecordingOfTheSameSamples)
{
    const std::string in = tone("t.wav", 3);
    const std::string out = scratch() + "/out.wav";
    pair_of_objects o(0xAF01, 0xAF02);
    // Both ends are configured before connecting, so the recording can hold the whole file, the
    // 48000 frames checked below.
    send(o.player, "input " + in + "\nloop no");
    send(o.recorder, "output " + out);
    driver()->connect(o.player, o.recorder);
    ASSERT_TRUE(wait_until([&] { return !reports(o.player, "AudioFileFinishedReport").empty(); }));
    const std::vector<std::string> r = reports(o.player, "AudioFileFinishedReport");
    // Duration is played_ms from the end report, so 3 s of audio gives about 3000, within 20 ms.
    EXPECT_NEAR(double(report_value(r[0], "Duration")), 3000.0, 20.0) << r[0];
    // No further audio: no second end, nothing more recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reports(o.player, "AudioFileFinishedReport").size(), 1u);
    send(o.recorder, "output");  // closes the recording

    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // 0600 is the mode open_writer creates files with.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::vector<double> v = compare(in, out);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0], 48000.0);  // the whole file
    EXPECT_EQ(v[1], 16000.0);
    EXPECT_EQ(v[2], 1.0);
    // An SNR of at least 90 dB means the recording matches the file nearly sample for sample.
    EXPECT_GE(v[3], 90.0);
    EXPECT_EQ(output_of("sox --i -r " + out), "16000\n");
    EXPECT_EQ(output_of("sox --i -c " + out), "1\n");
    // sox's sample count checks the length independently of Python.
    EXPECT_EQ(output_of("sox --i -s " + out), output_of("sox --i -s " + in));
    EXPECT_TRUE(errors(o.player).empty());
    EXPECT_TRUE(errors(o.recorder).empty());
}

TEST(AudioFileObject, VolumeAndMuteChangeThePlayedLevel)
{
    const std::string in = tone("level.wav", 1);
    const struct
    {
        const char* adjust;
        double ratio_db;  // recorded RMS against the file's; -200: silence
    } cases[] = {
        {"output_adjust\nvolume_db -6", -6.0},
        {"output_adjust\nvolume_db 0", 0.0},
        {"output_adjust\nmute", -200.0},
        {"output_adjust\nmute no", -200.0},            // the key alone mutes, whatever its value
        {"output_adjust\nvolume_db 0\nmute", -200.0},  // gain set, then muted
    };
    // Handles step by two, so each case gets a fresh pair and its own recording file.
    mf_object_handle_t handle = 0xAF10;
    for (const auto& c : cases) {
        const std::string out = scratch() + "/level_" + std::to_string(handle) + ".wav";
        pair_of_objects o(handle, handle + 1);
        handle += 2;
        send(o.player, "input " + in + "\nloop no");
        send(o.player, c.adjust);
        send(o.recorder, "output " + out);
        driver()->connect(o.player, o.recorder);
        ASSERT_TRUE(wait_until([&] { return !reports(o.player, "AudioFileFinishedReport").empty(); }));
        // The recording is closed before it is read back.
        send(o.recorder, "output");
        const std::vector<double> v = compare(in, out);
        ASSERT_EQ(v.size(), 6u) << c.adjust;
        // For silent cases the ratio is only the -200 sentinel, so a peak of exactly 0 is checked
        // instead; otherwise -6 dB of gain should give an RMS ratio within 0.1 of -6.
        if (c.ratio_db == -200.0)
            EXPECT_EQ(v[5], 0.0) << c.adjust;
        else
            EXPECT_NEAR(v[4], c.ratio_db, 0.1) << c.adjust;
        EXPECT_TRUE(errors(o.player).empty()) << c.adjust;
    }
}

TEST(AudioFileObject, LoopingReportsEveryEndWithAGrowingDuration)
{
    const std::string in = tone("short.wav", 0.5);
    // With no loop key the reader keeps its own default, and the test expects both that and "loop
    // yes" to reach three ends.
    for (const char* loop : {"", "\nloop yes"}) {
        // static keeps the handle counter across iterations, so the second pair does not reuse the
        // first pair's handles.
        static mf_object_handle_t handle = 0xAF30;
        pair_of_objects o(handle, handle + 1);
        handle += 2;
        send(o.player, "input " + in + loop);
        // The recorder was given no output, so its writer has no file.
        driver()->connect(o.player, o.recorder);
        ASSERT_TRUE(wait_until([&] { return reports(o.player, "AudioFileFinishedReport").size() >= 3; }));
        const std::vector<std::string> r = reports(o.player, "AudioFileFinishedReport");
        for (size_t i = 1; i < r.size(); i++)
            EXPECT_GT(report_value(r[i], "Duration"), report_value(r[i - 1], "Duration"));
        // Each end adds the file's length (two ends between two runs give one report).
        EXPECT_NEAR(double(report_value(r[0], "Duration")), 500.0, 20.0);
        // Each report follows an end (a whole number of plays) by no more than
        // the periodic run's delay; two ends between two runs give one report.
        for (size_t i = 0; i < r.size(); i++) {
            const long long d = report_value(r[i], "Duration");
            EXPECT_GE(d, 500LL * (long long)(i + 1)) << r[i];
            // Example: a third report of 1510 gives 1510 % 500 = 10, within the 200 ms allowed
            // after an end.
            EXPECT_LE(d % 500, 200) << r[i];
        }
    }
}

TEST(AudioFileObject, LoopWithAnotherWordPlaysOnce)
{
    const std::string in = tone("maybe.wav", 0.3);
    pair_of_objects o(0xAF40, 0xAF41);
    // maybe is parsed as a word other than yes, so apply_input turns looping off and the 0.3 s
    // file plays once; 600 ms later there is still a single end.
    send(o.player, "input " + in + "\nloop maybe");
    driver()->connect(o.player, o.recorder);
    ASSERT_TRUE(wait_until([&] { return !reports(o.player, "AudioFileFinishedReport").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(reports(o.player, "AudioFileFinishedReport").size(), 1u);
}

TEST(AudioFileObject, OutputRefusesLinksAndOtherThanRegularFiles)
{
    const std::string target = scratch() + "/target.wav";
    std::ofstream(target) << "keep me";
    const std::string link = scratch() + "/link.wav";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string first = scratch() + "/first.wav";
    const std::string in = tone("refuse.wav", 0.5);

    pair_of_objects o(0xAF50, 0xAF51);
    send(o.recorder, "output " + first);
    // Refused by O_NOFOLLOW (ELOOP) here, by fstat as not regular for /dev/null, and by EISDIR for
    // the scratch directory; each refusal returns before the writer is replaced.
    send(o.recorder, "output " + link);
    send(o.recorder, "output /dev/null");
    send(o.recorder, "output " + scratch());
    const std::vector<std::string> e = errors(o.recorder);
    // There are three errors because the first, valid path gave none.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], "audio_file: output " + link + " is a link, refused");
    EXPECT_EQ(e[1], "audio_file: output /dev/null is not a regular file, refused");
    EXPECT_EQ(e[2], "audio_file: output " + scratch() + " is not a regular file, refused");
    std::ifstream kept(target);
    std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    // The link target is untouched, so nothing was truncated or written through the link.
    EXPECT_EQ(content, "keep me");

    // The refusals changed nothing: the first file still records.
    send(o.player, "input " + in + "\nloop no");
    driver()->connect(o.player, o.recorder);
    ASSERT_TRUE(wait_until([&] { return !reports(o.player, "AudioFileFinishedReport").empty(); }));
    send(o.recorder, "output");
    const std::vector<double> v = compare(in, first);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_GE(v[3], 90.0);
}

TEST(AudioFileObject, InputIsRefusedWhileTheOldFileIsConnected)
{
    const std::string a = tone("a.wav", 2);
    pair_of_objects o(0xAF60, 0xAF61);
    mf_object_t* player = object_of(o.player);
    ASSERT_NE(player, nullptr);
    // Before any input there is no output, so a connect has nothing to join.
    EXPECT_EQ(mf_audio_file_get_output(nullptr, player, 0), nullptr);
    send(o.player, "input " + a);
    // Index 1 is the second output; index 2 is outside the outputs and gets null.
    EXPECT_NE(mf_audio_file_get_output(nullptr, player, 1), nullptr);
    EXPECT_EQ(mf_audio_file_get_output(nullptr, player, 2), nullptr);
    // The connection uses output 0, the one named in the refusal below.
    driver()->connect(o.player, o.recorder);
    const wav_reader_t* before = static_cast<mf_audio_file_context_t*>(player->state)->reader;
    send(o.player, "input " + a);
    EXPECT_EQ(errors(o.player),
              std::vector<std::string>{"audio_file: input refused while the current file's output 0 is connected"});
    // The refused message left the connected reader in place.
    EXPECT_EQ(static_cast<mf_audio_file_context_t*>(player->state)->reader, before);
}

TEST(AudioFileObject, ANewInputAfterTheConsumersLeftRestartsThePlayTime)
{
    const std::string a = tone("first.wav", 2);
    const std::string b = tone("second.wav", 0.5, 880);
    pair_of_objects o(0xAF80, 0xAF81);
    mf_object_t* player = object_of(o.player);
    auto* c = static_cast<mf_audio_file_context_t*>(player->state);
    send(o.player, "input " + a);
    driver()->connect(o.player, o.recorder);
    // Waits until the first file has played at least 300 ms, so there is a non-zero play time to
    // be reset.
    ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&c->played_ms, __ATOMIC_ACQUIRE) >= 300; }));
    mf_remote_disconnect(driver()->framework(), driver()->framework(), o.player, o.recorder);
    // apply_input checks connected_to, so the new input is sent only once the disconnect has
    // reached the output.
    ASSERT_TRUE(wait_until([&] { return mf_audio_file_get_output(nullptr, player, 0)->connected_to == nullptr; }));
    const wav_reader_t* old_reader = c->reader;
    send(o.player, "input " + b + "\nloop no");
    EXPECT_TRUE(errors(o.player).empty());
    EXPECT_NE(c->reader, old_reader);
    // apply_input zeroes played_ms when it drops the old reader.
    EXPECT_EQ(__atomic_load_n(&c->played_ms, __ATOMIC_ACQUIRE), 0u);
    driver()->connect(o.player, o.recorder);
    ASSERT_TRUE(wait_until([&] { return !reports(o.player, "AudioFileFinishedReport").empty(); }));
    // The 0.5 s file's report shows about 500 ms, with no time carried over from the first file.
    EXPECT_NEAR(double(report_value(reports(o.player, "AudioFileFinishedReport")[0], "Duration")), 500.0, 20.0);
}

TEST(AudioFileObject, TextsOutsideTheVocabularyAreAnswered)
{
    pair_of_objects o(0xAF70, 0xAF71);
    send(o.player, "play x.wav");
    send(o.player, "output_adjust\nvolume_db loud");
    send(o.player, "output_adjust\ngain 3");
    send(o.player, "input " + scratch() + "/missing.wav\nrepeat yes");
    // Without the markers of send() and the applier's answer to each.
    std::vector<std::string> e;
    // Keeps every error except send()'s markers and any "Unrecognised audio file message." that
    // directly follows a marker.
    bool after_marker = false;
    for (const std::string& t : texts(o.player, MF_STATUS_ERROR)) {
        const bool marker = t.find("zz_applied_") != std::string::npos;
        if (!marker && !(after_marker && t == "Unrecognised audio file message."))
            e.push_back(t);
        after_marker = marker;
    }
    // The one kept "Unrecognised audio file message." is the applier's default branch, answering
    // the parse's 0 for the unknown "play" message.
    EXPECT_EQ(e, (std::vector<std::string>{"Unrecognised message play to audio_file.",
                                           "Unrecognised audio file message.",
                                           "Unable to parse loud for parameter output_adjust.volume_db",
                                           "Unrecognised parameter gain in output_adjust to audio_file.",
                                           "Unrecognised parameter repeat in input to audio_file."}));
    // A file that cannot be read leaves no player.
    EXPECT_EQ(mf_audio_file_get_output(nullptr, object_of(o.player), 0), nullptr);
}

} // namespace
} // namespace mf_audio_file_test
