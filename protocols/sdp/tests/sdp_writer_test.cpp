// The writer's line order and conditions, hoisting, refusal of small buffers,
// and write -> parse giving the same model.

#include "protocols/sdp/tests/sdp_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// The smallest session head the parser accepts, with bare LF line ends. Every expected output
// below ends its lines with "\r\n" instead.
const std::string kHead = "v=0\no=- 1 2 IN IP4 192.0.2.1\ns=-\nt=0 0\n";
// Base64 key text placed after "inline:" in the crypto lines. The writer is expected to copy it
// back unchanged.
const std::string kKey = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

// Counts matches, overlapping ones included, because each search restarts one byte past the last
// hit: "aaa" holds "aa" twice.
size_t countOf(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Parses the body and writes the resulting model with the given params. A parse failure is
// reported, but the write still runs on whatever model came out. Default-constructed params here
// are not the same as calling writeSdpText with no params, which hoists ICE credentials.
std::string written(const std::string& sdp, SessionDescriptionWriterParams params = {})
{
    Parsed parsed;
    parseSdp(&parsed, sdp);
    EXPECT_TRUE(parsed.ok);
    return writeSdpText(parsed.description, params);
}

// A body that exercises most of the dialect.
const std::string kRich = kHead +
                          "b=AS:2000\n"
                          "a=ice-lite\n"
                          "a=group:BUNDLE a v\n"
                          "a=vexin-tuln:v1,v2\n"
                          "a=vexin-tuln-rate\n"
                          "a=vexin-tuln-multistream-only\n"
                          "m=audio 5000 UDP/TLS/RTP/SAVPF 111 0 101\n"
                          "c=IN IP4 192.0.2.1\n"
                          "b=TIAS:64000\n"
                          "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey + "|2^31|7:2 UNENCRYPTED_SRTP\n" +
                          "a=rtcp:5003\n"
                          "a=content:main,alt\n"
                          "a=recvonly\n"
                          "a=rtcp-fb:* nack\n"
                          "a=rtcp-fb:111 ccm fir\n"
                          "a=rtcp-fb:* x-message app send:dsh recv:dsh\n"
                          "a=rtcp-rsize\n"
                          "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\n"
                          "a=extmap:2/sendonly http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\n"
                          "a=ice-ufrag:uf\n"
                          "a=ice-pwd:password\n"
                          "a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host generation 0\n"
                          "a=candidate:1 2 UDP 2130706430 192.0.2.1 5001 typ host\n"
                          "a=candidate:2 1 TCP-PASS 5 2001:db8::1 9 typ srflx raddr 192.0.2.1 rport 5000\n"
                          "a=remote-candidates:1 192.0.2.9 7000 2 192.0.2.9 7001\n"
                          "a=encryption:optional\n"
                          "a=setup:actpass\n"
                          "a=x-ssrc-range:100-200\n"
                          "a=x-sourceid:77\n"
                          "a=rtpmap:111 opus/48000/2\n"
                          "a=fmtp:111 useinbandfec=1;maxplaybackrate=16000\n"
                          "a=rtpmap:101 telephone-event/8000\n"
                          "a=fmtp:101 0-15\n"
                          "a=x-caps:111 1:2:3:15.0:2000000:1\n"
                          "a=ssrc:1234 cname:abc\n"
                          "a=ssrc:1234 msid:stream track\n"
                          "a=ssrc:1234 label:lab\n"
                          "a=sprop-source:1 csi=5;count=2;policies=as:1,mc:2\n"
                          "a=sprop-simul:1 2 *\n"
                          "a=X-orvel-keyframes:10\n"
                          "a=fingerprint:sha-256 01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F:20\n"
                          "a=label:1\n"
                          "a=mid:a\n"
                          "a=msid:stream track\n"
                          "m=video 5002 RTP/AVPF 96 97 98\n"
                          "c=IN IP4 192.0.2.2\n"
                          "a=fmtp:98 apt=96\n"
                          "a=rtpmap:96 H264/90000\n"
                          "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\n"
                          "a=rtpmap:97 VP8/90000\n"
                          "a=rtpmap:98 rtx/90000\n"
                          "a=rtcp-fb:* nack pli\n"
                          "a=rtcp-fb:* goog-remb\n"
                          "a=rtcp-fb:96 ccm vexin-scr\n"
                          "a=rtcp-mux\n"
                          "a=mid:v\n"
                          "m=application 5070 TCP/TLS/BFCP *\n"
                          "c=IN IP4 192.0.2.3\n"
                          "a=setup:passive\na=connection:new\na=floorctrl:c-only s-only\n"
                          "a=confid:1\na=userid:2\na=floorid:3 mstrm:4\n"
                          "m=application 6000 DTLS/SCTP 6000\n"
                          "a=setup:active\na=sctpmap:6000 webrtc-datachannel 1024\na=mid:d\n"
                          "m=message 5060 sip null\na=accept-types:text/plain text/html\n"
                          "m=application 7000 UDP/DTLS/UDT/IX *\na=ixmap:1 xccp\n"
                          "m=applicationsharing 8000 TCP/RTP/SAVP 127\n"
                          "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" + kKey + "\n" +
                          "a=x-applicationsharing-role:sharer\na=x-applicationsharing-session-id:s1\n"
                          "m=application 9 NEW/THING 1 2\n"
                          "m=audio 0 RTP/AVP 0 96\na=rtpmap:96 opus/48000/2\n";

TEST(SdpWriter, WriteThenParseGivesTheSameModel)
{
    // The model read back must equal the original under both settings. Lines moved to session
    // level must therefore read back as the per-section values they came from.
    for (bool hoist : {false, true})
    {
        Parsed original;
        parseSdp(&original, kRich);
        ASSERT_TRUE(original.ok);
        // The rich body must parse with no message at all, so a difference found later points at
        // the writer. The streamed operand is evaluated only on failure, so messages[0] is read
        // only when there is one.
        ASSERT_TRUE(original.logger.messages.empty()) << original.logger.messages[0];
        SessionDescriptionWriterParams params{};
        params.hoistIceCredentials = hoist;
        params.hoistSetupAndFingerprint = hoist;
        std::string text = writeSdpText(original.description, params);
        ASSERT_FALSE(text.empty());
        Parsed again;
        // The third argument 1 is the form the peer-offer tests use for byte-by-byte reads. The
        // written text must survive being fed in the smallest pieces too.
        parseSdp(&again, text, 1);
        ASSERT_TRUE(again.ok) << text;
        EXPECT_TRUE(again.logger.messages.empty()) << again.logger.messages[0] << "\n" << text;
        // modelDifferences returns an empty string when the two models match. The written text is
        // streamed on failure to show which line went wrong.
        EXPECT_EQ(modelDifferences(original.description, again.description), "") << text;
        // Writing is stable.
        EXPECT_EQ(writeSdpText(again.description, params), text);
    }
}

TEST(SdpWriter, SessionPartInOrder)
{
    std::string text = written(kRich);
    // Some of these lines differ from the input. b=AS:2000 comes out as b=CT:2000, and an
    // msid-semantic line appears though the input had none. The BUNDLE group gains "d" and "1",
    // the mids of the data-channel section and of the application-sharing section, which gets mid
    // 1 when written. vexin-tuln-rate is written before vexin-tuln, the reverse of the input.
    const char* const order[] = {"v=0\r\n", "o=- 1 2 IN IP4 192.0.2.1\r\n", "s=-\r\n", "b=CT:2000\r\n", "t=0 0\r\n",
                                 "a=msid-semantic: WMS stream d\r\n", "a=ice-lite\r\n", "a=group:BUNDLE a v d 1\r\n",
                                 "a=vexin-tuln-rate\r\n", "a=vexin-tuln:v1,v2\r\n",
                                 "a=vexin-tuln-multistream-only\r\n", "m=audio"};
    size_t at = 0;
    for (const char* line : order)
    {
        // Each search starts at the previous match, so the lines must appear in this order, though
        // other lines may sit between them.
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
    EXPECT_EQ(text.find("c=IN IP4 192.0.2.1\r\nb=CT"), std::string::npos);  // addresses differ: no session c=
}

TEST(SdpWriter, RtpSectionLines)
{
    std::string text = written(kRich);
    // Each piece must appear verbatim, and lines joined inside one piece must also be adjacent.
    // Among the changes checked: candidate transports are lower-cased, and the video section moves
    // a=rtcp-mux up and adds a=sendrecv. Common rtcp-fb lines precede per-codec ones. The rtx fmtp
    // follows its rtpmap although the input had it first. The application-sharing section gains
    // x-capabilities, rtcp, rtcp-mux, an x-data rtpmap and a mid line.
    const char* const expected[] = {
        "m=audio 5000 UDP/TLS/RTP/SAVPF 111 0 101\r\nc=IN IP4 192.0.2.1\r\nb=TIAS:64000\r\n",
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^31|7:2 UNENCRYPTED_SRTP\r\n",
        "a=rtcp:5003\r\na=content:main,alt\r\na=recvonly\r\n",
        "a=rtcp-fb:* nack\r\na=rtcp-fb:* x-message app send:dsh recv:dsh\r\na=rtcp-rsize\r\n",
        "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n",
        "a=extmap:2/sendonly http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n",
        "a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host generation 0\r\n"
        "a=candidate:1 2 udp 2130706430 192.0.2.1 5001 typ host\r\n"
        "a=candidate:2 1 tcp-pass 5 2001:db8::1 9 typ srflx raddr 192.0.2.1 rport 5000\r\n",
        "a=remote-candidates:1 192.0.2.9 7000 2 192.0.2.9 7001\r\n",
        "a=encryption:optional\r\na=setup:actpass\r\na=x-ssrc-range:100-200\r\na=x-sourceid:77\r\n",
        "a=rtpmap:111 opus/48000/2\r\na=x-caps:111 1:2:3:15.0:2000000:1\r\n",
        "a=rtcp-fb:111 ccm fir\r\n",
        "a=ssrc:1234 cname:abc\r\na=ssrc:1234 msid:stream track\r\na=ssrc:1234 label:lab\r\n",
        "a=sprop-source:1 csi=5;count=2;policies=as:1,mc:2\r\na=sprop-simul:1 2 *\r\n",
        "a=X-orvel-keyframes:10\r\na=fingerprint:sha-256 01:02:03",
        "a=label:1\r\na=mid:a\r\na=msid:stream track\r\n",
        "m=video 5002 RTP/AVPF 96 97 98\r\nc=IN IP4 192.0.2.2\r\na=rtcp-mux\r\na=sendrecv\r\n"
        "a=rtcp-fb:* nack pli\r\na=rtcp-fb:* goog-remb\r\n",
        "a=rtcp-fb:96 ccm vexin-scr\r\n",
        "a=rtpmap:98 rtx/90000\r\na=fmtp:98 apt=96\r\n",
        "m=application 5070 TCP/TLS/BFCP *\r\nc=IN IP4 192.0.2.3\r\na=setup:passive\r\na=connection:new\r\n"
        "a=floorctrl:c-only s-only\r\na=confid:1\r\na=userid:2\r\na=floorid:3 mstrm:4\r\n",
        "m=application 6000 DTLS/SCTP 6000\r\na=setup:active\r\na=sctpmap:6000 webrtc-datachannel 1024\r\na=mid:d\r\n",
        "m=message 5060 sip null\r\na=accept-types:text/plain text/html\r\n",
        "m=application 7000 UDP/DTLS/UDT/IX *\r\n",
        "a=ixmap:1 xccp\r\n",
        "m=applicationsharing 8000 TCP/RTP/SAVP 127\r\na=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:",
        "a=x-applicationsharing-role:sharer\r\na=x-applicationsharing-session-id:s1\r\n"
        "a=x-capabilities:request-control=\"sendrecv\"\r\na=rtcp:8000\r\na=rtcp-mux\r\na=rtpmap:127 x-data/90000\r\n"
        "a=mid:1\r\n",
        "m=application 9 NEW/THING 1 2\r\n",
        "m=audio 0 RTP/AVP 0 96\r\na=rtpmap:96 opus/48000/2\r\n",
    };
    for (const char* piece : expected)
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n---\n" << text;
    // The video feedback line ends in "pli", so only the audio "* nack" line ends this way.
    // Exactly one match shows the common nack was not repeated per codec.
    EXPECT_EQ(countOf(text, "nack\r\n"), 1u);  // only the "*" line
    // Only the presence of the opus fmtp line is checked, not its parameter order.
    EXPECT_TRUE(text.find("fmtp:111") != std::string::npos);
    EXPECT_TRUE(text.find("a=fmtp:101 0-15\r\n") != std::string::npos);
    // The rejected section writes only its m= line and dynamic rtpmaps.
    EXPECT_EQ(text.substr(text.rfind("m=audio 0")), "m=audio 0 RTP/AVP 0 96\r\na=rtpmap:96 opus/48000/2\r\n");
}

TEST(SdpWriter, SharedConnectionAddressGoesToSessionLevel)
{
    // Two live sections share 192.0.2.7. The third has port 0 and another address, and it must not
    // stop the shared address from being written once at session level.
    std::string same = written(kHead + "m=audio 5 RTP/AVP 0\nc=IN IP4 192.0.2.7\nm=video 6 RTP/AVP 96\nc=IN IP4 192.0.2.7\n"
                                       "m=video 0 RTP/AVP 96\nc=IN IP4 192.0.2.99\n");
    EXPECT_EQ(countOf(same, "c=IN IP4 192.0.2.7\r\n"), 1u);
    // The session-level c= line is written before t=.
    EXPECT_LT(same.find("c=IN IP4 192.0.2.7"), same.find("t=0 0"));
    std::string different = written(kHead + "m=audio 5 RTP/AVP 0\nc=IN IP4 192.0.2.7\nm=video 6 RTP/AVP 96\nc=IN IP4 192.0.2.8\n");
    EXPECT_EQ(countOf(different, "c=IN IP4 192.0.2.7\r\n"), 1u);
    EXPECT_EQ(countOf(different, "c=IN IP4 192.0.2.8\r\n"), 1u);
    // With different addresses, each c= stays in its own section, after its m= line.
    EXPECT_GT(different.find("c=IN IP4 192.0.2.7"), different.find("m=audio"));
}

TEST(SdpWriter, SetupAndFingerprintHoisting)
{
    // Both sections get the same SHA-1 fingerprint, with equal setup lines, which is what allows
    // hoisting.
    const std::string fingerprint = "a=fingerprint:sha-1 01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14\n";
    const std::string both = kHead + "m=audio 5 RTP/AVP 0\na=setup:actpass\n" + fingerprint +
                             "m=video 6 RTP/AVP 96\na=setup:actpass\n" + fingerprint;
    SessionDescriptionWriterParams sip{};
    sip.hoistSetupAndFingerprint = true;
    // With the flag set and both sections equal, one copy of each line is written above the first
    // m= line.
    std::string hoisted = written(both, sip);
    EXPECT_EQ(countOf(hoisted, "a=setup:actpass"), 1u);
    EXPECT_EQ(countOf(hoisted, "a=fingerprint:sha-1 01:02"), 1u);
    EXPECT_LT(hoisted.find("a=setup"), hoisted.find("m=audio"));
    // Default params keep one copy per section.
    std::string kept = written(both);
    EXPECT_EQ(countOf(kept, "a=setup:actpass"), 2u);
    EXPECT_EQ(countOf(kept, "a=fingerprint:"), 2u);

    const std::string oneLacks = kHead + "m=audio 5 RTP/AVP 0\na=setup:actpass\n" + fingerprint +
                                 "m=video 6 RTP/AVP 96\na=setup:actpass\n";
    // The video section has no fingerprint, so the audio one cannot be shared. It stays inside the
    // audio section, between the two m= lines.
    std::string partial = written(oneLacks, sip);
    EXPECT_EQ(countOf(partial, "a=fingerprint:"), 1u);
    EXPECT_GT(partial.find("a=fingerprint:"), partial.find("m=audio"));
    EXPECT_LT(partial.find("a=fingerprint:"), partial.find("m=video"));
}

TEST(SdpWriter, IceCredentialsHoistOnlyWhenSharedAndAsked)
{
    // Both sections carry the same ufrag and password.
    const std::string body = kHead + "m=audio 5 RTP/AVP 0\na=ice-ufrag:u\na=ice-pwd:p\nm=video 6 RTP/AVP 96\na=ice-ufrag:u\na=ice-pwd:p\n";
    Parsed parsed;
    parseSdp(&parsed, body);
    std::string text = writeSdpText(parsed.description);  // the text form hoists
    EXPECT_EQ(countOf(text, "a=ice-ufrag:u\r\n"), 1u);
    EXPECT_LT(text.find("a=ice-ufrag:u"), text.find("m=audio"));
    // written passes default-constructed params, which leave hoisting off, so each section keeps
    // its own ufrag line.
    EXPECT_EQ(countOf(written(body), "a=ice-ufrag:u\r\n"), 2u);
}

TEST(SdpWriter, FeedbackSplitsIntoCommonAndPerCodecLines)
{
    // Three codecs, two common feedback lines and one per-codec line for 97.
    const std::string body = kHead + "m=video 6 RTP/AVPF 96 97 98\na=rtpmap:96 VP8/90000\na=rtpmap:97 VP9/90000\n"
                                     "a=rtpmap:98 H264/90000\na=rtcp-fb:* nack\na=rtcp-fb:* nack pli\na=rtcp-fb:97 ccm fir\n";
    std::string text = written(body);
    EXPECT_EQ(countOf(text, "a=rtcp-fb:* nack\r\n"), 1u);
    EXPECT_EQ(countOf(text, "a=rtcp-fb:* nack pli\r\n"), 1u);
    EXPECT_EQ(countOf(text, "a=rtcp-fb:97 ccm fir\r\n"), 1u);
    // "a=rtcp-fb:9" matches only per-codec lines for 96, 97 or 98. A single match shows the common
    // lines were not copied out for each codec.
    EXPECT_EQ(countOf(text, "a=rtcp-fb:9"), 1u);

    SessionDescriptionWriterParams simplified{};
    // The simplified form writes no "*" lines and repeats each common line per payload type. The
    // plain nack thus appears once for each of 96, 97 and 98, three in all. " nack pli" does not
    // end in " nack\r\n" and is not counted.
    simplified.simplifiedForm = true;
    std::string simple = written(body, simplified);
    EXPECT_EQ(countOf(simple, "a=rtcp-fb:*"), 0u);
    EXPECT_EQ(countOf(simple, " nack\r\n"), 3u);
}

TEST(SdpWriter, CandidateForms)
{
    // Candidates are given out of order, with mixed-case transports.
    const std::string body = kHead + "m=audio 5 RTP/AVP 0\n"
                                     "a=candidate:2 2 UDP 1 192.0.2.1 6 typ host\n"
                                     "a=candidate:1 1 tcp-act 1 192.0.2.1 9 typ host generation 3\n"
                                     "a=candidate:1 2 UDP 1 192.0.2.1 10 typ relay raddr 192.0.2.2 rport 11\n";
    // No line ends in a blank.
    std::string plain = written(body);
    // They come out as 1 1, 1 2, 2 2 rather than in input order, with each transport upper-cased.
    EXPECT_NE(plain.find("a=candidate:1 1 TCP-ACT 1 192.0.2.1 9 typ host generation 3\r\n"
                         "a=candidate:1 2 UDP 1 192.0.2.1 10 typ relay raddr 192.0.2.2 rport 11\r\n"
                         "a=candidate:2 2 UDP 1 192.0.2.1 6 typ host\r\n"),
              std::string::npos)
        << plain;
    // A candidate without raddr or generation must not leave a trailing blank.
    EXPECT_EQ(plain.find(" \r\n"), std::string::npos) << plain;
    SessionDescriptionWriterParams params{};
    params.tcpTypeCandidates = true;
    params.omitCandidateGeneration = true;
    // tcpTypeCandidates rewrites "tcp-act" as transport TCP plus "tcptype active".
    // omitCandidateGeneration drops "generation 3".
    std::string other = written(body, params);
    EXPECT_NE(other.find("a=candidate:1 1 TCP 1 192.0.2.1 9 typ host tcptype active\r\n"), std::string::npos) << other;
    SessionDescriptionWriterParams simplified{};
    simplified.simplifiedForm = true;
    // The simplified form writes a single candidate, the 1 1 one, with its transport in lower
    // case.
    std::string simple = written(body, simplified);
    EXPECT_EQ(countOf(simple, "a=candidate:"), 1u);
    EXPECT_NE(simple.find("a=candidate:1 1 tcp-act"), std::string::npos);
}

// A candidate with no address to write (a browser's ".local" name, or any
// candidate when the caller hides addresses) is left out: "-" in its place
// would make the body unreadable, to us as to a peer.
TEST(SdpWriter, CandidatesWithoutAnAddressAreLeftOut)
{
    // Candidate 1's own address is a .local name, and candidate 2's related address is one.
    // Candidate 3 uses numeric addresses only.
    const std::string body = kHead + "m=audio 5 RTP/AVP 0\nc=IN IP4 192.0.2.1\n"
                                     "a=candidate:1 1 udp 2122260223 2c4e1c3e-3b4a-4e4b-9f0a-3c6f6f0f4a11.local 54400 typ host generation 0\n"
                                     "a=candidate:2 1 udp 1686052607 198.51.100.7 54400 typ srflx raddr 8c1d5f3e-0000-4000-8000-000000000001.local rport 54400\n"
                                     "a=candidate:3 1 udp 41885439 203.0.113.9 3478 typ relay raddr 198.51.100.7 rport 54400\n";
    Parsed original;
    parseSdp(&original, body);
    ASSERT_TRUE(original.ok);
    // The parser keeps all three, and the writer decides what to leave out.
    ASSERT_EQ(nthMedia(original.description, 0)->numCandidates, 3u);
    std::string text = writeSdpText(original.description, SessionDescriptionWriterParams{});
    EXPECT_EQ(text.find(".local"), std::string::npos) << text;
    EXPECT_EQ(text.find(" - "), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "a=candidate:"), 2u) << text;
    // The related address known only by name goes with its port; the rest of the candidate stays.
    EXPECT_NE(text.find("a=candidate:2 1 UDP 1686052607 198.51.100.7 54400 typ srflx\r\n"), std::string::npos) << text;
    // Candidate 3's related address is numeric, so it stays together with its port.
    EXPECT_NE(text.find("typ relay raddr 198.51.100.7 rport 54400\r\n"), std::string::npos) << text;
    Parsed again;
    parseSdp(&again, text);
    ASSERT_TRUE(again.ok);
    EXPECT_TRUE(again.logger.messages.empty()) << again.logger.messages[0] << "\n" << text;
    // The written text reads back with two candidates and no messages.
    EXPECT_EQ(nthMedia(again.description, 0)->numCandidates, 2u);

    SessionDescriptionWriterParams hidden{};
    // With hideCandidateAddresses set, no candidate is written, yet the body still parses with no
    // messages.
    hidden.hideCandidateAddresses = true;
    std::string hiddenText = writeSdpText(original.description, hidden);
    EXPECT_EQ(countOf(hiddenText, "a=candidate:"), 0u) << hiddenText;
    Parsed hiddenAgain;
    parseSdp(&hiddenAgain, hiddenText);
    ASSERT_TRUE(hiddenAgain.ok);
    EXPECT_TRUE(hiddenAgain.logger.messages.empty()) << hiddenAgain.logger.messages[0];
}

TEST(SdpWriter, EscapedLineEnds)
{
    SessionDescriptionWriterParams params{};
    params.escapeLineEnds = true;
    // escapeLineEnds replaces each CR and LF with a backslash and a letter, so the text has no
    // real line breaks. "v=0\r\n" becomes the seven characters v, =, 0, \, r, \, n.
    std::string text = written(kHead + "m=audio 5 RTP/AVP 0\n", params);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.substr(0, 7), "v=0\\r\\n");
}

TEST(SdpWriter, CryptoWithoutSuiteAndSimplifiedCrypto)
{
    Parsed parsed;
    // The key is followed by a 2^20 lifetime.
    parseSdp(&parsed, kHead + "m=audio 5 RTP/SAVP 0\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey + "|2^20\n");
    MediaDescription* media = parsed.description->mediaDescriptions;
    SessionDescriptionWriterParams simplified{};
    simplified.simplifiedForm = true;
    // The simplified form writes the key with no lifetime after it, so "inline:" plus the key ends
    // the line.
    std::string simple = writeSdpText(parsed.description, simplified);
    EXPECT_NE(simple.find("inline:" + kKey + "\r\n"), std::string::npos);
    // media points into parsed.description, so resetting its only crypto line with initCryptoLine
    // changes what the next write sees. After the reset, no a=crypto line is written at all.
    MediaDescription::initCryptoLine(&media->cryptoLines[0]);
    std::string none = writeSdpText(parsed.description, SessionDescriptionWriterParams{});
    EXPECT_EQ(none.find("a=crypto"), std::string::npos);
}

TEST(SdpWriter, AnInvalidOriginAddressStillGivesAReadableLine)
{
    SessionDescription* session = SessionDescription::allocate();
    std::string text = writeSdpText(session);
    EXPECT_EQ(text, "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n");
    SessionDescription::free(session);
}

// A buffer that is too small is refused: 0 and an empty text, never a cut body,
// and nothing is written past the buffer.
TEST(SdpWriter, RefusesBuffersThatAreTooSmall)
{
    Parsed parsed;
    parseSdp(&parsed, kRich);
    // The length of the full text is the reference for every buffer size tried.
    const std::string full = writeSdpText(parsed.description);
    ASSERT_FALSE(full.empty());
    // The 64 bytes beyond the text let the '#' fill reveal any write past the given size.
    std::vector<char> buffer(full.size() + 64);
    // Steps by 1 for sizes under 64 and for the last stretch up to full.size() + 1, and by 97 in
    // between. With a 3000-byte text the sizes are 0..63, then 64, 161 and so on, and once size +
    // 64 passes 3000, every size up to 3001.
    for (size_t size = 0; size <= full.size() + 1; size += (size < 64 || size + 64 > full.size()) ? 1 : 97)
    {
        std::fill(buffer.begin(), buffer.end(), '#');
        uint32_t length = writeSdp(buffer.data(), size, parsed.description);
        // Only a size larger than the text succeeds, so the writer needs room for one byte more
        // than the text. A size equal to full.size() is refused.
        if (size > full.size())
        {
            EXPECT_EQ(length, full.size());
            EXPECT_EQ(std::string(buffer.data(), length), full);
        }
        else
        {
            EXPECT_EQ(length, 0u) << size;
            // Size 0 leaves no room to write anything, so only larger refused buffers are checked
            // for an empty string at byte 0.
            if (size != 0)
                EXPECT_EQ(buffer[0], '\0') << size;
        }
        // No byte at or past the given size may change, whether the write succeeded or was
        // refused.
        for (size_t i = size; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '#') << "byte " << i << " written with size " << size;
    }
    // The text-buffer form reports the cut as 0 too.
    std::vector<char> small(100);
    // A 100-byte TextBuffer is far shorter than the rich body.
    TextBuffer<char> output(small.data(), static_cast<uint32_t>(small.size()));
    SessionDescriptionWriterParams params{};
    EXPECT_EQ(writeSdp(&output, parsed.description, &params), 0u);
    // The buffer records the cut itself, in addition to the 0 return.
    EXPECT_TRUE(output.truncated());
}
}  // namespace

namespace
{
TEST(SdpWriter, WriteOnlySessionLines)
{
    // Each case pairs device-capability bits with the x-devicecaps line they produce. Audio comes
    // before video and "send" before "recv"; media types are joined by ";" and directions by ",".
    struct Case
    {
        uint32_t deviceCaps;
        const char* line;
    } cases[] = {
        {SessionDescription::DEVICE_CAPS_AUDIO_SEND, "a=x-devicecaps:audio:send\r\n"},
        {SessionDescription::DEVICE_CAPS_AUDIO_SEND | SessionDescription::DEVICE_CAPS_AUDIO_RECEIVE |
             SessionDescription::DEVICE_CAPS_VIDEO_RECEIVE,
         "a=x-devicecaps:audio:send,recv;video:recv\r\n"},
        {SessionDescription::DEVICE_CAPS_VIDEO_SEND | SessionDescription::DEVICE_CAPS_VIDEO_RECEIVE,
         "a=x-devicecaps:video:send,recv\r\n"},
    };
    for (const Case& c : cases)
    {
        SessionDescription* session = SessionDescription::allocate();
        // These fields are set on the model directly, with no parsed body behind them.
        session->deviceCaps = c.deviceCaps;
        // 1500000 is written as 1500 for both send and recv, so the line carries the value divided
        // by 1000.
        session->mainVideoBandwidth = 1500000;
        // iceOptionsGoogle produces the google-ice ice-options line.
        session->iceOptionsGoogle = true;
        std::string text = writeSdpText(session);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_NE(text.find("a=x-mediabw:main-video send=1500;recv=1500\r\n"), std::string::npos);
        EXPECT_NE(text.find("a=ice-options:google-ice\r\n"), std::string::npos);
        SessionDescription::free(session);
    }
}
}  // namespace

namespace
{
TEST(SdpWriter, EveryHeaderExtensionUriRoundTrips)
{
    // Six URIs, each written below with id i + 1. The loops use 6, matching the array's length.
    const char* const uris[] = {
        "urn:ietf:params:rtp-hdrext:ssrc-audio-level",
        "X-multiplexId",
        "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
        "http://rtp-hdrext.zq.invalid/virtualid",
        "http://rtp-hdrext.zq.invalid/framemarking",
        "http://rtp-hdrext.zq.invalid/timestamp#100us",
    };
    std::string body = kHead + "m=video 6 RTP/AVP 96\na=rtpmap:96 VP8/90000\n";
    for (int i = 0; i < 6; ++i)
        body += "a=extmap:" + std::to_string(i + 1) + " " + uris[i] + "\n";
    Parsed parsed;
    parseSdp(&parsed, body);
    const MediaDescription::RtpProperties& rtp = parsed.description->mediaDescriptions->rtpProperties;
    // All six must be kept as header extensions. The i-th one's type must be i + 1, the same
    // number as its id here.
    ASSERT_EQ(rtp.numHeaderExtensions, 6u);
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(rtp.headerExtensions[i].type, i + 1);
    // Each extmap line must come back with the same id and URI text.
    std::string text = writeSdpText(parsed.description, SessionDescriptionWriterParams{});
    for (int i = 0; i < 6; ++i)
        EXPECT_NE(text.find("a=extmap:" + std::to_string(i + 1) + " " + uris[i] + "\r\n"), std::string::npos) << text;
}
}  // namespace
