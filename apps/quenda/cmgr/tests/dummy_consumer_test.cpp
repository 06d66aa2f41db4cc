/*
 * These tests drive DummyConsumer against FakeCmgr and an owner that keeps every receiver report
 * it is handed. They cover packet and sender-report counting, the stored configuration, and the
 * poll that turns heard RTP streams into per-SSRC reports. TearDown releases the consumer and then
 * expects no live "Dummy" allocations, so every test also checks that what Create allocated is
 * given back.
 */
#include "apps/quenda/cmgr/dummy_consumer.h"

#include "apps/quenda/cmgr/tests/call_test_support.h"

#include <gtest/gtest.h>

using namespace Quenda::Cmgr;
using namespace Quenda::Cmgr::Testing;

namespace {

// Copies each report, because only a pointer is passed, and keeps the deferred flag of video
// reports alongside them.
class ReportingOwner : public MediaConsumerOwner
{
public:
    void MediaConsumerOwner_keyFrameNeeded(uint32_t, uint32_t) override {}
    void MediaConsumerOwner_videoReceiverReport(const Rtcp::DecoderReport* report, bool deferred) override
    {
        video.push_back(*report);
        videoDeferred.push_back(deferred);
    }
    void MediaConsumerOwner_audioReceiverReport(const Rtcp::DecoderReport* report, bool) override
    {
        audio.push_back(*report);
    }
    void MediaConsumerOwner_teardown() override {}
    uint32_t MediaConsumerOwner_callBandwidth() const override { return 0; }
    void MediaConsumerOwner_setCallBandwidth(uint32_t, uint32_t) override {}

    std::vector<Rtcp::DecoderReport> video;
    std::vector<bool> videoDeferred;
    std::vector<Rtcp::DecoderReport> audio;
};

class DummyConsumerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_consumer = DummyConsumer::Create(&m_cmgr, &m_owner);
        ASSERT_NE(nullptr, m_consumer);
    }
    void TearDown() override
    {
        if (m_consumer != nullptr)
            m_consumer->Release();
        EXPECT_EQ(0, m_cmgr.m_allocator.live("Dummy"));
    }

    FakeCmgr m_cmgr;
    ReportingOwner m_owner;
    DummyConsumer* m_consumer = nullptr;
};

}  // namespace

TEST_F(DummyConsumerTest, CountsEveryPacketAndReportOfItsKindOnce)
{
    // Create leaves exactly one live "Dummy" allocation, which TearDown expects Release to return.
    EXPECT_EQ(1, m_cmgr.m_allocator.live("Dummy"));
    std::vector<uint8_t> rtp = rtpPacket(116, 1, 0x11);
    const uint8_t junk[3] = {1, 2, 3};
    struct Case
    {
        const uint8_t* data;
        uint32_t length;
    } cases[] = {{nullptr, 0}, {junk, 3}, {rtp.data(), uint32_t(rtp.size())}};
    // Every video packet is counted whatever its content: null with length 0, three junk bytes and
    // a valid RTP packet make 3.
    for (const Case& c : cases)
        m_consumer->handleVideoPacket(c.data, c.length);
    m_consumer->handleAudioPacket(junk, 0);
    EXPECT_EQ(3u, m_consumer->getNumVideoPacketsReceived());
    EXPECT_EQ(1u, m_consumer->getNumAudioPacketsReceived());

    Rtcp::SenderReport report;
    // true counts a video sender report and false an audio one.
    m_consumer->handleSenderReport(report, true);
    EXPECT_EQ(1u, m_consumer->getNumVideoSenderReportsReceived());
    EXPECT_EQ(0u, m_consumer->getNumAudioSenderReportsReceived());
    m_consumer->handleSenderReport(report, false);
    m_consumer->handleSenderReport(report, false);
    EXPECT_EQ(1u, m_consumer->getNumVideoSenderReportsReceived());
    EXPECT_EQ(2u, m_consumer->getNumAudioSenderReportsReceived());
}

TEST_F(DummyConsumerTest, ConfigureKeepsTheParametersAndSucceedsWithoutAFramework)
{
    // Before configure the resolution is 1.
    EXPECT_EQ(1u, m_consumer->getConfiguration().resolution);
    MediaConsumer::ConfigureParameters parameters;
    parameters.mediaFramework = nullptr;
    parameters.resolution = 2;
    parameters.recordingDirectory = "/rec";
    parameters.overwrite = true;
    parameters.recordingPath = "spaces_x/y";
    parameters.streamUrl = "rtmp://h/app/key";
    EXPECT_TRUE(m_consumer->configure(parameters));
    MediaConsumer::ConfigureParameters kept = m_consumer->getConfiguration();
    EXPECT_EQ(2u, kept.resolution);
    EXPECT_EQ("/rec", kept.recordingDirectory.string());
    EXPECT_TRUE(kept.overwrite);
    EXPECT_EQ("spaces_x/y", kept.recordingPath);
    EXPECT_EQ("rtmp://h/app/key", kept.streamUrl);
    // Null codec arguments are accepted as well.
    EXPECT_TRUE(m_consumer->configureCodecs(nullptr, nullptr, nullptr, nullptr));
}

// The poll reports each heard stream by its SSRC: packets since the last
// report and the gaps in the sequence numbers, across a wrap of the numbers.
TEST_F(DummyConsumerTest, PollReportsEachHeardStreamBySsrcWithItsLosses)
{
    // With nothing heard, a poll sends no report.
    m_consumer->poll();
    EXPECT_TRUE(m_owner.video.empty());
    EXPECT_TRUE(m_owner.audio.empty());

    // 65533 to 65535, then 0 and 2: the numbers wrap once and 1 is missing.
    for (uint16_t sequence : {65533, 65534, 65535, 0, 2})  // 1 is lost
    {
        std::vector<uint8_t> packet = rtpPacket(116, sequence, 0xABCD0001);
        m_consumer->handleVideoPacket(packet.data(), uint32_t(packet.size()));
    }
    std::vector<uint8_t> audio = rtpPacket(107, 7, 0xABCD0002);
    m_consumer->handleAudioPacket(audio.data(), uint32_t(audio.size()));
    m_consumer->poll();
    ASSERT_EQ(1u, m_owner.video.size());
    EXPECT_EQ(0xABCD0001u, m_owner.video[0].ssrc);
    // The expected count is 65538 - 65533 + 1 = 6; 5 arrived, so 1 is lost.
    EXPECT_EQ(5, m_owner.video[0].received);
    EXPECT_EQ(1, m_owner.video[0].lost);
    // The wrap adds one cycle of 65536 to the highest number heard, 2.
    EXPECT_EQ(65536u + 2u, m_owner.video[0].extendedHighestSequence);
    EXPECT_FALSE(m_owner.videoDeferred[0]);
    ASSERT_EQ(1u, m_owner.audio.size());
    EXPECT_EQ(0xABCD0002u, m_owner.audio[0].ssrc);
    EXPECT_EQ(0, m_owner.audio[0].lost);

    // Nothing new: no report. A late packet fills the gap and lowers the loss.
    m_consumer->poll();
    EXPECT_EQ(1u, m_owner.video.size());
    std::vector<uint8_t> late = rtpPacket(116, 1, 0xABCD0001);
    m_consumer->handleVideoPacket(late.data(), uint32_t(late.size()));
    // The highest number is unchanged, so no packet was expected since the last report, but the
    // late one arrived: received 1, lost -1.
    m_consumer->poll();
    ASSERT_EQ(2u, m_owner.video.size());
    EXPECT_EQ(1, m_owner.video[1].received);
    EXPECT_EQ(-1, m_owner.video[1].lost);
}
