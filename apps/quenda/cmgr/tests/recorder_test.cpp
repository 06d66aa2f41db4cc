/*
 * Tests the call manager's Recorder by running it against a fake media framework that writes each
 * object creation, link, control text and teardown step into a shared Journal, so that each test
 * can compare exact sequences of control texts. FakeEntity makes FakeObjects with rising handles,
 * FakeServices hands out FakeSources and a fixed clock that tests move forward, and FakeChildren
 * and FakeOwner record what the recorder reports back. RecorderTest builds these in SetUp, makes a
 * Recorder through create(), and in TearDown releases it before waiting for any ffmpeg child it
 * started. Expected handles such as 4097 and 4098 follow from the order in which the recorder asks
 * for objects.
 */
#include "apps/quenda/cmgr/recorder.h"

#include "apps/quenda/cmgr/recording_finish.h"
#include "apps/quenda/cmgr/tests/call_test_support.h"
#include "apps/quenda/cmgr/writer_starts.h"
#include "common/media_framework_manager/media_framework_object_link_manager.h"
#include "common/session_description/media_codec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using namespace Quenda::Cmgr;
using namespace Quenda::Cmgr::Testing;

namespace {

// Recording path given to every configure and prepare call through parameters();
// RefusalsStartNothing swaps in a path that climbs out of the directory.
const std::string kRecordingPath = "spaces_6f1c2b3a-0d4e-4f5a-9b8c-7d6e5f4a3b2c_20261214005300+0100";

// Everything the recorder does to the framework, in order, as one text each.
struct Journal
{
    std::vector<std::string> lines;
    void add(const std::string& line) { lines.push_back(line); }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    // Gives the position of the first matching line, or lines.size() when no line matches, so an
    // ordering check can compare two lines' indexes directly.
    size_t index(const std::string& line) const
    {
        return (size_t)(std::find(lines.begin(), lines.end(), line) - lines.begin());
    }
    // Counts lines that start with prefix: rfind(prefix, 0) only tries position 0, so it returns 0
    // exactly when the line begins with prefix.
    size_t count(const std::string& prefix) const
    {
        size_t n = 0;
        for (auto& line : lines)
            n += line.rfind(prefix, 0) == 0;
        return n;
    }
};

// Stands in for one framework object: it logs its own destruction, send-function changes and each
// formatted control text with its type name, and remembers the pipe descriptors a sync pipe is
// told to own.
class FakeObject final : public MediaFrameworkObject
{
public:
    FakeObject(Journal* journal, std::string type, uint64_t handle) : m_journal(journal), m_type(std::move(type)), m_handle(handle) {}
    void Destroy() override
    {
        m_journal->add("destroy " + m_type);
        // Like the real sync pipe, one that took the write ends closes them.
        for (int fd : m_owned)
            if (fd >= 0)
                close(fd);
        // The recorder hands objects over through Destroy, so the fake frees itself here; the
        // pointer must not be used after this call.
        delete this;
    }
    uint64_t getHandle() override { return m_handle; }
    uint64_t getFrameworkHandle() override { return 0; }
    uint32_t getUtilization() override { return 0; }
    void getInfo(uint32_t*, uint32_t*, uint32_t*) override {}
    uint32_t getNumConnectedInputs() override { return 0; }
    uint32_t getNumConnectedOutputs() override { return 0; }
    void getType(char* buffer, uint32_t size) override { snprintf(buffer, size, "%s", m_type.c_str()); }
    void configureDetailedTracing(bool) override {}
    bool detailedTracingEnabled() override { return false; }
    bool configureAudioMixer(uint32_t) override { return false; }
    bool getMixerReport(MediaFrameworkManagerMixerReport*, uint32_t) override { return false; }
    bool configureComposeReport(uint32_t) override { return false; }
    // Only whether a function was set or cleared is journalled, which lets the teardown test check
    // that each decoder's send function is cleared before the decoder is destroyed.
    void setSendFn(MediaFrameworkObjectSendFn fn, void* user, uint64_t) override
    {
        m_fn = fn;
        m_user = user;
        m_journal->add("sendfn " + m_type + (fn != nullptr ? " set" : " cleared"));
    }
    // Texts are formatted into a 1024-byte buffer, so a longer control text would be cut short in
    // the journal.
    void sendControlMessage(const char* format, ...) override
    {
        char text[1024];
        va_list args;
        va_start(args, format);
        zq_vsprintf(text, sizeof(text), format, args);
        va_end(args);
        m_journal->add(m_type + ": " + text);
        int audio = -1, video = -1;
        // Parses the sync pipe's hand-over text; two parsed numbers mark the audio and video write
        // ends as owned, and Destroy closes them later, which is how the tests see the descriptors
        // go once the recorder is released.
        if (sscanf(text, "pipe_fd\naudio %d\nvideo %d\ntake_ownership yes", &audio, &video) == 2)
            m_owned = {audio, video};
    }
    void sendControlMessageWithData(const uint8_t*, uint32_t size, const char* format, ...) override
    {
        char text[1024];
        va_list args;
        va_start(args, format);
        zq_vsprintf(text, sizeof(text), format, args);
        va_end(args);
        m_journal->add(m_type + ": " + text + " [" + std::to_string(size) + " bytes]");
    }
    void connect(MediaFrameworkObject*) override {}
    void connect(MediaFrameworkObject*, uint32_t) override {}
    void connect(uint32_t, MediaFrameworkObject*) override {}
    void connect(uint32_t, MediaFrameworkObject*, uint32_t) override {}
    void disconnect(MediaFrameworkObject*) override {}
    void disconnect(MediaFrameworkObject*, uint32_t) override {}
    void disconnect(uint32_t, MediaFrameworkObject*) override {}
    void disconnect(uint32_t, MediaFrameworkObject*, uint32_t) override {}

    Journal* m_journal;
    std::string m_type;
    uint64_t m_handle;
    MediaFrameworkObjectSendFn m_fn = nullptr;
    void* m_user = nullptr;
    // Write ends taken by the pipe_fd text; entries of -1 (no video pipe) are skipped when
    // closing.
    std::vector<int> m_owned;
};

// Reads an object's type name through getType into a 32-byte buffer, which snprintf cuts short if
// a type name is longer.
std::string typeOf(MediaFrameworkObject* object)
{
    char type[32];
    object->getType(type, sizeof(type));
    return type;
}

// Link sink that journals its own release under the "producer->consumer:input" name its source
// gave it, so unlink order can be checked.
class FakeSink final : public MediaFrameworkObjectLinkSink
{
public:
    FakeSink(Journal* journal, std::string name) : m_journal(journal), m_name(std::move(name)) {}
    void mediaFrameworkObjectLinkSink_Release() override
    {
        m_journal->add("unlink " + m_name);
        delete this;
    }
    MediaFrameworkObjectLinkSource* mediaFrameworkObjectLinkSink_getSource() override { return nullptr; }
    bool mediaFrameworkObjectLinkSink_getUidFilter(uint32_t*, MediaFrameworkObjectLinkSource::UidFilterType*) override
    {
        return false;
    }
    void mediaFrameworkObjectLinkSink_configureSize(uint32_t, uint32_t) override {}
    Journal* m_journal;
    std::string m_name;
};

// Link source that takes the producer's type at configure time and names each sink it allocates
// after both ends of the link.
class FakeSource final : public MediaFrameworkObjectLinkSource
{
public:
    explicit FakeSource(Journal* journal) : m_journal(journal) {}
    bool mediaFrameworkObjectLinkSource_Release() override
    {
        m_journal->add("release source " + m_producer);
        delete this;
        return true;
    }
    bool mediaFrameworkObjectLinkSource_active() override { return true; }
    uint32_t mediaFrameworkObjectLinkSource_numSinks() override { return 0; }
    void mediaFrameworkObjectLinkSource_getSinkFilterInfo(SinkTypeInfo&, uint32_t) override {}
    void mediaFrameworkObjectLinkSource_configure(MediaFrameworkObject* producer) override
    {
        m_producer = typeOf(producer);
    }
    void mediaFrameworkObjectLinkSource_refreshLargestArea(uint32_t*, uint32_t*) override {}
    void mediaFrameworkObjectLinkSource_getLargestAreaInfo(uint32_t*, uint32_t*, uint32_t*, uint32_t*, bool*) override {}
    // For example, a video_decoder source feeding video_compose on input 0 journals "link
    // video_decoder->video_compose:0" and gives its sink that name.
    MediaFrameworkObjectLinkSink* mediaFrameworkObjectLinkSource_allocateSink(MediaFrameworkObject* consumer,
                                                                              uint32_t input) override
    {
        std::string name = m_producer + "->" + typeOf(consumer) + ":" + std::to_string(input);
        m_journal->add("link " + name);
        return new FakeSink(m_journal, name);
    }
    MediaFrameworkObjectLinkSink* mediaFrameworkObjectLinkSource_allocateUidSink(uint32_t, UidFilterType,
                                                                                 MediaFrameworkObject*, uint32_t) override
    {
        return nullptr;
    }
    void mediaFrameworkObjectLinkSource_setName(const char*, ...) override {}
    Journal* m_journal;
    // Stays "none" if the recorder allocates a sink before configuring the source with its
    // producer.
    std::string m_producer = "none";
};

class FakeEntity final : public MediaFrameworkManagerEntityInterface
{
public:
    explicit FakeEntity(Journal* journal) : m_journal(journal) {}
    // Framework handle 77 is the first number in every "data" line the tests expect.
    mf_handle_t getFrameworkHandle() override { return 77; }
    MediaFrameworkObject* createObject(const char* type, MediaFrameworkObjectOwner*, const char*) override
    {
        // Lets a test make one object type fail to be created, such as sync_pipe in
        // MissingSourceOrObjectFails; a refused type is not journalled.
        if (m_refuse == type)
            return nullptr;
        m_journal->add(std::string("create ") + type);
        // Handles start at 0x1001, so the first object made (the audio decoder) is 4097 and the
        // second (the video decoder) is 4098 in the data and remote lines below.
        return new FakeObject(m_journal, type, ++m_next_handle);
    }
    bool loadFont(const char*, uint32_t) override { return false; }
    void getStats(uint32_t*, uint32_t*, uint32_t*) override {}
    void getObjectHandleValidationInfo(uint64_t*, uint64_t*) override {}
    bool getCharacteristics(MediaFrameworkManagerEntityCharacteristics*) override { return false; }
    bool getStatus(MediaFrameworkManagerEntityStatus*) override { return false; }
    uint64_t getBufferStats(MediaFrameworkManagerReportBufferStats*) override { return 0; }
    void checkPing(uint64_t) override {}
    void nowInUse() override {}
    void noLongerInUse() override {}
    uint64_t getIncommunicadoInterval() override { return 0; }
    uint64_t getPingResponseInterval(MediaFrameworkManagerEntityPingData*) override { return 0; }
    uint64_t getStartTime() override { return 0; }

    Journal* m_journal;
    uint64_t m_next_handle = 0x1000;
    std::string m_refuse;
};

// Records each child the recorder registers and each child it says should return, keeping the
// callbacks alive by holding their shared pointers.
class FakeChildren : public ChildProcessManager
{
public:
    void childProcessManager_setTermKillTimeouts(uint64_t, uint64_t) override {}
    void childProcessManager_notifyNewChild(pid_t pid, const char*, std::shared_ptr<Callback> callback) override
    {
        m_new.push_back(pid);
        m_callbacks.push_back(std::move(callback));
    }
    void childProcessManager_notifyChildShouldReturn(pid_t pid) override { m_should_return.push_back(pid); }
    uint32_t childProcessManager_getNumChildrenAlive() override { return 0; }
    uint32_t childProcessManager_getNumChildrenShouldReturn() override { return 0; }
    uint32_t childProcessManager_getNumChildrenExited() override { return 0; }
    uint32_t childProcessManager_getNumChildrenTerminated() override { return 0; }
    uint32_t childProcessManager_getNumChildrenKilled() override { return 0; }
    void childProcessManager_resetStats() override {}
    uint32_t childProcessManager_finishAll(uint64_t, uint64_t) override { return 0; }
    std::vector<pid_t> m_new;
    std::vector<pid_t> m_should_return;
    std::vector<std::shared_ptr<Callback>> m_callbacks;
};

// Services the recorder draws on, backed by FakeCmgr for allocator and parameters and by the
// journal for data sent to the framework.
class FakeServices : public RecorderServices
{
public:
    FakeServices(FakeCmgr* cmgr, Journal* journal) : m_cmgr(cmgr), m_journal(journal) {}
    MemoryAllocator* getMemoryAllocator() override { return m_cmgr->getMemoryAllocator(); }
    const Parameters* cmgr_getParameters() override { return m_cmgr->cmgr_getParameters(); }
    bool mediaTraceEnabled() override { return m_trace; }
    MediaFrameworkObjectLinkSource* createFrameworkSource() override
    {
        // Post-decrement: with m_sources_left at 3 the first three calls get sources and the
        // fourth gets null; with 2 the third call fails, which MissingSourceOrObjectFails uses.
        if (m_sources_left-- == 0)
            return nullptr;
        return new FakeSource(m_journal);
    }
    ChildProcessManager* childProcesses() override { return &m_children; }
    // Journalled as "data <framework> <object> <length>", e.g. "data 77 4097 20" for a 20-byte
    // audio packet sent to the audio decoder.
    void sendMediaData(uint64_t framework, uint64_t object, const uint8_t*, uint32_t length) override
    {
        m_journal->add("data " + std::to_string(framework) + " " + std::to_string(object) + " " +
                       std::to_string(length));
    }
    // Journalled as "remote <object> <text> <length>", the form the lip-sync link checks look for.
    void sendControlWithData(uint64_t, uint64_t object, const char* text, const uint8_t*, uint32_t length) override
    {
        m_journal->add("remote " + std::to_string(object) + " " + text + " " + std::to_string(length));
    }

    uint64_t now() override { return m_now; }
    WriterStarts* writerStarts() override { return &m_writers; }

    FakeCmgr* m_cmgr;
    Journal* m_journal;
    FakeChildren m_children;
    WriterStarts m_writers;
    // Fixed clock that tests move forward by hand to play out stall and decryption-loss timings.
    uint64_t m_now = 100000;
    bool m_trace = false;
    // Enough framework sources for a normal recorder; lower it to make Recorder::Create fail part
    // way.
    int m_sources_left = 3;
};

// Call-side owner that stores keyframe requests, receiver reports and teardown requests so the
// tests can read them back.
class FakeOwner : public MediaConsumerOwner
{
public:
    void MediaConsumerOwner_keyFrameNeeded(uint32_t unused, uint32_t ssrc) override { m_keyframes.push_back({unused, ssrc}); }
    void MediaConsumerOwner_videoReceiverReport(const Rtcp::DecoderReport* report, bool deferred) override
    {
        m_video.push_back(*report);
        m_deferred = deferred;
    }
    void MediaConsumerOwner_audioReceiverReport(const Rtcp::DecoderReport* report, bool deferred) override
    {
        m_audio.push_back(*report);
        m_deferred = deferred;
    }
    void MediaConsumerOwner_teardown() override { m_teardowns++; }
    uint32_t MediaConsumerOwner_callBandwidth() const override { return m_bandwidth; }
    void MediaConsumerOwner_setCallBandwidth(uint32_t, uint32_t) override {}

    std::vector<std::pair<uint32_t, uint32_t>> m_keyframes;
    std::vector<Rtcp::DecoderReport> m_video, m_audio;
    bool m_deferred = false;
    int m_teardowns = 0;
    uint32_t m_bandwidth = 2000000;
};

// Allocates a codec for the given payload type and clock rate; the caller releases it with
// MediaCodec::free once configureCodecs returns.
MediaCodec* codec(const char* name, uint8_t pt, uint32_t clockRate)
{
    MediaCodec* c = MediaCodec::allocate(pt);
    c->setCodec(name, strlen(name));
    c->clockRate = clockRate;
    if (strcmp(name, "MP4A-LATM") == 0)
        c->setParameter("object", 6, "23", 2);  // AAC-LD
    return c;
}

class RecorderTest : public ::testing::Test
{
protected:
    // mkdtemp fills in the X characters of pattern in place; m_dir copies the result before
    // pattern goes out of scope.
    void SetUp() override
    {
        char pattern[] = "/tmp/recorder_test_XXXXXX";
        m_dir = mkdtemp(pattern);
        m_cmgr = std::make_unique<FakeCmgr>(MODE_RECORDER);
        m_services = std::make_unique<FakeServices>(m_cmgr.get(), &m_journal);
        m_entity = std::make_unique<FakeEntity>(&m_journal);
        // Holds the FakeCmgr's app lock across MediaFramework::Create.
        m_cmgr->lockApp();
        m_framework = MediaFramework::Create(m_cmgr.get(), m_entity.get());
        m_cmgr->unlockApp();
        ASSERT_NE(nullptr, m_framework);
    }
    void TearDown() override
    {
        // Releasing the recorder first destroys the sync pipe, whose FakeObject closes the pipe
        // write ends, so any ffmpeg child reaches the end of its input before the wait below.
        if (m_recorder != nullptr)
            m_recorder->Release();
        // Children end once their input closes; one that does not is a failure.
        for (pid_t pid : m_services->m_children.m_new)
        {
            // waitpid with WNOHANG returns 0 while the child still runs, so the predicate is true
            // once it has exited or cannot be waited for.
            if (!waitFor([&] { return waitpid(pid, nullptr, WNOHANG) != 0; }, 30000))
            {
                ADD_FAILURE() << "ffmpeg " << pid << " did not end";
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        // Services hold a pointer to the FakeCmgr, so they are reset first.
        m_services.reset();
        m_cmgr.reset();
        fs::remove_all(m_dir);
    }
    Recorder* create(MediaConsumerOwner* owner)
    {
        // Records the recorder so TearDown can release it; tests that release it themselves set
        // m_recorder back to null.
        m_recorder = Recorder::Create(m_services.get(), owner, "call 12:");
        return m_recorder;
    }
    // Every call uses the fixture's framework, temporary directory and kRecordingPath; tests
    // change single fields afterwards.
    MediaConsumer::ConfigureParameters parameters(uint32_t resolution)
    {
        MediaConsumer::ConfigureParameters p;
        p.mediaFramework = m_framework;
        p.resolution = resolution;
        p.recordingDirectory = m_dir;
        p.recordingPath = kRecordingPath;
        return p;
    }
    CaptureLogger* logger() { return m_cmgr->m_logger.get(); }

    fs::path m_dir;
    // Declared before the fakes that hold pointers to it, so it is destroyed after them.
    Journal m_journal;
    std::unique_ptr<FakeCmgr> m_cmgr;
    std::unique_ptr<FakeServices> m_services;
    std::unique_ptr<FakeEntity> m_entity;
    MediaFramework* m_framework = nullptr;
    Recorder* m_recorder = nullptr;
    FakeOwner m_owner;
};

}  // namespace

// Checks the ffmpeg arguments and the exact framework calls for a 720p recording: both decoders
// with send functions, a compose with one full-frame pane, the links into the sync pipe, and the
// hand-over of the pipe write ends.
TEST_F(RecorderTest, VideoGraphAndControlTexts)
{
    ASSERT_NE(nullptr, create(&m_owner));
    ASSERT_TRUE(m_recorder->configure(parameters(RESOLUTION_720P)));
    EXPECT_GT(m_recorder->ffmpegPid(), 0);
    ASSERT_EQ(1u, m_services->m_children.m_new.size());
    EXPECT_EQ(m_recorder->ffmpegPid(), m_services->m_children.m_new[0]);
    EXPECT_TRUE(logger()->contains("-s 1280x720 -r 30"));
    EXPECT_TRUE(logger()->contains("-bufsize 4000k -maxrate 2000k -y " + (m_dir / "spaces").string()));
    // The expected lines run in creation order, so any reordering of object creation or linking
    // fails this test; the write-end numbers come from the recorder's own pipes.
    const std::vector<std::string> expected = {
        "create audio_decoder",
        "sendfn audio_decoder set",
        "create video_decoder",
        "sendfn video_decoder set",
        "create video_compose",
        "video_compose: usage_hint\nfixed_framerate",
        "video_compose: resolution add_choice\nwidth 1280\nheight 720\nmpi 1\npicture_clock_frequency 30 1",
        "video_compose: pane create\nindex 0\nx_denominator 1\ny_denominator 1\nwidth 1\nheight 1\nx 0\ny 0\n"
        "input_mismatch_behaviour pad\ntype normal",
        "link video_decoder->video_compose:0",
        "create sync_pipe",
        "link audio_decoder->sync_pipe:0",
        "link video_compose->sync_pipe:0",
        "sync_pipe: pipe_fd\naudio " + std::to_string(m_recorder->pipes().audio[1]) + "\nvideo " +
            std::to_string(m_recorder->pipes().video[1]) + "\ntake_ownership yes",
    };
    EXPECT_EQ(expected, m_journal.lines);
    EXPECT_TRUE(logger()->contains("call 12: successfully configured media framework objects for recorder"));

    // Codecs after the graph: the sync pipe is enabled by configureCodecs.
    MediaCodec* audio = codec("MP4A-LATM", 107, 48000);
    MediaCodec* video = codec("H264", 96, 90000);
    MediaDescription::CryptoLine line{};
    line.profile = srtp_profile_aes128_cm_sha1_80;
    // The same crypto line serves both decoders; each gets its own srtp_configure text below.
    EXPECT_TRUE(m_recorder->configureCodecs(audio, &line, video, &line));
    MediaCodec::free(audio);
    MediaCodec::free(video);
    EXPECT_TRUE(m_journal.has("audio_decoder: configure aac_ld\npayload_type 107\nbit_rate 48000"));
    EXPECT_EQ(1u, m_journal.count("video_decoder: configure "));
    EXPECT_TRUE(logger()->contains("call 12: configuring audio decoder aac_ld PT 107 BR 48000"));
    // 30 bytes is the 16-byte key plus 14-byte salt that SRTP uses for AES-128 counter mode.
    EXPECT_TRUE(m_journal.has("audio_decoder: srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80 [30 bytes]"));
    EXPECT_TRUE(m_journal.has("video_decoder: srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80 [30 bytes]"));
    // The sync pipe is enabled only once codecs are configured, and carries the 720p size chosen
    // in configure.
    EXPECT_TRUE(m_journal.has("sync_pipe: control\nenabled yes\nwidth 1280\nheight 720\naudio_only no"));
}

// With no video, the recorder makes only the audio decoder and the sync pipe, links them once, and
// passes ffmpeg the -vn audio-only arguments.
TEST_F(RecorderTest, AudioOnlyMakesTwoObjectsAndOneLink)
{
    ASSERT_NE(nullptr, create(&m_owner));
    // Codecs before the graph exists are refused: the decoders are missing.
    EXPECT_FALSE(m_recorder->configureCodecs(nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(logger()->contains("call 12: failed to configure codecs, decoders have not been created"));
    ASSERT_TRUE(m_recorder->configure(parameters(RESOLUTION_AUDIO_ONLY)));
    EXPECT_TRUE(logger()->contains(" -vn -f mp4 -c:a aac -b:a 240k -strict -2 -movflags frag_keyframe+empty_moov "
                                  "-frag_duration 500000 -flush_packets 1 -y "));
    EXPECT_EQ(2u, m_journal.count("create "));
    EXPECT_EQ(1u, m_journal.count("link "));
    // No video pipe is opened, so its write end stays -1, which FakeObject::Destroy skips.
    EXPECT_EQ(-1, m_recorder->pipes().video[1]);
    MediaCodec* audio = codec("MP4A-LATM", 107, 48000);
    EXPECT_TRUE(m_recorder->configureCodecs(audio, nullptr, nullptr, nullptr));
    MediaCodec::free(audio);
    // Width and height 0 with audio_only yes tell the sync pipe to expect no pictures.
    EXPECT_TRUE(m_journal.has("sync_pipe: control\nenabled yes\nwidth 0\nheight 0\naudio_only yes"));
}

// The graph is made at the answer, so packets reach the decoders before the
// recording path is known (the sync pipe holds what they make); configuring
// starts the child on the same graph and hands its pipes over once.
TEST_F(RecorderTest, PacketsReachTheDecodersFromTheAnswerAndThePipesGoOverOnce)
{
    ASSERT_NE(nullptr, create(&m_owner));
    uint8_t packet[40] = {0x80};
    // Before prepare there is no decoder, so the packet is dropped and nothing reaches
    // sendMediaData.
    m_recorder->handleAudioPacket(packet, sizeof(packet));
    EXPECT_EQ(0u, m_journal.count("data ")) << "no decoder before the answer";

    m_recorder->prepare(parameters(RESOLUTION_1080P));
    // prepare builds the full 1080p graph: both decoders, the compose and the sync pipe.
    EXPECT_EQ(4u, m_journal.count("create "));
    // Answered, its writer is expected in the set-up backlog until it starts.
    EXPECT_EQ(1u, m_services->m_writers.expected());
    MediaCodec* audio = codec("MP4A-LATM", 107, 48000);
    MediaCodec* video = codec("H264", 96, 90000);
    EXPECT_TRUE(m_recorder->configureCodecs(audio, nullptr, video, nullptr));
    MediaCodec::free(audio);
    MediaCodec::free(video);
    EXPECT_TRUE(m_journal.has("sync_pipe: control\nenabled yes\nwidth 1920\nheight 1080\naudio_only no"));
    // Video goes to handle 4098 and audio to 4097, matching the order in which the decoders were
    // created.
    m_recorder->handleVideoPacket(packet, sizeof(packet));
    m_recorder->handleAudioPacket(packet, 20);
    EXPECT_TRUE(m_journal.has("data 77 4098 40"));
    EXPECT_TRUE(m_journal.has("data 77 4097 20"));
    // No child is started and no pipes are handed over until configure.
    EXPECT_TRUE(m_services->m_children.m_new.empty());
    EXPECT_EQ(0u, m_journal.count("sync_pipe: pipe_fd"));

    // Configuring keeps the graph (a second prepare or other resolution changes nothing).
    m_recorder->prepare(parameters(RESOLUTION_AUDIO_ONLY));
    EXPECT_EQ(1u, m_services->m_writers.expected());
    ASSERT_TRUE(m_recorder->configure(parameters(RESOLUTION_720P)));
    // The graph made by the first prepare keeps its 1080p size, so configure's 720p request does
    // not change the ffmpeg picture size.
    EXPECT_TRUE(logger()->contains("-s 1920x1080 -r 30"));
    // Once configure starts the child, the writer is no longer expected but is listed as starting
    // for this recorder.
    EXPECT_EQ(0u, m_services->m_writers.expected());
    EXPECT_TRUE(m_services->m_writers.starting(m_recorder, 0));
    EXPECT_EQ(4u, m_journal.count("create "));
    const FfmpegPipes& pipes = m_recorder->pipes();
    const std::string handOver = "sync_pipe: pipe_fd\naudio " + std::to_string(pipes.audio[1]) + "\nvideo " +
                                 std::to_string(pipes.video[1]) + "\ntake_ownership yes";
    EXPECT_TRUE(m_journal.has(handOver));
    m_recorder->handleAudioPacket(packet, 30);
    EXPECT_TRUE(m_journal.has("data 77 4097 30"));
    EXPECT_EQ(1u, m_journal.count("sync_pipe: pipe_fd"));
    // The sync pipe owns the write ends now; teardown leaves them to it.
    const int audioWrite = pipes.audio[1], videoWrite = pipes.video[1];
    m_recorder->Release();
    m_recorder = nullptr;
    // fcntl with F_GETFD fails on a closed descriptor, showing the sync pipe's Destroy closed the
    // write ends rather than the recorder.
    EXPECT_EQ(-1, fcntl(audioWrite, F_GETFD));
    EXPECT_EQ(-1, fcntl(videoWrite, F_GETFD));
}

// Each SRTP profile sent to the audio decoder maps to one control text; the reserved profile
// resets decryption and an unknown one sends nothing.
TEST_F(RecorderTest, DecryptionTable)
{
    ASSERT_NE(nullptr, create(&m_owner));
    ASSERT_TRUE(m_recorder->configure(parameters(RESOLUTION_720P)));
    struct
    {
        srtp_profile_t profile;
        std::string expected;
    } cases[] = {
        {srtp_profile_reserved, "audio_decoder: srtp_reset"},
        {srtp_profile_aes128_cm_sha1_80, "audio_decoder: srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80 [30 bytes]"},
        {srtp_profile_aes128_cm_sha1_32, "audio_decoder: srtp_configure\nprofile SRTP_AES_128_CM_SHA1_32 [30 bytes]"},
        {srtp_profile_aead_aes_128_gcm, "audio_decoder: srtp_configure\nprofile SRTP_AEAD_AES_128_GCM [28 bytes]"},
        {srtp_profile_aead_aes_256_gcm, "audio_decoder: srtp_configure\nprofile SRTP_AEAD_AES_256_GCM [44 bytes]"},
    };
    for (const auto& c : cases)
    {
        MediaDescription::CryptoLine line{};
        line.profile = c.profile;
        m_recorder->setRxAudioDecryption(line);
        // Each setting adds exactly one journal line, so only the last line is checked.
        EXPECT_EQ(c.expected, m_journal.lines.back());
    }
    size_t before = m_journal.lines.size();
    MediaDescription::CryptoLine odd{};
    odd.profile = srtp_profile_null_sha1_80;
    m_recorder->setRxVideoDecryption(odd);
    // The null-cipher profile is refused: no text is sent, only an error naming its numeric
    // profile value.
    EXPECT_EQ(before, m_journal.lines.size());
    EXPECT_TRUE(logger()->contains("call 12: unresolvable video encryption profile 5"));
}

// Fullness alone warns; a full pipe ends the call only once the child has
// taken nothing from either pipe for five seconds; a write error at once.
TEST_F(RecorderTest, SyncPipeWatchTable)
{
    // Runs one report per row against the same cumulative report struct, so byte counts grow and
    // idle time is measured from the last row in which either pipe took bytes.
    ASSERT_NE(nullptr, create(&m_owner));
    struct
    {
        uint32_t errors, audio, video;
        uint64_t later;        // ms since the previous report
        uint32_t audioBytes;   // bytes taken since the previous report
        uint32_t videoBytes;
        std::vector<std::string> messages;
        bool teardown;
    } cases[] = {
        {0, 85000, 70000, 2500, 3840, 0, {}, false},
        {0, 90000, 0, 2500, 3840, 0, {"call 12: sync pipe report audio fifo fullness 90.000%"}, false},
        {0, 0, 70001, 2500, 0, 1382400, {"call 12: sync pipe report video fifo fullness 70.001%"}, false},
        // Slow but reading: kept.
        {0, 95001, 0, 2500, 3840, 0, {"call 12: sync pipe report audio fifo too full 95.001%"}, false},
        {0, 0, 90500, 2500, 0, 1382400, {"call 12: sync pipe report video fifo too full 90.500%"}, false},
        // Either pipe moving counts as reading.
        {0, 0, 99000, 2500, 3840, 0, {"call 12: sync pipe report video fifo too full 99.000%"}, false},
        {0, 0, 99000, 2500, 3840, 0, {"call 12: sync pipe report video fifo too full 99.000%"}, false},
        // Nothing taken for 2.5 s, then for 5 s: the second ends the call.
        {0, 99000, 99000, 2500, 0, 0,
         {"call 12: sync pipe report audio fifo too full 99.000%", "call 12: sync pipe report video fifo too full 99.000%"},
         false},
        {0, 99000, 99000, 2500, 0, 0,
         {"call 12: sync pipe report audio fifo too full 99.000%", "call 12: sync pipe report video fifo too full 99.000%",
          "call 12: sync pipe report child read nothing for 5000 ms", "call 12: sync pipe report teardown"},
         true},
        // Stalled but not full (no pictures or audio coming): kept.
        {0, 0, 0, 10000, 0, 0, {}, false},
        {1, 0, 0, 2500, 3840, 0, {"call 12: sync pipe report write error", "call 12: sync pipe report teardown"}, true},
    };
    // Shared across rows: audio_bytes_sent and video_bytes_sent are added to, as the framework's
    // running totals would be.
    MediaFrameworkManagerSyncPipeReport report{};
    int row = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(row++);
        // Only log lines written during this row are compared, by slicing off everything logged
        // before it.
        size_t lines = logger()->size();
        int teardowns = m_owner.m_teardowns;
        m_services->m_now += c.later;
        report.pipe_write_errors = c.errors;
        report.audio_fifo_average_fullness = c.audio;
        report.video_fifo_average_fullness = c.video;
        report.audio_bytes_sent += c.audioBytes;
        report.video_bytes_sent += c.videoBytes;
        m_recorder->syncPipeReport(&report);
        auto all = logger()->lines();
        std::vector<std::string> fresh(all.begin() + (long)lines, all.end());
        EXPECT_EQ(c.messages, fresh);
        EXPECT_EQ(teardowns + (c.teardown ? 1 : 0), m_owner.m_teardowns);
    }
}

// A child still starting (no output yet) has not opened its pipes: its full
// pipe ends the call only after the start limit; once it writes, after the
// usual five seconds without reading.
TEST_F(RecorderTest, WriterStillStartingIsNotStalled)
{
    // A writer registered as starting with an output file that does not yet exist gets the longer
    // start limit before a full, unread pipe ends the call.
    ASSERT_NE(nullptr, create(&m_owner));
    const fs::path output = m_dir / "starting.temp";
    // Registered at the current fake time, so the start limit is counted from here.
    m_services->m_writers.add(m_recorder, m_services->m_now, output);
    MediaFrameworkManagerSyncPipeReport report{};
    report.audio_fifo_average_fullness = 99000;
    report.video_fifo_average_fullness = 99000;
    m_recorder->syncPipeReport(&report);
    // With the steps of 2500, this loop stops one step short of kWriterStartMs; the next step then
    // reaches the limit, and the log reports the 20000 ms.
    for (uint64_t idle = 2500; idle < Recorder::kWriterStartMs; idle += 2500)
    {
        m_services->m_now += 2500;
        m_recorder->syncPipeReport(&report);
    }
    EXPECT_EQ(0, m_owner.m_teardowns);
    m_services->m_now += 2500;
    m_recorder->syncPipeReport(&report);
    EXPECT_EQ(1, m_owner.m_teardowns);
    EXPECT_TRUE(logger()->contains("call 12: sync pipe report child read nothing for 20000 ms"));

    // Creating the output file marks the writer as started, so from here the shorter kPipeStallMs
    // applies.
    std::ofstream(output) << "";
    // New audio bytes reset the idle time, so the stall below is measured from this report,
    // kPipeStallMs later.
    report.audio_bytes_sent += 3840;
    m_services->m_now += 2500;
    m_recorder->syncPipeReport(&report);
    m_services->m_now += Recorder::kPipeStallMs;
    m_recorder->syncPipeReport(&report);
    EXPECT_EQ(2, m_owner.m_teardowns);
}

// Pictures the full pipe refused are counted in the log as they grow.
TEST_F(RecorderTest, DroppedPicturesAreCounted)
{
    // Only growth of surfaces_dropped is logged: 12 once, the repeated 12 is silent, then 40 logs
    // 28 new pictures with the total.
    ASSERT_NE(nullptr, create(&m_owner));
    MediaFrameworkManagerSyncPipeReport report{};
    report.surfaces_dropped = 12;
    m_recorder->syncPipeReport(&report);
    m_recorder->syncPipeReport(&report);
    report.surfaces_dropped = 40;
    m_recorder->syncPipeReport(&report);
    EXPECT_EQ(2u, logger()->count("pictures dropped"));
    EXPECT_TRUE(logger()->contains("call 12: sync pipe report 28 pictures dropped (40 in all)"));
    EXPECT_EQ(0, m_owner.m_teardowns);
}

// A report with stream -1 goes to the owner as an audio report and stream 0 as video; both reach
// the owner as deferred.
TEST_F(RecorderTest, ReceiverReportsReachTheCall)
{
    ASSERT_NE(nullptr, create(&m_owner));
    MediaFrameworkManagerReceiverReport report{};
    report.ssrc_present = true;
    report.ssrc = 0x1234;
    report.packets_dropped = 3;
    report.packets_dropped_late = 2;
    report.packets_received = 100;
    report.highest_sequence_present = true;
    report.highest_sequence = 0x10005;
    report.network_jitter_present = true;
    report.network_jitter = 20;
    report.rtp_timestamp_frequency = 48000;
    report.stream = -1;
    report.decoded_width = 0;
    m_recorder->receiverReport(&report);
    ASSERT_EQ(1u, m_owner.m_audio.size());
    EXPECT_EQ(0x1234u, m_owner.m_audio[0].ssrc);
    // Lost is the sum of packets_dropped and packets_dropped_late, 3 + 2 = 5.
    EXPECT_EQ(5, m_owner.m_audio[0].lost);
    EXPECT_EQ(100, m_owner.m_audio[0].received);
    EXPECT_EQ(0x10005u, m_owner.m_audio[0].extendedHighestSequence);
    // 960 is 20 times 48000 / 1000, the jitter of 20 scaled to the 48 kHz RTP timestamp clock.
    EXPECT_EQ(960u, m_owner.m_audio[0].jitter);
    EXPECT_TRUE(m_owner.m_deferred);

    report.stream = 0;
    report.ssrc_present = false;
    report.decoded_width = 1280;
    report.decoded_height = 720;
    m_recorder->receiverReport(&report);
    m_recorder->receiverReport(&report);
    ASSERT_EQ(2u, m_owner.m_video.size());
    // With ssrc_present false the report carries SSRC 0.
    EXPECT_EQ(0u, m_owner.m_video[0].ssrc);
    // Two reports with the same 1280x720 decoded size log it only once.
    EXPECT_EQ(1u, logger()->count("call 12: rx decoded resolution: 1280x720"));

    // The owner receives the SSRC from the keyframe request as the pair's second value.
    m_recorder->keyframeNeeded(5, 0xabc, 0);
    ASSERT_EQ(1u, m_owner.m_keyframes.size());
    EXPECT_EQ(0xabcu, m_owner.m_keyframes[0].second);
}

// Each decoder report counts the packets that arrived and those that failed
// SRTP authentication since the one before: a decoder whose every packet has
// failed for a second has lost its media (an error naming the call and the
// stream, once, until packets pass again), and the recording's finish is told.
TEST_F(RecorderTest, DecryptionLossTable)
{
    // Rows feed audio or video reports through one clock; each decoder keeps its own failing span,
    // so the video rows start fresh even while audio has already been reported.
    ASSERT_NE(nullptr, create(&m_owner));
    struct
    {
        bool video;
        uint64_t later;  // ms since the previous report of either decoder
        uint32_t received, failed;  // in this report's interval
        std::vector<std::string> messages;
    } cases[] = {
        {false, 0, 50, 0, {}},
        {false, 1000, 100, 0, {}},
        // Some pass: not lost.
        {false, 1000, 100, 60, {}},
        // Every packet failed, over less than a second (reports can come sooner).
        {false, 600, 60, 60, {}},
        // A few of those counted as arrived still wait to be decrypted: failing still.
        {false, 600, 60, 57,
         {"call 12: audio media stopped decrypting: every packet has failed SRTP authentication for 1200 ms "
          "(117 packets)"}},
        // Said once.
        {false, 2500, 250, 250, {}},
        // Video on its own.
        {true, 0, 300, 0, {}},
        {true, 2500, 300, 300,
         {"call 12: video media stopped decrypting: every packet has failed SRTP authentication for 2500 ms "
          "(300 packets)"}},
        // No packets coming is no failure, and says nothing.
        {false, 5000, 0, 0, {}},
        {false, 1000, 100, 0, {"call 12: audio media decrypting again"}},
        // Steady counts alike from report to report are judged each time.
        {false, 1000, 100, 100,
         {"call 12: audio media stopped decrypting: every packet has failed SRTP authentication for 1000 ms "
          "(100 packets)"}},
        {false, 1000, 100, 100, {}},
    };
    // Stream -1 selects audio and 0 video, as in ReceiverReportsReachTheCall.
    MediaFrameworkManagerReceiverReport audio{}, video{};
    audio.stream = -1;
    video.stream = 0;
    int row = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(row++);
        const size_t lines = logger()->size();
        m_services->m_now += c.later;
        MediaFrameworkManagerReceiverReport& report = c.video ? video : audio;
        // Each row sets the counts outright as that interval's values rather than adding to them.
        report.packets_received = c.received;
        report.packets_dropped_decryption_failed = c.failed;
        m_recorder->receiverReport(&report);
        auto all = logger()->lines();
        std::vector<std::string> fresh(all.begin() + (long)lines, all.end());
        EXPECT_EQ(c.messages, fresh);
    }
}

// What a full pipe's idle time says of its child: reading or young, kept;
// stopped, or given CPU and still not reading, stalled; given no CPU by the
// machine, starved and kept, up to the start time; a child still starting is
// kept up to the start time too.
TEST(RecorderPipeVerdict, Table)
{
    using V = Recorder::PipeVerdict;
    // Each row gives pipeVerdict the fullness, the idle time since the child last read, whether it
    // is still starting, its CPU time (-1 when unknown) and whether it is stopped.
    struct
    {
        bool full;
        uint64_t idle;
        bool starting;
        int64_t cpu;
        bool stopped;
        V verdict;
    } cases[] = {
        {false, 60000, false, 0, false, V::Keep},
        {true, 4999, false, 0, false, V::Keep},
        {true, 5000, false, -1, false, V::Stalled},  // nothing known of its CPU
        {true, 5000, false, 2000, false, V::Stalled},
        {true, 5000, false, Recorder::kStarvedCpuMs, false, V::Stalled},
        {true, 5000, false, Recorder::kStarvedCpuMs - 1, false, V::Starved},
        {true, 5000, false, 0, true, V::Stalled},
        {true, 19999, false, 0, false, V::Starved},
        {true, 20000, false, 0, false, V::Stalled},
        {true, 19999, true, 5000, false, V::Keep},
        {true, 20000, true, 5000, false, V::Stalled},
    };
    int row = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(row++);
        // pipeVerdict is static, so the table runs without a recorder or fixture; the rows around
        // 5000, kStarvedCpuMs and 20000 show which side of each boundary the limit falls.
        EXPECT_EQ(c.verdict, Recorder::pipeVerdict(c.full, c.idle, c.starting, c.cpu, c.stopped));
    }
}

TEST_F(RecorderTest, LipSyncTextsAndLinks)
{
    m_services->m_trace = true;
    ASSERT_NE(nullptr, create(&m_owner));
    ASSERT_TRUE(m_recorder->configure(parameters(RESOLUTION_720P)));
    Rtcp::SenderReport sr;
    sr.ntpSeconds = 0x01020304;
    sr.ntpFraction = 0x05060708;
    sr.rtpTimestamp = 0x1234;
    // The second argument marks this as the video stream's sender report, so the lip-sync text
    // goes to the video decoder.
    m_recorder->handleSenderReport(sr, true);
    // The NTP seconds and fraction are printed as one hexadecimal number, the RTP timestamp as
    // 1234, and the uid as 1002, the video decoder's handle 4098 in hexadecimal.
    EXPECT_TRUE(m_journal.has("video_decoder: rtcp_lipsync\nntp_time 102030405060708\nrtp_time 1234\nuid 1002"))
        << ::testing::PrintToString(m_journal.lines);
    // The log gives the same values in decimal: 4660 is 0x1234 and 72623859790382856 is
    // 0x0102030405060708.
    EXPECT_TRUE(logger()->contains("call 12: rx video lip sync: RTP=4660, NTP=72623859790382856"));

    uint8_t data[300] = {};
    // LipSyncLink data leaving one decoder is sent on to the other: audio output goes to the video
    // decoder 4098, and video output below to the audio decoder 4097.
    Recorder::audioTxFn(m_recorder, 0, data, 40, "LipSyncLink");
    EXPECT_TRUE(m_journal.has("remote 4098 lipsync_link 40"));
    Recorder::videoTxFn(m_recorder, 0, data, 12, "LipSyncLink");
    EXPECT_TRUE(m_journal.has("remote 4097 lipsync_link 12"));
    // Output under any other name is not forwarded, so the remote count stays at 2.
    Recorder::audioTxFn(m_recorder, 0, data, 40, "Other");
    EXPECT_EQ(2u, m_journal.count("remote "));
    // A 257-byte payload is over the 256-byte limit and is dropped; sent twice, it is still logged
    // once.
    Recorder::audioTxFn(m_recorder, 0, data, 257, "LipSyncLink");
    Recorder::audioTxFn(m_recorder, 0, data, 257, "LipSyncLink");
    EXPECT_EQ(1u, logger()->count("call 12: rx audio: LipSyncLink data too big, 257 > 256"));
    EXPECT_EQ(2u, m_journal.count("remote "));
}

// A call that ends in its configuration wait is no longer expected to start a writer.
TEST_F(RecorderTest, ACallEndedBeforeItsWriterIsNoLongerExpected)
{
    // prepare counts a writer as expected; releasing the recorder before configure must take that
    // count back.
    ASSERT_NE(nullptr, create(&m_owner));
    m_recorder->prepare(parameters(RESOLUTION_AUDIO_ONLY));
    EXPECT_EQ(1u, m_services->m_writers.expected());
    m_recorder->Release();
    m_recorder = nullptr;
    EXPECT_EQ(0u, m_services->m_writers.expected());
}

TEST_F(RecorderTest, TeardownOrderEndsTheChildOnItsOwn)
{
    ASSERT_NE(nullptr, create(&m_owner));
    ASSERT_TRUE(m_recorder->configure(parameters(RESOLUTION_720P)));
    pid_t pid = m_recorder->ffmpegPid();
    fs::path temporary = m_recorder->paths().temporaryPath;
    // Clears the set-up lines so only the teardown sequence is compared.
    m_journal.lines.clear();
    m_recorder->Release();
    m_recorder = nullptr;
    // Teardown runs from the sync pipe back to the decoders: each consumer's sinks are unlinked
    // before it is destroyed, then the upstream source is released, and each decoder's send
    // function is cleared before the decoder goes.
    const std::vector<std::string> expected = {
        "unlink audio_decoder->sync_pipe:0",
        "unlink video_compose->sync_pipe:0",
        "destroy sync_pipe",
        "release source video_compose",
        "unlink video_decoder->video_compose:0",
        "destroy video_compose",
        "release source video_decoder",
        "sendfn video_decoder cleared",
        "destroy video_decoder",
        "release source audio_decoder",
        "sendfn audio_decoder cleared",
        "destroy audio_decoder",
    };
    EXPECT_EQ(expected, m_journal.lines);
    // The recorder tells the child manager that the ffmpeg child should return instead of
    // signalling it.
    EXPECT_EQ(std::vector<pid_t>{pid}, m_services->m_children.m_should_return);
    EXPECT_TRUE(logger()->contains("call 12: tearing down recorder ffmpeg pid " + std::to_string(pid)));
    // The write ends went to the sync pipe, which closes them when it goes, so
    // ffmpeg sees the end of its input and exits without a signal.
    int status = 0;
    // A blocking wait; WIFEXITED shows the child exited normally on end of input, not on a signal.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

TEST_F(RecorderTest, RefusalsStartNothing)
{
    ASSERT_NE(nullptr, create(&m_owner));
    auto p = parameters(RESOLUTION_720P);
    // A recording path that leaves the recording directory is refused before any child is started.
    p.recordingPath = "../../etc/passwd";
    EXPECT_FALSE(m_recorder->configure(p));
    EXPECT_TRUE(m_services->m_children.m_new.empty());
    EXPECT_EQ(-1, m_recorder->ffmpegPid());

    // A recording directory so long that the command line cannot hold it.
    fs::path deep = m_dir;
    // Six levels of 180 characters make a directory path over 1000 characters, longer than the
    // ffmpeg command line allows.
    for (int i = 0; i < 6; ++i)
        deep /= std::string(180, 'd');
    fs::create_directories(deep);
    p = parameters(RESOLUTION_720P);
    p.recordingDirectory = deep;
    EXPECT_FALSE(m_recorder->configure(p));
    EXPECT_TRUE(logger()->contains("call 12: failed to configure ffmpeg"));
    EXPECT_TRUE(m_services->m_children.m_new.empty());
    // On refusal no pipes are left open, so the audio write end is -1.
    EXPECT_EQ(-1, m_recorder->pipes().audio[1]);
}

TEST_F(RecorderTest, MissingSourceOrObjectFails)
{
    // Only two sources: creation fails on the third, and both sources already made are released.
    m_services->m_sources_left = 2;
    EXPECT_EQ(nullptr, create(&m_owner));
    EXPECT_EQ(2u, m_journal.count("release source "));

    m_services->m_sources_left = 3;
    ASSERT_NE(nullptr, create(&m_owner));
    // The sync pipe cannot be created, so configure fails after building the decoders and ffmpeg
    // is never configured.
    m_entity->m_refuse = "sync_pipe";
    EXPECT_FALSE(m_recorder->configure(parameters(RESOLUTION_720P)));
    EXPECT_TRUE(logger()->contains("call 12: failed to configure media framework objects"));
    EXPECT_FALSE(m_recorder->ffmpegConfigured());
}

// The media are configured at the answer and again as the recording begins:
// the same codecs again leave the decoders as they are (configured anew, each
// would start over on a live stream), other codecs reconfigure them.
TEST_F(RecorderTest, TheSameCodecsAgainKeepTheDecoders)
{
    // Configures the same codecs twice, then changes the audio and then the video payload type,
    // counting configure texts per decoder.
    ASSERT_NE(nullptr, create(&m_owner));
    m_recorder->prepare(parameters(RESOLUTION_720P));
    MediaDescription::CryptoLine line{};
    line.profile = srtp_profile_aes128_cm_sha1_80;
    const auto configureWith = [&](uint8_t audioPt, uint8_t videoPt) {
        MediaCodec* audio = codec("MP4A-LATM", audioPt, 48000);
        MediaCodec* video = codec("H264", videoPt, 90000);
        EXPECT_TRUE(m_recorder->configureCodecs(audio, &line, video, &line));
        MediaCodec::free(audio);
        MediaCodec::free(video);
    };
    configureWith(107, 96);
    // Same payload types again: the decoders keep their settings and the log says so, but the SRTP
    // keys are sent again.
    configureWith(107, 96);
    EXPECT_EQ(1u, m_journal.count("audio_decoder: configure "));
    EXPECT_EQ(1u, m_journal.count("video_decoder: configure "));
    EXPECT_TRUE(logger()->contains("call 12: audio decoder keeps aac_ld PT 107 BR 48000"));
    EXPECT_TRUE(logger()->contains("call 12: video decoder keeps h264 PT 96"));
    // The keys still go each time (the decoders keep a session whose keys are the same).
    EXPECT_EQ(2u, m_journal.count("audio_decoder: srtp_configure"));

    // A new audio payload type reconfigures only the audio decoder; the video configure count
    // stays at 1 until its own type changes.
    configureWith(108, 96);
    EXPECT_EQ(2u, m_journal.count("audio_decoder: configure "));
    EXPECT_TRUE(m_journal.has("audio_decoder: configure aac_ld\npayload_type 108\nbit_rate 48000"));
    EXPECT_EQ(1u, m_journal.count("video_decoder: configure "));
    configureWith(108, 97);
    EXPECT_EQ(2u, m_journal.count("video_decoder: configure "));
}
