#include "apps/quenda/cmgr/rtp_session.h"

#include "apps/quenda/cmgr/tests/call_test_support.h"
#include "apps/quenda/cmgr/tests/srtp_peer.h"
#include "apps/quenda/cmgr/vimb_packets.h"

#include <gtest/gtest.h>

using namespace Quenda::Cmgr;
using namespace Quenda::Cmgr::Testing;

namespace {

class RecordingOwner : public RtpSessionOwner
{
public:
    void rtpRxFn(const RtpSession* session, const uint8_t* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_sessions.push_back(session);
        m_sequences.push_back(length >= 4 ? uint16_t((data[2] << 8) | data[3]) : 0);
    }
    std::vector<uint16_t> sequences()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_sequences;
    }
    std::mutex m_mutex;
    std::vector<const RtpSession*> m_sessions;
    std::vector<uint16_t> m_sequences;
};

class ReportOwner : public RtcpSessionWrappedObjectOwner
{
public:
    void rtcpObjectSenderReportReceived(const Rtcp::SenderReport* report) override
    {
        m_ssrcs.push_back(report->ssrc);
        m_packets.push_back(report->packetCount);
    }
    std::vector<uint32_t> m_ssrcs;
    std::vector<uint32_t> m_packets;
};

class RtpSessionTest : public ::testing::Test
{
protected:
    RtpSession* create()
    {
        IpAddress lo = loopbackAddress();
        m_cmgr.lockApp();
        RtpSession* session = RtpSession::Create(&m_cmgr, &lo);
        m_cmgr.unlockApp();
        return session;
    }
    void release(RtpSession* session)
    {
        m_cmgr.lockApp();
        session->Release();
        m_cmgr.unlockApp();
    }
    uint32_t receivedOn(uint16_t port)
    {
        uint32_t generation = 0, received = 0, undelivered = 0;
        ZqNetworkDataPort* dataPort = m_cmgr.m_layer->findPort(port, &generation);
        if (dataPort == nullptr)
            return 0;
        dataPort->getReceivedPacketCount(&received, &undelivered);
        return received;
    }

    FakeCmgr m_cmgr;
};

}  // namespace

TEST_F(RtpSessionTest, TakesAnEvenOddPairAndHandsRtpToItsOwnerOnceSet)
{
    RtpSession* session = create();
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(1, m_cmgr.m_allocator.live("RtpSession"));
    EXPECT_EQ(0, session->getRtpPort() % 2);
    EXPECT_EQ(session->getRtpPort() + 1, session->getRtcpPort());
    ASSERT_NE(nullptr, session->getRtcpSession());

    UdpPeer far;
    // Before an owner is set a packet is dropped without harm.
    far.sendTo(session->getRtpPort(), rtpPacket(116, 1, 0x1234));
    ASSERT_TRUE(waitFor([&] { return receivedOn(session->getRtpPort()) >= 1; }));

    RecordingOwner owner;
    session->setOwner(&owner);
    far.sendTo(session->getRtpPort(), rtpPacket(116, 2, 0x1234));
    far.sendTo(session->getRtpPort(), rtpPacket(0, 3, 0x9999));
    // RTCP on the RTP port is not RTP: the owner never sees it.
    far.sendTo(session->getRtpPort(), {0x80, 200, 0, 1, 0, 0, 0, 1});
    ASSERT_TRUE(waitFor([&] { return owner.sequences().size() >= 2; }));
    ASSERT_TRUE(waitFor([&] { return receivedOn(session->getRtpPort()) >= 4; }));
    EXPECT_EQ((std::vector<uint16_t>{2, 3}), owner.sequences());
    EXPECT_EQ(session, owner.m_sessions.front());

    release(session);
    EXPECT_EQ(0, m_cmgr.m_allocator.live("RtpSession"));
}

TEST_F(RtpSessionTest, RtcpSenderFollowsTheRemoteDescriptionsAddress)
{
    m_cmgr.m_parameters.callTrace = true;
    RtpSession* session = create();
    ASSERT_NE(nullptr, session);
    ReportOwner owner;
    RtcpSessionWrappedObjectInterface* decoder = session->getRtcpSession()->registerDecoder(&owner, 0);
    ASSERT_NE(nullptr, decoder);
    IpAddress lo = loopbackAddress();
    UdpPeer first, second;
    // An APP packet leaves at once, whatever the report interval.
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto sendApp = [&] { session->getRtcpSession()->sendApplicationDefined(0, Rtcp::VIMB_NAME, 0, payload, 8, false); };

    m_cmgr.lockApp();
    EXPECT_FALSE(session->rtcpSenderActive());
    session->setDefaultControlDestination(&lo, first.port());
    EXPECT_TRUE(session->rtcpSenderActive());
    ZqNetworkDataEgress* sender = session->getRtcpSender();
    ASSERT_NE(nullptr, sender);
    size_t lines = m_cmgr.m_logger->count("RtpSession default control address now");
    // The same address and port again leave the sender as it is.
    session->setDefaultControlDestination(&lo, first.port());
    EXPECT_EQ(sender, session->getRtcpSender());
    EXPECT_EQ(lines, m_cmgr.m_logger->count("RtpSession default control address now"));
    m_cmgr.unlockApp();

    sendApp();
    std::vector<uint8_t> datagram = first.receive(kLoadedWaitMs);
    ASSERT_GE(datagram.size(), 8u);
    EXPECT_EQ(2, datagram[0] >> 6);
    EXPECT_TRUE(datagram[1] >= 200 && datagram[1] <= 206) << int(datagram[1]);

    // A changed port alone replaces the destination.
    m_cmgr.lockApp();
    session->setDefaultControlDestination(&lo, second.port());
    IpAddress address{};
    uint32_t port = 0;
    ASSERT_NE(nullptr, session->getRtcpSender());
    session->getRtcpSender()->getDestination(&address, &port);
    EXPECT_EQ(second.port(), port);
    EXPECT_EQ(lines + 1, m_cmgr.m_logger->count("RtpSession default control address now"));
    m_cmgr.unlockApp();
    sendApp();
    EXPECT_FALSE(second.receive(kLoadedWaitMs).empty());

    // No RTCP in the remote description: no sender, nothing leaves.
    m_cmgr.lockApp();
    session->setDefaultControlDestination(nullptr, 0);
    EXPECT_FALSE(session->rtcpSenderActive());
    EXPECT_EQ(nullptr, session->getRtcpSender());
    EXPECT_TRUE(m_cmgr.m_logger->contains("RtpSession default control address no longer available"));
    m_cmgr.unlockApp();
    sendApp();
    EXPECT_TRUE(second.receive(300).empty());

    // A later description with an address brings it back.
    m_cmgr.lockApp();
    session->setDefaultControlDestination(&lo, first.port());
    EXPECT_TRUE(session->rtcpSenderActive());
    m_cmgr.unlockApp();
    sendApp();
    EXPECT_FALSE(first.receive(kLoadedWaitMs).empty());

    decoder->Deregister();
    release(session);
}

TEST_F(RtpSessionTest, FailureToMakeTheRtcpSessionUndoesEverything)
{
    m_cmgr.m_refuse_rtcp = true;
    EXPECT_EQ(nullptr, create());
    EXPECT_TRUE(m_cmgr.m_logger->contains("unable to create RTP session RTCP handler"));
    EXPECT_EQ(0, m_cmgr.m_allocator.live("RtpSession"));
    m_cmgr.m_refuse_rtcp = false;
    RtpSession* session = create();
    ASSERT_NE(nullptr, session);
    release(session);
}

TEST_F(RtpSessionTest, WithoutIceNothingIsAwaitedAndNoCandidatesAreWritten)
{
    RtpSession* session = create();
    ASSERT_NE(nullptr, session);
    EXPECT_FALSE(session->awaitingLocalIceCandidates());
    EXPECT_FALSE(session->awaitingChosenIceCandidates());
    MediaDescription* media = MediaDescription::allocate();
    ASSERT_NE(nullptr, media);
    session->writeLocalIceCandidates(media);
    EXPECT_EQ(0u, media->numCandidates);
    EXPECT_EQ(0u, media->numRtcpCandidates);
    EXPECT_EQ('\0', media->iceUfrag[0]);
    MediaDescription::free(media);
    release(session);
}

// SRTCP from a libsrtp sender (pylibsrtp) decrypts with the receive keys and its
// sender reports reach the decoder registered in the session.
TEST_F(RtpSessionTest, SrtcpSenderReportsFromALibsrtpPeerAreDecrypted)
{
    if (!SrtpPeer::available())
        GTEST_SKIP() << "pylibsrtp is not installed";
    RtpSession* session = create();
    ASSERT_NE(nullptr, session);
    ReportOwner owner;
    RtcpSessionWrappedObjectInterface* decoder = session->getRtcpSession()->registerDecoder(&owner, 0);
    std::vector<uint8_t> key = SrtpPeer::randomKey(30);
    MediaDescription::CryptoLine line;
    MediaDescription::initCryptoLine(&line);
    line.tag = 1;
    line.profile = srtp_profile_aes128_cm_sha1_80;
    std::memcpy(line.keySalt, key.data(), key.size());
    session->getRtcpSession()->setRxEncryption(&line);
    // Sender reports reach the decoder whose stream a receiver report named.
    Rtcp::DecoderReport named;
    named.ssrc = 0x5EED0001;
    named.received = 1;
    m_cmgr.lockApp();
    decoder->processDecoderReport(&named);
    m_cmgr.unlockApp();

    SrtpPeer peer;
    ASSERT_TRUE(peer.sendSenderReports(session->getRtcpPort(), "AES_CM_128_HMAC_SHA1_80", key, 0x5EED0001, 3));
    // Pending reports of one stream coalesce, adding their counts (1 + 2 + 3).
    auto total = [&] {
        uint32_t sum = 0;
        for (uint32_t packets : owner.m_packets)
            sum += packets;
        return sum;
    };
    ASSERT_TRUE(m_cmgr.pumpUntil([&] { return total() >= 6; }));
    EXPECT_EQ(6u, total());
    for (uint32_t ssrc : owner.m_ssrcs)
        EXPECT_EQ(0x5EED0001u, ssrc);

    // The same reports under another key fail authentication and are dropped.
    size_t before = owner.m_ssrcs.size();
    ASSERT_TRUE(peer.sendSenderReports(session->getRtcpPort(), "AES_CM_128_HMAC_SHA1_80", SrtpPeer::randomKey(30),
                                       0x5EED0001, 2));
    ASSERT_TRUE(waitFor([&] { return session->getRtcpSession()->getNumDataReceived() >= 5; }));
    m_cmgr.pump();
    EXPECT_EQ(before, owner.m_ssrcs.size());

    decoder->Deregister();
    release(session);
}
