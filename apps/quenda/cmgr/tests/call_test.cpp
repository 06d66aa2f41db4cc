#include "apps/quenda/cmgr/call.h"

#include "apps/quenda/cmgr/dummy_consumer.h"
#include "apps/quenda/cmgr/sdp_answer.h"
#include "apps/quenda/cmgr/tests/call_test_support.h"
#include "apps/quenda/cmgr/tests/sdp_text.h"
#include "apps/quenda/cmgr/tests/srtp_peer.h"
#include "common/text_utils/zq_text_encoders.h"
#include "protocols/sdp/tests/sdp_test_support.h"

#include <gtest/gtest.h>

#include "zq_test_paths.h"

using namespace Quenda::Cmgr;
using namespace Quenda::Cmgr::Testing;

namespace {

// The SIP handler's per-call object as the call uses it.
class FakeSipHandle : public ServerSipHandlerCallInterface
{
public:
    ~FakeSipHandle() { clearAnswers(); }
    void clearAnswers()
    {
        for (SessionDescription* d : m_given)
            SessionDescription::free(d);
        m_given.clear();
    }

    void DestroySipHandlerCall(Sip::CALL_END_REASON reason) override
    {
        m_destroyed = true;
        m_end_reason = reason;
    }
    bool sipHandlerCall_getLocalAddress(IpAddress* address) override
    {
        if (!m_local_known)
            return false;
        *address = loopbackAddress();
        return true;
    }
    bool sipHandlerCall_supplyContactUri(const char* uri) override
    {
        m_contact_uri = uri;
        return true;
    }
    bool sipHandlerCall_getRemoteContactParameters(Sip::ContactLineParameters* parameters) override
    {
        if (!m_contact_readable)
            return false;
        snprintf(parameters->recordingParameters, sizeof(parameters->recordingParameters), "%s",
                 m_contact_recording.c_str());
        return true;
    }
    bool sipHandlerCall_setCapabilities(const SessionDescription* description, uint32_t cseq) override
    {
        if (!m_accept_capabilities)
            return false;
        m_given.push_back(description->clone());
        m_cseqs.push_back(cseq);
        return true;
    }
    bool sipHandlerCall_setCapabilities(const SessionDescription* description) override
    {
        return sipHandlerCall_setCapabilities(description, 0);
    }

    bool sipHandlerCall_EndLyncEdgeRegistration() override { return false; }
    bool sipHandlerCall_DestroyLyncProvisioningRequest() override { return false; }
    bool sipHandlerCall_DestroyMrasRequest() override { return false; }
    bool sipHandlerCall_DestroyServiceRequest() override { return false; }
    void sipHandlerCall_reconfigureOwner(ServerSipHandlerClientCall*) override {}
    bool sipHandlerCall_getSipCallId(char*, size_t) override { return false; }
    bool sipHandlerCall_getCallInformation(Sip::CallInformation*, bool) override { return false; }
    bool sipHandlerCall_supplyContactParameters(const Sip::ContactLineParameters*) override { return false; }
    bool sipHandlerCall_configureRelayAddress(const char*) override { return false; }
    bool sipHandlerCall_setDnsResolutionRule(Sip::DnsResolutionRule) override { return false; }
    bool sipHandlerCall_setDisplayName(const char*) override { return false; }
    bool sipHandlerCall_setTracingName(const char*) override { return false; }
    bool sipHandlerCall_writeDebug(TextBuffer<char>*) const override { return false; }
    bool sipHandlerCall_sendRinging() override { return false; }
    bool sipHandlerCall_sendInitialInvite(const Sip::InitialInviteParameters*) override { return false; }
    bool sipHandlerCall_sendInitialSubscription(const Sip::InitialSubscriptionParameters*) override { return false; }
    bool sipHandlerCall_getMediaControlData(Sip::InboundMediaControlData*) override { return false; }
    bool sipHandlerCall_getReferInformation(Sip::CallControlProviderReferInformation*) override { return false; }
    bool sipHandlerCall_indicateReferSuccess() override { return false; }
    bool sipHandlerCall_indicateReferFailure(Sip::CALL_DISCONNECT_REASON) override { return false; }
    bool sipHandlerCall_getProvisioningResponse(Sip::MicrosoftProvisioningV2ResponseData*) override { return false; }
    bool sipHandlerCall_getMrasResponse(Sip::MrasResponseData*) override { return false; }
    bool sipHandlerCall_getC3pMessage(C3p::Message*) override { return false; }
    bool sipHandlerCall_sendC3pInfoMessage(const C3p::Message*) override { return false; }
    bool sipHandlerCall_transmitMediaControl(const Sip::OutboundMediaControlData*) override { return false; }
    bool sipHandlerCall_transmitInstantMessage(const Sip::OutboundInstantMessageData*) override { return false; }
    bool sipHandlerCall_receiveInstantMessage(Sip::InboundInstantMessageData*) override { return false; }
    bool sipHandlerCall_setVexinCallSecurityStatus(Sip::VexinCallSecurityStatus) override { return false; }
    bool sipHandlerCall_provokeReinvite() override { return false; }
    bool sipHandlerCall_provokeLateOfferReinvite() override { return false; }

    bool m_local_known = true;
    bool m_accept_capabilities = true;
    bool m_contact_readable = true;
    std::string m_contact_recording;
    std::string m_contact_uri;
    std::vector<SessionDescription*> m_given;
    std::vector<uint32_t> m_cseqs;
    bool m_destroyed = false;
    Sip::CALL_END_REASON m_end_reason = Sip::CALL_END_REASON_NONE;
};

std::string base64(const std::vector<uint8_t>& bytes)
{
    char text[128];
    size_t n = writeBase64ByteArray(text, sizeof(text), bytes.data(), bytes.size(), false);
    return std::string(text, n);
}

struct MediaOffer
{
    uint16_t port = 0;      // 0: the media is left out
    uint16_t rtcpPort = 0;  // 0: port + 1
    std::string suite;      // empty: RTP/AVP without keys
    std::vector<uint8_t> key;
};

std::string offerText(const MediaOffer& audio, const MediaOffer& video)
{
    std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    auto media = [&](const MediaOffer& m, const std::string& kind, const std::string& codec) {
        if (m.port == 0)
            return;
        std::string pt = kind == "audio" ? "107" : "116";
        text += "m=" + kind + " " + std::to_string(m.port) + (m.suite.empty() ? " RTP/AVP " : " RTP/SAVP ") + pt +
                "\r\na=rtpmap:" + pt + " " + codec + "\r\n";
        if (kind == "audio")
            text += "a=fmtp:107 profile-level-id=24;object=23;bitrate=64000\r\n";
        else
            text += "a=fmtp:116 profile-level-id=42e01f;packetization-mode=1\r\na=content:main\r\n";
        if (m.rtcpPort != 0)
            text += "a=rtcp:" + std::to_string(m.rtcpPort) + "\r\n";
        if (!m.suite.empty())
            text += "a=crypto:1 " + m.suite + " inline:" + base64(m.key) + "\r\n";
        text += "a=sendonly\r\n";
    };
    media(audio, "audio", "MP4A-LATM/90000");
    media(video, "video", "H264/90000");
    return text;
}

SessionDescription* parseOffer(const std::string& text)
{
    Parsed parsed;
    parseSdp(&parsed, text);
    EXPECT_TRUE(parsed.ok) << text;
    return parsed.description != nullptr ? parsed.description->clone() : nullptr;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

class CallTest : public ::testing::Test
{
protected:
    explicit CallTest(int32_t mode = MODE_DUMMY) : m_cmgr(mode) {}

    // A new incoming call as the call manager makes it; offer may be null.
    Call* incoming(SessionDescription* offer, uint32_t cseq = 1, bool tls = false, bool useIce = false)
    {
        Call::Configuration configuration;
        configuration.callBandwidth = 2000000;
        configuration.useIce = useIce;
        m_cmgr.lockApp();
        Call* call = Call::Create(&m_cmgr, &configuration, nullptr);
        if (call != nullptr)
        {
            call->setSipHandle(&m_sip, tls);
            call->startIncoming(offer, cseq);
        }
        else if (offer != nullptr)
            SessionDescription::free(offer);
        m_cmgr.unlockApp();
        return call;
    }
    template <typename Event>
    void deliver(Event event)
    {
        m_cmgr.lockApp();
        event();
        m_cmgr.unlockApp();
        m_cmgr.pump();
    }
    bool alive(uint32_t number)
    {
        for (Call* call : m_cmgr.m_calls)
            if (call->getCallNumber() == number)
                return true;
        return false;
    }
    std::string answerText(size_t index = 0)
    {
        return index < m_sip.m_given.size() ? writeSdpText(m_sip.m_given[index]) : std::string();
    }
    // The first crypto line of the answer's audio description.
    static std::vector<uint8_t> answerAudioKey(const SessionDescription* answer)
    {
        MediaSessionChooser chooser(nullptr);
        answer->enumerateMediaDescriptions(&chooser);
        if (chooser.m_audio == nullptr || chooser.m_audio->numCryptoLines == 0)
            return {};
        const MediaDescription::CryptoLine& line = chooser.m_audio->cryptoLines[0];
        return std::vector<uint8_t>(line.keySalt, line.keySalt + line.getKeySaltLength());
    }
    DummyConsumer* dummy(Call* call) { return static_cast<DummyConsumer*>(call->getConsumer()); }

    FakeCmgr m_cmgr;
    FakeSipHandle m_sip;
};

}  // namespace

TEST_F(CallTest, AnswersAnSdesOfferReceiveOnlyWithOneCryptoLinePerMedia)
{
    MediaOffer audio{7000, 0, "AEAD_AES_128_GCM", SrtpPeer::randomKey(28)};
    MediaOffer video{7002, 0, "AEAD_AES_128_GCM", SrtpPeer::randomKey(28)};
    Call* call = incoming(parseOffer(offerText(audio, video)), 21);
    ASSERT_NE(nullptr, call);
    uint32_t number = call->getCallNumber();
    EXPECT_EQ(1u, m_cmgr.m_created.load());
    m_cmgr.pump();
    // Nothing is answered before the local address is known.
    EXPECT_TRUE(m_sip.m_given.empty());
    EXPECT_EQ(SipCallState_OutgoingAnswerPending, call->getCallState());

    deliver([&] { call->sipHandlerCall_localAddressNotification(); });
    ASSERT_EQ(1u, m_sip.m_given.size());
    EXPECT_EQ(21u, m_sip.m_cseqs[0]);
    EXPECT_EQ(SipCallState_Complete, call->getCallState());
    EXPECT_EQ(1u, call->getExchangeCount());
    EXPECT_EQ("sip:127.0.0.1:5060", m_sip.m_contact_uri);
    EXPECT_EQ(2, m_cmgr.m_allocator.live("RtpSession"));
    EXPECT_EQ(1, m_cmgr.m_allocator.live("Dummy"));

    std::string text = answerText();
    for (const char* kind : {"audio", "video"})
    {
        SCOPED_TRACE(text);
        std::string media = section(text, kind);
        ASSERT_FALSE(media.empty()) << kind;
        EXPECT_EQ(1u, countOf(media, "a=crypto:")) << kind;
        EXPECT_NE(std::string::npos, media.find("AEAD_AES_128_GCM")) << kind;
        EXPECT_EQ(1u, countOf(media, "a=recvonly")) << kind;
        EXPECT_EQ(0u, countOf(media, "a=candidate")) << kind;
    }
    RtpSession* session = call->getAudioSession();
    EXPECT_NE(std::string::npos, section(text, "audio").find("m=audio " + std::to_string(session->getRtpPort())));
    // Our RTCP goes where the offer said.
    EXPECT_TRUE(call->getAudioSession()->rtcpSenderActive());

    deliver([&] { call->teardown(Sip::CALL_END_REASON_NONE); });
    EXPECT_FALSE(alive(number));
    EXPECT_TRUE(m_sip.m_destroyed);
    EXPECT_EQ(Sip::CALL_END_REASON_NONE, m_sip.m_end_reason);
    EXPECT_EQ(1u, m_cmgr.m_destroyed.load());
    EXPECT_EQ(0, m_cmgr.m_allocator.live("RtpSession"));
    EXPECT_EQ(0, m_cmgr.m_allocator.live("Dummy"));
    EXPECT_EQ(0, m_cmgr.m_allocator.live("Call"));
}

// Calls of this program run without ICE; a configuration that asks for it gets
// an agent per session and their credentials and candidates in the answer.
TEST_F(CallTest, OnlyACallConfiguredForIceAnswersWithCandidates)
{
    for (bool ice : {false, true})
    {
        SCOPED_TRACE(ice ? "ICE" : "no ICE");
        m_sip.clearAnswers();
        Call* call = incoming(parseOffer(offerText({7000, 0, "", {}}, {7002, 0, "", {}})), 1, false, ice);
        ASSERT_NE(nullptr, call);
        deliver([&] { call->sipHandlerCall_localAddressNotification(); });
        ASSERT_EQ(1u, m_sip.m_given.size());
        EXPECT_EQ(ice, call->getAudioSession()->getIceAgent() != nullptr);
        EXPECT_EQ(ice, call->getVideoSession()->getIceAgent() != nullptr);
        std::string text = answerText();
        for (const char* kind : {"audio", "video"})
        {
            std::string media = section(text, kind);
            EXPECT_EQ(ice ? 1u : 0u, countOf(media, "a=ice-ufrag:")) << kind << "\n" << text;
            EXPECT_EQ(ice, countOf(media, "a=candidate:") >= 2) << kind << "\n" << text;
        }
        deliver([&] { call->teardown(Sip::CALL_END_REASON_NONE); });
        EXPECT_EQ(0, m_cmgr.m_allocator.live("RtpSessionIce"));
    }
}

TEST_F(CallTest, ContactUriFollowsTheTransportOfTheInvite)
{
    struct Case
    {
        bool tls;
        const char* uri;
    } cases[] = {{false, "sip:127.0.0.1:5060"}, {true, "sips:127.0.0.1:5061"}};
    for (const Case& c : cases)
    {
        Call* call = incoming(parseOffer(offerText({7000, 0, "", {}}, {})), 1, c.tls);
        ASSERT_NE(nullptr, call);
        deliver([&] { call->sipHandlerCall_localAddressNotification(); });
        EXPECT_EQ(c.uri, m_sip.m_contact_uri);
        deliver([&] { call->teardown(Sip::CALL_END_REASON_NONE); });
    }
}

TEST_F(CallTest, ReInviteIsAnsweredAgainAndAStrayAnswerChangesNothing)
{
    Call* call = incoming(parseOffer(offerText({7000, 0, "", {}}, {7002, 0, "", {}})), 1);
    ASSERT_NE(nullptr, call);
    deliver([&] { call->sipHandlerCall_localAddressNotification(); });
    ASSERT_EQ(SipCallState_Complete, call->getCallState());

    deliver([&] { call->sipHandlerCall_newSessionDescription(parseOffer(offerText({7100, 0, "", {}}, {})), 5, true); });
    EXPECT_TRUE(m_cmgr.m_logger->contains("re-Invite offer received from far end"));
    ASSERT_EQ(2u, m_sip.m_given.size());
    EXPECT_EQ(5u, m_sip.m_cseqs[1]);
    EXPECT_EQ(2u, call->getExchangeCount());
    EXPECT_EQ(SipCallState_Complete, call->getCallState());

    deliver([&] { call->sipHandlerCall_newSessionDescription(parseOffer(offerText({7200, 0, "", {}}, {}))); });
    EXPECT_TRUE(m_cmgr.m_logger->contains("unexpected SDP answer received from far end in state 4"));
    EXPECT_EQ(2u, m_sip.m_given.size());
    EXPECT_EQ(2u, call->getExchangeCount());
}

TEST_F(CallTest, InviteWithoutOfferIsOfferedAndTheAnswerInTheAckCompletesIt)
{
    Call* call = incoming(nullptr, 9);
    ASSERT_NE(nullptr, call);
    EXPECT_EQ(SipCallState_OutgoingOfferPending, call->getCallState());
    m_sip.m_accept_capabilities = false;
    deliver([&] { call->sipHandlerCall_localAddressNotification(); });
    // A refused offer stays pending and goes again with the next event.
    EXPECT_EQ(SipCallState_OutgoingOfferPending, call->getCallState());
    m_sip.m_accept_capabilities = true;
    deliver([&] { call->sipHandlerCall_newCallInformation(); });
    ASSERT_EQ(1u, m_sip.m_given.size());
    EXPECT_EQ(9u, m_sip.m_cseqs[0]);
    EXPECT_EQ(SipCallState_OfferSent, call->getCallState());
    EXPECT_NE(std::string::npos, answerText(0).find("a=recvonly"));

    deliver([&] { call->sipHandlerCall_accepted(parseOffer(offerText({7000, 0, "", {}}, {}))); });
    EXPECT_EQ(SipCallState_Complete, call->getCallState());
    EXPECT_EQ(1u, call->getExchangeCount());
    EXPECT_EQ(2u, m_sip.m_given.size());
}

TEST_F(CallTest, BandwidthChangesAreClampedAndSameValuesIgnored)
{
    Call* call = incoming(parseOffer(offerText({7000, 0, "", {}}, {7002, 0, "", {}})), 1);
    ASSERT_NE(nullptr, call);
    deliver([&] { call->sipHandlerCall_localAddressNotification(); });
    struct Case
    {
        uint32_t bps;
        uint32_t expected;
        bool ignored;
    } cases[] = {{5000, 10000, false}, {5000, 10000, true}, {200000, 200000, false}, {200000, 200000, true}};
    for (const Case& c : cases)
    {
        size_t ignoredBefore = m_cmgr.m_logger->count("as it is the same as previous");
        deliver([&] { call->MediaConsumerOwner_setCallBandwidth(c.bps, 0x77); });
        EXPECT_EQ(c.expected, call->MediaConsumerOwner_callBandwidth());
        EXPECT_EQ(ignoredBefore + (c.ignored ? 1 : 0), m_cmgr.m_logger->count("as it is the same as previous"));
    }
    EXPECT_TRUE(m_cmgr.m_logger->contains("new bandwidth: 10000"));
}

// TMMBR on the wire: 200000 bit/s is mantissa 100000 with exponent 1.
TEST_F(CallTest, BandwidthRequestReachesTheVideoSenderAsTmmbr)
{
    UdpPeer videoRtcp;
    Call* call = incoming(parseOffer(offerText({7000, 0, "", {}}, {7002, videoRtcp.port(), "", {}})), 1);
    ASSERT_NE(nullptr, call);
    deliver([&] { call->sipHandlerCall_localAddressNotification(); });
    deliver([&] { call->MediaConsumerOwner_setCallBandwidth(200000, 0x01020304); });
    bool found = false;
    for (int i = 0; i < 4 && !found; ++i)
    {
        std::vector<uint8_t> datagram = videoRtcp.receive(5000);
        for (size_t at = 0; at + 20 <= datagram.size();)
        {
            size_t words = ((datagram[at + 2] << 8) | datagram[at + 3]) + 1;
            if (datagram[at + 1] == 205 && (datagram[at] & 0x1F) == 3)
            {
                const uint8_t* fci = &datagram[at + 12];
                uint32_t ssrc = (uint32_t(fci[0]) << 24) | (fci[1] << 16) | (fci[2] << 8) | fci[3];
                uint32_t word = (uint32_t(fci[4]) << 24) | (fci[5] << 16) | (fci[6] << 8) | fci[7];
                EXPECT_EQ(0x01020304u, ssrc);
                EXPECT_EQ(1u, word >> 26);
                EXPECT_EQ(100000u, (word >> 9) & 0x1FFFF);
                found = true;
            }
            at += 4 * words;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(CallTest, RtpGoesToTheConsumerByTheSessionItCameIn)
{
    Call* call = incoming(parseOffer(offerText({7000, 0, "", {}}, {7002, 0, "", {}})), 1);
    ASSERT_NE(nullptr, call);
    deliver([&] { call->sipHandlerCall_localAddressNotification(); });
    DummyConsumer* consumer = dummy(call);
    ASSERT_NE(nullptr, consumer);
    UdpPeer far;
    for (uint16_t n = 1; n <= 3; ++n)
        far.sendTo(call->getVideoSession()->getRtpPort(), rtpPacket(116, n, 0xBEEF));
    far.sendTo(call->getAudioSession()->getRtpPort(), rtpPacket(107, 1, 0xFEED));
    ASSERT_TRUE(waitFor([&] {
        return consumer->getNumVideoPacketsReceived() == 3 && consumer->getNumAudioPacketsReceived() == 1;
    }));
    // A session that is not the call's own is dropped.
    uint8_t packet[12] = {0x80, 116};
    call->rtpRxFn(nullptr, packet, sizeof(packet));
    EXPECT_EQ(3u, consumer->getNumVideoPacketsReceived());
    EXPECT_EQ(1u, consumer->getNumAudioPacketsReceived());
}

TEST_F(CallTest, TeardownsAreServedOnceAndARemoteOneWins)
{
    Call* call = incoming(parseOffer(offerText({7000, 0, "", {}}, {})), 1);
    ASSERT_NE(nullptr, call);
    uint32_t number = call->getCallNumber();
    m_cmgr.lockApp();
    call->sipHandlerCall_remoteTeardown(Sip::CALL_DISCONNECT_REASON_REMOTE_BYE);
    call->teardown(Sip::CALL_END_REASON_REJECTED);
    call->ensurePending();
    m_cmgr.unlockApp();
    m_cmgr.pump();
    ASSERT_EQ(1u, m_cmgr.m_teardowns.size());
    EXPECT_TRUE(m_cmgr.m_teardowns[0].remote);
    EXPECT_EQ(number, m_cmgr.m_teardowns[0].call);
    EXPECT_FALSE(alive(number));
    EXPECT_EQ(1u, m_cmgr.m_destroyed.load());
}

TEST_F(CallTest, ConsumerKeyFrameRequestGoesOutAsOnePli)
{
    UdpPeer videoRtcp;
    Call* call = incoming(parseOffer(offerText({7000, 0, "", {}}, {7002, videoRtcp.port(), "", {}})), 1);
    ASSERT_NE(nullptr, call);
    deliver([&] { call->sipHandlerCall_localAddressNotification(); });
    deliver([&] { call->MediaConsumerOwner_keyFrameNeeded(0, 0x0A0B0C0D); });
    EXPECT_EQ(1u, call->getKeyFrameRequestCount());
    bool found = false;
    for (int i = 0; i < 4 && !found; ++i)
    {
        std::vector<uint8_t> datagram = videoRtcp.receive(5000);
        for (size_t at = 0; at + 12 <= datagram.size();)
        {
            size_t words = ((datagram[at + 2] << 8) | datagram[at + 3]) + 1;
            if (datagram[at + 1] == 206 && (datagram[at] & 0x1F) == 1)
            {
                uint32_t media = (uint32_t(datagram[at + 8]) << 24) | (datagram[at + 9] << 16) |
                                 (datagram[at + 10] << 8) | datagram[at + 11];
                EXPECT_EQ(0x0A0B0C0Du, media);
                found = true;
            }
            at += 4 * words;
        }
    }
    EXPECT_TRUE(found);
}

// A "vimb" configuration in plain RTCP is not authenticated: it configures nothing.
TEST_F(CallTest, ConfigurationOverPlainRtcpIsIgnored)
{
    Call* call = incoming(parseOffer(offerText({7000, 0, "", {}}, {})), 1);
    ASSERT_NE(nullptr, call);
    deliver([&] { call->sipHandlerCall_localAddressNotification(); });
    std::vector<uint8_t> packet = {0x80, 201, 0, 1, 1, 2, 3, 4};
    std::vector<uint8_t> app = {0x80, 204, 0, 0, 1, 2, 3, 4, 'v', 'i', 'm', 'b'};
    uint8_t body[Rtcp::VIMB_CONFIGURATION_SIZE];
    Rtcp::vimb_configuration_write("spaces_x/rec", "", body);
    app.insert(app.end(), body, body + sizeof(body));
    app[3] = uint8_t(app.size() / 4 - 1);
    app[2] = uint8_t((app.size() / 4 - 1) >> 8);
    packet.insert(packet.end(), app.begin(), app.end());
    UdpPeer far;
    far.sendTo(call->getAudioSession()->getRtcpPort(), packet);
    ASSERT_TRUE(m_cmgr.pumpUntil(
        [&] { return m_cmgr.m_logger->contains("ignoring configuration from unauthenticated RTCP"); }));
    EXPECT_FALSE(call->configured());
}

class CallModeTest : public CallTest, public ::testing::WithParamInterface<std::pair<int32_t, const char*>>
{
protected:
    CallModeTest() : CallTest(GetParam().first) {}
};

// Recorder and streamer consumers are not part of this build: their calls end.
TEST_P(CallModeTest, CallWithoutAConsumerForItsModeIsTornDown)
{
    Call* call = incoming(parseOffer(offerText({7000, 0, "", {}}, {})), 1);
    ASSERT_NE(nullptr, call);
    deliver([&] { call->sipHandlerCall_localAddressNotification(); });
    m_cmgr.pump();
    std::string line = std::string("failed to create new ") + GetParam().second;
    EXPECT_TRUE(m_cmgr.m_logger->contains(line));
    EXPECT_TRUE(m_cmgr.m_logger->contains("failed to create consumer"));
    ASSERT_EQ(1u, m_cmgr.m_teardowns.size());
    EXPECT_EQ(0u, m_cmgr.m_teardowns[0].reason);
    EXPECT_EQ(0, m_cmgr.m_allocator.live("RtpSession"));
}

INSTANTIATE_TEST_SUITE_P(Modes, CallModeTest,
                         ::testing::Values(std::make_pair(int32_t(MODE_RECORDER), "recording (call type = 0)"),
                                           std::make_pair(int32_t(MODE_STREAMER), "stream (call type = 1)")));

// The conference server's side over SRTCP through libsrtp: status packets 100 ms
// after the ACK, and its configuration reply configures the call.
class CallVimbExchangeTest : public CallTest, public ::testing::WithParamInterface<std::pair<const char*, size_t>>
{
};

TEST_P(CallVimbExchangeTest, StatusPacketAfterTheAckAndTheReplyConfiguresTheCall)
{
    if (!SrtpPeer::available())
        GTEST_SKIP() << "pylibsrtp is not installed";
    const std::string suite = GetParam().first;
    SrtpPeer peer;
    uint16_t peerPort = peer.startConference();
    ASSERT_NE(0, peerPort);
    std::vector<uint8_t> offerKey = SrtpPeer::randomKey(GetParam().second);
    Call* call = incoming(parseOffer(offerText({7000, peerPort, suite, offerKey}, {7002, 0, suite, offerKey})), 1);
    ASSERT_NE(nullptr, call);
    deliver([&] { call->sipHandlerCall_localAddressNotification(); });
    ASSERT_EQ(1u, m_sip.m_given.size());
    std::vector<uint8_t> ourKey = answerAudioKey(m_sip.m_given[0]);
    ASSERT_EQ(GetParam().second, ourKey.size());

    peer.sendKeys(suite, ourKey, offerKey, true, 1, 20, "spaces_0123_20240101120000+0000");
    // The peer stamps arrivals with the same monotonic clock.
    long accepted = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
    deliver([&] { call->sipHandlerCall_accepted(nullptr); });

    std::string line;
    ASSERT_TRUE(m_cmgr.pumpUntil([&] {
        if (line.empty())
            line = peer.readLine(5);
        return !line.empty();
    })) << "no status packet";
    ASSERT_EQ(0u, line.rfind("vimb ", 0)) << line;
    size_t space = line.find(' ', 5);
    long arrival = std::stol(line.substr(5, space - 5));
    EXPECT_GE(arrival - accepted, 100) << "status packet too early";
    std::vector<uint8_t> status = bytesOf(line.substr(space + 1));
    ASSERT_EQ(36u, status.size());
    EXPECT_EQ(0xABCDEF12u, le32(status, 0));
    EXPECT_EQ(0, memcmp(&status[4], &m_cmgr.m_parameters.instanceId, 16));
    EXPECT_EQ(1, status[20]);  // requesting
    EXPECT_EQ(0, status[21]);  // recorder configured
    EXPECT_EQ(0, status[22]);  // streamer configured (not yet)
    EXPECT_EQ(0u, le32(status, 24));
    EXPECT_EQ(1u, le32(status, 28));  // calls, in the streamer field in dummy mode
    EXPECT_EQ(0x12345678u, le32(status, 32));

    ASSERT_TRUE(m_cmgr.pumpUntil([&] { return call->configured(); }));
    EXPECT_EQ("spaces_0123_20240101120000+0000", dummy(call)->getConfiguration().recordingPath);
    EXPECT_TRUE(m_cmgr.m_logger->contains("received configuration"));
    EXPECT_FALSE(m_cmgr.m_logger->contains("retrying configuration"));
}

INSTANTIATE_TEST_SUITE_P(Suites, CallVimbExchangeTest,
                         ::testing::Values(std::make_pair("AES_CM_128_HMAC_SHA1_80", size_t(30)),
                                           std::make_pair("AEAD_AES_128_GCM", size_t(28))));

// Silence from the conference server: four status packets 500 ms apart, then
// the Contact parameters, and without them the call ends with reason 3.
TEST_F(CallTest, SilenceFallsBackToTheContactOrEndsTheCall)
{
    if (!SrtpPeer::available())
        GTEST_SKIP() << "pylibsrtp is not installed";
    struct Case
    {
        bool contact;
    } cases[] = {{false}, {true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.contact ? "with Contact" : "without Contact");
        m_sip.clearAnswers();
        m_sip.m_destroyed = false;
        m_sip.m_contact_recording = c.contact ? "spaces_from_contact" : "";
        SrtpPeer peer;
        uint16_t peerPort = peer.startConference();
        ASSERT_NE(0, peerPort);
        std::vector<uint8_t> offerKey = SrtpPeer::randomKey(30);
        Call* call = incoming(
            parseOffer(offerText({7000, peerPort, "AES_CM_128_HMAC_SHA1_80", offerKey}, {})), 1);
        ASSERT_NE(nullptr, call);
        uint32_t number = call->getCallNumber();
        deliver([&] { call->sipHandlerCall_localAddressNotification(); });
        ASSERT_EQ(1u, m_sip.m_given.size());
        peer.sendKeys("AES_CM_128_HMAC_SHA1_80", answerAudioKey(m_sip.m_given[0]), offerKey, false, 5, 20);
        deliver([&] { call->sipHandlerCall_accepted(nullptr); });

        std::vector<long> times;
        ASSERT_TRUE(m_cmgr.pumpUntil([&] {
            std::string line = peer.readLine(5);
            if (line.rfind("vimb ", 0) == 0)
                times.push_back(std::stol(line.substr(5, line.find(' ', 5) - 5)));
            return c.contact ? (alive(number) && call->configured()) : !alive(number);
        }));
        // All four status packets arrive before the end of the sequence.
        ASSERT_TRUE(waitFor([&] {
            std::string line = peer.readLine(5);
            if (line.rfind("vimb ", 0) == 0)
                times.push_back(std::stol(line.substr(5, line.find(' ', 5) - 5)));
            return times.size() >= 4;
        }, 3000));
        EXPECT_EQ(4u, times.size());
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_GE(times[i] - times[i - 1], 300) << i;
        EXPECT_TRUE(m_cmgr.m_logger->contains("retrying configuration (3/3)..."));
        EXPECT_TRUE(m_cmgr.m_logger->contains("falling back to SIP headers for recording path"));
        if (c.contact)
        {
            EXPECT_EQ("spaces_from_contact", dummy(call)->getConfiguration().recordingPath);
            deliver([&] { call->teardown(Sip::CALL_END_REASON_NONE); });
        }
        else
        {
            EXPECT_TRUE(m_cmgr.m_logger->contains("giving up configuration"));
            EXPECT_TRUE(m_sip.m_destroyed);
            EXPECT_EQ(Sip::CALL_END_REASON_REJECTED, m_sip.m_end_reason);
        }
    }
}

namespace {

// Decrypts SRTCP that the call sent, with the key of its answer.
class SrtcpReader
{
public:
    SrtcpReader(srtp_profile_t profile, const std::vector<uint8_t>& key) : m_key(key)
    {
        srtp_policy_t policy;
        memset(&policy, 0, sizeof(policy));
        srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, profile);
        srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, profile);
        policy.ssrc.type = ssrc_any_inbound;
        policy.key = m_key.data();
        policy.window_size = 1024;
        m_ok = srtp_create(&m_session, &policy) == srtp_err_status_ok;
    }
    ~SrtcpReader()
    {
        if (m_ok)
            srtp_dealloc(m_session);
    }
    std::vector<uint8_t> open(std::vector<uint8_t> packet)
    {
        int length = int(packet.size());
        if (!m_ok || srtp_unprotect_rtcp(m_session, packet.data(), &length) != srtp_err_status_ok)
            return {};
        packet.resize(size_t(length));
        return packet;
    }

private:
    std::vector<uint8_t> m_key;
    srtp_t m_session = nullptr;
    bool m_ok = false;
};

uint32_t be32(const std::vector<uint8_t>& b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

}  // namespace

// ffmpeg sends H.264 over SRTP with its sender reports: the dummy consumer counts
// both, and our SRTCP receiver reports name ffmpeg's SSRC with nothing lost.
TEST_F(CallTest, FfmpegSrtpVideoIsCountedAndReportedBySsrc)
{
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    UdpPeer videoRtcp;
    std::vector<uint8_t> key = SrtpPeer::randomKey(30);
    const std::string suite = "AES_CM_128_HMAC_SHA1_80";
    Call* call = incoming(parseOffer(offerText({7000, 0, suite, key}, {7002, videoRtcp.port(), suite, key})), 1);
    ASSERT_NE(nullptr, call);
    deliver([&] { call->sipHandlerCall_localAddressNotification(); });
    ASSERT_EQ(1u, m_sip.m_given.size());
    MediaSessionChooser chooser(nullptr);
    m_sip.m_given[0]->enumerateMediaDescriptions(&chooser);
    ASSERT_NE(nullptr, chooser.m_video);
    ASSERT_EQ(1, chooser.m_video->numCryptoLines);
    const MediaDescription::CryptoLine& ours = chooser.m_video->cryptoLines[0];
    SrtcpReader reader(ours.profile, std::vector<uint8_t>(ours.keySalt, ours.keySalt + ours.getKeySaltLength()));
    DummyConsumer* consumer = dummy(call);
    ASSERT_NE(nullptr, consumer);

    const uint32_t ssrc = 0x12345678;
    uint16_t rtp = call->getVideoSession()->getRtpPort();
    uint16_t rtcp = call->getVideoSession()->getRtcpPort();
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i testsrc=size=320x240:rate=25 "
                          "-t 14 -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -payload_type 116 -ssrc " +
                          std::to_string(ssrc) + " -f rtp -srtp_out_suite " + suite + " -srtp_out_params " +
                          base64(key) + " \"srtp://127.0.0.1:" + std::to_string(rtp) +
                          "?rtcpport=" + std::to_string(rtcp) + "\" >/dev/null 2>&1";
    pid_t ffmpeg = fork();
    if (ffmpeg == 0)
    {
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(ffmpeg, 0);
    struct Reap
    {
        pid_t pid;
        ~Reap()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{ffmpeg};

    // The poll thread's part: the consumer reports once a second.
    bool named = false;
    uint32_t lost = 0xFFFFFFFF;
    auto lastPoll = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(m_cmgr.pumpUntil([&] {
        if (std::chrono::steady_clock::now() - lastPoll >= std::chrono::seconds(1))
        {
            lastPoll = std::chrono::steady_clock::now();
            m_cmgr.lockApp();
            call->poll();
            m_cmgr.unlockApp();
        }
        std::vector<uint8_t> datagram = videoRtcp.receive(1);
        if (!datagram.empty())
        {
            std::vector<uint8_t> plain = reader.open(datagram);
            for (size_t at = 0; at + 8 <= plain.size();)
            {
                uint8_t type = plain[at + 1];
                size_t words = ((plain[at + 2] << 8) | plain[at + 3]) + 1;
                size_t blocks = plain[at] & 0x1F;
                size_t first = type == 200 ? at + 28 : at + 8;
                for (size_t b = 0; (type == 200 || type == 201) && b < blocks && first + 24 * (b + 1) <= plain.size();
                     ++b)
                    if (be32(plain, first + 24 * b) == ssrc)
                    {
                        named = true;
                        lost = be32(plain, first + 24 * b + 4) & 0xFFFFFF;
                    }
                at += 4 * words;
            }
        }
        return named && consumer->getNumVideoSenderReportsReceived() > 0;
    }, kLoadedWaitMs));
    EXPECT_GT(consumer->getNumVideoPacketsReceived(), 10u);
    EXPECT_EQ(0u, consumer->getNumAudioPacketsReceived());
    EXPECT_EQ(0u, lost);
}

namespace {

struct IcePeerOffer
{
    std::string ufrag, password;
    std::vector<std::string> candidates[2];  // "FOUNDATION PRIORITY HOST PORT" per component
    uint16_t ports[2] = {};
};

std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size())
    {
        size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        if (end > at)
            words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

}  // namespace

// ICE turned on for a test: two aioice peers, one per media, complete with the
// call's audio and video sessions from the candidates of the offer and answer.
TEST_F(CallTest, CallConfiguredForIceCompletesOnBothSessionsWithAioice)
{
    if (system("/usr/bin/python3 -c 'import aioice' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "aioice is not installed";
    std::string script = std::string(ZQ_TEST_DATA_DIR) + "/../../../../../server/common/ice_handler/tests/data/aioice_peer.py";
    SrtpPeer peers[2];
    IcePeerOffer offers[2];
    for (int m = 0; m < 2; ++m)
    {
        ASSERT_TRUE(peers[m].start({"/usr/bin/python3", script, "1", "2", "-", "1"}));
        for (;;)
        {
            std::string line = peers[m].readLine(kLoadedWaitMs);
            ASSERT_FALSE(line.empty()) << "the peer ended early";
            std::vector<std::string> w = split(line);
            if (w[0] == "end")
                break;
            if (w[0] == "ufrag")
                offers[m].ufrag = w[1];
            else if (w[0] == "pwd")
                offers[m].password = w[1];
            else if (w[0] == "cand")
            {
                int component = std::stoi(w[1]) - 1;
                offers[m].candidates[component].push_back(w[2] + " " + w[3] + " " + w[4] + " " + w[5]);
                offers[m].ports[component] = uint16_t(std::stoi(w[5]));
            }
        }
        ASSERT_NE(0, offers[m].ports[0]);
        ASSERT_NE(0, offers[m].ports[1]);
    }
    std::string text = offerText({offers[0].ports[0], offers[0].ports[1], "", {}},
                                 {offers[1].ports[0], offers[1].ports[1], "", {}});
    // Each media's ICE lines go at the end of its section.
    for (int m = 1; m >= 0; --m)
    {
        std::string lines = "a=ice-ufrag:" + offers[m].ufrag + "\r\na=ice-pwd:" + offers[m].password + "\r\n";
        for (int component = 0; component < 2; ++component)
            for (const std::string& c : offers[m].candidates[component])
            {
                std::vector<std::string> w = split(c);
                lines += "a=candidate:" + w[0] + " " + std::to_string(component + 1) + " UDP " + w[1] + " " + w[2] +
                         " " + w[3] + " typ host\r\n";
            }
        size_t at = m == 0 ? text.find("m=video") : text.size();
        text.insert(at, lines);
    }
    {
        Parsed parsed;
        parseSdp(&parsed, text);
        ASSERT_TRUE(parsed.ok) << text;
        MediaSessionChooser offered(nullptr);
        parsed.description->enumerateMediaDescriptions(&offered);
        ASSERT_NE(nullptr, offered.m_video);
        EXPECT_EQ(offers[1].candidates[1].size(), offered.m_video->numRtcpCandidates) << text;
    }
    Call* call = incoming(parseOffer(text), 1, false, true);
    ASSERT_NE(nullptr, call);
    deliver([&] { call->sipHandlerCall_localAddressNotification(); });
    ASSERT_EQ(1u, m_sip.m_given.size());
    MediaSessionChooser answer(nullptr);
    m_sip.m_given[0]->enumerateMediaDescriptions(&answer);
    const MediaDescription* ours[2] = {answer.m_audio, answer.m_video};
    for (int m = 0; m < 2; ++m)
    {
        ASSERT_NE(nullptr, ours[m]);
        ASSERT_NE('\0', ours[m]->iceUfrag[0]);
        ASSERT_GE(ours[m]->numCandidates, 1u);
        ASSERT_GE(ours[m]->numRtcpCandidates, 1u);
        peers[m].writeLine(std::string("ufrag ") + ours[m]->iceUfrag);
        peers[m].writeLine(std::string("pwd ") + ours[m]->icePwd);
        const IceCandidate* lists[2] = {&ours[m]->candidates[0], &ours[m]->rtcpCandidates[0]};
        for (int component = 0; component < 2; ++component)
            peers[m].writeLine("cand " + std::to_string(component + 1) + " " + lists[component]->foundation + " " +
                               std::to_string(lists[component]->priority) + " 127.0.0.1 " +
                               std::to_string(lists[component]->port));
        peers[m].writeLine("end");
    }
    for (int m = 0; m < 2; ++m)
    {
        std::vector<std::string> connected = split(peers[m].readLine(kLoadedWaitMs));
        ASSERT_EQ(2u, connected.size()) << "media " << m;
        EXPECT_EQ("connected", connected[0]);
    }
    m_cmgr.lockApp();
    bool waiting = call->awaitingChosenIceCandidates();
    m_cmgr.unlockApp();
    if (waiting)
        ASSERT_TRUE(m_cmgr.pumpUntil([&] {
            m_cmgr.lockApp();
            bool still = call->awaitingChosenIceCandidates();
            m_cmgr.unlockApp();
            return !still;
        }));
    EXPECT_FALSE(call->getAudioSession()->awaitingChosenIceCandidates());
    EXPECT_FALSE(call->getVideoSession()->awaitingChosenIceCandidates());
    for (SrtpPeer& peer : peers)
        peer.stop();
    deliver([&] { call->teardown(Sip::CALL_END_REASON_NONE); });
}
