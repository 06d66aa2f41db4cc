// The client against nginx's RTMP module on loopback: it connects, publishes
// H.264 and AAC made by ffmpeg, unpublishes; nginx's recording is read back
// with ffprobe and the traffic is checked with tshark's RTMP dissector.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "apps/quenda/protocols/rtmp/tests/annexb_units.h"
#include "apps/quenda/protocols/rtmp/tests/rtmp_test_support.h"
#include "common/zq_timer/zq_timer.h"

using namespace Quenda::Cmgr;
using namespace rtmp_test;

namespace {

// Reads the whole file as bytes; a path that cannot be opened yields an empty string, which the
// callers' later size and content checks then reject.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a command with its input closed and returns everything it printed, or an empty string if it
// could not be started; ms bounds the wait for it, 60 s by default.
std::string runOutput(const std::vector<std::string>& args, int ms = 60000)
{
    ChildProcess child;
    if (!child.start(args))
        return "";
    child.closeInput();
    // The marker is not something these tools print, so this call only gives the command up to ms
    // to run before its output is taken and the process stopped.
    child.waitForOutput("\x01never", ms);
    std::string out = child.output();
    child.stop();
    return out;
}

// Coded test media split into FLV tag bodies, so the tests can hand them to the client one by one
// without further framing.
struct Media
{
    Bytes sps, pps;
    std::vector<std::pair<bool, Bytes>> frames;  // key frame?, FLV video body
    // The two-byte AAC AudioSpecificConfig of the ADTS stream, sent as the body of the AAC
    // sequence header.
    uint16_t audio_config = 0;
    std::vector<Bytes> aac;  // FLV audio bodies
};

// Builds the FLV body of the AVC sequence header: 0x17 is key frame with codec 7 (AVC), then
// packet type 0 and a zero composition time, then the AVCDecoderConfigurationRecord.
Bytes avcSequenceHeader(const Bytes& sps, const Bytes& pps)
{
    // After configuration version 1, profile, compatibility and level are copied from SPS bytes 1
    // to 3; 0xFF gives 4-byte NAL lengths to match the frame bodies, and 0xE1 declares one SPS,
    // followed by its 16-bit length.
    Bytes b = {0x17, 0, 0, 0, 0, 1, sps[1], sps[2], sps[3], 0xFF, 0xE1, uint8_t(sps.size() >> 8), uint8_t(sps.size())};
    b.insert(b.end(), sps.begin(), sps.end());
    b.push_back(1);
    b.push_back(uint8_t(pps.size() >> 8));
    b.push_back(uint8_t(pps.size()));
    b.insert(b.end(), pps.begin(), pps.end());
    return b;
}

// H.264 of `frames` pictures at 30 per second and 1.5 s of AAC; with a rate,
// x264 codes the picture size at that rate.
bool makeMedia(const std::string& dir, Media* media, const char* source = "testsrc=size=320x240:rate=30",
               int frames = 45, const char* rate = nullptr)
{
    std::vector<std::string> video = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", source,
                                      "-frames:v", std::to_string(frames), "-c:v", "libx264", "-bf", "0", "-g", "15",
                                      "-pix_fmt", "yuv420p"};
    if (rate != nullptr)
        video.insert(video.end(), {"-preset", "ultrafast", "-b:v", rate, "-maxrate", rate, "-bufsize", rate});
    video.insert(video.end(), {"-f", "h264", dir + "/v.h264"});
    runOutput(video);
    runOutput({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000", "-t", "1.5", "-c:a", "aac", "-b:a", "64k", "-f", "adts",
               dir + "/a.aac"});
    std::vector<Bytes> units = splitAnnexB(readFile(dir + "/v.h264"));
    Bytes frame;
    bool key = false;
    for (const Bytes& nal : units) {
        // The low five bits are the NAL unit type: 7 SPS, 8 PPS, 9 access unit delimiter
        // (dropped), 5 IDR slice, 1 other slice; anything else, such as SEI, is carried with the
        // next slice.
        uint8_t type = nal[0] & 0x1F;
        if (type == 7) {
            media->sps = nal;
        } else if (type == 8) {
            media->pps = nal;
        } else if (type == 9) {
        } else {
            // A new body starts as an inter frame (0x27), packet type 1 (NAL units) and a zero
            // composition time, which holds because -bf 0 leaves no B-frames to reorder.
            if (frame.empty())
                frame = {0x27, 1, 0, 0, 0};
            uint32_t n = uint32_t(nal.size());
            Bytes length = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
            frame.insert(frame.end(), length.begin(), length.end());
            frame.insert(frame.end(), nal.begin(), nal.end());
            // The key flag collects over every unit in the body, so an SEI followed by an IDR
            // slice still makes a key frame, and the first byte is switched to 0x17 only when the
            // body is closed.
            key = key || type == 5;
            if (type == 1 || type == 5) {  // one slice per picture
                if (key)
                    frame[0] = 0x17;
                media->frames.emplace_back(key, frame);
                frame.clear();
                key = false;
            }
        }
    }
    std::string aac = readFile(dir + "/a.aac");
    const uint8_t* d = reinterpret_cast<const uint8_t*>(aac.data());
    // Walks the ADTS frames; a frame that does not start with the 12-bit 0xFFF sync word makes the
    // whole load fail.
    for (size_t i = 0; i + 7 <= aac.size();) {
        if (d[i] != 0xFF || (d[i + 1] & 0xF0) != 0xF0)
            return false;
        // When the protection_absent bit is set the header is 7 bytes; otherwise a 2-byte CRC
        // follows, making 9.
        size_t header = (d[i + 1] & 1) ? 7 : 9;
        // The 13-bit frame length spans bytes 3 to 5 and includes the header, so the loop steps by
        // it and the payload ends at i + length.
        size_t length = size_t(d[i + 3] & 3) << 11 | size_t(d[i + 4]) << 3 | d[i + 5] >> 5;
        // The ADTS profile is the audio object type minus one; the sampling index and the 3-bit
        // channel configuration follow.
        uint32_t profile = (d[i + 2] >> 6) + 1, rate = (d[i + 2] >> 2) & 0xF,
                 channels = (d[i + 2] & 1) << 2 | d[i + 3] >> 6;
        // Packs 5 bits of object type, 4 of sampling index and 4 of channels, then 3 zero bits:
        // AAC LC (2), 48 kHz (index 3) and one channel give 2<<11 | 3<<7 | 1<<3 = 0x1188.
        media->audio_config = uint16_t(profile << 11 | rate << 7 | channels << 3);
        // 0xAF is the FLV sound header for AAC, and 1 marks a raw frame rather than the
        // configuration.
        Bytes body = {0xAF, 0x01};
        body.insert(body.end(), d + i + header, d + i + length);
        media->aac.push_back(body);
        i += length;
    }
    // 45 pictures and 1.5 s of AAC (about 70 frames of 1024 samples at 48 kHz) pass these minimums
    // comfortably; short or failed encoder runs do not.
    return !media->sps.empty() && !media->pps.empty() && media->frames.size() >= 30 && media->aac.size() >= 40;
}

// Each test gets its own directory and free port with a private nginx recording there, so
// recordings and logs of different tests never mix.
class RtmpNginxTest : public testing::Test
{
protected:
    void SetUp() override
    {
        allocator = testEnvironment(&logger);
        // mkdtemp replaces the X's in place, so the array must stay writable and the directory
        // name is read back from it.
        char pattern[] = "/tmp/zq_rtmp_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        port = freeTcpPort();
        std::ofstream conf(dir + "/nginx.conf");
        // The server runs in the foreground without a master process so that the ChildProcess
        // holds nginx itself and can stop it; record_unique off makes the recording of stream S
        // the fixed file S.flv in dir, which the tests later open as test.flv.
        conf << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                "daemon off;\nmaster_process off;\npid "
             << dir << "/nginx.pid;\nerror_log " << dir
             << "/error.log info;\nevents {}\n"
                "rtmp { server { listen 127.0.0.1:"
             << port
             << "; chunk_size 4096;\n"
                "  application live { live on; record all; record_unique off; record_path "
             << dir << "; } } }\n";
        conf.close();
        ASSERT_TRUE(nginx.start({"nginx", "-e", dir + "/error.log", "-p", dir, "-c", dir + "/nginx.conf"}));
        // nginx's error log is printed if it never starts listening, because that is where a
        // missing module or bad config shows up.
        ASSERT_TRUE(waitForPort(port)) << readFile(dir + "/error.log");
    }
    void TearDown() override
    {
        // Connection threads must be gone before nginx stops, otherwise they would see the server
        // vanish mid-session.
        EXPECT_TRUE(waitForConnectionThreads());
        nginx.stop();
        runQuietly({"rm", "-rf", dir});
    }

    // A client connected to this nginx and published under the stream name; empty on failure.
    std::shared_ptr<RtmpClient> publishedClient(Owner* owner, const char* name, const char* stream)
    {
        RtmpClientParameters parameters;
        parameters.allocator = allocator;
        parameters.logger = &logger;
        parameters.name = name;
        parameters.local_ipv4 = loopbackV4();
        // The IPv6 address is made invalid so only the IPv4 loopback is used.
        ipAddressMakeInvalid(&parameters.local_ipv6);
        std::shared_ptr<RtmpClient> client = RtmpClient::Create(std::move(parameters), owner);
        RtmpClientConnectParameters connect;
        connect.stream_address = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + stream;
        if (!client || !client->connect(std::move(connect)))
            return nullptr;
        // The owner counts the client's connection callbacks; exactly one must arrive before
        // publishing can be assumed to have started.
        if (!owner->waitFor([&] { return owner->connected == 1; })) {
            ADD_FAILURE() << readFile(dir + "/error.log");
            return nullptr;
        }
        return client;
    }
    // Flushes the queues and lets the client go: the response thread
    // unpublishes and ends, and its last reference goes with it.
    static bool released(std::shared_ptr<RtmpClient>& client)
    {
        // The weak pointer watches the object after this function drops its own reference, so
        // expiry shows that the client's threads released theirs too.
        std::weak_ptr<RtmpClient> weak = client;
        client->clearQueue();
        client->markForDelete();
        client.reset();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls every 20 ms for at most 30 s; a client that is still alive then counts as not
        // released.
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return weak.expired();
    }

    CaptureLogger logger;
    MemoryAllocator* allocator = nullptr;
    std::string dir;
    uint16_t port = 0;
    ChildProcess nginx;
};

}  // namespace

TEST_F(RtmpNginxTest, PublishesH264AndAacThatNginxRecordsAndTsharkReadsCleanly)
{
    Media media;
    // Media is made in the test's directory, which TearDown removes with everything else.
    ASSERT_TRUE(makeMedia(dir, &media));

    ChildProcess capture;
    ASSERT_TRUE(capture.start({"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(port), "-w",
                               dir + "/rtmp.pcap"}));
    // tshark prints this line once it has opened the interface, before any packet can be written.
    ASSERT_TRUE(capture.waitForOutput("Capturing on", 30000)) << capture.output();
    // The capture is live once a probe connection makes its file grow.
    auto pcapSize = [&] {
        struct stat st;
        return stat((dir + "/rtmp.pcap").c_str(), &st) == 0 ? st.st_size : off_t(0);
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The file size with no traffic yet; each probe connection to nginx adds packets, and a larger
    // size proves the capture sees the port.
    const off_t empty = pcapSize();
    for (int i = 0; i < 100 && pcapSize() <= empty; ++i) {
        waitForPort(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(pcapSize(), empty);

    auto owner = std::make_shared<Owner>();
    // The stream name "test" makes nginx record to test.flv and appears in the publish commands
    // checked below.
    std::shared_ptr<RtmpClient> client = publishedClient(owner.get(), "call 1:", "test");
    ASSERT_TRUE(client);

    // Bodies at their presentation times from now on: video at 30 per second,
    // AAC frames every 1024 samples at 48 kHz.
    const uint64_t start = zq_timer_now() + 50;
    struct Item
    {
        uint64_t due;
        bool video;
        Bytes body;
    };
    std::vector<Item> items;
    // Both sequence headers are due at start and precede frame 0 and AAC frame 0 in the list, and
    // the stable sort keeps that order among equal times, so the decoder configuration always goes
    // out before any media.
    items.push_back({start, true, avcSequenceHeader(media.sps, media.pps)});
    items.push_back({start, false, Bytes{0xAF, 0x00, uint8_t(media.audio_config >> 8), uint8_t(media.audio_config)}});
    for (size_t i = 0; i < media.frames.size(); ++i)
        items.push_back({start + i * 1000 / 30, true, media.frames[i].second});
    for (size_t i = 0; i < media.aac.size(); ++i)
        items.push_back({start + i * 1024 * 1000 / 48000, false, media.aac[i]});
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.due < b.due; });
    for (Item& item : items) {
        while (zq_timer_now() < item.due)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A fresh buffer per body, sized exactly to it, so the capacity check below compares
        // against the original length.
        QuendaByteBuffer buffer(uint32_t(item.body.size()));
        memcpy(buffer.data(), item.body.data(), item.body.size());
        bool accepted = item.video ? client->sendVideo(&buffer, uint32_t(item.body.size()), item.due)
                                   : client->sendAudio(&buffer, uint32_t(item.body.size()), item.due);
        ASSERT_TRUE(accepted);
        // The client took the body and gave back a block of the same size.
        EXPECT_EQ(buffer.capacity(), item.body.size());
    }
    // Releasing makes the client unpublish, which is what lets nginx close test.flv.
    ASSERT_TRUE(released(client));
    EXPECT_EQ(owner->teardowns, 0);
    EXPECT_TRUE(logger.contains("call 1: starting disconnection to RTMP server"));

    // nginx closes the recording when the stream ends.
    std::string recording = dir + "/test.flv";
    std::string probe;
    // Retries for up to about 10 s until both streams show up in the recording, since nginx may
    // still be finishing the file.
    for (int i = 0; i < 100; ++i) {
        probe = runOutput({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,sample_rate",
                           "-of", "compact", recording});
        if (probe.find("h264") != std::string::npos && probe.find("aac") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(probe.find("codec_name=h264|width=320|height=240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    // Packet counts must equal what was sent: every picture and every AAC frame, with the sequence
    // headers not counted as packets.
    std::string packets = runOutput({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                     "stream=codec_name,nb_read_packets", "-of", "compact", recording});
    EXPECT_NE(packets.find("codec_name=h264|nb_read_packets=" + std::to_string(media.frames.size())),
              std::string::npos)
        << packets;
    EXPECT_NE(packets.find("codec_name=aac|nb_read_packets=" + std::to_string(media.aac.size())), std::string::npos)
        << packets;

    EXPECT_TRUE(logger.contains("call 1: RTMP disconnect successful"));
    // Let the capture write the last packets before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    capture.stop();
    // Decoding the port as rtmpt makes tshark apply its RTMP dissector to this nonstandard port;
    // -V prints every field, which the searches below rely on.
    std::string dissected = runOutput({"tshark", "-r", dir + "/rtmp.pcap", "-d",
                                       "tcp.port==" + std::to_string(port) + ",rtmpt", "-V"});
    EXPECT_NE(dissected.find("(Handshake C0+C1)"), std::string::npos);
    EXPECT_NE(dissected.find("(Handshake C2)"), std::string::npos);
    EXPECT_NE(dissected.find("(Set Chunk Size 4096)"), std::string::npos);
    // The connect properties, including the publisher's flashVer, and the full publish and
    // unpublish command sequence must all appear.
    for (const char* field :
         {"AMF0 Command connect('live')", "Property 'app' String 'live'", "Property 'type' String 'nonprivate'",
          "Property 'flashVer' String 'FMLE/3.0 (compatible; FMSc/1.0)'",
          "Property 'swfUrl' String 'rtmp://127.0.0.1:", "Property 'tcUrl' String 'rtmp://127.0.0.1:",
          "AMF0 Command releaseStream('test')", "AMF0 Command FCPublish('test')", "AMF0 Command createStream()",
          "AMF0 Command publish('test')", "AMF0 Command FCunpublish()", "AMF0 Command deleteStream()"})
        EXPECT_NE(dissected.find(field), std::string::npos) << field;
    // Any framing tshark could not parse shows up as "Malformed".
    EXPECT_EQ(dissected.find("Malformed"), std::string::npos);
    // Each message with the chunk stream it travelled on: publish on 4,
    // video on 5, audio on 6.
    std::map<std::string, std::set<std::string>> streams;
    std::istringstream lines(dissected);
    std::string line, message;
    while (std::getline(lines, line)) {
        // Each RTMP message starts a line "Real Time Messaging Protocol (<summary>)"; its chunk
        // stream id appears on a later line.
        size_t open = line.find("Real Time Messaging Protocol (");
        if (open == 0) {
            // The prefix is 30 characters long and the last character is the closing parenthesis,
            // so this keeps only the summary, such as "Video Data".
            message = line.substr(30, line.size() - 31);
            continue;
        }
        size_t id = line.find("Chunk Stream ID: ");
        if (id != std::string::npos && !message.empty()) {
            // Only the first chunk stream id after each summary is kept, so nested fields of the
            // same message are not counted twice.
            streams[message].insert(line.substr(id + 17));
            message.clear();
        }
    }
    // Each set must hold one id only, so no message of a kind ever went out on a different chunk
    // stream.
    EXPECT_EQ(streams["AMF0 Command publish('test')"], std::set<std::string>{"4"});
    EXPECT_EQ(streams["Video Data"], std::set<std::string>{"5"});
    EXPECT_EQ(streams["Audio Data"], std::set<std::string>{"6"});
    EXPECT_EQ(streams["AMF0 Command connect('live')"], std::set<std::string>{"3"});
}

// A 720p call at 2.5 Mbit/s with its audio, each body handed over when it is
// due, as the streamer does: nginx takes it as fast as it comes, so the queue
// stays short and the level normal throughout. nginx acknowledges each full
// window of 5 MB only, so every 16 s or so the client waits one round trip
// for it. ZQ_RTMP_PUBLISH_SECONDS makes the run longer than the default 8 s.
TEST_F(RtmpNginxTest, A720pCallStaysAtTheNormalLevel)
{
    Media media;
    // 60 pictures of 720p at an ultrafast 2.5 Mbit/s; with -g 15 every fifteenth is a key frame,
    // so each pass through the list starts on one.
    ASSERT_TRUE(makeMedia(dir, &media, "testsrc2=size=1280x720:rate=30", 60, "2500k"));
    const char* seconds_text = getenv("ZQ_RTMP_PUBLISH_SECONDS");
    // Any text that is not a number gives 0 seconds, which leaves only the two sequence headers to
    // send.
    const uint64_t seconds = seconds_text != nullptr ? strtoull(seconds_text, nullptr, 10) : 8;

    auto owner = std::make_shared<Owner>();
    std::shared_ptr<RtmpClient> client = publishedClient(owner.get(), "call 2:", "level");
    ASSERT_TRUE(client);

    struct Item
    {
        uint64_t due;
        bool video;
        // Pointers into media and the two headers below, which stay alive until the loop ends, so
        // the repeated bodies are never copied into the list.
        const Bytes* body;
    };
    const uint64_t start = zq_timer_now() + 50;
    const Bytes video_header = avcSequenceHeader(media.sps, media.pps);
    const Bytes audio_header = {0xAF, 0x00, uint8_t(media.audio_config >> 8), uint8_t(media.audio_config)};
    // The sequence headers come first and keep that place through the stable sort.
    std::vector<Item> items = {{start, true, &video_header}, {start, false, &audio_header}};
    // The pictures and the audio frames over and over, times going on.
    for (uint64_t i = 0; i * 1000 / 30 < seconds * 1000; ++i)
        items.push_back({start + i * 1000 / 30, true, &media.frames[i % media.frames.size()].second});
    // At 48 kHz frame i is due at i*21.33 ms, so 8 s gives frames 0 to 374 (frame 375 would be due
    // at exactly 8000 ms).
    for (uint64_t i = 0; i * 1024 * 1000 / 48000 < seconds * 1000; ++i)
        items.push_back({start + i * 1024 * 1000 / 48000, false, &media.aac[i % media.aac.size()]});
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.due < b.due; });
    uint64_t late = 0;
    for (const Item& item : items) {
        while (zq_timer_now() < item.due)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The largest delay between a body's due time and its actual handover, reported with any
        // failure so a slow test machine can be told apart from a slow client.
        late = std::max(late, zq_timer_now() - item.due);
        QuendaByteBuffer buffer(uint32_t(item.body->size()));
        memcpy(buffer.data(), item.body->data(), item.body->size());
        const uint32_t length = uint32_t(item.body->size());
        ASSERT_TRUE(item.video ? client->sendVideo(&buffer, length, item.due) : client->sendAudio(&buffer, length, item.due));
    }
    {
        // The owner's lock guards the level list, which the client adds to from its own threads.
        std::lock_guard<std::mutex> g(owner->m);
        ASSERT_FALSE(owner->levels.empty());
        // The highest level reported during the run must still be the normal one.
        EXPECT_EQ(*std::max_element(owner->levels.begin(), owner->levels.end()), uint32_t(BufferLevel_Normal))
            << "handed over up to " << late << " ms late";
    }
    EXPECT_FALSE(logger.contains("call 2: buffer level changed")) << "handed over up to " << late << " ms late";
    EXPECT_EQ(owner->teardowns, 0);
    ASSERT_TRUE(released(client));
}

// ---- the streamer end to end: SRTP in, RTMP out ----

#include <srtp2/srtp.h>

#include "apps/quenda/protocols/rtmp/streamer.h"
#include "common/session_description/media_codec.h"

namespace {

// Plays the call that owns the streamer: it counts key frame requests and teardowns and reports a
// fixed bandwidth of 2,000,000, ignoring receiver reports.
class CallStandIn final : public MediaConsumerOwner
{
public:
    void MediaConsumerOwner_keyFrameNeeded(uint32_t, uint32_t) override { ++key_frames; }
    void MediaConsumerOwner_videoReceiverReport(const Rtcp::DecoderReport*, bool) override {}
    void MediaConsumerOwner_audioReceiverReport(const Rtcp::DecoderReport*, bool) override {}
    void MediaConsumerOwner_teardown() override { ++teardowns; }
    uint32_t MediaConsumerOwner_callBandwidth() const override { return 2000000; }
    void MediaConsumerOwner_setCallBandwidth(uint32_t, uint32_t) override {}
    // Atomic because the test thread polls these while the streamer calls in.
    std::atomic<int> key_frames{0}, teardowns{0};
};

// RTP packets of an access unit: single NAL units, FU-A above 1200 bytes.
void packetize(const std::vector<Bytes>& nals, uint32_t ts, uint16_t* seq, uint32_t ssrc, std::vector<Bytes>* out)
{
    // All NAL units share the access unit's timestamp; only the packet holding the last bytes of
    // the last unit gets the marker bit.
    for (size_t i = 0; i < nals.size(); ++i) {
        const Bytes& nal = nals[i];
        bool last = i + 1 == nals.size();
        auto header = [&](bool marker) {
            // Each packet takes the next sequence number from the caller's counter, so numbers
            // keep running across access units.
            uint16_t s = (*seq)++;
            // RTP version 2 with no padding, extension or CSRCs, payload type 96, then sequence,
            // timestamp and SSRC, all big-endian.
            return Bytes{0x80, uint8_t((marker ? 0x80 : 0) | 96), uint8_t(s >> 8), uint8_t(s), uint8_t(ts >> 24),
                         uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16),
                         uint8_t(ssrc >> 8), uint8_t(ssrc)};
        };
        if (nal.size() <= 1200) {
            Bytes p = header(last);
            p.insert(p.end(), nal.begin(), nal.end());
            out->push_back(p);
            continue;
        }
        // The one-byte NAL header is not copied; FU-A carries its bits in the two FU bytes, so a
        // 3000-byte unit becomes fragments of 1200, 1200 and 599 bytes at offsets 1, 1201 and
        // 2401.
        for (size_t at = 1; at < nal.size(); at += 1200) {
            size_t n = std::min<size_t>(1200, nal.size() - at);
            bool start = at == 1, end = at + n == nal.size();
            Bytes p = header(last && end);
            // The FU indicator keeps the F and NRI bits of the NAL header and sets type 28 (FU-A).
            p.push_back(uint8_t((nal[0] & 0xE0) | 28));
            // The FU header sets S on the first fragment and E on the last, and carries the
            // original NAL type.
            p.push_back(uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1F)));
            p.insert(p.end(), nal.begin() + long(at), nal.begin() + long(at + n));
            out->push_back(p);
        }
    }
}

}  // namespace

TEST_F(RtmpNginxTest, StreamerRepublishesSrtpH264AndLatmUnchanged)
{
    srtp_init();
    runOutput({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
               "-frames:v", "45", "-c:v", "libx264", "-bf", "0", "-g", "15", "-pix_fmt", "yuv420p", "-f", "h264",
               dir + "/v.h264"});
    // The audio is sent as LATM inside LOAS at 32 kHz so the streamer has to repackage it for FLV.
    runOutput({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=32000", "-t", "1.5", "-c:a", "aac", "-b:a", "48k", "-f", "latm",
               dir + "/a.latm"});
    // Access units of the H.264 file, and the file's NAL units other than parameter sets.
    std::vector<std::vector<Bytes>> units;
    std::vector<Bytes> slices_and_sei;
    {
        // Units gather until a slice closes the access unit, so SPS, PPS and SEI travel in the
        // same RTP access unit as the following slice.
        std::vector<Bytes> current;
        for (const Bytes& nal : splitAnnexB(readFile(dir + "/v.h264"))) {
            uint8_t type = nal[0] & 0x1F;
            if (type == 9)
                continue;
            current.push_back(nal);
            if (type != 7 && type != 8)
                slices_and_sei.push_back(nal);
            if (type == 1 || type == 5) {
                units.push_back(current);
                current.clear();
            }
        }
    }
    // LOAS frames without their 3-byte sync header.
    std::vector<Bytes> latm;
    {
        std::string data = readFile(dir + "/a.latm");
        const uint8_t* d = reinterpret_cast<const uint8_t*>(data.data());
        for (size_t i = 0; i + 3 <= data.size();) {
            // LOAS sync is the 11-bit word 0x2B7: byte 0x56 then the top three bits of the next
            // byte set.
            ASSERT_TRUE(d[i] == 0x56 && (d[i + 1] & 0xE0) == 0xE0);
            // The 13-bit length counts the bytes after the 3-byte header; the copy is clipped at
            // the end of the file.
            size_t n = size_t(d[i + 1] & 0x1F) << 8 | d[i + 2];
            latm.emplace_back(d + i + 3, d + std::min(data.size(), i + 3 + n));
            i += 3 + n;
        }
    }
    // ffmpeg was asked for 45 pictures, one slice each, so there must be 45 access units.
    ASSERT_EQ(units.size(), 45u);
    ASSERT_GT(latm.size(), 40u);

    // The far end's keys, and its packets protected with them.
    MediaDescription::CryptoLine crypto{};
    crypto.profile = srtp_profile_aes128_cm_sha1_80;
    // 30 bytes of key and salt for AES-128 counter mode: a 16-byte key and a 14-byte salt; the
    // same line configures the streamer, so both ends share them.
    for (int i = 0; i < 30; ++i)
        crypto.keySalt[i] = uint8_t(i * 11 + 1);
    crypto.lifetime = 48;
    srtp_t sender = nullptr;
    // The sender's policy covers any outbound SSRC, so one session protects both the video
    // (0x1111) and the audio (0x22222222) packets.
    srtp_policy_t* policy = crypto.createPolicy(ssrc_any_outbound, nullptr);
    ASSERT_EQ(srtp_create(&sender, policy), srtp_err_status_ok);
    MediaDescription::CryptoLine::releasePolicy(policy);
    // srtp_protect needs room for the authentication tag and updates n to the protected length,
    // which the packet is cut back to.
    auto protect = [&](Bytes p) {
        int n = int(p.size());
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
        EXPECT_EQ(srtp_protect(sender, p.data(), &n), srtp_err_status_ok);
        p.resize(size_t(n));
        return p;
    };

    // The payload types 96 and 107 match those written into the RTP headers built below.
    MediaCodec* h264 = MediaCodec::allocate(96);
    ASSERT_TRUE(h264->setCodec("H264", 4));
    h264->clockRate = 90000;
    MediaCodec* aac = MediaCodec::allocate(107);
    ASSERT_TRUE(aac->setCodec("MP4A-LATM", 9));
    aac->clockRate = 32000;

    CallStandIn call;
    StreamerServices services;
    services.allocator = allocator;
    services.logger = &logger;
    services.local_ipv4 = loopbackV4();
    ipAddressMakeInvalid(&services.local_ipv6);
    services.worker = StreamerWorker::CreateShared(&logger, 0);
    ASSERT_TRUE(services.worker);
    // The streamer receives the same clock rates and crypto lines the packets are built with.
    Streamer* streamer = Streamer::Create(services, &call, "call 5:", services.local_ipv4);
    ASSERT_NE(streamer, nullptr);
    ASSERT_TRUE(streamer->configureCodecs(aac, &crypto, h264, &crypto));
    // The codecs are freed right after configuration, so the streamer cannot depend on them
    // afterwards.
    MediaCodec::free(h264);
    MediaCodec::free(aac);
    MediaConsumer::ConfigureParameters configure;
    configure.streamUrl = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/test";
    ASSERT_TRUE(streamer->configure(configure));
    // Publishing has begun once the streamer asks for a key frame.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Key frame requests arrive from the streamer's threads; polling every 10 ms for at most 30 s
    // bounds the wait.
    while (call.key_frames == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(call.key_frames, 0);

    // Both streams' RTP time 0 is the same NTP time.
    Rtcp::SenderReport report;
    // Sending the same report for video and audio ties RTP timestamp 0 of both streams to one
    // wall-clock instant, so their FLV times line up.
    report.ntpSeconds = 3900000000u;
    report.rtpTimestamp = 0;
    streamer->handleSenderReport(report, true);
    streamer->handleSenderReport(report, false);

    struct Item
    {
        uint64_t due;
        bool video;
        Bytes packet;
    };
    std::vector<Item> items;
    uint16_t vseq = 1000, aseq = 2000;
    const uint64_t start = zq_timer_now() + 50;
    for (size_t i = 0; i < units.size(); ++i) {
        std::vector<Bytes> packets;
        // 3000 ticks of the 90 kHz clock per picture is 30 per second; each access unit's packets
        // are all due at its picture time.
        packetize(units[i], uint32_t(i * 3000), &vseq, 0x1111, &packets);
        for (Bytes& p : packets)
            items.push_back({start + i * 1000 / 30, true, protect(p)});
    }
    for (size_t i = 0; i < latm.size(); ++i) {
        uint32_t ts = uint32_t(i * 1024);
        uint16_t s = aseq++;
        // One LATM payload per packet with the marker set, payload type 107 and SSRC 0x22222222.
        Bytes p = {0x80, uint8_t(0x80 | 107), uint8_t(s >> 8), uint8_t(s), uint8_t(ts >> 24), uint8_t(ts >> 16),
                   uint8_t(ts >> 8), uint8_t(ts), 0x22, 0x22, 0x22, 0x22};
        p.insert(p.end(), latm[i].begin(), latm[i].end());
        // 1024 samples at 32 kHz: frame i is due after i*32 ms.
        items.push_back({start + i * 1024 * 1000 / 32000, false, protect(p)});
    }
    // The stable sort keeps the packets of one access unit in sequence order, since they share a
    // due time.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.due < b.due; });
    for (const Item& item : items) {
        while (zq_timer_now() < item.due)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (item.video)
            streamer->handleVideoPacket(item.packet.data(), uint32_t(item.packet.size()));
        else
            streamer->handleAudioPacket(item.packet.data(), uint32_t(item.packet.size()));
    }
    // A packet whose authentication fails changes nothing: here a protected
    // audio packet given the next sequence number.
    Bytes forged;
    // Takes the last audio packet sent; rewriting its sequence number to the next one breaks its
    // authentication tag.
    for (const Item& item : items)
        if (!item.video)
            forged = item.packet;
    forged[2] = uint8_t(aseq >> 8);
    forged[3] = uint8_t(aseq);
    const uint32_t audio_received = streamer->getAudioPacketsReceived();
    EXPECT_EQ(audio_received, latm.size());
    streamer->handleAudioPacket(forged.data(), uint32_t(forged.size()));
    EXPECT_EQ(streamer->getAudioPacketsReceived(), audio_received);
    // Every video packet sent counts: vseq has advanced once per packet from 1000.
    EXPECT_EQ(streamer->getVideoPacketsReceived(), uint32_t(vseq - 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Releasing the streamer ends the publish, which lets nginx finish test.flv.
    streamer->Release();
    srtp_dealloc(sender);

    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!logger.contains("call 5: RTMP disconnect successful") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(logger.contains("call 5: RTMP disconnect successful"));
    // Shares the deadline above, so both waits together take at most 30 s.
    while (!logger.contains("connection : ") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(call.teardowns, 0);
    // The full log is printed if any part of the media was discarded.
    EXPECT_FALSE(logger.contains("Discarding")) << testing::PrintToString(logger.lines());

    // nginx's recording carries the file's NAL units and the LATM payloads' frames unchanged.
    std::string recording = dir + "/test.flv";
    std::string probe;
    for (int i = 0; i < 100; ++i) {
        probe = runOutput({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,sample_rate",
                           "-of", "compact", recording});
        if (probe.find("h264") != std::string::npos && probe.find("aac") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(probe.find("codec_name=h264|width=320|height=240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=aac|sample_rate=32000"), std::string::npos) << probe;
    // Copies the video back out as Annex B; the comparison below skips SPS, PPS and AUD units,
    // which the conversion may add or repeat.
    runOutput({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", recording, "-map", "0:v", "-c", "copy",
               "-bsf:v", "h264_mp4toannexb", "-f", "h264", dir + "/out.h264"});
    std::vector<Bytes> received;
    for (const Bytes& nal : splitAnnexB(readFile(dir + "/out.h264"))) {
        uint8_t type = nal[0] & 0x1F;
        if (type != 7 && type != 8 && type != 9)
            received.push_back(nal);
    }
    // Every slice and SEI must come back byte for byte and in order.
    EXPECT_EQ(received.size(), slices_and_sei.size());
    EXPECT_TRUE(received == slices_and_sei);
    runOutput({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", recording, "-map", "0:a", "-c", "copy", "-f",
               "adts", dir + "/out.aac"});
    std::string adts = readFile(dir + "/out.aac");
    size_t frames = 0;
    // Counts ADTS frames by stepping over each one's 13-bit length; each must match one LOAS frame
    // sent.
    for (size_t i = 0; i + 7 <= adts.size(); ++frames) {
        const uint8_t* d = reinterpret_cast<const uint8_t*>(adts.data()) + i;
        i += size_t(d[3] & 3) << 11 | size_t(d[4]) << 3 | d[5] >> 5;
    }
    EXPECT_EQ(frames, latm.size());
}
