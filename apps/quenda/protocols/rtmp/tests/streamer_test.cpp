// The streamer's configuration checks, gap handling and bit-rate requests.

#include <gtest/gtest.h>

#include <srtp2/srtp.h>

#include <thread>

#include "apps/quenda/protocols/rtmp/streamer.h"
#include "apps/quenda/protocols/rtmp/tests/rtmp_test_support.h"
#include "common/session_description/media_codec.h"
#include "media/media_common/held_media_budget/held_media_budget.h"

using namespace Quenda::Cmgr;
using namespace rtmp_test;

namespace {

class CallStandIn final : public MediaConsumerOwner
{
public:
    void MediaConsumerOwner_keyFrameNeeded(uint32_t, uint32_t) override { ++key_frames; }
    void MediaConsumerOwner_videoReceiverReport(const Rtcp::DecoderReport* r, bool) override { video_reports.push_back(*r); }
    void MediaConsumerOwner_audioReceiverReport(const Rtcp::DecoderReport* r, bool) override { audio_reports.push_back(*r); }
    void MediaConsumerOwner_teardown() override { ++teardowns; }
    uint32_t MediaConsumerOwner_callBandwidth() const override { return bandwidth; }
    void MediaConsumerOwner_setCallBandwidth(uint32_t bps, uint32_t) override { requests.push_back(bps); }
    std::atomic<int> key_frames{0}, teardowns{0};
    // The streamer reads this as the call's current bandwidth; a test changes it between buffer
    // updates to match a request that was granted.
    uint32_t bandwidth = 2000000;
    std::vector<uint32_t> requests;
    std::vector<Rtcp::DecoderReport> video_reports, audio_reports;
};

// Video gets payload type 96, which the rtp() helper stamps on the video packets, and audio gets
// 107. The destructor frees both, so each scope's codecs go at its end.
struct Codecs
{
    MediaCodec* video;
    MediaCodec* audio;
    Codecs(const char* v, const char* a)
    {
        video = MediaCodec::allocate(96);
        video->setCodec(v, strlen(v));
        audio = MediaCodec::allocate(107);
        audio->setCodec(a, strlen(a));
    }
    ~Codecs()
    {
        MediaCodec::free(video);
        MediaCodec::free(audio);
    }
};

class StreamerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // libsrtp is set up before the streamer exists, since configureCodecs may build SRTP
        // sessions from a crypto line.
        srtp_init();
        services.allocator = testEnvironment(&logger);
        services.logger = &logger;
        services.local_ipv4 = loopbackV4();
        ipAddressMakeInvalid(&services.local_ipv6);
        // The index 3 given here is the one the streamer logs when it is created.
        services.worker = StreamerWorker::CreateShared(&logger, 3);
        streamer = Streamer::Create(services, &call, "call 4:", services.local_ipv4);
        ASSERT_NE(streamer, nullptr);
    }
    void TearDown() override
    {
        if (streamer)
            streamer->Release();
        // The worker and the client threads finish on their own; give them the logger until then.
        services.worker.reset();
        EXPECT_TRUE(waitForConnectionThreads());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    CaptureLogger logger;
    CallStandIn call;
    StreamerServices services;
    Streamer* streamer = nullptr;
};

// Builds an RTP version 2 packet with no CSRCs, no extension and no padding. The marker is the top
// bit of the second byte, the SSRC is fixed at 9, and the payload follows the 12-byte header.
Bytes rtp(uint16_t seq, uint32_t ts, bool marker, uint8_t pt, Bytes payload)
{
    Bytes p = {0x80, uint8_t((marker ? 0x80 : 0) | pt), uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24),
               uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 0, 0, 0, 9};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

}  // namespace

TEST_F(StreamerTest, CodecsOtherThanH264AndLatmAreRefused)
{
    EXPECT_TRUE(logger.contains("call 4: using streamer worker 3"));
    {
        Codecs c("VP8", "MP4A-LATM");
        EXPECT_FALSE(streamer->configureCodecs(c.audio, nullptr, c.video, nullptr));
        EXPECT_TRUE(logger.contains("call 4: failed to configure - expected H264 video but got VP8"));
    }
    {
        Codecs c("H264", "opus");
        EXPECT_FALSE(streamer->configureCodecs(c.audio, nullptr, c.video, nullptr));
        EXPECT_TRUE(logger.contains("call 4: failed to configure - expected MP4A-LATM audio but got"));
    }
    Codecs c("H264", "MP4A-LATM");
    // A null audio codec is accepted: video alone is enough to configure.
    EXPECT_TRUE(streamer->configureCodecs(nullptr, nullptr, c.video, nullptr));
    EXPECT_TRUE(streamer->configureCodecs(c.audio, nullptr, c.video, nullptr));
}

TEST_F(StreamerTest, KeysThatLibsrtpRefusesFailTheCallNotTheProcess)
{
    Codecs c("H264", "MP4A-LATM");
    MediaDescription::CryptoLine crypto{};
    crypto.profile = srtp_profile_null_sha1_80;  // a null cipher the line does not allow
    EXPECT_FALSE(streamer->configureCodecs(c.audio, &crypto, c.video, nullptr));
    EXPECT_TRUE(logger.contains("call 4: failed to configure - SRTP keys refused"));
}

TEST_F(StreamerTest, AVideoGapAsksForAKeyFrameAndClearsTheAccessUnit)
{
    Codecs c("H264", "MP4A-LATM");
    ASSERT_TRUE(streamer->configureCodecs(c.audio, nullptr, c.video, nullptr));
    int before = call.key_frames;
    // Sequence 100 and then 103 is a gap, so one key frame is asked for at once. p3 has the same
    // time stamp as p2, so it belongs to the gap frame and is discarded. The report then shows 3
    // lost and 2 received.
    Bytes p1 = rtp(100, 3000, false, 96, {0x06, 1, 2});
    Bytes p2 = rtp(103, 6000, false, 96, {0x65, 1, 2});
    Bytes p3 = rtp(104, 6000, true, 96, {0x65, 3, 4});
    streamer->handleVideoPacket(p1.data(), uint32_t(p1.size()));
    streamer->handleVideoPacket(p2.data(), uint32_t(p2.size()));
    streamer->handleVideoPacket(p3.data(), uint32_t(p3.size()));
    EXPECT_EQ(call.key_frames, before + 1);
    // The buffer clearing is logged from the worker, so the log is polled until kLoadedWaitLimit
    // runs out.
    auto deadline = std::chrono::steady_clock::now() + kLoadedWaitLimit;
    while (!logger.contains("call 4: Clearing video buffer due to drop packets") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(logger.contains("call 4: Clearing video buffer due to drop packets"));
    EXPECT_TRUE(logger.contains("call 4: Discarding video packet with seq num 104"));
    streamer->poll();
    ASSERT_EQ(call.video_reports.size(), 1u);
    EXPECT_EQ(call.video_reports[0].lost, 3);
    EXPECT_EQ(call.video_reports[0].received, 2);
    // A short packet is refused before its header is read.
    Bytes tiny = {0x80, 96, 0, 1, 0, 0, 0};
    // Seven bytes are fewer than the 12 of a fixed RTP header.
    streamer->handleVideoPacket(tiny.data(), uint32_t(tiny.size()));
    EXPECT_TRUE(logger.contains("call 4: Discarding incomplete RTP packet"));
}

TEST_F(StreamerTest, BufferLevelsBecomeBitRateRequests)
{
    MediaConsumer::ConfigureParameters p;
    p.streamUrl = "rtmp://127.0.0.1:1/live/x";  // nothing listens: only the call bandwidth matters here
    streamer->configure(p);
    // With a rate of 1,000,000 bps against a bandwidth of 2,000,000, Critical asks for 800,000,
    // logged as 800 Kbps. After the call takes 800,000, Normal at 800,000 asks for 1,777,777.
    streamer->rtmpClientOwner_buffer_update(BufferLevel_Critical, 1000000);
    ASSERT_EQ(call.requests.size(), 1u);
    EXPECT_EQ(call.requests[0], 800000u);
    EXPECT_TRUE(logger.contains("call 4: requesting new video bitrate of 800 Kbps level critical"));
    call.bandwidth = 800000;
    streamer->rtmpClientOwner_buffer_update(BufferLevel_Normal, 800000);
    ASSERT_EQ(call.requests.size(), 2u);
    EXPECT_EQ(call.requests[1], 1777777u);
    // Die is the RTMP client's own business.
    streamer->rtmpClientOwner_buffer_update(BufferLevel_Die, 100);
    EXPECT_EQ(call.requests.size(), 2u);
}

// Before its stream is published a call holds its pictures; those the
// process-wide budget refuses are dropped, and the call says so once.
TEST_F(StreamerTest, HeldPicturesPastTheProcessWideBoundAreDroppedAndSaidOnce)
{
    Codecs c("H264", "MP4A-LATM");
    ASSERT_TRUE(streamer->configureCodecs(c.audio, nullptr, c.video, nullptr));
    // 2u << 20 is 2,097,152 bytes, which the log states as 2 MB.
    held_media_budget_set_limit(2u << 20);
    // Other calls' held media leave less room than the block a picture is built in.
    const uint64_t other = held_media_budget_limit() - held_media_budget_in_use() - 100 * 1024;
    ASSERT_TRUE(held_media_budget_take(other));
    Bytes idr(600, 0x55);
    idr[0] = 0x65;
    // Ten IDR pictures, each a single packet with the marker set, have consecutive sequence
    // numbers and time stamps 3000 apart. All of them pass intake and reach the hold.
    for (uint16_t i = 0; i < 10; ++i) {
        Bytes p = rtp(uint16_t(200 + i), 3000u * i, true, 96, idr);
        streamer->handleVideoPacket(p.data(), uint32_t(p.size()));
    }
    const std::string said = "call 4: held media reached the process-wide bound of 2 MB";
    auto deadline = std::chrono::steady_clock::now() + kLoadedWaitLimit;
    while (!logger.contains(said) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The rest of the pictures, refused too, are not said again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(logger.count(said), 1u);
    // Only the budget's refusal is logged, not the hold's own bound.
    EXPECT_EQ(logger.count("held media reached its bound"), 0u);
    // Gives back the other calls' bytes and resets the limit to 0, as the budget fixture's
    // TearDown does, so the tests that follow start from the same budget.
    held_media_budget_give(other);
    held_media_budget_set_limit(0);
}

TEST(StreamerWorkerPool, WorkersAreHandedOutInTurn)
{
    CaptureLogger logger;
    testEnvironment(&logger);
    {
        StreamerWorkerPool pool;
        ASSERT_TRUE(pool.start(&logger, 2));
        // With two workers the first one handed out is index 1, and then they alternate.
        EXPECT_EQ(pool.getStreamerWorker()->index(), 1);
        EXPECT_EQ(pool.getStreamerWorker()->index(), 0);
        EXPECT_EQ(pool.getStreamerWorker()->index(), 1);
    }
    {
        StreamerWorkerPool pool;
        ASSERT_TRUE(pool.start(&logger, 1));
        EXPECT_EQ(pool.getStreamerWorker()->index(), 0);
        EXPECT_EQ(pool.getStreamerWorker()->index(), 0);
    }
    StreamerWorkerPool pool;
    ASSERT_TRUE(pool.start(&logger, 9));
    // Asking for 9 workers yields 4.
    EXPECT_EQ(pool.count(), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
