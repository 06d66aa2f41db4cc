// The audio streamer through the driver: blobs uploaded from sox files are
// played into an audio file object that records them. The recording is
// read back with Python: the blob's tone at its own rate, then noise only;
// a stereo blob as the mean of its channels; nothing between blobs with
// "onlyifblob". Blobs outside the playable ranges end at once with their
// report; unknown handles give none.
#include <fstream>
#include <map>
#include <sstream>
#include <iterator>

#include "cmake/zq_test_file.h"
#include "media/media_framework/audio_file/tests/mf_audio_file_fixture.h"
#include "media/media_framework/audio_streamer/mf_audio_streamer.h"

namespace mf_audio_file_test {
namespace {

std::vector<uint8_t> bytes_of(const std::string& path)
{
    return zq_test_read_file(path);
}

// Splits args at " synth": format options go before the output path and the synth effect after it,
// so "-r 8000 -c 1 -b 16 synth 0.3 sine 300" runs sox -n -r 8000 -c 1 -b 16 path synth 0.3 sine
// 300.
std::string sox(const std::string& name, const std::string& args)
{
    const std::string path = scratch() + "/" + name;
    EXPECT_TRUE(run("sox -n " + args.substr(0, args.find(" synth")) + " " + path + args.substr(args.find(" synth"))));
    return path;
}

void upload(uint64_t handle, const std::string& wav)
{
    // Uploads through control on object 0, with the WAV's bytes as the data block.
    driver()->control(0, "blob_upload\nhandle " + std::to_string(handle) + "\nformat audio_wav", bytes_of(wav));
}

// Python on a recording (PCM16 or float WAV), against an optional
// reference WAV: prints named figures, one "name value" per line.
std::map<std::string, double> analyse(const std::string& recorded, const std::string& reference = "")
{
    // Walks the RIFF chunks from byte 12, reads fmt and data, takes float samples for format tag 3
    // and int16 otherwise, and analyses only the first channel. The tone figures need at least 2.2
    // s, and the reference is compared as the mean of its channels, truncated toward zero.
    const std::string script =
        "import sys,struct,numpy as np\n"
        "def rd(p):\n"
        "  b=open(p,'rb').read(); i=12; fmt=None; data=b''\n"
        "  while i+8<=len(b):\n"
        "    cid=b[i:i+4]; n=struct.unpack('<I',b[i+4:i+8])[0]; body=b[i+8:i+8+n]\n"
        "    if cid==b'fmt ': fmt=struct.unpack('<HHIIHH',body[:16])\n"
        "    if cid==b'data': data=body\n"
        "    i+=8+n+(n&1)\n"
        "  t=np.float32 if fmt[0]==3 else np.int16\n"
        "  x=np.frombuffer(data,dtype=t).astype(np.float64).reshape(-1,fmt[1])\n"
        "  return fmt[2],fmt[1],x\n"
        "r,c,x=rd(sys.argv[1]); x=x[:,0]\n"
        "print('rate',r); print('channels',c); print('seconds',len(x)/r)\n"
        "if len(x): print('max_abs',np.max(np.abs(x))); print('rms',np.sqrt(np.mean(x*x)))\n"
        "def peak(y):\n"
        "  f=np.abs(np.fft.rfft(y*np.hanning(len(y)))); return np.argmax(f)*r/len(y)\n"
        "if len(x)>=r*2.2:\n"
        "  print('tone_hz',peak(x[:2*r])); print('tone_rms',np.sqrt(np.mean(x[int(0.1*r):int(1.9*r)]**2)))\n"
        "  tail=x[int(2.1*r):]; print('tail_max',np.max(np.abs(tail))); print('tail_rms',np.sqrt(np.mean(tail**2)))\n"
        "if len(sys.argv)>2:\n"
        "  rr,rc,y=rd(sys.argv[2]); m=np.trunc((y[:,0]+y[:,1])/2) if rc==2 else y[:,0]\n"
        "  n=min(len(m),len(x)); e=x[:n]-m[:n]\n"
        "  print('snr_db',10*np.log10(np.sum(m[:n]**2)/max(np.sum(e*e),1e-12)))\n";
    std::ofstream(scratch() + "/analyse.py") << script;
    std::map<std::string, double> out;
    std::istringstream lines(output_of("/usr/bin/python3 " + scratch() + "/analyse.py " + recorded + " " + reference));
    std::string name;
    double value;
    // Reads name-value pairs until the stream fails, so a figure that was not printed is missing
    // and reads as 0 through operator[].
    while (lines >> name >> value)
        out[name] = value;
    return out;
}

struct streamer_and_recorder
{
    mf_object_handle_t streamer;
    mf_object_handle_t recorder;
    // Creates both objects; the destructor destroys them, streamer first.
    streamer_and_recorder(mf_object_handle_t s, mf_object_handle_t r) : streamer(s), recorder(r)
    {
        EXPECT_TRUE(driver()->create(streamer, "audio_streamer"));
        // The audio_file object records: "output path" starts a recording and a bare "output" ends
        // it.
        EXPECT_TRUE(driver()->create(recorder, "audio_file"));
    }
    ~streamer_and_recorder()
    {
        driver()->destroy(streamer);
        driver()->destroy(recorder);
    }
    void play(const std::string& text) { send(streamer, text, "audio_streamer"); }
};

std::string finished(uint64_t blob)
{
    // The exact text finish_blob reports for a handle.
    return "AudioStreamerFinishedReport\nBlobHandle " + std::to_string(blob);
}

TEST(AudioStreamerObject, PlaysABlobAtItsRateThenNoise)
{
    const std::string b = sox("b.wav", "-r 44100 -c 1 -b 16 synth 2 sine 500");
    const std::string out = scratch() + "/streamed.wav";
    streamer_and_recorder o(0x5501, 0x5502);
    upload(7001, b);
    // Queued before connecting; the run does nothing until the recorder is connected, so the blob
    // starts on the first connected run.
    o.play("blob_play\nhandle 7001");
    send(o.recorder, "output " + out);
    driver()->connect(o.streamer, o.recorder);
    ASSERT_TRUE(wait_until([&] { return !reports(o.streamer, "AudioStreamerFinishedReport").empty(); }));
    EXPECT_EQ(reports(o.streamer, "AudioStreamerFinishedReport"), std::vector<std::string>{finished(7001)});
    // Half a second more of noise after the report lets the recording reach the 2.2 s the tail
    // figures need.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    send(o.recorder, "output");
    auto* s = static_cast<audio_streamer_t*>(object_of(o.streamer)->state);
    // 44100 is already a rounded rate, so the output rises from 16000 to exactly 44100.
    EXPECT_EQ(s->output_sample_rate, 44100);
    EXPECT_EQ(s->blob, 0u);

    std::map<std::string, double> a = analyse(out);
    EXPECT_EQ(a["rate"], 44100.0);
    EXPECT_EQ(a["channels"], 1.0);
    ASSERT_GE(a["seconds"], 2.2);
    EXPECT_NEAR(a["tone_hz"], 500.0, 2.0);
    EXPECT_GT(a["tone_rms"], 10000.0);  // sox's full-scale sine, not the noise
    // Noise peaks at 1.8 × 128 / 64000, about 0.0036, so a value of 1 or more in the tail would be
    // blob audio.
    EXPECT_LT(a["tail_max"], 1.0);      // noise only after the blob
    EXPECT_GT(a["tail_rms"], 0.0);
    EXPECT_TRUE(errors(o.streamer).empty());

    // A later blob at a lower rate leaves the output rate where it is.
    upload(7002, sox("low.wav", "-r 8000 -c 1 -b 16 synth 0.2 sine 300"));
    o.play("blob_play\nhandle 7002");
    ASSERT_TRUE(wait_until([&] { return reports(o.streamer, "AudioStreamerFinishedReport").size() == 2; }));
    // 8000 rounds to 8000, which is below 44100, so start_blob leaves the rate alone.
    EXPECT_EQ(s->output_sample_rate, 44100);
}

TEST(AudioStreamerObject, WithoutABlobItSendsQuietNoiseAt16kHz)
{
    const std::string out = scratch() + "/noise.wav";
    streamer_and_recorder o(0x5561, 0x5562);
    send(o.recorder, "output " + out);
    driver()->connect(o.streamer, o.recorder);
    // No blob is queued, so each run sends a 16000 Hz noise frame of 160 samples.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    send(o.recorder, "output");
    std::map<std::string, double> a = analyse(out);
    EXPECT_EQ(a["rate"], 16000.0);
    EXPECT_GT(a["seconds"], 0.1);
    // Three uniform values in [-1, 1) summed and scaled by 0.6, then by 128 / 64000.
    EXPECT_GT(a["rms"], 0.0);
    EXPECT_LE(a["max_abs"], 1.8 * 128 / 64000.0 + 1e-6);
    // "comfort_noise" without "enabled yes" switches it off.
    const std::string quiet = scratch() + "/quiet.wav";
    o.play("comfort_noise\nvolume 500");
    send(o.recorder, "output " + quiet);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send(o.recorder, "output");
    a = analyse(quiet);
    EXPECT_GT(a["seconds"], 0.1);
    // With a gain of 0, each sample is exactly 0.0f, so equality holds.
    EXPECT_EQ(a["max_abs"], 0.0);
}

TEST(AudioStreamerObject, AStereoBlobPlaysTheMeanOfItsChannels)
{
    // Two tones, one per channel, so the mean differs from either channel.
    const std::string b = sox("st.wav", "-r 16000 -c 2 -b 16 synth 1 sine 500 sine 1200");
    const std::string out = scratch() + "/stereo_streamed.wav";
    streamer_and_recorder o(0x5511, 0x5512);
    upload(7011, b);
    o.play("blob_play\nhandle 7011");
    // Noise is off, so the recording is the blob alone, compared against the mean of its channels.
    o.play("comfort_noise\nenabled no");
    send(o.recorder, "output " + out);
    driver()->connect(o.streamer, o.recorder);
    ASSERT_TRUE(wait_until([&] { return !reports(o.streamer, "AudioStreamerFinishedReport").empty(); }));
    send(o.recorder, "output");
    // The blob file is passed as the reference, so snr_db compares the recording with the mean of
    // its channels.
    std::map<std::string, double> a = analyse(out, b);
    EXPECT_EQ(a["rate"], 16000.0);
    EXPECT_GE(a["snr_db"], 90.0);
    // 16000 rounds to itself, which equals the initial rate.
    EXPECT_EQ(static_cast<audio_streamer_t*>(object_of(o.streamer)->state)->output_sample_rate, 16000);
}

TEST(AudioStreamerObject, OnlyIfBlobSendsNothingBetweenBlobs)
{
    const std::string b = sox("short.wav", "-r 16000 -c 1 -b 16 synth 0.5 sine 700");
    const std::string out = scratch() + "/only.wav";
    streamer_and_recorder o(0x5521, 0x5522);
    // Set before connecting, so no run before the blob sends anything.
    o.play("behaviour\noutput onlyifblob");
    send(o.recorder, "output " + out);
    driver()->connect(o.streamer, o.recorder);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Runs with no blob return before building a frame.
    EXPECT_EQ(bytes_of(out).size(), 0u);  // no frame reached the recording
    upload(7021, b);
    o.play("blob_play\nhandle 7021");
    ASSERT_TRUE(wait_until([&] { return !reports(o.streamer, "AudioStreamerFinishedReport").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send(o.recorder, "output");
    std::map<std::string, double> a = analyse(out);
    // The blob and the few runs of zeros before its end is declared.
    EXPECT_GE(a["seconds"], 0.5);
    // 0.5 s at 16000 is 8000 values, or 50 runs. With count 160, the end test needs position >
    // 8320, which is met after run 53, adding 30 ms of zeros.
    EXPECT_LE(a["seconds"], 0.55);
}

TEST(AudioStreamerObject, ALoopingBlobGivesWayAtItsLoopPointAndStopEndsABlob)
{
    const std::string a = sox("loop_a.wav", "-r 8000 -c 1 -b 16 synth 0.3 sine 300");
    const std::string b = sox("loop_b.wav", "-r 8000 -c 1 -b 16 synth 5 sine 900");
    streamer_and_recorder o(0x5551, 0x5552);
    upload(7051, a);
    upload(7052, b);
    // A 0.3 s blob looping for 1 s must wrap several times without finishing.
    o.play("blob_play\nhandle 7051\nloop yes");
    driver()->connect(o.streamer, o.recorder);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(reports(o.streamer, "AudioStreamerFinishedReport").empty());  // still looping
    // Queued while looping, so 7051 finishes at its loop point and the next run starts 7052.
    o.play("blob_play\nhandle 7052");
    ASSERT_TRUE(wait_until([&] {
        auto* s = static_cast<audio_streamer_t*>(object_of(o.streamer)->state);
        // Waits on the field the run writes, read atomically.
        return __atomic_load_n(&s->blob, __ATOMIC_ACQUIRE) == 7052u;
    }));
    EXPECT_EQ(reports(o.streamer, "AudioStreamerFinishedReport"), std::vector<std::string>{finished(7051)});
    o.play("blob_stop");
    // The stop's report is expected with no wait.
    EXPECT_EQ(reports(o.streamer, "AudioStreamerFinishedReport"),
              (std::vector<std::string>{finished(7051), finished(7052)}));
    // blob is now 0, so the stop does nothing.
    o.play("blob_stop");  // nothing playing any more
    EXPECT_EQ(reports(o.streamer, "AudioStreamerFinishedReport").size(), 2u);
}

TEST(AudioStreamerObject, BlobsOutsideThePlayableRangesEndAtOnce)
{
    streamer_and_recorder o(0x5531, 0x5532);
    // 3200 bytes, or 1600 PCM16 values.
    std::vector<uint8_t> pcm(3200, 0x11);
    // 4000 Hz is below the 8000 minimum, and 7032's 384000 is above 192000; each is referenced,
    // then ended by start_blob with its report.
    driver()->control(0, "blob_upload\nhandle 7031\nformat audio_pcm16\naudio_sample_rate 4000\naudio_num_channels 1",
                      pcm);
    driver()->control(0, "blob_upload\nhandle 7032\nformat audio_pcm16\naudio_sample_rate 384000\naudio_num_channels 1",
                      pcm);
    o.play("blob_play\nhandle 7031");
    driver()->connect(o.streamer, o.recorder);
    ASSERT_TRUE(wait_until([&] { return reports(o.streamer, "AudioStreamerFinishedReport").size() == 1; }));
    o.play("blob_play\nhandle 7032");
    ASSERT_TRUE(wait_until([&] { return reports(o.streamer, "AudioStreamerFinishedReport").size() == 2; }));
    // A handle that names no blob is dropped without a report.
    o.play("blob_play\nhandle 7099");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(reports(o.streamer, "AudioStreamerFinishedReport"),
              (std::vector<std::string>{finished(7031), finished(7032)}));
    // The queue was emptied, and the refused blobs never raised the rate, which is raised only
    // after the playable check.
    auto* s = static_cast<audio_streamer_t*>(object_of(o.streamer)->state);
    EXPECT_EQ(s->queued_blob, 0u);
    EXPECT_EQ(s->output_sample_rate, 16000);
}

TEST(AudioStreamerObject, TextsOutsideTheVocabularyAreAnswered)
{
    streamer_and_recorder o(0x5541, 0x5542);
    o.play("blob_stop");  // nothing playing: nothing happens
    o.play("comfort_noise\nenabled yes\nvolume x");
    // The unknown parameter is reported, yet the play is still applied, as queued_blob being 12
    // shows below.
    o.play("blob_play\nhandle 12\nrepeat yes");
    o.play("trace\nlevel 3");
    o.play("behaviour\nmode fast");
    o.play("blob_pause");
    EXPECT_EQ(errors(o.streamer),
              (std::vector<std::string>{"Unable to parse x for parameter comfort_noise.volume",
                                        "Unrecognised parameter repeat in blob_play to audio_streamer.",
                                        "Unrecognised parameter level in trace to audio_streamer.",
                                        "Unrecognised parameter mode in behaviour to audio_streamer.",
                                        "Unrecognised message blob_pause to audio_streamer."}));
    auto* s = static_cast<audio_streamer_t*>(object_of(o.streamer)->state);
    // The recorder is never connected, so runs return before start_blob and the handle stays
    // queued, with no report.
    EXPECT_EQ(s->queued_blob, 12u);
    EXPECT_TRUE(reports(o.streamer, "AudioStreamerFinishedReport").empty());
}

} // namespace
} // namespace mf_audio_file_test
