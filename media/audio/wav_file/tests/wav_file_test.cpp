/*
 * Tests the WAV parser, reader and writer against files made by ffmpeg and sox and against images
 * built byte by byte. Each test gets a fresh temporary directory, which TearDown removes. The
 * reader tests run on the default environment's media clock, which advance_ms steps by hand, and
 * Collector inputs record every frame delivered. Writer output is checked by reading the header
 * back and by asking ffprobe and, when it is installed, sox what they see.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "media/audio/wav_file/zq_wav_file.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

class AsynchronousEnvironment : public ::testing::Environment
{
public:
    // Runs once before any test, so the environment and the clock that advance_ms drives already
    // exist when a test starts.
    void SetUp() override { zq_media_environment_init(-1, nullptr); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new AsynchronousEnvironment);

std::string run_output(const std::string& cmd, int* status = nullptr)
{
    // Stderr is merged so that tool errors appear in failure messages; the status is the pclose
    // result, or -1 when the command could not be started.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr)
        out += buf;
    const int rc = p != nullptr ? pclose(p) : -1;
    if (status != nullptr)
        *status = rc;
    return out;
}

std::vector<uint8_t> read_all(const std::string& path)
{
    // A file that cannot be opened yields an empty vector.
    std::vector<uint8_t> v;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return v;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

class WavFiles : public ::testing::Test
{
protected:
    std::string dir;
    void SetUp() override
    {
        // mkdtemp replaces the X characters, giving each test its own directory.
        char t[] = "/tmp/zq_wav_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override { (void)system(("rm -rf " + dir).c_str()); }
    std::string path(const std::string& name) { return dir + "/" + name; }
    // -y lets a rerun overwrite the file; the path is returned even if ffmpeg failed, with the
    // failure recorded as a test error.
    std::string ffmpeg(const std::string& name, const std::string& args)
    {
        int status = 0;
        const std::string out = run_output("ffmpeg -loglevel error -y " + args + " " + path(name), &status);
        EXPECT_EQ(status, 0) << out;
        return path(name);
    }
    wav_file_info parse(const std::string& file)
    {
        std::vector<uint8_t> bytes = read_all(file);
        wav_file_info info;
        wav_file_parse(bytes.data(), int(bytes.size()), &info);
        return info;
    }
};

// Builds a RIFF/WAVE image in which each chunk is its id, a little-endian 32-bit length, the
// payload and a pad byte when the length is odd, with the pad not counted in the length. The outer
// size counts everything after the first 8 bytes. A 7-byte LIST payload, for example, takes 8 + 7
// + 1 = 16 bytes.
std::vector<uint8_t> riff(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& chunks)
{
    std::vector<uint8_t> body = {'W', 'A', 'V', 'E'};
    for (const auto& [id, payload] : chunks) {
        body.insert(body.end(), id.begin(), id.end());
        const uint32_t n = uint32_t(payload.size());
        for (int i = 0; i < 4; i++)
            body.push_back(uint8_t(n >> (8 * i)));
        body.insert(body.end(), payload.begin(), payload.end());
        if (n & 1)
            body.push_back(0);
    }
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    const uint32_t n = uint32_t(body.size());
    for (int i = 0; i < 4; i++)
        file.push_back(uint8_t(n >> (8 * i)));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// Builds a 16-byte fmt payload in which only the tag, the low byte of the channel count, the rate
// and the low byte of the bit depth are set; the byte rate and block align stay zero.
std::vector<uint8_t> fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits)
{
    std::vector<uint8_t> f(16, 0);
    f[0] = uint8_t(tag);
    f[1] = uint8_t(tag >> 8);
    f[2] = uint8_t(channels);
    for (int i = 0; i < 4; i++)
        f[4 + i] = uint8_t(rate >> (8 * i));
    f[14] = uint8_t(bits);
    return f;
}

} // namespace

TEST_F(WavFiles, ParsesAndRefusesFilesFromOtherTools)
{
    // error is the parser code each file must produce, and resample is the rate the parser must
    // report, 0 for none.
    struct Case { std::string name; std::string args; uint32_t error; uint32_t resample; };
    const Case cases[] = {
        {"mono22050.wav", "-f lavfi -i sine=sample_rate=22050 -t 1", 0, 16000},
        {"stereo44100.wav", "-f lavfi -i sine=sample_rate=44100 -t 1 -ac 2", 0, 0},
        {"title.wav", "-f lavfi -i sine=sample_rate=16000 -t 1 -metadata title=x", 0, 0},
        {"s24.wav", "-f lavfi -i sine=sample_rate=16000 -t 1 -c:a pcm_s24le", 100, 0},
        {"f32.wav", "-f lavfi -i sine=sample_rate=16000 -t 1 -c:a pcm_f32le", 100, 0},
        {"six.wav", "-f lavfi -i sine=sample_rate=16000 -t 1 -ac 6", 100, 0},
        {"rate1000.wav", "-f lavfi -i sine=sample_rate=8000 -t 1 -ar 1000", 101, 0},
    };
    for (const Case& c : cases) {
        const wav_file_info info = parse(ffmpeg(c.name, c.args));
        EXPECT_EQ(info.error, c.error) << c.name;
        EXPECT_EQ(info.valid, c.error == 0) << c.name;
        EXPECT_EQ(info.resample_rate, c.resample) << c.name;
    }
    // One second of mono 16-bit audio at 22050 Hz is 22050 * 2 = 44100 data bytes.
    EXPECT_EQ(parse(path("mono22050.wav")).data_length, 22050u * 2);

    // cut just before the data chunk
    std::vector<uint8_t> whole = read_all(path("title.wav"));
    // Starting after the 12-byte RIFF header, each step skips an 8-byte chunk header, the length
    // from its three low bytes and a pad byte for an odd length, until the data chunk is found.
    size_t at = 12;
    while (at + 8 <= whole.size() && memcmp(&whole[at], "data", 4) != 0)
        at += 8 + (whole[at + 4] | (whole[at + 5] << 8) | (whole[at + 6] << 16)) + (whole[at + 4] & 1);
    ASSERT_LT(at, whole.size());
    wav_file_info info;
    // The image is cut exactly at the data chunk header, so the format chunk is present but the
    // data chunk is not.
    wav_file_parse(whole.data(), int(at), &info);
    EXPECT_EQ(info.error, 104u);

    if (system("command -v sox >/dev/null 2>&1") == 0) {
        int status = 0;
        // sox writes 24-bit samples, and the parser must refuse them with a code different from
        // the one for ffmpeg's 24-bit file.
        run_output("sox -n -b 24 -t wavpcm " + path("sox24.wav") + " synth 0.5 sine 440", &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(parse(path("sox24.wav")).error, 103u);
    }
}

TEST_F(WavFiles, ChunkWalkRules)
{
    const std::vector<uint8_t> pcm(64, 1);
    struct Case { std::vector<uint8_t> image; uint32_t error; };
    // Each image is paired with its expected code; the last two are a bare RIFF tag and 48 bytes
    // without any RIFF header.
    const Case cases[] = {
        // odd LIST and fact chunks before the data are padded and skipped
        {riff({{"fmt ", fmt(1, 1, 16000, 16)}, {"LIST", std::vector<uint8_t>(7, 'x')}, {"fact", {1, 2, 3}}, {"data", pcm}}), 0},
        {riff({{"fmt ", fmt(1, 1, 96001, 16)}, {"data", pcm}}), 101},
        {riff({{"fmt ", fmt(1, 3, 16000, 16)}, {"data", pcm}}), 102},
        {riff({{"fmt ", fmt(0xFFFE, 2, 48000, 16)}, {"data", pcm}}), 100},
        {riff({{"fmt ", fmt(1, 1, 16000, 16)}, {"junk", pcm}}), 104},
        {{'R', 'I', 'F', 'F'}, 1},
        {std::vector<uint8_t>(48, 'x'), 2},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        wav_file_info info;
        wav_file_parse(cases[i].image.data(), int(cases[i].image.size()), &info);
        EXPECT_EQ(info.error, cases[i].error) << i;
    }
    std::vector<uint8_t> bad = riff({{"fmt ", fmt(1, 1, 16000, 16)}, {"data", pcm}});
    // Byte 40 is the first byte of the data length (8 + 4 WAVE + 8 fmt header + 16 fmt payload + 4
    // data id). Setting bytes 40 and 43 turns the length 64 into 0x7F0000FF, which is 2130706687
    // bytes in a 108-byte image.
    bad[8 + 4 + 8 + 16 + 4] = 0xff;  // data length far beyond the image
    bad[8 + 4 + 8 + 16 + 7] = 0x7f;
    wav_file_info info;
    wav_file_parse(bad.data(), int(bad.size()), &info);
    EXPECT_EQ(info.error, 104u);
    // Creating a reader for a file that does not exist returns null.
    EXPECT_EQ(wav_reader_create(nullptr, path("missing.wav").c_str(), nullptr, nullptr, nullptr, nullptr), nullptr);
}

namespace {

// A sink input that accepts every frame and records its sample count, rate and type in arrival
// order.
struct Collector
{
    audio_input_t in;
    std::vector<int> sizes;
    std::vector<uint32_t> rates;
    std::vector<audio_sample_type_t> types;
    Collector()
    {
        audio_input_init(&in);
        in.user_data = this;
        in.add_frame = [](void* u, audioframe_t* f) {
            auto* c = static_cast<Collector*>(u);
            c->sizes.push_back(f->num_samples);
            c->rates.push_back(f->metadata.sample_rate);
            c->types.push_back(f->sample_type);
            return true;
        };
    }
};

// Collects the reader's progress callbacks: how many arrived, the last played time and whether an
// end was ever reported.
struct Ends
{
    int calls = 0;
    bool ended = false;
    uint32_t played_ms = 0;
};

// Steps the default environment's clock once per requested millisecond rather than in a single
// jump.
void advance_ms(uint32_t ms)
{
    media_clock* c = zq_media_get_default_media_environment()->clock;
    for (uint32_t i = 0; i < ms; i++)
        media_clock_asynchronous_mode_advance(c, 1000);
}

} // namespace

TEST_F(WavFiles, ReaderPlaysOnTheMediaClock)
{
    const std::string mono = ffmpeg("m.wav", "-f lavfi -i sine=sample_rate=22050 -t 1");
    Ends ends;
    wav_reader_t* r = wav_reader_create(
        nullptr, mono.c_str(),
        [](void* u, uint32_t ms, bool end) {
            auto* e = static_cast<Ends*>(u);
            e->calls++;
            e->played_ms = ms;
            e->ended = e->ended || end;
        },
        &ends, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    // With looping off, playback stops when the file ends.
    wav_reader_set_loop(r, false);
    // nothing connected: it polls and does not advance
    advance_ms(50);
    EXPECT_EQ(wav_reader_get_data_through(r), 0u);
    EXPECT_EQ(ends.calls, 0);
    Collector a;
    Collector b;
    // Both outputs are connected and must receive identical frame sequences.
    audio_connect(wav_reader_get_output(r, 0), &a.in);
    audio_connect(wav_reader_get_output(r, 1), &b.in);
    advance_ms(1200);
    EXPECT_TRUE(ends.ended);
    EXPECT_EQ(wav_reader_get_data_through(r), 0u);  // back at the start
    EXPECT_EQ(a.sizes.size(), 100u);                 // 220-sample blocks; the short last one is not sent
    EXPECT_EQ(a.sizes, b.sizes);
    long total = 0;
    for (size_t i = 0; i < a.sizes.size(); i++) {
        EXPECT_EQ(a.rates[i], 16000u);
        total += a.sizes[i];
    }
    // 22050 / 220 is about 100.2, so 100 full blocks arrive. Converted to 16000 Hz they hold about
    // 100 * 220 * 16000 / 22050 ≈ 15964 samples, and the total may differ from that by up to 40.
    EXPECT_NEAR(double(total), 100 * 220 * 16000.0 / 22050.0, 40);
    const int calls = ends.calls;
    advance_ms(100);
    // No progress callbacks may arrive after the end has been reached.
    EXPECT_EQ(ends.calls, calls);  // stopped
    audio_disconnect(wav_reader_get_output(r, 0));
    audio_disconnect(wav_reader_get_output(r, 1));
    wav_reader_destroy(r);

    // This file carries title metadata, which the reader has to pass over to reach the samples.
    const std::string stereo = ffmpeg("s.wav", "-f lavfi -i sine=sample_rate=44100 -t 1 -ac 2 -metadata title=x");
    r = wav_reader_create(nullptr, stereo.c_str(), nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    Collector c;
    audio_connect(wav_reader_get_output(r, 0), &c.in);
    advance_ms(100);
    // 100 ms of 10 ms blocks should give about 10 frames, and 9 to 11 allows for timer phase.
    ASSERT_GE(c.sizes.size(), 9u);
    ASSERT_LE(c.sizes.size(), 11u);
    for (size_t i = 0; i < c.sizes.size(); i++) {
        // 441 samples is 10 ms at 44100 Hz, delivered unconverted as interleaved stereo.
        EXPECT_EQ(c.sizes[i], 441);
        EXPECT_EQ(c.types[i], AS_S16_STEREO);
        EXPECT_EQ(c.rates[i], 44100u);
    }
    audio_disconnect(wav_reader_get_output(r, 0));
    wav_reader_destroy(r);  // freed by its pending callback
    advance_ms(20);
}

namespace {

// Fills interleaved samples of a 440 Hz sine with amplitude 8000; i / ch is the frame index, so
// every channel of a frame gets the same value.
audioframe_t* tone_frame(audio_sample_type_t type, int n, uint32_t rate)
{
    audioframe_t* f = audioframe_create(nullptr, type, n, nullptr);
    const int ch = audio_sample_num_channels(type);
    for (int i = 0; i < n * ch; i++) {
        const double v = 8000 * sin(2 * M_PI * 440 * (i / ch) / double(rate));
        if (audio_sample_is_float_type(type))
            audioframe_float(f)[i] = float(v);
        else
            audioframe_s16(f)[i] = int16_t(v);
    }
    f->metadata.sample_rate = rate;
    return f;
}

} // namespace

TEST_F(WavFiles, WriterFilesPassFfprobeAndSox)
{
    struct Case { const char* name; audio_sample_type_t type; const char* codec; int channels; };
    const Case cases[] = {
        {"w_mono.wav", AS_S16, "pcm_s16le", 1},
        {"w_stereo.wav", AS_S16_STEREO, "pcm_s16le", 2},
        {"w_float.wav", AS_FLOAT, "pcm_f32le", 1},
    };
    const bool have_sox = system("command -v sox >/dev/null 2>&1") == 0;
    for (const Case& c : cases) {
        wav_writer_t* w = wav_writer_create(path(c.name).c_str());
        audio_input_t* in = wav_writer_get_input(w);
        // Two 480-sample frames put 960 samples in the file.
        for (int i = 0; i < 2; i++) {
            audioframe_t* f = tone_frame(c.type, 480, 48000);
            EXPECT_TRUE(in->add_frame(in->user_data, f));
            audioframe_destroy(f);
        }
        // checked mid-recording, while the writer still holds the file
        for (int pass = 0; pass < 2; pass++) {
            std::vector<uint8_t> bytes = read_all(path(c.name));
            // Bytes 40..43 hold the data length in the 44-byte header, which must equal 960 times
            // the byte size of one sample of the type.
            const uint32_t data = bytes[40] | (bytes[41] << 8) | (bytes[42] << 16) | (bytes[43] << 24);
            const uint32_t bps = audio_sample_size_bytes(c.type);
            EXPECT_EQ(data, 960u * bps);
            // The RIFF size counts everything after its first 8 bytes: the remaining 36 header
            // bytes plus the data.
            const uint32_t riff_size = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (bytes[7] << 24);
            EXPECT_EQ(riff_size, 36 + data);
            const std::string probe = run_output("ffprobe -v error -show_streams -of json " + path(c.name));
            EXPECT_NE(probe.find(std::string("\"codec_name\": \"") + c.codec + "\""), std::string::npos) << probe;
            EXPECT_NE(probe.find("\"sample_rate\": \"48000\""), std::string::npos) << probe;
            EXPECT_NE(probe.find("\"channels\": " + std::to_string(c.channels)), std::string::npos) << probe;
            EXPECT_NE(probe.find("\"duration_ts\": 960"), std::string::npos) << probe;
            if (have_sox) {
                const std::string info = run_output("sox --i " + path(c.name));
                EXPECT_NE(info.find("Sample Rate    : 48000"), std::string::npos) << info;
                EXPECT_NE(info.find("Channels       : " + std::to_string(c.channels)), std::string::npos) << info;
                EXPECT_NE(info.find("= 960 samples"), std::string::npos) << info;
            }
            if (pass == 0)
                continue;
        }
        wav_writer_destroy(w);
    }
    // a frame at another rate is resampled to the file's rate, and another type converted
    wav_writer_t* w = wav_writer_create(path("w_mixed.wav").c_str());
    audio_input_t* in = wav_writer_get_input(w);
    audioframe_t* first = tone_frame(AS_S16, 480, 48000);
    audioframe_t* other = tone_frame(AS_FLOAT_STEREO, 160, 16000);
    EXPECT_TRUE(in->add_frame(in->user_data, first));
    EXPECT_TRUE(in->add_frame(in->user_data, other));
    audioframe_destroy(first);
    audioframe_destroy(other);
    wav_writer_destroy(w);
    std::vector<uint8_t> bytes = read_all(path("w_mixed.wav"));
    wav_file_info info;
    wav_file_parse(bytes.data(), int(bytes.size()), &info);
    ASSERT_TRUE(info.valid);
    EXPECT_EQ(info.num_channels, 1);
    // The first frame alone gives 960 bytes, and the converted frame adds up to 482 samples of 2
    // bytes, so the total lies above 960 and is at most 1924.
    EXPECT_GT(info.data_length, 960u);
    EXPECT_LE(info.data_length, 960u + 2 * 482);
}

TEST_F(WavFiles, WriterReportsFailedWrites)
{
    // A writer created without a path must refuse frames.
    wav_writer_t* none = wav_writer_create(nullptr);
    audioframe_t* f = tone_frame(AS_S16, 480, 48000);
    EXPECT_FALSE(wav_writer_input_add_frame(none, f));
    wav_writer_destroy(none);
    struct stat st;
    // Writes to /dev/full fail, and each attempt, not only the first, must report failure.
    if (stat("/dev/full", &st) == 0) {
        wav_writer_t* full = wav_writer_create("/dev/full");
        EXPECT_FALSE(wav_writer_input_add_frame(full, f));
        EXPECT_FALSE(wav_writer_input_add_frame(full, f));
        wav_writer_destroy(full);
    }
    audioframe_destroy(f);
}

TEST_F(WavFiles, DumpsStayInTheDebugDirectory)
{
    // Dump names are resolved against this debug path, which ends in a slash.
    media_set_debug_file_path((dir + "/").c_str());
    audioframe_t* f = tone_frame(AS_S16, 480, 48000);
    int owner = 0;
    wav_writer_free_write(&owner, "../escape.wav", f, true);
    wav_writer_free_write(&owner, "/tmp/zq_wav_abs_dump.wav", f, true);
    wav_writer_free_write(&owner, "sub/x", f, false);
    struct stat st;
    // Names that climb out with .. or give an absolute path must not create files.
    EXPECT_NE(stat((dir + "/../escape.wav").c_str(), &st), 0);
    EXPECT_NE(stat("/tmp/zq_wav_abs_dump.wav", &st), 0);
    wav_writer_free_write(&owner, "dump_exact.wav", f, true);
    wav_writer_free_write(&owner, "dump_exact.wav", f, true);
    ASSERT_EQ(stat(path("dump_exact.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Two writes under one name must leave a single file holding both frames, 44 header bytes plus
    // 2 * 960 data bytes, readable and writable by the owner only.
    EXPECT_EQ(st.st_size, 44 + 2 * 960);
    audioframe_destroy(f);
}
