/*
 * Tests the SDP side of call setup. writeLocalSessionDescription fills a SessionDescription from
 * LocalDescriptionSettings, and writeSdpText renders it so section and countOf can search one
 * media block of the text. Offers parsed with parseSdp are fed to MediaSessionChooser to pick the
 * media used. answerOffer, followed by RemoveExtraneousCryptoMediaDescriptionVisitor, builds an
 * answer with one crypto line per media. offerHasUsableMedia decides whether an offer can be taken
 * at all and explains a refusal. The suite initialises ZqRandom once, because local descriptions
 * carry freshly generated keys.
 */
#include "apps/quenda/cmgr/sdp_answer.h"

#include "apps/quenda/cmgr/tests/sdp_text.h"
#include "common/text_utils/zq_random.h"
#include "protocols/sdp/tests/sdp_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Quenda::Cmgr;
using Quenda::Cmgr::Testing::countOf;
using Quenda::Cmgr::Testing::section;

namespace {

LocalDescriptionSettings settingsFor(uint32_t resolution, int32_t mode, uint64_t bandwidth)
{
    LocalDescriptionSettings s;
    IpAddress local{};
    local.type = IpAddress::IP_ADDRESS_V4;
    local.address[0] = 127;
    local.address[3] = 1;
    s.localAddress = local;
    s.callBandwidth = bandwidth;
    s.resolution = resolution;
    s.mode = mode;
    s.audio = {true, 40000, 40001};
    s.video = {true, 40002, 40003};
    return s;
}

// Frees the description when it goes out of scope, so an early ASSERT return does not leak it.
struct Session
{
    SessionDescription* d = SessionDescription::allocate();
    ~Session() { SessionDescription::free(d); }
};

std::string writeLocal(const LocalDescriptionSettings& settings)
{
    Session s;
    // EXPECT, not ASSERT, is used so that a failure is reported while the text is still returned
    // for the caller's checks.
    EXPECT_TRUE(writeLocalSessionDescription(s.d, settings));
    return writeSdpText(s.d);
}

class SdpAnswerTest : public ::testing::Test
{
protected:
    // Seeded once for the whole suite, before any key is generated.
    static void SetUpTestSuite() { ZqRandom::initialise(); }
};

}  // namespace

TEST_F(SdpAnswerTest, LocalDescriptionIsReceiveOnlyWithOurCodecsAndKeys)
{
    std::string text = writeLocal(settingsFor(1, 0, 2000000));
    EXPECT_NE(std::string::npos, text.find("o=Quenda ")) << text;
    EXPECT_NE(std::string::npos, text.find("s=-")) << text;
    // A call bandwidth of 2000000 is written as b=CT:2000, the value divided by a thousand.
    EXPECT_NE(std::string::npos, text.find("b=CT:2000")) << text;

    std::string audio = section(text, "audio");
    std::string video = section(text, "video");
    ASSERT_FALSE(audio.empty()) << text;
    ASSERT_FALSE(video.empty()) << text;
    EXPECT_NE(std::string::npos, audio.find("m=audio 40000 ")) << audio;
    EXPECT_NE(std::string::npos, video.find("m=video 40002 ")) << video;
    for (const std::string& media : {audio, video})
    {
        EXPECT_EQ(1u, countOf(media, "a=recvonly")) << media;
        // Without ICE the local media carries no rtcp, rtcp-mux or candidate attributes.
        EXPECT_EQ(0u, countOf(media, "a=rtcp:")) << media;
        EXPECT_EQ(0u, countOf(media, "a=rtcp-mux")) << media;
        EXPECT_EQ(0u, countOf(media, "a=candidate")) << media;
        EXPECT_EQ(4u, countOf(media, "a=crypto:")) << media;
        // Tags and suites in our order, each with a 2^48 lifetime.
        size_t g128 = media.find("a=crypto:1 AEAD_AES_128_GCM inline:");
        size_t g256 = media.find("a=crypto:2 AEAD_AES_256_GCM inline:");
        size_t cm80 = media.find("a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:");
        size_t cm32 = media.find("a=crypto:4 AES_CM_128_HMAC_SHA1_32 inline:");
        ASSERT_NE(std::string::npos, cm32) << media;
        EXPECT_TRUE(g128 < g256 && g256 < cm80 && cm80 < cm32) << media;
        EXPECT_EQ(4u, countOf(media, "|2^48")) << media;
    }
    EXPECT_NE(std::string::npos, audio.find("b=TIAS:64000")) << audio;
    EXPECT_NE(std::string::npos, audio.find("a=rtpmap:107 MP4A-LATM/")) << audio;
    EXPECT_NE(std::string::npos, audio.find("profile-level-id=24")) << audio;
    EXPECT_NE(std::string::npos, audio.find("object=23")) << audio;
    EXPECT_NE(std::string::npos, audio.find("bitrate=64000")) << audio;
    EXPECT_NE(std::string::npos, audio.find("cpresent=0")) << audio;

    EXPECT_NE(std::string::npos, video.find("b=TIAS:2000000")) << video;
    EXPECT_NE(std::string::npos, video.find("a=content:main")) << video;
    EXPECT_NE(std::string::npos, video.find("a=label:11")) << video;
    EXPECT_NE(std::string::npos, video.find("a=rtpmap:116 H264/90000")) << video;
    EXPECT_NE(std::string::npos, video.find("a=rtcp-fb:* nack pli")) << video;
    EXPECT_NE(std::string::npos, video.find("a=rtcp-fb:* ccm fir")) << video;
    EXPECT_NE(std::string::npos, video.find("profile-level-id=4280")) << video;
    EXPECT_NE(std::string::npos, video.find("packetization-mode=1")) << video;
}

// Each case gives a resolution and mode, the expected number of m= lines, and three strings that
// must appear. For example, resolution 1 with mode 0 gives max-mbps=111540 and max-fs=3718, while
// mode 1 switches audio to a 32000 clock with object=2. Resolution 2 leaves audio alone.
TEST_F(SdpAnswerTest, ResolutionAndModeShapeTheCodecs)
{
    struct Case
    {
        uint32_t resolution;
        int32_t mode;
        size_t mediaCount;
        const char* mustHave[3];
    };
    const Case cases[] = {
        {1, 0, 2, {"max-mbps=111540", "max-fs=3718", "MP4A-LATM/"}},
        {0, 2, 2, {"max-mbps=248280", "max-fs=8276", "object=23"}},
        {1, 1, 2, {"MP4A-LATM/32000", "profile-level-id=30", "object=2;"}},
        {2, 0, 1, {"m=audio ", "MP4A-LATM/", "a=recvonly"}},
    };
    for (const Case& c : cases)
    {
        std::string text = writeLocal(settingsFor(c.resolution, c.mode, 2000000));
        SCOPED_TRACE(text);
        // Counts m= lines that follow a newline, plus one if the text itself starts with m=.
        EXPECT_EQ(c.mediaCount, countOf(text, "\nm=") + (text.rfind("m=", 0) == 0 ? 1 : 0));
        for (const char* wanted : c.mustHave)
            EXPECT_NE(std::string::npos, text.find(wanted)) << wanted;
        if (c.resolution == 2)
            EXPECT_EQ(std::string::npos, text.find("m=video"));
    }
}

// A bandwidth of 0 is enough here, because only the keys are checked.
TEST_F(SdpAnswerTest, KeysAreFreshPerLine)
{
    Session s;
    ASSERT_TRUE(writeLocalSessionDescription(s.d, settingsFor(1, 0, 0)));
    MediaDescription* audio = s.d->mediaDescriptions;
    ASSERT_NE(nullptr, audio);
    ASSERT_NE(nullptr, audio->next);
    ASSERT_EQ(4, audio->numCryptoLines);
    // The first 28 bytes must differ between two lines of one media and between the first lines of
    // audio and video, so keys are not reused.
    EXPECT_NE(0, memcmp(audio->cryptoLines[0].keySalt, audio->cryptoLines[1].keySalt, 28));
    EXPECT_NE(0, memcmp(audio->cryptoLines[0].keySalt, audio->next->cryptoLines[0].keySalt, 28));
    for (uint32_t i = 0; i < 4; ++i)
    {
        std::string reason;
        EXPECT_TRUE(audio->cryptoLines[i].isValid(&reason)) << reason;
    }
}

namespace {

// lines lists the offered profiles in order, and each line gets its position from 1 as its tag.
// The expected fields describe what the visitor leaves behind.
struct CryptoCase
{
    const char* name;
    std::vector<srtp_profile_t> lines;
    bool fingerprint;
    bool cryptoscale;
    uint8_t expectedCount;
    srtp_profile_t expectedProfile;
    uint32_t expectedTag;
};

}  // namespace

TEST_F(SdpAnswerTest, OneCryptoLineIsKeptByPreference)
{
    const srtp_profile_t g128 = srtp_profile_aead_aes_128_gcm, g256 = srtp_profile_aead_aes_256_gcm,
                         cm80 = srtp_profile_aes128_cm_sha1_80, cm32 = srtp_profile_aes128_cm_sha1_32;
    // The cases show the choice. GCM beats 80-bit tags, which beat 32-bit tags, so {80, GCM128}
    // keeps tag 2. {GCM128, 80, GCM128} keeps tag 3, while {32, 32} keeps tag 1. A DTLS
    // fingerprint or cryptoscale removes every line. When nothing remains, profile and tag are not
    // checked.
    const CryptoCase cases[] = {
        {"80 then 128 GCM keeps GCM", {cm80, g128}, false, false, 1, g128, 2},
        {"only 32-bit tags keeps the first", {cm32, cm32}, false, false, 1, cm32, 1},
        {"last of the preferred profile", {g128, cm80, g128}, false, false, 1, g128, 3},
        {"256 GCM over 80", {cm80, cm32, g256}, false, false, 1, g256, 3},
        {"80 over 32", {cm32, cm80}, false, false, 1, cm80, 2},
        {"single line untouched", {cm32}, false, false, 1, cm32, 1},
        {"DTLS fingerprint drops all", {g128, cm80}, true, false, 0, g128, 0},
        {"cryptoscale drops all", {g128}, false, true, 0, g128, 0},
    };
    for (const CryptoCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        MediaDescription* m = MediaDescription::allocate();
        m->mediaType = MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO;
        m->setProtocol(MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP);
        m->numCryptoLines = 0;
        for (srtp_profile_t p : c.lines)
        {
            MediaDescription::CryptoLine* line = &m->cryptoLines[m->numCryptoLines];
            MediaDescription::initCryptoLine(line);
            line->profile = p;
            // The count is incremented before it is stored, so tags run 1, 2, 3 in offer order.
            line->tag = ++m->numCryptoLines;
        }
        // A nonzero fingerprint hash stands for a DTLS fingerprint in the description.
        m->fingerprintHash = c.fingerprint ? 2 : 0;
        m->cryptoscaleType = c.cryptoscale ? MediaDescription::SSRTP_CRYPTOSCALE_TYPE_CLIENT
                                           : MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE;
        RemoveExtraneousCryptoMediaDescriptionVisitor visitor;
        visitor.visit(m);
        EXPECT_EQ(c.expectedCount, m->numCryptoLines);
        if (c.expectedCount == 1)
        {
            EXPECT_EQ(c.expectedProfile, m->cryptoLines[0].profile);
            EXPECT_EQ(c.expectedTag, m->cryptoLines[0].tag);
        }
        MediaDescription::free(m);
    }
}

// Lines with port 0 are passed over. Audio is the first live line (5000), and video is the live
// line marked main (5004), ahead of slides on 5002 and a disabled main line on 0.
TEST_F(SdpAnswerTest, ChooserPicksMainVideoAndFirstLiveAudio)
{
    const std::string offer =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
        "m=audio 5000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=content:main\r\n"
        "m=video 5002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=content:slides\r\n"
        "m=video 5004 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=content:main\r\n";
    Parsed parsed;
    parseSdp(&parsed, offer);
    ASSERT_TRUE(parsed.ok);
    MediaSessionChooser chooser(nullptr);
    parsed.description->enumerateMediaDescriptions(&chooser);
    ASSERT_NE(nullptr, chooser.m_audio);
    ASSERT_NE(nullptr, chooser.m_video);
    EXPECT_EQ(5000, chooser.m_audio->port);
    EXPECT_EQ(5004, chooser.m_video->port);

    // An unmarked video description is taken; slides alone never are.
    const std::string unmarked =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=video 6000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=content:slides\r\n"
        "m=video 6002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    Parsed second;
    parseSdp(&second, unmarked);
    ASSERT_TRUE(second.ok);
    MediaSessionChooser other(nullptr);
    second.description->enumerateMediaDescriptions(&other);
    // This offer has no audio line at all, so the chooser leaves audio null.
    EXPECT_EQ(nullptr, other.m_audio);
    ASSERT_NE(nullptr, other.m_video);
    EXPECT_EQ(6002, other.m_video->port);
}

TEST_F(SdpAnswerTest, AnswerToAnSdesOfferKeepsOneGcmLinePerMedia)
{
    const std::string offer =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 7000 RTP/SAVP 107\r\na=rtpmap:107 MP4A-LATM/90000\r\n"
        "a=fmtp:107 profile-level-id=24;object=23;bitrate=64000\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
        "a=crypto:2 AEAD_AES_128_GCM inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHA==\r\n"
        "a=sendonly\r\n"
        "m=video 7002 RTP/SAVP 116\r\na=rtpmap:116 H264/90000\r\n"
        "a=fmtp:116 profile-level-id=42e01f;packetization-mode=1\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
        "a=crypto:2 AEAD_AES_128_GCM inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHA==\r\n"
        "a=content:main\r\na=sendonly\r\n";
    Parsed remote;
    parseSdp(&remote, offer);
    ASSERT_TRUE(remote.ok);

    Session local;
    ASSERT_TRUE(writeLocalSessionDescription(local.d, settingsFor(1, 2, 2000000)));
    // The answer is built on a clone, so the local description stays intact and each can be freed
    // on its own.
    SessionDescription* answer = local.d->clone();
    ASSERT_NE(nullptr, answer);
    // Each offered media carries an 80-bit line and a 128-bit GCM line, and every media of the
    // answer must keep only the GCM one. The sendonly offer must be answered recvonly.
    answer->answerOffer(remote.description);
    RemoveExtraneousCryptoMediaDescriptionVisitor crypto;
    answer->enumerateMediaDescriptions(&crypto);
    std::string text = writeSdpText(answer);
    SessionDescription::free(answer);

    for (const char* kind : {"audio", "video"})
    {
        std::string media = section(text, kind);
        SCOPED_TRACE(text);
        ASSERT_FALSE(media.empty()) << kind;
        EXPECT_EQ(1u, countOf(media, "a=crypto:")) << kind;
        EXPECT_NE(std::string::npos, media.find("AEAD_AES_128_GCM")) << kind;
        EXPECT_EQ(1u, countOf(media, "a=recvonly")) << kind;
    }
}

// What the stack asks before a call is made: an offer with no line the
// recorder can take is refused, its first such line named with the reason.
TEST_F(SdpAnswerTest, OfferWithoutUsableMediaIsRefusedNamingTheLine)
{
    const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    const std::string key = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
    const std::string latm = "a=rtpmap:107 MP4A-LATM/90000\r\na=fmtp:107 profile-level-id=24;object=23;bitrate=64000\r\n";
    const std::string video = "m=video 7002 RTP/SAVP 116\r\na=rtpmap:116 H264/90000\r\n"
                              "a=fmtp:116 profile-level-id=42e01f;packetization-mode=1\r\n" + key;
    struct Case
    {
        const char* name;
        std::string sdp;
        const char* reason; // empty: usable
    };
    // Each case pairs an offer with the start of the expected refusal text, which is empty when
    // the offer is usable. Shared prefixes such as "m=audio 7000 RTP/SAVP: no" cover several kinds
    // of key failure. A valid media address can make up for an unusable session address.
    const Case cases[] = {
        {"conference server offer", head + "m=audio 7000 RTP/SAVP 107\r\n" + latm + key + video, ""},
        {"video alone is enough", head + "m=audio 7000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" + video, ""},
        {"plain PCMU (sipp uac)", head + "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
         "m=audio 6000 RTP/AVP: no codec this server takes"},
        {"PCMU with a key", head + "m=audio 6000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n" + key,
         "m=audio 6000 RTP/SAVP: no codec this server takes"},
        {"our codec in plain RTP", head + "m=audio 7000 RTP/AVP 107\r\n" + latm,
         "m=audio 7000 RTP/AVP: plain RTP: no SRTP key"},
        {"no crypto line", head + "m=audio 7000 RTP/SAVP 107\r\n" + latm, "m=audio 7000 RTP/SAVP: no crypto line"},
        {"unknown suite", head + "m=audio 7000 RTP/SAVP 107\r\n" + latm + "a=crypto:1 NO_SUCH_SUITE inline:" +
                              "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n",
         "m=audio 7000 RTP/SAVP: no"},
        {"key of 3 bytes", head + "m=audio 7000 RTP/SAVP 107\r\n" + latm + "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAAA\r\n",
         "m=audio 7000 RTP/SAVP: no"},
        {"key not base64", head + "m=audio 7000 RTP/SAVP 107\r\n" + latm +
                               "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:!!!!not*base64!!!!!!!!!!!!!!!!!!!!!!!!\r\n",
         "m=audio 7000 RTP/SAVP: no"},
        {"key of 2000 bytes", head + "m=audio 7000 RTP/SAVP 107\r\n" + latm +
                                  "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(2668, 'A') + "\r\n",
         "m=audio 7000 RTP/SAVP: no"},
        {"every line disabled", head + "m=audio 0 RTP/SAVP 107\r\n" + latm + key, "no audio or video line"},
        {"session address out of range",
         "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 999.1.2.3\r\nt=0 0\r\nm=audio 7000 RTP/SAVP 107\r\n" +
             latm + key + video,
         "c=IN IP4 999.1.2.3: not a usable address"},
        {"media address not an address", head + "m=audio 7000 RTP/SAVP 107\r\nc=IN IP4 host..example\r\n" + latm + key,
         "c=IN IP4 host..example: not a usable address"},
        {"a bad session address mended by the media's own",
         "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 1.2.3.256\r\nt=0 0\r\nm=audio 7000 RTP/SAVP 107\r\n"
         "c=IN IP4 192.0.2.7\r\n" + latm + key,
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Parsed remote;
        parseSdp(&remote, c.sdp);
        // The case must expect a refusal, because the parser already turns this offer down.
        if (!remote.ok)
        {
            // A line the parser refuses makes the whole offer unparseable: the stack refuses that itself.
            EXPECT_NE(c.reason[0], '\0');
            continue;
        }
        char reason[256];
        // The offer is judged usable exactly when the case gives no reason.
        const bool usable = offerHasUsableMedia(remote.description, settingsFor(1, 0, 2000000), reason, sizeof(reason));
        EXPECT_EQ(usable, c.reason[0] == '\0') << reason;
        // Checks that the reason starts with the expected text. An empty expectation matches any
        // reason.
        EXPECT_EQ(std::string(reason).rfind(c.reason, 0), 0u) << reason;
        // Never a key in the reason.
        EXPECT_EQ(std::string(reason).find("WVNf"), std::string::npos);
    }
}
