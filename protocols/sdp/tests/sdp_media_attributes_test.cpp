// Media-level a= lines: what each handler reads, its limits and its messages.

#include "protocols/sdp/tests/sdp_test_support.h"

#include "common/ip_address/ip_address.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// Parses small bodies made of a fixed session head and one or more m= sections. Each test checks
// what a media-level attribute handler stores, how it treats bad values, limits and repeats, and
// which messages it logs. Most tests go through section(), which parses and returns the first
// media description; the tests with several sections use parseSdp and nthMedia directly. The last
// group checks where messages go, to the RecordingLogger or to standard output when there is none.
// It also checks that refused crypto lines never print part of their key. kHead holds only the v=,
// o=, s= and t= lines, so any message comes from the lines under test.
const std::string kHead = "v=0\no=- 1 2 IN IP4 192.0.2.1\ns=-\nt=0 0\n";
const std::string kKey = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";  // 30 bytes: AES_CM_128 key and salt

// One section of the given m= line followed by the lines; returns the section.
const MediaDescription* section(Parsed* parsed, const std::string& mline, const std::string& lines)
{
    // The m= line and its attributes follow the head directly, so parsed->ok reports on exactly
    // these lines.
    parseSdp(parsed, kHead + mline + "\n" + lines);
    EXPECT_TRUE(parsed->ok);
    return parsed->description != nullptr ? parsed->description->mediaDescriptions : nullptr;
}

TEST(SdpRtpAttributes, RtpmapAndFmtp)
{
    Parsed parsed;
    // Payload types 96, 97, 98 and 0 are listed and 99 is not, so the rtpmap and fmtp lines for 99
    // are refused as unknown. The last four lines each fail one way: rtpmap with no name, a name
    // with no clock rate, a non-numeric payload type, and fmtp with nothing after the type. The
    // two bad 97 lines leave opus as it was first read.
    const MediaDescription* media = section(&parsed, "m=video 9 RTP/AVPF 96 97 98 0",
                                            "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\n"
                                            "a=rtpmap:96 H264/90000\n"
                                            "a=rtpmap:97 opus/48000/2\n"
                                            "a=rtpmap:98 mystery/8000\n"
                                            "a=rtpmap:99 PCMA/8000\n"
                                            "a=rtpmap:0 PCMU/8000\n"
                                            "a=fmtp:99 x=1\n"
                                            "a=rtpmap:97\n"
                                            "a=rtpmap:97 opus\n"
                                            "a=rtpmap:x opus/1\n"
                                            "a=fmtp:97\n");
    ASSERT_NE(media, nullptr);
    // nthCodec follows the m= line order, so index 0 is 96 and index 3 is payload type 0.
    const MediaCodec* h264 = nthCodec(media, 0);
    EXPECT_EQ(h264->codec, MediaCodec::MEDIA_CODEC_H264);
    EXPECT_EQ(h264->clockRate, 90000u);
    EXPECT_EQ(h264->channels, 0u);  // no count: the channels its name gave it
    // The fmtp line before the rtpmap line is applied once the codec is named.
    EXPECT_NE(codecParameters(h264).find("packetization-mode=1"), std::string::npos);
    const MediaCodec* opus = nthCodec(media, 1);
    EXPECT_EQ(opus->codec, MediaCodec::MEDIA_CODEC_OPUS);
    EXPECT_EQ(opus->channels, 2u);
    // An unrecognised codec name still keeps the clock rate from its rtpmap.
    EXPECT_EQ(nthCodec(media, 2)->codec, MediaCodec::MEDIA_CODEC_UNKNOWN);
    EXPECT_EQ(nthCodec(media, 2)->clockRate, 8000u);
    EXPECT_EQ(nthCodec(media, 3)->codec, MediaCodec::MEDIA_CODEC_PCMU);  // static payload type
    EXPECT_EQ(nthCodec(media, 3)->channels, 1u);
    EXPECT_TRUE(parsed.logger.saw("Got rtpmap for unknown payload type 99"));
    EXPECT_TRUE(parsed.logger.saw("Got fmtp for unknown payload type 99"));
    EXPECT_TRUE(parsed.logger.saw("No codec name"));
    EXPECT_TRUE(parsed.logger.saw("No clock rate"));
    EXPECT_TRUE(parsed.logger.saw("Couldn't parse payload type"));
    EXPECT_TRUE(parsed.logger.saw("No parameters"));
}

TEST(SdpRtpAttributes, RefusedFmtpItemKeepsTheEarlierOnes)
{
    Parsed parsed;
    // The fmtp items are applied left to right. The second packetization-mode is refused with a
    // message, but the value from the first one stays.
    const MediaDescription* media =
        section(&parsed, "m=video 9 RTP/AVP 96", "a=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1;packetization-mode=x\n");
    EXPECT_NE(codecParameters(media->codecs).find("packetization-mode=1"), std::string::npos);
    EXPECT_TRUE(parsed.logger.saw("Couldn't handle FTMP parameter packetization-mode=x"));
}

TEST(SdpRtpAttributes, RtcpLines)
{
    Parsed parsed;
    // The third line, a=rtcp:x, changes nothing and logs nothing, as the empty message list below
    // shows; the port stays 6000.
    const MediaDescription* media = section(&parsed, "m=audio 5000 RTP/AVP 0",
                                            "a=rtcp:6000 IN IP4 192.0.2.1\na=rtcp-rsize\na=rtcp:x\n");
    EXPECT_EQ(media->rtpProperties.rtcpPort, 6000);
    EXPECT_TRUE(media->rtpProperties.rtcpRsize);
    EXPECT_TRUE(parsed.logger.messages.empty());
    Parsed mux;
    // rtcp-mux alone sets the RTCP port to the m= line's port, 5000.
    media = section(&mux, "m=audio 5000 RTP/AVP 0", "a=rtcp-mux\n");
    EXPECT_TRUE(media->rtpProperties.rtcpMux);
    EXPECT_EQ(media->rtpProperties.rtcpPort, 5000);
}

TEST(SdpRtpAttributes, RtcpFeedback)
{
    // Each case is a line placed in a video section that lists 96 and 97, with the feedback bits
    // each codec must end with; accepted means the line logs no message.
    struct Case
    {
        const char* line;
        uint32_t first;  // bits of payload type 96
        uint32_t second; // bits of payload type 97
        bool accepted;
    } cases[] = {
        {"a=rtcp-fb:* nack", MediaCodec::FEEDBACK_NACK, MediaCodec::FEEDBACK_NACK, true},
        {"a=rtcp-fb:96 nack pli", MediaCodec::FEEDBACK_NACK_PLI, 0, true},
        {"a=rtcp-fb:97 ccm fir", 0, MediaCodec::FEEDBACK_CCM_FIR, true},
        {"a=rtcp-fb:97 ccm tmmbr", 0, MediaCodec::FEEDBACK_CCM_TMMBR, true},
        {"a=rtcp-fb:* goog-remb", MediaCodec::FEEDBACK_GOOG_REMB, MediaCodec::FEEDBACK_GOOG_REMB, true},
        {"a=rtcp-fb:96 ccm vexin-scr", MediaCodec::FEEDBACK_CCM_VEXIN_SCR, 0, true},
        {"a=rtcp-fb:96 ccm msync", MediaCodec::FEEDBACK_CCM_MSYNC, 0, true},
        {"a=rtcp-fb:* x-message app send:dsh,src recv:x-pli",
         MediaCodec::FEEDBACK_X_MESSAGE_DSH | MediaCodec::FEEDBACK_X_MESSAGE_SRC | MediaCodec::FEEDBACK_X_MESSAGE_X_PLI,
         MediaCodec::FEEDBACK_X_MESSAGE_DSH | MediaCodec::FEEDBACK_X_MESSAGE_SRC | MediaCodec::FEEDBACK_X_MESSAGE_X_PLI,
         true},
        {"a=rtcp-fb:96 transport-cc", 0, 0, true},
        // Kinds are whole words: another kind is never read as one that begins the same.
        {"a=rtcp-fb:96 nack sli", 0, 0, true},
        {"a=rtcp-fb:96 nack rpsi", 0, 0, true},
        {"a=rtcp-fb:96 nackx", 0, 0, true},
        {"a=rtcp-fb:96 nack pli2", 0, 0, true},
        {"a=rtcp-fb:96 ccm firs", 0, 0, true},
        {"a=rtcp-fb:96 goog-remb-2", 0, 0, true},
        {"a=rtcp-fb:96 ccm tmmbr smaxpr=120", MediaCodec::FEEDBACK_CCM_TMMBR, 0, true},
        {"a=rtcp-fb:120 nack", 0, 0, true},  // no codec: accepted, nothing changes
        {"a=rtcp-fb:200 nack", 0, 0, false},
        {"a=rtcp-fb:nack", 0, 0, false},
    };
    // Each case gets a fresh Parsed, so neither bits nor messages carry over from one line to the
    // next.
    for (const Case& c : cases)
    {
        Parsed parsed;
        const MediaDescription* media = section(&parsed, "m=video 9 RTP/AVPF 96 97", std::string(c.line) + "\n");
        // '*' sets the bit on both codecs, and a number sets it on that codec only. Unknown kinds,
        // kinds that only share a prefix and a tmmbr with a trailing smaxpr parameter are all
        // accepted without a message. Payload type 120, which the section does not list, changes
        // nothing quietly, while 200 and a line with no type are logged.
        EXPECT_EQ(nthCodec(media, 0)->feedback, c.first) << c.line;
        EXPECT_EQ(nthCodec(media, 1)->feedback, c.second) << c.line;
        EXPECT_EQ(parsed.logger.messages.empty(), c.accepted) << c.line;
    }
}

TEST(SdpRtpAttributes, DirectionContentAndKeyframes)
{
    // The last case shows that an unknown word such as sendonlyx leaves the default of both
    // sending and receiving, the same as sendrecv.
    struct Case
    {
        const char* line;
        bool send;
        bool receive;
    } cases[] = {
        {"a=sendrecv", true, true},
        {"a=sendonly", true, false},
        {"a=recvonly", false, true},
        {"a=inactive", false, false},
        {"a=sendonlyx", true, true},
    };
    for (const Case& c : cases)
    {
        Parsed parsed;
        const MediaDescription* media = section(&parsed, "m=audio 9 RTP/AVP 0", std::string(c.line) + "\n");
        EXPECT_EQ(media->rtpProperties.send, c.send) << c.line;
        EXPECT_EQ(media->rtpProperties.receive, c.receive) << c.line;
    }
    Parsed parsed;
    // In a=content, empty and unknown items between the commas are skipped, which leaves
    // MAIN|SPEAKER. The second keyframes line, -1, is refused with a message, and the first value,
    // 30, stays.
    const MediaDescription* media =
        section(&parsed, "m=video 9 RTP/AVP 96", "a=content:main,,speaker,bogus\na=X-orvel-keyframes:30\na=X-orvel-keyframes:-1\n");
    EXPECT_EQ(media->rtpProperties.content, MediaDescription::CONTENT_MAIN | MediaDescription::CONTENT_SPEAKER);
    EXPECT_EQ(media->rtpProperties.keyframeInterval, 30u);
    EXPECT_TRUE(parsed.logger.saw("Bad media level attribute 'X-orvel-keyframes:-1'"));
}

TEST(SdpRtpAttributes, ExtmapFollowsTheFinalDirection)
{
    Parsed parsed;
    // The five extmap lines before a=recvonly are kept, and the non-numeric id after it is refused
    // with a message. Lines without their own /direction take the section's direction as it stands
    // after all lines, so entry 0 is receive-only although recvonly comes later. Entry 1 keeps its
    // explicit SENDONLY. An unknown URI is still stored, with type NONE.
    const MediaDescription* media = section(&parsed, "m=audio 9 RTP/AVP 0",
                                            "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\n"
                                            "a=extmap:3/SENDONLY http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\n"
                                            "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\n"
                                            "a=extmap:5 encrypt X-multiplexId\n"
                                            "a=extmap:6 encrypt attr X-multiplexId\n"
                                            "a=recvonly\n"
                                            "a=extmap:x X-multiplexId\n");
    const MediaDescription::RtpProperties& rtp = media->rtpProperties;
    ASSERT_EQ(rtp.numHeaderExtensions, 5u);
    EXPECT_EQ(rtp.headerExtensions[0].type, MediaDescription::HeaderExtensionLine::HEADER_EXTENSION_TYPE_SSRC_AUDIO_LEVEL);
    EXPECT_FALSE(rtp.headerExtensions[0].send);
    EXPECT_TRUE(rtp.headerExtensions[0].receive);
    EXPECT_EQ(rtp.headerExtensions[1].id, 3u);
    EXPECT_TRUE(rtp.headerExtensions[1].send);
    EXPECT_FALSE(rtp.headerExtensions[1].receive);
    EXPECT_EQ(rtp.headerExtensions[2].type, MediaDescription::HeaderExtensionLine::HEADER_EXTENSION_TYPE_NONE);
    EXPECT_EQ(rtp.headerExtensions[3].type, MediaDescription::HeaderExtensionLine::HEADER_EXTENSION_TYPE_MULTIPLEX_ID);
    // Only the second and third tokens can name the URI.
    EXPECT_EQ(rtp.headerExtensions[4].type, MediaDescription::HeaderExtensionLine::HEADER_EXTENSION_TYPE_NONE);
    EXPECT_TRUE(parsed.logger.saw("could not parse extmap line"));

    // With nine valid extmap lines in one section, the ninth is dropped silently: the count stops
    // at eight and nothing is logged.
    std::string nine;
    for (int i = 1; i <= 9; ++i)
        nine += "a=extmap:" + std::to_string(i) + " X-multiplexId\n";
    Parsed many;
    media = section(&many, "m=audio 9 RTP/AVP 0", nine);
    EXPECT_EQ(media->rtpProperties.numHeaderExtensions, 8u);
    EXPECT_TRUE(many.logger.messages.empty());
}

TEST(SdpRtpAttributes, SsrcEntries)
{
    Parsed parsed;
    // Lines with the same SSRC merge into one entry, and a later value replaces an earlier one, so
    // ssrc 1 ends with label 'again'. SSRCs 1 to 4 fill four entries and ssrc 5 is refused as too
    // many. The malformed lines, one without a colon and one with a non-numeric SSRC, draw 'could
    // not parse SSRC line'.
    const MediaDescription* media = section(&parsed, "m=video 9 RTP/AVP 96",
                                            "a=ssrc:1 cname:one\n"
                                            "a=ssrc:1 msid:stream track\n"
                                            "a=ssrc:2 label:two\n"
                                            "a=ssrc:3 mslabel:x\n"
                                            "a=ssrc:4 cname:four\n"
                                            "a=ssrc:5 cname:five\n"
                                            "a=ssrc:1 label:again\n"
                                            "a=ssrc:6 nocolon\n"
                                            "a=ssrc:x cname:y\n"
                                            "a=ssrc-group:FID 1 2\n");
    const MediaDescription::RtpProperties& rtp = media->rtpProperties;
    ASSERT_EQ(rtp.numSsrcs, 4u);
    EXPECT_STREQ(rtp.ssrcs[0].cname, "one");
    // msid is split at the space into the stream id and the app data.
    EXPECT_STREQ(rtp.ssrcs[0].msid, "stream");
    EXPECT_STREQ(rtp.ssrcs[0].msidAppData, "track");
    EXPECT_STREQ(rtp.ssrcs[0].label, "again");
    EXPECT_STREQ(rtp.ssrcs[1].label, "two");
    EXPECT_TRUE(parsed.logger.saw("Too many pre-defined SSRCs"));
    EXPECT_TRUE(parsed.logger.saw("could not parse SSRC line"));
}

TEST(SdpRtpAttributes, SsrcRangeSourceIdAndMediaKind)
{
    // Accepted ranges start above zero, end at or after the start, and end no higher than
    // 4294967040. A single number or non-numeric ends are refused.
    struct Case
    {
        const char* value;
        bool accepted;
    } cases[] = {
        {"1-100", true}, {"5-5", true}, {"1-4294967040", true}, {"0-100", false},
        {"100-99", false}, {"1-4294967041", false}, {"1", false}, {"a-b", false},
    };
    for (const Case& c : cases)
    {
        Parsed parsed;
        const MediaDescription* media = section(&parsed, "m=video 9 RTP/AVP 96", std::string("a=x-ssrc-range:") + c.value + "\n");
        // A refused range leaves ssrcRangeStart at 0, which no accepted range can have, so a
        // nonzero start serves as the acceptance test.
        EXPECT_EQ(media->rtpProperties.ssrcRangeStart != 0, c.accepted) << c.value;
        EXPECT_EQ(parsed.logger.saw("could not parse x-ssrc-range line"), !c.accepted) << c.value;
    }
    Parsed parsed;
    // x-sourceid is kept as text. Of the two X-vexin-media lines, MMOH is stored and 'other' is
    // refused with a message.
    const MediaDescription* media =
        section(&parsed, "m=audio 9 RTP/AVP 0", "a=x-sourceid:12345\na=X-vexin-media:MMOH\na=X-vexin-media:other\n");
    EXPECT_STREQ(media->rtpProperties.sourceId, "12345");
    EXPECT_EQ(media->rtpProperties.vexinMedia, 2u);
    EXPECT_TRUE(parsed.logger.saw("could not parse X-vexin-media line"));
}

TEST(SdpRtpAttributes, XcapsDescriptors)
{
    Parsed parsed;
    // Descriptors are split at ';' and their fields at ':', and the second field is stored in
    // value2. A rate above 30 is stored as 30, and 7.25 is expected back as 7.2. Payload 122 keeps
    // only the descriptor before the bad one. Payload 99 is not in the m= line and is refused as
    // unknown.
    const MediaDescription* media = section(&parsed, "m=video 9 RTP/AVP 121 122",
                                            "a=x-caps:121 263:1920:1080:30.0:2000000:1;264:1280:720:60.55:1500000:1\n"
                                            "a=x-caps:122 1:2:3:7.25:0:0;bad;4:5:6:1:0:0\n"
                                            "a=x-caps:99 1:2:3:4:5:6\n");
    const MediaCodec* first = nthCodec(media, 0);
    ASSERT_EQ(first->numXCaps, 2u);
    EXPECT_EQ(first->xCaps[0].value2, 1920u);
    EXPECT_FLOAT_EQ(first->xCaps[0].rate, 30.0f);
    EXPECT_FLOAT_EQ(first->xCaps[1].rate, 30.0f);  // 60.5 is above 30.0
    const MediaCodec* second = nthCodec(media, 1);
    ASSERT_EQ(second->numXCaps, 1u);  // the one before the bad descriptor stays
    EXPECT_FLOAT_EQ(second->xCaps[0].rate, 7.2f);
    EXPECT_TRUE(parsed.logger.saw("Got x-caps for unknown payload type 99"));
    EXPECT_TRUE(parsed.logger.saw("could not parse x-caps line"));
}

TEST(SdpRtpAttributes, SpropLines)
{
    Parsed parsed;
    // Source 1 keeps its csi, its count and two of its three policies; the unrecognised xx entry
    // is dropped. sprop-source:2 with no parameters is refused, so source 3 becomes the second
    // entry. Of the two sprop-simul lines, only the one ending in '*' is kept.
    const MediaDescription* media = section(&parsed, "m=video 9 RTP/AVP 96",
                                            "a=sprop-source:1 csi=77;count=2;policies=as:10,xx:1,mc:3\n"
                                            "a=sprop-source:2\n"
                                            "a=sprop-source:3 count=1\n"
                                            "a=sprop-simul:1 2 *\n"
                                            "a=sprop-simul:1 2\n");
    const MediaDescription::RtpProperties& rtp = media->rtpProperties;
    ASSERT_EQ(rtp.numSpropSources, 2u);
    EXPECT_EQ(rtp.spropSources[0].sourceId, 1);
    EXPECT_TRUE(rtp.spropSources[0].hasCsi);
    EXPECT_EQ(rtp.spropSources[0].csi, 77u);
    EXPECT_EQ(rtp.spropSources[0].count, 2u);
    ASSERT_EQ(rtp.spropSources[0].numPolicies, 2u);
    EXPECT_EQ(rtp.spropSources[0].policies[1].type, 4u);
    EXPECT_EQ(rtp.spropSources[0].policies[1].value, 3);
    EXPECT_TRUE(parsed.logger.saw("could not parse sprop-source line"));
    ASSERT_EQ(rtp.numSpropSimuls, 1u);
    EXPECT_TRUE(parsed.logger.saw("could not parse sprop-simul line"));
}

TEST(SdpRtpAttributes, BandwidthOnlyInRtpSections)
{
    Parsed parsed;
    // AS is in kilobits per second and is stored times 1000, so 64 becomes 64000. TIAS is in bits
    // per second and is stored as given. The b= line under the BFCP application section is
    // refused.
    parseSdp(&parsed, kHead + "m=audio 9 RTP/AVP 0\nb=AS:64\nm=video 9 RTP/AVP 96\nb=TIAS:500000\nm=application 9 TCP/BFCP *\nb=AS:1\n");
    EXPECT_EQ(nthMedia(parsed.description, 0)->rtpProperties.bandwidth, 64000u);
    EXPECT_EQ(nthMedia(parsed.description, 1)->rtpProperties.bandwidth, 500000u);
    EXPECT_TRUE(parsed.logger.saw("Bad media level bandwidth"));
}

TEST(SdpCommonAttributes, PlainCopiesAndWords)
{
    Parsed parsed;
    // Each word attribute gets a valid value first and an invalid one later. The invalid ones are
    // logged and leave the earlier value in place.
    const MediaDescription* media = section(&parsed, "m=audio 9 RTP/AVP 0",
                                            "a=label:main\na=mid:audio0\na=msid:stream track\n"
                                            "a=ice-ufrag:uf\na=ice-pwd:pw\na=setup:passive\na=connection:existing\n"
                                            "a=encryption:required\na=setup:x\na=connection:old\na=encryption:maybe\n");
    EXPECT_STREQ(media->label, "main");
    EXPECT_STREQ(media->mid, "audio0");
    EXPECT_STREQ(media->msid, "stream");
    EXPECT_STREQ(media->msidAppData, "track");
    EXPECT_STREQ(media->iceUfrag, "uf");
    EXPECT_STREQ(media->icePwd, "pw");
    EXPECT_EQ(media->setup, MediaDescription::SETUP_PASSIVE);
    EXPECT_EQ(media->connection, MediaDescription::CONNECTION_EXISTING);
    EXPECT_EQ(media->encryption, MediaDescription::ENCRYPTION_REQUIRED);
    EXPECT_TRUE(parsed.logger.saw("could not parse setup"));
    EXPECT_TRUE(parsed.logger.saw("could not parse connection"));
    EXPECT_TRUE(parsed.logger.saw("could not parse a=encryption line"));

    // Over-long texts are cut at the field size.
    Parsed longMid;
    // A 100-character mid is cut to fill the field, one byte short of its size to leave room for
    // the terminating zero.
    media = section(&longMid, "m=audio 9 RTP/AVP 0", "a=mid:" + std::string(100, 'm') + "\n");
    EXPECT_EQ(std::strlen(media->mid), sizeof(media->mid) - 1);
}

TEST(SdpCommonAttributes, Candidates)
{
    Parsed parsed;
    // Among component 1 lines, four a=candidate and one a=x-candidate-ipv6 are kept, and the
    // component 2 line goes to the RTCP list. Refused are: component 3, SCTP transport,
    // 'generation' with no value, a plain host name, and an IPv4 address in x-candidate-ipv6. A
    // .local name is kept but with an invalid address. Both 'udp' and 'UDP' are read as UDP.
    const MediaDescription* media = section(
        &parsed, "m=audio 9 RTP/AVP 0",
        "a=candidate:1 1 udp 2130706431 192.0.2.10 50000 typ host generation 0\n"
        "a=candidate:2 1 TCP 1 2001:db8::5 9 typ host tcptype passive\n"
        "a=candidate:3 1 UDP 5 203.0.113.4 6000 typ srflx raddr 192.0.2.10 rport 50000\n"
        "a=candidate:4 1 UDP 5 3e1c-uuid.local 6000 typ host\n"
        "a=candidate:1 2 UDP 2130706430 192.0.2.10 50001 typ host\n"
        "a=candidate:5 3 UDP 1 192.0.2.10 1 typ host\n"
        "a=candidate:6 1 SCTP 1 192.0.2.10 1 typ host\n"
        "a=candidate:7 1 UDP 1 192.0.2.10 1 typ host generation\n"
        "a=candidate:8 1 UDP 1 host.example 1 typ host\n"
        "a=x-candidate-ipv6:9 1 UDP 1 2001:db8::9 1 typ relay\n"
        "a=x-candidate-ipv6:10 1 UDP 1 192.0.2.9 1 typ relay\n");
    ASSERT_EQ(media->numCandidates, 5u);
    ASSERT_EQ(media->numRtcpCandidates, 1u);
    const IceCandidate& first = media->candidates[0];
    EXPECT_STREQ(first.foundation, "1");
    EXPECT_EQ(first.transport, IceCandidate::CANDIDATE_TRANSPORT_UDP);
    EXPECT_EQ(first.priority, 2130706431u);
    EXPECT_EQ(first.port, 50000);
    EXPECT_TRUE(first.hasGeneration);
    EXPECT_EQ(media->candidates[1].transport, IceCandidate::CANDIDATE_TRANSPORT_TCP_PASSIVE);
    EXPECT_EQ(media->candidates[2].type, IceCandidate::CANDIDATE_TYPE_SRFLX);
    EXPECT_EQ(media->candidates[2].relatedPort, 50000);
    EXPECT_FALSE(ipAddressIsValid(&media->candidates[3].address));
    EXPECT_EQ(media->candidates[4].type, IceCandidate::CANDIDATE_TYPE_RELAY);
    EXPECT_EQ(media->rtcpCandidates[0].port, 50001);
    size_t refused = 0;
    for (const auto& message : parsed.logger.messages)
        refused += message.find("Bad media level attribute") != std::string::npos;
    EXPECT_EQ(refused, 5u);  // component 3, SCTP, key without value, host name, IPv4 in x-candidate-ipv6
}

TEST(SdpCommonAttributes, ThirtyThreeCandidatesKeepThirtyTwo)
{
    std::string lines;
    // With 33 distinct candidates, the first 32 are kept and the 33rd gives exactly one message.
    for (int i = 0; i < 33; ++i)
        lines += "a=candidate:" + std::to_string(i) + " 1 UDP 1 192.0.2.1 " + std::to_string(1000 + i) + " typ host\n";
    Parsed parsed;
    const MediaDescription* media = section(&parsed, "m=audio 9 RTP/AVP 0", lines);
    EXPECT_EQ(media->numCandidates, 32u);
    ASSERT_EQ(parsed.logger.messages.size(), 1u);
    EXPECT_EQ(parsed.logger.messages[0], "Too many RTP candidate lines in received SDP");
}

TEST(SdpCommonAttributes, RemoteCandidates)
{
    // Entries are triples of component, address and port: component 1 sets the RTP port, 2 sets
    // the RTCP port, and others are skipped. Component 0, a host name or a port above 65535
    // refuses the line. Ports from triples read before a bad one stay, as the last case shows with
    // 5000.
    struct Case
    {
        const char* value;
        bool accepted;
        uint16_t rtpPort;
        uint16_t rtcpPort;
    } cases[] = {
        {"1 192.0.2.1 5000 2 192.0.2.1 5001", true, 5000, 5001},
        {"1 192.0.2.1 5000", true, 5000, 0},
        {"3 192.0.2.1 7 1 192.0.2.2 9", true, 9, 0},
        {"0 192.0.2.1 5000", false, 0, 0},
        {"1 nohost 5000", false, 0, 0},
        {"1 192.0.2.1 65536", false, 0, 0},
        {"1 192.0.2.1 5000 2 192.0.2.1", false, 5000, 0},
    };
    for (const Case& c : cases)
    {
        Parsed parsed;
        const MediaDescription* media =
            section(&parsed, "m=audio 9 RTP/AVP 0", std::string("a=remote-candidates:") + c.value + "\n");
        EXPECT_EQ(parsed.logger.saw("could not parse remote candidates line"), !c.accepted) << c.value;
        EXPECT_EQ(media->remoteRtpPort, c.rtpPort) << c.value;
        EXPECT_EQ(media->remoteRtcpPort, c.rtcpPort) << c.value;
    }
}

TEST(SdpCommonAttributes, CryptoLines)
{
    Parsed parsed;
    // Tags 1 and 2 are kept. The lifetime '2^20' is stored as its exponent, 20, and '1:4' gives
    // MKI 1 with length 4. Tag 2 has no lifetime, so it gets 48, and '7:2' is its MKI. The short
    // key, the unknown suite and the non-numeric tag are refused. cryptoscale is stored apart,
    // with its role.
    const MediaDescription* media = section(
        &parsed, "m=audio 9 RTP/SAVP 0",
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey + "|2^20|1:4 UNENCRYPTED_SRTCP\n" +
            "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" + kKey + "|7:2\n" +
            "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:short\n" +
            "a=crypto:4 NO_SUCH_SUITE inline:" + kKey + "\n" +
            "a=crypto:x AES_CM_128_HMAC_SHA1_80 inline:" + kKey + "\n" +
            "a=cryptoscale:5 client AES_CM_128_HMAC_SHA1_80 inline:" + kKey + "\n");
    ASSERT_EQ(media->numCryptoLines, 2u);
    const MediaDescription::CryptoLine& first = media->cryptoLines[0];
    EXPECT_EQ(first.tag, 1u);
    EXPECT_EQ(first.lifetime, 20);
    EXPECT_EQ(first.mki, 1u);
    EXPECT_EQ(first.mkiLength, 4);
    EXPECT_TRUE(first.unencryptedSrtcp);
    EXPECT_FALSE(first.unencryptedSrtp);
    const MediaDescription::CryptoLine& second = media->cryptoLines[1];
    EXPECT_EQ(second.lifetime, 48);  // the default
    EXPECT_EQ(second.mki, 7u);
    EXPECT_EQ(second.mkiLength, 2);
    EXPECT_EQ(media->cryptoscaleType, MediaDescription::SSRTP_CRYPTOSCALE_TYPE_CLIENT);
    EXPECT_EQ(media->cryptoscaleLine.tag, 5u);
    EXPECT_TRUE(parsed.logger.saw("No inline key"));
    EXPECT_TRUE(parsed.logger.saw("Unknown crypto suite NO_SUCH_SUITE"));

    // Of seven valid lines, six are kept and the seventh is refused with a message.
    std::string seven;
    for (int i = 1; i <= 7; ++i)
        seven += "a=crypto:" + std::to_string(i) + " AES_CM_128_HMAC_SHA1_80 inline:" + kKey + "\n";
    Parsed many;
    media = section(&many, "m=audio 9 RTP/SAVP 0", seven);
    EXPECT_EQ(media->numCryptoLines, 6u);
    EXPECT_TRUE(many.logger.saw("Bad media level attribute 'crypto:7"));

    // Crypto lines mean nothing outside RTP and applicationsharing.
    Parsed bfcp;
    // In a BFCP section the crypto line is ignored, leaving the crypto list empty.
    media = section(&bfcp, "m=application 9 TCP/BFCP *", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey + "\n");
    EXPECT_EQ(media->numCryptoLines, 0u);
}

TEST(SdpOtherAttributes, BfcpMessageSharingSctpIx)
{
    Parsed parsed;
    // The sections are, in order: BFCP, message, applicationsharing, DTLS/SCTP, IX, and a second
    // message section. Within them, valid lines come before invalid ones, and the checks show the
    // valid values kept.
    parseSdp(&parsed, kHead +
                          "m=application 5070 TCP/TLS/BFCP *\n"
                          "a=floorctrl:c-only s-only\na=confid:4321\na=userid:7\na=floorid:2 mstrm:10\n"
                          "a=floorctrl:c-x\na=userid:70000\na=floorid:2\n"
                          "m=message 5060 sip null\na=accept-types:text/plain image/gif other\n"
                          "m=applicationsharing 1 TCP/RTP/SAVP 127\na=x-applicationsharing-role:viewer\n"
                          "a=x-applicationsharing-session-id:abc\na=x-applicationsharing-role:boss\n"
                          "m=application 5000 DTLS/SCTP 5000\na=sctpmap:5000 webrtc-datachannel 1024\na=sctpmap:6000 x 1\n"
                          "m=application 9 UDP/UDT/IX\na=ixmap:0 ping\na=ixmap:1 XCCP\na=ixmap:2 other\na=ixmap:x ping\n"
                          "m=message 5060 sip null\na=accept-types:x/y\n");
    ASSERT_TRUE(parsed.ok);
    const MediaDescription* bfcp = nthMedia(parsed.description, 0);
    EXPECT_EQ(bfcp->bfcpProperties.floorControl, 3u);
    EXPECT_EQ(bfcp->bfcpProperties.confId, 4321u);
    // userid 70000 is refused and 7 stays. The second floorid:2, without mstrm, logs a message
    // while mstrm stays 10.
    EXPECT_EQ(bfcp->bfcpProperties.userId, 7);
    EXPECT_EQ(bfcp->bfcpProperties.floorId, 2);
    EXPECT_EQ(bfcp->bfcpProperties.mstrm, 10);
    EXPECT_TRUE(parsed.logger.saw("could not parse bfcp userid"));
    EXPECT_TRUE(parsed.logger.saw("No mstrm in floorid"));
    EXPECT_EQ(nthMedia(parsed.description, 1)->messageProperties.acceptTypes, 5u);
    EXPECT_TRUE(parsed.logger.saw("could not parse accept-types line"));
    const MediaDescription* sharing = nthMedia(parsed.description, 2);
    // The role 'boss' is refused, and the earlier role stays.
    EXPECT_EQ(sharing->applicationSharingProperties.role, 2u);
    EXPECT_STREQ(sharing->applicationSharingProperties.sharingSessionId, "abc");
    const MediaDescription* sctp = nthMedia(parsed.description, 3);
    // The sctpmap for 5000 is kept and the one for 6000 is refused with a message.
    EXPECT_EQ(sctp->dtlsSctpProperties.sctpMaps[0].protocol, 1u);
    EXPECT_EQ(sctp->dtlsSctpProperties.sctpMaps[0].streams, 1024u);
    EXPECT_TRUE(parsed.logger.saw("Bad media level attribute 'sctpmap:6000 x 1'"));
    const MediaDescription* ix = nthMedia(parsed.description, 4);
    // ping and XCCP are kept, 'other' is not counted, and a non-numeric index is refused with a
    // message.
    ASSERT_EQ(ix->ixProperties.numIxMaps, 2u);
    EXPECT_EQ(ix->ixProperties.ixMaps[1].type, 1u);
    EXPECT_TRUE(parsed.logger.saw("Bad media level attribute 'ixmap:x ping'"));
}
}  // namespace

namespace
{
// True when any eight characters of the key appear in the text.
bool showsKey(const std::string& text, const std::string& key)
{
    // An eight-character window slides over the key, so a partial leak of any eight consecutive
    // characters counts. A key shorter than eight never matches.
    for (size_t i = 0; i + 8 <= key.size(); ++i)
        if (text.find(key.substr(i, 8)) != std::string::npos)
            return true;
    return false;
}

// Every way an SDES line can be refused, each with a real key: no message
// shows any of it, through a logger or on standard output without one.
TEST(SdpMessages, RefusedCryptoLinesNeverShowTheKey)
{
    // A key as a peer sends it: 30 random bytes (baresip's offer in tests/data).
    const std::string key = "pcL6qJ/rHuEXLOKWBgIMjs36YD1DesREAWD2UBt7";
    const std::string suite = "AES_CM_128_HMAC_SHA1_80";
    // Six valid lines using kKey fill the crypto table, so a seventh line carrying the other key
    // is refused for the count alone.
    std::string sixLines;
    for (int i = 1; i <= 6; ++i)
        sixLines += "a=crypto:" + std::to_string(i) + " " + suite + " inline:" + kKey + "\n";
    struct Case
    {
        std::string lines;
        const char* message;  // a message the refusal must give (key-free)
    };
    // Each case refuses the line a different way: a missing or misplaced suite, an unknown suite,
    // a bad tag, no 'inline:' (upper case does not count), a wrong key length for the suite, a bad
    // MKI value or length, a bad cryptoscale role, or one line past the limit. Each expected
    // message stops before the key.
    const Case cases[] = {
        {"a=crypto:1 inline:" + key + " " + suite + "\n", "Unknown crypto suite "},
        {"a=crypto:1 inline:" + key + "\n", "Unknown crypto suite "},
        {"a=crypto:1 AES_999 inline:" + key + "\n", "Unknown crypto suite AES_999"},
        {"a=crypto:x " + suite + " inline:" + key + "\n", "Bad media level attribute 'crypto:x "},
        {"a=crypto:1 " + suite + " " + key + "\n", "No inline key"},
        {"a=crypto:1 " + suite + " INLINE:" + key + "\n", "No inline key"},
        {"a=crypto:1 " + suite + " inline:" + key + "AAAA\n", "Bad key||salt length 33 expected 30"},
        {"a=crypto:1 AEAD_AES_128_GCM inline:" + key + "\n", "Bad key||salt length 30 expected 28"},
        {"a=crypto:1 " + suite + " inline:" + key + "|2^20|x:4\n", "Bad master key identifier"},
        {"a=crypto:1 " + suite + " inline:" + key + "|2^20|1:y\n", "Bad master key legnth"},
        {"a=cryptoscale:1 nobody " + suite + " inline:" + key + "\n",
         "Bad media level attribute 'cryptoscale:1 nobody AES_CM_128_HMAC_SHA1_80'"},
        {"a=cryptoscale:1 server inline:" + key + " " + suite + "\n", "Unknown crypto suite "},
        {"a=cryptoscale:1 server " + suite + " inline:" + key + "|1:y\n", "Bad master key legnth"},
        {sixLines + "a=crypto:7 " + suite + " inline:" + key + "\n",
         "Bad media level attribute 'crypto:7 AES_CM_128_HMAC_SHA1_80'"},
    };
    for (const Case& c : cases)
    {
        // Standard output is captured around the parse because some refusals print there even with
        // a logger; the expected message may be found in either place.
        testing::internal::CaptureStdout();
        Parsed parsed;
        section(&parsed, "m=audio 9 RTP/SAVP 0", c.lines);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(showsKey(printed, key)) << printed;
        EXPECT_TRUE(parsed.logger.saw("Bad media level attribute")) << c.lines;
        EXPECT_TRUE(parsed.logger.saw(c.message) || printed.find(c.message) != std::string::npos)
            << c.lines << " gave no '" << c.message << "'";
        for (const auto& message : parsed.logger.messages)
            EXPECT_FALSE(showsKey(message, key)) << message;

        // Without a logger every message goes to standard output.
        const std::string body = kHead + "m=audio 9 RTP/SAVP 0\n" + c.lines;
        // The same body again with no logger. writeData still returns true, since a refused
        // attribute does not fail the body.
        testing::internal::CaptureStdout();
        {
            char scratch[512];
            SdpParser parser(scratch, sizeof(scratch), nullptr);
            EXPECT_TRUE(parser.writeData(body.data(), body.size()));
        }
        printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("Bad media level attribute"), std::string::npos) << printed;
        EXPECT_FALSE(showsKey(printed, key)) << printed;
    }

    // A crypto line at media level with no section to take it (the parser was
    // left at media level by a body whose description was handed over).
    char scratch[512];
    // The first body's description is taken and freed, but the parser stays at media level, so the
    // next crypto line has no section. It is still refused, with a message that stops before the
    // key.
    RecordingLogger logger;
    SdpParser parser(scratch, sizeof(scratch), &logger);
    const std::string first = kHead + "m=audio 9 RTP/SAVP 0\n";
    ASSERT_TRUE(parser.writeData(first.data(), first.size()));
    SessionDescription::free(parser.getSessionDescription());
    const std::string orphan = "a=crypto:1 " + suite + " inline:" + key + "\n";
    ASSERT_TRUE(parser.writeData(orphan.data(), orphan.size()));
    EXPECT_TRUE(logger.saw("Bad media level attribute 'crypto:1 AES_CM_128_HMAC_SHA1_80'"));
    for (const auto& message : logger.messages)
        EXPECT_FALSE(showsKey(message, key)) << message;
}

TEST(SdpMessages, WithoutALoggerMessagesGoToStandardOutput)
{
    // v=1 follows kHead's v=0, so the version line is refused while the body still parses. Each of
    // the three messages is printed on its own line.
    const std::string body = kHead + "v=1\nm=audio 9 RTP/AVP 0\na=rtcp-fb:0 transport-cc\na=X-orvel-keyframes:z\n";
    testing::internal::CaptureStdout();
    {
        char scratch[256];
        SdpParser parser(scratch, sizeof(scratch), nullptr);
        EXPECT_TRUE(parser.writeData(body.data(), body.size()));
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Bad protocol version\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Unhandled RTCP feedback method (12)'transport-cc'\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("could not parse regular keyframe interval\n"), std::string::npos) << printed;

    // These few always go to standard output, even with a logger.
    testing::internal::CaptureStdout();
    Parsed parsed;
    // The candidate with 'generation' but no value, and the crypto tag 'x', are the lines whose
    // messages reach standard output although section() gives the parser a logger.
    section(&parsed, "m=audio 9 RTP/SAVP 0",
            "a=candidate:1 1 UDP 1 192.0.2.1 1 typ host generation\na=crypto:x AES_CM_128_HMAC_SHA1_80 inline:" +
                kKey + "\n");
    printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Got candidate attribute key without value"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Couldn't parse crypto tag\n"), std::string::npos) << printed;
}
}  // namespace
