#include "apps/quenda/cmgr/call_configuration.h"

#include "apps/quenda/cmgr/vimb_packets.h"
#include "common/logging/tests/capture_logger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Quenda::Cmgr;

namespace {

std::vector<uint8_t> configurationPacket(const char* recordingPath, const char* streamUrl)
{
    std::vector<uint8_t> packet(Rtcp::VIMB_CONFIGURATION_SIZE);
    Rtcp::vimb_configuration_write(recordingPath, streamUrl, packet.data());
    return packet;
}

CallConfiguration::ContactReader contactWith(const char* recording, const char* stream)
{
    return [recording, stream](Sip::ContactLineParameters* p) {
        snprintf(p->recordingParameters, sizeof(p->recordingParameters), "%s", recording);
        snprintf(p->streamingParameters, sizeof(p->streamingParameters), "%s", stream);
        return true;
    };
}

struct Consumer
{
    bool accept = true;
    int calls = 0;
    std::string recordingPath;
    std::string streamUrl;

    CallConfiguration::ConsumerConfigure fn()
    {
        return [this](const std::string& r, const std::string& s) {
            ++calls;
            recordingPath = r;
            streamUrl = s;
            return accept;
        };
    }
};

class CallConfigurationTest : public ::testing::Test
{
protected:
    std::shared_ptr<CaptureLogger> m_logger = std::make_shared<CaptureLogger>();
};

}  // namespace

TEST_F(CallConfigurationTest, OnlyExactVimbPacketsAreLookedAt)
{
    CallConfiguration config(7, 0, m_logger);
    std::vector<uint8_t> packet = configurationPacket("/rec/x", "");
    packet.resize(1033);
    EXPECT_FALSE(config.applicationPacketReceived(Rtcp::VIMB_NAME, packet.data(), 1031, true));
    EXPECT_FALSE(config.applicationPacketReceived(Rtcp::VIMB_NAME, packet.data(), 1033, true));
    EXPECT_FALSE(config.applicationPacketReceived(0x41424344, packet.data(), 1032, true));
    EXPECT_EQ(0u, m_logger->size());

    EXPECT_TRUE(config.applicationPacketReceived(Rtcp::VIMB_NAME, packet.data(), 1032, true));
    EXPECT_TRUE(m_logger->contains("call 7: received configuration"));
    Consumer consumer;
    EXPECT_EQ(CallConfiguration::OUTCOME_CONFIGURED, config.configure(nullptr, consumer.fn()));
    EXPECT_EQ("/rec/x", consumer.recordingPath);
    EXPECT_TRUE(m_logger->contains("call 7: retrieved recording path from RTCP: \"/rec/x\""));
}

TEST_F(CallConfigurationTest, CorruptedOrUnauthenticatedPacketsChangeNothing)
{
    CallConfiguration config(3, 0, m_logger);
    std::vector<uint8_t> good = configurationPacket("/rec/good", "");
    ASSERT_TRUE(config.applicationPacketReceived(Rtcp::VIMB_NAME, good.data(), good.size(), true));

    std::vector<uint8_t> bad = configurationPacket("/rec/bad", "");
    bad[1031] = 0;
    EXPECT_FALSE(config.applicationPacketReceived(Rtcp::VIMB_NAME, bad.data(), bad.size(), true));
    EXPECT_TRUE(m_logger->contains("call 3: dropping corrupted configuration"));
    // 1032 bytes, 16 a line.
    EXPECT_EQ(65u, m_logger->size() - 2);

    std::vector<uint8_t> forged = configurationPacket("/etc/forged", "");
    EXPECT_FALSE(config.applicationPacketReceived(Rtcp::VIMB_NAME, forged.data(), forged.size(), false));

    Consumer consumer;
    EXPECT_EQ(CallConfiguration::OUTCOME_CONFIGURED, config.configure(nullptr, consumer.fn()));
    EXPECT_EQ("/rec/good", consumer.recordingPath);
}

TEST_F(CallConfigurationTest, SilenceRetriesThreeTimesThenGivesUp)
{
    CallConfiguration config(9, 0, m_logger);
    Consumer consumer;
    for (uint32_t i = 1; i <= 3; ++i)
    {
        EXPECT_EQ(CallConfiguration::OUTCOME_RETRY, config.configure(nullptr, consumer.fn()));
        EXPECT_TRUE(m_logger->contains("call 9: retrying configuration (" + std::to_string(i) + "/3)..."));
    }
    EXPECT_FALSE(m_logger->contains("falling back"));
    EXPECT_EQ(CallConfiguration::OUTCOME_GIVE_UP, config.configure(nullptr, consumer.fn()));
    EXPECT_TRUE(m_logger->contains("call 9: falling back to SIP headers for recording path"));
    EXPECT_TRUE(m_logger->contains("call 9: failed to retrieve remote contact parameters"));
    EXPECT_TRUE(m_logger->contains("call 9: giving up configuration"));
    EXPECT_EQ(0, consumer.calls);
    EXPECT_FALSE(config.configured());
}

TEST_F(CallConfigurationTest, ContactParametersAreTheFallbackAtTheFourthCheck)
{
    CallConfiguration config(4, 0, m_logger);
    Consumer consumer;
    auto contact = contactWith("spaces_0123_20240101120000+0000", "");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(CallConfiguration::OUTCOME_RETRY, config.configure(contact, consumer.fn()));
    EXPECT_EQ(CallConfiguration::OUTCOME_CONFIGURED, config.configure(contact, consumer.fn()));
    EXPECT_EQ("spaces_0123_20240101120000+0000", consumer.recordingPath);
    EXPECT_TRUE(m_logger->contains(
        "call 4: retrieved recording path from headers: \"spaces_0123_20240101120000+0000\""));

    // Empty Contact parameters give nothing: the call gives up.
    CallConfiguration empty(5, 0, m_logger);
    auto none = contactWith("", "");
    for (int i = 0; i < 3; ++i)
        empty.configure(none, consumer.fn());
    EXPECT_EQ(CallConfiguration::OUTCOME_GIVE_UP, empty.configure(none, consumer.fn()));
}

TEST_F(CallConfigurationTest, ModeDecidesWhichTextConfigures)
{
    struct Case
    {
        int32_t mode;
        const char* recordingPath;
        const char* streamUrl;
        CallConfiguration::Outcome outcome;
    };
    const Case cases[] = {
        {0, "", "rtmp://h/app/name", CallConfiguration::OUTCOME_RETRY},
        {0, "/rec/a", "", CallConfiguration::OUTCOME_CONFIGURED},
        {1, "/rec/a", "", CallConfiguration::OUTCOME_RETRY},
        {1, "", "rtmp://h/app/name", CallConfiguration::OUTCOME_CONFIGURED},
        {2, "/rec/a", "", CallConfiguration::OUTCOME_CONFIGURED},
        {2, "", "rtmp://h/app/name", CallConfiguration::OUTCOME_CONFIGURED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.recordingPath + " " + c.streamUrl);
        CallConfiguration config(1, c.mode, m_logger);
        std::vector<uint8_t> packet = configurationPacket(c.recordingPath, c.streamUrl);
        ASSERT_TRUE(config.applicationPacketReceived(Rtcp::VIMB_NAME, packet.data(), packet.size(), true));
        Consumer consumer;
        EXPECT_EQ(c.outcome, config.configure(nullptr, consumer.fn()));
    }
}

TEST_F(CallConfigurationTest, RefusedConfigurationStillEndsTheSequence)
{
    for (int32_t mode : {0, 1})
    {
        CallConfiguration config(2, mode, m_logger);
        std::vector<uint8_t> packet = configurationPacket("/rec/a", "rtmp://h/app/name");
        config.applicationPacketReceived(Rtcp::VIMB_NAME, packet.data(), packet.size(), true);
        Consumer consumer;
        consumer.accept = false;
        EXPECT_EQ(CallConfiguration::OUTCOME_CONSUMER_REFUSED, config.configure(nullptr, consumer.fn()));
        EXPECT_TRUE(config.configured());
        EXPECT_EQ(CallConfiguration::OUTCOME_ALREADY_CONFIGURED, config.configure(nullptr, consumer.fn()));
        EXPECT_EQ(1, consumer.calls);
    }
    EXPECT_TRUE(m_logger->contains("call 2: failed to configure recording"));
    EXPECT_TRUE(m_logger->contains("call 2: failed to configure stream"));
}

TEST_F(CallConfigurationTest, LatePacketsOnlyReplaceTheStoredTexts)
{
    CallConfiguration config(6, 2, m_logger);
    Consumer consumer;
    EXPECT_EQ(CallConfiguration::OUTCOME_RETRY, config.configure(nullptr, consumer.fn()));
    // Arrives between a check and the next request: used at the next check.
    std::vector<uint8_t> first = configurationPacket("/rec/first", "");
    config.applicationPacketReceived(Rtcp::VIMB_NAME, first.data(), first.size(), true);
    EXPECT_EQ(CallConfiguration::OUTCOME_CONFIGURED, config.configure(nullptr, consumer.fn()));
    EXPECT_EQ("/rec/first", consumer.recordingPath);
    std::vector<uint8_t> second = configurationPacket("/rec/second", "");
    EXPECT_TRUE(config.applicationPacketReceived(Rtcp::VIMB_NAME, second.data(), second.size(), true));
    EXPECT_EQ(CallConfiguration::OUTCOME_ALREADY_CONFIGURED, config.configure(nullptr, consumer.fn()));
    EXPECT_EQ(1, consumer.calls);
}

TEST_F(CallConfigurationTest, LoggedStreamUrlsHideSecrets)
{
    struct Case
    {
        const char* url;
        const char* logged;
    };
    const Case cases[] = {
        {"rtmps://user:s3cret@live.example:443/app/abcdefgh1234", "rtmps://user:******@live.example:443/app/********1234"},
        {"rtmp://live.example/app/abcd", "rtmp://live.example/app/abcd"},
        {"rtmp://live.example/app/key?x=1", "rtmp://live.example/app/***?x=1"},
        {"rtmp://user@live.example/app/streamname", "rtmp://user@live.example/app/******name"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.logged, maskStreamUrlForLog(c.url)) << c.url;

    CallConfiguration config(8, 1, m_logger);
    std::vector<uint8_t> packet = configurationPacket("", cases[0].url);
    config.applicationPacketReceived(Rtcp::VIMB_NAME, packet.data(), packet.size(), true);
    Consumer consumer;
    ASSERT_EQ(CallConfiguration::OUTCOME_CONFIGURED, config.configure(nullptr, consumer.fn()));
    EXPECT_EQ(cases[0].url, consumer.streamUrl);
    EXPECT_FALSE(m_logger->contains("s3cret"));
    EXPECT_FALSE(m_logger->contains("abcdefgh"));
    EXPECT_TRUE(m_logger->contains(std::string("retrieved stream URL from RTCP: \"") + cases[0].logged));
}
