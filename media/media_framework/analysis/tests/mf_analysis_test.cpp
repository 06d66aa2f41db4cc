// The "analysis" object through the driver: its vocabulary and refusals,
// its inputs by index, its private files, a delayed start, the compared
// audio taken in the reference's frame lengths, the report without and with
// the comparison program (stand-in scripts for every outcome, a hang ended
// while the workers run, a planted link not followed), and the video
// analysis of an ffmpeg-coded copy against ffmpeg's own PSNR.
#include "media/media_framework/analysis/tests/mf_analysis_fixture.h"

namespace mf_analysis_test {
namespace {

const char* const kVideoKeys[] = {
    "VideoLatency",        "VideoLatencyDev",      "VideoEncodedFrameRate", "VideoTimeMs",
    "VideoFrames",         "VideoNonSkippedFrames", "VideoDiscardableFrames", "VideoIntraFrames",
    "VideoSkippedFrames",  "VideoLtrFrames",       "VideoSuperPFrames",     "VideoReadErrors",
    "VideoPsnrY",          "VideoPsnrU",           "VideoPsnrV",            "VideoPsnrYNonSkipped",
    "VideoPsnrUNonSkipped", "VideoPsnrVNonSkipped",
};

// Hands the reference input one frame of a tone.
bool offer_reference(mf_analysis_context* c, uint32_t rate, int32_t samples)
{
    audioframe_t* f = audioframe_create(c->audio_context, AS_S16, samples, nullptr);
    f->num_samples = samples;
    f->metadata.sample_rate = rate;
    f->metadata.duration_ms = float(samples) * 1000.0f / float(rate);
    auto* s = static_cast<int16_t*>(f->samples);
    for (int32_t i = 0; i < samples; i++)
        s[i] = int16_t(8000.0 * sin(2.0 * M_PI * 440.0 * i / rate));
    const bool taken = c->reference_input.add_frame(c->reference_input.user_data, f);
    audioframe_destroy(f);
    return taken;
}

TEST(AnalysisObject, VocabularyAndRefusals)
{
    Analysis a(0xA100);
    mf_analysis_context* c = a.c();
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->program_path, MF_ANALYSIS_DEFAULT_PROGRAM);
    EXPECT_EQ(c->program_limit_ms, 60000u);
    EXPECT_EQ(c->sample_rate, 16000u);
    const std::string program = script("accepted.sh", "echo 1 1");
    const std::string pwned = scratch() + "/pwned";
    const std::string plain = scratch() + "/plain.txt";
    std::ofstream(plain) << "x";

    a.send("audio_analysis_exe " + program);
    EXPECT_EQ(std::string(c->program_path), program);
    // Each refusal leaves the path as it was.
    const std::string refused[] = {
        "audio_analysis_exe",
        "audio_analysis_exe relative/prog.sh",
        "audio_analysis_exe " + program + "; touch " + pwned,
        "audio_analysis_exe $(touch " + pwned + ")",
        "audio_analysis_exe " + plain,
        "audio_analysis_exe " + scratch(),
        "audio_analysis_exe /" + std::string(520, 'p'),
    };
    for (const std::string& text : refused) {
        a.send(text);
        EXPECT_EQ(std::string(c->program_path), program) << text;
    }
    EXPECT_FALSE(exists(pwned));
    a.send("stop");  // nothing running
    a.send("analyse");
    a.send("start\ndelay 12x\nspeed 2");
    // The bad delay keeps the default: a start now.
    EXPECT_FALSE(wait_report(a.handle, "AnalysisStartReport").empty());
    a.send("audio_analysis_exe ");
    EXPECT_EQ(c->program_path[0], '\0');

    const std::vector<std::string> errors = analysis_errors(a.handle);
    const std::vector<std::string> expected = {
        "analysis: audio_analysis_exe needs a program path, refused",
        "analysis: relative/prog.sh is not an absolute path of an executable file, audio_analysis_exe refused",
        "analysis: " + program + "; touch " + pwned +
            " is not an absolute path of an executable file, audio_analysis_exe refused",
        "analysis: $(touch " + pwned + ") is not an absolute path of an executable file, audio_analysis_exe refused",
        "analysis: " + plain + " is not an absolute path of an executable file, audio_analysis_exe refused",
        "analysis: " + scratch() + " is not an absolute path of an executable file, audio_analysis_exe refused",
    };
    ASSERT_GE(errors.size(), expected.size() + 6);
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(errors[i], expected[i]);
    }
    // The over-long path is refused too (its text cut by the error's length).
    EXPECT_EQ(errors[expected.size()].rfind("analysis: /ppppp", 0), 0u);
    const std::vector<std::string> rest(errors.begin() + long(expected.size()) + 1, errors.end());
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "analysis: no analysis is running, stop refused",
                        "Unrecognised message analyse to analysis.",
                        "Unrecognised analysis message.",
                        "Unable to parse 12x for parameter start.delay",
                        "Unrecognised parameter speed in start to analysis.",
                    }));
}

TEST(AnalysisObject, InputsByIndex)
{
    Analysis a(0xA200);
    mf_object_t* o = object_of(a.handle);
    mf_analysis_context* c = a.c();
    EXPECT_EQ(mf_analysis_get_audio_input(nullptr, o, 0), &c->reference_input);
    EXPECT_EQ(mf_analysis_get_audio_input(nullptr, o, 1), audio_resync_fifo_get_input(c->compare_fifo));
    EXPECT_EQ(mf_analysis_get_audio_input(nullptr, o, 2), nullptr);
    EXPECT_EQ(mf_analysis_get_video_input(nullptr, o, 0), &c->video_inputs[0].input);
    EXPECT_EQ(mf_analysis_get_video_input(nullptr, o, 1), &c->video_inputs[1].input);
    EXPECT_EQ(mf_analysis_get_video_input(nullptr, o, 2), nullptr);
    EXPECT_EQ(c->reference_input.get_fullness_ms(c->reference_input.user_data), 100.0f);
    EXPECT_EQ(c->reference_input.get_space_left_ms(c->reference_input.user_data), 100.0f);
    EXPECT_FALSE(c->reference_input.add_frame(c->reference_input.user_data, nullptr));

    // Through the engine: input 2 of either kind gets nothing.
    ASSERT_TRUE(driver()->create(0xA201, "video_file"));
    ASSERT_TRUE(driver()->create(0xA202, "audio_file"));
    const std::string tone = scratch() + "/tone_in.wav";
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=16000:duration=1 -ac 1 " + tone));
    send(0xA202, "input " + tone, "audio_file");
    mf_remote_connect(driver()->framework(), driver()->framework(), 0xA201, 0, a.handle, 2);
    mf_remote_connect(driver()->framework(), driver()->framework(), 0xA202, 0, a.handle, 2);
    auto seen = [](const std::string& text) {
        for (const mf_testing::status_entry& s : driver()->statuses())
            if (s.type == MF_STATUS_ERROR && s.text == text)
                return true;
        return false;
    };
    EXPECT_TRUE(wait_until([&] { return seen("No video input.") && seen("No audio input (index 2)."); }));
    driver()->destroy(0xA201);
    driver()->destroy(0xA202);
}

TEST(AnalysisObject, EachObjectHasPrivateFilesNumberedInTurn)
{
    std::vector<std::string> directories;
    int first = -1;
    for (int i = 0; i < 3; i++) {
        Analysis a(mf_object_handle_t(0xA300 + i));
        const mf_analysis_files_t& f = a.c()->files;
        const std::string dir = f.directory;
        ASSERT_EQ(dir.rfind("/tmp/", 0), 0u);
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        int number = -1;
        ASSERT_EQ(sscanf(f.reference_path + dir.size(), "/temp%d_ref.wav", &number), 1);
        if (i == 0)
            first = number;
        EXPECT_EQ(number, first + i);
        EXPECT_EQ(std::string(f.compare_path), dir + "/temp" + std::to_string(number) + "_comp.wav");
        EXPECT_EQ(std::string(f.result_path), dir + "/temp" + std::to_string(number) + ".txt");
        // Both WAV files are made at creation.
        EXPECT_TRUE(exists(f.reference_path));
        EXPECT_TRUE(exists(f.compare_path));
        EXPECT_NE(a.c()->reference_writer, nullptr);
        EXPECT_NE(a.c()->compare_writer, nullptr);
        directories.push_back(dir);
    }
    // Destroyed objects leave nothing behind.
    for (const std::string& dir : directories) {
        EXPECT_FALSE(exists(dir)) << dir;
    }
}

TEST(AnalysisObject, DelayedStart)
{
    Analysis a(0xA400);
    const auto sent = std::chrono::steady_clock::now();
    a.send("start\ndelay 2000");
    const std::string report = wait_report(a.handle, "AnalysisStartReport");
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_EQ(report, "AnalysisStartReport\n");
    EXPECT_GE(elapsed, 1990);
    EXPECT_TRUE(a.c()->running);
    EXPECT_EQ(a.c()->start_time_ms, 0u);
}

// Each reference frame brings a compared frame of its own length (10 ms for
// a frame of exactly 10 ms, else 20 ms) at 16 kHz, written only while running.
TEST(AnalysisObject, ComparedAudioFollowsTheReferenceFrames)
{
    struct Case
    {
        uint32_t rate;
        int32_t samples;
        long compare_bytes;  // per frame, 16-bit samples at 16 kHz
    };
    const Case cases[] = {
        {16000, 160, 320}, {16000, 320, 640}, {48000, 480, 320}, {48000, 960, 640}, {8000, 240, 640},
    };
    uint16_t serial = 0;
    for (const Case& k : cases) {
        Analysis a(mf_object_handle_t(0xA500 + serial++));
        mf_analysis_context* c = a.c();
        a.send("audio_analysis_exe ");
        const std::string ref = c->files.reference_path, comp = c->files.compare_path;
        // Not yet running: nothing written.
        EXPECT_TRUE(offer_reference(c, k.rate, k.samples));
        EXPECT_EQ(size_of(ref), 0);
        EXPECT_EQ(size_of(comp), 0);
        a.start();
        ASSERT_TRUE(offer_reference(c, k.rate, k.samples));
        const long ref0 = size_of(ref), comp0 = size_of(comp);
        EXPECT_EQ(ref0, 44 + 2 * k.samples) << k.rate << " " << k.samples;
        EXPECT_EQ(comp0, 44 + k.compare_bytes) << k.rate << " " << k.samples;
        for (int i = 0; i < 4; i++)
            ASSERT_TRUE(offer_reference(c, k.rate, k.samples));
        EXPECT_EQ(size_of(ref) - ref0, 4 * 2 * k.samples);
        EXPECT_EQ(size_of(comp) - comp0, 4 * k.compare_bytes) << k.rate << " " << k.samples;
        // The WAV header gives the compared file 16 kHz.
        const std::string head = slurp(comp).substr(0, 44);
        ASSERT_EQ(head.size(), 44u);
        uint32_t rate = 0;
        memcpy(&rate, head.data() + 24, 4);
        EXPECT_EQ(rate, 16000u);
    }
}

// Without a program the report holds the video and fifo lines only, and the
// WAV files stay open for the next start.
TEST(AnalysisObject, ReportWithoutAProgram)
{
    Analysis a(0xA600);
    mf_analysis_context* c = a.c();
    a.send("audio_analysis_exe ");
    a.start();
    ASSERT_TRUE(offer_reference(c, 16000, 320));
    const std::string report = a.stop();
    ASSERT_FALSE(report.empty());
    std::istringstream in(report);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "AnalysisReport");
    for (const char* key : kVideoKeys) {
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(line.substr(0, line.find(' ')), key);
    }
    EXPECT_NE(lines_of(report).count("VideoFrames"), 0u);
    EXPECT_EQ(lines_of(report)["VideoFrames"], "0");
    EXPECT_EQ(report.find("Audio"), std::string::npos);
    EXPECT_EQ(report.back(), '\n');
    EXPECT_FALSE(c->running);
    EXPECT_NE(c->reference_writer, nullptr);
    EXPECT_NE(c->compare_writer, nullptr);
    const long kept = size_of(c->files.reference_path);
    EXPECT_EQ(kept, 44 + 640);
    // A second stop finds nothing running; a new start writes on into the same files.
    a.send("stop");
    EXPECT_EQ(analysis_errors(a.handle), (std::vector<std::string>{"analysis: no analysis is running, stop refused"}));
    a.start();
    ASSERT_TRUE(offer_reference(c, 16000, 320));
    EXPECT_EQ(size_of(c->files.reference_path), kept + 640);
    EXPECT_EQ(reports(a.handle, "AnalysisReport").size(), 1u);
}

// An audio file plays a tone into both audio inputs; the stand-in program
// is given the two finished WAV files and its score is reported.
TEST(AnalysisObject, AudioComparisonThroughTheStandIn)
{
    const std::string tone = scratch() + "/tone_48k.wav";
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=3 -ac 1 " + tone));
    const std::string copies = scratch() + "/copies";
    ASSERT_EQ(mkdir(copies.c_str(), 0700), 0);
    const std::string program = script(
        "stand_in.sh", "echo \"$1\" > " + copies + "/args\necho \"$2\" >> " + copies + "/args\ncp \"$1\" " + copies +
                           "/ref.wav\ncp \"$2\" " + copies + "/comp.wav\necho 4.2 320");
    Analysis a(0xA700);
    mf_analysis_context* c = a.c();
    ASSERT_TRUE(driver()->create(0xA701, "audio_file"));
    send(0xA701, "input " + tone + "\nloop yes", "audio_file");
    a.connect(0xA701, 0, 0);
    a.connect(0xA701, 1, 1);
    a.send("audio_analysis_exe " + program);
    a.start();
    const std::string ref = c->files.reference_path, comp = c->files.compare_path;
    // About a second of audio in each file.
    ASSERT_TRUE(wait_until([&] { return size_of(ref) > 96000 && size_of(comp) > 32000; }, 60000));
    const std::string report = a.stop();
    ASSERT_FALSE(report.empty());
    const std::string tail = "AudioMOS 4.200000\nAudioLatency 20.000000\n";
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
    EXPECT_EQ(lines_of(report).count("VideoPsnrY"), 1u);
    EXPECT_EQ(slurp(copies + "/args"), ref + "\n" + comp + "\n");
    // The program saw complete files: the reference at the tone's rate, the
    // compared one at 16 kHz, both carrying the tone.
    for (const auto& [name, rate] : {std::pair<std::string, std::string>{"ref.wav", "48000"}, {"comp.wav", "16000"}}) {
        const std::string path = copies + "/" + name;
        const std::string probe = slurp_command("ffprobe -v error -show_entries stream=sample_rate -of csv=p=0 " + path);
        EXPECT_EQ(probe, rate + "\n") << name;
        const std::string volume =
            slurp_command("ffmpeg -nostdin -v info -i " + path + " -af volumedetect -f null - 2>&1 | grep mean_volume");
        const size_t at = volume.find("mean_volume: ");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(atof(volume.c_str() + at + 13), -30.0) << name << " " << volume;
    }
    // The three files are gone once reported; the directory stays for the next start.
    EXPECT_FALSE(exists(ref));
    EXPECT_FALSE(exists(comp));
    EXPECT_FALSE(exists(c->files.result_path));
    EXPECT_TRUE(exists(c->files.directory));
    EXPECT_EQ(c->reference_writer, nullptr);
    // A new analysis makes the files anew.
    a.start();
    EXPECT_TRUE(exists(ref));
    EXPECT_NE(c->reference_writer, nullptr);
    driver()->destroy(0xA701);
}

TEST(AnalysisObject, ProgramOutcomes)
{
    struct Case
    {
        const char* name;
        const char* body;
        const char* tail;
    };
    const Case cases[] = {
        {"exit_one.sh", "echo 4.2 320; exit 1", "AudioFail 2\n"},
        {"garbage.sh", "echo no score here", "AudioFail 1\n"},
        {"silent.sh", "exit 0", "AudioFail 3\n"},
        {"scores.sh", "echo 3.75 1600", "AudioMOS 3.750000\nAudioLatency 100.000000\n"},
    };
    uint16_t serial = 0;
    for (const Case& k : cases) {
        Analysis a(mf_object_handle_t(0xA800 + serial++));
        a.send("audio_analysis_exe " + script(k.name, k.body));
        a.start();
        const std::string report = a.stop();
        ASSERT_FALSE(report.empty()) << k.name;
        const std::string tail = k.tail;
        EXPECT_EQ(report.substr(report.size() - tail.size()), tail) << k.name;
        EXPECT_EQ(lines_of(report).count("VideoFrames"), 1u);
        EXPECT_TRUE(analysis_errors(a.handle).empty()) << k.name;
    }
}

// A program that cannot be started at "stop" is a failed comparison: the
// build's default where none is installed, or a program that lost its
// execute permission after it was named.
TEST(AnalysisObject, ProgramThatCannotStart)
{
    if (exists(MF_ANALYSIS_DEFAULT_PROGRAM))
        GTEST_SKIP() << "a comparison program is installed at the default path";
    const std::string changed = script("changed.sh", "echo 4 4");
    struct Case
    {
        std::string program;  // empty: the default
        std::string error;
    };
    const Case cases[] = {
        {"", "analysis: the audio comparison program " MF_ANALYSIS_DEFAULT_PROGRAM " could not be started"},
        {changed, "analysis: the audio comparison program " + changed + " could not be started"},
    };
    uint16_t serial = 0;
    for (const Case& k : cases) {
        Analysis a(mf_object_handle_t(0xAC00 + serial++));
        if (!k.program.empty()) {
            a.send("audio_analysis_exe " + k.program);
            chmod(k.program.c_str(), 0600);
        }
        a.start();
        const std::string report = a.stop();
        ASSERT_FALSE(report.empty());
        EXPECT_EQ(report.substr(report.size() - 12), "AudioFail 2\n");
        EXPECT_EQ(analysis_errors(a.handle), (std::vector<std::string>{k.error}));
        // Nothing is left under the file names.
        EXPECT_FALSE(exists(a.c()->files.reference_path));
        EXPECT_FALSE(exists(a.c()->files.result_path));
    }
}

// A program that hangs holds no worker: the object keeps answering while it
// runs, and at the limit the program is ended and "AudioFail 2" reported.
TEST(AnalysisObject, HangingProgramEndedWhileWorkersRun)
{
    const std::string pid_file = scratch() + "/hang.pid";
    const std::string program = script("hang.sh", "echo $$ > " + pid_file + "\nexec sleep 300");
    Analysis a(0xA900);
    mf_analysis_context* c = a.c();
    c->program_limit_ms = 6000;
    a.send("audio_analysis_exe " + program);
    a.start();
    a.send("stop");
    ASSERT_TRUE(wait_until([&] { return !slurp(pid_file).empty(); }));
    const pid_t pid = pid_t(atoi(slurp(pid_file).c_str()));
    // Answered while the program still runs; no report yet.
    a.send("start\ndelay 0");
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_TRUE(reports(a.handle, "AnalysisReport").empty());
    const std::string report = wait_report(a.handle, "AnalysisReport", 1, 120000);
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.substr(report.size() - 12), "AudioFail 2\n");
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(analysis_errors(a.handle),
              (std::vector<std::string>{"analysis: the audio comparison program ran past 6000 ms and was ended"}));
    // The start given meanwhile waited for the comparison, then ran.
    EXPECT_FALSE(wait_report(a.handle, "AnalysisStartReport", 2).empty());
    EXPECT_TRUE(c->running);
}

TEST(AnalysisObject, DestroyEndsARunningComparison)
{
    const std::string pid_file = scratch() + "/destroyed.pid";
    const std::string program = script("destroyed.sh", "echo $$ > " + pid_file + "\nexec sleep 300");
    std::string dir;
    pid_t pid = 0;
    {
        Analysis a(0xAA00);
        dir = a.c()->files.directory;
        a.send("audio_analysis_exe " + program);
        a.start();
        a.send("stop");
        ASSERT_TRUE(wait_until([&] { return !slurp(pid_file).empty(); }));
        pid = pid_t(atoi(slurp(pid_file).c_str()));
    }
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_FALSE(exists(dir));
}

// A link planted under a file's name is never followed: the start says the
// file cannot be made, its target stays untouched, and no comparison runs
// over a file that is not the object's own.
TEST(AnalysisObject, PlantedLinkNotFollowed)
{
    const std::string ran = scratch() + "/planted_ran";
    const std::string program = script("planted.sh", "touch " + ran + "\necho 4 4");
    const std::string target = scratch() + "/precious.txt";
    std::ofstream(target) << "precious";
    Analysis a(0xAB00);
    mf_analysis_context* c = a.c();
    a.send("audio_analysis_exe " + program);
    a.start();
    ASSERT_FALSE(a.stop().empty());  // the files are removed after it
    ASSERT_TRUE(exists(ran));
    unlink(ran.c_str());
    const std::string ref = c->files.reference_path;
    ASSERT_FALSE(exists(ref));
    ASSERT_EQ(symlink(target.c_str(), ref.c_str()), 0);
    a.start();
    const std::string report = a.stop();
    EXPECT_EQ(report.substr(report.size() - 12), "AudioFail 2\n");
    EXPECT_EQ(slurp(target), "precious");
    EXPECT_FALSE(exists(ran));
    const std::vector<std::string> errors = analysis_errors(a.handle);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "analysis: cannot make " + ref + " (File exists), its audio is not written");
    EXPECT_EQ(errors[1], "analysis: the WAV files could not be made, no audio comparison");
}

} // namespace
} // namespace mf_analysis_test
