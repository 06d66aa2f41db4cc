// The line machine, levels, session lines and the m= line.

#include "protocols/sdp/tests/sdp_test_support.h"

#include "common/ip_address/ip_address.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// The example of RFC 4566 section 5.
const char* const kRfc4566Example =
    "v=0\n"
    "o=jdoe 2890844526 2890842807 IN IP4 10.47.16.5\n"
    "s=SDP Seminar\n"
    "i=A Seminar on the session description protocol\n"
    "u=http://www.example.com/seminars/sdp.pdf\n"
    "e=j.doe@example.com (Jane Doe)\n"
    "c=IN IP4 224.2.17.12/127\n"
    "t=2873397496 2873404696\n"
    "a=recvonly\n"
    "m=audio 49170 RTP/AVP 0\n"
    "m=video 51372 RTP/AVP 99\n"
    "a=rtpmap:99 h263-1998/90000\n";

const char* const kMinimal = "v=0\no=- 1 2 IN IP4 192.0.2.1\ns=-\nt=0 0\n";

IpAddress ip(const char* text)
{
    IpAddress address;
    EXPECT_TRUE(ipAddressFromString(&address, text, std::strlen(text)));
    return address;
}

// Parses the sample body in one piece and checks the origin fields, the name and both sections.
// The expectation that the logger is empty shows that the i=, u=, e= and a=recvonly lines are
// accepted or skipped without a message.
TEST(SdpParser, ReadsTheRfc4566Example)
{
    Parsed parsed;
    parseSdp(&parsed, kRfc4566Example);
    ASSERT_TRUE(parsed.ok);
    ASSERT_NE(parsed.description, nullptr);
    const SessionDescription* session = parsed.description;
    EXPECT_STREQ(session->originUserName, "jdoe");
    EXPECT_EQ(session->sessionId, 2890844526u);
    EXPECT_EQ(session->sessionVersion, 2890842807u);
    IpAddress origin = ip("10.47.16.5");
    EXPECT_TRUE(ipAddressesEqual(&session->originAddress, &origin));
    EXPECT_STREQ(session->sessionName, "SDP Seminar");
    ASSERT_EQ(mediaCount(session), 2u);

    const MediaDescription* audio = nthMedia(session, 0);
    EXPECT_EQ(audio->mediaType, MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO);
    EXPECT_EQ(audio->protocol, MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP);
    EXPECT_EQ(audio->port, 49170);
    // The test expects the RTCP port to be the media port plus one: 49170 + 1 gives 49171.
    EXPECT_EQ(audio->rtpProperties.rtcpPort, 49171);
    IpAddress group = ip("224.2.17.12");
    // The audio section has no c= line of its own, so its address comes from the session-level c=;
    // the /127 suffix does not enter the compared address.
    EXPECT_TRUE(ipAddressesEqual(&audio->connectionAddress, &group));
    ASSERT_EQ(codecCount(audio), 1u);
    EXPECT_EQ(audio->codecs->payloadType, 0);
    // Payload type 0 is mapped to PCMU with no a=rtpmap line for it.
    EXPECT_EQ(audio->codecs->codec, MediaCodec::MEDIA_CODEC_PCMU);

    const MediaDescription* video = nthMedia(session, 1);
    EXPECT_EQ(video->port, 51372);
    ASSERT_EQ(codecCount(video), 1u);
    EXPECT_EQ(video->codecs->payloadType, 99);
    // Payload type 99 gets its codec and its 90000 clock rate only from the a=rtpmap line after
    // the video m= line.
    EXPECT_EQ(video->codecs->codec, MediaCodec::MEDIA_CODEC_H263_1998);
    EXPECT_EQ(video->codecs->clockRate, 90000u);
    EXPECT_TRUE(parsed.logger.messages.empty());
}

// Feeds the same text in pieces of 1, 2, 3, 7 and 64 bytes, so lines are split at many different
// points. The model must not differ from the one-piece parse; modelDifferences returns an empty
// string when the two models match.
TEST(SdpParser, PieceSizeAndLineEndsDoNotChangeTheModel)
{
    Parsed whole;
    parseSdp(&whole, kRfc4566Example);
    ASSERT_TRUE(whole.ok);
    for (size_t piece : {1u, 2u, 3u, 7u, 64u})
    {
        Parsed pieces;
        parseSdp(&pieces, kRfc4566Example, piece);
        ASSERT_TRUE(pieces.ok) << piece;
        EXPECT_EQ(modelDifferences(whole.description, pieces.description), "") << "piece " << piece;
    }
    // The CRLF form is fed one byte at a time, so each carriage return and the newline after it
    // arrive in separate writes.
    Parsed carriageReturns;
    parseSdp(&carriageReturns, crlf(kRfc4566Example), 1);
    ASSERT_TRUE(carriageReturns.ok);
    EXPECT_EQ(modelDifferences(whole.description, carriageReturns.description), "");
}

// Structural faults end the parse with their message.
TEST(SdpParser, BrokenLineStructureStopsTheParse)
{
    // Each case pairs a body with the message its fault must log. The messages name the offending
    // character together with its decimal code.
    struct Case
    {
        std::string text;
        const char* message;
    } cases[] = {
        {"v=0\r\ro=x\n", "Bad character \r (13) following carriage return"},
        {"v=0\nx=1\n", "Bad type x (120) at session level"},
        {"v=0\nV=0\n", "Bad type V (86) at session level"},
        {"v=0\nm=audio 1 RTP/AVP 0\nr=1\n", "Bad type r (114) at session level"},
        {"v=0\ns:x\n", "Failed to get '=' after type"},
        {std::string("v=0\ns=a\0b\n", 10), "Received Nul in SDP value"},
    };
    // Each case must both fail the parse and log its own message. Streaming the message into the
    // assertion names the failing case in the output.
    for (const Case& c : cases)
    {
        Parsed parsed;
        parseSdp(&parsed, c.text);
        EXPECT_FALSE(parsed.ok) << c.message;
        EXPECT_TRUE(parsed.logger.saw(c.message)) << c.message;
    }
}

// With a 64-byte scratch, a 63-character value is stored whole, which leaves one byte, consistent
// with the terminating Nul that strlen relies on. A 64-character value ends the parse. The bodies
// need no v= line for these checks.
TEST(SdpParser, LongestValueIsTheScratchSizeMinusOne)
{
    const size_t scratch = 64;
    std::string fits = "s=" + std::string(scratch - 1, 'n') + "\n";
    Parsed accepted;
    // The value that fits is fed one byte at a time, so the scratch limit is checked across many
    // writes.
    parseSdp(&accepted, fits, 1, scratch);
    EXPECT_TRUE(accepted.ok);
    EXPECT_EQ(std::strlen(accepted.description->sessionName), scratch - 1);

    std::string tooLong = "s=" + std::string(scratch, 'n') + "\n";
    Parsed refused;
    parseSdp(&refused, tooLong, 0, scratch);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.logger.saw("Reached end of scratch buffer!"));
}

// Unknown a= attributes and the p=, z=, k= and i= letters are skipped at both levels without any
// log message. The single m= line still yields exactly one section.
TEST(SdpParser, UnknownAttributesAndIgnoredLettersAreSkipped)
{
    Parsed parsed;
    parseSdp(&parsed, std::string(kMinimal) +
                          "a=x-unknown:1\np=+1 555\nz=0 0\nk=clear:x\nm=audio 5 RTP/AVP 0\ni=title\nk=prompt\n"
                          "a=whatever\na=ptime:20\n");
    EXPECT_TRUE(parsed.ok);
    EXPECT_TRUE(parsed.logger.messages.empty());
    EXPECT_EQ(mediaCount(parsed.description), 1u);
}

TEST(SdpParser, SessionLettersInsideAMediaSectionReturnToSessionLevel)
{
    Parsed parsed;
    // o= is a session letter, so after the m= line the parser returns to session level. The
    // a=ice-lite and c= lines that follow are then read as session lines.
    parseSdp(&parsed, std::string(kMinimal) + "m=audio 5 RTP/AVP 0\no=- 7 8 IN IP4 192.0.2.9\na=ice-lite\nc=IN IP4 192.0.2.7\n");
    ASSERT_TRUE(parsed.ok);
    EXPECT_TRUE(parsed.description->iceLite);
    // The second o= line replaces the session id, changing it from 1 to 7.
    EXPECT_EQ(parsed.description->sessionId, 7u);
    // The c= after o= is a session line: the existing section keeps the address it had.
    EXPECT_FALSE(ipAddressIsValid(&parsed.description->mediaDescriptions->connectionAddress));
}

// After t=, only r= lines are taken at time level. The s= line afterwards leaves time level and is
// still read. This body has no o= line, yet the parse succeeds.
TEST(SdpParser, TimeLevelTakesRepeatLinesOnly)
{
    Parsed parsed;
    parseSdp(&parsed, "v=0\nt=1 2\nr=604800 3600 0 90000\nr=1 1 1\ns=after\n");
    EXPECT_TRUE(parsed.ok);
    EXPECT_STREQ(parsed.description->sessionName, "after");
}

// Eight m= lines of assorted shapes yield seven sections, so one of the refused lines adds none.
// Lines with faults log a message but do not end the parse.
TEST(SdpParser, MediaLineForms)
{
    Parsed parsed;
    parseSdp(&parsed, std::string(kMinimal) +
                          "m=bogus 1 RTP/AVP 0\n"
                          "m=audio 49170/2 RTP/AVP 0 8 \n"
                          "m=x-ms-message 5060 sip null\n"
                          "m=application 5000 DTLS/SCTP 5000 5001 5002 5003 5004\n"
                          "m=application 9 FOO/BAR x y z\n"
                          "m=audio 70000 RTP/AVP 0\n"
                          "m=audio 1 RTP/AVP 12x\n"
                          "m=audio 1\n");
    ASSERT_TRUE(parsed.ok);
    const SessionDescription* session = parsed.description;
    ASSERT_EQ(mediaCount(session), 7u);
    // An unknown media type still creates a section, with its type left at TYPE_NONE, and logs a
    // message.
    EXPECT_EQ(nthMedia(session, 0)->mediaType, MediaDescription::MEDIA_DESCRIPTION_TYPE_NONE);
    EXPECT_TRUE(parsed.logger.saw("Unknown media type"));

    const MediaDescription* audio = nthMedia(session, 1);
    // The "/2" port count after 49170 is dropped, and the stored port is 49170.
    EXPECT_EQ(audio->port, 49170);
    ASSERT_EQ(codecCount(audio), 3u);  // the trailing space gives payload type 0
    EXPECT_EQ(nthCodec(audio, 1)->payloadType, 8);
    EXPECT_EQ(nthCodec(audio, 2)->payloadType, 0);

    EXPECT_EQ(nthMedia(session, 2)->mediaType, MediaDescription::MEDIA_DESCRIPTION_TYPE_X_MS_MESSAGE);

    const MediaDescription* sctp = nthMedia(session, 3);
    EXPECT_EQ(sctp->protocol, MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_DTLS_SCTP);
    // The format list holds five numbers, yet the test expects four entries, the last of them
    // 5003.
    ASSERT_EQ(sctp->dtlsSctpProperties.numSctpMaps, 4u);
    EXPECT_EQ(sctp->dtlsSctpProperties.sctpMaps[3].port, 5003u);

    const MediaDescription* unknown = nthMedia(session, 4);
    EXPECT_EQ(unknown->protocol, MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_UNKNOWN);
    // For an unknown protocol, the rest of the line after the port is kept as the protocol name,
    // format list included.
    EXPECT_STREQ(unknown->unknownProtocolName, "FOO/BAR x y z");

    // Port 70000 is refused because it is out of range. "12x" is refused as a payload type.
    // "m=audio 1" has no protocol and is refused as a whole media line.
    EXPECT_TRUE(parsed.logger.saw("Couldn't parse port"));
    EXPECT_TRUE(parsed.logger.saw("Couldn't parse payload type"));
    EXPECT_TRUE(parsed.logger.saw("Bad media level media line"));
}

// Maps each protocol token, under a given media type, to a protocol and its flags. secure follows
// the S and TLS/DTLS forms, avpf the trailing F, udpTls the UDP/TLS prefix, and tcp BFCP over TCP.
TEST(SdpParser, ProtocolTokens)
{
    struct Case
    {
        const char* media;
        const char* token;
        MediaDescription::MEDIA_DESCRIPTION_PROTOCOL protocol;
        bool secure;
        bool avpf;
        bool udpTls;
        // The same token can give different protocols: "sip" is MESSAGE under "message" but
        // UNKNOWN under "audio". Matching is case-sensitive, and a token cut short after
        // "UDP/TLS/" is UNKNOWN with udpTls false.
        bool tcp;
    } cases[] = {
        {"audio", "RTP/AVP", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP, false, false, false, false},
        {"audio", "RTP/SAVP", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP, true, false, false, false},
        {"video", "RTP/AVPF", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP, false, true, false, false},
        {"video", "RTP/SAVPF", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP, true, true, false, false},
        {"audio", "UDP/TLS/RTP/SAVPF", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP, true, true, true, false},
        {"audio", "UDP/TLS/RTP/AVP", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP, false, false, true, false},
        {"application", "TCP/BFCP", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP, false, false, false, true},
        {"application", "TCP/TLS/BFCP", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP, true, false, false, true},
        {"application", "UDP/BFCP", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP, false, false, false, false},
        {"application", "UDP/TLS/BFCP", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP, true, false, false, false},
        {"message", "sip", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_MESSAGE, false, false, false, false},
        {"audio", "sip", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_UNKNOWN, false, false, false, false},
        {"applicationsharing", "TCP/RTP/AVP", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_APPLICATIONSHARING, false,
         false, false, false},
        {"applicationsharing", "TCP/RTP/SAVP", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_APPLICATIONSHARING, true,
         false, false, false},
        {"application", "DTLS/SCTP", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_DTLS_SCTP, false, false, false, false},
        {"application", "UDP/UDT/IX", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_IX, false, false, false, false},
        {"application", "UDP/DTLS/UDT/IX", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_IX, true, false, false, false},
        {"audio", "rtp/avp", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_UNKNOWN, false, false, false, false},
        {"audio", "UDP/TLS/", MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_UNKNOWN, false, false, false, false},
    };
    for (const Case& c : cases)
    {
        Parsed parsed;
        parseSdp(&parsed, std::string(kMinimal) + "m=" + c.media + " 9 " + c.token + " 96\n");
        ASSERT_TRUE(parsed.ok);
        const MediaDescription* media = parsed.description->mediaDescriptions;
        ASSERT_NE(media, nullptr);
        EXPECT_EQ(media->protocol, c.protocol) << c.token;
        EXPECT_EQ(media->secure, c.secure) << c.token;
        EXPECT_EQ(media->udpTls, c.udpTls) << c.token;
        // The protocol-specific properties are read only for the protocol that owns them: avpf
        // only for RTP, tcp only for BFCP.
        if (c.protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP)
            EXPECT_EQ(media->rtpProperties.avpf, c.avpf) << c.token;
        if (c.protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP)
            EXPECT_EQ(media->bfcpProperties.tcp, c.tcp) << c.token;
    }
}

// Every session line here carries a fault or an edge value. Each one logs a message or sets a
// field, and none of them stops the parse.
TEST(SdpParser, SessionLines)
{
    Parsed parsed;
    parseSdp(&parsed, "v=1\n"
                      "o=- 18446744073709551615 0 IN IP6 2001:db8::1\n"
                      "s=\n"
                      "b=AS:64\n"
                      "b=X-YZ:5\n"
                      "c=IN IP4 nohost\n"
                      "a=group:BUNDLE\n"
                      "a=vexin-tuln:v3,,x,v1\n"
                      "a=vexin-tuln-rate=1\n"
                      "a=vexin-tuln-multistream-only\n"
                      "a=setup:sideways\n"
                      "o=user 1\n");
    ASSERT_TRUE(parsed.ok);
    const SessionDescription* session = parsed.description;
    // A bad v= value is logged, but the lines after it are still read.
    EXPECT_TRUE(parsed.logger.saw("Bad protocol version"));
    // A session id of 18446744073709551615 is accepted, as the largest value of an unsigned 64-bit
    // number.
    EXPECT_EQ(session->sessionId, 18446744073709551615u);
    EXPECT_EQ(session->originAddress.type, IpAddress::IP_ADDRESS_V6);
    // The "-" user name is stored as an empty string. The later refused "o=user 1" leaves the
    // fields from the first o= line in place.
    EXPECT_STREQ(session->originUserName, "");
    EXPECT_EQ(session->bandwidth, 0u);  // the unknown modifier stores 0
    EXPECT_TRUE(parsed.logger.saw("Unknown bandwidth type specifier X-"));
    EXPECT_TRUE(parsed.logger.saw("Bad session level connection data"));
    EXPECT_FALSE(session->bundle);  // nothing after the word
    // Empty and unrecognised entries in the list are skipped. "v3" and "v1" set their two flags,
    // whatever their order.
    EXPECT_EQ(session->tulnVersions, SessionDescription::TULN_VERSION_V1 | SessionDescription::TULN_VERSION_V3);
    EXPECT_TRUE(session->tulnRate);
    EXPECT_TRUE(session->multistreamOnly);
    EXPECT_TRUE(parsed.logger.saw("Bad session level attribute (setup:sideways)"));
    // A short o= line with too few fields is refused as a whole.
    EXPECT_TRUE(parsed.logger.saw("Bad originator"));

    Parsed bandwidth;
    parseSdp(&bandwidth, "v=0\nb=TIAS:128000\na=group:BUNDLE 0 1\n");
    // The TIAS value is stored as given, in bits per second.
    EXPECT_EQ(bandwidth.description->bandwidth, 128000u);
    EXPECT_TRUE(bandwidth.description->bundle);
    Parsed as;
    parseSdp(&as, "v=0\nb=AS:64\nb=CT:\n");
    // A later b= line replaces the earlier AS value.
    EXPECT_EQ(as.description->bandwidth, 0u);  // the empty number reads as 0
    Parsed largest;
    parseSdp(&largest, "v=0\nb=AS:4294967\n");
    // The AS value is in kilobits: 4294967 × 1000 gives 4294967000, which still fits below 2^32 =
    // 4294967296.
    EXPECT_EQ(largest.description->bandwidth, 4294967000u);
    Parsed bad;
    parseSdp(&bad, "v=0\nb=AS:9999999999\nb=AS\n");
    // A value too large to read and a b= line with no colon both log the same message.
    EXPECT_TRUE(bad.logger.saw("Bad session level bandwidth"));
}

// Session-level ICE credentials, setup role and fingerprint are copied into each section that has
// none of its own. A section's own values are kept.
TEST(SdpParser, SessionValuesFlowIntoSectionsThatLackThem)
{
    Parsed parsed;
    parseSdp(&parsed, std::string(kMinimal) +
                          "a=ice-ufrag:sessionufrag\n"
                          "a=ice-pwd:sessionpassword\n"
                          "a=setup:actpass\n"
                          "a=fingerprint:SHA-256 0A:0b:0C\n"
                          "m=audio 5 RTP/AVP 0\n"
                          "m=video 7 RTP/AVP 96\n"
                          "a=ice-ufrag:ownufrag\n"
                          "a=setup:active\n"
                          "a=fingerprint:sha-1 01:02\n");
    ASSERT_TRUE(parsed.ok);
    const MediaDescription* audio = nthMedia(parsed.description, 0);
    const MediaDescription* video = nthMedia(parsed.description, 1);
    EXPECT_STREQ(audio->iceUfrag, "sessionufrag");
    EXPECT_STREQ(audio->icePwd, "sessionpassword");
    EXPECT_EQ(audio->setup, MediaDescription::SETUP_ACTPASS);
    // Hash code 2 stands for SHA-256, and the name matches regardless of case. Mixed-case hex is
    // read, so "0b" gives the byte 0x0b.
    EXPECT_EQ(audio->fingerprintHash, 2u);
    EXPECT_EQ(audio->fingerprint[1], 0x0b);
    EXPECT_STREQ(video->iceUfrag, "ownufrag");
    // Video sets its own ufrag, setup and sha-1 fingerprint (hash code 1), but it takes the
    // password from the session.
    EXPECT_STREQ(video->icePwd, "sessionpassword");
    EXPECT_EQ(video->setup, MediaDescription::SETUP_ACTIVE);
    EXPECT_EQ(video->fingerprintHash, 1u);

    // A session line after the sections fills only those that lack the value.
    Parsed late;
    // The s= line returns to session level. The session ice-pwd that follows fills the video
    // section, which had no password, and leaves audio's "own" untouched.
    parseSdp(&late, std::string(kMinimal) + "m=audio 5 RTP/AVP 0\na=ice-pwd:own\nm=video 7 RTP/AVP 0\ns=x\na=ice-pwd:late\n");
    EXPECT_STREQ(nthMedia(late.description, 0)->icePwd, "own");
    EXPECT_STREQ(nthMedia(late.description, 1)->icePwd, "late");
}

// Here "accepted" means no log message. Hash codes are 1 for sha-1, 2 for sha-256 and 3 for MD5.
// An unknown hash name logs nothing and leaves the hash at 0. A three-digit group, a non-hex digit
// or a single digit is refused, and the hash stays 0.
TEST(SdpParser, FingerprintValues)
{
    struct Case
    {
        const char* value;
        bool accepted;
        uint32_t hash;
    } cases[] = {
        {"sha-256 AB:CD", true, 2},
        {"MD5   ab::cd", true, 3},
        {"sha-512 AB:CD", true, 0},  // unknown hash: accepted, ignored
        {"sha-1 ABC:DE", false, 0},
        {"sha-1 AG", false, 0},
        {"sha-1 A", false, 0},
    };
    for (const Case& c : cases)
    {
        Parsed parsed;
        parseSdp(&parsed, std::string(kMinimal) + "m=audio 5 RTP/AVP 0\na=fingerprint:" + c.value + "\n");
        ASSERT_TRUE(parsed.ok);
        EXPECT_EQ(parsed.logger.messages.empty(), c.accepted) << c.value;
        EXPECT_EQ(parsed.description->mediaDescriptions->fingerprintHash, c.hash) << c.value;
    }
    std::string bytes33;
    // Builds "00:00:…:00" with 33 groups: the first group has no colon, and each later one is
    // prefixed by one.
    for (int i = 0; i < 33; ++i)
        bytes33 += i == 0 ? "00" : ":00";
    Parsed tooMany;
    parseSdp(&tooMany, std::string(kMinimal) + "m=audio 5 RTP/AVP 0\na=fingerprint:sha-256 " + bytes33 + "\n");
    // The 33-byte value is refused as a whole, so no hash is recorded.
    EXPECT_EQ(tooMany.description->mediaDescriptions->fingerprintHash, 0u);
    EXPECT_TRUE(tooMany.logger.saw("Bad media level attribute"));
}

// One parser takes two bodies in turn, with no reset between them. State left by the first body
// affects how the second is read.
TEST(SdpParser, ReusedParserContinuesWhereTheLastBodyEnded)
{
    char scratch[512];
    RecordingLogger logger;
    SdpParser parser(scratch, sizeof(scratch), &logger);
    std::string first = std::string(kMinimal) + "c=IN IP4 192.0.2.50\na=ice-ufrag:kept\nm=audio 5 RTP/AVP 0\n";
    ASSERT_TRUE(parser.writeData(first.data(), first.size()));
    SessionDescription* one = parser.getSessionDescription();
    ASSERT_NE(one, nullptr);
    // The first call handed the description to the caller, so a second call returns nullptr. The
    // caller frees both descriptions at the end.
    EXPECT_EQ(parser.getSessionDescription(), nullptr);

    // Still at media level, but without a section: the line is refused.
    std::string second = "a=rtcp-mux\nm=video 6 RTP/AVP 96\n";
    ASSERT_TRUE(parser.writeData(second.data(), second.size()));
    EXPECT_TRUE(logger.saw("Bad media level attribute 'rtcp-mux'"));
    SessionDescription* two = parser.getSessionDescription();
    ASSERT_NE(two, nullptr);
    // Only the video section exists: the a=rtcp-mux before it had no section to join.
    ASSERT_EQ(mediaCount(two), 1u);
    // Session values of the first body still apply.
    EXPECT_STREQ(two->mediaDescriptions->iceUfrag, "kept");
    // The first body's session-level c= still supplies the new section's address.
    EXPECT_TRUE(ipAddressIsValid(&two->mediaDescriptions->connectionAddress));
    SessionDescription::free(one);
    SessionDescription::free(two);
}

// A body that uses every session value a reused parser would carry over:
// connection address, ICE credentials, fingerprint, setup role, and an
// extmap line at media level.
const std::string kCarrying = std::string(kMinimal) +
                              "c=IN IP4 192.0.2.50\na=ice-ufrag:kept\na=ice-pwd:keptpassword\n"
                              "a=fingerprint:sha-1 01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14\n"
                              "a=setup:active\nm=audio 5 RTP/AVP 0\n"
                              "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\n";
// A body that sets none of them.
const std::string kPlain = std::string(kMinimal) + "m=audio 7 RTP/AVP 0\na=sendonly\nm=video 8 RTP/AVP 96\n"
                                                   "a=rtpmap:96 VP8/90000\n";

// Feeds the text in pieces until the parser refuses one; true when all were taken.
bool feed(SdpParser* parser, const std::string& text, size_t piece)
{
    // A piece size of 0 means the whole text in one write. The last piece is cut short by
    // std::min; for example, 10 bytes in pieces of 7 are written as 7, then 3.
    if (piece == 0)
        piece = text.size();
    for (size_t i = 0; i < text.size(); i += piece)
        if (!parser->writeData(text.data() + i, std::min(piece, text.size() - i)))
            return false;
    return true;
}

// The model of a body read by a new parser.
SessionDescription* freshParse(const std::string& text)
{
    // Parses with no logger. The description is claimed before the parser and its stack scratch go
    // away, so it stays valid and the caller must free it.
    char scratch[512];
    SdpParser parser(scratch, sizeof(scratch), nullptr);
    EXPECT_TRUE(parser.writeData(text.data(), text.size()));
    return parser.getSessionDescription();
}

// Runs twice: once leaving the first description in the parser, and once claiming and freeing it
// before the reset. Either way the second body must come out as a fresh parse would.
TEST(SdpParser, ResetReturnsToTheStartingState)
{
    SessionDescription* expected = freshParse(kPlain);
    for (bool handOver : {false, true})
    {
        char scratch[512];
        RecordingLogger logger;
        SdpParser parser(scratch, sizeof(scratch), &logger);
        // The body ends inside a section, in the middle of a line.
        const std::string first = kCarrying + "a=rtcp-mux";
        ASSERT_TRUE(parser.writeData(first.data(), first.size()));
        if (handOver)
            SessionDescription::free(parser.getSessionDescription());
        parser.reset();  // frees a description still held
        ASSERT_TRUE(parser.writeData(kPlain.data(), kPlain.size()));
        SessionDescription* second = parser.getSessionDescription();
        ASSERT_NE(second, nullptr);
        // Nothing of the first body reaches the second: no address, credentials,
        // fingerprint, setup role or extmap line, and no half-read line.
        EXPECT_EQ(modelDifferences(expected, second), "");
        const MediaDescription* audio = second->mediaDescriptions;
        EXPECT_FALSE(ipAddressIsValid(&audio->connectionAddress));
        EXPECT_STREQ(audio->iceUfrag, "");
        EXPECT_EQ(audio->fingerprintHash, 0u);
        EXPECT_EQ(audio->setup, MediaDescription::SETUP_NONE);
        EXPECT_EQ(audio->rtpProperties.numHeaderExtensions, 0u);
        // The streamed messages[0] is evaluated only when the expectation fails, that is, only
        // when the vector is not empty.
        EXPECT_TRUE(logger.messages.empty()) << logger.messages[0];
        SessionDescription::free(second);

        // A media-level line right after a reset is judged at session level again.
        parser.reset();
        const std::string attribute = "a=rtcp-mux\n";
        ASSERT_TRUE(parser.writeData(attribute.data(), attribute.size()));
        // The reset put the parser back at session level, so the line is not judged as a
        // media-level attribute.
        EXPECT_FALSE(logger.saw("Bad media level attribute"));
        parser.reset();
    }
    SessionDescription::free(expected);
}

// After a broken line structure the parser stands at a line start, however
// the bytes came: the next body reads as it would in a new parser, with or
// without a reset in between. Before, a CR or '=' fault refused every later
// body at its first byte, and an over-long value either ate the next body's
// first line (one piece) or refused everything after it (byte by byte).
TEST(SdpParser, StructuralFailureLeavesTheSameStateWhateverTheChunking)
{
    // At 600 bytes, the long value exceeds the 512-byte scratch used below.
    const std::string longValue(600, 'x');
    struct Case
    {
        std::string broken;
        const char* message;
    } cases[] = {
        {std::string(kMinimal) + "m=audio 5 RTP/AVP 0\r\na=sendrecv\rX\n", "following carriage return"},
        {std::string(kMinimal) + "m=audio 5 RTP/AVP 0\na:sendrecv\n", "Failed to get '=' after type"},
        {std::string(kMinimal) + "m=audio 5 RTP/AVP 0\nq=1\n", "Bad type q (113)"},
        {std::string(kMinimal) + "m=audio 5 RTP/AVP 0\na=" + longValue + "\n", "Reached end of scratch buffer!"},
        {std::string(kMinimal) + "s=" + longValue, "Reached end of scratch buffer!"},
        {std::string(kMinimal) + std::string("s=a\0b\n", 6), "Received Nul in SDP value"},
    };
    SessionDescription* expected = freshParse(kPlain);
    // Each fault is tried with and without a reset, and fed whole, byte by byte, and in 7-byte
    // pieces. All six combinations must end in the same state.
    for (const Case& c : cases)
    {
        for (bool withReset : {false, true})
        {
            for (size_t piece : {0u, 1u, 7u})
            {
                char scratch[512];
                RecordingLogger logger;
                SdpParser parser(scratch, sizeof(scratch), &logger);
                EXPECT_FALSE(feed(&parser, c.broken, piece)) << c.message << " piece " << piece;
                EXPECT_TRUE(logger.saw(c.message)) << c.message << " piece " << piece;
                // Exactly one message: once the parse stops at the fault, nothing further is
                // logged.
                EXPECT_EQ(logger.messages.size(), 1u) << c.message << " piece " << piece;
                // The owner drops the broken body's description.
                SessionDescription::free(parser.getSessionDescription());
                if (withReset)
                    parser.reset();
                logger.messages.clear();
                // The same piece size is used again for the clean body, so chunking cannot mask
                // leftover state.
                EXPECT_TRUE(feed(&parser, kPlain, piece)) << c.message << " piece " << piece;
                SessionDescription* next = parser.getSessionDescription();
                ASSERT_NE(next, nullptr);
                EXPECT_EQ(modelDifferences(expected, next), "") << c.message << " piece " << piece;
                EXPECT_TRUE(logger.messages.empty()) << c.message << " piece " << piece << ": " << logger.messages[0];
                SessionDescription::free(next);
            }
        }
    }
    SessionDescription::free(expected);
}

TEST(SdpParser, DestroyingTheParserFreesAnUnclaimedDescription)
{
    // Compares allocation counters before and after the scope. An equal count of allocations and
    // frees shows that destroying the parser freed the unclaimed description and its two codecs.
    SessionDescriptionAllocationDebug before = getSessionDescriptionAllocationDebug();
    {
        char scratch[256];
        SdpParser parser(scratch, sizeof(scratch), nullptr);
        std::string text = std::string(kMinimal) + "m=audio 5 RTP/AVP 0 8\n";
        ASSERT_TRUE(parser.writeData(text.data(), text.size()));
    }
    SessionDescriptionAllocationDebug after = getSessionDescriptionAllocationDebug();
    EXPECT_EQ(after.sessionDescriptionsAllocated - before.sessionDescriptionsAllocated,
              after.sessionDescriptionsFreed - before.sessionDescriptionsFreed);
    EXPECT_EQ(after.mediaCodecsAllocated - before.mediaCodecsAllocated,
              after.mediaCodecsFreed - before.mediaCodecsFreed);
}

// Garbage never crashes and never reads past what it was given.
TEST(SdpParser, MalformedBodiesEndCleanly)
{
    // The 5000-byte value is far larger than any scratch used in these tests.
    const std::string overlong(5000, 'a');
    const char* const bodies[] = {
        "", "\n", "=", "v", "v=", "v=0", "\r\n", "m=", "m=audio", "a=:\n", "c=IN\n", "c=IN IP4\n", "o=a b c d e f\n",
        "m=audio 1 RTP/AVP 0\na=rtpmap:\na=rtpmap:0\na=rtpmap:0 \na=rtpmap:0 PCMU/\na=fmtp:\na=fmtp: \n"
        "a=rtcp-fb:\na=rtcp-fb: \na=extmap:\na=extmap:/\na=ssrc:\na=ssrc: \na=x-caps:\na=x-caps:0 ;;\n"
        "a=sprop-source:\na=sprop-simul:\na=candidate:\na=candidate:1 1 UDP 1 1.2.3.4 1 typ host raddr\n"
        "a=remote-candidates:\na=remote-candidates:1\na=crypto:\na=crypto:1\na=cryptoscale:1 client\n"
        "a=fingerprint:\na=setup:\na=connection:\na=msid:\na=content:\na=x-ssrc-range:-\n",
        "m=application 1 TCP/BFCP *\na=floorctrl:\na=floorid:\na=floorid: mstrm:\na=confid:x\n",
        "m=application 1 DTLS/SCTP 1\na=sctpmap:\na=sctpmap:1\na=sctpmap:x y z\n",
        "m=application 1 UDP/UDT/IX\na=ixmap:\na=ixmap:300 ping\n",
        "m=message 1 sip null\na=accept-types:\n",
        "m=applicationsharing 1 TCP/RTP/AVP 127\na=x-applicationsharing-role:\n",
    };
    for (const char* body : bodies)
    {
        for (size_t piece : {0u, 1u})
        {
            Parsed parsed;
            parseSdp(&parsed, body, piece);
            (void)parsed.ok;
        }
    }
    Parsed overlongValue;
    parseSdp(&overlongValue, "v=0\na=" + overlong + "\n");
    // The value cannot fit the scratch, so the parse must end refused.
    EXPECT_FALSE(overlongValue.ok);
}
}  // namespace

namespace
{
// A number that does not fit its field refuses its line and nothing else.
TEST(SdpParser, NumbersOutOfRangeRefuseTheirLine)
{
    // Each line carries the first value past the range the test expects its field to accept.
    struct Case
    {
        const char* lines;
        const char* message;
    } cases[] = {
        {"o=- 18446744073709551616 1 IN IP4 192.0.2.1\n", "Bad originator"},
        {"m=audio 65536 RTP/AVP 0\n", "Couldn't parse port"},
        {"m=audio 1 RTP/AVP 32768\n", "Couldn't parse payload type"},
        {"m=audio 1 RTP/AVP 0\na=rtcp-fb:128 nack\n", "Bad media level attribute 'rtcp-fb:128 nack'"},
        {"m=audio 1 RTP/AVP 0\na=candidate:1 1 UDP 4294967296 192.0.2.1 1 typ host\n", "Bad media level attribute"},
        {"m=audio 1 RTP/AVP 0\na=candidate:1 1 UDP 1 192.0.2.1 65536 typ host\n", "Bad media level attribute"},
        {"m=audio 1 RTP/AVP 0\na=sprop-source:256\n", "could not parse sprop-source line"},
        {"m=audio 1 RTP/AVP 0\na=sprop-simul:1 256 *\n", "could not parse sprop-simul line"},
        {"m=audio 1 RTP/AVP 0\na=X-orvel-keyframes:4294967296\n", "Bad media level attribute"},
        {"m=application 1 TCP/BFCP *\na=confid:4294967296\n", "could not parse bfcp confid"},
        {"m=application 1 TCP/BFCP *\na=floorid:65536 mstrm:1\n", "could not parse bfcp floorid"},
        {"m=application 1 TCP/BFCP *\na=floorid:1 mstrm:65536\n", "could not parse bfcp mstrm"},
        {"m=application 1 UDP/UDT/IX *\na=ixmap:256 ping\n", "Bad media level attribute"},
        {"b=AS:4294967296\n", "Bad session level bandwidth"},
        // The kilobit value fits but the rate in bits per second does not.
        {"b=AS:4294968\n", "Bad session level bandwidth"},
        {"m=audio 1 RTP/AVP 0\nb=RR:4294968\n", "Bad media level bandwidth"},
    };
    for (const Case& c : cases)
    {
        Parsed parsed;
        // The s= line after the fault must still be read. This shows that only the faulty line was
        // refused and the parse went on.
        parseSdp(&parsed, std::string(kMinimal) + c.lines + "s=still read\n");
        EXPECT_TRUE(parsed.ok) << c.lines;
        EXPECT_TRUE(parsed.logger.saw(c.message)) << c.lines;
        EXPECT_STREQ(parsed.description->sessionName, "still read") << c.lines;
    }
}
}  // namespace
