// INVITE offers of two real SIP user agents with SDES-SRTP, captured on
// loopback through a SIPp UAS (tests/data/capture_invites.sh): each reads
// the same whole and byte by byte, gives what the agent offered, survives
// write -> parse unchanged, and keeps its keys out of every message. Our
// answer to the baresip offer carries a key of our own that libsrtp2 can use.

#include "protocols/sdp/tests/sdp_test_support.h"

#include "common/text_utils/zq_text_encoders.h"

#include <gtest/gtest.h>

#include <srtp2/srtp.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "zq_test_paths.h"

namespace
{
std::string fixture(const char* name)
{
    std::ifstream in(std::string(ZQ_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The Base64 text after "inline:" of each a=crypto line, up to "|" or a space.
std::vector<std::string> offeredKeys(const std::string& body)
{
    std::vector<std::string> keys;
    for (size_t at = body.find("inline:"); at != std::string::npos; at = body.find("inline:", at + 1))
    {
        size_t start = at + 7;
        size_t end = body.find_first_of("| \r\n", start);
        keys.push_back(body.substr(start, end - start));
    }
    return keys;
}

bool showsAnyKey(const std::string& text, const std::vector<std::string>& keys)
{
    for (const std::string& key : keys)
        for (size_t i = 0; i + 8 <= key.size(); ++i)
            if (text.find(key.substr(i, 8)) != std::string::npos)
                return true;
    return false;
}

// Reads a fixture the way a connection would, whole and byte by byte; the
// messages of both reads, and anything printed, are checked for keys.
void readOffer(Parsed* whole, const std::string& body)
{
    const std::vector<std::string> keys = offeredKeys(body);
    ASSERT_FALSE(keys.empty());
    testing::internal::CaptureStdout();
    parseSdp(whole, body);
    Parsed bytewise;
    parseSdp(&bytewise, body, 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(whole->ok) << body;
    ASSERT_TRUE(bytewise.ok);
    EXPECT_EQ(modelDifferences(whole->description, bytewise.description), "");
    EXPECT_FALSE(showsAnyKey(printed, keys)) << printed;
    for (const auto& message : whole->logger.messages)
        EXPECT_FALSE(showsAnyKey(message, keys)) << message;
}

void expectStableRoundTrip(const SessionDescription* description)
{
    for (bool hoist : {false, true})
    {
        SessionDescriptionWriterParams params{};
        params.hoistSetupAndFingerprint = hoist;
        params.hoistIceCredentials = hoist;
        const std::string text = writeSdpText(description, params);
        ASSERT_FALSE(text.empty());
        Parsed again;
        parseSdp(&again, text);
        ASSERT_TRUE(again.ok) << text;
        EXPECT_TRUE(again.logger.messages.empty()) << again.logger.messages[0] << "\n" << text;
        EXPECT_EQ(modelDifferences(description, again.description), "") << text;
        EXPECT_EQ(writeSdpText(again.description, params), text);
    }
}

std::vector<uint8_t> decodeBase64(const std::string& text)
{
    std::vector<uint8_t> bytes(64);
    size_t count = 0;
    EXPECT_TRUE(parseBase64ByteArray(bytes.data(), bytes.size(), &count, text.data(), text.size(), false));
    bytes.resize(count);
    return bytes;
}

const MediaDescription::CryptoLine* cryptoByTag(const MediaDescription* media, uint32_t tag)
{
    for (uint32_t i = 0; i < media->numCryptoLines; ++i)
        if (media->cryptoLines[i].tag == tag)
            return &media->cryptoLines[i];
    return nullptr;
}

TEST(SipPeerOffers, BaresipInvite)
{
    const std::string body = fixture("baresip_invite.sdp");
    ASSERT_NE(body.find("a=tool:baresip"), std::string::npos);
    Parsed offer;
    readOffer(&offer, body);
    EXPECT_TRUE(offer.logger.messages.empty()) << offer.logger.messages[0];
    const SessionDescription* session = offer.description;
    ASSERT_EQ(mediaCount(session), 1u);
    const MediaDescription* audio = session->mediaDescriptions;
    EXPECT_EQ(audio->mediaType, MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO);
    EXPECT_TRUE(audio->secure);
    EXPECT_FALSE(audio->rtpProperties.avpf);
    EXPECT_TRUE(ipAddressIsValid(&audio->connectionAddress));
    EXPECT_EQ(audio->connectionAddress.type, IpAddress::IP_ADDRESS_V4);
    ASSERT_EQ(codecCount(audio), 3u);
    EXPECT_EQ(nthCodec(audio, 0)->codec, MediaCodec::MEDIA_CODEC_PCMU);
    EXPECT_EQ(nthCodec(audio, 1)->codec, MediaCodec::MEDIA_CODEC_PCMA);
    EXPECT_EQ(nthCodec(audio, 2)->codec, MediaCodec::MEDIA_CODEC_TELEPHONE_EVENT);
    EXPECT_EQ(nthCodec(audio, 2)->payloadType, 101);
    EXPECT_EQ(nthCodec(audio, 2)->dtmf.eventMask, 0xFFFF);
    EXPECT_TRUE(audio->rtpProperties.send && audio->rtpProperties.receive);
    EXPECT_TRUE(audio->rtpProperties.rtcpRsize);
    EXPECT_STREQ(audio->label, "1");
    ASSERT_EQ(audio->rtpProperties.numSsrcs, 1u);
    EXPECT_EQ(std::strncmp(audio->rtpProperties.ssrcs[0].cname, "sip:alice@", 10), 0);

    // SDES: one AES_CM_128_HMAC_SHA1_80 line whose key and salt are the offered Base64.
    ASSERT_EQ(audio->numCryptoLines, 1u);
    const MediaDescription::CryptoLine& line = audio->cryptoLines[0];
    EXPECT_EQ(line.tag, 1u);
    EXPECT_EQ(line.profile, srtp_profile_aes128_cm_sha1_80);
    EXPECT_EQ(line.lifetime, 48);
    EXPECT_EQ(line.mkiLength, 0);
    const std::vector<uint8_t> key = decodeBase64(offeredKeys(body)[0]);
    ASSERT_EQ(key.size(), 30u);
    EXPECT_EQ(std::memcmp(line.keySalt, key.data(), key.size()), 0);
    expectStableRoundTrip(session);
}

TEST(SipPeerOffers, LinphoneInvite)
{
    const std::string body = fixture("linphone_invite.sdp");
    ASSERT_NE(body.find("o=linphone"), std::string::npos);
    Parsed offer;
    readOffer(&offer, body);
    const SessionDescription* session = offer.description;
    EXPECT_STREQ(session->originUserName, "linphone");
    EXPECT_STREQ(session->sessionName, "Talk");
    ASSERT_EQ(mediaCount(session), 1u);
    const MediaDescription* audio = session->mediaDescriptions;
    EXPECT_EQ(audio->connectionAddress.type, IpAddress::IP_ADDRESS_V6);
    EXPECT_TRUE(audio->secure);
    EXPECT_EQ(audio->port, 7078);
    ASSERT_EQ(codecCount(audio), 9u);
    const MediaCodec* opus = nthCodec(audio, 0);
    EXPECT_EQ(opus->codec, MediaCodec::MEDIA_CODEC_OPUS);
    EXPECT_EQ(opus->channels, 2u);
    EXPECT_TRUE(opus->opus.useInbandFec);
    EXPECT_EQ(nthCodec(audio, 1)->codec, MediaCodec::MEDIA_CODEC_SPEEX);
    EXPECT_EQ(nthCodec(audio, 1)->clockRate, 16000u);
    EXPECT_EQ(nthCodec(audio, 1)->speex.vbr, 1u);
    const MediaCodec* g729 = nthCodec(audio, 5);
    EXPECT_EQ(g729->codec, MediaCodec::MEDIA_CODEC_G729);
    EXPECT_TRUE(g729->g729.annexB);
    for (unsigned i = 6; i < 9; ++i)
        EXPECT_EQ(nthCodec(audio, i)->codec, MediaCodec::MEDIA_CODEC_TELEPHONE_EVENT);
    EXPECT_EQ(nthCodec(audio, 6)->clockRate, 48000u);
    // "a=rtcp-fb:* ccm tmmbr" on every codec; "trr-int" is not a kind we keep.
    for (const MediaCodec* codec = audio->codecs; codec != nullptr; codec = codec->next)
        EXPECT_EQ(codec->feedback, static_cast<uint32_t>(MediaCodec::FEEDBACK_CCM_TMMBR));

    // Four SDES lines: the two AES-128 suites are kept, the AES-256 ones are
    // not suites of ours and are refused by name only.
    ASSERT_EQ(audio->numCryptoLines, 2u);
    EXPECT_EQ(audio->cryptoLines[0].profile, srtp_profile_aes128_cm_sha1_80);
    EXPECT_EQ(audio->cryptoLines[1].profile, srtp_profile_aes128_cm_sha1_32);
    EXPECT_EQ(audio->cryptoLines[1].tag, 2u);
    const std::vector<std::string> keys = offeredKeys(body);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(std::memcmp(audio->cryptoLines[1].keySalt, decodeBase64(keys[1]).data(), 30), 0);
    EXPECT_TRUE(offer.logger.saw("Unknown crypto suite AES_256_CM_HMAC_SHA1_80"));
    EXPECT_TRUE(offer.logger.saw("Unknown crypto suite AES_256_CM_HMAC_SHA1_32"));
    expectStableRoundTrip(session);
}

// 30 random bytes as an AES_CM_128 key and salt in Base64: our side's key,
// made when the test runs.
std::string freshKey()
{
    std::random_device random;
    uint8_t bytes[30];
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random());
    char text[64];
    size_t length = writeBase64ByteArray(text, sizeof(text), bytes, sizeof(bytes), false);
    return std::string(text, length);
}

// RTP packet: version 2, payload type 0, sequence 1, the SSRC, 160 bytes of payload.
std::vector<uint8_t> rtpPacket(uint32_t ssrc)
{
    std::vector<uint8_t> packet(12 + 160, 0xD5);
    const uint8_t header[12] = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, static_cast<uint8_t>(ssrc >> 24),
                                static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
                                static_cast<uint8_t>(ssrc)};
    std::memcpy(packet.data(), header, sizeof(header));
    return packet;
}

// Protects with one line's key and unprotects with another's: true when the
// packet comes back unchanged.
bool srtpPasses(const MediaDescription::CryptoLine& sender, const MediaDescription::CryptoLine& receiver)
{
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    if (!initialised)
        return false;
    srtp_policy_t* outbound = sender.createPolicy(ssrc_any_outbound, nullptr);
    srtp_policy_t* inbound = receiver.createPolicy(ssrc_any_inbound, nullptr);
    srtp_t protect = nullptr;
    srtp_t unprotect = nullptr;
    bool ok = outbound != nullptr && inbound != nullptr && srtp_create(&protect, outbound) == srtp_err_status_ok &&
              srtp_create(&unprotect, inbound) == srtp_err_status_ok;
    if (ok)
    {
        const std::vector<uint8_t> plain = rtpPacket(0x11223344);
        std::vector<uint8_t> packet = plain;
        packet.resize(plain.size() + SRTP_MAX_TRAILER_LEN);
        int length = static_cast<int>(plain.size());
        ok = srtp_protect(protect, packet.data(), &length) == srtp_err_status_ok &&
             srtp_unprotect(unprotect, packet.data(), &length) == srtp_err_status_ok &&
             static_cast<size_t>(length) == plain.size() && std::memcmp(packet.data(), plain.data(), plain.size()) == 0;
    }
    if (protect != nullptr)
        srtp_dealloc(protect);
    if (unprotect != nullptr)
        srtp_dealloc(unprotect);
    MediaDescription::CryptoLine::releasePolicy(outbound);
    MediaDescription::CryptoLine::releasePolicy(inbound);
    return ok;
}

// Our G.711 endpoint with two SDES suites of its own answers the baresip
// offer: the AES_CM_128_HMAC_SHA1_80 line takes the offer's tag, the other
// suite goes, payload types follow the offer, and the written answer carries
// our key, not theirs, which libsrtp2 accepts in both directions.
TEST(SipPeerOffers, AnswerToTheBaresipSdesOffer)
{
    const std::string offerBody = fixture("baresip_invite.sdp");
    Parsed offer;
    readOffer(&offer, offerBody);
    const std::string ourKey = freshKey();
    const std::string otherKey = freshKey();
    const std::string localBody = "v=0\r\no=- 7 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                  "m=audio 41000 RTP/SAVP 8 0 101\r\n"
                                  "a=crypto:5 AES_CM_128_HMAC_SHA1_32 inline:" + otherKey + "\r\n" +
                                  "a=crypto:6 AES_CM_128_HMAC_SHA1_80 inline:" + ourKey + "\r\n" +
                                  "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";
    Parsed local;
    parseSdp(&local, localBody);
    ASSERT_TRUE(local.ok);
    ASSERT_TRUE(local.logger.messages.empty()) << local.logger.messages[0];
    local.description->answerOffer(offer.description);

    SessionDescriptionWriterParams sip{};
    sip.hoistSetupAndFingerprint = true;
    const std::string answer = writeSdpText(local.description, sip);
    ASSERT_FALSE(answer.empty());
    EXPECT_NE(answer.find("m=audio 41000 RTP/SAVP 8 0 101\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + ourKey), std::string::npos) << answer;
    EXPECT_EQ(answer.find(otherKey), std::string::npos) << answer;
    EXPECT_EQ(answer.find(offeredKeys(offerBody)[0]), std::string::npos) << answer;
    EXPECT_EQ(answer.find("AES_CM_128_HMAC_SHA1_32"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=rtpmap:101 telephone-event/8000\r\n"), std::string::npos) << answer;

    // The peer reads our answer back to the same model.
    Parsed readBack;
    parseSdp(&readBack, answer);
    ASSERT_TRUE(readBack.ok);
    EXPECT_TRUE(readBack.logger.messages.empty()) << readBack.logger.messages[0];
    EXPECT_EQ(modelDifferences(local.description, readBack.description), "");

    // Media flows both ways with the keys as written: ours from the answer
    // text, theirs from the offer text.
    const MediaDescription::CryptoLine* ours = cryptoByTag(readBack.description->mediaDescriptions, 1);
    const MediaDescription::CryptoLine* theirs = cryptoByTag(offer.description->mediaDescriptions, 1);
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(theirs, nullptr);
    EXPECT_TRUE(srtpPasses(*cryptoByTag(local.description->mediaDescriptions, 1), *ours));
    EXPECT_TRUE(srtpPasses(*theirs, *theirs));
    // A key other than the one written does not open the packets.
    EXPECT_FALSE(srtpPasses(*ours, *theirs));
}
}  // namespace
