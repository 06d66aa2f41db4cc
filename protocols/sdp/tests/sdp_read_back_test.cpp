// Bodies we write must read back whole: nothing our own parser refuses,
// no line lost, nothing invented. And real offers are not refused whole
// for one parameter we do not know.

#include "protocols/sdp/tests/sdp_test_support.h"

#include <gtest/gtest.h>

namespace
{
const std::string kHead = "v=0\no=- 1 2 IN IP4 192.0.2.1\ns=-\nt=0 0\n";
const std::string kKey = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

size_t countOf(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Parses, writes, parses the text again: the two models agree, the second
// parse has nothing to complain about, and writing again gives the same text.
std::string roundTrip(const std::string& body, SessionDescriptionWriterParams params = {})
{
    Parsed original;
    parseSdp(&original, body);
    EXPECT_TRUE(original.ok) << body;
    std::string text = writeSdpText(original.description, params);
    EXPECT_FALSE(text.empty());
    Parsed again;
    parseSdp(&again, text, 1);
    EXPECT_TRUE(again.ok) << text;
    EXPECT_TRUE(again.logger.messages.empty()) << again.logger.messages[0] << "\n" << text;
    EXPECT_EQ(modelDifferences(original.description, again.description), "") << text;
    EXPECT_EQ(writeSdpText(again.description, params), text);
    return text;
}

// rtx and MP4V-ES are not in the codec table: their a=rtpmap and a=fmtp
// lines are written back as they were read, or the peer cannot use them.
TEST(SdpReadBack, UnknownDynamicPayloadTypesKeepTheirLines)
{
    const std::string config =
        "profile-level-id=1;config=000001B001000001B58913000001000000012000C48D8800F50A041E1463000001B24C61766335382E";
    const std::string body = kHead +
                             "m=video 9 RTP/AVPF 96 97 98 99\n"
                             "c=IN IP4 192.0.2.1\n"
                             "a=fmtp:97 apt=96\n"  // before its rtpmap
                             "a=rtpmap:96 VP8/90000\n"
                             "a=rtpmap:97 rtx/90000\n"
                             "a=rtpmap:98 MP4V-ES/90000\n"
                             "a=fmtp:98 " + config + "\n" +
                             "a=fmtp:99 profile-level-id=42e01f;packetization-mode=1\n"
                             "a=rtpmap:99 H264/90000\n"
                             "a=rtcp-fb:97 nack\n"
                             "m=video 0 RTP/AVP 97\n"
                             "a=rtpmap:97 rtx/90000\n";
    const std::string text = roundTrip(body);
    EXPECT_NE(text.find("a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\na=rtcp-fb:97 nack\r\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("a=rtpmap:98 MP4V-ES/90000\r\na=fmtp:98 " + config + "\r\n"), std::string::npos) << text;
    // A codec that the table knows is written from its fields, once.
    EXPECT_EQ(countOf(text, "a=fmtp:99 "), 1u);
    EXPECT_NE(text.find("a=rtpmap:99 H264/90000\r\na=fmtp:99 profile-level-id=42e01f;packetization-mode=1\r\n"),
              std::string::npos)
        << text;
    // The rejected section keeps its dynamic rtpmap too.
    EXPECT_NE(text.find("m=video 0 RTP/AVP 97\r\na=rtpmap:97 rtx/90000\r\n"), std::string::npos) << text;

    // A model built by code has no such text: its unknown payload type writes no line of its own.
    Parsed parsed;
    parseSdp(&parsed, kHead + "m=video 9 RTP/AVP 96\na=rtpmap:96 VP8/90000\n");
    MediaDescription* video = parsed.description->mediaDescriptions;
    video->addMediaCodec(MediaCodec::allocate(100));
    std::string built = writeSdpText(parsed.description, SessionDescriptionWriterParams{});
    EXPECT_EQ(built.find("a=rtpmap:100"), std::string::npos) << built;
    EXPECT_EQ(built.find("a=fmtp:100"), std::string::npos) << built;

    // The kept text goes with a copy of the codec (answers and rejected copies clone them).
    Parsed again;
    parseSdp(&again, body);
    MediaCodec* rtx = nthCodec(nthMedia(again.description, 0), 1);
    MediaCodec* rtxCopy = rtx->clone();
    EXPECT_EQ(rtxCopy->keptRtpmap, "rtx/90000");
    EXPECT_EQ(rtxCopy->keptFmtp, "apt=96");
    MediaCodec::free(rtxCopy);
}

// A session-level c= line is what every section without its own c= line
// reads. It is written only when each of those sections has that address.
TEST(SdpReadBack, ConnectionAddressIsHoistedOnlyWhenEverySectionHasIt)
{
    // The first section has no address; the second's must not become its.
    std::string text = roundTrip(kHead + "m=audio 5 RTP/AVP 0\nm=video 6 RTP/AVP 96\nc=IN IP4 192.0.2.7\n"
                                         "a=rtpmap:96 VP8/90000\n");
    EXPECT_EQ(countOf(text, "c=IN IP4 192.0.2.7\r\n"), 1u);
    EXPECT_GT(text.find("c=IN IP4 192.0.2.7"), text.find("m=video"));

    // A data channel never writes its own c= line: it must share the address.
    text = roundTrip(kHead + "m=audio 5 RTP/AVP 0\nc=IN IP4 192.0.2.7\nm=application 9 DTLS/SCTP 5000\n");
    EXPECT_GT(text.find("c=IN IP4 192.0.2.7"), text.find("m=audio"));
    text = roundTrip(kHead + "c=IN IP4 192.0.2.7\nm=audio 5 RTP/AVP 0\nm=application 9 DTLS/SCTP 5000\n");
    EXPECT_EQ(countOf(text, "c=IN IP4 192.0.2.7\r\n"), 1u);
    EXPECT_LT(text.find("c=IN IP4 192.0.2.7"), text.find("m=audio"));

    // A BFCP section always writes its own address, so it does not stand in the way.
    text = roundTrip(kHead + "c=IN IP4 192.0.2.7\nm=audio 5 RTP/AVP 0\nm=video 6 RTP/AVP 0\n"
                             "m=application 7 TCP/BFCP *\nc=IN IP4 192.0.2.8\na=floorctrl:c-s\n");
    EXPECT_LT(text.find("c=IN IP4 192.0.2.7"), text.find("m=audio"));
    EXPECT_EQ(countOf(text, "c=IN IP4 192.0.2.7\r\n"), 1u);
    EXPECT_GT(text.find("c=IN IP4 192.0.2.8"), text.find("m=application"));
}

// The BUNDLE group names only mids that some written section carries, and
// a disabled section in the group keeps its a=mid line.
TEST(SdpReadBack, BundleNamesOnlyMidsThatAreWritten)
{
    const std::string body = kHead +
                             "a=group:BUNDLE a1 v1\n"
                             "m=audio 9 RTP/AVP 0\nc=IN IP4 192.0.2.1\na=mid:a1\n"
                             "m=video 0 RTP/AVP 96\na=rtpmap:96 VP8/90000\na=mid:v1\n";
    const std::string text = roundTrip(body);
    EXPECT_NE(text.find("a=group:BUNDLE a1 v1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=mid:v1\r\n"), std::string::npos) << text;

    // A section of a media kind we do not know is not written, so the group does not name it.
    Parsed unknownKind;
    parseSdp(&unknownKind, body + "m=nonsense 9 RTP/AVP 0\na=mid:x1\n");
    ASSERT_EQ(mediaCount(unknownKind.description), 3u);
    const std::string withUnknown = writeSdpText(unknownKind.description, SessionDescriptionWriterParams{});
    EXPECT_EQ(withUnknown, text);
    // Without a group a disabled section still writes only its m= line.
    const std::string ungrouped = roundTrip(kHead + "m=video 0 RTP/AVP 96\na=mid:v1\n");
    EXPECT_EQ(ungrouped.find("a=mid"), std::string::npos) << ungrouped;
}

TEST(SdpReadBack, CryptoMkiIsWrittenBack)
{
    const std::string body = kHead + "m=audio 5 RTP/SAVP 0\nc=IN IP4 192.0.2.1\n"
                                     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey + "|2^20|1:4\n" +
                             "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" + kKey + "|255:1\n";
    std::string text = roundTrip(body);
    EXPECT_NE(text.find("inline:" + kKey + "|2^20|1:4\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("inline:" + kKey + "|2^48|255:1\r\n"), std::string::npos) << text;
    // The simplified form leaves the lifetime out, never the MKI.
    SessionDescriptionWriterParams simplified{};
    simplified.simplifiedForm = true;
    Parsed parsed;
    parseSdp(&parsed, body);
    text = writeSdpText(parsed.description, simplified);
    EXPECT_NE(text.find("inline:" + kKey + "|1:4\r\n"), std::string::npos) << text;
    Parsed again;
    parseSdp(&again, text);
    ASSERT_EQ(again.description->mediaDescriptions->numCryptoLines, 2u);
    EXPECT_EQ(again.description->mediaDescriptions->cryptoLines[0].mki, 1u);
    EXPECT_EQ(again.description->mediaDescriptions->cryptoLines[0].mkiLength, 4u);
    EXPECT_EQ(again.description->mediaDescriptions->cryptoLines[1].mki, 255u);
}

// An H.264 codec that never read a profile-level-id writes none: no
// "2C000a" invented from empty fields.
TEST(SdpReadBack, H264WritesNoProfileLevelIdItNeverRead)
{
    const std::string refused = roundTrip(kHead + "m=video 9 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
                                                  "a=fmtp:96 profile-level-id=zz001f;packetization-mode=1\n");
    EXPECT_EQ(refused.find("profile-level-id"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("a=fmtp:96"), std::string::npos) << refused;
    const std::string partly = roundTrip(kHead + "m=video 9 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
                                                 "a=fmtp:96 packetization-mode=1;no-such=1\n");
    EXPECT_NE(partly.find("a=fmtp:96 packetization-mode=1\r\n"), std::string::npos) << partly;
    const std::string none = roundTrip(kHead + "m=video 9 RTP/AVP 96\na=rtpmap:96 H264/90000\n");
    EXPECT_EQ(none.find("a=fmtp:96"), std::string::npos) << none;
}

// Lines of today's browsers and cameras: an Opus parameter we do not know
// no longer costs the ones we do, and profile-level-id is read in either case.
TEST(SdpReadBack, BrowserFmtpLinesAreKept)
{
    const std::string body = kHead +
                             "m=audio 9 RTP/AVP 111\nc=IN IP4 192.0.2.1\n"
                             "a=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=10;useinbandfec=1\n"
                             "m=video 9 RTP/AVP 102 103 104 105\n"
                             "a=rtpmap:102 H264/90000\n"
                             "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\n"
                             "a=rtpmap:103 H264/90000\na=fmtp:103 profile-level-id=64001f\n"
                             "a=rtpmap:104 H264/90000\na=fmtp:104 profile-level-id=4d0032\n"
                             "a=rtpmap:105 H264/90000\na=fmtp:105 profile-level-id=42C01F\n";
    Parsed parsed;
    parseSdp(&parsed, body);
    ASSERT_TRUE(parsed.ok);
    EXPECT_TRUE(parsed.logger.messages.empty()) << parsed.logger.messages[0];
    const MediaDescription* audio = nthMedia(parsed.description, 0);
    EXPECT_TRUE(audio->codecs->opus.useInbandFec);
    const MediaDescription* video = nthMedia(parsed.description, 1);
    EXPECT_EQ(nthCodec(video, 1)->h264.profile, MediaCodecH264Params::PROFILE_HIGH);
    EXPECT_EQ(nthCodec(video, 2)->h264.profile, MediaCodecH264Params::PROFILE_MAIN);
    EXPECT_EQ(nthCodec(video, 2)->h264.maxFs, 22080u);  // level 5

    const std::string text = roundTrip(body);
    EXPECT_NE(text.find("a=fmtp:111 useinbandfec=1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a=fmtp:102 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("a=fmtp:103 profile-level-id=64001f\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a=fmtp:104 profile-level-id=4d0032\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a=fmtp:105 profile-level-id=42C01F\r\n"), std::string::npos) << text;
}

// A feedback kind we do not know is dropped, never written as one that
// begins the same: the peer offered "nack sli", not "nack".
TEST(SdpReadBack, UnknownFeedbackKindIsNotWrittenAsAnother)
{
    const std::string text = roundTrip(kHead + "m=video 9 RTP/AVPF 96 97\na=rtpmap:96 VP8/90000\n"
                                               "a=rtpmap:97 VP9/90000\na=rtcp-fb:96 nack sli\na=rtcp-fb:* nack rpsi\n"
                                               "a=rtcp-fb:97 nack pli\n");
    EXPECT_EQ(text.find(" nack\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a=rtcp-fb:97 nack pli\r\n"), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "a=rtcp-fb:"), 1u) << text;
}
}  // namespace
