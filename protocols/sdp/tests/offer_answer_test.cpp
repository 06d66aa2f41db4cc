// Offer/answer on models read from SDP text: pairing of m= lines, codec
// negotiation, SDES choice, directions, setup roles and payload renumbering.

#include "protocols/sdp/tests/sdp_test_support.h"

#include <gtest/gtest.h>

namespace
{
// Minimal session lines put in front of every body, so each test spells out only its m= sections.
const std::string kHead = "v=0\no=- 1 2 IN IP4 192.0.2.1\ns=-\nt=0 0\n";
// Two different key strings. The assertions only check which one ends up on a given line.
const std::string kKeyA = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
const std::string kKeyB = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVowMTIz";

// Answers `offer` from `local` and returns the answer as text.
struct Answer
{
    // After construction, `local` holds the answer, `offer` stays as parsed, and `text` is the
    // answer written with every writer option off, so nothing is hoisted.
    Parsed local;
    Parsed offer;
    std::string text;

    // modifyCodecs chooses between the negotiating answer and the one that leaves local codec
    // lists alone. A parse failure is reported but construction goes on.
    Answer(const std::string& localBody, const std::string& offerBody, bool modifyCodecs = true)
    {
        parseSdp(&local, kHead + localBody);
        parseSdp(&offer, kHead + offerBody);
        EXPECT_TRUE(local.ok && offer.ok);
        if (modifyCodecs)
            local.description->answerOffer(offer.description);
        else
            local.description->answerOfferWithoutModifyingCodecs(offer.description);
        text = writeSdpText(local.description, SessionDescriptionWriterParams{});
    }
    // Indexes sections in the answer's order, which after answering follows the offer.
    const MediaDescription* media(unsigned index) const { return nthMedia(local.description, index); }
};

// The local side lists video before audio. The answer takes the offer's order and mids, keeps
// local ports 5000 and 6000, and renumbers VP8 from 96 to the offered 100.
TEST(OfferAnswer, AnswerFollowsTheOfferOrder)
{
    Answer answer("m=video 6000 RTP/AVP 96\na=rtpmap:96 VP8/90000\nm=audio 5000 RTP/AVP 0\n",
                  "m=audio 7000 RTP/AVP 0 8\na=mid:a\nm=video 7002 RTP/AVP 100\na=rtpmap:100 VP8/90000\na=mid:v\n");
    ASSERT_EQ(mediaCount(answer.local.description), 2u);
    EXPECT_EQ(answer.media(0)->mediaType, MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO);
    EXPECT_EQ(answer.media(0)->port, 5000);
    EXPECT_STREQ(answer.media(0)->mid, "a");
    EXPECT_EQ(answer.media(1)->port, 6000);
    EXPECT_EQ(answer.media(1)->codecs->payloadType, 100);
}

TEST(OfferAnswer, UnmatchedOfferedLinesGetRejectedCopies)
{
    // The counters are sampled around a scope, so the Answer's descriptions are destroyed before
    // the second sample.
    SessionDescriptionAllocationDebug before = getSessionDescriptionAllocationDebug();
    {
        // Both offered lines are audio but the local side has one audio section. The second
        // offered line therefore has no partner, and the local video section is never paired.
        Answer answer("m=audio 5000 RTP/AVP 0\nm=video 6000 RTP/AVP 96\na=rtpmap:96 VP8/90000\n",
                      "m=audio 7000 RTP/SAVP 0\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA +
                          "\na=candidate:1 1 UDP 1 192.0.2.5 7000 typ host\n"
                          "m=audio 7002 RTP/SAVP 8 0\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA +
                          "\na=candidate:1 1 UDP 1 192.0.2.5 7002 typ host\n");
        ASSERT_EQ(mediaCount(answer.local.description), 2u);
        // The unpaired line is answered with a rejected copy: port 0, no offered crypto or
        // candidates, and only the first of the offered codecs 8 and 0.
        const MediaDescription* rejected = answer.media(1);
        EXPECT_EQ(rejected->port, 0);
        EXPECT_EQ(rejected->numCryptoLines, 0u);
        EXPECT_EQ(rejected->numCandidates, 0u);
        ASSERT_EQ(codecCount(rejected), 1u);
        EXPECT_EQ(rejected->codecs->payloadType, 8);
        EXPECT_NE(answer.text.find("m=audio 0 RTP/SAVP 8\r\n"), std::string::npos) << answer.text;
    }
    // The unused local video description was freed with everything else.
    SessionDescriptionAllocationDebug after = getSessionDescriptionAllocationDebug();
    // Equal allocation and free counts show that the unpaired local video section and its codec
    // were released.
    EXPECT_EQ(after.mediaDescriptionsAllocated - before.mediaDescriptionsAllocated,
              after.mediaDescriptionsFreed - before.mediaDescriptionsFreed);
    EXPECT_EQ(after.mediaCodecsAllocated - before.mediaCodecsAllocated,
              after.mediaCodecsFreed - before.mediaCodecsFreed);
}

TEST(OfferAnswer, LocalOrderDecidesTheOfferNumbers)
{
    // Local order is opus 96, PCMU 0, telephone-event 97, and the offer has 0 and opus 111. The
    // answer keeps the local order with the offered numbers, drops telephone-event, keeps only
    // nack feedback, and follows the offer's plain RTP/AVP.
    Answer answer("m=audio 5000 RTP/AVPF 96 0 97\na=rtpmap:96 opus/48000/2\na=rtpmap:97 telephone-event/8000\n"
                  "a=rtcp-fb:96 nack\na=rtcp-fb:96 ccm fir\n",
                  "m=audio 7000 RTP/AVP 0 111\na=rtpmap:111 opus/48000/2\na=rtcp-fb:111 nack\n");
    const MediaDescription* audio = answer.media(0);
    ASSERT_EQ(codecCount(audio), 2u);
    EXPECT_EQ(nthCodec(audio, 0)->codec, MediaCodec::MEDIA_CODEC_OPUS);
    EXPECT_EQ(nthCodec(audio, 0)->payloadType, 111);
    EXPECT_EQ(nthCodec(audio, 0)->feedback, MediaCodec::FEEDBACK_NACK);
    EXPECT_EQ(nthCodec(audio, 1)->payloadType, 0);
    EXPECT_FALSE(audio->rtpProperties.avpf);
    EXPECT_NE(answer.text.find("m=audio 5000 RTP/AVP 111 0\r\n"), std::string::npos) << answer.text;
}

TEST(OfferAnswer, WithoutCodecNegotiationTheListStays)
{
    // With negotiation off, both local codecs stay although only 8 is offered. Port 5000 stays, so
    // the line is not rejected.
    Answer answer("m=audio 5000 RTP/AVP 96 0\na=rtpmap:96 opus/48000/2\n", "m=audio 7000 RTP/AVP 8\n", false);
    EXPECT_EQ(codecCount(answer.media(0)), 2u);
    EXPECT_EQ(answer.media(0)->port, 5000);
}

TEST(OfferAnswer, H264PacketizationModeMismatchRejectsTheLine)
{
    // Packetization mode 1 locally against 0 offered makes the H264 codecs differ. The line is
    // rejected and keeps only the offered payload type 98.
    Answer answer("m=video 6000 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n",
                  "m=video 7000 RTP/AVP 98\na=rtpmap:98 H264/90000\na=fmtp:98 packetization-mode=0\n");
    ASSERT_EQ(mediaCount(answer.local.description), 1u);
    EXPECT_EQ(answer.media(0)->port, 0);
    ASSERT_EQ(codecCount(answer.media(0)), 1u);
    EXPECT_EQ(answer.media(0)->codecs->payloadType, 98);
}

TEST(OfferAnswer, CryptoLinesChosenByOfferedSuitesInLocalOrder)
{
    // Local lines come as the 32-bit suite, then the 80-bit one. The answer keeps that order but
    // takes each tag and the UNENCRYPTED_SRTCP option from the matching offered line. It keeps the
    // local keys, so tag 1 carries kKeyB.
    Answer answer("m=audio 5000 RTP/SAVP 0\na=crypto:7 AES_CM_128_HMAC_SHA1_32 inline:" + kKeyA +
                      "\na=crypto:8 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB + "\n",
                  "m=audio 7000 RTP/SAVP 0\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA +
                      " UNENCRYPTED_SRTCP\na=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" + kKeyB + "\n");
    const MediaDescription* audio = answer.media(0);
    ASSERT_EQ(audio->numCryptoLines, 2u);
    EXPECT_EQ(audio->cryptoLines[0].profile, srtp_profile_aes128_cm_sha1_32);
    EXPECT_EQ(audio->cryptoLines[0].tag, 2u);
    EXPECT_EQ(audio->cryptoLines[1].profile, srtp_profile_aes128_cm_sha1_80);
    EXPECT_EQ(audio->cryptoLines[1].tag, 1u);
    EXPECT_TRUE(audio->cryptoLines[1].unencryptedSrtcp);
    // The local keys stay.
    EXPECT_NE(answer.text.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB), std::string::npos);
}

TEST(OfferAnswer, SecurityFollowsTheOffer)
{
    const std::string local = "m=audio 5000 RTP/SAVP 0\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA + "\n";
    // A plain RTP/AVP offer removes the local crypto lines and switches the answer's transport to
    // RTP/AVP.
    Answer plain(local, "m=audio 7000 RTP/AVP 0\n");
    EXPECT_EQ(plain.media(0)->numCryptoLines, 0u);
    EXPECT_NE(plain.text.find("m=audio 5000 RTP/AVP 0"), std::string::npos);

    // The only offered suite is missing locally. No crypto line is answered, yet the transport
    // stays RTP/SAVP.
    Answer unknownSuite(local, "m=audio 7000 RTP/SAVP 0\na=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:" + kKeyA + "\n");
    ASSERT_EQ(unknownSuite.offer.description->mediaDescriptions->numCryptoLines, 1u);
    EXPECT_EQ(unknownSuite.media(0)->numCryptoLines, 0u);
    EXPECT_NE(unknownSuite.text.find("m=audio 5000 RTP/SAVP 0"), std::string::npos);

    // A DTLS offer marks the section secure and keeps the local sha-1 fingerprint rather than the
    // offered sha-256 one. An offer without DTLS clears the local fingerprint.
    Answer dtls(local + "a=fingerprint:sha-1 01:02\n", "m=audio 7000 UDP/TLS/RTP/SAVP 0\na=fingerprint:sha-256 0A:0B\n");
    EXPECT_TRUE(dtls.media(0)->secure);
    EXPECT_EQ(dtls.media(0)->fingerprintHash, 1u);  // the local fingerprint stays
    Answer noFingerprint(local + "a=fingerprint:sha-1 01:02\n", "m=audio 7000 RTP/SAVP 0\n");
    EXPECT_EQ(noFingerprint.media(0)->fingerprintHash, 0u);
}

TEST(OfferAnswer, DirectionKeyframesExtensionsAndRsize)
{
    // A recvonly offer makes the answer sendonly, and AVPF and keyframe interval 5 come from the
    // offer. rtcp-rsize is local only, so it ends up off. Of the three local extensions only the
    // two offered ones stay, in local order, with the offered ids 7 and 9.
    Answer answer("m=video 6000 RTP/AVP 96\na=rtpmap:96 VP8/90000\na=rtcp-rsize\n"
                  "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\n"
                  "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\n"
                  "a=extmap:3 X-multiplexId\n",
                  "m=video 7000 RTP/AVPF 100\na=rtpmap:100 VP8/90000\na=recvonly\na=X-orvel-keyframes:5\n"
                  "a=extmap:9 X-multiplexId\na=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\n");
    const MediaDescription::RtpProperties& rtp = answer.media(0)->rtpProperties;
    EXPECT_TRUE(rtp.send);
    EXPECT_FALSE(rtp.receive);
    EXPECT_TRUE(rtp.avpf);
    EXPECT_FALSE(rtp.rtcpRsize);
    EXPECT_EQ(rtp.keyframeInterval, 5u);
    ASSERT_EQ(rtp.numHeaderExtensions, 2u);
    EXPECT_EQ(rtp.headerExtensions[0].type, MediaDescription::HeaderExtensionLine::HEADER_EXTENSION_TYPE_ABS_SEND_TIME);
    EXPECT_EQ(rtp.headerExtensions[0].id, 7u);
    EXPECT_EQ(rtp.headerExtensions[1].id, 9u);
    EXPECT_NE(answer.text.find("a=sendonly"), std::string::npos);
}

TEST(OfferAnswer, SetupRoles)
{
    struct Case
    {
        const char* media;
        const char* token;
        const char* offered;
        const char* local;
        MediaDescription::SETUP answered;
        uint16_t port;
    } cases[] = {
        {"application", "TCP/BFCP *", "actpass", "actpass", MediaDescription::SETUP_PASSIVE, 5070},
        {"application", "TCP/BFCP *", "passive", "actpass", MediaDescription::SETUP_ACTIVE, 9},
        {"application", "TCP/BFCP *", "active", "actpass", MediaDescription::SETUP_PASSIVE, 5070},
        {"application", "TCP/BFCP *", "active", "active", MediaDescription::SETUP_ACTIVE, 0},
        {"application", "TCP/BFCP *", "holdconn", "active", MediaDescription::SETUP_ACTIVE, 9},
        {"application", "DTLS/SCTP 5000", "actpass", "actpass", MediaDescription::SETUP_ACTIVE, 5070},
        {"application", "DTLS/SCTP 5000", "passive", "actpass", MediaDescription::SETUP_ACTIVE, 5070},
        {"application", "DTLS/SCTP 5000", "active", "active", MediaDescription::SETUP_ACTIVE, 0},
        {"application", "UDP/UDT/IX *", "holdconn", "actpass", MediaDescription::SETUP_ACTPASS, 5070},
        {"application", "UDP/UDT/IX *", "active", "actpass", MediaDescription::SETUP_PASSIVE, 5070},
    };
    // BFCP answers passive and keeps the port for actpass or active offers. It answers active on
    // port 9 for passive or holdconn offers, and rejects active against active. DTLS/SCTP answers
    // active unless both sides are active, and IX keeps actpass for holdconn and answers passive
    // to active.
    for (const Case& c : cases)
    {
        // Both BFCP sides carry the same floorctrl value, so floor negotiation passes and only the
        // setup outcome is checked.
        const std::string floor = std::string(c.token).find("BFCP") != std::string::npos ? "a=floorctrl:c-s\n" : "";
        Answer answer(std::string("m=") + c.media + " 5070 " + c.token + "\na=setup:" + c.local + "\n" + floor,
                      std::string("m=") + c.media + " 6000 " + c.token + "\na=setup:" + c.offered + "\n" + floor);
        ASSERT_EQ(mediaCount(answer.local.description), 1u);
        EXPECT_EQ(answer.media(0)->setup, c.answered) << c.token << " " << c.offered << "/" << c.local;
        EXPECT_EQ(answer.media(0)->port, c.port) << c.token << " " << c.offered << "/" << c.local;
    }
}

TEST(OfferAnswer, BfcpFloorControl)
{
    // Each case gives the offered and local floorctrl values, then the expected floorControl value
    // and port.
    struct Case
    {
        const char* offered;
        const char* local;
        uint32_t answered;
        uint16_t port;
    } cases[] = {
        {"c-only", "s-only", 2, 5070}, {"s-only", "c-only", 1, 5070}, {"c-s", "c-only c-s", 4, 5070},
        {"c-s", "c-only s-only", 2, 5070}, {"c-only", "c-only", 0, 0},
    };
    // c-only against c-only gives floorControl 0 and port 0. Every other case keeps the port.
    for (const Case& c : cases)
    {
        Answer answer(std::string("m=application 5070 UDP/BFCP *\na=floorctrl:") + c.local + "\n",
                      std::string("m=application 6000 UDP/BFCP *\na=floorctrl:") + c.offered + "\n");
        EXPECT_EQ(answer.media(0)->bfcpProperties.floorControl, c.answered) << c.offered << "/" << c.local;
        EXPECT_EQ(answer.media(0)->port, c.port) << c.offered << "/" << c.local;
    }
    // The floor roles would fit, but UDP and TCP BFCP transports differ, so the line is rejected.
    Answer mismatch("m=application 5070 UDP/BFCP *\na=floorctrl:s-only\n", "m=application 6000 TCP/BFCP *\na=floorctrl:c-only\n");
    EXPECT_EQ(mismatch.media(0)->port, 0);
}

TEST(OfferAnswer, MatchPayloadTypesAvoidsTakenNumbers)
{
    Parsed local;
    Parsed remote;
    parseSdp(&local, kHead + "m=video 6000 RTP/AVP 96 97 0\na=rtpmap:96 H264/90000\na=rtpmap:97 VP9/90000\n");
    parseSdp(&remote, kHead + "m=video 7000 RTP/AVP 96 97\na=rtpmap:96 VP8/90000\na=rtpmap:97 H264/90000\n");
    // Local H264 takes the remote's 97. VP9 has no remote match and its 97 is now taken, so it
    // moves to 98, while static 0 stays.
    local.description->matchPayloadTypes(remote.description);
    const MediaDescription* video = local.description->mediaDescriptions;
    EXPECT_EQ(nthCodec(video, 0)->payloadType, 97);
    EXPECT_EQ(nthCodec(video, 1)->payloadType, 98);
    EXPECT_EQ(nthCodec(video, 2)->payloadType, 0);
    EXPECT_EQ(nthCodec(video, 0)->codec, MediaCodec::MEDIA_CODEC_H264);  // renumbering keeps the codec
}

TEST(OfferAnswer, MatchPayloadTypesPairsTheNthSectionOfEachKind)
{
    Parsed local;
    Parsed remote;
    parseSdp(&local, kHead + "m=audio 1 RTP/AVP 100\na=rtpmap:100 opus/48000/2\n"
                             "m=video 2 RTP/AVP 100\na=rtpmap:100 VP8/90000\n"
                             "m=video 3 RTP/AVP 100\na=rtpmap:100 VP8/90000\n");
    parseSdp(&remote, kHead + "m=video 2 RTP/AVP 120\na=rtpmap:120 VP8/90000\n"
                              "m=application 2 TCP/BFCP *\n"
                              "m=video 2 RTP/AVP 121\na=rtpmap:121 VP8/90000\n"
                              "m=audio 2 RTP/AVP 111\na=rtpmap:111 opus/48000/2\n");
    // Sections pair by kind and position within that kind. Local audio pairs with the fourth
    // remote section, and the two local videos pair with the remote videos in order. The
    // application section pairs with nothing.
    local.description->matchPayloadTypes(remote.description);
    EXPECT_EQ(nthMedia(local.description, 0)->codecs->payloadType, 111);
    EXPECT_EQ(nthMedia(local.description, 1)->codecs->payloadType, 120);
    EXPECT_EQ(nthMedia(local.description, 2)->codecs->payloadType, 121);
}

TEST(OfferAnswer, RunningOutOfDynamicPayloadTypesKeepsTheNumber)
{
    std::string remoteList;
    std::string remoteMaps;
    // The remote fills the whole dynamic range, 96 to 127, with VP8.
    for (int pt = 96; pt <= 127; ++pt)
    {
        remoteList += " " + std::to_string(pt);
        remoteMaps += "a=rtpmap:" + std::to_string(pt) + " VP8/90000\n";
    }
    Parsed local;
    Parsed remote;
    parseSdp(&local, kHead + "m=video 6000 RTP/AVP 100 200\na=rtpmap:100 H265/90000\na=rtpmap:200 AV1/90000\n");
    parseSdp(&remote, kHead + "m=video 7000 RTP/AVP" + remoteList + "\n" + remoteMaps);
    // stdout is captured so the diagnostic text can be checked.
    testing::internal::CaptureStdout();
    local.description->matchPayloadTypes(remote.description);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Run out of dynamic payload types"), std::string::npos);
    // With no dynamic number free, both unmatched local codecs keep their numbers, 200 included.
    EXPECT_EQ(nthCodec(local.description->mediaDescriptions, 0)->payloadType, 100);
    EXPECT_EQ(nthCodec(local.description->mediaDescriptions, 1)->payloadType, 200);

    // A number above 127 is not kept when a dynamic one is free.
    Parsed few;
    parseSdp(&few, kHead + "m=video 7000 RTP/AVP 96\na=rtpmap:96 VP8/90000\n");
    // The same local description, still numbered 100 and 200, is matched against a remote that
    // takes only 96. 100 stays, and 200 moves to 97, the lowest number the remote leaves free.
    local.description->matchPayloadTypes(few.description);
    EXPECT_EQ(nthCodec(local.description->mediaDescriptions, 0)->payloadType, 100);
    EXPECT_EQ(nthCodec(local.description->mediaDescriptions, 1)->payloadType, 97);
}
}  // namespace
